/* nmea_test.cpp - the NMEA field helpers, the own-ship record and nmea_update: sentence
 * tables with the record afterwards, the 60-second freshness rules on a pinned clock, the
 * source rules, the track rows in a real trip database (the clock set back included), damaged
 * input, nmea_update on two threads beside host-state requests (run this program under
 * ThreadSanitizer too), lines that never wait while another program (the sqlite3 shell) locks
 * the trip file, and corerun logging a track from a TCP source beside such locks while the
 * page polls and saves. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/hoststat.h"
#include "navinput/nmea.h"
#include "navinput/nmeafield.h"
#include "navinput/nmeasource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

/* ---------------------------------------------------------------- fixture */

static const time_t T0 = 1700000000; /* 2023-11-14 22:13:20 UTC */
// nmea_update reads the clock on whichever thread feeds a line, and one test feeds from two, hence
// the atomic.
static std::atomic<time_t> testNow{T0};
static time_t testClock(void) { return testNow.load(); }

namespace {
InProcessCore *env = static_cast<InProcessCore *>(::testing::AddGlobalTestEnvironment(new InProcessCore));
}

/* Queued track rows reach the file on the writer thread: tests read the file once none wait. */
static const int kFlushMs = 10000;

// A failed ASSERT leaves this helper but not the test that called it, so the test goes on with the
// failure recorded.
static void execTrip(const char *sql)
{
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(twApp.tripDb, sql, nullptr, nullptr, &err)) << (err ? err : "");
}

/* "$" + body + "*" + its checksum */
static std::string nmea(const std::string &body, char start = '$')
{
    // The sum is the XOR of the characters between the start character and the star. "AB" gives
    // 0x41 ^ 0x42 = 0x03, so the result is "$AB*03".
    unsigned char x = 0;
    for (char c : body)
        x ^= (unsigned char)c;
    char sum[4];
    snprintf(sum, sizeof sum, "%02X", x);
    return std::string(1, start) + body + "*" + sum;
}

// nmea_update takes a writable, NUL-terminated line, so each call gets its own copy and the
// callers' strings can be fed again.
static void feed(const std::string &line)
{
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    nmea_update(copy.data());
}

// Copies the whole record under its mutex, so a test checks values from one moment and holds no
// lock while it does.
static GpsFix snap()
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix;
}

// Only stores the sources. The reset that a changed source brings shows up with the next line fed,
// as SourceChangeAppliesMarkersOnce relies on.
static void setSources(int gpsSource, int nmeaSource)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    gpsfix.gps_source = gpsSource;
    gpsfix.nmea_source = nmeaSource;
}

// The interval is in seconds and the distance in metres. Tests pass 86400 to keep the interval
// rule out of the way, and a distance of 0 to switch the distance rule off.
static void setTrack(int on, int interval, int distance)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    gpsfix.track_on = on;
    gpsfix.track_interval = interval;
    gpsfix.track_distance = distance;
}

/* An angle as NMEA ddmm.mmmm (or dddmm.mmmm), with many decimals so metres are exact. */
static std::string nmeaAngle(double deg, int degDigits)
{
    // The sign is dropped here, because rmc() carries it in the hemisphere letter. 54.002 with two
    // degree digits becomes "54" and 0.002 * 60 = "00.1200000000". The zero padding matters:
    // gps2float finds the minutes by the place of the dot.
    double a = fabs(deg);
    int whole = (int)a;
    char text[64];
    snprintf(text, sizeof text, "%0*d%013.10f", degDigits, whole, (a - whole) * 60.0);
    return text;
}

/* A valid RMC at lat/lon whose receiver time is t. */
static std::string rmc(double lat, double lon, time_t t, double knots = 0, double cog = 0)
{
    struct tm u;
    // UTC, as the receiver sends it: T0 becomes the time 221320 and the date 141123.
    gmtime_r(&t, &u);
    char body[256];
    // The two empty fields at the end are needed. Together with the checksum behind the star they
    // make thirteen fields, and an RMC with twelve is ignored, as a row of the sentence table
    // shows.
    snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,A,%s,%c,%s,%c,%.1f,%.1f,%02d%02d%02d,,",
             u.tm_hour, u.tm_min, u.tm_sec, nmeaAngle(lat, 2).c_str(), lat < 0 ? 'S' : 'N',
             nmeaAngle(lon, 3).c_str(), lon < 0 ? 'W' : 'E', knots, cog, u.tm_mday, u.tm_mon + 1,
             u.tm_year % 100);
    return nmea(body);
}

class Nmea : public ::testing::Test {
protected:
    void SetUp() override
    {
        nmeaSetClock(testClock);
        testNow = T0;
        nmea_init();
        appSet(&nmea_stat, 0);
        appSet(&twApp.running, 1);
        ASSERT_EQ(1, nmeaTrackFlush(kFlushMs)); /* no row of an earlier test lands after the delete */
        execTrip("DELETE FROM log; DELETE FROM kvt;");
    }
    void TearDown() override { nmeaSetClock(nullptr); }
};

struct LogRow {
    long long ts;
    double x, y;
    std::string v;
};

static std::vector<LogRow> trackRows()
{
    EXPECT_EQ(1, nmeaTrackFlush(kFlushMs));
    std::vector<LogRow> rows;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, "SELECT ts,x,y,v FROM log WHERE t=1 ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *v = sqlite3_column_text(st, 3);
        rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1), sqlite3_column_double(st, 2),
                        v ? (const char *)v : "(null)"});
    }
    sqlite3_finalize(st);
    return rows;
}

/* ---------------------------------------------------------------- field helpers */

TEST(NmeaField, StartNextAndChecksum)
{
    char line[] = "xx$GPRMC,a,,b*7F";
    char *s = find_nmea_start(line);
    ASSERT_EQ(line + 2, s);
    // Commas and the star both end a field. From the start character the walk gives "a", the empty
    // field, "b" and "7F".
    char *f1 = nmea_next_field(s);
    EXPECT_EQ('a', *f1);
    char *f2 = nmea_next_field(f1);
    EXPECT_EQ(',', *f2); /* an empty field starts at its own delimiter */
    char *f4 = nmea_next_field(nmea_next_field(f2));
    EXPECT_EQ(0, strcmp(f4, "7F"));
    // From the last field the walk lands one past the NUL. That pointer may be compared but not
    // read, so a caller has to stop there.
    char *end = nmea_next_field(f4);
    EXPECT_EQ(line + sizeof line, end); /* just behind the NUL */

    char none[] = "GPRMC,a*00";
    EXPECT_EQ(nullptr, find_nmea_start(none));

    // The function returns the computed sum and does not compare it with the digits in the line.
    // "GPXXX,1" sums to 0x52, yet the row that says *00 is good. The star is required, the digits
    // behind it are not.
    struct Row {
        const char *name, *line;
        bool ok;
        unsigned char sum;
    } rows[] = {
        {"good", "$GPXXX,1*00", true, 'G' ^ 'P' ^ 'X' ^ 'X' ^ 'X' ^ ',' ^ '1'},
        {"garbage in front", "zz!AB*", true, 'A' ^ 'B'},
        {"no star", "$GPXXX,1", false, 0},
        {"no start", "GPXXX,1*00", false, 0},
        {"second start before star", "$GP$XX*00", false, 0},
        {"empty", "", false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string copy = r.line;
        unsigned char sum = 0;
        EXPECT_EQ(r.ok, nmea_checksum(copy.data(), &sum) == 0);
        if (r.ok) {
            EXPECT_EQ(r.sum, sum);
        }
    }
}

/* ---------------------------------------------------------------- conversions */

TEST(NmeaConvert, Gps2Float)
{
    // The two digits before the dot and all behind it are minutes: 4916.45 is 49 + 16.45 / 60 =
    // 49.274167. The dot must come after four or five characters, otherwise the result is 0. The
    // tolerance of 1e-6 degrees is about 0.11 m of latitude.
    struct Row {
        const char *name, *value, *hemi;
        double want;
    } rows[] = {
        {"latitude north", "4916.45", "N", 49.274166666},
        {"longitude west", "12311.12", "W", -123.185333333},
        {"latitude south", "4916.45", "S", -49.274166666},
        {"longitude east", "00454.5778", "E", 4.909630},
        {"no dot", "4916", "N", 0},
        {"dot too early", "491.645", "N", 0},
        {"dot too late", "4916451.2", "N", 0},
        {"blank degree", " 916.45", "N", 9.274166666},
        {"raw field stops at comma", "4916,N,12311.12", "N", 0},
        {"empty", "", "N", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.want, gps2float(r.value, r.hemi), 1e-6);
    }
}

TEST(NmeaConvert, Gps2Time)
{
    // This test does not use the fixture, so it pins the clock itself and has to release it at the
    // end.
    nmeaSetClock(testClock);
    testNow = T0;
    // T0 is 22:13:20, so taking those seconds off gives midnight UTC and 12 hours more give noon
    // today. The year is always 2000 + yy, which puts 191194 in 2094. With "2254" the result is 46
    // seconds below the full time, as the seconds read as 0.
    struct Row {
        const char *name, *time, *date;
        time_t want;
    } rows[] = {
        {"time and date, year 2000 + yy", "225446", "191194", 3941045686},
        {"fractions ignored", "085411.000", "030414", 1396515251},
        {"empty date is today", "120000", "", T0 - (22 * 3600 + 13 * 60 + 20) + 12 * 3600},
        {"raw empty date field", "120000", ",A,", T0 - (22 * 3600 + 13 * 60 + 20) + 12 * 3600},
        {"unread seconds are 0", "2254", "191194", 3941045640},
        {"unread time keeps now", "", "", T0},
        {"month out of range normalised", "000000", "011394", 3944678400}, /* 2095-01-01 */
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, gps2time(r.time, r.date));
    }
    nmeaSetClock(nullptr);
}

