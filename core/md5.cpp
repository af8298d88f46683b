/* md5.cpp - MD5 of RFC 1321 (CMd5, getMd5auth) and the request digests of "/getAuth/".
 *
 * The page signs some requests to the publisher's server with the digest of a text and the
 * program's 8-character suffix; the suffix never leaves this file except into the hash.
 * Tested by tests/md5_test.cpp against RFC 1321's test suite and an independent MD5. */
#include "md5.h"
#include "appstate.h"
#include "routes.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

static_assert(sizeof(unsigned int) == 4, "MD5 words are 32 bits");

/* The suffix built into the program. Its one place in the code: a key file may replace it
 * (md5AuthSuffix), nothing else names it. */
static const char kAuthSuffixDefault[] = "q7Rm4xKt";
static_assert(sizeof kAuthSuffixDefault == MD5_AUTH_SUFFIX_LEN + 1, "the suffix has 8 characters");

#define MD5_AUTH_KEY_NAME "authsuffix"  /* key file keyFolder + "authsuffix.key" */
#define MD5_AUTH_PREFIX_LEN 9           /* "/getAuth/" */

/* ---------------------------------------------------------------- RFC 1321 */

/* floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4. */
static const unsigned int kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left rotations of each round's four steps. */
static const unsigned char kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static unsigned int rotl(unsigned int x, int n) { return (x << n) | (x >> (32 - n)); }

void CMd5::Init()
{
    bits[0] = bits[1] = 0;
    regs[0] = 0x67452301;
    regs[1] = 0xefcdab89;
    regs[2] = 0x98badcfe;
    regs[3] = 0x10325476;
}

