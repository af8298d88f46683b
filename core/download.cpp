/* download.cpp - the pack downloader: the "/download/" control, the download thread with its
 * resumable partial file, the HTTP client it uses, the publisher setting and "/getcrc32/".
 *
 * State (twApp.dl*, all ints read and written with appGet/appSet/appSwap):
 *   dlState 0 idle -> 1 start asked (route) -> 2 running (thread) -> 0 ended (thread);
 *   1/2 -> 3 cancel asked (route) -> 0 with dlError -7 (thread).
 * The take 1 -> 2 and the cancel -> 3 are compare-and-set, so neither overwrites the other.
 * dlParam is written by the route only after it has moved the state from 0 to 1, and read
 * by the thread that route then starts; the thread's last act is the store of state 0, so
 * the next start never races it. dlId, dlBytes and dlError are the thread's.
 *
 * Packs come over HTTPS verified against the system's trust store (an application pack is
 * code the page runs; a CRC-32 does not protect it from being replaced on the way); plain
 * HTTP only when publisher.key says "http://". A verified download is renamed over the
 * installed pack in one step, after its bytes are on disk, so a crash or power loss leaves
 * the old pack or the new one, never none. Pack slots are switched only through packdb.h.
 * Tested by tests/download_test.cpp. */
#include "download.h"
#include "md5.h"
#include "appstate.h"
#include "crc32.h"
#include "httpd.h"
#include "netconn.h"
#include "packdb.h"
#include "tcpconnect.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* The publisher's server when publisher.key names none: the host of the page's request
 * endpoint as well. The only place it is written down. */
#define DL_PUBLISHER_DEFAULT "https://packs.tidewisp.net"

#define DL_BLOCK 65536              /* bytes a write to the partial file adds */
#define DL_RECV_SIZE 10240          /* the thread's Buff before its first block */
#define DL_READBACK 8192            /* resume: read the partial file in pieces this size */
#define DL_CRC_READ 65536           /* "/getcrc32/": read the file in pieces this size */
#define DL_RETRIES 5                /* failed blocks in a row retried after the first */
#define DL_RESOLVE_TRIES 20         /* name resolutions before giving up */
#define DL_RECV_TIMEOUT 60          /* seconds (+0.1) a receive may wait */
#define DL_PATH_MAX 512             /* partial and pack paths: at most 511 bytes */
#define DL_TARGET_MAX 512           /* request target: at most 511 bytes */
#define DL_REQUEST_MAX 1024         /* request text: at most 1023 bytes */
#define DL_HEADER_LINES_MAX 100     /* a header block longer than this is no answer */
#define DL_CRC_PATH_MAX 319         /* "/getcrc32/" path with its NUL */
#define DL_KEY_MAX 512              /* publisher.key and publisher-ca.key texts */
#define DL_PARAM_MAX ((int)sizeof twApp.dlParam - 1)
#define DL_FLUSH_EVERY (16 * DL_BLOCK) /* bytes between two writeback starts (1 MiB) */
#define DL_CANCEL_GRACE_MS 500      /* a block still arriving when the cancel comes may land */

enum DlState { DL_IDLE = 0, DL_ASKED = 1, DL_RUNNING = 2, DL_CANCEL = 3 };

/* Codes of dlError; the page shows its text at index -code. */
enum DlError {
    DL_OK = 0,
    DL_E_INTERNAL = -1, /* partial file or memory; also a refused start or a failed install */
    DL_E_SERVER = -2,   /* no usable answer: name, connection, TLS, header */
    DL_E_NETWORK = -3,  /* six reads of one block failed in a row */
    DL_E_STORAGE = -4,  /* a write to the partial file fell short */
    DL_E_FAILED = -5,   /* too long, or the CRC-32 differs; partial file deleted */
    DL_E_ABORTED = -7,  /* cancelled */
};

/* Test-only pause lengths (downloadSetPauses); atomic access. */
static int retryPauseMs = 2000;
static int resolvePauseMs = 2000;

void downloadSetPauses(int retryMs, int resolveMs)
{
    appSet(&retryPauseMs, retryMs < 0 ? 0 : retryMs);
    appSet(&resolvePauseMs, resolveMs < 0 ? 0 : resolveMs);
}

