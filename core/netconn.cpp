/* netconn.cpp - plain or TLS connection for the pack downloader and its Buff readers.
 *
 * TLS runs over a small BIO of our own that sends with MSG_NOSIGNAL (OpenSSL's socket BIO
 * writes with write(2), which raises SIGPIPE on a connection the server has dropped, and the
 * process does not ignore that signal). The socket's receive time-out bounds every read, the
 * handshake's included; a watched connection also gives up between receives when its owner
 * asks (the downloader's cancel). A server that closes without close_notify ends the stream
 * like a plain close: the downloader never takes a short body for a whole one, since it counts
 * bytes against the size and checks the CRC-32 of the whole pack.
 * Tested through tests/download_test.cpp. */
#include "netconn.h"
#include "tcpconnect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* ---------------------------------------------------------------- receiving */

/* One receive on c->sock: > 0 bytes, 0 the peer closed, -1 failure, time-out or given up.
 * Watched, the socket's receive time-out is one slice: the wait goes on slice by slice,
 * asking giveUp before each, until data, silenceMs without any or a give-up. */
static long receive(NetConn *c, char *p, int n)
{
    long long quietSince = c->giveUp != nullptr ? tcpMonotonicMs() : 0;
    for (;;) {
        if (c->giveUp != nullptr && c->giveUp(c->giveUpCtx))
            return -1;
        ssize_t got = recv(c->sock, p, (size_t)n, 0);
        if (got >= 0)
            return (long)got;
        if (errno == EINTR)
            continue;
        if (c->giveUp == nullptr || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        if (c->silenceMs > 0 && tcpMonotonicMs() - quietSince >= c->silenceMs)
            return -1;
    }
}

int netconnWatch(NetConn *c, NetConnGiveUp giveUp, void *ctx)
{
    struct timeval whole;
    socklen_t len = sizeof whole;
    if (getsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &whole, &len) != 0)
        return -1;
    struct timeval slice = {0, NETCONN_WAIT_SLICE_MS * 1000L};
    if (setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
        return -1;
    long long ms = (long long)whole.tv_sec * 1000 + whole.tv_usec / 1000;
    c->silenceMs = ms > INT_MAX ? INT_MAX : (int)ms;
    c->giveUp = giveUp;
    c->giveUpCtx = ctx;
    return 0;
}

/* ---------------------------------------------------------------- socket BIO */

/* The BIO's data is the NetConn, so TLS reads wait the way plain ones do. */
static NetConn *bioConn(BIO *bio) { return (NetConn *)BIO_get_data(bio); }

static int bioWrite(BIO *bio, const char *p, int n)
{
    BIO_clear_retry_flags(bio);
    ssize_t sent;
    do
        sent = send(bioConn(bio)->sock, p, (size_t)n, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : (int)sent;
}

/* A time-out (EAGAIN) is not flagged for retry: the read fails, as a plain receive does. */
static int bioRead(BIO *bio, char *p, int n)
{
    BIO_clear_retry_flags(bio);
    return (int)receive(bioConn(bio), p, n);
}

static long bioCtrl(BIO *, int cmd, long, void *)
{
    return (cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP) ? 1 : 0;
}

static int bioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

static BIO_METHOD *makeSocketMethod()
{
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netconn socket");
    if (m == nullptr)
        return nullptr;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
}

/* Made once (thread-safe static initialisation) and kept for the process. */
static BIO_METHOD *socketMethod()
{
    static BIO_METHOD *const method = makeSocketMethod();
    return method;
}

/* ---------------------------------------------------------------- connection */

void netconnInit(NetConn *c)
{
    c->sock = -1;
    c->ssl = nullptr;
    c->giveUp = nullptr;
    c->giveUpCtx = nullptr;
    c->silenceMs = 0;
}

SSL_CTX *netconnTlsContext(const char *extraCaFile)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (extraCaFile != nullptr && extraCaFile[0] != '\0')
        SSL_CTX_load_verify_locations(ctx, extraCaFile, nullptr); /* unreadable: system store only */
    ERR_clear_error();
    return ctx;
}

int netconnStartTls(NetConn *c, SSL_CTX *ctx, const char *host)
{
    BIO_METHOD *method = socketMethod();
    SSL *ssl = (ctx != nullptr && method != nullptr) ? SSL_new(ctx) : nullptr;
    BIO *bio = ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    BIO_set_data(bio, c);
    SSL_set_bio(ssl, bio, bio); /* ssl owns bio from here */

    /* An address literal is matched against the certificate's IP entries and sent without
     * SNI (which names hosts only); a name gets SNI and a DNS name check. */
    unsigned char addr[16];
    int ok;
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }

    ERR_clear_error();
    if (!ok || SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    c->ssl = ssl;
    return 0;
}

long netconnRecv(NetConn *c, char *p, int n)
{
    if (c->ssl == nullptr)
        return receive(c, p, n);
    ERR_clear_error();
    int got = SSL_read(c->ssl, p, n);
    if (got > 0)
        return got;
    int err = SSL_get_error(c->ssl, got);
    ERR_clear_error();
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

long netconnSend(NetConn *c, const char *p, int n)
{
    int done = 0;
    while (done < n) {
        long sent;
        if (c->ssl != nullptr) {
            ERR_clear_error();
            sent = SSL_write(c->ssl, p + done, n - done);
            if (sent <= 0) {
                ERR_clear_error();
                return -1;
            }
        } else {
            sent = send(c->sock, p + done, (size_t)(n - done), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return -1;
        }
        done += (int)sent;
    }
    return n;
}

void netconnClose(NetConn *c)
{
    SSL_free(c->ssl);
    if (c->sock >= 0)
        close(c->sock);
    netconnInit(c);
}

/* ---------------------------------------------------------------- Buff readers */

static long receiveFromConn(void *ctx, char *into, int room)
{
    return netconnRecv((NetConn *)ctx, into, room);
}

char *netconnGetLine(NetConn *c, Buff *b) { return buffGetLineFrom(b, receiveFromConn, c); }

char *netconnGetData(NetConn *c, Buff *b, int n) { return buffGetDataFrom(b, n, receiveFromConn, c); }
