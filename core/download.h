/* download.h - the pack downloader: "/download/" control, the download thread, the small
 * HTTP client, and "/getcrc32/". Tested by tests/download_test.cpp. */
#pragma once

#include "buff.h"

/* Route "/download/": rest is a start text, "*" (poll) or "**" (cancel); sends the record. */
void downloadRoute(Buff *reply, const char *rest);
void *download(void *arg);
int http_get(const char *host, const char *path, Buff *b);
void getCrc32(Buff *reply, const char *name);