static void pauseMs(int ms)
{
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* ---------------------------------------------------------------- publisher setting */

/* Bytes of a name or an address literal inside brackets. */
static int isHostChar(unsigned char c, int bracketed)
{
    if (bracketed)
        return isxdigit(c) || c == ':' || c == '.';
    return isalnum(c) || c == '-' || c == '.' || c == '_';
}

int downloadParsePublisher(const char *url, DlPublisher *out)
{
    while (*url == ' ' || *url == '\t' || *url == '\r' || *url == '\n')
        url++;
    size_t len = strlen(url);
    while (len > 0 && (url[len - 1] == ' ' || url[len - 1] == '\t' || url[len - 1] == '\r' || url[len - 1] == '\n'))
        len--;
    if (len > 0 && url[len - 1] == '/')
        len--;

    DlPublisher p;
    memset(&p, 0, sizeof p);
    size_t at;
    if (len >= 8 && strncasecmp(url, "https://", 8) == 0) {
        p.tls = 1;
        at = 8;
    } else if (len >= 7 && strncasecmp(url, "http://", 7) == 0) {
        at = 7;
    } else
        return -1;
    snprintf(p.port, sizeof p.port, "%s", p.tls ? "443" : "80");

    int bracketed = url[at] == '[';
    size_t hostStart = at + (bracketed ? 1 : 0), hostEnd = hostStart;
    while (hostEnd < len && isHostChar((unsigned char)url[hostEnd], bracketed))
        hostEnd++;
    size_t hostLen = hostEnd - hostStart;
    if (hostLen == 0 || hostLen >= sizeof p.host)
        return -1;
    at = hostEnd;
    if (bracketed) {
        if (at >= len || url[at] != ']')
            return -1;
        at++;
    }
    memcpy(p.host, url + hostStart, hostLen);
    p.host[hostLen] = '\0';

    int explicitPort = 0;
    if (at < len) {
        if (url[at] != ':')
            return -1;
        at++;
        size_t digits = len - at;
        if (digits < 1 || digits > 5)
            return -1;
        long port = 0;
        for (; at < len; at++) {
            if (!isdigit((unsigned char)url[at]))
                return -1;
            port = port * 10 + (url[at] - '0');
        }
        if (port < 1 || port > 65535)
            return -1;
        snprintf(p.port, sizeof p.port, "%ld", port);
        explicitPort = strcmp(p.port, p.tls ? "443" : "80") != 0;
    }
    snprintf(p.hostHeader, sizeof p.hostHeader, "%s%s%s%s%s", bracketed ? "[" : "", p.host, bracketed ? "]" : "",
             explicitPort ? ":" : "", explicitPort ? p.port : "");
    *out = p;
    return 0;
}

void downloadPublisher(DlPublisher *out)
{
    char url[DL_KEY_MAX] = "";
    twc_read_regkey("publisher", url, (int)sizeof url);
    if (url[0] == '\0' || downloadParsePublisher(url, out) != 0)
        downloadParsePublisher(DL_PUBLISHER_DEFAULT, out);
}

/* publisher-ca.key: the path of extra trusted certificates, or "". */
static void extraCaFile(char (&path)[DL_KEY_MAX])
{
    path[0] = '\0';
    twc_read_regkey("publisher-ca", path, (int)sizeof path);
    size_t len = strlen(path);
    while (len > 0 && (path[len - 1] == '\n' || path[len - 1] == '\r' || path[len - 1] == ' '))
        path[--len] = '\0';
}

/* ---------------------------------------------------------------- HTTP client */

/* The download thread's watch on its connections: the receives give up once a cancel has
 * waited DL_CANCEL_GRACE_MS. A block that arrives within that time is still written (and a
 * last block still installs the pack); one that trickles in, a byte now and then so that no
 * receive times out, is dropped, so a cancel takes effect within about a second however
 * slowly the publisher sends. One per download, on the download thread. */
struct DlCancelWatch {
    long long seenAt; /* monotonic ms when a receive first saw the cancel; -1 not yet */
};

static int cancelIsDue(void *ctx)
{
    DlCancelWatch *w = (DlCancelWatch *)ctx;
    if (appGet(&twApp.dlState) != DL_CANCEL)
        return 0;
    long long now = tcpMonotonicMs();
    if (w->seenAt < 0)
        w->seenAt = now;
    return now - w->seenAt >= DL_CANCEL_GRACE_MS;
}

/* Resolve (20 tries with a pause after each failure), connect within the connect time-out to
 * the first address that accepts, watch the connection for a cancel when watch is given, and
 * for https shake hands. 0 with c open; -1 no name; -2 no connection or no trusted TLS
 * session (c closed). */
static int httpConnect(NetConn *c, const DlPublisher *pub, SSL_CTX *ctx, DlCancelWatch *watch)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    for (int tries = 0; tries < DL_RESOLVE_TRIES; tries++) {
        if (getaddrinfo(pub->host, pub->port, &hints, &list) == 0)
            break;
        list = nullptr;
        pauseMs(appGet(&resolvePauseMs));
    }
    if (list == nullptr)
        return -1;
    for (struct addrinfo *a = list; a != nullptr && c->sock < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            continue;
        initSocketToKa(s, DL_RECV_TIMEOUT);
        if (tcpConnect(s, a->ai_addr, a->ai_addrlen) == 0)
            c->sock = s;
        else
            close(s);
    }
    freeaddrinfo(list);
    if (c->sock < 0)
        return -2;
    if (watch != nullptr)
        netconnWatch(c, cancelIsDue, watch); /* failed: unwatched, a cancel waits for a receive */
    if (pub->tls && netconnStartTls(c, ctx, pub->host) != 0) {
        netconnClose(c);
        return -2;
    }
    return 0;
}

