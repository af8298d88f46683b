/* buff.cpp - Buff: reading lines and blocks from a socket, building a reply body and sending
 * it behind an HTTP/1.1 header; the mimetype table, JSON escaping and percent decoding.
 *
 * A Buff belongs to one thread at a time and has no lock. Growth failures end the process
 * (exit 1), as a reply that cannot be built cannot be answered either.
 * Tested by tests/buff_test.cpp. */
#include "buff.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

const char *const mimetype[BUFF_MIME_COUNT] = {
    "application/binary;",
    "text/html; charset=UTF-8",
    "text/css; charset=UTF-8",
    "text/javascript; charset=UTF-8",
    "text/plain; charset=UTF-8",
    "text/plain; charset=UTF-8",
    "image/png",
    "image/jpeg",
    "image/gif",
    "text/html",
    "image/bmp",
    "application/state; charset=UTF-8",
    "application/user; charset=UTF-8",
    "application/ovl; charset=UTF-8",
    "audio/mp3",
};

/* ---------------------------------------------------------------- life cycle */

BuffAllocate buffAllocate = malloc;

void *buffInit(Buff *b, int size)
{
    (void)size; /* every reader starts with the same area; it grows on demand */
    memset(b, 0, sizeof *b);
    b->data = (char *)__atomic_load_n(&buffAllocate, __ATOMIC_SEQ_CST)(BUFF_INIT_SIZE);
    if (b->data != nullptr)
        b->capacity = BUFF_INIT_SIZE;
    return b->data;
}

void buffReset(Buff *b)
{
    b->length = 0;
    b->lineStart = b->dataEnd = b->scanPos = 0;
    b->count = 0;
    b->status[0] = '\0';
    b->contentType = 0;
}

void buffFree(Buff *b)
{
    if (b == nullptr)
        return;
    free(b->data);
    memset(b, 0, sizeof *b);
}

/* ---------------------------------------------------------------- reading */

/* Move the unread bytes to the area start so the next receive has the most room. */
static void compact(Buff *b)
{
    int pending = b->dataEnd - b->lineStart;
    int scanned = b->scanPos - b->lineStart;
    if (b->lineStart > 0 && pending > 0)
        memmove(b->data, b->data + b->lineStart, (size_t)pending);
    b->lineStart = 0;
    b->dataEnd = pending;
    b->scanPos = scanned;
}

void buffShrink(Buff *b, int keep)
{
    if (b->data == nullptr || b->capacity <= keep)
        return;
    compact(b);
    b->length = 0;
    int size = b->dataEnd + 8 > BUFF_INIT_SIZE ? b->dataEnd + 8 : BUFF_INIT_SIZE;
    char *smaller = (char *)realloc(b->data, (size_t)size);
    if (smaller != nullptr) {
        b->data = smaller;
        b->capacity = size;
    }
}

char *buffTerminateBlock(Buff *b, int n, char *covered)
{
    /* buffGetData left lineStart just behind the block. A block that fills the area up to its
     * end came with the header block, so nothing lies behind it: it moves to the area start,
     * where the area has room behind it (capacity is at least n + 1 here). */
    if (b->lineStart >= b->capacity) {
        memmove(b->data, b->data + b->lineStart - n, (size_t)n);
        b->lineStart = b->scanPos = b->dataEnd = n;
    }
    *covered = b->data[b->lineStart];
    b->data[b->lineStart] = '\0';
    return b->data + b->lineStart - n;
}

void buffRestoreBlockEnd(Buff *b, char covered) { b->data[b->lineStart] = covered; }

