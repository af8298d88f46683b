/* tcpconnect.cpp - TCP connect with a time-out: a non-blocking connect() finished by poll().
 * Tested by tests/tcpconnect_test.cpp. */
#include "tcpconnect.h"
#include "appstate.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>

/* The time-out in force (tcpSetConnectTimeout); atomic access. */
static int connectTimeoutMs = TCP_CONNECT_TIMEOUT_MS;

void tcpSetConnectTimeout(int ms) { appSet(&connectTimeoutMs, ms > 0 ? ms : TCP_CONNECT_TIMEOUT_MS); }

long long tcpMonotonicMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for the connect in progress on sock to end, until deadline (monotonic ms). 0 connected
 * or -1 with errno. */
static int finishConnect(int sock, long long deadline)
{
    for (;;) {
        long long left = deadline - tcpMonotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {sock, POLLOUT, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue; /* the deadline stays where it was */
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue; /* the loop's test says time-out */
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

int tcpConnect(int sock, const struct sockaddr *addr, socklen_t addrLen)
{
    long long deadline = tcpMonotonicMs() + appGet(&connectTimeoutMs);
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int rc = connect(sock, addr, addrLen);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR))
        rc = finishConnect(sock, deadline); /* after EINTR the connect goes on as well */
    int saved = errno;
    fcntl(sock, F_SETFL, flags);
    errno = saved;
    return rc == 0 ? 0 : -1;
}
