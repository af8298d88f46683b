/* publisher_standin.h - a stand-in for the publisher's pack script on 127.0.0.1, plain HTTP
 * or TLS, for the downloader's tests and its benchmark; and a test certificate authority.
 *
 * The stand-in answers every GET with the pack's bytes from the offset in the target's
 * "p=" on, and can misbehave on purpose: chunked, no or another Content-Length, closing after
 * some body bytes, holding the body at a gate until the test opens it, or trickling it. It
 * serves one connection at a time (the downloader makes one at a time) and records every
 * request.
 * Every wait is bounded. Header-only so the benchmark can include it as well. */
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

/* How the stand-in answers (every request alike). */
struct StandinAnswer {
    bool chunked = false;      /* "Transfer-Encoding: chunked" instead of a length */
    bool noLength = false;     /* no Content-Length line */
    long long length = -1;     /* Content-Length to announce; -1: the bytes it sends */
    std::string rawHead;       /* when set: sent as the whole header block, verbatim */
    long long closeAfter = -1; /* body bytes of each answer before closing; -1: all */
    long long gateAt = -1;     /* body bytes sent before waiting for openGate(); -1: none */
    int trickleMs = 0;         /* > 0: the body one byte at a time, this many ms apart */
};

class PublisherStandin {
public:
    /* tls: a server context with certificate and key, or null for plain HTTP. The stand-in
     * does not own it. */
    explicit PublisherStandin(std::string pack, SSL_CTX *tls = nullptr)
        : pack_(std::make_shared<const std::string>(std::move(pack))), tls_(tls)
    {
    }
    ~PublisherStandin() { stop(); }

    /* Listens on 127.0.0.1, any free port; returns the port (0 on failure). */
    int start()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, (struct sockaddr *)&a, &len) != 0)
            return 0;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serveLoop(); });
        return port_;
    }

    void stop()
    {
        stopping_ = true;
        openGate();
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void setAnswer(const StandinAnswer &a)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        answer_ = a;
    }
    void setPack(const std::string &pack)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pack_ = std::make_shared<const std::string>(pack);
    }
    void openGate()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        gateOpen_ = true;
        gateCv_.notify_all();
    }
    /* The whole text of every request received, in order. */
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    /* The request targets ("/ajax3.php?..."), in order. */
    std::vector<std::string> targets()
    {
        std::vector<std::string> out;
        for (const std::string &r : requests()) {
            size_t a = r.find(' '), b = r.find(' ', a + 1);
            out.push_back(a == std::string::npos || b == std::string::npos ? "" : r.substr(a + 1, b - a - 1));
        }
        return out;
    }
    int port() const { return port_; }

