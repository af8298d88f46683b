/* httpd.cpp - the accept loop (http_server) and the per-connection request loop
 * (connection): keep-alive up to 10000 requests, receive time-out 120.1 s, Content-Length
 * bodies for POST, and the guard that keeps other web sites' pages out (Host, Origin and
 * Sec-Fetch-Site must name this server).
 *
 * Leaves routing to routes.cpp and reply formatting to buff.cpp. Tested by
 * tests/httpd_test.cpp (real sockets on loopback). */
#include "httpd.h"
#include "appstate.h"
#include "buff.h"
#include "routes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

/* The page never posts more than a few MB (overlay blobs); a larger Content-Length is not a
 * request of ours and would only let a peer make us allocate it. */
#define HTTPD_BODY_MAX (64 * 1024 * 1024)
#define HTTPD_KEEPALIVE 10000    /* requests per connection; the first reply announces 9999 */
#define HTTPD_TIMEOUT_S 120      /* receive time-out, plus 0.1 s */
#define HTTPD_GUARD_MAX 128      /* Host / Origin / Sec-Fetch-Site value kept for the guard */
#define HTTPD_ACCEPT_PAUSE_US 50000 /* wait before taking the next connection after EMFILE & co */
/* A request that made an area larger than this gives it back after its reply: one large
 * body must not pin its size on the connection for the rest of its life. */
#define HTTPD_AREA_KEEP (1024 * 1024)

int httpd_running;
int sockfd = -1;
int httpd_done;
int httpdBindError;
int httpdReceiveTimeout = HTTPD_TIMEOUT_S;

/* Set by httpdSetRequestKey before the server starts, read-only afterwards. */
static char requestKey[HTTPD_KEY_MAX + 1];
static size_t requestKeyLength;

int httpdSetRequestKey(const char *key)
{
    size_t n = key != nullptr ? strlen(key) : 0;
    if (n > HTTPD_KEY_MAX)
        return -1;
    OPENSSL_cleanse(requestKey, sizeof requestKey);
    memcpy(requestKey, key != nullptr ? key : "", n);
    requestKey[n] = '\0';
    requestKeyLength = n;
    return 0;
}

/* ---------------------------------------------------------------- accept loop */

/* accept() errors after which the listening socket still works: descriptors or memory
 * exhausted for a moment, and errors of the one connection being taken (see accept(2)). */
static bool isPassingAcceptError(int err)
{
    switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EAGAIN:
        return true;
    default:
        return false;
    }
}

int httpd_connections;

static void *connectionThread(void *arg)
{
    connection((int)(intptr_t)arg);
    __atomic_sub_fetch(&httpd_connections, 1, __ATOMIC_SEQ_CST);
    return nullptr;
}

int http_server(void)
{
    if (appGet(&httpd_running) != 0)
        return 0;
    appSet(&httpd_done, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fputs("ERROR opening socket", stdout);
    int on = 1;
    /* SO_REUSEADDR only: with SO_REUSEPORT a second core could listen beside the first and
     * the kernel would hand each connection to either of them. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)twApp.port);
    inet_pton(AF_INET, twApp.address, &addr.sin_addr);
    bool bound = fd >= 0 && bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
    appSet(&httpdBindError, fd >= 0 && !bound ? errno : 0);
    if (fd >= 0 && !bound) {
        /* Listening on an unbound socket would bind it to a random port on every
         * interface; a server that cannot have its address does not listen at all. */
        fputs("ERROR on binding", stdout);
        close(fd);
        fd = -1;
    }
    if (bound) {
        listen(fd, 5);
        if (twApp.port == 0) { /* tests: any free port, read back */
            socklen_t len = sizeof addr;
            if (getsockname(fd, (struct sockaddr *)&addr, &len) == 0)
                twApp.port = ntohs(addr.sin_port);
        }
    }
    __atomic_store_n(&sockfd, fd, __ATOMIC_SEQ_CST); /* stop_httpd() may take it from another thread */
    fflush(stdout);
    if (fd >= 0) {
        appSet(&twApp.running, 1);
        appSet(&httpd_running, 1);
        for (;;) {
            int sock = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock < 0) {
                if (errno == EINTR)
                    continue;
                /* Out of descriptors or memory, or a peer that reset before we took it:
                 * the listening socket is fine, so wait a moment and take the next one.
                 * Ending here would leave the page without a server until a restart. */
                if (isPassingAcceptError(errno)) {
                    usleep(HTTPD_ACCEPT_PAUSE_US);
                    continue;
                }
                break; /* the listening socket is gone (stop_httpd) or unusable */
            }
            /* Read before the thread starts: the connection that asks to quit must not
             * count as the one accepted after the request, however fast it is served. */
            bool stopping = appGet(&twApp.running) == 0;
            pthread_t t;
            __atomic_add_fetch(&httpd_connections, 1, __ATOMIC_SEQ_CST);
            if (pthread_create(&t, nullptr, connectionThread, (void *)(intptr_t)sock) == 0)
                pthread_detach(t);
            else {
                __atomic_sub_fetch(&httpd_connections, 1, __ATOMIC_SEQ_CST);
                close(sock);
            }
            if (stopping)
                break;
        }
        /* stop_httpd() closed it already when it set sockfd to -1 */
        if (__atomic_exchange_n(&sockfd, -1, __ATOMIC_SEQ_CST) >= 0)
            close(fd);
    }
    puts("httpd ends");
    fflush(stdout);
    appSet(&httpd_running, 0);
    appSet(&httpd_done, 1);
    return 0;
}

