/* request_fuzz.cpp - arbitrary bytes through the connection loop's request reader over a
 * socket pair. The routes are replaced by an echo of what the reader handed on, so the
 * fuzzer explores framing (lines, headers, Content-Length, bodies, keep-alive) without
 * touching databases or starting network clients. */
#include "core/appstate.h"
#include "core/buff.h"
#include "core/httpd.h"
#include "core/routes.h"

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

/* Stands in for the route table: echoes method, path and body, checking the reader's
 * promises on the way (path fits its area, body is NUL-terminated). */
void httpRoute(Buff *reply, const char *method, char *path, char *body, int length)
{
    if (strlen(path) >= HTTPD_PATH_MAX || strlen(method) >= HTTPD_METHOD_MAX)
        __builtin_trap();
    if (body != nullptr && body[length] != '\0')
        __builtin_trap();
    buffAddChar(reply, method);
    buffAddChar(reply, " ");
    buffAddJson(reply, (const unsigned char *)path, (int)strlen(path));
    if (body != nullptr)
        buffAddJson(reply, (const unsigned char *)body, length);
    if (strcmp(path, "/quit!") == 0)
        appSet(&twApp.running, 0);
    buffSendHttp(reply, nullptr, 4, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    appSet(&twApp.running, 1);
    appSet(&httpdReceiveTimeout, 0); /* a stalled read ends after 0.1 s */
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    std::thread drain([fd = sv[0], data, size] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        shutdown(fd, SHUT_WR);
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    connection(sv[1]); /* closes sv[1] */
    drain.join();
    close(sv[0]);
    return 0;
}