private:
    struct Peer {
        int fd;
        SSL *ssl;
        long send(const char *p, size_t n)
        {
            if (ssl != nullptr) {
                int w = SSL_write(ssl, p, (int)n);
                return w > 0 ? w : -1;
            }
            return ::send(fd, p, n, MSG_NOSIGNAL);
        }
        long recv(char *p, size_t n) { return ssl ? SSL_read(ssl, p, (int)n) : ::recv(fd, p, n, 0); }
        bool sendAll(const char *p, size_t n)
        {
            while (n > 0) {
                long w = send(p, n);
                if (w <= 0)
                    return false;
                p += w;
                n -= (size_t)w;
            }
            return true;
        }
    };

    void serveLoop()
    {
        /* A TLS write to a client that has gone raises SIGPIPE in this thread only. */
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stopping_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            struct timeval tv = {5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            Peer peer = {c, nullptr};
            if (tls_ != nullptr) {
                peer.ssl = SSL_new(tls_);
                SSL_set_fd(peer.ssl, c);
                if (SSL_accept(peer.ssl) != 1) {
                    SSL_free(peer.ssl);
                    ERR_clear_error();
                    ::close(c);
                    continue;
                }
            }
            serveOne(peer);
            SSL_free(peer.ssl);
            ERR_clear_error();
            ::close(c);
        }
    }

    void serveOne(Peer &peer)
    {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
            long got = peer.recv(buf, sizeof buf);
            if (got <= 0)
                return;
            req.append(buf, (size_t)got);
        }
        StandinAnswer a;
        std::shared_ptr<const std::string> held; /* no copy of a large pack per answer */
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(req.substr(0, req.find("\r\n\r\n") + 4));
            a = answer_;
            held = pack_;
        }
        const std::string &pack = *held;
        size_t offset = 0;
        size_t at = req.find("&p=");
        if (at != std::string::npos)
            offset = strtoull(req.c_str() + at + 3, nullptr, 10);
        if (offset > pack.size())
            offset = pack.size();
        size_t body = pack.size() - offset;
        std::string head;
        if (!a.rawHead.empty())
            head = a.rawHead;
        else {
            head = "HTTP/1.1 200 OK\r\n";
            if (a.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else if (!a.noLength)
                head += "Content-Length: " + std::to_string(a.length >= 0 ? a.length : (long long)body) + "\r\n";
            head += "\r\n";
        }
        if (!peer.sendAll(head.data(), head.size()))
            return;
        size_t limit = a.closeAfter >= 0 && (size_t)a.closeAfter < body ? (size_t)a.closeAfter : body;
        for (size_t i = 0; a.trickleMs > 0 && i < limit && !stopping_; i++) {
            if (!peer.sendAll(pack.data() + offset + i, 1))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(a.trickleMs));
        }
        if (a.trickleMs > 0)
            return;
        size_t gate = a.gateAt >= 0 && (size_t)a.gateAt < limit ? (size_t)a.gateAt : limit;
        if (!peer.sendAll(pack.data() + offset, gate))
            return;
        if (gate < limit) {
            std::unique_lock<std::mutex> hold(mutex_);
            gateCv_.wait_for(hold, std::chrono::seconds(10), [this] { return gateOpen_; });
            hold.unlock();
            peer.sendAll(pack.data() + offset + gate, limit - gate);
        }
    }

    std::shared_ptr<const std::string> pack_;
    SSL_CTX *tls_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_; /* guards answer_, pack_ (after start), requests_, gateOpen_ */
    std::condition_variable gateCv_;
    bool gateOpen_ = false;
    StandinAnswer answer_;
    std::vector<std::string> requests_;
};

/* ---------------------------------------------------------------- test certificates */

/* A certificate authority made for one test run and a server certificate it signed. */
class TestCa {
public:
    /* san: the server certificate's subjectAltName, e.g. "IP:127.0.0.1,DNS:localhost". */
    explicit TestCa(const char *san)
    {
        caKey_ = EVP_EC_gen("P-256");
        serverKey_ = EVP_EC_gen("P-256");
        ca_ = makeCert(caKey_, caKey_, nullptr, "tidewisp test CA", "critical,CA:TRUE", nullptr, 1);
        server_ = makeCert(serverKey_, caKey_, ca_, "tidewisp test publisher", "critical,CA:FALSE", san, 2);
    }
    ~TestCa()
    {
        X509_free(server_);
        X509_free(ca_);
        EVP_PKEY_free(serverKey_);
        EVP_PKEY_free(caKey_);
    }
    bool ok() const { return ca_ != nullptr && server_ != nullptr; }
    /* Writes the CA certificate as PEM; true on success. */
    bool writeCaPem(const std::string &file) const
    {
        FILE *f = fopen(file.c_str(), "wb");
        if (f == nullptr)
            return false;
        bool ok = PEM_write_X509(f, ca_) == 1;
        fclose(f);
        return ok;
    }
    /* A TLS server context presenting the server certificate; free with SSL_CTX_free. */
    SSL_CTX *serverContext() const
    {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate(ctx, server_) != 1 || SSL_CTX_use_PrivateKey(ctx, serverKey_) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }

private:
    static X509 *makeCert(EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer, const char *cn, const char *constraints,
                          const char *san, long serial)
    {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
        const struct {
            int nid;
            const char *value;
        } exts[] = {
            {NID_basic_constraints, constraints},
            {NID_key_usage, issuer ? "critical,digitalSignature" : "critical,keyCertSign,cRLSign"},
            {NID_subject_key_identifier, "hash"},
            {NID_subject_alt_name, san},
        };
        for (const auto &e : exts) {
            if (e.value == nullptr)
                continue;
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, e.nid, e.value);
            if (ext != nullptr)
                X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(x, signer, EVP_sha256()) == 0) {
            X509_free(x);
            return nullptr;
        }
        return x;
    }

    EVP_PKEY *caKey_ = nullptr, *serverKey_ = nullptr;
    X509 *ca_ = nullptr, *server_ = nullptr;
};
