/* guard_browser_test.cpp - a real browser (headless Chromium) on a page of another origin
 * tries an image, a no-cors fetch and a form post against the core: none has an effect.
 * The same requests from a page the core serves itself do. Skipped where no Chromium is
 * installed (CI installs it). */
#include "testutil.h"

#include "core/appstate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *chromium()
{
    static const char *const candidates[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"};
    for (const char *c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return nullptr;
}

/* A one-page web site of another origin on a loopback port: every request gets `page`. */
class ForeignSite {
public:
    explicit ForeignSite(std::string page) : page_(std::move(page))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (struct sockaddr *)&a, sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, (struct sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignSite()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve()
    {
        for (int served = 0; served < 50 && !stop_; served++) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            struct timeval tv = {2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[8192];
            recv(c, buf, sizeof buf, 0);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(page_.size()) + "\r\n\r\n" + page_;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::string page_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Loads url in headless Chromium and lets its scripts run for a few (virtual) seconds. */
void browse(const std::string &url)
{
    TempDir profile;
    std::string cmd = std::string(chromium()) +
                      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --virtual-time-budget=3000" +
                      (geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=" + profile.path() +
                      " --dump-dom '" + url + "' < /dev/null > /dev/null 2>&1";
    int rc = system(("timeout 60 " + cmd).c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
}

std::string attackPage(int corePort, const std::string &tag)
{
    std::string core = "http://127.0.0.1:" + std::to_string(corePort);
    return "<html><body>"
           "<img src='" + core + "/getSetState/mlang=" + tag + "'>"
           "<script>"
           "fetch('" + core + "/UexecSql', {method:'POST', mode:'no-cors', body:'CREATE TABLE " + tag + "(x)'});"
           "fetch('" + core + "/setValue/" + tag + "', {method:'POST', mode:'no-cors', body:'fetched'});"
           "</script>"
           "<iframe name='sink'></iframe>"
           /* A text/plain form posts "name=value": the name is a statement ending in a comment. */
           "<form method='POST' target='sink' enctype='text/plain' action='" + core + "/UexecSql'>"
           "<input name=\"INSERT INTO kvt VALUES ('" + tag + "form','x',12,'**') --\" value=''></form>"
           "<script>setTimeout(function(){document.forms[0].submit();}, 200);</script>"
           "</body></html>";
}

bool tripHas(const std::string &sql)
{
    sqlite3_stmt *st = nullptr;
    bool found = sqlite3_prepare_v2(twApp.tripDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                 sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

}

/* twApp.mlang as a connection thread may be switching it: copied under its lock. */
static std::string mapLanguage()
{
    char lang[sizeof twApp.mlang];
    appTextCopy(twApp.mlang, lang, (int)sizeof lang);
    return lang;
}

TEST(GuardBrowser, OtherOriginsHaveNoEffectOwnPageDoes)
{
    if (chromium() == nullptr)
        GTEST_SKIP() << "no Chromium installed";
    static TempDir dir;
    int port = startCore(dir.path());

    {
        ForeignSite site(attackPage(port, "foreign"));
        browse("http://127.0.0.1:" + std::to_string(site.port()) + "/");
        /* The same page as seen under another host name (what DNS rebinding gives). */
        browse("http://localhost:" + std::to_string(site.port()) + "/");
    }
    EXPECT_EQ("de", mapLanguage());
    EXPECT_FALSE(tripHas("SELECT 1 FROM sqlite_master WHERE name='foreign'"));
    EXPECT_FALSE(tripHas("SELECT 1 FROM kvt WHERE k LIKE 'foreign%'"));

    /* The core's own page (served from the web folder: no application pack here). */
    writeFile(dir.file("own.html"), attackPage(port, "own"));
    browse("http://127.0.0.1:" + std::to_string(port) + "/app/own.html");
    EXPECT_EQ("own", mapLanguage());
    EXPECT_TRUE(tripHas("SELECT 1 FROM sqlite_master WHERE name='own'"));
    EXPECT_TRUE(tripHas("SELECT 1 FROM kvt WHERE k='own' AND v='fetched'"));
    EXPECT_TRUE(tripHas("SELECT 1 FROM kvt WHERE k='ownform'"));
    EXPECT_EQ(1, appGet(&twApp.running));
}