/* The plain source: the Buff's own socket. */
static long receiveFromSocket(void *ctx, char *into, int room)
{
    Buff *b = (Buff *)ctx;
    long got;
    do
        got = recv(b->sock, into, (size_t)room, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

/* The peer closed: the unfinished bytes become the last piece, NUL-terminated at the area
 * start; with nothing unfinished an empty string with count 0. */
static char *lastPiece(Buff *b)
{
    b->data[b->dataEnd] = '\0';
    b->count = b->dataEnd;
    b->dataEnd = b->scanPos = b->lineStart = 0;
    return b->data;
}

char *buffGetLineFrom(Buff *b, BuffRecv source, void *ctx)
{
    if (b->data == nullptr)
        return nullptr;
    b->count = 0;
    for (;;) {
        for (; b->scanPos < b->dataEnd; b->scanPos++) {
            char c = b->data[b->scanPos];
            if (c == '\r')
                b->data[b->scanPos] = '\0';
            else if (c == '\n') {
                b->data[b->scanPos] = '\0';
                char *line = b->data + b->lineStart;
                b->count = b->scanPos + 1 - b->lineStart;
                b->lineStart = b->scanPos = b->scanPos + 1;
                return line;
            }
        }
        compact(b);
        /* The whole rest of the area: a line whose LF is the area's last byte still fits.
         * An area full of bytes without an LF holds no line we could hand out without
         * cutting it: treat it as a broken stream. (The NUL of a last line has room: the
         * peer can only close after a receive that left room.) */
        int room = b->capacity - b->dataEnd;
        if (room <= 0)
            return nullptr;
        long got = source(ctx, b->data + b->dataEnd, room);
        if (got < 0)
            return nullptr;
        if (got == 0)
            return lastPiece(b);
        b->dataEnd += (int)got;
    }
}

char *buffGetDataFrom(Buff *b, int n, BuffRecv source, void *ctx)
{
    if (n < 0 || b->data == nullptr)
        return nullptr;
    if (b->capacity <= n) {
        if ((size_t)n + 8 > (size_t)0x7fffffff)
            return nullptr;
        char *grown = (char *)realloc(b->data, (size_t)n + 8);
        if (grown == nullptr)
            return nullptr;
        b->data = grown;
        b->capacity = n + 8;
    }
    b->count = 0;
    while (b->dataEnd - b->lineStart < n) {
        compact(b);
        long got = source(ctx, b->data + b->dataEnd, n - b->dataEnd);
        if (got < 0)
            return nullptr;
        if (got == 0)
            return lastPiece(b);
        b->dataEnd += (int)got;
    }
    char *block = b->data + b->lineStart;
    b->count = n;
    b->lineStart += n;
    b->scanPos = b->lineStart;
    return block;
}

char *buffGetLine(Buff *b) { return buffGetLineFrom(b, receiveFromSocket, b); }

char *buffGetData(Buff *b, int n) { return buffGetDataFrom(b, n, receiveFromSocket, b); }

/* ---------------------------------------------------------------- appending */

/* Make room for need more body bytes; the area grows to exactly what is needed. */
static void reserve(Buff *b, int need)
{
    if (b->data == nullptr) {
        b->data = (char *)malloc(BUFF_APPEND_SIZE);
        if (b->data == nullptr)
            exit(1);
        b->capacity = BUFF_APPEND_SIZE;
        b->length = 0;
    }
    if ((long long)b->length + need > b->capacity) {
        long long want = (long long)b->length + need;
        if (want > 0x7fffffff)
            exit(1);
        char *grown = (char *)realloc(b->data, (size_t)want);
        if (grown == nullptr)
            exit(1);
        b->data = grown;
        b->capacity = (int)want;
    }
}

int buffAddData(Buff *b, const void *bytes, int n)
{
    if (n <= 0)
        return b->length;
    reserve(b, n);
    memcpy(b->data + b->length, bytes, (size_t)n);
    b->length += n;
    return b->length;
}

int buffAddChar(Buff *b, const char *text)
{
    if (text == nullptr)
        return 0;
    return buffAddData(b, text, (int)strlen(text));
}

/* Bytes escaped per reservation: the worst case (every byte doubled) stays far from INT_MAX. */
#define BUFF_JSON_PIECE (1 << 20)

/* Escapes n bytes (n <= BUFF_JSON_PIECE) behind the body: one reservation for the worst
 * case, every byte doubled, instead of one per byte. */
static void addJsonPiece(Buff *b, const unsigned char *bytes, int n)
{
    reserve(b, 2 * n);
    char *out = b->data + b->length;
    for (int i = 0; i < n; i++) {
        unsigned char c = bytes[i];
        char esc = 0;
        switch (c) {
        case 0x08: esc = 'b'; break;
        case 0x09: esc = 't'; break;
        case 0x0A: esc = 'n'; break;
        case 0x0C: esc = 'f'; break;
        case 0x0D: esc = 'r'; break;
        case '"': esc = '"'; break;
        case '/': esc = '/'; break;
        case '\\': esc = '\\'; break;
        default: break;
        }
        if (esc) {
            *out++ = '\\';
            *out++ = esc;
        } else
            *out++ = (char)c;
    }
    b->length = (int)(out - b->data);
}

int buffAddJson(Buff *b, const unsigned char *bytes, int n)
{
    if (n < 1)
        return b->length;
    for (int done = 0; done < n;) {
        int piece = n - done < BUFF_JSON_PIECE ? n - done : BUFF_JSON_PIECE;
        addJsonPiece(b, bytes + done, piece);
        done += piece;
    }
    return b->length;
}

/* ---------------------------------------------------------------- sending */

static long sendAll(int sock, const char *p, size_t n, int flags)
{
    size_t done = 0;
    while (done < n) {
        ssize_t sent = send(sock, p + done, n - done, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)sent;
    }
    return (long)done;
}

/* Appends one formatted piece to the header block at *at. A piece that does not fit is cut
 * and *at stops at the area's end, so a later piece can never be written past it. */
static void addHead(char (&head)[BUFF_HEADER_MAX], int *at, const char *format, ...)
{
    if (*at >= (int)sizeof head - 1)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(head + *at, sizeof head - (size_t)*at, format, args);
    va_end(args);
    if (n < 0)
        return;
    *at = *at + n < (int)sizeof head - 1 ? *at + n : (int)sizeof head - 1;
}

long buffSendHttp(Buff *b, const char *status, int code, int maxAge)
{
    const char *text = status ? status : (b->status[0] ? b->status : "200 OK");
    if (code < 0 || code >= BUFF_MIME_COUNT)
        code = 0;
    char head[BUFF_HEADER_MAX];
    int at = 0;
    /* Our status texts are short; a cap keeps any text from crowding out the rest. */
    addHead(head, &at, "HTTP/1.1 %.1024s\r\n", text);
    if (b->keepAlive != 0)
        addHead(head, &at, "Connection: keep-alive\r\nKeep-Alive: max=%d\r\n", b->keepAlive);
    else
        addHead(head, &at, "Connection: close\r\n");
    if (maxAge != 0)
        addHead(head, &at, "Cache-Control: max-age=%d\r\n", maxAge > 899 ? maxAge : 900);
    else
        addHead(head, &at, "Cache-Control: no-cache, no-store, must-revalidate\r\n");
    addHead(head, &at, "Server: Tilecask\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
            mimetype[code], b->length);
    /* MSG_MORE lets the kernel put header and body in one segment; the body send flushes it
     * (the socket has TCP_NODELAY), so no reply waits for a delayed acknowledgement. */
    sendAll(b->sock, head, (size_t)at, b->length > 0 ? MSG_MORE : 0);
    long sent = b->length > 0 ? sendAll(b->sock, b->data, (size_t)b->length, 0) : 0;
    if (sent != b->length)
        b->keepAlive = 0;
    return sent;
}

int buffSendRaw(Buff *b)
{
    if (b->length > 0)
        sendAll(b->sock, b->data, (size_t)b->length, 0);
    return b->length;
}

/* ---------------------------------------------------------------- percent decoding */

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0; /* a non-hex digit adds nothing */
}

int url_decode(const char *src, char *dst)
{
    int out = 0;
    for (int in = 0; src[in];) {
        if (src[in] != '%') {
            dst[out++] = src[in++];
            continue;
        }
        if (src[in + 1] == '\0' || src[in + 2] == '\0')
            break;
        dst[out++] = (char)(hexValue(src[in + 1]) << 4 | hexValue(src[in + 2]));
        in += 3;
    }
    dst[out] = '\0';
    return out;
}
