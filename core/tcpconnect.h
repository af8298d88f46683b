/* tcpconnect.h - connecting a TCP socket within a time-out, for the core's two clients (the
 * NMEA source client and the pack downloader).
 *
 * A blocking connect() to a host that has gone (a Wi-Fi gateway switched off, a server whose
 * accept queue is full) waits for the kernel's SYN retries, about two minutes, and holds the
 * client thread with it. tcpConnect waits at most TCP_CONNECT_TIMEOUT_MS and leaves the socket
 * blocking again, so its receive time-out still bounds every read.
 * Tested by tests/tcpconnect_test.cpp and through the clients' tests. */
#pragma once

#include <sys/socket.h>

#define TCP_CONNECT_TIMEOUT_MS 5000 /* a local source or server answers a SYN in far less */

/* Connects sock to addr, waiting at most the connect time-out. 0 connected; -1 not connected,
 * with errno set (ETIMEDOUT when the time-out ran out, else connect's reason). The socket's
 * blocking mode is as before on every path; on failure the caller closes it. Blocks. */
int tcpConnect(int sock, const struct sockaddr *addr, socklen_t addrLen);

/* The monotonic clock in ms, for the deadlines of the clients' waits (wall-clock changes do
 * not move them). */
long long tcpMonotonicMs(void);

/* Test-only: the connect time-out in ms; 0 or less restores TCP_CONNECT_TIMEOUT_MS. Any
 * thread; seen by the next connect. */
void tcpSetConnectTimeout(int ms);
