/* md5_test.cpp - MD5 against RFC 1321's test suite and against OpenSSL's MD5 (an independent
 * implementation, used here only), block boundaries and piecewise appends, the bit count;
 * getAuth on a real socket; the "/getAuth/" route over loopback with the suffix, percent
 * decoding, the path-area limit and the key file that replaces the built-in suffix. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

/* OpenSSL's digest of bytes as 32 lowercase hex digits. */
std::string opensslMd5(const std::string &bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest hashes the whole buffer in one call and sets n to the digest's length, 16 bytes
    // for MD5, so the loop below reads just the bytes that were filled in and not the rest of d.
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr));
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

std::string hexOf(const unsigned char *d)
{
    std::string hex;
    // Room for two digits and the NUL that snprintf adds. The bytes are unsigned, so 0x98 prints
    // as 98 with no sign extension.
    char two[3];
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
        snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// The text goes over as a C string, so a NUL inside it would end what is hashed; pattern()
// therefore keeps NUL out. The returned string is a copy, as out is gone after the return.
std::string auth(const std::string &text)
{
    char out[MD5_TEXT_SIZE];
    getMd5auth(out, text.c_str());
    return out;
}

/* Bytes 1..255 repeating (no NUL, so the text functions see all of them). */
std::string pattern(size_t n)
{
    std::string s;
    // The remainder is 0 to 254 and the added 1 lifts it to 1 to 255. Byte 0 is 1, byte 1 is 38
    // and byte 7 is 1 + (259 + 1) % 255 = 6; the i / 7 term keeps neighbouring blocks from looking
    // alike.
    for (size_t i = 0; i < n; i++)
        s += (char)(1 + (i * 37 + i / 7) % 255);
    return s;
}

// The directory is declared ahead of the port because startCore needs its path, and it lives as
// long as the core that uses it.
struct Core {
    TempDir dir;
    int port = 0;
    Core() { port = startCore(dir.path()); }
};

Core &core()
{
    // The core starts at the first call and is then shared by the route tests. What one test
    // leaves in its directory is seen by the next.
    static Core c;
    return c;
}

// Asks for the suffix anew on each call, which lets KeyFileReplacesSuffix watch it change while
// the core runs.
std::string suffixNow()
{
    char s[MD5_AUTH_SUFFIX_LEN + 1];
    md5AuthSuffix(s);
    return s;
}

} // namespace

TEST(Md5, Rfc1321Suite)
{
    struct Row {
        const char *text, *digest;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.digest, auth(r.text));
        EXPECT_EQ(r.digest, opensslMd5(r.text));
        CMd5 m;
        // strmd5 and md5 are given a writable buffer, so the literal is copied first.
        std::string text = r.text;
        EXPECT_STREQ(r.digest, m.strmd5(text.data()));
        EXPECT_STREQ(r.digest, m.digestText);
        unsigned char d[MD5_DIGEST_SIZE];
        // This compares addresses: md5 must return the very buffer it was given. The next line
        // checks the bytes in it.
        EXPECT_EQ(d, m.md5(text.data(), d));
        EXPECT_EQ(r.digest, hexOf(d));
    }
}

TEST(Md5, MatchesOpensslAtEveryLengthAroundBlocks)
{
    // MD5 padding adds one byte and an 8-byte length, so 55 bytes still fit in one 64-byte block
    // while 56 need a second. Lengths up to 300 cross that edge and the full-block edge several
    // times.
    for (size_t n = 0; n <= 300; n++) {
        SCOPED_TRACE(n);
        std::string text = pattern(n);
        ASSERT_EQ(opensslMd5(text), auth(text));
    }
}

TEST(Md5, PiecewiseAppendEqualsWhole)
{
    std::string bytes;
    // 131 is odd, so each run of 256 bytes holds every byte value once; NUL comes at 0, 256, 512
    // and 768.
    for (int i = 0; i < 1000; i++)
        bytes += (char)(i * 131 % 256); /* NUL bytes included: Append takes lengths */
    const std::string want = opensslMd5(bytes);
    for (int piece : {1, 3, 55, 56, 63, 64, 65, 127, 1000}) {
        SCOPED_TRACE(piece);
        CMd5 m;
        m.Init();
        for (size_t at = 0; at < bytes.size(); at += (size_t)piece) {
            // The last piece is cut to what is left: with pieces of 127, seven make 889 bytes and
            // the eighth has 111.
            int len = (int)std::min(bytes.size() - at, (size_t)piece);
            m.Append((const unsigned char *)bytes.data() + at, len);
            // A length of zero or below must add nothing. If a byte of "ignored" or a change to
            // the bit count got in, the digest would differ from want.
            m.Append((const unsigned char *)"ignored", 0);
            m.Append((const unsigned char *)"ignored", -5);
        }
        unsigned char d[MD5_DIGEST_SIZE];
        m.Finish(d);
        EXPECT_EQ(want, hexOf(d));
    }
}

TEST(Md5, FieldsAndBitCount)
{
    CMd5 m;
    // Filling the object with a pattern first shows that Init sets these fields itself and does
    // not lean on memory that happened to be zero.
    memset(&m, 0xa5, sizeof m);
    m.Init();
    EXPECT_EQ(0u, m.bits[0]);
    EXPECT_EQ(0u, m.bits[1]);
    EXPECT_EQ(0x67452301u, m.regs[0]);
    EXPECT_EQ(0xefcdab89u, m.regs[1]);
    EXPECT_EQ(0x98badcfeu, m.regs[2]);
    EXPECT_EQ(0x10325476u, m.regs[3]);
    m.Append((const unsigned char *)"abc", 3);
    // Three bytes are 24 bits. They do not fill a block, so they must wait in block for more
    // input.
    EXPECT_EQ(24u, m.bits[0]);
    EXPECT_EQ(0, memcmp(m.block, "abc", 3));
    /* Finish leaves the digest in the registers, A first, each little-endian. */
    m.Finish();
    EXPECT_EQ(0x98500190u, m.regs[0]); /* 90 01 50 98 */

    /* The low word carries into the high word. */
    m.Init();
    // Adding one block of 512 bits to 0xfffffe00 gives exactly 2^32, so the low word becomes 0 and
    // the high word 1.
    m.bits[0] = 0xfffffe00u; /* a whole number of blocks, none waiting */
    unsigned char block[64] = {0};
    m.Append(block, 64);
    EXPECT_EQ(0u, m.bits[0]);
    EXPECT_EQ(1u, m.bits[1]);
}