/* One GET of path: steps of http_get over plain TCP or TLS, watched for a cancel when watch is
 * given. Returns the last Content-Length, -1, -2, -3 (no length line, a header block past
 * DL_HEADER_LINES_MAX lines, or a target too long for the request, which is then not sent)
 * or -6 (chunked). From -3 on, and for -6, c stays open and b is bound to it. */
static int httpRequest(NetConn *c, const DlPublisher *pub, SSL_CTX *ctx, const char *path, Buff *b,
                       DlCancelWatch *watch)
{
    int rc = httpConnect(c, pub, ctx, watch);
    if (rc != 0)
        return rc;
    buffReset(b);
    b->sock = c->sock;
    char request[DL_REQUEST_MAX];
    int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, pub->hostHeader);
    if (n < 0 || n >= (int)sizeof request)
        return -3; /* not sent: no answer to wait for */
    netconnSend(c, request, n); /* a failed send shows as a failed answer */

    static const char chunked[] = "Transfer-Encoding: chunked";
    int length = -3;
    for (int lines = 0;; lines++) {
        if (lines == DL_HEADER_LINES_MAX)
            return -3;
        const char *line = netconnGetLine(c, b);
        if (line == nullptr || b->count <= 2)
            break;
        if (strncmp(line, chunked, 24) == 0)
            return -6;
        httpContentLength(line, &length);
    }
    return length;
}

int http_get(const char *host, const char *path, Buff *b)
{
    char url[DL_HOST_HEADER_MAX + 8];
    DlPublisher pub;
    int n = snprintf(url, sizeof url, "http://%s", host);
    if (n < 0 || n >= (int)sizeof url || downloadParsePublisher(url, &pub) != 0)
        return -1; /* no such name can resolve */
    NetConn c;
    netconnInit(&c);
    /* plain and unwatched: b->sock is all of c, and the caller's buffGetData reads it */
    return httpRequest(&c, &pub, nullptr, path, b, nullptr);
}

/* ---------------------------------------------------------------- start text */

struct DlStart {
    int id, version, size;
    unsigned int crc;
};

/* "%d %d %d %8x": 1 when all four fields are read, the id is 1 or more, the size above 0 and
 * every number fits an int32; else 0. Read wide so an over-long number cannot wrap. */
static int parseStart(const char *text, DlStart *out)
{
    long long id = 0, version = 0, size = 0;
    unsigned int crc = 0;
    if ((int)strlen(text) > DL_PARAM_MAX)
        return 0;
    if (sscanf(text, "%lld %lld %lld %8x", &id, &version, &size, &crc) != 4)
        return 0;
    if (id < 1 || id > INT_MAX || size < 1 || size > INT_MAX || version < INT_MIN || version > INT_MAX)
        return 0;
    out->id = (int)id;
    out->version = (int)version;
    out->size = (int)size;
    out->crc = crc;
    return 1;
}

