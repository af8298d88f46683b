/* nmea_bench.cpp - figures for navigation input and the host-state route, run by hand:
 *   cmake -S . -B build-bench -DTW_SHELL=OFF -DTW_BENCH=ON -DCMAKE_BUILD_TYPE=Release
 *   cmake --build build-bench -j4 --target nmea_bench && build-bench/bench/nmea_bench
 * 1. sentences per second through nmea_update for a 1 Hz receiver's RMC/GGA/DPT/MWV stream
 *    (the clock steps one second per group, the boat makes 2.5 m/s), track logging off and on
 *    at the page's default 60 s / 50 m, rows committed to a real trip database;
 * 2. host-state requests per second on one keep-alive loopback connection;
 * 3. the same with 10,000 track rows in the trip database and since 10 rows before the newest,
 *    over HTTP and for the handler alone;
 * 4. the track query as written with "t=1" and with "+t=1", to show the index choice;
 * and "/hostversion" on the same kind of connection, the transport's own cost.
 * The core runs in this process on a free loopback port with a fresh data folder in /tmp. */
#include "core/appstate.h"
#include "core/hoststat.h"
#include "navinput/nmea.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include <ftw.h>

static int corePort;
static std::atomic<time_t> benchNow{1700000000};
static time_t benchClock(void) { return benchNow.load(); }

static void execTrip(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(twApp.tripDb, sql, nullptr, nullptr, &err) != SQLITE_OK)
        fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
}

static int countRows(void)
{
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "SELECT count(*) FROM log WHERE t=1", -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

static std::string withSum(const std::string &body)
{
    unsigned char x = 0;
    for (char c : body)
        x ^= (unsigned char)c;
    char sum[4];
    snprintf(sum, sizeof sum, "%02X", x);
    return "$" + body + "*" + sum;
}

/* ---------------------------------------------------------------- 1. the sentence stream */

static void BM_NmeaMixedStream(benchmark::State &state)
{
    const int groups = 3600; /* one hour of a 1 Hz receiver */
    std::vector<std::string> lines;
    for (int i = 0; i < groups; i++) {
        time_t t = 1700000000 + i;
        struct tm u;
        gmtime_r(&t, &u);
        double minutes = 30.0 + i * 2.5 / 1852.0; /* 2.5 m/s northwards, in minutes of latitude */
        char body[160];
        snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,A,54%09.6f,N,01030.0000,E,4.9,000.0,%02d%02d%02d,,",
                 u.tm_hour, u.tm_min, u.tm_sec, minutes, u.tm_mday, u.tm_mon + 1, u.tm_year % 100);
        lines.push_back(withSum(body));
        snprintf(body, sizeof body, "GPGGA,%02d%02d%02d,54%09.6f,N,01030.0000,E,1,08,0.9,5.0,M,46.9,M,,",
                 u.tm_hour, u.tm_min, u.tm_sec, minutes);
        lines.push_back(withSum(body));
        lines.push_back(withSum("SDDPT,5.3,0.4,"));
        lines.push_back(withSum("WIMWV,57.5,R,11.2,N,A"));
    }
    nmea_init();
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
        gpsfix.nmea_source = 2;
        gpsfix.track_on = (int)state.range(0);
        gpsfix.track_interval = 60;
        gpsfix.track_distance = 50;
    }
    execTrip("DELETE FROM log; DELETE FROM kvt;");
    int before = countRows();
    size_t i = 0;
    std::vector<char> line(256);
    for (auto _ : state) {
        const std::string &l = lines[i % lines.size()];
        if (i % 4 == 0)
            benchNow = 1700000000 + (time_t)(i / 4); /* wraps to the start after an hour */
        memcpy(line.data(), l.c_str(), l.size() + 1);
        nmea_update(line.data());
        i++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    nmeaTrackFlush(10000); /* the rows are written on the track writer's thread */
    state.counters["rows"] = countRows() - before;
}
BENCHMARK(BM_NmeaMixedStream)->Arg(0)->Arg(1)->ArgName("track_on")->UseRealTime()->MinTime(2.0);

/* ---------------------------------------------------------------- 2./3. host state over HTTP */