static void *startHttpdThread(void *)
{
    http_server();
    return nullptr;
}

int start_httpd(void)
{
    if (appGet(&httpd_running) != 0) {
        pthread_t t;
        int rc = pthread_create(&t, nullptr, startHttpdThread, nullptr);
        if (rc == 0)
            pthread_detach(t);
        return rc;
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, startHttpdThread, nullptr) != 0)
        return 0;
    pthread_detach(t);
    while (appGet(&httpd_running) == 0 && appGet(&httpd_done) == 0)
        usleep(100000);
    return 0;
}

int stop_httpd(void)
{
    int fd = __atomic_exchange_n(&sockfd, -1, __ATOMIC_SEQ_CST);
    int rc = fd >= 0 ? shutdown(fd, SHUT_RDWR) | close(fd) : -1;
    appSet(&httpd_running, 0);
    return rc;
}

/* ---------------------------------------------------------------- request loop */

namespace {
/* The request as the loop reads it; the fields the guard looks at are kept bounded. */
struct Request {
    char method[HTTPD_METHOD_MAX];
    char path[HTTPD_PATH_MAX];
    int bodyLength;
    bool hasHost, hasOrigin, hasKey;
    char host[HTTPD_GUARD_MAX];
    char origin[HTTPD_GUARD_MAX];
    char fetchSite[HTTPD_GUARD_MAX];
    char key[HTTPD_KEY_MAX + 1];
};
}

/* Splits "METHOD PATH HTTP/1.x" into the bounded fields. Returns 0, or -1 when a word does
 * not fit its field (the request is then not ours to guess at). */
static int splitRequestLine(const char *line, Request *rq)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strcspn(p, " \t");
    if (n >= sizeof rq->method)
        return -1;
    memcpy(rq->method, p, n);
    rq->method[n] = '\0';
    p += n;
    while (*p == ' ' || *p == '\t')
        p++;
    n = strcspn(p, " \t");
    if (n >= sizeof rq->path)
        return -1;
    memcpy(rq->path, p, n);
    rq->path[n] = '\0';
    return 0;
}

int httpContentLength(const char *line, int *value)
{
    static const char name[] = "Content-Length:";
    if (strncmp(line, name, sizeof name - 1) != 0)
        return 0;
    const char *p = line + sizeof name - 1;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p)
        return 0;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = (int)v;
    return 1;
}

/* Header "Name: value" (name compared without case, as HTTP has it) -> value copied. */
static bool headerValue(const char *line, const char *name, char *out, size_t outSize)
{
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':')
        return false;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t len = strlen(v);
    while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t'))
        len--;
    if (len >= outSize)
        len = outSize - 1; /* cut: a cut value never equals an allowed one */
    memcpy(out, v, len);
    out[len] = '\0';
    if (strlen(v) >= outSize)
        out[0] = '\x01';
    return true;
}

/* Other sites' pages reach 127.0.0.1 through the user's browser (forms, images, DNS
 * rebinding). Only this server's own origin, or clients that name no origin (the shell's
 * view, curl), are served. */
static bool isForeignRequest(const Request *rq)
{
    char hostA[64], hostB[64], originA[80], originB[80];
    snprintf(hostA, sizeof hostA, "127.0.0.1:%d", twApp.port);
    snprintf(hostB, sizeof hostB, "localhost:%d", twApp.port);
    snprintf(originA, sizeof originA, "http://127.0.0.1:%d", twApp.port);
    snprintf(originB, sizeof originB, "http://localhost:%d", twApp.port);
    if (rq->hasHost && strcasecmp(rq->host, hostA) != 0 && strcasecmp(rq->host, hostB) != 0)
        return true;
    if (rq->hasOrigin && strcmp(rq->origin, originA) != 0 && strcmp(rq->origin, originB) != 0)
        return true;
    if (strcasecmp(rq->fetchSite, "cross-site") == 0 || strcasecmp(rq->fetchSite, "same-site") == 0)
        return true;
    return false;
}