/* ---------------------------------------------------------------- download thread */

/* Writes all n bytes at the file position; returns the bytes written. */
static int writeAll(int fd, const char *p, int n)
{
    int done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (int)w;
    }
    return done;
}

static void publishBytes(long long held) { appSet(&twApp.dlBytes, held > INT_MAX ? INT_MAX : (int)held); }

/* Reads the partial file back from its start, through the CRC; stops once it holds more
 * than the size (that ends in -5 anyway). Returns the bytes held. */
static long long readBack(int fd, int size, unsigned int *reg)
{
    unsigned char piece[DL_READBACK];
    long long held = 0;
    while (held <= size) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        *reg = crc32Update(*reg, piece, (size_t)got);
        held += got;
        publishBytes(held);
    }
    return held;
}

/* What ended one answer's blocks. */
enum BlockEnd { BLOCKS_DONE, BLOCKS_RETRY, BLOCKS_FAILED };

/* The open partial file and the running CRC of one download. */
struct DlFile {
    int fd;
    long long held;    /* bytes of the pack in the file */
    long long flushed; /* bytes whose disk writes have been started */
    unsigned int reg;  /* CRC register over them */
    int size;
};

/* The file is synced before it is installed. Starting the disk writes of each written MiB
 * while the next ones arrive leaves that final sync little to wait for; it does not wait
 * itself. */
static void startWriteback(DlFile *f)
{
#ifdef SYNC_FILE_RANGE_WRITE
    if (f->held - f->flushed >= DL_FLUSH_EVERY || f->held >= f->size) {
        sync_file_range(f->fd, f->flushed, f->held - f->flushed, SYNC_FILE_RANGE_WRITE);
        f->flushed = f->held;
    }
#else
    (void)f;
#endif
}

/* Step 6d: blocks of one answer into the file until the pack is whole, a cancel, a broken
 * block or a failed write (*err -4). Each block is exactly the bytes still missing, at most
 * DL_BLOCK, so the last one never waits for the server to close. A block broken off under a
 * cancel (the watch gave up) ends the answer without a retry. */
static BlockEnd takeBlocks(NetConn *c, Buff *b, DlFile *f, int *retries, int *err)
{
    for (;;) {
        long long missing = f->size - f->held;
        int want = missing < DL_BLOCK ? (int)missing : DL_BLOCK;
        const char *block = netconnGetData(c, b, want);
        if (block == nullptr || b->count != want)
            return appGet(&twApp.dlState) == DL_CANCEL ? BLOCKS_DONE : BLOCKS_RETRY;
        if (writeAll(f->fd, block, want) != want) {
            if (ftruncate(f->fd, f->held) == 0) /* keep whole blocks only */
                lseek(f->fd, f->held, SEEK_SET);
            *err = DL_E_STORAGE;
            return BLOCKS_FAILED;
        }
        f->reg = crc32Update(f->reg, (const unsigned char *)block, (size_t)want);
        f->held += want;
        startWriteback(f);
        publishBytes(f->held);
        *retries = DL_RETRIES;
        if (f->held >= f->size || appGet(&twApp.dlState) == DL_CANCEL)
            return BLOCKS_DONE;
    }
}

/* Step 6: ask the publisher for the rest until the pack is whole, an error or a cancel.
 * Returns the error code. */
static int fetchRest(const DlStart *s, DlFile *f, Buff *b)
{
    DlPublisher pub;
    downloadPublisher(&pub);
    SSL_CTX *ctx = nullptr;
    if (pub.tls) {
        char ca[DL_KEY_MAX];
        extraCaFile(ca);
        ctx = netconnTlsContext(ca);
        if (ctx == nullptr)
            return DL_E_INTERNAL;
    }
    int err = DL_OK, retries = DL_RETRIES;
    DlCancelWatch watch = {-1};
    while (f->held < f->size && err == DL_OK && appGet(&twApp.dlState) != DL_CANCEL) {
        buffReset(b);
        char target[DL_TARGET_MAX];
        snprintf(target, sizeof target, "/ajax3.php?download=%d&v=%d&p=%d&u=%d", s->id, s->version, (int)f->held, 0);
        NetConn c;
        netconnInit(&c);
        if (httpRequest(&c, &pub, ctx, target, b, &watch) <= 0) {
            netconnClose(&c);
            err = DL_E_SERVER;
            break;
        }
        if (appGet(&twApp.dlState) == DL_CANCEL) {
            netconnClose(&c);
            break;
        }
        BlockEnd end = takeBlocks(&c, b, f, &retries, &err);
        netconnClose(&c);
        if (end == BLOCKS_RETRY) {
            if (retries == 0) {
                err = DL_E_NETWORK;
                break;
            }
            retries--;
            pauseMs(appGet(&retryPauseMs));
        }
    }
    SSL_CTX_free(ctx);
    return err;
}

