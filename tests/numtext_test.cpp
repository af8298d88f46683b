/* numtext_test.cpp - numbers in one notation whatever the process's locale: the two
 * conversions themselves, then the core in a process switched to de_DE.UTF-8 and fr_FR.UTF-8,
 * as the shell's toolkit switches it for a German or French user. The host-state document,
 * the AIS arrays, a REAL cell of the SQL route and the stored track row must be byte for byte
 * what the C locale gives. The locales must be installed (tools/deps.sh generates them): a
 * missing one fails, it does not skip. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/numtext.h"
#include "navinput/nmea.h"
#include "navinput/nmeasource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {
InProcessCore *env = static_cast<InProcessCore *>(::testing::AddGlobalTestEnvironment(new InProcessCore));

const char *const kLocales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8"};

/* Switches the whole process to name, as QApplication does from LANG; a decimal-comma locale
 * must really write a comma, or the rows below would prove nothing. */
::testing::AssertionResult useLocale(const char *name)
{
    if (setlocale(LC_ALL, name) == nullptr)
        return ::testing::AssertionFailure() << "locale " << name << " is not installed";
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    bool comma = strcmp(name, "C") != 0;
    if (strcmp(probe, comma ? "0,5" : "0.5") != 0)
        return ::testing::AssertionFailure() << "locale " << name << " writes 0.5 as " << probe;
    return ::testing::AssertionSuccess();
}

std::atomic<time_t> testNow{1766145600}; /* 2025-12-19 12:00:00 UTC */
time_t testClock(void) { return testNow.load(); }

void execTrip(const char *sql)
{
    char *err = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(twApp.tripDb, sql, nullptr, nullptr, &err)) << (err ? err : "");
}

void feed(const std::string &line)
{
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    nmea_update(copy.data());
}

class NumTextCore : public ::testing::Test {
protected:
    void TearDown() override
    {
        nmeaSetClock(nullptr);
        setlocale(LC_ALL, "C");
    }
};
}

TEST(NumText, ReadAndPrintAsInC)
{
    struct ReadRow {
        const char *name, *text;
        double value;
        int used; /* characters read */
    } reads[] = {
        {"NMEA minutes", "4916.45", 4916.45, 7},
        {"blanks, sign, exponent, then text", "  -123.5e1x", -1235, 10},
        {"a comma ends the number", "0,5", 0, 1},
        {"plus sign", "+5.5", 5.5, 4},
        {"nothing to read", "", 0, 0},
        {"not a number", "N", 0, 0},
    };
    struct PrintRow {
        const char *name, *format;
        double value;
        const char *text;
    } prints[] = {
        {"position", "%.6lf", 49.274167, "49.274167"},
        {"SQL cell", "%lf", 0.5, "0.500000"},
        {"track row x", "%f", -123.1853333, "-123.185333"},
        {"depth marker", "%.1lf", -100, "-100.0"},
        {"course rounds", "%.0lf", 54.7, "55"},
    };
    for (const char *locale : kLocales) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(useLocale(locale));
        for (const ReadRow &r : reads) {
            SCOPED_TRACE(r.name);
            char *end = nullptr;
            EXPECT_EQ(r.value, numRead(r.text, &end));
            EXPECT_EQ(r.used, end - r.text);
            EXPECT_EQ(r.value, numRead(r.text, nullptr));
        }
        for (const PrintRow &r : prints) {
            SCOPED_TRACE(r.name);
            char out[64];
            EXPECT_EQ((int)strlen(r.text), numPrint(out, sizeof out, r.format, r.value));
            EXPECT_STREQ(r.text, out);
        }
        /* snprintf's contract: the length needed, the text cut and terminated */
        char small[5];
        EXPECT_EQ(9, numPrint(small, sizeof small, "%.6lf", 49.274167));
        EXPECT_STREQ("49.2", small);
    }
    setlocale(LC_ALL, "C");
}

/* Each row's sentences from the start-up record, under each locale; everything the page and
 * the disk get must be the C run's bytes. */
