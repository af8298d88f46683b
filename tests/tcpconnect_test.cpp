/* tcpconnect_test.cpp - tcpConnect against loopback peers: one that accepts, a port nobody
 * listens on, and a listener that swallows the connect; each leaves the socket blocking. */
#include "testutil.h"

#include "core/tcpconnect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

} // namespace

TEST(TcpConnect, OutcomesAndBlockingModeAfterwards)
{
    int accepting = 0, nobody = 0;
    int listening = loopbackListener(8, &accepting);
    ASSERT_GE(listening, 0);
    close(loopbackListener(8, &nobody)); /* a port that was free a moment ago */
    SwallowingListener gone;
    ASSERT_TRUE(gone.ok());
    struct Row {
        const char *name;
        int port;
        int rc, err;
    } rows[] = {
        {"accepting listener", accepting, 0, 0},
        {"nobody listens", nobody, -1, ECONNREFUSED},
        {"connect swallowed", gone.port(), -1, ETIMEDOUT},
    };
    tcpSetConnectTimeout(200);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_in a = loopback(r.port);
        auto began = std::chrono::steady_clock::now();
        errno = 0;
        int rc = tcpConnect(s, (struct sockaddr *)&a, sizeof a);
        int err = errno;
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                      .count();
        EXPECT_EQ(r.rc, rc);
        if (r.rc != 0) {
            EXPECT_EQ(r.err, err);
        }
        EXPECT_LT(ms, 3000); /* the kernel's own ETIMEDOUT comes after two minutes of SYN retries */
        EXPECT_EQ(0, fcntl(s, F_GETFL) & O_NONBLOCK);
        close(s);
    }
    tcpSetConnectTimeout(0);
    close(listening);
}