TEST(Md5, GetAuthSendsDigestOfTextAlone)
{
    int sv[2];
    // The pair stands in for a client connection. The short reply stays in the socket buffer, so
    // one thread can write it first and read it afterwards.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Buff b;
    ASSERT_NE(nullptr, buffInit(&b, 0));
    b.sock = sv[0];
    b.keepAlive = 5;
    getAuth(&b, "abc");
    buffFree(&b);
    // The read loop below ends only when the writing end is closed; without this close it would
    // block for ever.
    close(sv[0]);
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        raw.append(buf, (size_t)n);
    close(sv[1]);
    Reply r = parseReply(raw);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", r.body);
    EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
    EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
}

TEST(AuthRoute, DigestOfDecodedRestWithSuffix)
{
    Core &c = core();
    const std::string suffix = suffixNow();
    // The length is taken up to the first NUL, so a full length also shows that the suffix has no
    // NUL inside.
    ASSERT_EQ((size_t)MD5_AUTH_SUFFIX_LEN, suffix.size());
    for (char ch : suffix)
        EXPECT_TRUE(isprint((unsigned char)ch));
    struct Row {
        const char *name;
        std::string rest;   /* as sent */
        std::string hashed; /* what is hashed before the suffix */
    };
    const Row rows[] = {
        {"empty rest: the suffix alone", "", ""},
        {"plain text", "abc", "abc"},
        {"escape of a blank", "a%20b", "a b"},
        {"plus stays plus", "a+b", "a+b"},
        {"escaped NUL ends the rest", "ab%00cd", "ab"},
        {"host name and user id", "myboat.local12345", "myboat.local12345"},
        {"query text belongs to the rest", "x?y=1", "x?y=1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply rep = httpGet(c.port, "/getAuth/" + r.rest);
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("200 OK", rep.status);
        EXPECT_EQ("text/plain; charset=UTF-8", rep.contentType);
        EXPECT_EQ("no-cache, no-store, must-revalidate", rep.header("Cache-Control"));
        EXPECT_EQ(opensslMd5(r.hashed + suffix), rep.body);
        EXPECT_NE(opensslMd5(r.hashed), rep.body); /* the suffix counts */
        EXPECT_EQ(std::string::npos, rep.head.find(suffix));
    }
}

TEST(AuthRoute, LongRestsAtTheAreaLimit)
{
    Core &c = core();
    const std::string suffix = suffixNow();
    /* 2030 fits with the suffix in the area; 2031 up to the longest path (2047 bytes in
     * all) are hashed the same way without writing past it. */
    for (size_t n : {2029u, 2030u, 2031u, 2038u}) {
        SCOPED_TRACE(n);
        std::string rest(n, 'r');
        // Every seventh byte becomes a letter that depends on its place, so a rest that was cut or
        // shifted would hash differently, which a run of equal letters could hide.
        for (size_t i = 0; i < n; i += 7)
            rest[i] = (char)('a' + i % 26);
        Client cl(c.port);
        // Both requests leave in one send, so the second can already be waiting in the
        // connection's input while the long one is handled.
        ASSERT_TRUE(cl.send(getRequest("/getAuth/" + rest) + getRequest("/getAuth/abc")));
        Reply rep = parseReply(cl.readReply());
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ(opensslMd5(rest + suffix), rep.body);
        /* The next request on the connection is not disturbed. */
        EXPECT_EQ(opensslMd5("abc" + suffix), parseReply(cl.readReply()).body);
    }
}

TEST(AuthRoute, KeyFileReplacesSuffix)
{
    Core &c = core();
    const std::string builtIn = suffixNow();
    const std::string keyFile = c.dir.file("authsuffix.key");
    struct Row {
        const char *name;
        std::string contents;
        std::string suffix; /* "" : the built-in one */
    };
    // Just eight bytes without a NUL replace the suffix; a line feed counts as one of them. The s
    // literal keeps the NUL in "ABC\0EFGH", where a plain C string would stop after three bytes
    // and test a short file instead.
    const Row rows[] = {
        {"eight bytes", "ABCDEFGH", "ABCDEFGH"},
        {"seven bytes", "ABCDEFG", ""},
        {"nine bytes", "ABCDEFGHI", ""},
        {"eight with a line feed", "ABCDEFG\n", "ABCDEFG\n"},
        {"a NUL inside", "ABC\0EFGH"s.substr(0, 8), ""},
        {"empty", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The file is rewritten while the core runs, and both the direct call and the route must
        // follow it without a restart.
        writeFile(keyFile, r.contents);
        const std::string want = r.suffix.empty() ? builtIn : r.suffix;
        EXPECT_EQ(want, suffixNow());
        EXPECT_EQ(opensslMd5("pos,1,2" + want), httpGet(c.port, "/getAuth/pos,1,2").body);
    }
    // The core is shared, so the file must go; the check after it shows the fall back to the
    // built-in suffix.
    unlink(keyFile.c_str());
    EXPECT_EQ(builtIn, suffixNow());
}
