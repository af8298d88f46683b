/* nmeasource_test.cpp - setNmeaMode's part reading and request comparison, and the TCP client
 * against real loopback sources started here: recorded sentences, a source that closes at once,
 * one that falls silent, a host change while connected, the 500-byte line limit, failed name
 * resolutions, a host that swallows the connect, pause and resume; plus the helpers nothing
 * calls on this platform. Every wait is bounded; the client's pauses and time-outs are
 * shortened for the tests. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/tcpconnect.h"
#include "navinput/nmea.h"
#include "navinput/nmeasource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
class CoreEnv : public ::testing::Environment {
public:
    void SetUp() override { port = startCore(dir.path()); }
    TempDir dir;
    int port = 0;
};
::testing::Environment *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

bool waitFor(const std::function<bool()> &done, int ms = 5000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

NmeaSourceView source()
{
    NmeaSourceView v;
    nmeaSourceCopy(&v);
    return v;
}

GpsFix snap()
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix;
}

void mode(const std::string &text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    setNmeaMode(copy.data());
}

bool sendText(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

/* A TCP source on 127.0.0.1: accepts connections one after another on its own thread and runs
 * the handler on each; everything ends by the deadline. */
class LoopServer {
public:
    using Handler = std::function<void(LoopServer &self, int fd, int index)>;
    explicit LoopServer(Handler handler, int deadlineMs = 10000) : handler_(std::move(handler))
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, (struct sockaddr *)&a, sizeof a);
        listen(listen_, 8);
        socklen_t n = sizeof a;
        getsockname(listen_, (struct sockaddr *)&a, &n);
        port_ = ntohs(a.sin_port);
        until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopServer()
    {
        quit = true;
        thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    int accepts() const { return accepts_.load(); }
    /* From now on connects are refused (the accept thread closes the socket). */
    void refuse() { refuse_ = true; }
    bool alive() const { return !quit && std::chrono::steady_clock::now() < until_; }
    /* Waits until the peer closes fd, up to ms; true when it did. */
    bool peerCloses(int fd, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (alive() && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char c[256];
                ssize_t got = recv(fd, c, sizeof c, 0);
                if (got <= 0)
                    return true;
            }
        }
        return false;
    }
    std::atomic<bool> quit{false};

private:
    void run()
    {
        while (alive()) {
            if (refuse_ && listen_ >= 0) {
                close(listen_);
                listen_ = -1;
            }
            if (listen_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            struct pollfd p = {listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                continue;
            int index = accepts_++;
            handler_(*this, fd, index);
            close(fd);
        }
    }
    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> accepts_{0};
    std::atomic<bool> refuse_{false};
    std::chrono::steady_clock::time_point until_;
    std::thread thread_;
};

std::string withSum(const std::string &body)
{
    unsigned char x = 0;
    for (char c : body)
        x ^= (unsigned char)c;
    char sum[4];
    snprintf(sum, sizeof sum, "%02X", x);
    return "$" + body + "*" + sum;
}

/* A valid RMC at latitude lat (whole degrees) whose text is exactly length characters: the
 * padding sits in the last data field, which nothing reads. */
std::string rmcOfLength(int lat, size_t length)
{
    char body[128];
    snprintf(body, sizeof body, "GPRMC,120000,A,%02d00.0000,N,01000.0000,E,1.0,90.0,010124,,E", lat);
    std::string s = withSum(body);
    if (s.size() < length)
        s = withSum(std::string(body) + std::string(length - s.size(), 'E'));
    return s;
}

const NmeaClientTiming kFast = {20, 20, 0, 3600}; /* 0 s receive time-out: 0.1 s */
const NmeaClientTiming kPatient = {20, 20, 5, 3600};

class NmeaSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        nmeaSetClientTiming(&kFast);
        tcpSetConnectTimeout(300);
        nmea_init();
        appSet(&nmea_pause, 0);
        appSet(&nmea_stat, 0);
    }
    void TearDown() override
    {
        stopClient();
        nmeaSetClientTiming(nullptr);
        tcpSetConnectTimeout(0);
    }
    static void stopClient()
    {
        stop_nmea();
        EXPECT_TRUE(waitFor([] { return source().clientRuns == 0; }, 8000));
        appSet(&nmea_pause, 0);
        appSet(&nmea_stat, 0);
    }
    static std::string tcp(const char *host, int port, unsigned mmsi = 0)
    {
        return "0/1/1/" + std::string(host) + "/" + std::to_string(port) + "/" + std::to_string(mmsi);
    }
};
}

