/* main.cpp - the program's entry: the toolkit application, one MainWindow (which starts
 * everything else in its constructor) and the event loop. */
#include "mainwindow.h"
#include "webview.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char *argv[])
{
    webViewAllowRoot();
    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);
    MainWindow window;
    window.show();
    return app.exec();
}
