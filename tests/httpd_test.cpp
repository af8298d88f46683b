/* httpd_test.cpp - the connection loop over real loopback sockets: keep-alive counting,
 * request framing, bodies, silences, time-out, the guard against other sites' pages, and a
 * raw-bytes table after which a good request still works. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/buff.h"
#include "core/httpd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

// Exercises the HTTP server in two settings. The Httpd and HttpdGuard tests share one core inside
// this process, started by the first call of corePort and kept until the program ends, which lets
// them change its time-out and allocator and look into twApp. The HttpdKey tests start the core as
// a process of its own, so that its key, listening sockets and memory can be checked from outside.
// Requests are often sent as raw bytes with a harmless known request behind them; the reply that
// arrives first then shows where the server believes the next request begins.
static int corePort()
{
    static TempDir dir;
    static int port = startCore(dir.path());
    return port;
}

// The probe request of this file. It has no body and changes nothing the tests look at, so it can
// follow any other bytes to show that the connection or the core still works.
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
    // 100 rounds of 100 requests reach exactly the 10000 that one connection serves. Reading a
    // batch's replies before sending the next keeps the unread data on both sides small.
    for (int round = 0; round < 100; round++) {
        ASSERT_TRUE(c.send(batch));
        for (int i = 0; i < 100; i++) {
            Reply r = parseReply(c.readReply());
            ASSERT_TRUE(r.valid) << "reply " << seen + 1;
            seen++;
            // Reply n announces max = 10000 - n: the first says 9999, the one before last says 1,
            // and the last says close and has no Keep-Alive header.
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
    // The second request starts directly behind the one-byte body. Reading a byte too many or too
    // few would spoil its request line, and the 200 below would not come.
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
    // Five sends, since 30000 body bytes plus the header lines need more than four pieces of 7000.
    // The pause makes it likely that the server sees them in separate reads.
    for (size_t at = 0; at < req.size(); at += 7000) {
        ASSERT_TRUE(c.send(req.substr(at, 7000)));
        usleep(5000);
    }
    EXPECT_EQ("404 NOPE", parseReply(c.readReply()).status);
    // A good reply on the same connection shows that exactly the announced body was consumed and
    // nothing of it was left over.
    ASSERT_TRUE(c.send(kHostVersion));
    EXPECT_EQ("200 OK", parseReply(c.readReply()).status);
}

TEST(Httpd, RequestsThatGetNoReply)
{
    // The lower-case row counts as having no length. Were its 1 honoured, the body would swallow
    // the G of the probe behind it and the probe would fail. The lengths 38 and 23 are the exact
    // sizes of the requests hidden in the bodies.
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
        /* A body is a body whatever the method: it never runs as the next request. */
        {"PUT whose body reads as a request",
         "PUT /x HTTP/1.1\r\nContent-Length: 38\r\n\r\nGET /getSetState/mlang=xx HTTP/1.1\r\n\r\n"},
        {"HEAD with a body", "HEAD /x HTTP/1.1\r\nContent-Length: 23\r\n\r\nGET /quit! HTTP/1.1\r\n\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Client c(corePort());
        // Both requests go out in one piece. As the first gets no reply, the probe's answer must
        // be the first thing to come back.
        ASSERT_TRUE(c.send(r.request + kHostVersion));
        Reply reply = parseReply(c.readReply());
        EXPECT_EQ("200 OK", reply.status); /* the first reply is the next request's */
        EXPECT_NE(std::string::npos, reply.body.find("hostversion"));
    }
    // Had the body of the PUT row run as a request, the language would now be xx.
    char mlang[sizeof twApp.mlang];
    appTextCopy(twApp.mlang, mlang, sizeof mlang);
    EXPECT_STREQ("de", mlang);
    // A new connection is served, so the /quit! inside the HEAD body did not stop the core either.
    EXPECT_EQ("200 OK", httpGet(corePort(), "/hostversion").status);
}

TEST(Httpd, GetWithABodyIsServedAndTheBodyIsNotARequest)
{
    Client c(corePort());
    std::string inner = "GET /getSetState/mlang=fr HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(c.send("GET /hostversion HTTP/1.1\r\nContent-Length: " + std::to_string(inner.size()) +
                       "\r\n\r\n" + inner + kHostVersion));
    // Exactly two replies are expected, one for the GET with a body and one for the probe. A body
    // taken for a request would put its own reply in between, and mlang would become fr.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Reply r = parseReply(c.readReply());
        EXPECT_EQ("200 OK", r.status);
        EXPECT_NE(std::string::npos, r.body.find("hostversion"));
    }
    char mlang[sizeof twApp.mlang];
    appTextCopy(twApp.mlang, mlang, sizeof mlang);
    EXPECT_STREQ("de", mlang);
}

