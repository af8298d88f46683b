/* hoststat_test.cpp - the host-state route over real HTTP: the document byte for byte right
 * after start, with track rows and with AIS arrays, the argument reading rules, the body copy
 * and its settings row, values that are not finite, a missing trip database, and body
 * replacement racing the track step (run this program under ThreadSanitizer too). */
#include "testutil.h"

#include "core/appstate.h"
#include "core/hoststat.h"
#include "navinput/nmea.h"
#include "navinput/nmeasource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {
InProcessCore *env = static_cast<InProcessCore *>(::testing::AddGlobalTestEnvironment(new InProcessCore));

// Atomic because the feeder thread in the last test advances it while other threads may ask for
// the time. SetUp does not put it back, so a test that needs one exact moment sets it itself.
std::atomic<time_t> testNow{1700000000};
time_t testClock(void) { return testNow.load(); }

// Runs one or several statements separated by semicolons. ASSERT_EQ needs a function returning
// void, and a failure leaves only this helper: the calling test carries on.
void execTrip(const char *sql)
{
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(twApp.tripDb, sql, nullptr, nullptr, &err)) << (err ? err : "");
}

/* The document up to "aisuserid" for the record right after start. */
const std::string kStartFix = "{\"navtime\":0,\"fix\":0,\"latY\":999.000000,\"lonX\":999.000000,\"hdg\":511,"
                              "\"cog\":360,\"dpt\":-100.0,\"wdir\":0.0,\"wspd\":0.0,\"sog\":0.0,\"hdop\":0.0,"
                              "\"rot\":-128,\"aisuserid\":0,";
// The line feed after the opening bracket is there even when no array follows. nmea_stat is part
// of this text, so a test that expects 1 has to spell the piece out.
const std::string kNoAis = "\"nmea_stat\":0,\"ais\":[\n],";

class HostStat : public ::testing::Test {
protected:
    void SetUp() override
    {
        nmeaSetClock(testClock);
        nmea_init();
        appSet(&nmea_stat, 0);
        ASSERT_EQ(1, nmeaTrackFlush(10000)); /* no track row of an earlier test lands later */
        execTrip("DELETE FROM log; DELETE FROM kvt;");
    }
    void TearDown() override { nmeaSetClock(nullptr); }
    Reply post(const std::string &rest, const std::string &body = "*")
    {
        return httpPost(env->port, "/getSetHostStat/" + rest, body);
    }
};

// Returns a copy taken under the lock, so the expectations compare values of one moment and no
// lock is held while they run.
GpsFix snap()
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix;
}
}

TEST_F(HostStat, DocumentRightAfterStart)
{
    // 4294967295 is 2^32 - 1 and reads as -1 in 32 bits. A since of -1 asks for no track rows,
    // whatever the log holds.
    Reply r = post("60/50/1/4294967295");
    ASSERT_TRUE(r.valid);
    EXPECT_EQ("200 OK", r.status);
    EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
    EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
    EXPECT_EQ(kStartFix + kNoAis + "\"track\":[]}", r.body);
    // The request also writes: its first three parts must now be in the shared record, where the
    // track step finds them.
    GpsFix g = snap();
    EXPECT_EQ(60, g.track_interval);
    EXPECT_EQ(50, g.track_distance);
    EXPECT_EQ(1, g.track_on);
    EXPECT_EQ(testNow.load(), g.updtime);
}

