/* buff_test.cpp - Buff against a real socket pair: line and block readers, appending and
 * JSON escaping, the reply header byte for byte, percent decoding. */
#include "core/buff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

/* A connected pair: the Buff reads from one end, the test writes to the other. */
struct Pair {
    int ours = -1, theirs = -1;
    Buff b;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ours = sv[0];
        theirs = sv[1];
        struct timeval tv = {2, 0};
        setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(theirs, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_NE(nullptr, buffInit(&b, 0));
        b.sock = ours;
    }
    ~Pair()
    {
        buffFree(&b);
        close(ours);
        if (theirs >= 0)
            close(theirs);
    }
    void put(const std::string &s) { ASSERT_EQ((ssize_t)s.size(), write(theirs, s.data(), s.size())); }
    void hangUp()
    {
        close(theirs);
        theirs = -1;
    }
    std::string received()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        shutdown(ours, SHUT_WR);
        while ((n = read(theirs, buf, sizeof buf)) > 0)
            all.append(buf, (size_t)n);
        return all;
    }
};

}

TEST(BuffLine, LineEndsAndCounts)
{
    struct Row {
        const char *name, *input, *line;
        int count;
    } rows[] = {
        {"CR LF", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1", 16},
        {"bare CR LF", "\r\n", "", 2},
        {"bare LF", "\n", "", 1},
        {"CR inside ends the string", "ab\rcd\r\n", "ab", 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.put(r.input);
        char *line = buffGetLine(&p.b);
        ASSERT_NE(nullptr, line);
        EXPECT_STREQ(r.line, line);
        EXPECT_EQ(r.count, p.b.count);
    }
}

TEST(BuffLine, TwoLinesInOnePieceAndOneLineInThree)
{
    Pair p;
    p.put("first\r\nsecond\r\n");
    EXPECT_STREQ("first", buffGetLine(&p.b));
    EXPECT_STREQ("second", buffGetLine(&p.b));

    std::thread writer([&] {
        p.put("thi");
        usleep(20000);
        p.put("rd li");
        usleep(20000);
        p.put("ne\r\n");
    });
    char *line = buffGetLine(&p.b);
    writer.join();
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ("third line", line);
    EXPECT_EQ(12, p.b.count);
}

TEST(BuffLine, PeerClosesMidLine)
{
    Pair p;
    p.put("abc");
    p.hangUp();
    EXPECT_STREQ("abc", buffGetLine(&p.b));
    EXPECT_EQ(3, p.b.count);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ("", buffGetLine(&p.b));
        EXPECT_EQ(0, p.b.count);
    }
}

TEST(BuffLine, TimeOutGivesNull)
{
    Pair p;
    struct timeval tv = {0, 50000};
    setsockopt(p.ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    p.put("no end yet");
    EXPECT_EQ(nullptr, buffGetLine(&p.b));
}

TEST(BuffLine, LineLongerThanAreaIsRefusedWithoutOverrun)
{
    Pair p;
    std::thread writer([&] {
        std::string big(BUFF_INIT_SIZE + 100, 'x');
        write(p.theirs, big.data(), big.size());
    });
    EXPECT_EQ(nullptr, buffGetLine(&p.b));
    writer.join();
    EXPECT_LE(p.b.dataEnd, p.b.capacity);
}

TEST(BuffLine, LinesUpToTheWholeAreaFit)
{
    /* The receive takes the whole rest of the area, so a line whose LF is the area's last
     * byte is a line; one byte more and it has no end inside the area. */
    struct Row {
        const char *name;
        int textBytes; /* before the line end */
        const char *end;
        bool fits;
    } rows[] = {
        {"area minus two, LF", BUFF_INIT_SIZE - 2, "\n", true},
        {"area minus one, LF fills the area", BUFF_INIT_SIZE - 1, "\n", true},
        {"area minus two, CR LF fills the area", BUFF_INIT_SIZE - 2, "\r\n", true},
        {"whole area, LF one byte past it", BUFF_INIT_SIZE, "\n", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        std::string line((size_t)r.textBytes, 'y');
        std::string bytes = line + r.end + "next\n";
        std::thread writer([&] { write(p.theirs, bytes.data(), bytes.size()); });
        char *got = buffGetLine(&p.b);
        if (r.fits) {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(line, std::string(got));
            EXPECT_EQ(r.textBytes + (int)strlen(r.end), p.b.count);
            EXPECT_STREQ("next", buffGetLine(&p.b));
        } else {
            EXPECT_EQ(nullptr, got);
        }
        EXPECT_LE(p.b.dataEnd, p.b.capacity);
        writer.join();
    }
}

TEST(BuffLine, PeerClosesAfterAnAlmostFullArea)
{
    /* The last piece's NUL needs a byte behind the unfinished bytes. */
    Pair p;
    std::string text(BUFF_INIT_SIZE - 1, 'q');
    std::thread writer([&] {
        write(p.theirs, text.data(), text.size());
        shutdown(p.theirs, SHUT_WR);
    });
    char *got = buffGetLine(&p.b);
    writer.join();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(BUFF_INIT_SIZE - 1, p.b.count);
    EXPECT_EQ(text, std::string(got));
}

TEST(BuffData, BlocksKeepWhatFollows)
{
    Pair p;
    p.put("12345678");
    char *block = buffGetData(&p.b, 5);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(5, p.b.count);
    EXPECT_EQ("12345", std::string(block, 5));
    block = buffGetData(&p.b, 3);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("678", std::string(block, 3));
}

TEST(BuffData, LineThenBlockFromOnePiece)
{
    Pair p;
    p.put("POST / HTTP/1.1\r\n\r\nbodyNEXT");
    EXPECT_STREQ("POST / HTTP/1.1", buffGetLine(&p.b));
    EXPECT_STREQ("", buffGetLine(&p.b));
    char *body = buffGetData(&p.b, 4);
    ASSERT_NE(nullptr, body);
    EXPECT_EQ("body", std::string(body, 4));
    p.put("\r\n");
    EXPECT_STREQ("NEXT", buffGetLine(&p.b));
}

TEST(BuffData, ShortBlockWhenPeerCloses)
{
    Pair p;
    p.put("ab");
    p.hangUp();
    char *block = buffGetData(&p.b, 5);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(2, p.b.count);
    EXPECT_STREQ("ab", block);
}

TEST(BuffData, LargeBlockGrowsArea)
{
    Pair p;
    std::string big(20000, 'z');
    std::thread writer([&] { write(p.theirs, big.data(), big.size()); });
    char *block = buffGetData(&p.b, 20000);
    writer.join();
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(20008, p.b.capacity);
    EXPECT_EQ(big, std::string(block, 20000));
}

TEST(BuffData, ShrinkKeepsWhatIsUnread)
{
    Pair p;
    std::string big(200000, 'z');
    std::thread writer([&] { write(p.theirs, (big + "GET /next HTTP/1.1\r\n").data(), big.size() + 20); });
    ASSERT_NE(nullptr, buffGetData(&p.b, (int)big.size()));
    writer.join();
    buffShrink(&p.b, 1024 * 1024); /* under the limit: nothing happens */
    EXPECT_EQ(200008, p.b.capacity);
    buffShrink(&p.b, 100000);
    EXPECT_EQ(BUFF_INIT_SIZE, p.b.capacity);
    EXPECT_STREQ("GET /next HTTP/1.1", buffGetLine(&p.b));
}

/* A block read as text gets its NUL inside the area; what came behind it is read next, also
 * when the block filled the area to its very end (it came with a header line in one piece). */
TEST(BuffData, TerminatedBlockKeepsWhatFollows)
{
    struct Row {
        const char *name;
        int leadLength;   /* bytes of a header line (CR LF included) in front of the block */
        const char *with; /* received with the block */
        const char *later; /* sent after the block was read */
    };
    const Row rows[] = {
        {"next request behind the block", 0, "NEXT\r\n", ""},
        {"nothing behind the block", 0, "", "NEXT\r\n"},
        {"block ends in the area's last byte", BUFF_INIT_SIZE - 4, "", "NEXT\r\n"},
        {"block ends one byte before the area's end", BUFF_INIT_SIZE - 5, "N", "EXT\r\n"},
        {"next request right behind, area nearly full", BUFF_INIT_SIZE - 12, "NEXT\r\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        std::string lead = r.leadLength > 0 ? std::string((size_t)r.leadLength - 2, 'h') + "\r\n" : "";
        p.put(lead + "body" + r.with);
        if (!lead.empty()) {
            ASSERT_EQ(std::string((size_t)r.leadLength - 2, 'h'), buffGetLine(&p.b));
        }
        ASSERT_NE(nullptr, buffGetData(&p.b, 4));
        char covered = 'x';
        char *body = buffTerminateBlock(&p.b, 4, &covered);
        ASSERT_GE(body, p.b.data);
        ASSERT_LE(body + 5, p.b.data + p.b.capacity); /* the NUL lies inside the area */
        EXPECT_STREQ("body", body);
        /* without the covered byte put back, the next line would start with the NUL */
        buffRestoreBlockEnd(&p.b, covered);
        p.put(r.later);
        EXPECT_STREQ("NEXT", buffGetLine(&p.b));
    }
}

TEST(BuffData, NegativeLengthReadsNothing)
{
    Pair p;
    EXPECT_EQ(nullptr, buffGetData(&p.b, -1));
}

TEST(BuffAdd, AppendAndNull)
{
    Buff b;
    memset(&b, 0, sizeof b);
    EXPECT_EQ(0, buffAddChar(&b, nullptr));
    EXPECT_EQ(3, buffAddChar(&b, "abc"));
    EXPECT_EQ(BUFF_APPEND_SIZE, b.capacity);
    EXPECT_EQ(0, buffAddChar(&b, nullptr));
    EXPECT_EQ(3, b.length);
    std::string big(BUFF_APPEND_SIZE, 'q');
    EXPECT_EQ(BUFF_APPEND_SIZE + 3, buffAddData(&b, big.data(), (int)big.size()));
    EXPECT_EQ(BUFF_APPEND_SIZE + 3, b.capacity);
    EXPECT_EQ("abc", std::string(b.data, 3));
    buffFree(&b);
    buffFree(&b); /* freeing an emptied Buff is harmless */
}

static std::string repeated(const std::string &piece, size_t times)
{
    std::string all;
    all.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++)
        all += piece;
    return all;
}

TEST(BuffAdd, JsonEscapesExactlyTheListedBytes)
{
    struct Row {
        const char *name;
        std::string in, out;
    } rows[] = {
        {"the seven bytes", std::string("\t\"'/\\\x01" "A"), std::string("\\t\\\"'\\/\\\\\x01" "A")},
        {"the five control escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"NUL and other controls pass", std::string("a\0\x1f", 3), std::string("a\0\x1f", 3)},
        {"UTF-8 passes", "K\xc3\xb8" "ge", "K\xc3\xb8" "ge"},
        {"empty", "", ""},
        /* Longer than what one reservation covers: escapes on both sides of the seams. */
        {"quotes over several megabytes", std::string(3 * 1024 * 1024 + 1, '"'), repeated("\\\"", 3 * 1024 * 1024 + 1)},
        {"plain bytes then escapes", std::string(1024 * 1024 - 1, 'a') + "//", std::string(1024 * 1024 - 1, 'a') + "\\/\\/"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Buff b;
        memset(&b, 0, sizeof b);
        int len = buffAddJson(&b, (const unsigned char *)r.in.data(), (int)r.in.size());
        EXPECT_EQ((int)r.out.size(), len);
        EXPECT_EQ(r.out, std::string(b.data ? b.data : "", (size_t)b.length));
        buffFree(&b);
    }
}

TEST(BuffSend, HeaderPiecesByteForByte)
{
    struct Row {
        const char *name;
        int keepAlive;
        const char *status, *bufStatus;
        int code, maxAge;
        const char *body, *expected;
    } rows[] = {
        {"keep-alive, no cache", 9999, nullptr, "", 5, 0, "{}",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: max=9999\r\n"
         "Cache-Control: no-cache, no-store, must-revalidate\r\nServer: Tilecask\r\n"
         "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 2\r\n\r\n{}"},
        {"close, max-age 600 raised to 900", 0, nullptr, "", 8, 600, "G",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: max-age=900\r\nServer: Tilecask\r\n"
         "Content-Type: image/gif\r\nContent-Length: 1\r\n\r\nG"},
        {"negative age gives 900", 1, nullptr, "", 6, -5, "",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: max=1\r\nCache-Control: max-age=900\r\n"
         "Server: Tilecask\r\nContent-Type: image/png\r\nContent-Length: 0\r\n\r\n"},
        {"1200 stays", 1, "404 NOPE", "ignored", 11, 1200, "",
         "HTTP/1.1 404 NOPE\r\nConnection: keep-alive\r\nKeep-Alive: max=1\r\nCache-Control: max-age=1200\r\n"
         "Server: Tilecask\r\nContent-Type: application/state; charset=UTF-8\r\nContent-Length: 0\r\n\r\n"},
        {"buffer status used", 1, nullptr, "510 no such state", 0, 0, "",
         "HTTP/1.1 510 no such state\r\nConnection: keep-alive\r\nKeep-Alive: max=1\r\n"
         "Cache-Control: no-cache, no-store, must-revalidate\r\nServer: Tilecask\r\n"
         "Content-Type: application/binary;\r\nContent-Length: 0\r\n\r\n"},
        {"code out of range sent as 0", 1, nullptr, "", 77, 0, "x",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: max=1\r\n"
         "Cache-Control: no-cache, no-store, must-revalidate\r\nServer: Tilecask\r\n"
         "Content-Type: application/binary;\r\nContent-Length: 1\r\n\r\nx"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Pair p;
        p.b.keepAlive = r.keepAlive;
        snprintf(p.b.status, sizeof p.b.status, "%s", r.bufStatus);
        buffAddChar(&p.b, r.body);
        EXPECT_EQ((long)strlen(r.body), buffSendHttp(&p.b, r.status, r.code, r.maxAge));
        EXPECT_EQ(r.expected, p.received());
        EXPECT_EQ(r.keepAlive, p.b.keepAlive);
    }
}

TEST(BuffSend, OverlongStatusStillEndsTheHeaderBlock)
{
    Pair p;
    p.b.keepAlive = 3;
    buffAddChar(&p.b, "x");
    std::string status(3000, 'S');
    EXPECT_EQ(1, buffSendHttp(&p.b, status.c_str(), 4, 0));
    std::string got = p.received();
    EXPECT_EQ(0u, got.find("HTTP/1.1 " + std::string(1024, 'S') + "\r\nConnection: keep-alive\r\n"));
    EXPECT_LT(got.size(), (size_t)BUFF_HEADER_MAX);
    const std::string tail = "Content-Length: 1\r\n\r\nx";
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(tail, got.substr(got.size() - tail.size()));
}

TEST(BuffSend, FailedBodySendClosesKeepAlive)
{
    Pair p;
    p.hangUp();
    p.b.keepAlive = 5;
    buffAddChar(&p.b, "body");
    EXPECT_EQ(-1, buffSendHttp(&p.b, nullptr, 4, 0));
    EXPECT_EQ(0, p.b.keepAlive);
}

TEST(BuffUrl, DecodeTable)
{
    struct Row {
        const char *name, *in, *out;
        int result;
    } rows[] = {
        {"blank", "/a%20b", "/a b", 4},
        {"two escapes", "%41%42", "AB", 2},
        {"escaped slash", "/x%2F", "/x/", 3},
        {"plus stays", "/a+b", "/a+b", 4},
        {"percent and one char ends", "/a%2", "/a", 2},
        {"percent at end ends", "/a%", "/a", 2},
        {"lower-case hex", "%c3%bc", "\xc3\xbc", 2},
        {"non-hex second char adds nothing", "%4g", "@", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char buf[64];
        EXPECT_EQ(r.result, url_decode(r.in, buf));
        EXPECT_STREQ(r.out, buf);
        snprintf(buf, sizeof buf, "%s", r.in);
        EXPECT_EQ(r.result, url_decode(buf, buf)); /* in place */
        EXPECT_STREQ(r.out, buf);
    }
}
