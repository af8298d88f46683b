/* keyless.cpp - the program as main starts it, but with the view's request interceptor taken
 * off and the core left unkeyed, so the page's requests reach the core untouched by the
 * shell. bench/window_soak.sh runs it (TW_SOAK_PROGRAM) to tell the interceptor's share of
 * the renderer's memory from the page's and the engine's. Run by hand; never shipped. */
#include "mainwindow.h"
#include "webview.h"
#include "core/httpd.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWebEngineProfile>
#include <QWebEngineView>

int main(int argc, char *argv[])
{
    webViewAllowRoot();
    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    QApplication::setStyle(QStyleFactory::create("fusion"));
    QCoreApplication::setAttribute(Qt::AA_SynthesizeTouchForUnhandledMouseEvents, false);
    MainWindow window;
    /* Before the event loop first runs: the engine consults the interceptor on this thread,
     * so no request of the page has been sent yet, and no connection has reached the core. */
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window.centralWidget());
    view->page()->profile()->setUrlRequestInterceptor(nullptr);
    httpdSetRequestKey(nullptr);
    window.show();
    return app.exec();
}