TEST_F(HostStat, ArgumentsAndTrackRows)
{
    // The times are out of order and two rows have a t other than 1, so the expected lists show
    // both the filter on t and the sorting by ts.
    execTrip("INSERT INTO log (ts,x,y,t,v) VALUES (100,10,54,1,''),(200,999,999,1,' nt=0'),"
             "(300,10.5,54.5,1,''),(250,11,55,12,'{}'),(150,12,56,5,'route');");
    const std::string all = "[10.000000,54.000000,100],[999.000000,999.000000,200],[10.500000,54.500000,300]";
    // Reading stops at the first part that does not parse, and the parts after it keep their
    // defaults of 86400, 50 and 0. "45%20/10/1/0" thus yields interval 45 but distance 50, and its
    // since of 0 is never reached, so no rows come. Large numbers wrap: 4294967326 - 2^32 = 30.
    struct Row {
        const char *name, *rest;
        int interval, distance, on;
        // Only rows with ts greater than since are listed: 300 gives none, 150 gives those at 200
        // and 300, and "250abc" counts as 250 and leaves just the one at 300.
        std::string track;
    } rows[] = {
        {"three parts: no since, no rows", "60/50/1", 60, 50, 1, ""},
        {"first part not a number", "x/50/1/0", 86400, 50, 0, ""},
        {"since 0: every kind-1 row", "30/20/0/0", 30, 20, 0, all},
        {"since -2", "30/20/1/-2", 30, 20, 1, all},
        {"since the newest row", "30/20/1/300", 30, 20, 1, ""},
        {"since between rows", "30/20/1/150", 30, 20, 1, "[999.000000,999.000000,200],[10.500000,54.500000,300]"},
        {"modulo 2^32", "4294967326/4294967346/1/4294967295", 30, 50, 1, ""},
        {"blanks and signs", "%2045/%20+10/-1/%200", 45, 10, -1, all},
        {"blank before slash stops", "45%20/10/1/0", 45, 50, 0, ""},
        {"empty", "", 86400, 50, 0, ""},
        {"trailing text after since", "60/50/1/250abc", 60, 50, 1, "[10.500000,54.500000,300]"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Puts the defaults back, so that a value left by the previous table row cannot satisfy
        // this one.
        nmea_init();
        Reply rep = post(r.rest);
        EXPECT_EQ(kStartFix + kNoAis + "\"track\":[" + r.track + "]}", rep.body);
        GpsFix g = snap();
        EXPECT_EQ(r.interval, g.track_interval);
        EXPECT_EQ(r.distance, g.track_distance);
        EXPECT_EQ(r.on, g.track_on);
    }
}

TEST_F(HostStat, DocumentWithFixAndRows)
{
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
        gpsfix.nmea_source = 1;
    }
    // This is 14 November 2023, 22:13:20 UTC, the same moment as the time and date fields of the
    // RMC line below.
    testNow = 1700000000;
    char rmc[] = "$GPRMC,221320,A,5400.0000,N,01030.0000,E,5.5,054.7,141123,,*00";
    char hdg[] = "$SDHDG,229.8,,,1.3,E*36";
    char dpt[] = "$SDDPT,5.3,0.4,*79";
    char mwv[] = "$WIMWV,57.5,R,10.0,N,A*00";
    char rot[] = "$APROT,-25,A*00";
    char gga[] = "$GPGGA,221320,5400.0000,N,01030.0000,E,1,07,1.25,5.0,M,46.9,M,,*00";
    for (char *l : {rmc, hdg, dpt, mwv, rot, gga})
        nmea_update(l);
    execTrip("INSERT INTO log (ts,x,y,t,v) VALUES (1699999990,10.25,54.125,1,'');");
    Reply r = post("60/50/1/1699999000");
    // The sentences become rounded or converted values: depth 5.3 + 0.4 = 5.7, wind 10 knots = 5.1
    // m/s, speed 5.5 knots = 2.8 m/s. Heading 229.8 gives 230, so the 1.3 E variation is not
    // added. Turn rate -25 gives -24, in line with the AIS scale, 4.733 * sqrt(25) = 23.7.
    // nmea_stat was 0 in SetUp and is 1 through these lines.
    EXPECT_EQ("{\"navtime\":1700000000,\"fix\":7,\"latY\":54.000000,\"lonX\":10.500000,\"hdg\":230,\"cog\":55,"
              "\"dpt\":5.7,\"wdir\":57.5,\"wspd\":5.1,\"sog\":2.8,\"hdop\":1.2,\"rot\":-24,\"aisuserid\":0,"
              "\"nmea_stat\":1,\"ais\":[\n],\"track\":[[10.250000,54.125000,1699999990]]}",
              r.body);
}

/* Two AIS arrays queued before a request: "[", LF, first, ",", LF, second, "]"; the next
 * request gets only the LF. The arrays are the AIS decoder's for these two recorded
 * sentences (gpsd sample.aivdm: MMSI 244707571 and 366730000, type 1). */
TEST_F(HostStat, DocumentWithTwoAisArraysAndRows)
{
    appSet(&nmea_stat, 1);
    char a[] = "!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24";
    char b[] = "!AIVDM,1,1,,A,15MgK45P3@G?fl0E`JbR0OwT0@MS,0*4E";
    nmea_update(a);
    nmea_update(b);
    execTrip("INSERT INTO log (ts,x,y,t,v) VALUES (1000,10.25,54.125,1,''),(1001,-3.5,-12.75,1,'');");
    Reply r = post("60/50/1/999");
    // kStartFix is expected unchanged, since positions reported by other ships must not leak into
    // the own record.
    EXPECT_EQ(kStartFix +
                  "\"nmea_stat\":1,\"ais\":[\n"
                  "[244707571,1,0,19109571,13535944,140,432,43,2,15],\n"
                  "[366730000,1,0,6405658,15468435,208,513,511,-128,5]],"
                  "\"track\":[[10.250000,54.125000,1000],[-3.500000,-12.750000,1001]]}",
              r.body);
    // The two log rows are still in the table, but since is -1, so the track is empty as well.
    Reply again = post("60/50/1/-1");
    EXPECT_EQ(kStartFix + "\"nmea_stat\":1,\"ais\":[\n],\"track\":[]}", again.body);
}