/* ---------------------------------------------------------------- setNmeaMode */

TEST_F(NmeaSource, PartsAreStoredAsRead)
{
    struct Row {
        const char *name, *text;
        int gpsIntern, gpsSource, nmeaSource;
        const char *host;
        int port;
        unsigned mmsi;
        const char *last;
    } rows[] = {
        {"two parts", "1/1", 1, 1, 9, "base", 9, 9, "9/9/9/base/9/9"},
        {"empty text changes nothing", "", 9, 9, 9, "base", 9, 9, "9/9/9/base/9/9"},
        {"mode 0", "2/0/0//0/0", 2, 0, 0, "", 0, 0, "2/0/0//0/0"},
        {"serial", "0/2/2/x/1/0", 0, 2, 2, "x", 1, 0, "0/2/2/x/1/0"},
        {"empty sixth part", "1/1/1/h/10110/", 1, 1, 1, "h", 10110, 9, "9/9/9/base/9/9"},
        {"host and no more", "1/1/1/abc", 1, 1, 1, "abc", 9, 9, "9/9/9/base/9/9"},
        {"MMSI as unsigned 32 bits", "0/2/0/h/1/4294967295", 0, 2, 0, "h", 1, 4294967295u, "0/2/0/h/1/4294967295"},
        {"sixth part may hold a slash", "0/2/0/h/1/211234567/x", 0, 2, 0, "h", 1, 211234567, "0/2/0/h/1/211234567/x"},
        {"numbers as atoi reads them", " 1x/-2/0/h/+80q/12ab", 1, -2, 0, "h", 80, 12, " 1x/-2/0/h/+80q/12ab"},
        {"too long is refused", nullptr, 9, 9, 9, "base", 9, 9, "9/9/9/base/9/9"},
    };
    const std::string tooLong = "0/1/0/" + std::string(250, 'h') + "/1/0";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mode("9/9/9/base/9/9");
        mode(r.text ? r.text : tooLong.c_str());
        GpsFix g = snap();
        NmeaSourceView v = source();
        EXPECT_EQ(r.gpsIntern, g.gps_intern);
        EXPECT_EQ(r.gpsSource, g.gps_source);
        EXPECT_EQ(r.nmeaSource, g.nmea_source);
        EXPECT_STREQ(r.host, v.host);
        EXPECT_EQ(r.port, v.port);
        EXPECT_EQ(r.mmsi, g.aisuserid);
        EXPECT_STREQ(r.last, v.lastrequest);
        EXPECT_EQ(0, v.clientRuns);
    }
}

/* While paused no client starts, so lastrequest shows which requests count as changed. */
TEST_F(NmeaSource, RequestComparison)
{
    struct Row {
        const char *name, *text;
        bool changed;
        unsigned mmsi;
    } rows[] = {
        {"same text", "0/1/1/h/10110/0", false, 0},
        {"another MMSI only: stored all the same", "0/1/1/h/10110/5", false, 5},
        {"port 101 after 10110", "0/1/1/h/101/0", true, 0},
        {"port 101100 after 10110", "0/1/1/h/101100/0", true, 0},
        {"another host", "0/1/1/h2/10110/0", true, 0},
        {"another source", "0/2/1/h/10110/0", true, 0},
    };
    appSet(&nmea_pause, 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mode("0/0/0//0/0");
        mode("0/1/1/h/10110/0");
        ASSERT_STREQ("0/1/1/h/10110/0", source().lastrequest);
        mode(r.text);
        EXPECT_STREQ(r.changed ? r.text : "0/1/1/h/10110/0", source().lastrequest);
        EXPECT_EQ(0, source().clientRuns);
        EXPECT_EQ(r.mmsi, snap().aisuserid);
    }
    appSet(&nmea_pause, 0);
}

/* ---------------------------------------------------------------- the TCP client */

