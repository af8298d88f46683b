/* webview.h - the web view (rwv) and its page (MyQWebEnginePage) with the navigation policy:
 * the view follows link clicks only to the local server's address 127.0.0.1; a link to any
 * other place goes to the system's handler and the view stays on its page.
 *
 * GUI thread only. Tested by shell/tests/webpage_test.cpp. */
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

/* The window's view: the toolkit's view unchanged. */
class rwv : public QWebEngineView
{
public:
    explicit rwv(QWidget *parent);
    ~rwv() override;
};

class MyQWebEnginePage : public QWebEnginePage
{
public:
    explicit MyQWebEnginePage(QObject *parent);
    ~MyQWebEnginePage() override;

protected:
    /* true lets the view load url. Only link clicks are judged: a link whose host is exactly
     * "127.0.0.1" is followed, any other (no host included: mailto:, file:) is handed to
     * QDesktopServices::openUrl and refused. */
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
};

/* The web engine refuses to start as root with its sandbox on (containers, CI): switch the
 * sandbox off for root alone, never for a normal user. Call before the QApplication exists. */
void webViewAllowRoot();