namespace {
/* One keep-alive connection to the core; reconnects when the core closes it (10,000th reply). */
class KeepAlive {
public:
    ~KeepAlive() { drop(); }
    bool request(const std::string &req, std::string *body)
    {
        for (int tries = 0; tries < 2; tries++) {
            if (fd_ < 0 && !open())
                return false;
            if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size() && readReply(body))
                return true;
            drop();
        }
        return false;
    }

private:
    bool open()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)corePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct timeval tv = {5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
            drop();
            return false;
        }
        pending_.clear();
        return true;
    }
    void drop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool readReply(std::string *body)
    {
        char buf[65536];
        for (;;) {
            size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = pending_.find("Content-Length: ");
                size_t want = at < end ? strtoul(pending_.c_str() + at + 16, nullptr, 10) : 0;
                if (pending_.size() >= end + 4 + want) {
                    body->assign(pending_, end + 4, want);
                    bool closing = pending_.find("Connection: close") < end;
                    pending_.erase(0, end + 4 + want);
                    if (closing)
                        drop();
                    return true;
                }
            }
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            pending_.append(buf, (size_t)n);
        }
    }
    int fd_ = -1;
    std::string pending_;
};

std::string hostStatRequest(long long since)
{
    std::string path = "/getSetHostStat/60/50/1/" + std::to_string(since);
    return "POST " + path + " HTTP/1.1\r\nContent-Length: 1\r\n\r\n*";
}

const time_t kNewest = 1700000000 + 9999;

void fillTrack(int rows)
{
    execTrip("DELETE FROM log; DELETE FROM kvt;");
    execTrip("BEGIN");
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "INSERT INTO log (ts,x,y,t,v) VALUES (?,?,?,1,'')", -1, &st, nullptr);
    for (int i = 0; i < rows; i++) {
        sqlite3_bind_int64(st, 1, kNewest - rows + 1 + i);
        sqlite3_bind_double(st, 2, 10.5 + i * 1e-5);
        sqlite3_bind_double(st, 3, 54.5 + i * 1e-5);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    /* the log book and route events share the table */
    execTrip("INSERT INTO log (ts,x,y,t,v) VALUES (1700005000,0,0,12,'{}'),(1700006000,0,0,5,'r')");
    execTrip("COMMIT");
}
}

static void BM_HostStatKeepAlive(benchmark::State &state)
{
    nmea_init();
    fillTrack((int)state.range(0));
    long long since = state.range(0) ? (long long)kNewest - 10 : -1;
    const std::string req = hostStatRequest(since);
    KeepAlive c;
    std::string body;
    for (auto _ : state) {
        if (!c.request(req, &body)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["body_bytes"] = (double)body.size();
}
/* 0: no rows and since -1 (no query); 10000: ten rows returned out of 10,000 */
BENCHMARK(BM_HostStatKeepAlive)->Arg(0)->Arg(10000)->ArgName("rows")->UseRealTime()->MinTime(2.0);

/* The transport alone, for comparison: the smallest document the server sends. */
static void BM_HostVersionKeepAlive(benchmark::State &state)
{
    const std::string req = "GET /hostversion HTTP/1.1\r\n\r\n";
    KeepAlive c;
    std::string body;
    for (auto _ : state) {
        if (!c.request(req, &body)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_HostVersionKeepAlive)->UseRealTime()->MinTime(2.0);

/* The handler alone, its reply into a socket pair that a second thread drains. */
static void BM_HostStatHandler(benchmark::State &state)
{
    nmea_init();
    fillTrack(10000);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char buf[65536];
        while (read(sv[1], buf, sizeof buf) > 0) {
        }
        done = true;
    });
    Buff reply;
    memset(&reply, 0, sizeof reply);
    reply.sock = sv[0];
    reply.keepAlive = 9999;
    char body[] = "*";
    std::string rest = "60/50/1/" + std::to_string((long long)kNewest - 10);
    for (auto _ : state)
        getSetHostStat(&reply, rest.c_str(), body, 1);
    state.SetItemsProcessed((int64_t)state.iterations());
    buffFree(&reply);
    close(sv[0]);
    drain.join();
    close(sv[1]);
}
BENCHMARK(BM_HostStatHandler)->MinTime(2.0);

/* ---------------------------------------------------------------- 4. the index choice */

static void BM_TrackQuery(benchmark::State &state)
{
    fillTrack(10000);
    const char *sql = state.range(0) ? "SELECT x,y,ts FROM log WHERE ts > ? AND +t=1 ORDER BY ts"
                                     : "SELECT x,y,ts FROM log WHERE ts > ? AND t=1 ORDER BY ts";
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(twApp.tripDb, sql, -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, kNewest - 10);
        int n = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            n++;
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_TrackQuery)->Arg(0)->Arg(1)->ArgName("plus_t")->Unit(benchmark::kMicrosecond);

static int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

int main(int argc, char **argv)
{
    char folder[] = "/tmp/twbench.XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    appFillRecord("en", "B|bench|||", folder, "tidewisp");
    twApp.port = 0;
    start_server(0);
    corePort = twApp.port;
    nmeaSetClock(benchClock);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nftw(folder, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