TEST(NmeaConvert, RotEncodingAndDistance)
{
    // The finite rows follow 4.733 times the square root of the size, rounded, with the sign put
    // back: 100 gives 47.33 and so 47, -25 gives -23.67 and so -24. Beyond 708 the result is
    // pinned to 127 or -127; 709 would otherwise round to 126. Not a number gives the marker -128.
    struct Row {
        const char *name;
        double r;
        int want;
    } rows[] = {
        {"100", 100, 47},          {"-25", -25, -24},  {"1000", 1000, 127}, {"-1000", -1000, -127},
        {"708", 708, 126},         {"-708", -708, -126}, {"709", 709, 127}, {"0", 0, 0},
        {"not a number", NAN, -128}, {"infinite", INFINITY, 127},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, nmeaRotEncode(r.r));
    }
    // Each point is longitude first, then latitude. With the order swapped this would be a degree
    // along the parallel at 10 degrees, which is shorter by the factor cos 10, about 1.5 percent.
    EXPECT_NEAR(111194.94, geoDist(10, 0, 10, 1), 0.01); /* one degree along a meridian */
}

TEST(NmeaConvert, ReadInt)
{
    // used is how far the reader moved. Without a digit it stays at the start, even when it has
    // seen a sign. Large numbers wrap: 4294967295 is 2^32 - 1 and reads as -1, and a row of twenty
    // nines keeps its low 32 bits.
    struct Row {
        const char *name, *text;
        int want;
        int used;
    } rows[] = {
        {"plain", "42/", 42, 2},          {"blanks and sign", "  -7x", -7, 4},
        {"no digits", "x1", 0, 0},        {"sign only", "-", 0, 0},
        {"modulo 2^32", "4294967295", -1, 10}, {"huge wraps", "99999999999999999999", 1661992959, 20},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const char *end = nullptr;
        EXPECT_EQ(r.want, nmeaReadInt(r.text, &end));
        EXPECT_EQ(r.used, end - r.text);
    }
}

/* ---------------------------------------------------------------- sentences */

static const double ANY = NAN; /* column not checked */

struct SentenceRow {
    const char *name;
    // 1 takes the position from NMEA sentences. With 0 or 2 the RMC and HDG rows leave the record
    // alone, while wind and depth are taken whatever the source.
    int gpsSource;
    const char *before; /* lines fed first (separated by line feeds), or null */
    const char *line;
    // 1 follows a valid RMC with no satellite count known, a larger count comes from GGA, 0 means
    // no valid fix, and 998 means NMEA input before the first valid RMC.
    int fix;            /* INT_MIN: not checked */
    // Values without data carry markers outside the real range: 999 for both coordinates, 360 for
    // cog and 511 for hdg.
    double latY, lonX, sog, cog, hdg;
    int rot;
    // -100 marks a missing depth or wind. A depth of 0 is a real reading, so it must not be
    // confused with the marker.
    double dpt, wdir, wspd;
    int nmeaStat;       /* INT_MIN: not checked */
};

