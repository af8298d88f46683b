/* buff.h - Buff, the core's byte buffer bound to a socket, the content-type table mimetype,
 * the JSON string escaper and the percent decoder.
 *
 * A Buff is either a reader (lines and blocks from its socket) or a writer (a reply body sent
 * behind an HTTP/1.1 header). Functions that may grow the area say so: pointers into data are
 * stale afterwards, keep offsets. Tested by tests/buff_test.cpp. */
#pragma once

#include <cstddef>

#define BUFF_INIT_SIZE 10240     /* area of buffInit(): one request line or header block */
#define BUFF_APPEND_SIZE 65536   /* area an unallocated Buff gets at its first append */
#define BUFF_HEADER_MAX 2560     /* reply header block */
#define BUFF_MIME_COUNT 15

struct Buff {
    int sock;          /* connected socket that reads receive from and buffSendHttp sends to */
    int count;         /* bytes taken by the last read (a line with its CR/LF, or a block) */
    char *data;        /* heap area, owned by the Buff */
    int lineStart;     /* offset in data: next unread line or block */
    int dataEnd;       /* offset in data: end of the bytes received */
    int scanPos;       /* offset in data: how far the line reader has looked for LF */
    int capacity;      /* bytes in data */
    int length;        /* reply body bytes at the start of data */
    char status[64];   /* reply status text; empty means "200 OK" */
    int contentType;   /* content-type code a handler is building */
    int keepAlive;     /* Keep-Alive max announced; 0 announces "Connection: close" */
};

extern const char *const mimetype[BUFF_MIME_COUNT];

/* Where buffInit takes its areas: malloc, or a test's allocator that fails on purpose.
 * Read and written atomically (__atomic builtins). */
typedef void *(*BuffAllocate)(size_t size);
extern BuffAllocate buffAllocate;

/* Zeroes b and gives it a BUFF_INIT_SIZE area; returns the area or null (b unusable). */
void *buffInit(Buff *b, int size);
/* Empties b for the next reply or stream; sock, data, capacity and keepAlive stay. */
void buffReset(Buff *b);
/* When the area is larger than keep bytes, gives it back down to BUFF_INIT_SIZE (or to the
 * unread bytes plus 8, when more), keeping the bytes received and not yet read; a reply body
 * (sent by then) is dropped. A failed shrink keeps the large area. Pointers into data are
 * stale afterwards. */
void buffShrink(Buff *b, int keep);
/* After buffGetData(b, n) gave a whole block of n bytes: puts a NUL behind the block, inside the
 * area, without losing what was received after it, so the block can be read as text. *covered
 * gets the byte the NUL took the place of (the first byte of what follows, or a spare byte);
 * buffRestoreBlockEnd(b, covered) puts it back, and must run before b is read again. Returns the
 * block: a block that ends exactly at the area's end moves to the area start first, so the old
 * pointer is stale. Grows nothing, cannot fail. */
char *buffTerminateBlock(Buff *b, int n, char *covered);
/* Gives back the byte buffTerminateBlock covered with its NUL; nothing else is touched. */
void buffRestoreBlockEnd(Buff *b, char covered);
/* Releases the area and zeroes b; a Buff without area is fine. */
void buffFree(Buff *b);
/* Next line from sock, NUL-terminated in place (CRs become NULs); null on receive error or
 * time-out. At the end of the stream: the unfinished bytes (count = their number), then "".
 * A line longer than the area is cut: the area's bytes come back as one line. */
char *buffGetLine(Buff *b);
/* Next n bytes from sock as one block in the area (may grow it to n + 8); null on error,
 * time-out, negative n or no memory. A short block (peer closed) is NUL-terminated. */
char *buffGetData(Buff *b, int n);
/* Where a reader's bytes come from when it is not the Buff's socket (the downloader's TLS
 * connection): receives at most room bytes into `into`; >0 bytes, 0 the peer closed, <0 a
 * failed receive or time-out. */
typedef long (*BuffRecv)(void *ctx, char *into, int room);
/* buffGetLine and buffGetData over another source; same results and positions. */
char *buffGetLineFrom(Buff *b, BuffRecv source, void *ctx);
char *buffGetDataFrom(Buff *b, int n, BuffRecv source, void *ctx);
/* Append to the body; may grow the area (exit(1) when memory runs out); return new length. */
int buffAddData(Buff *b, const void *bytes, int n);
int buffAddChar(Buff *b, const char *text);
int buffAddJson(Buff *b, const unsigned char *bytes, int n);
/* Sends header and body (two send calls); returns the body send's result. A short body send
 * sets keepAlive 0. code outside 0..14 is sent as code 0. */
long buffSendHttp(Buff *b, const char *status, int code, int maxAge);
/* Sends the body alone; returns length. */
int buffSendRaw(Buff *b);
/* Percent-decodes src into dst (dst may be src); returns bytes written before the NUL. */
int url_decode(const char *src, char *dst);
