/* netconn.h - the pack downloader's connection to the publisher: a connected TCP socket,
 * optionally with TLS over it, and the line and block readers that fill a Buff from either.
 *
 * Buff's own readers receive from Buff.sock with recv(); TLS needs its records decrypted
 * first, so the downloader reads through netconnGetLine/netconnGetData, which are Buff's own
 * readers (buffGetLineFrom/buffGetDataFrom) fed by this connection: the same positions and
 * results as buffGetLine/buffGetData, so bytes that came with the header block
 * are handed out first, a peer that closes yields a short block, a failed or timed-out
 * receive yields null. For a plain connection Buff.sock is the same socket, so the two kinds
 * of reader may be mixed.
 *
 * No call raises SIGPIPE. Nothing here is shared: a NetConn belongs to one thread.
 * Tested through tests/download_test.cpp (plain and TLS stand-ins on loopback). */
#pragma once

#include "buff.h"

#include <openssl/ssl.h>

#define NETCONN_WAIT_SLICE_MS 100 /* a watched receive asks whether to give up this often */

/* Asked by a watched connection while a receive waits: non-zero makes the receive fail. */
typedef int (*NetConnGiveUp)(void *ctx);

struct NetConn {
    int sock;             /* connected socket, or -1 */
    SSL *ssl;             /* TLS session over sock, or null for plain TCP */
    NetConnGiveUp giveUp; /* null: a receive waits for the socket's whole receive time-out */
    void *giveUpCtx;      /* giveUp's argument; not owned */
    int silenceMs;        /* watched: the socket's receive time-out in ms, 0 none */
};

/* An empty connection: sock -1, no TLS, not watched. */
void netconnInit(NetConn *c);
/* Watches c->sock (connected, its receive time-out set; before netconnStartTls): from now on
 * each receive, the handshake's included, asks giveUp(ctx) before it starts and after every
 * NETCONN_WAIT_SLICE_MS without data, and fails (-1) when the answer is non-zero. Silence as
 * long as the socket's receive time-out still fails a receive, and a peer that sends a byte
 * now and then keeps it going, as before. Returns 0, or -1 when the socket's options cannot
 * be read or set (c not watched). Buff's own readers on this socket would now time out after
 * one slice: read it only through netconn. */
int netconnWatch(NetConn *c, NetConnGiveUp giveUp, void *ctx);
/* A client context that verifies the server against the system's trust store and, when
 * extraCaFile is a readable PEM file, against the certificates in it as well (TLS 1.2 or
 * later). Null when OpenSSL cannot make one. Free with SSL_CTX_free. */
SSL_CTX *netconnTlsContext(const char *extraCaFile);
/* TLS handshake on c->sock with SNI and a certificate check for host (a DNS name, or an IP
 * address literal checked against the certificate's addresses). 0 with c->ssl set, or -1
 * (handshake, trust or name failure; c->ssl stays null, the socket stays open). Blocks for
 * at most the socket's receive time-out per read. The session reads and writes through c:
 * c stays where it is until netconnClose. */
int netconnStartTls(NetConn *c, SSL_CTX *ctx, const char *host);
/* Receives at most n bytes into p: > 0 bytes, 0 the peer closed, -1 failure, time-out or
 * (watched) given up. */
long netconnRecv(NetConn *c, char *p, int n);
/* Sends all n bytes; returns n, or -1 when the connection failed. */
long netconnSend(NetConn *c, const char *p, int n);
/* Ends the TLS session (no close_notify is waited for) and closes the socket; then empty.
 * An empty connection is fine. */
void netconnClose(NetConn *c);

/* buffGetLine over c: the next line, NUL-terminated in place (CRs become NULs), count its
 * bytes with CR/LF; at the stream's end the unfinished bytes, then "" (count 0); null on a
 * failed receive or a line longer than the area. Does not grow b. */
char *netconnGetLine(NetConn *c, Buff *b);
/* buffGetData over c: the next n bytes as one block (count n); a short block, NUL-terminated,
 * when the peer closed first; null on a failed receive, negative n or no memory. May grow
 * b's area to n + 8 bytes: pointers into it are stale afterwards. */
char *netconnGetData(NetConn *c, Buff *b, int n);