TEST_F(NumTextCore, RepliesAndTrackRowsAsInC)
{
    struct Row {
        const char *name;
        std::vector<std::string> lines;
        const char *inC; /* a piece the C document holds */
    } rows[] = {
        {"RMC", {"$GPRMC,120000,A,4916.45,N,12311.12,W,005.5,054.7,191225,,,A*00"},
         "\"latY\":49.274167,\"lonX\":-123.185333,\"hdg\":511,\"cog\":55,"},
        {"GGA after RMC",
         {"$GPRMC,120000,A,4916.45,N,12311.12,W,005.5,054.7,191225,,,A*00",
          "$GPGGA,120000,4916.4512,N,12311.1234,W,1,07,1.25,5.0,M,46.9,M,,*00"},
         "\"hdop\":1.2,"},
        {"VTG", {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48"}, "\"cog\":360,"},
        {"DBT", {"$SDDBT,17.3,f,5.27,M,2.88,F*00"}, "\"dpt\":-100.0,"},
        {"DPT and MWV",
         {"$SDDPT,5.3,0.4,*79", "$WIMWV,57.5,R,10.5,N,A*00"},
         "\"dpt\":5.7,\"wdir\":57.5,\"wspd\":5.4,"},
        {"AIS type 1", {"!AIVDM,1,1,,B,13aGhtw0R<OJf=6LgQ?Ad1FF05`L,0*24"}, "[244707571,1,0,19109571,13535944,"},
        {"AIS type 5",
         {"!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C",
          "!AIVDM,2,2,1,A,88888888880,2*25"},
         "[351759000,5,0,0,0,"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string docC, sqlC;
        double xC = 0, yC = 0;
        for (const char *locale : kLocales) {
            SCOPED_TRACE(locale);
            ASSERT_TRUE(useLocale(locale));
            nmeaSetClock(testClock);
            nmea_init();
            appSet(&nmea_stat, 1);
            execTrip("DELETE FROM log; DELETE FROM kvt;");
            {
                std::lock_guard<std::mutex> hold(gpsfixMutex);
                gpsfix.gps_source = 1;
                gpsfix.nmea_source = 1;
            }
            /* track on, every 60 s or 1 m; the first fix is due at once */
            ASSERT_TRUE(httpPost(env->port, "/getSetHostStat/60/1/1", "*").valid);
            for (const std::string &l : r.lines)
                feed(l);
            ASSERT_EQ(1, nmeaTrackFlush(5000)); /* the row is on disk before it is read back */
            Reply doc = httpPost(env->port, "/getSetHostStat/60/1/1/0", "*");
            Reply sql = httpPost(env->port, "/UexecSql", "SELECT 0.5, x, y FROM log WHERE t=1");
            ASSERT_TRUE(doc.valid);
            ASSERT_TRUE(sql.valid);
            double x = 0, y = 0;
            sqlite3_stmt *st = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(twApp.tripDb, "SELECT x,y FROM log WHERE t=1", -1, &st, nullptr));
            if (sqlite3_step(st) == SQLITE_ROW) {
                x = sqlite3_column_double(st, 0);
                y = sqlite3_column_double(st, 1);
            }
            sqlite3_finalize(st);
            if (strcmp(locale, "C") == 0) {
                docC = doc.body;
                sqlC = sql.body;
                xC = x;
                yC = y;
                EXPECT_NE(std::string::npos, docC.find(r.inC)) << docC;
                continue;
            }
            EXPECT_EQ(docC, doc.body);
            EXPECT_EQ(sqlC, sql.body);
            EXPECT_EQ(xC, x);
            EXPECT_EQ(yC, y);
        }
    }
}

/* The fix from the field report: the position, the stored row and a REAL cell, as numbers. */
TEST_F(NumTextCore, GermanUserSeesThePositionTheReceiverSent)
{
    ASSERT_TRUE(useLocale("de_DE.UTF-8"));
    nmeaSetClock(testClock);
    nmea_init();
    execTrip("DELETE FROM log; DELETE FROM kvt;");
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = 1;
        gpsfix.nmea_source = 1;
    }
    ASSERT_TRUE(httpPost(env->port, "/getSetHostStat/60/1/1", "*").valid);
    feed("$GPRMC,120000,A,4916.45,N,12311.12,W,005.5,054.7,191225,,,A*00");
    ASSERT_EQ(1, nmeaTrackFlush(5000));
    Reply doc = httpPost(env->port, "/getSetHostStat/60/1/1/0", "*");
    EXPECT_NE(std::string::npos, doc.body.find("\"latY\":49.274167,\"lonX\":-123.185333,")) << doc.body;
    EXPECT_NE(std::string::npos, doc.body.find("\"sog\":2.8,")) << doc.body;
    EXPECT_NE(std::string::npos, doc.body.find("\"track\":[[-123.185333,49.274167,1766145600]]")) << doc.body;
    EXPECT_EQ("[\n[0.500000,-123.185333,49.274167]\n]",
              httpPost(env->port, "/UexecSql", "SELECT 0.5, round(x,6), round(y,6) FROM log WHERE t=1").body);
}