TEST_F(NmeaSource, ReadsRecordedSentences)
{
    std::ifstream in(std::string(TW_TEST_DATA) + "/nmea-signalk-gps.log", std::ios::binary);
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(recorded.empty());
    LoopServer srv([&](LoopServer &self, int fd, int) {
        sendText(fd, recorded + "$XXHDG,123.4,,,,*00\r\n"); /* ours: marks the end */
        self.peerCloses(fd, 5000);
    });
    nmeaSetClientTiming(&kPatient);
    testing::internal::CaptureStdout();
    mode(tcp("127.0.0.1", srv.port(), 244123456));
    EXPECT_EQ(1, source().clientRuns);
    EXPECT_STREQ(tcp("127.0.0.1", srv.port(), 244123456).c_str(), source().lastrequest);
    ASSERT_TRUE(waitFor([] { return snap().hdg == 123.4; }));
    GpsFix g = snap();
    EXPECT_NEAR(52.371985, g.latY, 1e-6); /* the last RMC */
    EXPECT_NEAR(4.909678, g.lonX, 1e-6);
    EXPECT_NEAR(0.32 * 0.514444, g.sog, 1e-9);
    EXPECT_EQ(5, g.fix); /* the satellites of the last GGA */
    EXPECT_EQ(1, appGet(&nmea_stat));
    EXPECT_EQ(244123456u, g.aisuserid);

    stopClient();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("nema starts\n\nnmea sockt start\n\nnema ends\n\n", out);
    EXPECT_EQ(0, appGet(&nmea_stat));
    EXPECT_STREQ("", source().lastrequest);
    EXPECT_EQ(998, snap().fix);
    EXPECT_EQ(1, srv.accepts());
}

TEST_F(NmeaSource, SourceThatClosesAtOnce)
{
    const NmeaClientTiming twoAttempts = {20, 20, 0, 2};
    nmeaSetClientTiming(&twoAttempts);
    LoopServer srv([](LoopServer &, int, int) {});
    mode(tcp("127.0.0.1", srv.port()));
    /* a connection gives the budget back: far more connections than the two attempts */
    EXPECT_TRUE(waitFor([&] { return srv.accepts() >= 6; }));
    EXPECT_EQ(1, source().clientRuns);

    srv.refuse(); /* now two failed connects in a row end the client */
    EXPECT_TRUE(waitFor([] { return source().clientRuns == 0; }));
    EXPECT_EQ(0, appGet(&nmea_stat));
    EXPECT_STREQ("", source().lastrequest);
    EXPECT_EQ(998, snap().fix);

    mode(tcp("127.0.0.1", srv.port())); /* the same settings start a new client */
    EXPECT_EQ(1, source().clientRuns);
}

TEST_F(NmeaSource, SourceThatFallsSilent)
{
    std::atomic<int> closedByClient{0};
    LoopServer srv([&](LoopServer &self, int fd, int) {
        if (self.peerCloses(fd, 3000))
            closedByClient++;
    });
    mode(tcp("127.0.0.1", srv.port()));
    /* 0.1 s without data: the client closes and connects again at once */
    EXPECT_TRUE(waitFor([&] { return closedByClient.load() >= 3; }));
    EXPECT_TRUE(waitFor([] { return appGet(&nmea_stat) == 1; }));
}

/* The old source keeps sending valid RMCs, each setting nmea_stat back to 1: the request to
 * move is still taken after the next line. */
TEST_F(NmeaSource, HostChangeWhileConnected)
{
    auto talker = [](int lat) {
        return [lat](LoopServer &self, int fd, int) {
            for (int i = 0; i < 500 && self.alive(); i++) {
                if (!sendText(fd, rmcOfLength(lat, 0) + "\r\n!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24\r\n"))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
    };
    LoopServer a(talker(10)), b(talker(20));
    nmeaSetClientTiming(&kPatient);
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
    }
    mode("0/1/1/127.0.0.1/" + std::to_string(a.port()) + "/0");
    ASSERT_TRUE(waitFor([] { return std::fabs(snap().latY - 10) < 1e-9; }));
    mode("0/1/1/localhost/" + std::to_string(b.port()) + "/0");
    EXPECT_STREQ("localhost", source().host);
    ASSERT_TRUE(waitFor([] { return std::fabs(snap().latY - 20) < 1e-9; }));
    EXPECT_EQ(1, a.accepts());
    EXPECT_EQ(1, b.accepts());
    EXPECT_EQ(1, source().clientRuns);
    EXPECT_EQ(0, source().reconnectAsked);
}

TEST_F(NmeaSource, LineOf500BytesEndsTheConnection)
{
    std::atomic<bool> longLineSent{false};
    std::atomic<double> latAfterLongLine{0};
    LoopServer srv([&](LoopServer &self, int fd, int index) {
        if (index == 0) {
            sendText(fd, rmcOfLength(11, 497) + "\r\n"); /* 499 bytes: taken */
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sendText(fd, rmcOfLength(12, 498) + "\r\n" + rmcOfLength(13, 0) + "\r\n");
            longLineSent = true;
            self.peerCloses(fd, 3000);
            latAfterLongLine = snap().latY;
        } else {
            sendText(fd, rmcOfLength(14, 0) + "\r\n");
            self.peerCloses(fd, 3000);
        }
    });
    ASSERT_EQ(497u, rmcOfLength(11, 497).size());
    ASSERT_EQ(498u, rmcOfLength(12, 498).size());
    nmeaSetClientTiming(&kPatient);
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
    }
    mode(tcp("127.0.0.1", srv.port()));
    ASSERT_TRUE(waitFor([] { return std::fabs(snap().latY - 14) < 1e-9; }));
    EXPECT_EQ(2, srv.accepts());
    EXPECT_TRUE(longLineSent.load());
    EXPECT_NEAR(11, latAfterLongLine.load(), 1e-9); /* neither the long line nor the rest */
}