// Speeds are stored in metres per second: 5.5 knots give 2.829442, a wind of 10 km/h gives
// 2.777775. A DPT depth adds its offset, 5.3 + 0.4 = 5.7, and is held at 0 from below. DBS gives
// its metres field and counts only while no DPT depth is there. Many lines end in *00 though their
// true sum differs ("APROT,100,A" sums to 0x28), so these rows also show that nmea_update takes a
// line with a wrong checksum.
static const SentenceRow kSentences[] = {
    {"RMC valid", 1, nullptr, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     1, 49.274167, -123.185333, 2.829442, 54.7, ANY, INT_MIN, ANY, ANY, ANY, 1},
    {"RMC south east", 1, nullptr, "$GPRMC,225446,A,4916.45,S,12311.12,E,000.5,054.7,191194,020.3,E*67",
     1, -49.274167, 123.185333, ANY, ANY, ANY, INT_MIN, ANY, ANY, ANY, 1},
    {"RMC void keeps position", 1, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     "$GPRMC,225446,V,4816.45,N,12211.12,W,005.5,054.7,191194,020.3,E*00", 0, 49.274167, -123.185333, ANY, ANY,
     ANY, INT_MIN, ANY, ANY, ANY, INT_MIN},
    {"RMC keeps GGA satellites", 1,
     "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62\n"
     "$GPGGA,225446,4916.45,N,12311.12,W,2,08,0.9,545.4,M,46.9,M,,*47",
     "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62", 8, ANY, ANY, ANY, ANY, ANY,
     INT_MIN, ANY, ANY, ANY, INT_MIN},
    {"RMC twelve fields ignored", 1, nullptr, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3*00",
     998, 999, 999, ANY, 360, ANY, INT_MIN, ANY, ANY, ANY, 0},
    {"RMC with source 0 ignored", 0, nullptr, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     0, 999, 999, ANY, 360, ANY, INT_MIN, ANY, ANY, ANY, 0},
    {"RMC with source 2 ignored", 2, nullptr, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     998, 999, 999, ANY, 360, ANY, INT_MIN, ANY, ANY, ANY, 0},
    {"GGA quality 0", 1, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     "$GPGGA,225446,4916.45,N,12311.12,W,0,08,0.9,545.4,M,46.9,M,,*45", 0, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY,
     ANY, ANY, INT_MIN},
    {"GGA quality 6", 1, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     "$GPGGA,225446,4916.45,N,12311.12,W,6,08,0.9,545.4,M,46.9,M,,*43", 0, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY,
     ANY, ANY, INT_MIN},
    {"GGA quality 2 eight satellites", 1, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     "$GPGGA,225446,4916.45,N,12311.12,W,2,08,0.9,545.4,M,46.9,M,,*47", 8, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY,
     ANY, ANY, INT_MIN},
    {"GGA simulator", 1, "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62",
     "$GPGGA,225446,4916.45,N,12311.12,W,1,999,0.9,545.4,M,46.9,M,,*00", 999, ANY, ANY, ANY, ANY, ANY, INT_MIN,
     ANY, ANY, ANY, INT_MIN},
    {"ROT 100", 1, nullptr, "$APROT,100,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, 47, ANY, ANY, ANY, INT_MIN},
    {"ROT -25", 1, nullptr, "$APROT,-25,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, -24, ANY, ANY, ANY, INT_MIN},
    {"ROT 1000", 1, nullptr, "$APROT,1000,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, 127, ANY, ANY, ANY, INT_MIN},
    {"ROT -1000", 1, nullptr, "$APROT,-1000,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, -127, ANY, ANY, ANY, INT_MIN},
    {"ROT void", 1, "$APROT,100,A*00", "$APROT,100,V*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, -128, ANY, ANY, ANY,
     INT_MIN},
    {"ROT source 0 ignored", 0, nullptr, "$APROT,100,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, -128, ANY, ANY, ANY,
     INT_MIN},
    {"HDG", 1, nullptr, "$SDHDG,229.8,,,1.3,E*36", INT_MIN, ANY, ANY, ANY, ANY, 229.8, INT_MIN, ANY, ANY, ANY,
     INT_MIN},
    {"HDG too short", 1, nullptr, "$SDHDG,229.8*00", INT_MIN, ANY, ANY, ANY, ANY, 511, INT_MIN, ANY, ANY, ANY,
     INT_MIN},
    {"HDG source 2 ignored", 2, nullptr, "$SDHDG,229.8,,,1.3,E*36", INT_MIN, ANY, ANY, ANY, ANY, 511, INT_MIN, ANY,
     ANY, ANY, INT_MIN},
    {"MWV km/h", 0, nullptr, "$WIMWV,214.8,R,10.0,K,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY, 214.8,
     2.777775380361333, INT_MIN},
    {"MWV knots", 0, nullptr, "$WIMWV,57.5,R,10.0,N,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY, 57.5,
     5.14444, INT_MIN},
    {"MWV mph", 1, nullptr, "$WIMWV,57.5,T,10.0,S,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY, 57.5,
     4.470396141731872, INT_MIN},
    {"MWV m/s", 2, nullptr, "$WIMWV,57.5,R,10.0,M,A*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, ANY, 57.5, 10.0,
     INT_MIN},
    {"DPT depth plus offset", 0, nullptr, "$SDDPT,5.3,0.4,*79", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, 5.7, ANY,
     ANY, INT_MIN},
    {"DPT keel offset", 1, nullptr, "$SDDPT,5.3,-1.2,*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, 4.1, ANY, ANY,
     INT_MIN},
    {"DPT offset deeper than depth reads 0", 0, nullptr, "$SDDPT,0.5,-1.0,*00", INT_MIN, ANY, ANY, ANY, ANY, ANY,
     INT_MIN, 0.0, ANY, ANY, INT_MIN},
    {"DPT empty depth is no depth", 0, nullptr, "$SDDPT,,0.4,*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN, -100,
     ANY, ANY, INT_MIN},
    {"DPT two-field form too short", 0, nullptr, "$SDDPT,5.3,0.4*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN,
     -100, ANY, ANY, INT_MIN},
    {"DBS without depth", 0, nullptr, "$23DBS,01.9,f,0.58,M,00.3,F*21", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN,
     0.58, ANY, ANY, INT_MIN},
    {"DBS ignored beside DPT depth", 0, "$SDDPT,5.3,0.4,*79", "$23DBS,01.9,f,0.58,M,00.3,F*21", INT_MIN, ANY, ANY,
     ANY, ANY, ANY, INT_MIN, 5.7, ANY, ANY, INT_MIN},
    {"DBS ignored beside DPT depth 0", 0, "$SDDPT,0.0,0.0,*00", "$23DBS,01.9,f,0.58,M,00.3,F*21", INT_MIN, ANY, ANY,
     ANY, ANY, ANY, INT_MIN, 0.0, ANY, ANY, INT_MIN},
    {"DBS refreshes DBS depth", 0, "$23DBS,01.9,f,0.58,M,00.3,F*21", "$23DBS,03.9,f,1.20,M,00.6,F*00", INT_MIN,
     ANY, ANY, ANY, ANY, ANY, INT_MIN, 1.20, ANY, ANY, INT_MIN},
    {"DPT replaces DBS depth", 0, "$23DBS,01.9,f,0.58,M,00.3,F*21", "$SDDPT,5.3,0.4,*79", INT_MIN, ANY, ANY, ANY,
     ANY, ANY, INT_MIN, 5.7, ANY, ANY, INT_MIN},
    {"DBS empty metres is no depth", 0, nullptr, "$SDDBS,,f,,M,,F*00", INT_MIN, ANY, ANY, ANY, ANY, ANY, INT_MIN,
     -100, ANY, ANY, INT_MIN},
    {"AIS alone keeps wind at 0", 0, nullptr, "!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24", INT_MIN, ANY, ANY,
     ANY, ANY, ANY, INT_MIN, -100, 0, 0, INT_MIN},
    {"other line ages wind to marker", 0, nullptr, "$GPZDA,130711,01,06,2011,01,00*49", INT_MIN, ANY, ANY, ANY, ANY,
     ANY, INT_MIN, -100, -100, -100, INT_MIN},
    {"AIS behind garbage is no AIS", 0, nullptr, "x!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24", INT_MIN, ANY,
     ANY, ANY, ANY, ANY, INT_MIN, -100, -100, -100, INT_MIN},
    {"any talker", 1, nullptr, "$GNRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*00", 1, 49.274167,
     ANY, ANY, ANY, ANY, INT_MIN, ANY, ANY, ANY, 1},
};

static void expectNear(double want, double got, const char *what)
{
    // NaN compares unequal to everything, itself included, so the unchecked column has to be found
    // with isnan and not with ==.
    if (std::isnan(want))
        return;
    EXPECT_NEAR(want, got, 1e-6) << what;
}

TEST_F(Nmea, SentenceTable)
{
    for (const SentenceRow &r : kSentences) {
        SCOPED_TRACE(r.name);
        SetUp(); /* each row from the start-up state */
        setSources(r.gpsSource, 0);
        // Feeds the preparing lines one by one. A null before skips the loop; the last line has no
        // line feed, so its length runs to the NUL and p then stops there.
        for (const char *p = r.before; p && *p;) {
            const char *lf = strchr(p, '\n');
            size_t n = lf ? (size_t)(lf - p) : strlen(p);
            feed(std::string(p, n));
            p += n + (lf ? 1 : 0);
        }
        feed(r.line);
        GpsFix g = snap();
        if (r.fix != INT_MIN) {
            EXPECT_EQ(r.fix, g.fix);
        }
        expectNear(r.latY, g.latY, "latY");
        expectNear(r.lonX, g.lonX, "lonX");
        expectNear(r.sog, g.sog, "sog");
        expectNear(r.cog, g.cog, "cog");
        expectNear(r.hdg, g.hdg, "hdg");
        if (r.rot != INT_MIN) {
            EXPECT_EQ(r.rot, g.rot);
        }
        expectNear(r.dpt, g.dpt, "dpt");
        expectNear(r.wdir, g.wdir, "wdir");
        expectNear(r.wspd, g.wspd, "wspd");
        if (r.nmeaStat != INT_MIN) {
            EXPECT_EQ(r.nmeaStat, appGet(&nmea_stat));
        }
    }
}

TEST_F(Nmea, RmcDateAndTime)
{
    setSources(1, 0);
    feed("$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62");
    // navtime is the receiver's own time, here in 2094, while fixtime checked below comes from the
    // pinned clock. The two are kept apart, and the track text compares them.
    EXPECT_EQ(3941045686, snap().navtime);
    feed("$GPRMC,120000,A,4916.45,N,12311.12,W,005.5,054.7,,020.3,E*00");
    EXPECT_EQ(T0 - (22 * 3600 + 13 * 60 + 20) + 12 * 3600, snap().navtime); /* today's UTC date */
    EXPECT_EQ(T0, snap().fixtime);
}

TEST_F(Nmea, NotRunningChangesNothing)
{
    setSources(1, 0);
    appSet(&twApp.running, 0);
    // The clock moves on so that an update would leave a trace; updtime still at 0 shows that not
    // even the time of the line was noted.
    testNow = T0 + 5;
    feed("$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62");
    appSet(&twApp.running, 1);
    GpsFix g = snap();
    EXPECT_EQ(0, g.updtime);
    EXPECT_EQ(999, g.latY);
    EXPECT_EQ(0, appGet(&nmea_stat));
}

TEST_F(Nmea, SourceChangeAppliesMarkersOnce)
{
    setSources(1, 2);
    feed("$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62");
    feed("$SDHDG,229.8,,,1.3,E*36");
    feed("$SDDPT,5.3,0.4,*79");
    EXPECT_NEAR(49.274167, snap().latY, 1e-6);
    setSources(1, 1); /* serial to TCP */
    // ZDA carries nothing that this record takes, so whatever changes after it comes from the
    // source change itself.
    feed("$GPZDA,130711,01,06,2011,01,00*49");
    GpsFix g = snap();
    EXPECT_EQ(999, g.latY);
    EXPECT_EQ(999, g.lonX);
    EXPECT_EQ(360, g.cog);
    EXPECT_EQ(511, g.hdg);
    EXPECT_EQ(-128, g.rot);
    EXPECT_EQ(-100, g.dpt);
    EXPECT_NEAR(2.829442, g.sog, 1e-6); /* sog is kept */
    feed("$SDDPT,5.3,0.4,*79");
    // The depth was fed after the reset. A second neutral line would wipe it if the new source had
    // not been remembered.
    feed("$GPZDA,130711,01,06,2011,01,00*49");
    EXPECT_NEAR(5.7, snap().dpt, 1e-9); /* no second reset without a change */
}

TEST_F(Nmea, FreshnessBoundaries)
{
    // Each line is fed at T0, the clock then jumps by after seconds, and a probe line gives the
    // rules their chance to run. A value is kept at an age of exactly 60 s and dropped at 61 s.
    // Depth and wind turn into -100; an old position only sets fix to 0.
    struct Row {
        const char *name, *line;
        int after;
        double dpt, wdir;
        int fix;
        const char *probe = "$GPZDA,130711,01,06,2011,01,00*49"; /* the line fed after the pause */
    } rows[] = {
        {"depth at 60 s", "$SDDPT,5.3,0.4,*79", 60, 5.7, ANY, INT_MIN},
        /* an invalid RMC, GGA or ROT ends the update before the freshness rules */
        {"void RMC at 61 s ages nothing", "$SDDPT,5.3,0.4,*79", 61, 5.7, ANY, INT_MIN,
         "$GPRMC,225446,V,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*00"},
        {"GGA quality 0 at 61 s ages nothing", "$WIMWV,57.5,R,10.0,M,A*00", 61, ANY, 57.5, INT_MIN,
         "$GPGGA,225446,4916.45,N,12311.12,W,0,08,0.9,545.4,M,46.9,M,,*45"},
        {"void ROT at 61 s ages nothing", "$SDDPT,5.3,0.4,*79", 61, 5.7, ANY, INT_MIN, "$APROT,100,V*00"},
        {"depth at 61 s", "$SDDPT,5.3,0.4,*79", 61, -100, ANY, INT_MIN},
        {"DBS depth at 61 s", "$23DBS,01.9,f,0.58,M,00.3,F*21", 61, -100, ANY, INT_MIN},
        {"wind at 60 s", "$WIMWV,57.5,R,10.0,M,A*00", 60, ANY, 57.5, INT_MIN},
        {"wind at 61 s", "$WIMWV,57.5,R,10.0,M,A*00", 61, ANY, -100, INT_MIN},
        {"position at 60 s", "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62", 60, ANY, ANY, 1},
        {"position at 61 s", "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*62", 61, ANY, ANY, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        setSources(1, 1);
        feed(r.line);
        testNow = T0 + r.after;
        feed(r.probe);
        GpsFix g = snap();
        expectNear(r.dpt, g.dpt, "dpt");
        expectNear(r.wdir, g.wdir, "wdir");
        if (r.fix != INT_MIN) {
            EXPECT_EQ(r.fix, g.fix);
        }
    }
}

TEST_F(Nmea, AisLineRunsOnlyFinalSteps)
{
    // The depth is 61 s old, so an ordinary line would turn it into -100. The AIS line leaves it,
    // yet fix becomes 998 because no RMC has come.
    setSources(1, 1);
    feed("$SDDPT,5.3,0.4,*79");
    testNow = T0 + 61;
    feed("!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24");
    GpsFix g = snap();
    EXPECT_NEAR(5.7, g.dpt, 1e-9); /* the depth rule did not run */
    EXPECT_EQ(998, g.fix);         /* the final steps did */
}

TEST_F(Nmea, NoInputCodeAndFixFromDevice)
{
    setSources(1, 2);
    feed("$SDDPT,5.3,0.4,*79");
    EXPECT_EQ(998, snap().fix); /* serial input before the first valid RMC */
    setSources(0, 0);
    feed("$SDDPT,5.3,0.4,*79");
    EXPECT_EQ(0, snap().fix);
    // A device position puts its accuracy into fix as a negative whole number: 12.7 m is cut to 12
    // and stored as -12, which cannot be mistaken for a satellite count. The heading stays at its
    // marker.
    EXPECT_EQ(0, nmea_updateLL(T0, 54.1, 10.2, 3.0, 90.0, 12.7));
    GpsFix g = snap();
    EXPECT_EQ(-12, g.fix);
    EXPECT_NEAR(54.1, g.latY, 1e-12);
    EXPECT_EQ(511, g.hdg);
    EXPECT_EQ(-12, nema_getfix());
    setSources(1, 0);
    // The call returns 0 here too, so the return value does not tell whether the position was
    // taken; only the unchanged latitude does.
    EXPECT_EQ(0, nmea_updateLL(T0, 1, 2, 3, 4, 5)); /* ignored while the source is NMEA */
    EXPECT_NEAR(54.1, snap().latY, 1e-12);
}

/* ---------------------------------------------------------------- track rows */

TEST_F(Nmea, TrackDistanceBoundary)
{
    setSources(1, 1);
    setTrack(1, 86400, 50);
    const double lat = 54.0, lon = 10.0;
    // One degree is 6371000.8 * pi / 180 = 111194.94 m, the same figure geoDist gives, so one
    // metre is about 0.000009 degrees.
    const double metre = 1.0 / (6371000.8 * 0.017453292519943295); /* degrees of latitude */
    feed(rmc(lat, lon, T0));
    ASSERT_EQ(1u, trackRows().size()); /* the first row comes at once */
    struct Row {
        const char *name;
        double metres;
        bool writes;
    } rows[] = {
        {"49.999 m", 49.999, false},
        {"51 m", 51.0, true},
    };
    // The position of the last written row, moved on only when a row is written. The rule measures
    // from there and not from the last fix: the 51 m step lies 1.001 m from the 49.999 m fix
    // before it and would otherwise write nothing.
    double at = lat;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = trackRows().size();
        feed(rmc(at + r.metres * metre, lon, T0));
        EXPECT_EQ(before + (r.writes ? 1 : 0), trackRows().size());
        if (r.writes)
            at += r.metres * metre;
    }
    std::vector<LogRow> rows2 = trackRows();
    EXPECT_NEAR(lat + 51.0 * metre, rows2.back().y, 1e-9);
    EXPECT_NEAR(lon, rows2.back().x, 1e-9);
    EXPECT_EQ(T0, rows2.back().ts);

    setTrack(1, 86400, 0); /* the distance rule off */
    // A kilometre further on, with the day-long interval still running, no rule is left that could
    // write a row.
    feed(rmc(at + 1000 * metre, lon, T0));
    EXPECT_EQ(rows2.size(), trackRows().size());
}

TEST_F(Nmea, TrackIntervalBoundary)
{
    setSources(1, 1);
    // The boat stays in one place, so the distance rule has nothing to say and only the interval
    // can bring the second row.
    setTrack(1, 60, 50);
    feed(rmc(54, 10, T0));
    ASSERT_EQ(1u, trackRows().size());
    testNow = T0 + 30;
    // This row-less fix also keeps the position fresh; the interval still counts from the first
    // row at T0.
    feed(rmc(54, 10, T0 + 30));
    testNow = T0 + 60;
    feed(rmc(54, 10, T0 + 60));
    EXPECT_EQ(1u, trackRows().size()); /* 60 s is not more than the interval */
    testNow = T0 + 61;
    feed(rmc(54, 10, T0 + 61));
    ASSERT_EQ(2u, trackRows().size());
    EXPECT_EQ(T0 + 61, trackRows().back().ts);
}

TEST_F(Nmea, NoTrackRowWhenOffOrNoFix)
{
    setSources(1, 1);
    setTrack(0, 60, 50);
    feed(rmc(54, 10, T0));
    EXPECT_EQ(0u, trackRows().size());
    setTrack(1, 60, 50);
    feed("$GPRMC,225446,V,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E*00");
    EXPECT_EQ(0u, trackRows().size()); /* a void RMC ends before the track step */
    setSources(0, 0);
    feed("$SDDPT,5.3,0.4,*79"); /* source 0, no position: fix 0 */
    EXPECT_EQ(0u, trackRows().size());
    // The device accuracy limits what is logged: fix -50 is refused and -49 taken, and the record
    // goes through the same track step as NMEA input.
    nmea_updateLL(T0, 54, 10, 0, 0, 50); /* fix -50: too coarse */
    EXPECT_EQ(0u, trackRows().size());
    nmea_updateLL(T0, 54, 10, 0, 0, 49); /* fix -49 */
    EXPECT_EQ(1u, trackRows().size());
}

TEST_F(Nmea, TrackText)
{
    // The text is put together from optional parts. nt is the receiver time in hex and appears
    // when it is more than 65 s from the fix time: T0 - 66 is 6553f0be. It reads 0 when no RMC
    // came. dpt is left out for a depth of 0 or an absurd one, and SIM follows the satellite count
    // 999.
    struct Row {
        const char *name;
        std::vector<std::string> lines;
        int gpsSource;
        const char *text;
        double x, y;
    } rows[] = {
        {"in step and no depth value", {rmc(54, 10, T0), "$SDDPT,0.0,0.0,*00"}, 1, "", 10, 54},
        {"no RMC and no depth", {"$GPZDA,130711,01,06,2011,01,00*49"}, 1, " nt=0 dpt=-100.0", 999, 999},
        {"clock 65 s apart", {rmc(54, 10, T0 - 65), "$SDDPT,5.3,0.4,*79"}, 1, " dpt=5.7", 10, 54},
        {"clock 66 s apart", {rmc(54, 10, T0 - 66), "$SDDPT,5.3,0.4,*79"}, 1, " nt=6553f0be dpt=5.7", 10, 54},
        {"simulator",
         {rmc(54, 10, T0), "$SDDPT,0.0,0.0,*00", "$GPGGA,225446,4916.45,N,12311.12,W,1,999,0.9,545.4,M,46.9,M,,*00"},
         1,
         " SIM",
         10,
         54},
        {"absurd depth left out", {rmc(54, 10, T0), "$SDDPT,1e70,0,*00"}, 1, "", 10, 54},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        setSources(r.gpsSource, 1);
        for (const std::string &l : r.lines)
            feed(l);
        // Tracking goes on only after the row's lines are in the record. Were it on earlier, the
        // first RMC would already write the row, before the depth or the simulator mark is known.
        setTrack(1, 86400, 0);
        feed("$GPZDA,130711,01,06,2011,01,00*49"); /* the row comes with the first line once on */
        std::vector<LogRow> rows2 = trackRows();
        ASSERT_EQ(1u, rows2.size());
        EXPECT_EQ(r.text, rows2[0].v);
        EXPECT_NEAR(r.x, rows2[0].x, 1e-9);
        EXPECT_NEAR(r.y, rows2[0].y, 1e-9);
    }
}

static int countKvt(const char *where)
{
    EXPECT_EQ(1, nmeaTrackFlush(kFlushMs));
    std::string sql = std::string("SELECT count(*) FROM kvt WHERE ") + where;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(twApp.tripDb, sql.c_str(), -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

TEST_F(Nmea, SettingsRowNeverReplacesPageDocument)
{
    setSources(1, 1);
    setTrack(1, 60, 50);
    feed(rmc(54, 10, T0));
    // The settings row stores the last host-state body. Whether there is one depends on the tests
    // run before, so both cases are accepted. The copy belongs to the caller and goes back with
    // free().
    char *body = hostStatBodyDup(nullptr); /* null unless a host-state request came first */
    std::string want = body ? "v='" + std::string(body) + "'" : "v IS NULL";
    free(body);
    EXPECT_EQ(1, countKvt(("k='settings' AND t=10 AND l='**' AND " + want).c_str()));
    // 61 s is past the interval, so a second track row is due; the settings row must still be
    // there just once.
    testNow = T0 + 61;
    feed(rmc(54, 10, T0 + 61));
    EXPECT_EQ(2u, trackRows().size());
    EXPECT_EQ(1, countKvt("k='settings'"));

    execTrip("DELETE FROM kvt; INSERT INTO kvt(k,v,t,l) VALUES ('settings','{\"page\":1}',12,'**');");
    // Again 61 s after the last row. The page's document holds the key with type 12, so the
    // settings insert fails, and neither the document nor the track row may suffer.
    testNow = T0 + 122;
    feed(rmc(54, 10, T0 + 122));
    EXPECT_EQ(3u, trackRows().size()); /* the failed insert does not cost the row */
    EXPECT_EQ(1, countKvt("k='settings' AND t=12 AND v='{\"page\":1}'"));
    EXPECT_EQ(1, countKvt("1"));
}

/* The clock set back (a wrong time corrected) with time-only logging: rows go on at once, every
 * interval, instead of waiting for the clock to pass the last row's time again. */
TEST_F(Nmea, TrackGoesOnAfterTheClockIsSetBack)
{
    struct Row {
        const char *name;
        time_t ahead; /* how far the clock was ahead before it was corrected, s */
    } rows[] = {
        {"30 days ahead", 30 * 86400},
        {"one hour ahead", 3600},
        {"three seconds ahead", 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        setSources(1, 1);
        setTrack(1, 2, 0); /* a row when more than 2 s have passed; distance off */
        for (int s = 0; s < 10; s++) {
            testNow = T0 + r.ahead + s;
            feed(rmc(54, 10, T0 + s));
        }
        size_t before = trackRows().size();
        EXPECT_EQ(4u, before); /* at 0, 3, 6, 9 s */
        for (int s = 0; s < 12; s++) {
            testNow = T0 + 10 + s;
            feed(rmc(54, 10, T0 + 10 + s));
        }
        std::vector<LogRow> after = trackRows();
        ASSERT_EQ(before + 4, after.size()); /* at once, then at 3, 6 and 9 s */
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(T0 + 10 + 3 * (long long)i, after[before + i].ts);
    }
}

/* ---------------------------------------------------------------- damaged input */

TEST_F(Nmea, DamagedSentencesNeverCrash)
{
    std::string many = "$GPRMC";
    // Far more fields than an RMC has, for code that collects fields in a fixed number of places.
    for (int i = 0; i < 40; i++)
        many += ",1";
    many += "*00";
    // 5000 digits exceed both the range of a double and the length of a usual sentence.
    std::string longLine(5000, '7');
    longLine = "$GPDPT," + longLine + ",0,*00";
    const std::string rows[] = {
        "",
        "$",
        "!",
        "$GP",
        "$GPRMC",
        "$GPRMC,",
        "$GPRMC,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,",
        "$GPRMC,225446,A,4916.45,N,12311.12,W,1e999,nan,191194,020.3,E*00",
        "$GPRMC,999999,A,99999.99,N,999999.99,W,-1e308,1e308,999999,,*00",
        "$GPGGA,225446,4916.45,N,12311.12,W,1,99999999999999999999,inf,545.4,M,46.9,M,,*00",
        "$SDDPT,nan,0,*00",
        "$SDDPT,inf,0,*00",
        "$SDDBS,,,1e400,M,,F*00",
        "$WIMWV,nan,R,1e400,K,A*00",
        "$APROT,nan,A*00",
        "$APROT,-1e999,A*00",
        many,
        longLine,
        "$GPRMC,225446,A,4916.45,N,12311.12,W,005.5,054.7,191194,020.3,E",
        "****,,,,$$$$!!!!",
        "!AIVDO",
        "!AIVDM,,,,,,,*",
    };
    setSources(1, 1);
    // With a distance of 1 m, shifted positions from the damaged lines can reach the track step
    // too, so odd values are also tried there.
    setTrack(1, 0, 1);
    for (const std::string &line : rows) {
        SCOPED_TRACE(line.substr(0, 60));
        feed(line);
        /* every cut of the line as well */
        for (size_t n = 0; n < line.size() && n < 120; n++)
            feed(line.substr(0, n));
    }
    GpsFix g = snap();
    // Whatever came in, the turn rate must still fit the signed byte range, marker included.
    EXPECT_TRUE(g.rot >= -128 && g.rot <= 127);
    /* a NUL in the middle ends the line there */
    char withNul[] = "$SDDPT,4.0,0.0,*00\0$SDDPT,9.0,0.0,*00";
    // The buffer is passed directly because a std::string made from the literal would already end
    // at the NUL. A depth of 9.0 would mean that the second sentence was read as well.
    nmea_update(withNul);
    EXPECT_NEAR(4.0, snap().dpt, 1e-9);
}

/* ---------------------------------------------------------------- threads */

/* Two transports feed the same sentence at one instant while the page polls the host state
 * and sets the source: the record stays consistent and the due moment gives one row only. */
TEST_F(Nmea, TwoThreadsOneRowPerDueMoment)
{
    setSources(1, 0); /* what the page's setNmeaMode below keeps */
    setTrack(1, 60, 50);
    // One fixed line on a pinned clock: after the first row neither distance nor interval can
    // become due again. A second row could only come from both threads finding the same moment
    // due.
    const std::string line = rmc(54, 10, T0);
    std::atomic<bool> go{false};
    auto feeder = [&] {
        // All three threads wait for go, so that their loops overlap; started freely, one could be
        // done before the next begins.
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 400; i++) {
            feed(line);
            feed("$SDDPT,5.3,0.4,*79");
            feed("!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24");
        }
    };
    std::thread a(feeder), b(feeder);
    std::thread page([&] {
        Client c(env->port);
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 40; i++) {
            // The path repeats the interval of 60, the distance of 50 and tracking on, so the
            // settings are written concurrently but their values, and with them the expected row
            // count, stay the same.
            c.send(postRequest("/getSetHostStat/60/50/1/0", "*"));
            Reply r = parseReply(c.readReply());
            EXPECT_EQ("200 OK", r.status);
            // The closing brace shows that the reply was not cut short. The empty case is tested
            // first, since back() on an empty string is undefined.
            EXPECT_EQ('}', r.body.empty() ? 0 : r.body.back());
            c.send(getRequest("/setNmeaMode/0/1/0/x/0/0"));
            c.readReply();
        }
    });
    go = true;
    // The joins come before the checks, so no feeder or page request can still change the table or
    // the record.
    a.join();
    b.join();
    page.join();
    EXPECT_EQ(1u, trackRows().size());
    GpsFix g = snap();
    EXPECT_NEAR(54.0, g.latY, 1e-9);
    EXPECT_NEAR(5.7, g.dpt, 1e-9);
}

/* The serial path: nmea_update on the calling thread (the GUI thread's place) while another
 * program holds a lock on the trip file and a page save waits out its busy time-out on the
 * shared connection. Every due line returns at once; the rows follow the lock with their own
 * times, in order. */
TEST_F(Nmea, LineNeverWaitsForALockedTripFile)
{
    SqliteShell other(env->dir.file("tilecask.trip")); /* before the page's thread: it forks */
    const double metre = 1.0 / (6371000.8 * 0.017453292519943295);
    for (const OtherLock &r : kOtherLocks) {
        SCOPED_TRACE(r.name);
        SetUp();
        setSources(1, 1);
        setTrack(1, 86400, 1); /* every line below moves 10 m: each one a row */
        ASSERT_TRUE(other.lock(r.kind));
        std::thread page([] {
            Client c(env->port, 10000); /* the save waits its 5 s busy time-out before it answers */
            c.send(postRequest("/setValue/route", "{\"legs\":3}"));
            EXPECT_EQ("ERR", parseReply(c.readReply()).body);
        });
        usleep(200000); /* the save is waiting on the connection now */
        const int lines = 20;
        double slowest = 0;
        for (int i = 0; i < lines; i++) {
            testNow = T0 + i;
            auto t0 = std::chrono::steady_clock::now();
            feed(rmc(54 + i * 10 * metre, 10, T0 + i));
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            slowest = ms > slowest ? ms : slowest;
            EXPECT_NEAR(54 + i * 10 * metre, snap().latY, 1e-9); /* the record follows the source */
            usleep(50000);
        }
        EXPECT_LT(slowest, 100.0);
        page.join();
        ASSERT_TRUE(other.unlock());
        std::vector<LogRow> after = trackRows();
        ASSERT_EQ((size_t)lines, after.size());
        for (int i = 0; i < lines; i++)
            EXPECT_EQ(T0 + i, after[(size_t)i].ts);
    }
}

/* A lock that outlasts the queue: the newest NMEA_TRACK_QUEUE_MAX rows wait and are written,
 * the older ones are given up. */
TEST_F(Nmea, LongLockKeepsTheNewestRows)
{
    SqliteShell other(env->dir.file("tilecask.trip"));
    setSources(1, 1);
    setTrack(1, 0, 0); /* a row at every new second */
    ASSERT_TRUE(other.lock(SqliteShell::READER));
    const int extra = 500, lines = NMEA_TRACK_QUEUE_MAX + extra;
    const std::string line = rmc(54, 10, T0);
    for (int i = 0; i < lines; i++) {
        testNow = T0 + i;
        feed(line);
    }
    usleep(300000); /* the writer's next attempts copy what the queue holds now */
    ASSERT_TRUE(other.unlock());
    std::vector<LogRow> rows = trackRows();
    ASSERT_EQ((size_t)NMEA_TRACK_QUEUE_MAX, rows.size());
    EXPECT_EQ(T0 + extra, rows.front().ts);
    EXPECT_EQ(T0 + lines - 1, rows.back().ts);
}

/* ---------------------------------------------------------------- track rows beside a locked file */

namespace {
/* A TCP NMEA source for one corerun: listens on 127.0.0.1, takes the one connection its
 * client makes, and sends lines to it. */
class NmeaFeed {
public:
    NmeaFeed()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        // Zeroing leaves port 0, which asks the system for a free port; getsockname then tells
        // which one it chose. If a step fails, port_ stays 0.
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, (struct sockaddr *)&a, sizeof a) == 0 && listen(listen_, 1) == 0 &&
            getsockname(listen_, (struct sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~NmeaFeed()
    {
        if (conn_ >= 0)
            close(conn_);
        close(listen_);
    }
    int port() const { return port_; }
    /* Waits at most 5 s for the client. */
    bool accept()
    {
        struct pollfd p = {listen_, POLLIN, 0};
        // poll gives 0 on a time-out and -1 on an error; both count as no client, so the accept
        // below does not block a test whose core did not connect.
        if (poll(&p, 1, 5000) != 1)
            return false;
        // The :: is needed: inside the class the plain name means this method, which takes no
        // arguments.
        conn_ = ::accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }
    bool send(const std::string &line)
    {
        std::string text = line + "\r\n";
        // Without MSG_NOSIGNAL, writing to a core that has gone away would raise SIGPIPE and end
        // the test program. A partly sent line counts as a failure.
        return ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
    }
private:
    int listen_ = -1, conn_ = -1, port_ = 0;
};

/* The i-th track position: 0.002 degrees of latitude (222 m) apart, so with a track distance
 * of 1 m every one of them is due. */
std::string movingRmc(int i) { return rmc(54 + i * 0.002, 10, time(nullptr)); }

/* Polls for at most 10 s. */
bool waitOnDisk(const std::string &file, const std::string &sql, int want)
{
    // The steady clock does not jump when the system time is set. The count is read before the
    // deadline is looked at, so there is at least one check.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (onDisk(file, sql, 100) != want) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(10000);
    }
    return true;
}

const char *const kLogRows = "SELECT count(*) FROM log";
const char *const kRouteDoc = "SELECT count(*) FROM kvt WHERE k='route' AND v='{\"legs\":3}' AND t=12";

/* corerun logging a track from a TCP source, with `rows` rows already on disk. */
struct TrackingCore {
    // The order of the members matters. trip needs dir, and feed must be listening before corerun
    // is told its port. On the way out the order reverses, so core goes first and its directory
    // last.
    TempDir dir;
    std::string trip = dir.file("tilecask.trip");
    NmeaFeed feed;
    CoreProcess core;
    int sent = 0;
    TrackingCore(const std::vector<std::string> &env, int rows) : core(dir.path(), 0, "", env)
    {
        // The core did not start. A constructor cannot use ASSERT, so it leaves early and the test
        // checks the port itself.
        if (core.port() == 0)
            return;
        // The source is set to NMEA over TCP on the feed's port and tracking is switched on before
        // any line is sent, so that each position sent afterwards can become a row.
        EXPECT_EQ("0", httpGet(core.port(), "/setNmeaMode/0/1/1/127.0.0.1/" + std::to_string(feed.port()) + "/0").body);
        EXPECT_TRUE(httpPost(core.port(), "/getSetHostStat/86400/1/1", "*").valid); /* track on, 1 m */
        EXPECT_TRUE(feed.accept());
        sendRows(rows);
        EXPECT_TRUE(waitOnDisk(trip, kLogRows, rows));
    }
    void sendRows(int n)
    {
        // end is fixed before the loop because sent moves with it. sent also carries on from call
        // to call: a position sent twice would lie 0 m from the last row and write nothing.
        for (int end = sent + n; sent < end; sent++)
            EXPECT_TRUE(feed.send(movingRmc(sent)));
    }
    /* Sends n rows while another program holds a read lock on the file for holdMs. */
    void sendRowsUnderLock(int n, int holdMs)
    {
        // The lock lasts until the function returns, so it spans both the sending and the pause
        // after it. The pause gives corerun time to read the lines while it is still locked out.
        ReadLock lock(trip);
        EXPECT_TRUE(lock.held());
        sendRows(n);
        usleep((useconds_t)holdMs * 1000);
    }
    Reply setRoute() { return httpPost(core.port(), "/setValue/route", "{\"legs\":3}"); }
};
}

/* Another program's read lock while the boat moves, then a document saved, a few more rows,
 * and the process killed. Shorter or longer than the busy time-out, the lock only delays the
 * rows due under it: they are written once it ends. The connection is never left inside a
 * refused transaction, so the document is on disk as soon as it is answered and the later
 * rows commit on their own. */
TEST(TrackLocked, AnsweredDocumentAndLaterRowsOnDisk)
{
    struct Row {
        const char *name;
        std::vector<std::string> env;
        int underLock, holdMs, kept;
    } rows[] = {
        /* a backup tool's moment, below APP_TRIP_BUSY_MS */
        {"short lock", {}, 30, 3000, 30},
        /* a page write would give up after 200 ms; the rows wait for the lock's end */
        {"lock beyond the busy time-out", {"TW_TRIP_BUSY_MS=200"}, 3, 1500, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TrackingCore t(r.env, 15);
        ASSERT_GT(t.core.port(), 0) << t.core.firstLine();
        t.sendRowsUnderLock(r.underLock, r.holdMs);
        EXPECT_EQ("OK", t.setRoute().body);
        EXPECT_EQ(1, onDisk(t.trip, kRouteDoc));
        t.sendRows(2);
        EXPECT_TRUE(waitOnDisk(t.trip, kLogRows, 15 + r.kept + 2));
        t.core.kill();
        EXPECT_EQ(15 + r.kept + 2, onDisk(t.trip, kLogRows));
        EXPECT_EQ(1, onDisk(t.trip, kRouteDoc));
    }
}

/* While the page has its own transaction open, a track row that cannot commit leaves that
 * transaction as it is: the page's COMMIT still finds it and stores the page's row. */
TEST(TrackLocked, PageTransactionSurvivesFailedCommit)
{
    TrackingCore t({"TW_TRIP_BUSY_MS=200"}, 1);
    ASSERT_GT(t.core.port(), 0) << t.core.firstLine();
    // The page's transaction spans several requests, so it stays open on the connection while
    // track rows arrive.
    ASSERT_EQ("OK", httpPost(t.core.port(), "/UexecSql", "BEGIN").body);
    ASSERT_EQ("OK", httpPost(t.core.port(), "/UexecSql", "INSERT INTO kvt VALUES ('7','ovl',13,'**')").body);
    // The lock is held for 1000 ms against a busy time-out of 200 ms, and it is released before
    // COMMIT is sent, so the page's own commit meets no lock.
    t.sendRowsUnderLock(1, 1000);
    EXPECT_EQ("OK", httpPost(t.core.port(), "/UexecSql", "COMMIT").body);
    t.core.kill();
    EXPECT_EQ(1, onDisk(t.trip, "SELECT count(*) FROM kvt WHERE k='7' AND t=13"));
    // One row from the start and the one sent under the lock: the latter was kept in the page's
    // transaction and reached the disk with its COMMIT.
    EXPECT_EQ(2, onDisk(t.trip, kLogRows));
}

/* ---------------------------------------------------------------- the own ship beside another program's lock */

namespace {
using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point t)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

/* The number behind "name": in a host-state document; NaN when it is missing. */
double member(const std::string &doc, const char *name)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = doc.find(key);
    return at == std::string::npos ? NAN : strtod(doc.c_str() + at + key.size(), nullptr);
}

/* The [x,y,ts] rows of a document's track member. */
std::vector<LogRow> trackMember(const std::string &doc)
{
    std::vector<LogRow> rows;
    size_t at = doc.find("\"track\":[");
    if (at == std::string::npos)
        return rows;
    for (at = doc.find('[', at + 9); at != std::string::npos; at = doc.find('[', at + 1)) {
        LogRow r;
        if (sscanf(doc.c_str() + at, "[%lf,%lf,%lld]", &r.x, &r.y, &r.ts) == 3)
            rows.push_back(r);
    }
    return rows;
}

/* The first text that sql reads from the file (PRAGMA integrity_check gives "ok"). */
std::string textOnDisk(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::string text = "(no answer)";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            text = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
}

/* The kind-1 rows of the file in the order they were written. */
std::vector<LogRow> trackOnDisk(const std::string &file)
{
    std::vector<LogRow> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT ts,x,y FROM log WHERE t=1 ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1), sqlite3_column_double(st, 2), ""});
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

const double kVoyageLat = 54.0, kVoyageStep = 0.001; /* 111 m between fixes */

struct SentFix {
    SteadyClock::time_point at;
    long long wall; /* time(nullptr) when sent, s */
};
struct PollSeen {
    SteadyClock::time_point at; /* reply received */
    double ms, latY;
    int fix;
};
struct SaveSeen {
    int n;
    bool ok;
    double ms;
};
}

/* The boat, the page and another program on one trip file: corerun takes RMCs over TCP four
 * times a second, each fix 111 m north of the last (every one a due track row at 1 m); the
 * page polls the host state every 0.5 s and writes a new document every 0.5 s, one at a time,
 * by turns through setValue and through its own SQL;
 * another program holds a lock on the file for 10 s. The position reaches the page throughout,
 * no reply waits for the lock, the saves wait only their own busy time-out, and the rows due
 * under the lock are on disk afterwards with their own times. Then SIGKILL: every document
 * answered OK is on disk, none answered ERR, and the file is sound. */
TEST(TrackLocked, OwnShipPageAndTrackKeepUpWhileAnotherProgramLocks)
{
    for (const OtherLock &r : kOtherLocks) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string trip = dir.file("tilecask.trip");
        NmeaFeed feed;
        CoreProcess core(dir.path(), 0);
        const int port = core.port();
        ASSERT_GT(port, 0) << core.firstLine();
        SqliteShell other(trip); /* before the threads: it forks */
        ASSERT_EQ("0", httpGet(port, "/setNmeaMode/0/1/1/127.0.0.1/" + std::to_string(feed.port()) + "/0").body);
        ASSERT_TRUE(httpPost(port, "/getSetHostStat/86400/1/1", "*").valid); /* track on, 1 m */
        ASSERT_TRUE(feed.accept());

        std::mutex seen; /* guards the three records below */
        std::vector<SentFix> sent;
        /* the first fix shown before the page starts: until then it sees the no-input code */
        sent.push_back({SteadyClock::now(), (long long)time(nullptr)});
        ASSERT_TRUE(feed.send(rmc(kVoyageLat, 10, time(nullptr))));
        for (int i = 0; i < 500 && member(httpPost(port, "/getSetHostStat/86400/1/1", "*").body, "fix") != 1; i++)
            usleep(10000);
        std::vector<PollSeen> polls;
        std::vector<SaveSeen> saves;
        std::atomic<bool> stop{false};
        std::thread page([&] {
            Client c(port, 10000);
            long long since = time(nullptr) - 60;
            while (!stop.load()) {
                auto t0 = SteadyClock::now();
                c.send(postRequest("/getSetHostStat/86400/1/1/" + std::to_string(since), "*"));
                Reply reply = parseReply(c.readReply());
                PollSeen p{SteadyClock::now(), msSince(t0), member(reply.body, "latY"), (int)member(reply.body, "fix")};
                for (const LogRow &row : trackMember(reply.body))
                    since = row.ts > since ? row.ts : since; /* as the page: the newest row it holds */
                {
                    std::lock_guard<std::mutex> hold(seen);
                    polls.push_back(p);
                }
                usleep(500000);
            }
        });
        std::thread saver([&] {
            Client c(port, 10000);
            for (int n = 0; !stop.load(); n++) {
                auto t0 = SteadyClock::now();
                /* its documents through setValue, and as its overlays do, through its own SQL */
                const std::string key = "doc" + std::to_string(n), value = "{\"n\":" + std::to_string(n) + "}";
                if (n % 2 == 0)
                    c.send(postRequest("/setValue/" + key, value));
                else
                    c.send(postRequest("/UexecSql", "INSERT INTO kvt VALUES ('" + key + "','" + value + "',12,'**')"));
                Reply reply = parseReply(c.readReply());
                {
                    std::lock_guard<std::mutex> hold(seen);
                    saves.push_back({n, reply.body == "OK", msSince(t0)});
                }
                usleep(500000);
            }
        });
        auto sail = [&](int ms) {
            for (auto until = SteadyClock::now() + std::chrono::milliseconds(ms); SteadyClock::now() < until;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> hold(seen);
                    i = sent.size();
                    sent.push_back({SteadyClock::now(), (long long)time(nullptr)});
                }
                EXPECT_TRUE(feed.send(rmc(kVoyageLat + (double)i * kVoyageStep, 10, time(nullptr))));
                usleep(250000);
            }
        };
        sail(2000);
        size_t lockFrom, lockTo;
        {
            std::lock_guard<std::mutex> hold(seen);
            lockFrom = sent.size();
        }
        EXPECT_TRUE(other.lock(r.kind));
        sail(10000);
        {
            std::lock_guard<std::mutex> hold(seen);
            lockTo = sent.size();
        }
        EXPECT_TRUE(other.unlock());
        sail(3000);
        stop = true;
        page.join();
        saver.join();

        /* the page kept up throughout */
        ASSERT_GT(polls.size(), 20u);
        for (const PollSeen &p : polls) {
            EXPECT_LT(p.ms, 250.0);
            ASSERT_TRUE(std::isfinite(p.latY));
            size_t shown = (size_t)std::lround((p.latY - kVoyageLat) / kVoyageStep);
            /* no fix sent 1.5 s before the reply is newer than the one it shows */
            if (shown + 1 < sent.size()) {
                EXPECT_GT(std::chrono::duration<double>(sent[shown + 1].at - p.at).count(), -1.5)
                    << "shows fix " << shown << " of " << sent.size();
            }
            EXPECT_EQ(1, p.fix);
        }
        ASSERT_GT(saves.size(), 5u);
        for (const SaveSeen &s : saves)
            EXPECT_LT(s.ms, 6000.0) << "doc" << s.n;

        /* the rows due under the lock followed it, each with its own time, all in order */
        EXPECT_TRUE(waitOnDisk(trip, "SELECT count(*) FROM log WHERE t=1", (int)sent.size()));
        std::vector<LogRow> track = trackOnDisk(trip);
        size_t kept = 0;
        for (size_t i = lockFrom; i < lockTo; i++)
            for (const LogRow &row : track)
                if (fabs(row.y - (kVoyageLat + (double)i * kVoyageStep)) < 1e-7 && row.ts >= sent[i].wall &&
                    row.ts <= sent[i].wall + 1)
                    kept++;
        EXPECT_GE(kept * 10, (lockTo - lockFrom) * 9) << kept << " of " << lockTo - lockFrom << " rows";
        for (size_t i = 1; i < track.size(); i++)
            EXPECT_GT(track[i].y, track[i - 1].y) << "row " << i;

        core.kill();
        for (const SaveSeen &s : saves) {
            std::string doc = "SELECT count(*) FROM kvt WHERE k='doc" + std::to_string(s.n) + "' AND v='{\"n\":" +
                              std::to_string(s.n) + "}' AND t=12";
            EXPECT_EQ(s.ok ? 1 : 0, onDisk(trip, doc)) << "doc" << s.n << (s.ok ? " answered OK" : " answered ERR");
        }
        EXPECT_EQ("ok", textOnDisk(trip, "PRAGMA integrity_check"));
    }
}
