/* httpd_test.cpp - the connection loop over real loopback sockets: keep-alive counting,
 * request framing, bodies, silences, time-out, the guard against other sites' pages, and a
 * raw-bytes table after which a good request still works. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/httpd.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

static int corePort()
{
    static TempDir dir;
    static int port = startCore(dir.path());
    return port;
}

static const std::string kHostVersion = getRequest("/hostversion");

TEST(Httpd, KeepAliveCountsDownToCloseAt10000)
{
    Client c(corePort());
    ASSERT_TRUE(c.ok());
    /* Pipelined in batches so the test stays quick; replies come in order. */
    std::string batch;
    for (int i = 0; i < 100; i++)
        batch += kHostVersion;
    int seen = 0;
    for (int round = 0; round < 100; round++) {
        ASSERT_TRUE(c.send(batch));
        for (int i = 0; i < 100; i++) {
            Reply r = parseReply(c.readReply());
            ASSERT_TRUE(r.valid) << "reply " << seen + 1;
            seen++;
            if (seen == 1) {
                EXPECT_EQ("keep-alive", r.header("Connection"));
                EXPECT_EQ("max=9999", r.header("Keep-Alive"));
            } else if (seen == 9999) {
                EXPECT_EQ("max=1", r.header("Keep-Alive"));
            } else if (seen == 10000) {
                EXPECT_EQ("close", r.header("Connection"));
                EXPECT_EQ("", r.header("Keep-Alive"));
            }
        }
    }
    EXPECT_EQ(10000, seen);
    EXPECT_TRUE(c.closedByPeer());
}

TEST(Httpd, TwoRequestsInOnePieceGetTwoRepliesInOrder)
{
    Client c(corePort());
    ASSERT_TRUE(c.send(postRequest("/nothing", "x") + kHostVersion));
    EXPECT_EQ("404 NOPE", parseReply(c.readReply()).status);
    Reply second = parseReply(c.readReply());
    EXPECT_EQ("200 OK", second.status);
    EXPECT_NE(std::string::npos, second.body.find("M.1.16.568"));
}

TEST(Httpd, PostBodyInPiecesIsReadWhole)
{
    Client c(corePort());
    std::string body(30000, 'b');
    std::string req = postRequest("/nothing", body);
    for (size_t at = 0; at < req.size(); at += 7000) {
        ASSERT_TRUE(c.send(req.substr(at, 7000)));
        usleep(5000);
    }
    EXPECT_EQ("404 NOPE", parseReply(c.readReply()).status);
    ASSERT_TRUE(c.send(kHostVersion));
    EXPECT_EQ("200 OK", parseReply(c.readReply()).status);
}

