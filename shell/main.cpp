/* main.cpp - the program's entry: the toolkit application, the check that no other program
 * serves the same data folder, one MainWindow (which starts everything else in its
 * constructor) and the event loop. */
#include "mainwindow.h"
#include "packinstall.h"
#include "singleinstance.h"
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
    /* Before the window: its constructor installs packs and starts the core, which a second
     * program on the same folder must not do. */
    SingleInstance instance(packDataFolder());
    if (!instance.claim())
        return 0;
    MainWindow window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
        window.show();
        window.raise();
        window.activateWindow();
    });
    window.show();
    return app.exec();
}
