/* nmeasource.cpp - where the own position and the NMEA data come from: setNmeaMode stores the
 * page's source settings, starts the TCP client or asks it to reconnect; socketNmeaThread
 * reads an NMEA source over TCP and feeds every line with a start character and a '*' to
 * nmea_update; plus the operations nothing on this platform calls (file playback, a byte-wise
 * line reader, pause and resume, a tokenizer, two empty platform hooks).
 *
 * Threads: setNmeaMode runs on connection threads (two may overlap), the client on its own
 * thread. nmea_stat is the page's view of the input and every valid RMC sets it to 1 whatever
 * its transport, so it cannot tell whether a client runs or a reconnect is wanted: that is
 * clientRuns and reconnectAsked below, changed only under sourceMutex together with the host,
 * port and lastrequest, so a request is either seen by the running client or starts a new
 * one, and never a second client beside the first. Tested by tests/nmeasource_test.cpp. */
#include "nmeasource.h"
#include "nmea.h"
#include "nmeafield.h"
#include "../core/appstate.h"
#include "../core/hosthooks.h"
#include "../core/tcpconnect.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#define NMEA_TCP_LINE_MAX 499    /* a line of 500 bytes or more (CR LF counted) ends the stream */
#define NMEA_TCP_COPY_MAX 512    /* the copy handed to nmea_update; every accepted line fits */
#define NMEA_PLAY_LINE_MAX 1000  /* playback and getTcpLine: at most 999 bytes a line */

int nmea_stat;
int nmea_pause;
Buff bnmea;

/* The source settings: written by setNmeaMode, read by the client at each attempt, emptied
 * (lastrequest) by the client at its end. All guarded by sourceMutex. */
static std::mutex sourceMutex;
static char nmea_host[NMEA_HOST_MAX];
static int nmea_port;
static char lastrequest[NMEA_HOST_MAX];
/* Client state, written under sourceMutex, read by the client between lines with appGet. */
static int clientRuns;     /* 1 from the start decision until the client has ended */
static int reconnectAsked; /* 1: the settings changed; the client takes the new ones */
static int clientSock = -1;/* the client's socket while it is open, for stop_nmea */
static int failedInRow;    /* failed attempts since the last connection, for diagnostics */

/* Timing, settable by tests (atomic: the client reads it while a test may set it). */
static int resolvePauseMs = 6000;
static int connectPauseMs = 1000;
static int receiveTimeoutS = 60;
static int attemptBudget = 3600;

void nmeaSetClientTiming(const NmeaClientTiming *t)
{
    static const NmeaClientTiming defaults = {6000, 1000, 60, 3600};
    if (t == nullptr)
        t = &defaults;
    appSet(&resolvePauseMs, t->resolvePauseMs);
    appSet(&connectPauseMs, t->connectPauseMs);
    appSet(&receiveTimeoutS, t->receiveTimeoutS);
    appSet(&attemptBudget, t->attempts);
}

void nmeaSourceCopy(NmeaSourceView *out)
{
    std::lock_guard<std::mutex> hold(sourceMutex);
    memcpy(out->host, nmea_host, sizeof out->host);
    out->port = nmea_port;
    memcpy(out->lastrequest, lastrequest, sizeof out->lastrequest);
    out->clientRuns = clientRuns;
    out->reconnectAsked = reconnectAsked;
    out->failedInRow = failedInRow;
}

void nmeaSourceInit(void)
{
    std::lock_guard<std::mutex> hold(sourceMutex);
    if (!clientRuns && bnmea.data == nullptr) /* a running client may be growing it */
        buffInit(&bnmea, 65536);
    lastrequest[0] = '\0';
}

/* ---------------------------------------------------------------- small helpers */

/* The client's messages end in a line feed of their own, and puts adds one. Flushed at once
 * so a log shows where the client is. */
static void say(const char *text)
{
    puts(text);
    fflush(stdout);
}

static void pauseMs(int ms)
{
    if (ms > 0)
        usleep((useconds_t)ms * 1000u);
}

static void setFix(int code)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    gpsfix.fix = code;
}

