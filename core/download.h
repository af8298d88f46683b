/* download.h - the pack downloader: "/download/" control, the download thread, the small
 * HTTP client, the publisher setting and "/getcrc32/".
 *
 * The page starts a download with "/download/<id> <version> <size> <crc32 hex>", polls with
 * the rest "*" and cancels with the rest "**". One thread fetches the pack from the
 * publisher into packFolder + "N%06d.temp" (resumed from its length on the next start),
 * checks size and CRC-32 and renames it over packFolder + "A%06d.tilecask". It reports only
 * through twApp.dlId, dlBytes, dlState and dlError (atomic access, appGet/appSet/appSwap).
 *
 * Publisher: the key file publisher.key in keyFolder may hold a base URL
 * "scheme://host[:port]" (scheme https or http) that replaces the built-in one; it is read
 * at the start of every download. publisher-ca.key may hold the path of a PEM file whose
 * certificates are trusted besides the system's store (a publisher with its own CA; the
 * tests' loopback stand-in).
 * Tested by tests/download_test.cpp. */
#pragma once

#include "buff.h"

#define DL_HOST_MAX 256        /* publisher host name or address literal */
#define DL_HOST_HEADER_MAX 272 /* host, [v6] brackets, ":" port */

/* The publisher's pack server, split from its base URL. */
struct DlPublisher {
    int tls;                             /* 1 https (verified TLS), 0 plain http */
    char host[DL_HOST_MAX];              /* name or address literal, without brackets */
    char port[8];                        /* decimal port: 443, 80 or the URL's */
    char hostHeader[DL_HOST_HEADER_MAX]; /* Host header: host, ":" port when not the default */
};

/* Route "/download/": rest is a start text, "*" (poll) or "**" (cancel); sends the record
 * {"id":..,"b":..,"s":..,"e":..}. A start text without four fields, with a size of 0 or
 * less, a pack id below 1 or more than 255 characters is refused: no thread, state 0,
 * "e" -1, nothing on disk touched. A cancel ends the download within about a second, also
 * while the publisher trickles a block. Connection threads, any number at once. */
void downloadRoute(Buff *reply, const char *rest);
/* The download thread's entry (arg unused); started by downloadRoute, detached. */
void *download(void *arg);
/* Plain HTTP GET of path on host ("name" or "name:port", port 80 by default), keeping the
 * protocol's rules: returns the answer's Content-Length, or -1 the name did not resolve
 * (20 tries), -2 no address accepted a connection within the connect time-out (tcpconnect.h),
 * -3 no "Content-Length:" line, -6 chunked.
 * From a result of -3 on, and for -6, b->sock is the open connection (the caller closes it);
 * after a length b holds the body bytes that came with the header block, which buffGetData
 * hands out first. */
int http_get(const char *host, const char *path, Buff *b);
/* Route "/getcrc32/": {"crc32":"%08x","size":%d} of packFolder + name, or
 * {"crc32":"none","size":0} when that names no regular file (missing, "/" in name, empty). */
void getCrc32(Buff *reply, const char *name);

/* Splits a base URL "scheme://host[:port]" (an optional final "/" and surrounding blanks or
 * line ends are allowed; IPv6 literals in brackets). 0, or -1 when it cannot be used (out
 * unchanged). */
int downloadParsePublisher(const char *url, DlPublisher *out);
/* The publisher for the next download: publisher.key when it holds a usable URL, else the
 * built-in default (https). */
void downloadPublisher(DlPublisher *out);

/* Test-only: the pause before a retry (2000 ms) and after a failed name resolution
 * (2000 ms), so retry cases run fast. Any thread; seen by the next pause. */
void downloadSetPauses(int retryMs, int resolveMs);
