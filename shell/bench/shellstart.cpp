/* shellstart.cpp - the program as main starts it, ending at the page's first loadFinished:
 * prints "<milestone> <CLOCK_REALTIME ns>" for the application object made, the window
 * constructed (packs, device string, core started) and "loadFinished <ok>", then exits.
 * bench/shell_start.sh times them from the process's start. Run by hand; not a test. */
#include "mainwindow.h"
#include "webview.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWebEngineView>

#include <cstdio>
#include <ctime>

static long long nowNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char *argv[])
{
    webViewAllowRoot();
    QApplication app(argc, argv);
    long long appMade = nowNs();
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);
    MainWindow window;
    printf("application %lld\nwindow %lld\n", appMade, nowNs());
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window.centralWidget());
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, &app, [](bool ok) {
        printf("loadFinished%s %lld\n", ok ? "" : "(false)", nowNs());
        fflush(stdout);
        QCoreApplication::exit(ok ? 0 : 1);
    });
    window.show();
    return app.exec();
}
