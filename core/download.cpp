/* download.cpp - placeholder until the pack downloader lands. */
#include "download.h"

void downloadRoute(Buff *reply, const char *)
{
    buffReset(reply);
    buffAddChar(reply, "{\"id\":0,\"b\":0,\"s\":0,\"e\":0}");
    buffSendHttp(reply, nullptr, 5, 0);
}
void *download(void *) { return nullptr; }
int http_get(const char *, const char *, Buff *) { return -1; }
void getCrc32(Buff *reply, const char *)
{
    buffReset(reply);
    buffAddChar(reply, "{\"crc32\":\"none\",\"size\":0}");
    buffSendHttp(reply, nullptr, 5, 0);
}