template <size_t N>
static void setText(char (&dst)[N], const char *src, size_t n)
{
    if (n > N - 1)
        n = N - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* First IPv4 address of host (a name or dotted address), port's low 16 bits. getaddrinfo
 * rather than gethostbyname: the download thread resolves names too, and gethostbyname's
 * static result is not thread-safe. */
static bool resolveHost(const char *host, int port, struct sockaddr_in *peer)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (host[0] == '\0' || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    memcpy(peer, res->ai_addr, sizeof *peer);
    peer->sin_port = htons((uint16_t)(port & 0xffff));
    freeaddrinfo(res);
    return true;
}

/* Counts a failed attempt (n 1) or a connection (n 0, the count starts again). */
static void countFailure(int n)
{
    std::lock_guard<std::mutex> hold(sourceMutex);
    failedInRow = n ? failedInRow + 1 : 0;
}

static void closeClientSock(void)
{
    int s;
    {
        std::lock_guard<std::mutex> hold(sourceMutex);
        s = clientSock;
        clientSock = -1;
    }
    if (s >= 0)
        close(s);
}

/* Starts the client thread. Caller holds sourceMutex and has found clientRuns 0; sets it. */
static bool startClientLocked(void)
{
    appSet(&clientRuns, 1);
    if (_beginthread(socketNmeaThread, 0, &bnmea) == 0)
        return true;
    appSet(&clientRuns, 0);
    return false;
}

/* ---------------------------------------------------------------- the TCP client */

/* Feeds lines to nmea_update until the stream ends, breaks, sends a line of 500 bytes or more,
 * or the client is asked to reconnect, pause or stop. */
static void readLines(Buff *b)
{
    for (;;) {
        char *line = buffGetLine(b);
        if (line == nullptr || b->count == 0 || b->count > NMEA_TCP_LINE_MAX)
            return;
        char copy[NMEA_TCP_COPY_MAX];
        setText(copy, line, strnlen(line, sizeof copy - 1));
        unsigned char sum = 0;
        if (nmea_checksum(copy, &sum) == 0) /* a start character and a '*'; digits not checked */
            nmea_update(copy);
        if (appGet(&reconnectAsked) || appGet(&nmea_stat) == 0 || appGet(&nmea_pause) == 1)
            return;
    }
}

/* One attempt: resolve, connect, read. Returns true when a connection was made (and has
 * ended), false when the attempt failed (after its pause). */
static bool clientAttempt(Buff *b)
{
    setFix(NMEA_FIX_NO_INPUT);
    buffReset(b);
    char host[NMEA_HOST_MAX];
    int port;
    {
        /* From here on a new request sets reconnectAsked again and is seen after a line. */
        std::lock_guard<std::mutex> hold(sourceMutex);
        appSet(&reconnectAsked, 0);
        memcpy(host, nmea_host, sizeof host);
        port = nmea_port;
    }
    struct sockaddr_in peer;
    if (!resolveHost(host, port, &peer)) {
        countFailure(1);
        say("gethostbyname fail...\n");
        pauseMs(appGet(&resolvePauseMs));
        say("reconnecting...\n");
        return false;
    }
    appSet(&nmea_stat, -1);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    {
        std::lock_guard<std::mutex> hold(sourceMutex);
        clientSock = sock;
    }
    b->sock = sock;
    if (sock >= 0)
        initSocketToKa(sock, appGet(&receiveTimeoutS));
    /* With a time-out: a host that has gone would hold this thread, and with it the page's
     * next host change, for the kernel's two minutes of SYN retries. */
    if (sock < 0 || tcpConnect(sock, (struct sockaddr *)&peer, sizeof peer) != 0) {
        setFix(NMEA_FIX_NO_INPUT);
        countFailure(1);
        say("fail...\n");
        closeClientSock();
        pauseMs(appGet(&connectPauseMs));
        say("reconnecting...\n");
        return false;
    }
    say("nmea sockt start\n");
    countFailure(0);
    appSet(&nmea_stat, 1);
    /* stop_nmea sets the pause before it shuts the socket down: a pause set before this test
     * is seen here, one after it finds the connected socket. */
    if (appGet(&nmea_pause) != 1)
        readLines(b);
    closeClientSock();
    return true;
}

/* The client's end, unless a reconnect request came in meanwhile (then it goes on with a
 * full budget: the request must not be lost). Returns true when the client has ended. */
static bool clientEnds(void)
{
    setFix(NMEA_FIX_NO_INPUT);
    {
        std::lock_guard<std::mutex> hold(sourceMutex);
        if (reconnectAsked && appGet(&nmea_pause) != 1)
            return false;
        appSet(&nmea_stat, 0);
        lastrequest[0] = '\0';
        appSet(&reconnectAsked, 0);
        failedInRow = 0;
        appSet(&clientRuns, 0); /* from here on bnmea belongs to the next client */
    }
    say("nema ends\n");
    return true;
}

void socketNmeaThread(void *arg)
{
    Buff *b = (Buff *)arg;
    say("nema starts\n");
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        nmea_reset();
    }
    for (;;) {
        int budget = appGet(&attemptBudget);
        for (;;) {
            if (clientAttempt(b)) {
                if (appGet(&nmea_stat) == 0 || appGet(&nmea_pause) == 1)
                    break;
                budget = appGet(&attemptBudget); /* a connection gives the budget back */
                continue;
            }
            if (--budget <= 0 || appGet(&nmea_pause) == 1)
                break; /* a paused client ends instead of trying again */
        }
        if (clientEnds())
            return;
    }
}

/* ---------------------------------------------------------------- settings */

/* Where a request's host and port end: its text up to the last '/'. A request whose text up
 * to there equals lastrequest's up to its own last '/' changes nothing the client uses (only
 * the MMSI may differ). Both must end there: a new port 101 after 10110 is a change. */