TEST(Httpd, BodyEndingAtTheAreaEndIsServedWithoutOverrun)
{
    /* Header block and body arrive in one piece that fills the area to its last byte; the
     * body's terminating NUL must still land inside the area (AddressSanitizer). */
    std::string head = "POST /nothing HTTP/1.1\r\nContent-Length: 100\r\nX: ";
    // One byte below, exactly at and one byte above 10240, so that the body's end falls on either
    // side of the boundary.
    for (int total = 10239; total <= 10241; total++) {
        SCOPED_TRACE(total);
        // The filler header takes up what is left: head is 48 bytes, so a total of 10240 needs
        // 10240 - 48 - 4 - 100 = 10088 filler bytes.
        int pad = total - (int)head.size() - 4 - 100; /* CR LF CR LF, body */
        std::string req = head + std::string((size_t)pad, 'p') + "\r\n\r\n" + std::string(100, 'b');
        ASSERT_EQ((size_t)total, req.size());
        Client c(corePort());
        ASSERT_TRUE(c.send(req));
        EXPECT_EQ("404 NOPE", parseReply(c.readReply()).status);
        ASSERT_TRUE(c.send(kHostVersion));
        EXPECT_EQ("200 OK", parseReply(c.readReply()).status);
    }
}

TEST(Httpd, RequestsThatEndTheConnection)
{
    // Each limit is passed by a small or a large step: the path is a slash plus 2047 letters, 2048
    // bytes in all, and the method has 17 letters. LongestPathIsServed covers the other side of
    // the path limit.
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
        // Only the short-body row contains "abc". The server still waits for 7 of its 10 bytes,
        // and closing the sending side tells it that they will not come.
        if (r.request.find("abc") != std::string::npos)
            shutdown(c.fd(), SHUT_WR);
        // The empty result means two things: the server closed the connection, and it sent no
        // reply first.
        EXPECT_EQ("", c.readAll());
    }
    EXPECT_EQ("200 OK", httpGet(corePort(), "/hostversion").status);
}

/* The connection's areas come from an allocator that gives out `allowed` areas, then none. */
static int allowedAreas;
static void *rationedAllocate(size_t size)
{
    // Counts down first and then tests: with 1 allowed the first call reaches 0 and succeeds, the
    // second reaches -1 and gets null. The step is atomic because server threads may allocate at
    // the same time through the same pointer.
    return __atomic_sub_fetch(&allowedAreas, 1, __ATOMIC_SEQ_CST) >= 0 ? malloc(size) : nullptr;
}

TEST(Httpd, ConnectionWithoutItsAreasClosesWithoutReply)
{
    // 0 makes the first area fail, and 1 makes the second fail while the first is already held.
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // The request is waiting in the socket before connection() starts, so silence cannot be
        // explained by a request that came too late.
        ASSERT_EQ((ssize_t)kHostVersion.size(), write(sv[1], kHostVersion.data(), kHostVersion.size()));
        __atomic_store_n(&allowedAreas, allowed, __ATOMIC_SEQ_CST);
        __atomic_store_n(&buffAllocate, (BuffAllocate)&rationedAllocate, __ATOMIC_SEQ_CST);
        connection(sv[0]); /* closes sv[0] */
        // buffAllocate serves the whole process, so malloc is put back before anything is checked.
        // Otherwise connections of later tests would get no areas.
        __atomic_store_n(&buffAllocate, (BuffAllocate)&malloc, __ATOMIC_SEQ_CST);
        char c;
        EXPECT_LE(read(sv[1], &c, 1), 0); /* closed (or reset: the request was unread), nothing sent */
        close(sv[1]);
    }
    EXPECT_EQ("200 OK", httpGet(corePort(), "/hostversion").status);
}

TEST(Httpd, LongestPathIsServed)
{
    // "/getValue/" is 10 bytes, so the path is exactly 2047 long. "File not found" is the answer
    // of the getValue route, unlike the "404 NOPE" for unknown paths, so the path did reach its
    // route.
    Reply r = httpGet(corePort(), "/getValue/" + std::string(2047 - 10, 'k'));
    EXPECT_EQ("404 File not found", r.status);
}

TEST(Httpd, PathIsDecodedWithQueryAndEscapedSlash)
{
    /* %2F reaches the routes as "/", so "/hostversion" is matched through an escape. */
    EXPECT_EQ("200 OK", httpGet(corePort(), "%2Fhostversion?x=%41").status);
    // The question mark and what follows it stay in the name that getValue looks up, while
    // /hostversion above is matched in spite of its query.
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
    // Put back as soon as this connection has taken the short value, so that later connections
    // wait for the usual time.
    appSet(&httpdReceiveTimeout, saved);
    EXPECT_TRUE(c.closedByPeer());
}