TEST_F(HostStat, BodyCopyGrowsAndNeverShrinks)
{
    // cap counts text bytes without the terminating NUL. Row order matters: the third row shows a
    // short body in the larger area, where a missing NUL would leave "*123456789". The first row
    // needs a capacity of at most 1 beforehand. Tests earlier in this file post only "*", and
    // SetUp does not touch hostStatCap itself.
    struct Row {
        const char *name, *body;
        int cap;
    } rows[] = {
        {"star", "*", 1},
        {"ten bytes", "0123456789", 10},
        {"star again", "*", 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(post("60/50/1/-1", r.body).valid);
        int cap = -1;
        char *text = hostStatBodyDup(&cap);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(r.body, text);
        EXPECT_EQ(r.cap, cap);
        free(text);
    }
}

/* A caller on this thread with an empty body while no copy is held (before the first request,
 * or after a failed allocation): the copy is the empty text, and the reply goes out. */
TEST_F(HostStat, EmptyBodyWithoutCopyHeld)
{
    free(hostStatBodyDup(nullptr)); /* takes the body lock: the server threads' copies are done */
    // Pointer and capacity are cleared together, because a capacity without an area behind it
    // would describe memory that is gone.
    free(twApp.hostStatBody);
    twApp.hostStatBody = nullptr;
    twApp.hostStatCap = 0;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Buff reply;
    memset(&reply, 0, sizeof reply);
    reply.sock = sv[0];
    reply.keepAlive = 9999;
    char body[] = "";
    // The handler gets the path after the route name, as post() would append it, and a body length
    // of 0. Nobody reads the other end yet, so the reply has to fit into the socket's buffer.
    getSetHostStat(&reply, "60/50/1/-1", body, 0);
    buffFree(&reply);
    // Closing this end is what makes the read loop below finish: read returns 0 once the reply is
    // drained.
    close(sv[0]);
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
        raw.append(chunk, (size_t)n);
    close(sv[1]);
    EXPECT_EQ(kStartFix + kNoAis + "\"track\":[]}", parseReply(raw).body);
    int cap = -1;
    char *text = hostStatBodyDup(&cap);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    EXPECT_EQ(0, cap);
    free(text);
}

TEST_F(HostStat, BodyBecomesSettingsRow)
{
    ASSERT_TRUE(post("60/50/1/-1", "{\"track\":\"on\"}").valid);
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
    }
    char rmc[] = "$GPRMC,221320,A,5400.0000,N,01030.0000,E,5.5,054.7,141123,,*00";
    nmea_update(rmc);
    ASSERT_EQ(1, nmeaTrackFlush(10000)); /* the row goes out on the writer thread */
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "SELECT v,t,l FROM kvt WHERE k='settings'", -1, &st, nullptr);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_STREQ("{\"track\":\"on\"}", (const char *)sqlite3_column_text(st, 0));
    EXPECT_EQ(10, sqlite3_column_int(st, 1));
    EXPECT_STREQ("**", (const char *)sqlite3_column_text(st, 2));
    sqlite3_finalize(st);
}