/* Name resolutions that fail must not let a second client start beside the first, and the
 * request that comes meanwhile is taken by that client. */
TEST_F(NmeaSource, FailedResolutionsKeepOneClient)
{
    const NmeaClientTiming slow = {150, 20, 5, 3};
    nmeaSetClientTiming(&slow);
    LoopServer srv([&](LoopServer &self, int fd, int) { self.peerCloses(fd, 5000); });
    testing::internal::CaptureStdout();
    mode("0/1/1//0/0"); /* an empty host never resolves */
    ASSERT_TRUE(waitFor([] { return source().failedInRow >= 1; }));
    EXPECT_EQ(0, appGet(&nmea_stat)); /* a client runs, yet nothing connects */
    mode(tcp("127.0.0.1", srv.port()));
    EXPECT_EQ(-1, appGet(&nmea_stat));
    EXPECT_TRUE(waitFor([&] { return srv.accepts() == 1 && appGet(&nmea_stat) == 1; }));
    stopClient();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("nema starts\n\ngethostbyname fail...\n\nreconnecting...\n\n"));
    EXPECT_EQ(out.find("nema starts"), out.rfind("nema starts")); /* one client only */
    EXPECT_NE(std::string::npos, out.find("nmea sockt start\n\n"));
    EXPECT_EQ(1, srv.accepts());
}

