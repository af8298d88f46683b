/* md5.cpp - placeholder until the request digests land. */
#include "md5.h"

#include <cstring>

void getMd5auth(char *out, const char *) { memset(out, '0', 32); out[32] = '\0'; }
void getAuth(Buff *reply, const char *text)
{
    char d[33];
    getMd5auth(d, text);
    buffReset(reply);
    buffAddChar(reply, d);
    buffSendHttp(reply, nullptr, 5, 0);
}
void getAuthRoute(Buff *reply, char *path) { getAuth(reply, path); }