void CMd5::Process(const unsigned char *in)
{
    unsigned int x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (unsigned int)in[4 * i] | (unsigned int)in[4 * i + 1] << 8 | (unsigned int)in[4 * i + 2] << 16 |
               (unsigned int)in[4 * i + 3] << 24;
    unsigned int a = regs[0], b = regs[1], c = regs[2], d = regs[3];
    for (int i = 0; i < 64; i++) {
        unsigned int f;
        int k;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        unsigned int next = b + rotl(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    regs[0] += a;
    regs[1] += b;
    regs[2] += c;
    regs[3] += d;
}

void CMd5::Append(const unsigned char *data, int length)
{
    if (data == nullptr || length <= 0)
        return;
    unsigned int used = (bits[0] >> 3) & 63; /* bytes waiting in block */
    unsigned int add = (unsigned int)length << 3;
    bits[0] += add;
    if (bits[0] < add)
        bits[1]++;
    bits[1] += (unsigned int)length >> 29;
    unsigned int n = (unsigned int)length;
    if (used > 0) {
        unsigned int take = 64 - used < n ? 64 - used : n;
        memcpy(block + used, data, take);
        data += take;
        n -= take;
        if (used + take < 64)
            return;
        Process(block);
    }
    for (; n >= 64; n -= 64, data += 64)
        Process(data);
    memcpy(block, data, n);
}

void CMd5::Finish()
{
    unsigned char count[8];
    for (int i = 0; i < 4; i++) {
        count[i] = (unsigned char)(bits[0] >> (8 * i));
        count[4 + i] = (unsigned char)(bits[1] >> (8 * i));
    }
    static const unsigned char kPad[64] = {0x80};
    unsigned int used = (bits[0] >> 3) & 63;
    Append(kPad, (int)(used < 56 ? 56 - used : 120 - used));
    Append(count, 8);
}

void CMd5::Finish(unsigned char *digest)
{
    Finish();
    for (int i = 0; i < MD5_DIGEST_SIZE; i++)
        digest[i] = (unsigned char)(regs[i / 4] >> (8 * (i % 4)));
}

/* The 16 bytes as 32 lowercase hex digits and a NUL ("%.02x" per byte). */
static void digestToText(const unsigned char *digest, char *out)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[2 * MD5_DIGEST_SIZE] = '\0';
}

unsigned char *CMd5::md5(void *text, unsigned char *digest)
{
    Init();
    Append((const unsigned char *)text, (int)strlen((const char *)text));
    Finish(digest);
    return digest;
}

char *CMd5::strmd5(void *text)
{
    unsigned char digest[MD5_DIGEST_SIZE];
    md5(text, digest);
    digestToText(digest, digestText);
    return digestText;
}

void getMd5auth(char *out, const char *text)
{
    CMd5 m;
    unsigned char digest[MD5_DIGEST_SIZE];
    m.md5((void *)text, digest);
    digestToText(digest, out);
}

/* ---------------------------------------------------------------- the route */

/* keyFolder + "authsuffix.key" into path; 0, or -1 when it does not fit. */
static int suffixPath(char (&path)[APP_KEYPATH_MAX])
{
    int n = snprintf(path, sizeof path, "%s%s.key", twApp.keyFolder, MD5_AUTH_KEY_NAME);
    return (n < 0 || n >= (int)sizeof path) ? -1 : 0;
}

int md5IsAuthSuffixFile(int fd)
{
    char path[APP_KEYPATH_MAX];
    struct stat key, asked;
    if (suffixPath(path) != 0 || stat(path, &key) != 0 || fstat(fd, &asked) != 0)
        return 0;
    return key.st_dev == asked.st_dev && key.st_ino == asked.st_ino;
}

void md5AuthSuffix(char (&out)[MD5_AUTH_SUFFIX_LEN + 1])
{
    memcpy(out, kAuthSuffixDefault, sizeof out);
    char path[APP_KEYPATH_MAX];
    if (suffixPath(path) != 0)
        return;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return;
    char got[MD5_AUTH_SUFFIX_LEN + 1];
    size_t len = fread(got, 1, sizeof got, f); /* one byte more tells a longer file */
    fclose(f);
    if (len == MD5_AUTH_SUFFIX_LEN && memchr(got, '\0', len) == nullptr) {
        memcpy(out, got, MD5_AUTH_SUFFIX_LEN);
        out[MD5_AUTH_SUFFIX_LEN] = '\0';
    }
}

static void sendDigest(Buff *reply, const char *text)
{
    buffReset(reply);
    buffAddChar(reply, text);
    buffSendHttp(reply, nullptr, 5, 0);
}

void getAuth(Buff *reply, const char *text)
{
    char out[MD5_TEXT_SIZE];
    getMd5auth(out, text);
    sendDigest(reply, out);
}

void getAuthRoute(Buff *reply, char *path)
{
    char suffix[MD5_AUTH_SUFFIX_LEN + 1];
    md5AuthSuffix(suffix);
    size_t len = strnlen(path, HTTPD_PATH_MAX);
    char out[MD5_TEXT_SIZE];
    if (len < MD5_AUTH_PREFIX_LEN)
        len = MD5_AUTH_PREFIX_LEN; /* the route table matched the prefix; never reached */
    if (len + MD5_AUTH_SUFFIX_LEN + 1 <= HTTPD_PATH_MAX) {
        memcpy(path + len, suffix, MD5_AUTH_SUFFIX_LEN + 1);
        getMd5auth(out, path + MD5_AUTH_PREFIX_LEN);
        memset(path + len, 0, MD5_AUTH_SUFFIX_LEN); /* leave no copy of the suffix behind */
    } else {
        /* No room behind the rest: the same digest, hashed in two pieces. */
        CMd5 m;
        unsigned char digest[MD5_DIGEST_SIZE];
        m.Init();
        m.Append((const unsigned char *)path + MD5_AUTH_PREFIX_LEN, (int)(len - MD5_AUTH_PREFIX_LEN));
        m.Append((const unsigned char *)suffix, MD5_AUTH_SUFFIX_LEN);
        m.Finish(digest);
        digestToText(digest, out);
    }
    sendDigest(reply, out);
}
