/* webpage_test.cpp - the page's navigation policy called directly, with the system's URL
 * handlers replaced by a catcher that records what would leave the view. */
#include "shelltest.h"
#include "webview.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <gtest/gtest.h>

#include <string>
#include <vector>

/* Records what the page hands to the system (browser, mail client, file manager). */
class SystemCatcher : public QObject
{
    Q_OBJECT
public:
    std::vector<std::string> urls;
public slots:
    void openUrl(const QUrl &url) { urls.push_back(url.toString().toStdString()); }
};

/* The page as the window makes it, with its policy callable from the test. */
class PageProbe : public MyQWebEnginePage
{
public:
    explicit PageProbe(QObject *parent) : MyQWebEnginePage(parent) {}
    using MyQWebEnginePage::acceptNavigationRequest;
};

static const char *const kSchemes[] = {"http", "https", "mailto", "file", "ftp"};

namespace {
struct NavRow {
    const char *name;
    const char *url;
    QWebEnginePage::NavigationType type;
    bool mainFrame;
    bool accepted;      /* the view follows */
    bool toSystem;      /* handed to the system's handler */
};
}

TEST(NavigationPolicy, Table)
{
    SystemCatcher catcher;
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(scheme, &catcher, "openUrl");
    QObject owner;
    PageProbe *page = new PageProbe(&owner);

    using P = QWebEnginePage;
    const NavRow rows[] = {
        {"link to the local page", "http://127.0.0.1:19999/app/tilecask.html", P::NavigationTypeLinkClicked, true, true, false},
        {"link to the local address, other port", "http://127.0.0.1:8080/x", P::NavigationTypeLinkClicked, true, true, false},
        {"link to the local address, other scheme", "https://127.0.0.1/x", P::NavigationTypeLinkClicked, true, true, false},
        {"link to the local server by name", "http://localhost:19999/app/tilecask.html", P::NavigationTypeLinkClicked, true, false, true},
        {"link to another host", "https://example.org/help", P::NavigationTypeLinkClicked, true, false, true},
        {"mailto link", "mailto:skipper@example.org", P::NavigationTypeLinkClicked, true, false, true},
        {"file link", "file:///tmp/route.gpx", P::NavigationTypeLinkClicked, true, false, true},
        {"link in a child frame to another host", "https://example.org/", P::NavigationTypeLinkClicked, false, false, true},
        {"link in a child frame to the local address", "http://127.0.0.1:19999/x", P::NavigationTypeLinkClicked, false, true, false},
        {"typed load of another host", "https://example.org/", P::NavigationTypeTyped, true, true, false},
        {"form submitted to another host", "https://example.org/form", P::NavigationTypeFormSubmitted, true, true, false},
        {"back or forward", "https://example.org/", P::NavigationTypeBackForward, true, true, false},
        {"reload", "https://example.org/", P::NavigationTypeReload, true, true, false},
        {"redirect", "https://example.org/", P::NavigationTypeRedirect, true, true, false},
        {"other (script)", "https://example.org/", P::NavigationTypeOther, false, true, false},
    };
    for (const NavRow &r : rows) {
        SCOPED_TRACE(r.name);
        catcher.urls.clear();
        QUrl url(r.url);
        EXPECT_EQ(r.accepted, page->acceptNavigationRequest(url, r.type, r.mainFrame));
        if (r.toSystem)
            EXPECT_EQ(std::vector<std::string>{url.toString().toStdString()}, catcher.urls);
        else
            EXPECT_TRUE(catcher.urls.empty());
    }
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

#include "webpage_test.moc"