/* Step 9: the verified file replaces the installed pack in one rename. A chart pack's slot
 * is closed, whichever pack it holds (the page opens one after its downloads); pack 1 is
 * reopened at once so "/app/" never falls back to files in between. */
static int install(int id, const char *partial, const char *pack)
{
    if (id != 1)
        packdbClose(PACK_CHART);
    if (rename(partial, pack) != 0)
        return DL_E_INTERNAL; /* old pack intact; the verified partial file stays for the next start */
    int dir = open(twApp.packFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir); /* the rename itself survives a power loss */
        close(dir);
    }
    if (id == 1)
        packdbOpen(PACK_APP, pack); /* fails: slot empty, "/app/" served from webFolder */
    return DL_OK;
}

/* Steps 2 to 9; returns the error code for dlError. */
static int runDownload()
{
    Buff b;
    if (buffInit(&b, DL_RECV_SIZE) == nullptr)
        return DL_E_INTERNAL;
    DlStart s;
    char partial[DL_PATH_MAX], pack[DL_PATH_MAX];
    int np = 0, nk = 0;
    int ok = parseStart(twApp.dlParam, &s); /* checked by the route already */
    if (ok) {
        appSet(&twApp.dlId, s.id);
        np = snprintf(partial, sizeof partial, "%sN%06d.temp", twApp.packFolder, s.id);
        nk = snprintf(pack, sizeof pack, "%sA%06d.tilecask", twApp.packFolder, s.id);
    }
    DlFile f = {-1, 0, 0, CRC32_INIT, ok ? s.size : 0};
    if (ok && np > 0 && np < (int)sizeof partial && nk > 0 && nk < (int)sizeof pack)
        f.fd = open(partial, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f.fd < 0) {
        buffFree(&b);
        return DL_E_INTERNAL;
    }

    f.held = f.flushed = readBack(f.fd, f.size, &f.reg);
    int err = DL_OK;
    /* A read-back that stopped on a read error counted fewer bytes than the file holds: cut
     * the file to them, so the bytes appended next follow exactly what the CRC covers and no
     * unchecked tail reaches the installed pack. A file of held bytes is left as it is. */
    if (f.held <= f.size && ftruncate(f.fd, f.held) != 0)
        err = DL_E_INTERNAL;
    else if (lseek(f.fd, f.held, SEEK_SET) != f.held)
        err = DL_E_INTERNAL;
    else if (f.held < f.size)
        err = fetchRest(&s, &f, &b);
    buffFree(&b);
    if (f.held == f.size && fsync(f.fd) != 0)
        err = DL_E_STORAGE; /* not known to be on disk: not installed */
    close(f.fd);

    if (f.held > f.size) {
        unlink(partial);
        return DL_E_FAILED;
    }
    if (f.held < f.size || err != DL_OK)
        return err;
    if (~f.reg != s.crc) {
        unlink(partial);
        return DL_E_FAILED;
    }
    return install(s.id, partial, pack);
}

/* Step 10, also for a start the route refuses: a cancel asked meanwhile turns any code into
 * -7; then state 0, the last store, after which the record belongs to the next start. The
 * state is 1, 2 or 3 here and can only move on to 3, so the loop ends by its second try. */
static void finish(int err)
{
    appSet(&twApp.dlError, err);
    for (int tries = 0; tries < 3; tries++) {
        int state = appGet(&twApp.dlState);
        if (state == DL_CANCEL)
            appSet(&twApp.dlError, DL_E_ABORTED);
        if (appSwap(&twApp.dlState, state, DL_IDLE))
            return;
    }
    appSet(&twApp.dlError, DL_E_ABORTED);
    appSet(&twApp.dlState, DL_IDLE);
}