/* While a request key is set, only requests that carry it are the window's own. The
 * comparison takes the same time wherever the texts differ. */
static bool lacksRequestKey(const Request *rq)
{
    if (requestKeyLength == 0)
        return false;
    if (!rq->hasKey || strlen(rq->key) != requestKeyLength)
        return true;
    return CRYPTO_memcmp(rq->key, requestKey, requestKeyLength) != 0;
}

void *connection(int sock)
{
    /* Zeroed first: when the first area cannot be had, buffFree(&out) below must find an
     * empty Buff, not stack garbage. */
    Buff in = {}, out = {};
    Request *rq = nullptr;
    if (buffInit(&in, BUFF_INIT_SIZE) == nullptr || buffInit(&out, BUFF_INIT_SIZE) == nullptr)
        goto done;
    rq = (Request *)calloc(1, sizeof *rq);
    if (rq == nullptr)
        goto done;
    in.sock = out.sock = sock;
    initSocketToKa(sock, appGet(&httpdReceiveTimeout));
    {
        int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    for (int counter = HTTPD_KEEPALIVE;;) {
        buffReset(&out);
        counter--;
        out.keepAlive = counter;

        char *line = buffGetLine(&in);
        if (line == nullptr || line[0] == '\0')
            break;
        if (splitRequestLine(line, rq) != 0)
            break;

        rq->bodyLength = 0;
        rq->hasHost = rq->hasOrigin = rq->hasKey = false;
        rq->host[0] = rq->origin[0] = rq->fetchSite[0] = rq->key[0] = '\0';
        bool broken = false;
        for (;;) {
            char *h = buffGetLine(&in);
            if (h == nullptr) {
                broken = true;
                break;
            }
            if (in.count <= 2)
                break;
            httpContentLength(h, &rq->bodyLength);
            if (headerValue(h, "Host", rq->host, sizeof rq->host))
                rq->hasHost = true;
            else if (headerValue(h, "Origin", rq->origin, sizeof rq->origin))
                rq->hasOrigin = true;
            else if (headerValue(h, HTTPD_KEY_HEADER, rq->key, sizeof rq->key))
                rq->hasKey = true;
            else
                headerValue(h, "Sec-Fetch-Site", rq->fetchSite, sizeof rq->fetchSite);
        }
        if (broken)
            break;

        bool hasBody = rq->bodyLength > 0;
        /* Refused from the header block alone: none of the body is read, so a foreign page's
         * large post costs nothing, and the connection ends after the 403 because its
         * unread body would otherwise be taken for the next request. */
        bool refused = isForeignRequest(rq) || lacksRequestKey(rq);
        if (refused) {
            buffSendHttp(&out, "403 Forbidden", 0, 0);
            if (hasBody)
                break;
        }
        if (hasBody && rq->bodyLength > HTTPD_BODY_MAX)
            break;

        bool isPost = !refused && strcmp(rq->method, "POST") == 0;
        bool isGet = !refused && strcmp(rq->method, "GET") == 0;
        char *body = nullptr;
        char covered = '\0';
        if (hasBody) {
            /* Whatever the method, a body is read as a body: left in the stream it would be
             * taken for the next request, one the guard never saw the real headers of. */
            body = buffGetData(&in, rq->bodyLength);
            if (body == nullptr || in.count != rq->bodyLength)
                break;
            body = buffTerminateBlock(&in, rq->bodyLength, &covered);
        }
        if (isPost && hasBody) {
            url_decode(rq->path, rq->path);
            httpRoute(&out, rq->method, rq->path, body, rq->bodyLength);
        } else if (isGet) {
            url_decode(rq->path, rq->path);
            httpRoute(&out, rq->method, rq->path, nullptr, 0);
        }
        if (body != nullptr)
            buffRestoreBlockEnd(&in, covered);
        rq->method[0] = '\0';
        rq->path[0] = '\0';
        buffShrink(&in, HTTPD_AREA_KEEP);
        buffShrink(&out, HTTPD_AREA_KEEP);
        if (appGet(&twApp.running) == 0 || out.keepAlive <= 0)
            break;
    }

done:
    free(rq);
    buffFree(&in);
    buffFree(&out);
    close(sock);
    return nullptr;
}