TEST(Httpd, RawGarbageThenAGoodRequest)
{
    struct Row {
        const char *name;
        // A std::string built with an explicit length can carry NUL bytes; from a plain literal
        // the first row would come out empty.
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
        // The result is not checked, because the server may close before it has taken all bytes.
        // Nor is the reply compared below: the row only has to end, and the final request shows
        // that the core survived.
        c.send(r.bytes);
        // Ends the input, so a server still waiting for the rest of a request sees the end at once
        // instead of running into its time-out.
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
        // The status expected for the GET. The POST goes to an unknown path, so where the GET gets
        // 200 it must get "404 NOPE", which shows that it passed the guard and reached the routes.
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
        // A refusal must carry no body, so a foreign page learns nothing from it beyond the
        // status.
        if (std::string(r.status) != "200 OK") {
            EXPECT_EQ("", get.body);
            EXPECT_EQ("", post.body);
        }
    }
}

/* ---------------------------------------------------------------- the core as the program runs it */

namespace {

const char kKey[] = "00112233445566778899aabbccddeeff";

/* Resident memory of a process in KiB, from /proc. */
long residentKiB(pid_t pid)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops before the unit.
    // -1 means the line was not found, for instance because the process has ended.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

/* Listening TCP sockets on 127.0.0.1:port, from /proc/net/tcp (state 0A). */
int listenersOn(int port)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    int n = 0;
    while (std::getline(table, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            n++;
    return n;
}

/* Sends all of bytes, in pieces, until the peer stops taking them; returns bytes taken. */
size_t sendUntilRefused(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Hands over at most 1 MiB per call. MSG_NOSIGNAL turns writing to a closed connection
        // into an error return; without it SIGPIPE would end the test program.
        ssize_t n = ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    return sent;
}

}

TEST(HttpdKey, OnlyRequestsWithTheKeyAreServed)
{
    TempDir dir;
    CoreProcess core(dir.path(), 0, kKey);
    ASSERT_GT(core.port(), 0) << core.firstLine();
    std::string port = std::to_string(core.port());
    std::string key = std::string("X-Tidewisp-Key: ") + kKey + "\r\n";
    // The refused keys are near misses: one differs in its last digit, one lacks a digit and one
    // has a digit too many, so comparing only a prefix would let some through. The last two rows
    // show that a correct key does not replace the Origin and Host checks.
    struct Row {
        const char *name;
        std::string headers;
        bool served;
    } rows[] = {
        {"no key (a link opened outside the window)", "Sec-Fetch-Site: none\r\n", false},
        {"no key, no headers (a local tool)", "", false},
        {"wrong key", "X-Tidewisp-Key: 00112233445566778899aabbccddeefe\r\n", false},
        {"key cut short", "X-Tidewisp-Key: 00112233445566778899aabbccddeef\r\n", false},
        {"key with more behind it", std::string("X-Tidewisp-Key: ") + kKey + "0\r\n", false},
        {"empty key", "X-Tidewisp-Key: \r\n", false},
        {"overlong key", "X-Tidewisp-Key: " + std::string(300, 'a') + "\r\n", false},
        {"the key", key, true},
        {"the key, header name in other case", std::string("x-tidewisp-key: ") + kKey + "\r\n", true},
        {"the key from the own origin", key + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", true},
        {"the key with a foreign origin", key + "Origin: http://evil.example\r\n", false},
        {"the key with a rebound host", key + "Host: evil.example:" + port + "\r\n", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply get = httpGet(core.port(), "/hostversion", r.headers);
        // IF NOT EXISTS lets the statement succeed again for each served row. The "OK" shows that
        // the SQL really ran and not merely that the request was let in.
        Reply post = httpPost(core.port(), "/UexecSql", "CREATE TABLE IF NOT EXISTS probe(x)", r.headers);
        if (r.served) {
            EXPECT_EQ("200 OK", get.status);
            EXPECT_NE(std::string::npos, get.body.find("M.1.16.568"));
            EXPECT_EQ("OK", post.body);
        } else {
            EXPECT_EQ("403 Forbidden", get.status);
            EXPECT_EQ("", get.body);
            EXPECT_EQ("403 Forbidden", post.status);
            EXPECT_EQ("", post.body);
        }
    }
    /* A link that would drop the log book: refused, the table is still there. */
    EXPECT_EQ("403 Forbidden", httpGet(core.port(), "/UexecSql/DROP%20TABLE%20log").status);
    // Counting needs the table, so the answer 0 shows that log exists and is merely empty.
    Reply rows2 = httpGet(core.port(), "/UexecSql/SELECT%20count(*)%20FROM%20log", key);
    EXPECT_EQ("[\n[0]\n]", rows2.body);
}

/* A refused request's body is never read: the server answers from the header block and closes,
 * so a small body is never taken for a request and a large one cannot be sent. */
TEST(HttpdKey, RefusedRequestWithBodyEndsItsConnection)
{
    TempDir dir;
    CoreProcess core(dir.path(), 0, kKey);
    ASSERT_GT(core.port(), 0);
    {
        SCOPED_TRACE("a small body sent with the header block");
        Client c(core.port());
        ASSERT_TRUE(c.send(postRequest("/UexecSql", "GET /hostversion HTTP/1.1\r\n\r\n")));
        EXPECT_EQ("403 Forbidden", parseReply(c.readReply()).status);
        EXPECT_TRUE(c.closedByPeer()); /* closed at once, and no reply to the body */
    }
    {
        SCOPED_TRACE("a 64 MB body announced");
        const size_t bodyBytes = 64u << 20;
        Client c(core.port());
        ASSERT_TRUE(c.send("POST /UexecSql HTTP/1.1\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n"));
        EXPECT_EQ("403 Forbidden", parseReply(c.readReply()).status);
        EXPECT_TRUE(c.closedByPeer());
        /* Nobody reads on the other side: what the send takes is what the loopback buffers hold
         * (a few MB) before the reset, or before the send time-out of a server that neither
         * reads nor closes. */
        size_t taken = sendUntilRefused(c.fd(), std::string(bodyBytes, 'b'));
        EXPECT_LT(taken, bodyBytes / 8);
    }
}

TEST(HttpdKey, SecondCoreNeverListensOnATakenPort)
{
    TempDir a, b;
    CoreProcess first(a.path(), 0);
    ASSERT_GT(first.port(), 0);
    // Asks for the port the first core already holds. A reported port of 0 means that the second
    // core did not come up.
    CoreProcess second(b.path(), first.port());
    EXPECT_EQ(0, second.port()) << second.firstLine();
    // Exactly one listener, because two sockets sharing the port would split the incoming
    // connections between the two cores.
    EXPECT_EQ(1, listenersOn(first.port()));
    EXPECT_EQ("200 OK", httpGet(first.port(), "/hostversion").status);
}

/* Eight connections each try a 64 MB body: refused ones read none of it, accepted ones give
 * their area back after the reply. */
TEST(HttpdKey, LargeBodiesDoNotStayInMemory)
{
    TempDir dir;
    /* Under AddressSanitizer freed areas wait in its quarantine: give them back at once. */
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already in the environment are kept and this one is added at the end, where a later
    // setting overrides an earlier one.
    std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";
    CoreProcess core(dir.path(), 0, kKey, {asanOptions});
    ASSERT_GT(core.port(), 0);
    std::string key = std::string("X-Tidewisp-Key: ") + kKey + "\r\n";
    const size_t bodyBytes = 64u << 20;
    // This copy lives in the test process and does not count, since the memory is measured for the
    // pid of the core.
    std::string body(bodyBytes, 'b');
    struct Row {
        const char *name;
        std::string headers;
        const char *status;
    } rows[] = {
        {"refused: no key", "", "403 Forbidden"},
        {"refused: foreign origin", key + "Origin: http://evil.example\r\n", "403 Forbidden"},
        {"accepted", key, "404 NOPE"},
    };
    long start = residentKiB(core.pid());
    ASSERT_GT(start, 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Holds all eight connections open until the memory has been read, so an area still tied
        // to an open connection would show up in the figure.
        std::vector<std::unique_ptr<Client>> kept;
        for (int i = 0; i < 8; i++) {
            kept.push_back(std::make_unique<Client>(core.port(), 20000));
            Client &c = *kept.back();
            ASSERT_TRUE(c.send("POST /nothing HTTP/1.1\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n" +
                               r.headers + "\r\n"));
            // A refused connection may stop taking bytes early, so the count is compared only for
            // the accepted row, where the whole body must go through.
            size_t taken = sendUntilRefused(c.fd(), body);
            if (std::string(r.status) == "404 NOPE") {
                EXPECT_EQ(bodyBytes, taken);
            }
            EXPECT_EQ(r.status, parseReply(c.readReply()).status);
            /* a second request on the same connection: its thread is past the first one */
            if (std::string(r.status) == "404 NOPE") {
                // The server reads this request only after it has finished the one with the large
                // body, so the memory is not measured while that body is still in use.
                ASSERT_TRUE(c.send(getRequest("/hostversion", key)));
                EXPECT_EQ("200 OK", parseReply(c.readReply()).status);
            }
        }
        /* every accepted connection still open, idle after its replies */
        long now = residentKiB(core.pid());
        // The limit is 64 MiB above the start, the size of a single body, while the eight bodies
        // together are 512 MiB. start is read once, so growth adds up over the three rows.
        EXPECT_LT(now - start, 64 * 1024) << "KiB resident: start " << start << ", now " << now;
    }
}