void *download(void *)
{
    if (!appSwap(&twApp.dlState, DL_ASKED, DL_RUNNING)) { /* a cancel came first */
        appSet(&twApp.dlError, DL_E_ABORTED);
        appSet(&twApp.dlState, DL_IDLE);
        return nullptr;
    }
    appSet(&twApp.dlBytes, 0);
    appSet(&twApp.dlError, DL_OK);
    appSet(&twApp.dlId, 0);
    finish(runDownload());
    return nullptr;
}

/* ---------------------------------------------------------------- route */

/* Step 1 of the route in state 0 with a start text. Returns the state for the reply. */
static int startDownload(const char *text)
{
    if (!appSwap(&twApp.dlState, DL_IDLE, DL_ASKED))
        return appGet(&twApp.dlState); /* another start won: that download is under way */
    snprintf(twApp.dlParam, sizeof twApp.dlParam, "%s", text);
    DlStart s;
    if ((int)strlen(text) > DL_PARAM_MAX || !parseStart(twApp.dlParam, &s)) {
        appSet(&twApp.dlId, 0);
        appSet(&twApp.dlBytes, 0);
        finish(DL_E_INTERNAL);
        return DL_IDLE;
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, download, nullptr) != 0) {
        finish(DL_E_INTERNAL);
        return DL_IDLE;
    }
    pthread_detach(t);
    return DL_ASKED;
}

/* A cancel of the download seen in state `seen` (1 or 2) makes it 3. When that download took
 * the request meanwhile (1 to 2) the cancel still applies; when it has ended (state 0) it keeps
 * its code, and a download started after it is not touched. */
static void cancelDownload(int seen)
{
    if (appSwap(&twApp.dlState, seen, DL_CANCEL))
        return;
    if (seen == DL_ASKED)
        appSwap(&twApp.dlState, DL_RUNNING, DL_CANCEL);
}

void downloadRoute(Buff *reply, const char *rest)
{
    /* One reading of the state decides: a "**" sent while idle must not cancel a download that
     * another connection starts at that moment. */
    int state = appGet(&twApp.dlState);
    int shown;
    if (state == DL_IDLE && rest[0] != '*')
        shown = startDownload(rest);
    else {
        if ((state == DL_ASKED || state == DL_RUNNING) && rest[0] != '\0' && rest[1] == '*')
            cancelDownload(state);
        shown = appGet(&twApp.dlState);
    }
    char text[96];
    snprintf(text, sizeof text, "{\"id\":%d,\"b\":%d,\"s\":%d,\"e\":%d}", appGet(&twApp.dlId),
             appGet(&twApp.dlBytes), shown, appGet(&twApp.dlError));
    buffReset(reply);
    buffAddChar(reply, text);
    buffSendHttp(reply, nullptr, 5, 0);
}

/* ---------------------------------------------------------------- "/getcrc32/" */

void getCrc32(Buff *reply, const char *name)
{
    buffReset(reply);
    int fd = -1;
    char path[DL_CRC_PATH_MAX];
    if (name[0] != '\0' && strchr(name, '/') == nullptr) {
        int n = snprintf(path, sizeof path, "%s%s", twApp.packFolder, name);
        /* O_NONBLOCK: a FIFO of that name must not hold the connection thread. */
        if (n > 0 && n < (int)sizeof path)
            fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    struct stat st;
    /* The digest suffix's key file lies in the same folder; its CRC would give it away. */
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || md5IsAuthSuffixFile(fd))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        buffAddChar(reply, "{\"crc32\":\"none\",\"size\":0}");
        buffSendHttp(reply, nullptr, 5, 0);
        return;
    }
    unsigned char piece[DL_CRC_READ];
    unsigned int reg = CRC32_INIT;
    long long size = 0;
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; /* a read error: the CRC of what was read */
        reg = crc32Update(reg, piece, (size_t)got);
        size += got;
    }
    close(fd);
    char text[64];
    snprintf(text, sizeof text, "{\"crc32\":\"%08x\",\"size\":%lld}", ~reg, size);
    buffAddChar(reply, text);
    buffSendHttp(reply, nullptr, 5, 0);
}