/* Values a damaged sentence or the page's own SQL can leave: the document stays JSON. */
TEST_F(HostStat, ValuesThatAreNotNumbersStayJson)
{
    {
        // The replacement is not always the start value: wdir starts at 0.0 but a NaN there gives
        // -100.0. Finite values that are far too large, such as 1e300 for cog, are replaced too.
        // navtime keeps its low 32 bits: 0x1234567890 becomes 0x34567890 = 878082192.
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.latY = NAN;
        gpsfix.lonX = INFINITY;
        gpsfix.hdg = -INFINITY;
        gpsfix.cog = 1e300;
        gpsfix.dpt = 1e200;
        gpsfix.wdir = NAN;
        gpsfix.wspd = 123.45;
        gpsfix.sog = INFINITY;
        gpsfix.hdop = 1e130;
        gpsfix.navtime = (time_t)0x1234567890LL;
        gpsfix.aisuserid = 4294967295u;
        gpsfix.fix = -2147483647 - 1;
    }
    // SQLite reads 9e999 as infinity, and one such coordinate turns both into 999. The text 'abc'
    // reads as 0. The last time is 2^32 + 1, printed as 1, yet its row stays at the end.
    execTrip("INSERT INTO log (ts,x,y,t,v) VALUES (10,1e308,-1e308,1,''),(11,9e999,1,1,''),"
             "(12,'abc',2,1,''),(4294967297,3,4,1,'');");
    Reply r = post("60/50/1/0");
    char big[1024];
    snprintf(big, sizeof big, "[%f,%f,10]", 1e308, -1e308); /* long, but a JSON number */
    EXPECT_EQ("{\"navtime\":878082192,\"fix\":-2147483648,\"latY\":999.000000,\"lonX\":999.000000,\"hdg\":511,"
              "\"cog\":360,\"dpt\":-100.0,\"wdir\":-100.0,\"wspd\":123.5,\"sog\":0.0,\"hdop\":0.0,\"rot\":-128,"
              "\"aisuserid\":4294967295,\"nmea_stat\":0,\"ais\":[\n],\"track\":[" +
                  std::string(big) + ",[999.000000,999.000000,11],[0.000000,2.000000,12],[3.000000,4.000000,1]]}",
              r.body);
}

TEST_F(HostStat, NoTripDatabaseStillAnswers)
{
    const std::string want = kStartFix + kNoAis + "\"track\":[]}";
    // With the table renamed the track query has nothing to read. The name is put back before the
    // comparison, because the next SetUp deletes from log.
    execTrip("ALTER TABLE log RENAME TO log_away;");
    Reply r = post("60/50/1/0");
    execTrip("ALTER TABLE log_away RENAME TO log;");
    EXPECT_EQ(want, r.body);

    /* No trip database at all: the handler on this thread, its reply through a socket pair,
     * so no server thread reads the connection we take away. */
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Buff reply;
    memset(&reply, 0, sizeof reply);
    reply.sock = sv[0];
    reply.keepAlive = 9999;
    char body[] = "*";
    sqlite3 *db = twApp.tripDb;
    // The pointer is null only during the direct call and is restored before anything is checked,
    // so a failed expectation cannot leave the later tests without a database.
    twApp.tripDb = nullptr;
    getSetHostStat(&reply, "60/50/1/0", body, 1);
    twApp.tripDb = db;
    buffFree(&reply);
    close(sv[0]);
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
        raw.append(chunk, (size_t)n);
    close(sv[1]);
    r = parseReply(raw);
    EXPECT_EQ("200 OK", r.status);
    EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
    EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
    EXPECT_EQ(want, r.body);
}

TEST_F(HostStat, KeepAliveConnectionServesManyRequests)
{
    Client c(env->port);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(c.send(postRequest("/getSetHostStat/60/50/1/4294967295", "*")));
        Reply r = parseReply(c.readReply());
        EXPECT_EQ("keep-alive", r.header("Connection"));
        EXPECT_EQ(kStartFix + kNoAis + "\"track\":[]}", r.body);
    }
}

/* Connections replace the body (growing it) while the track step copies it for each row. */
TEST_F(HostStat, BodyReplacedWhileTrackStepReadsIt)
{
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
        gpsfix.track_on = 1;
        gpsfix.track_interval = 0;
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        char rmc[] = "$GPRMC,221320,A,5400.0000,N,01030.0000,E,5.5,054.7,141123,,*00";
        for (int i = 0; i < 300 && !stop.load(); i++) {
            testNow++; /* every line is a new due moment */
            nmea_update(rmc);
            if (i % 50 == 0)
                execTrip("DELETE FROM kvt"); /* so the settings row is written again */
        }
    });
    std::vector<std::thread> pages;
    for (int t = 0; t < 3; t++)
        pages.emplace_back([&, t] {
            Client c(env->port);
            for (int i = 0; i < 30; i++) {
                std::string body(1 + (size_t)(t * 300 + i * 7), (char)('a' + t));
                c.send(postRequest("/getSetHostStat/0/50/1/-1", body));
                EXPECT_FALSE(c.readReply().empty());
            }
        });
    for (std::thread &p : pages)
        p.join();
    stop = true;
    feeder.join();
    ASSERT_EQ(1, nmeaTrackFlush(10000));
    /* every settings row holds one whole body: a single letter repeated */
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "SELECT v FROM kvt WHERE k='settings'", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const char *v = (const char *)sqlite3_column_text(st, 0);
        if (v == nullptr)
            continue;
        std::string s = v;
        EXPECT_EQ(std::string(s.size(), s[0]), s);
    }
    sqlite3_finalize(st);
}