TEST(Httpd, RequestsThatGetNoReply)
{
    struct Row {
        const char *name;
        std::string request;
    } rows[] = {
        {"POST without Content-Length", "POST /nothing HTTP/1.1\r\n\r\n"},
        {"POST with length 0", "POST /nothing HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"lower-case content-length", "POST /nothing HTTP/1.1\r\ncontent-length: 1\r\n\r\n"},
        {"negative length", "POST /nothing HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        {"HEAD", "HEAD /hostversion HTTP/1.1\r\n\r\n"},
        {"PUT", "PUT /hostversion HTTP/1.1\r\n\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Client c(corePort());
        ASSERT_TRUE(c.send(r.request + kHostVersion));
        Reply reply = parseReply(c.readReply());
        EXPECT_EQ("200 OK", reply.status); /* the first reply is the next request's */
        EXPECT_NE(std::string::npos, reply.body.find("hostversion"));
    }
}

TEST(Httpd, RequestsThatEndTheConnection)
{
    struct Row {
        const char *name;
        std::string request;
    } rows[] = {
        {"empty request line", "\r\n"},
        {"short body then close", "POST /nothing HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"method longer than 15 bytes", "ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n"},
        {"path longer than 2047 bytes", "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n\r\n"},
        {"body larger than we take", "POST /nothing HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\n"},
        {"header line longer than the area", "GET /hostversion HTTP/1.1\r\nX: " + std::string(11000, 'h') + "\r\n\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Client c(corePort());
        ASSERT_TRUE(c.send(r.request));
        if (r.request.find("abc") != std::string::npos)
            shutdown(c.fd(), SHUT_WR);
        EXPECT_EQ("", c.readAll());
    }
    EXPECT_EQ("200 OK", httpGet(corePort(), "/hostversion").status);
}

TEST(Httpd, LongestPathIsServed)
{
    Reply r = httpGet(corePort(), "/getValue/" + std::string(2047 - 10, 'k'));
    EXPECT_EQ("404 File not found", r.status);
}

TEST(Httpd, PathIsDecodedWithQueryAndEscapedSlash)
{
    /* %2F reaches the routes as "/", so "/hostversion" is matched through an escape. */
    EXPECT_EQ("200 OK", httpGet(corePort(), "%2Fhostversion?x=%41").status);
    Reply r = httpGet(corePort(), "/getValue/a%2Fb?c");
    EXPECT_EQ("File not found (**): a/b?c", r.body);
}

TEST(Httpd, IdleConnectionTimesOut)
{
    int saved = httpdReceiveTimeout;
    appSet(&httpdReceiveTimeout, 0); /* 0.1 s */
    Client c(corePort(), 3000);
    ASSERT_TRUE(c.send(kHostVersion));
    EXPECT_EQ("200 OK", parseReply(c.readReply()).status); /* the thread has read the setting */
    appSet(&httpdReceiveTimeout, saved);
    EXPECT_TRUE(c.closedByPeer());
}

TEST(Httpd, RawGarbageThenAGoodRequest)
{
    struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"NUL bytes", std::string("\0\0\0\r\n", 5)},
        {"control bytes", "\x01\x02\x03 \x7f \x1b\r\n\r\n"},
        {"no path", "GET\r\n\r\n"},
        {"binary after method", "GET \xff\xfe\xfd HTTP/1.1\r\n\r\n"},
        {"header without colon", "GET /hostversion HTTP/1.1\r\nbroken header\r\n\r\n"},
        {"Content-Length overflow", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"percent at path end", "GET /% HTTP/1.1\r\n\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Client c(corePort(), 2000);
        c.send(r.bytes);
        shutdown(c.fd(), SHUT_WR);
        c.readAll();
    }
    EXPECT_EQ("200 OK", httpGet(corePort(), "/hostversion").status);
}

TEST(HttpdGuard, ForeignPagesAreRefused)
{
    std::string port = std::to_string(corePort());
    struct Row {
        const char *name;
        std::string headers;
        const char *status;
    } rows[] = {
        {"no Host (local tool)", "", "200 OK"},
        {"own Host", "Host: 127.0.0.1:" + port + "\r\n", "200 OK"},
        {"localhost Host", "Host: localhost:" + port + "\r\n", "200 OK"},
        {"own origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", "200 OK"},
        {"same-origin fetch", "Sec-Fetch-Site: same-origin\r\n", "200 OK"},
        {"user typed it", "Sec-Fetch-Site: none\r\n", "200 OK"},
        {"rebound host name", "Host: evil.example:" + port + "\r\n", "403 Forbidden"},
        {"Host without port", "Host: 127.0.0.1\r\n", "403 Forbidden"},
        {"other port", "Host: 127.0.0.1:1\r\n", "403 Forbidden"},
        {"foreign origin", "Origin: http://evil.example\r\n", "403 Forbidden"},
        {"null origin", "Origin: null\r\n", "403 Forbidden"},
        {"cross-site fetch", "Sec-Fetch-Site: cross-site\r\n", "403 Forbidden"},
        {"same-site fetch", "Sec-Fetch-Site: same-site\r\n", "403 Forbidden"},
        {"overlong Host", "Host: 127.0.0.1:" + port + std::string(200, 'x') + "\r\n", "403 Forbidden"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply get = httpGet(corePort(), "/hostversion", r.headers);
        EXPECT_EQ(r.status, get.status);
        Reply post = httpPost(corePort(), "/nothing", "x", r.headers);
        EXPECT_EQ(std::string(r.status) == "200 OK" ? "404 NOPE" : r.status, post.status);
        if (std::string(r.status) != "200 OK") {
            EXPECT_EQ("", get.body);
            EXPECT_EQ("", post.body);
        }
    }
}
