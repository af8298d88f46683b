/* md5.h - MD5 per RFC 1321 and the request digest of the route "/getAuth/".
 *
 * Known answers: MD5("") = d41d8cd98f00b204e9800998ecf8427e,
 * MD5("abc") = 900150983cd24fb0d6963f7d28e17f72. Digest text: the 16 bytes (A, B, C, D, each
 * little-endian) as 32 lowercase hex digits and a NUL. Everything works on the caller's
 * object or stack; nothing is shared between threads. Tested by tests/md5_test.cpp. */
#pragma once

#include "buff.h"

#define MD5_DIGEST_SIZE 16      /* digest bytes */
#define MD5_TEXT_SIZE 33        /* digest text: 32 hex digits and the NUL */
#define MD5_AUTH_SUFFIX_LEN 8   /* characters appended to a "/getAuth/" text before hashing */

/* A plain object without constructor: Init (or the same steps in place) before use. */
class CMd5 {
public:
    char digestText[MD5_TEXT_SIZE]; /* digest text, written by strmd5 */
    unsigned int bits[2];           /* message bits appended so far, low word first */
    unsigned int regs[4];           /* the registers A, B, C, D */
    unsigned char block[64];        /* appended bytes that do not yet fill a block */

    /* Bit count 0, registers at RFC 1321's start values. */
    void Init();
    /* Adds length bytes of data to the message; length <= 0 adds nothing. */
    void Append(const unsigned char *data, int length);
    /* RFC 1321's transform of one 64-byte block into the registers. */
    void Process(const unsigned char *block);
    /* Pads (0x80, zeros to 56 mod 64, the bit count before padding, little-endian); the
     * digest is then in regs. The object needs Init before it hashes again. */
    void Finish();
    /* Finish, then the 16 digest bytes into digest. */
    void Finish(unsigned char *digest);
    /* Digest text of the NUL-terminated text, in digestText; returns digestText. */
    char *strmd5(void *text);
    /* The 16 digest bytes of the NUL-terminated text into digest; returns digest. */
    unsigned char *md5(void *text, unsigned char *digest);
};

/* Digest text of the NUL-terminated text into out (MD5_TEXT_SIZE bytes). */
void getMd5auth(char *out, const char *text);
/* Empties reply, appends the digest text of text alone (no suffix) and sends it with
 * content-type code 5, no cache. */
void getAuth(Buff *reply, const char *text);
/* The suffix in force into out (MD5_AUTH_SUFFIX_LEN characters and a NUL): the bytes of
 * keyFolder + "authsuffix.key" when that file holds exactly 8 bytes (none of them NUL),
 * else the built-in default. Read anew at every call, so a new key file needs no restart.
 * The suffix is a secret of the program: never log it or put it in a reply. */
void md5AuthSuffix(char (&out)[MD5_AUTH_SUFFIX_LEN + 1]);
/* 1 when fd is the suffix's key file (same device and inode), whatever name it was opened
 * by: routes that serve or summarise files of the data folder refuse it. 0 otherwise. */
int md5IsAuthSuffixFile(int fd);
/* Route "/getAuth/": path is the whole decoded path in its HTTPD_PATH_MAX area. Appends the
 * suffix behind the rest inside that area when it fits (a rest of up to 2030 bytes), else
 * hashes the rest and the suffix without writing the area, so the answer is the same
 * digest; sends the 32 digits with code 5, no cache. */
void getAuthRoute(Buff *reply, char *path);