TEST_F(NmeaSource, ResolutionBudgetEndsTheClient)
{
    const NmeaClientTiming two = {10, 10, 0, 2};
    nmeaSetClientTiming(&two);
    testing::internal::CaptureStdout();
    mode("0/1/1//0/0");
    EXPECT_TRUE(waitFor([] { return source().clientRuns == 0; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("nema starts\n\ngethostbyname fail...\n\nreconnecting...\n\ngethostbyname fail...\n\nreconnecting..."
              "\n\nnema ends\n\n",
              out);
    EXPECT_STREQ("", source().lastrequest);
}

/* A source host that swallows the SYNs (a gateway that has gone): each connect gives up after
 * the connect time-out and counts as a failed connect, the pause and one unit of the budget. */
TEST_F(NmeaSource, SwallowedConnectIsAFailedAttempt)
{
    SwallowingListener gone;
    ASSERT_TRUE(gone.ok());
    const NmeaClientTiming two = {10, 10, 5, 2};
    nmeaSetClientTiming(&two);
    testing::internal::CaptureStdout();
    mode(tcp("127.0.0.1", gone.port()));
    EXPECT_TRUE(waitFor([] { return source().clientRuns == 0; }, 3000));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("nema starts\n\nfail...\n\nreconnecting...\n\nfail...\n\nreconnecting...\n\nnema ends\n\n", out);
    EXPECT_EQ(998, snap().fix);
    EXPECT_EQ(0, appGet(&nmea_stat));
}

/* The page moves to another host while the client waits on one that swallows the connect:
 * the new host is taken once the connect has timed out. */
TEST_F(NmeaSource, HostChangeWhileTheConnectIsSwallowed)
{
    SwallowingListener gone;
    ASSERT_TRUE(gone.ok());
    LoopServer srv([&](LoopServer &self, int fd, int) { self.peerCloses(fd, 5000); });
    nmeaSetClientTiming(&kPatient);
    mode(tcp("127.0.0.1", gone.port()));
    /* -1 is set after the host has been read, just before the connect */
    ASSERT_TRUE(waitFor([] { return appGet(&nmea_stat) == -1; }));
    mode(tcp("127.0.0.1", srv.port()));
    EXPECT_TRUE(waitFor([&] { return srv.accepts() == 1 && appGet(&nmea_stat) == 1; }, 3000));
    EXPECT_EQ(1, source().clientRuns);
}

/* Serial input sets nmea_stat to 1; a later TCP setting must still start its client. */
TEST_F(NmeaSource, SerialInputDoesNotHideMissingClient)
{
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
    }
    char rmc[] = "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62";
    nmea_update(rmc);
    ASSERT_EQ(1, appGet(&nmea_stat));
    LoopServer srv([&](LoopServer &self, int fd, int) { self.peerCloses(fd, 3000); });
    nmeaSetClientTiming(&kPatient);
    mode(tcp("127.0.0.1", srv.port()));
    EXPECT_TRUE(waitFor([&] { return srv.accepts() == 1; }));
}

TEST_F(NmeaSource, PauseAndResume)
{
    LoopServer srv([&](LoopServer &self, int fd, int) { self.peerCloses(fd, 5000); });
    nmeaSetClientTiming(&kPatient);
    mode(tcp("127.0.0.1", srv.port()));
    ASSERT_TRUE(waitFor([] { return appGet(&nmea_stat) == 1; }));
    EXPECT_EQ(0, stop_nmea());
    EXPECT_TRUE(waitFor([] { return source().clientRuns == 0; }));
    EXPECT_EQ(1, appGet(&nmea_pause));
    mode(tcp("127.0.0.1", srv.port())); /* paused: no client */
    EXPECT_EQ(0, source().clientRuns);
    cont_nmea();
    EXPECT_EQ(0, appGet(&nmea_pause));
    EXPECT_TRUE(waitFor([&] { return srv.accepts() == 2; }));
}

/* ---------------------------------------------------------------- the helpers nothing calls */

TEST(NmeaSourceHelpers, Xtrtok)
{
    char text[] = "a,bc,,d";
    char *p = text;
    std::vector<std::string> got;
    for (char *t; (t = xtrtok(',', &p)) != nullptr;)
        got.push_back(t);
    EXPECT_EQ((std::vector<std::string>{"a", "bc", "", "d"}), got);
    char empty[] = "";
    p = empty;
    EXPECT_EQ(nullptr, xtrtok(',', &p));
}

TEST(NmeaSourceHelpers, GetTcpLine)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Buff b;
    buffInit(&b, 0);
    b.sock = sv[0];
    std::string longLine(1200, 'x');
    ASSERT_TRUE(sendText(sv[1], "$GPZDA,1*00\r\nnext"));
    EXPECT_STREQ("$GPZDA,1*00\r\n", getTcpLine(&b));
    EXPECT_EQ(13, b.count);
    ASSERT_TRUE(sendText(sv[1], longLine));
    char *line = getTcpLine(&b);
    EXPECT_EQ(999u, strlen(line)); /* "next" and 995 x; the 1000th byte is dropped */
    EXPECT_EQ(1000, b.count);
    close(sv[1]);
    getTcpLine(&b); /* the rest of the stream, then the end */
    getTcpLine(&b);
    EXPECT_EQ(0, b.count);
    close(sv[0]);
    buffFree(&b);
}

TEST(NmeaSourceHelpers, PlaybackEmptiesLogAndPlays)
{
    TempDir dir;
    std::string file = dir.file("play.nmea");
    writeFile(file, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62\r\n$SDDPT,5.3,0.4,*79\r\n");
    char *err = nullptr;
    sqlite3_exec(twApp.tripDb, "INSERT INTO log (ts,x,y,t,v) VALUES (1,2,3,1,'old')", nullptr, nullptr, &err);
    sqlite3_free(err);
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
    }
    std::vector<char> path(file.begin(), file.end());
    path.push_back('\0');
    playNmeaThread(path.data());
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "SELECT t,x,y,v FROM log", -1, &st, nullptr);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ(2, sqlite3_column_int(st, 0));
    EXPECT_EQ(999, sqlite3_column_double(st, 1));
    EXPECT_STREQ("NMEA playback starts", (const char *)sqlite3_column_text(st, 3));
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
    sqlite3_finalize(st);
    GpsFix g = snap();
    EXPECT_NEAR(49.274167, g.latY, 1e-6);
    EXPECT_NEAR(5.7, g.dpt, 1e-9);
    char missing[] = "/nonexistent/play.nmea";
    playNmeaThread(missing); /* nothing happens */
    EXPECT_EQ(0, setSatMode(2));
    find_serial();
}
