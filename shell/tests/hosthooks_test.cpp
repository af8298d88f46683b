/* hosthooks_test.cpp - the host hooks: postShare's mail address and its hand-over to the GUI
 * thread, called from other threads and through the core's "/postShare/" route; "/rateApp". */
#include "core/hosthooks.h"
#include "shelltest.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

/* Stands in for the system's mail client: records every URL handed to it and the thread. */
class MailCatcher : public QObject
{
    Q_OBJECT
public:
    std::vector<std::string> urls;
    bool offGuiThread = false;
public slots:
    void openUrl(const QUrl &url)
    {
        urls.push_back(url.toEncoded().toStdString());
        offGuiThread = offGuiThread || QThread::currentThread() != QCoreApplication::instance()->thread();
    }
};

class HostHooks : public testing::Test
{
protected:
    void SetUp() override { QDesktopServices::setUrlHandler("mailto", &catcher, "openUrl"); }
    void TearDown() override { QDesktopServices::unsetUrlHandler("mailto"); }
    MailCatcher catcher;
};

namespace {
struct ShareRow {
    const char *name;
    const char *subject, *body;
    const char *expected;
};
}

TEST_F(HostHooks, ShareEncodings)
{
    const ShareRow rows[] = {
        {"blank and query marks", "Route 1", "a&b=c", "mailto:?subject=Route%201&body=a%26b%3Dc"},
        {"UTF-8 letter", "\xC3\x9C", "", "mailto:?subject=%C3%9C&body="},
        {"unreserved kept", "-._~", "-._~", "mailto:?subject=-._~&body=-._~"},
        {"sub-delimiters encoded", "!*'()", "!*'()", "mailto:?subject=%21%2A%27%28%29&body=%21%2A%27%28%29"},
        {"empty texts", "", "", "mailto:?subject=&body="},
        {"null texts", nullptr, nullptr, "mailto:?subject=&body="},
        {"line ends, percent, plus, hash", "a\r\nb", "100%+#?/", "mailto:?subject=a%0D%0Ab&body=100%25%2B%23%3F%2F"},
        {"not UTF-8 becomes U+FFFD", "\xFF", "x", "mailto:?subject=%EF%BF%BD&body=x"},
    };
    for (const ShareRow &r : rows) {
        SCOPED_TRACE(r.name);
        catcher.urls.clear();
        std::thread connection([&] { postShare(r.subject, r.body); });
        connection.join();
        ASSERT_TRUE(waitUntil([&] { return !catcher.urls.empty(); }));
        EXPECT_EQ(std::vector<std::string>{r.expected}, catcher.urls);
    }
    EXPECT_FALSE(catcher.offGuiThread);
}

/* Shares from one thread open in the order they were made; the hook returns before they do. */
TEST_F(HostHooks, SharesOpenInOrderOnGuiThread)
{
    std::thread connection([] {
        postShare("1", "");
        postShare("2", "");
        postShare("3", "");
    });
    connection.join();
    EXPECT_TRUE(catcher.urls.empty()); /* nothing opened until the GUI thread runs its loop */
    ASSERT_TRUE(waitUntil([&] { return catcher.urls.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"mailto:?subject=1&body=", "mailto:?subject=2&body=",
                                        "mailto:?subject=3&body="}),
              catcher.urls);
    EXPECT_FALSE(catcher.offGuiThread);
}

TEST(HostHooksPlain, RateAppAndBeginSerial)
{
    EXPECT_EQ(nullptr, rateApp(nullptr, nullptr));
    beginSerial(); /* nothing to do on this platform; must simply return */
}

/* Through the core: the page's request gets "0", then the mail client gets the address;
 * "/rateApp" is answered with an empty body. */
TEST_F(HostHooks, ThroughTheCore)
{
    TempDir data;
    int port = startCore(data.path());
    Reply share = httpPost(port, "/postShare/Route%201", "a&b=c");
    ASSERT_TRUE(share.valid);
    EXPECT_EQ("0", share.body);
    ASSERT_TRUE(waitUntil([&] { return !catcher.urls.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"mailto:?subject=Route%201&body=a%26b%3Dc"}, catcher.urls);

    Reply rate = httpGet(port, "/rateApp");
    ASSERT_TRUE(rate.valid);
    EXPECT_EQ("200 OK", rate.status);
    EXPECT_EQ("text/plain; charset=UTF-8", rate.contentType); /* code 4 */
    EXPECT_EQ("", rate.body);
}

#include "hosthooks_test.moc"
