/* shellstart.cpp - the program as main starts it, ending at the page's first loadFinished:
 * prints "loadFinished <ok> <CLOCK_REALTIME ns>" and exits. bench/shell_start.sh times it
 * from the process's start. Run by hand; not a test. */
#include "mainwindow.h"
#include "webview.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWebEngineView>

#include <cstdio>
#include <ctime>

int main(int argc, char *argv[])
{
    webViewAllowRoot();
    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);
    MainWindow window;
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window.centralWidget());
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, &app, [](bool ok) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        printf("loadFinished %d %lld\n", ok ? 1 : 0, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        fflush(stdout);
        QCoreApplication::exit(ok ? 0 : 1);
    });
    window.show();
    return app.exec();
}
