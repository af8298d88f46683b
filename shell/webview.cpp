/* webview.cpp - the web view, its page and the page's navigation policy (see webview.h). */
#include "webview.h"

#include <QDebug>
#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <unistd.h>

/* The only address the view may follow a link to: the core's server. */
static const char WEBVIEW_LOCAL_HOST[] = "127.0.0.1";

rwv::rwv(QWidget *parent) : QWebEngineView(parent) {}

rwv::~rwv() = default;

MyQWebEnginePage::MyQWebEnginePage(QObject *parent) : QWebEnginePage(parent)
{
    qDebug() << "here";
}

MyQWebEnginePage::~MyQWebEnginePage() = default;

bool MyQWebEnginePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    qDebug() << "acceptNavigationRequest(" << url << "," << type << "," << (isMainFrame ? "true" : "false") << ")";
    /* Loads the page starts itself (typed, reload, back, forms, scripts) stay in the view. */
    if (type != QWebEnginePage::NavigationTypeLinkClicked)
        return true;
    if (QString::compare(url.host(QUrl::FullyDecoded), QLatin1String(WEBVIEW_LOCAL_HOST), Qt::CaseSensitive) == 0)
        return true;
    QDesktopServices::openUrl(url);
    return false;
}

void webViewAllowRoot()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}
