/* md5.h - MD5 per RFC 1321 ("" -> d41d8cd98f00b204e9800998ecf8427e) and the request digest
 * route "/getAuth/". Tested by tests/md5_test.cpp. */
#pragma once

#include "buff.h"

class CMd5 {
public:
    char digestText[33];      /* 32 lowercase hex digits and NUL, written by strmd5 */
    unsigned int bits[2];     /* message bits appended, low word first */
    unsigned int regs[4];     /* A, B, C, D */
    unsigned char block[64];  /* bytes not yet filling a block */

    void Init();
    void Append(const unsigned char *data, int length);
    void Process(const unsigned char *block);
    void Finish();
    void Finish(unsigned char *digest);
    char *strmd5(void *text);
    unsigned char *md5(void *text, unsigned char *digest);
};

/* Digest text (33 bytes with NUL) of the NUL-terminated text into out. */
void getMd5auth(char *out, const char *text);
/* Appends the digest text of text (no suffix) to reply and sends it (code 5, no cache). */
void getAuth(Buff *reply, const char *text);
/* Route "/getAuth/": path is the whole decoded path in its HTTPD_PATH_MAX area. */
void getAuthRoute(Buff *reply, char *path);