static bool sameConnection(const char *request)
{
    const char *a = strrchr(request, '/');
    const char *b = strrchr(lastrequest, '/');
    if (a == nullptr || b == nullptr || a - request != b - lastrequest)
        return false;
    return memcmp(request, lastrequest, (size_t)(a - request)) == 0;
}

/* Part i of the text: from *p up to the next '/' (parts 1-5) or the next line feed (part 6).
 * Returns its length; *more says whether another part follows. */
static size_t partLength(const char *p, bool last, bool *more)
{
    size_t n = strcspn(p, last ? "\n" : "/");
    *more = !last && p[n] == '/' && p[n + 1] != '\0';
    return n;
}

void setNmeaMode(char *params)
{
    if (params == nullptr)
        return;
    size_t len = strnlen(params, NMEA_HOST_MAX);
    if (len == 0 || len >= NMEA_HOST_MAX)
        return;
    char text[NMEA_HOST_MAX];
    setText(text, params, len);

    int value[6] = {0, 0, 0, 0, 0, 0};
    const char *p = text;
    bool more = true;
    int part = 0;
    for (; part < 6 && more; part++) {
        size_t n = partLength(p, part == 5, &more);
        value[part] = nmeaReadInt(p, nullptr);
        if (part == 3) {
            std::lock_guard<std::mutex> hold(sourceMutex);
            setText(nmea_host, p, n);
        } else if (part == 4) {
            std::lock_guard<std::mutex> hold(sourceMutex);
            nmea_port = value[part];
        } else {
            std::lock_guard<std::mutex> hold(gpsfixMutex);
            if (part == 0)
                gpsfix.gps_intern = value[0];
            else if (part == 1)
                gpsfix.gps_source = value[1];
            else if (part == 2)
                gpsfix.nmea_source = value[2];
            else
                gpsfix.aisuserid = (unsigned int)value[5];
        }
        p += n + 1;
    }
    if (part < 6)
        return; /* fewer than six parts: only those read are stored */

    setSatMode(value[1] == 0 ? value[0] : 0);
    if (value[2] == 2)
        beginSerial();
    std::lock_guard<std::mutex> hold(sourceMutex);
    if (value[2] == 1) {
        if (sameConnection(text))
            return;
        if (clientRuns) {
            appSet(&reconnectAsked, 1);
            appSet(&nmea_stat, -1); /* the page shows "connecting" until the client is back */
        } else if (appGet(&nmea_pause) != 1 && !startClientLocked()) {
            lastrequest[0] = '\0'; /* no thread: the same request again must retry */
            return;
        }
    }
    setText(lastrequest, text, len);
}

int setSatMode(int mode)
{
    (void)mode; /* this platform has no positioning of its own */
    return 0;
}

void find_serial(void) {}

/* ---------------------------------------------------------------- not called here */

void playNmeaThread(char *path)
{
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (f == nullptr)
        return;
    sqlite3 *db = twApp.tripDb;
    char *err = nullptr;
    sqlite3_exec(db, "DELETE FROM log", nullptr, nullptr, &err);
    sqlite3_free(err);
    time_t start = nmeaNow();
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.navtime = start;
    }
    sqlite3_mutex_enter(twApp.dbMutex);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO log (ts,x,y,t,v) VALUES (?,999,999,2,'NMEA playback starts')", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, (sqlite3_int64)start);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_mutex_leave(twApp.dbMutex);
    char line[NMEA_PLAY_LINE_MAX];
    while (fgets(line, sizeof line, f) != nullptr)
        nmea_update(line);
    fclose(f);
}

char *getTcpLine(Buff *b)
{
    int limit = NMEA_PLAY_LINE_MAX - 1;
    if (b->data == nullptr || b->capacity < 1)
        return b->data;
    if (limit > b->capacity - 1)
        limit = b->capacity - 1;
    int kept = 0;
    b->count = 0;
    for (;;) {
        char c;
        if (recv(b->sock, &c, 1, 0) != 1) {
            b->count = 0;
            break;
        }
        b->count++;
        if (kept == limit)
            break; /* the 1000th byte is dropped */
        b->data[kept++] = c;
        if (c == '\n')
            break;
    }
    b->data[kept] = '\0';
    return b->data;
}

int stop_nmea(void)
{
    appSet(&nmea_stat, 0);
    appSet(&nmea_pause, 1);
    std::lock_guard<std::mutex> hold(sourceMutex);
    return clientSock >= 0 ? shutdown(clientSock, SHUT_RDWR) : -1;
}

void cont_nmea(void)
{
    if (!appSwap(&nmea_pause, 1, 0))
        return;
    std::lock_guard<std::mutex> hold(sourceMutex);
    if (!clientRuns)
        startClientLocked();
}

char *xtrtok(int separator, char **text)
{
    if (text == nullptr || *text == nullptr || **text == '\0')
        return nullptr;
    char *token = *text;
    char *sep = separator ? strchr(token, separator) : nullptr;
    if (sep) {
        *sep = '\0';
        *text = sep + 1;
    } else
        *text = token + strlen(token);
    return token;
}
