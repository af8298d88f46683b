/* repair_test.cpp - the program started on a data folder whose files were damaged between two
 * starts, on a real X display (run under xvfb-run) and a temporary home, the window made as
 * main makes it. A cut shipped pack is put back and serves the page and its tiles; a pack of
 * other valid content under the same name stays; a damaged trip database is kept for rescue,
 * a new one holds what still reads back, the user is told in a box that holds nothing up
 * while the page loads and a TCP NMEA source logs its track into the new database; a whole
 * trip database is left byte for byte.
 *
 * Every start needs a process of its own (the core binds port 19999 once): ctest runs one
 * process per row, selected with --gtest_filter=Rows/NextStart.Repairs/<row name>. */
#include "core/dbcheck.h"
#include "mainwindow.h"
#include "shelltest.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kTripRows = 5000;

enum class Trip { Whole, Damaged };

struct StartRow {
    const char *name;
    /* what is done to the data folder's files after a complete start */
    std::function<void(const std::string &data)> damage;
    bool appPackReplaced, chartPackReplaced; /* else kept as damage() left it */
    Trip trip;
};

void oneMoreKvtRow(const std::string &file) { makeDb(file, "INSERT INTO kvt VALUES('newer','1',0,'**')"); }

const StartRow kRows[] = {
    {"AppPackCut", [](const std::string &d) { cutToHalf(d + "/A000001.tilecask"); }, true, false, Trip::Whole},
    {"ChartPackCut", [](const std::string &d) { cutToHalf(d + "/A000002.tilecask"); }, false, true, Trip::Whole},
    {"OtherValidPacksKept",
     [](const std::string &d) {
         oneMoreKvtRow(d + "/A000001.tilecask");
         oneMoreKvtRow(d + "/A000002.tilecask");
     },
     false, false, Trip::Whole},
    {"TripCut", [](const std::string &d) { cutToHalf(d + "/tilecask.trip"); }, false, false, Trip::Damaged},
    {"TripRandomBytes", [](const std::string &d) { overwriteMiddle(d + "/tilecask.trip", 4096); }, false, false,
     Trip::Damaged},
    {"TripWhole", [](const std::string &) {}, false, false, Trip::Whole},
};

/* A data folder as a complete start leaves it: stamp, both shipped packs, a trip database of
 * kTripRows track rows. */
void makeInstalledFolder(const std::string &data)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(data)));
    writeFile(data + "/version.key", "M.1.16.568");
    writeFile(data + "/A000001.tilecask", readFile(TW_APP_PACK_FILE));
    writeFile(data + "/A000002.tilecask", readFile(TW_CHART_PACK_FILE));
    makeTripDb(data + "/tilecask.trip", kTripRows);
}

/* The log rows that the sqlite3 tool reads from a copy of the file, in readableRows' form. */
std::set<std::string> rowsSqlite3Reads(const std::string &file)
{
    TempDir copy;
    writeFile(copy.file("t.db"), readFile(file));
    std::string command = std::string(TW_SQLITE3) + " -readonly '" + copy.file("t.db") +
                          "' \"SELECT quote(id)||','||quote(ts)||','||quote(x)||','||quote(y)||','||quote(t)||','||"
                          "quote(v) FROM log\" 2>/dev/null";
    std::set<std::string> rows;
    if (FILE *out = popen(command.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, out) != nullptr) {
            std::string row = line;
            if (!row.empty() && row.back() == '\n')
                row.pop_back();
            rows.insert(row);
        }
        pclose(out);
    }
    return rows;
}

/* Names in the folder that begin with prefix. */
QStringList namesStartingWith(const std::string &data, const char *prefix)
{
    return QDir(QString::fromStdString(data)).entryList({QString(prefix) + "*"}, QDir::Files);
}

/* A TCP NMEA source: listens on 127.0.0.1 and sends lines to the one client it accepts. */
class NmeaSource {
public:
    NmeaSource() : listen_(loopbackListener(1, &port_)) {}
    ~NmeaSource()
    {
        if (conn_ >= 0)
            close(conn_);
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    /* Accepts the client when it has come; sends an RMC of the current time. */
    bool sendFix(int i)
    {
        if (conn_ < 0) {
            struct pollfd p = {listen_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return false;
            conn_ = accept(listen_, nullptr, nullptr);
        }
        time_t now = time(nullptr);
        struct tm u;
        gmtime_r(&now, &u);
        char body[128], line[160];
        /* 54 N, 10 E and 0.002 degrees north for each i: 222 m apart, each one a track row */
        snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,A,54%02d.%03d,N,01000.000,E,5.0,0.0,%02d%02d%02d,,",
                 u.tm_hour, u.tm_min, u.tm_sec, (i * 12 / 100) % 60, (i * 120) % 1000, u.tm_mday, u.tm_mon + 1,
                 u.tm_year % 100);
        unsigned sum = 0;
        for (const char *c = body; *c != '\0'; c++)
            sum ^= (unsigned char)*c;
        int n = snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum);
        return conn_ >= 0 && send(conn_, line, (size_t)n, MSG_NOSIGNAL) == n;
    }
private:
    int port_ = 0;
    int listen_ = -1;
    int conn_ = -1;
};

/* The notice box of a rescued trip database, when one is shown. */
QMessageBox *shownNotice()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (QMessageBox *box = qobject_cast<QMessageBox *>(w))
            if (box->objectName() == "tripRescueNotice" && box->isVisible())
                return box;
    return nullptr;
}

class NextStart : public testing::TestWithParam<StartRow>
{
};

}

TEST_P(NextStart, Repairs)
{
    const StartRow &r = GetParam();
    TempHome home;
    std::string data = (home.path() + "/.local/share/tidewisp").toStdString();
    ASSERT_NO_FATAL_FAILURE(makeInstalledFolder(data));
    ASSERT_NO_FATAL_FAILURE(r.damage(data));
    std::string trip = data + "/tilecask.trip";
    std::string appPack = readFile(data + "/A000001.tilecask"), chartPack = readFile(data + "/A000002.tilecask");
    std::string tripBytes = readFile(trip);
    std::set<std::string> sqlite3Rows = rowsSqlite3Reads(trip);
    time_t started = time(nullptr);

    setUpApplicationAsMain();
    MainWindow window;
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window.centralWidget());
    ASSERT_NE(nullptr, view);
    QSignalSpy loads(view->page(), &QWebEnginePage::loadFinished);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return loads.count() > 0; }, 60000));

    /* The packs: put back from the program's copy, or kept; either way whole. */
    EXPECT_TRUE((r.appPackReplaced ? readFile(TW_APP_PACK_FILE) : appPack) == readFile(data + "/A000001.tilecask"));
    EXPECT_TRUE((r.chartPackReplaced ? readFile(TW_CHART_PACK_FILE) : chartPack) ==
                readFile(data + "/A000002.tilecask"));
    for (const char *name : {"A000001.tilecask", "A000002.tilecask"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ("ok", dbValue(data + "/" + name, "PRAGMA quick_check"));
    }
    /* A whole trip database is left as it was (the page polls the host state meanwhile; the
     * chart switch below writes a state row). */
    if (r.trip == Trip::Whole) {
        QTest::qWait(2000);
        EXPECT_EQ(nullptr, shownNotice());
        EXPECT_TRUE(namesStartingWith(data, "tilecask.trip.").isEmpty());
        EXPECT_TRUE(tripBytes == readFile(trip)) << "the trip database changed";
    }

    /* The page's own fetch of the page, and a zoom-2 tile. */
    std::string page = dbValue(data + "/A000001.tilecask",
                               "SELECT v FROM kvt WHERE k='/app/tilecask.html' AND l IN ('en','**')");
    ASSERT_FALSE(page.empty());
    Reply served = pageGet(view->page(), "/app/tilecask.html");
    EXPECT_EQ("200 OK", served.status);
    EXPECT_EQ(page, served.body);
    Reply sw = pageGet(view->page(), "/getSetState/chartdb=A000002.tilecask");
    EXPECT_EQ("000 ", sw.body.substr(0, 4)) << sw.status << " " << sw.body;
    std::string key = dbValue(TW_CHART_PACK_FILE, "SELECT CAST(zyx AS TEXT) FROM tiles WHERE zyx>>40=2 LIMIT 1");
    ASSERT_FALSE(key.empty());
    Reply tile = pageGet(view->page(), "/getTileI/A000002/" + key);
    EXPECT_EQ("200 OK", tile.status);
    EXPECT_EQ("image/png", tile.contentType);
    EXPECT_EQ("\x89PNG", tile.body.substr(0, 4));
    if (r.trip == Trip::Whole)
        return;


    /* The damaged file, byte for byte, beside a new one that passes the check. */
    QStringList kept = namesStartingWith(data, "tilecask.trip.damaged-");
    ASSERT_EQ(1, kept.size()) << kept.join(" ").toStdString();
    std::string keptPath = data + "/" + kept[0].toStdString();
    EXPECT_TRUE(tripBytes == readFile(keptPath)) << "the damaged file is not kept byte for byte";
    EXPECT_EQ("ok", dbValue(trip, "PRAGMA quick_check"));
    EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
    std::vector<std::string> saved = readableRows(trip, "log");
    std::set<std::string> have(saved.begin(), saved.end());
    for (const std::string &row : sqlite3Rows)
        EXPECT_EQ(1u, have.count(row)) << "not saved: " << row.substr(0, 60);
    EXPECT_GT(saved.size(), 0u);
    EXPECT_LT(saved.size(), (size_t)kTripRows);

    /* Told once, over the window, holding nothing up. */
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = shownNotice()) != nullptr; }));
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
    EXPECT_EQ(&window, box->parentWidget());
    EXPECT_TRUE(box->text().contains(QString::fromStdString(keptPath))) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains(QString("%1 rows").arg(saved.size()))) << box->text().toStdString();

    /* While it is shown: the page's requests answer and a TCP source's fix is logged. */
    NmeaSource source;
    ASSERT_GT(source.port(), 0);
    Reply mode = pageGet(view->page(), "/setNmeaMode/0/1/1/127.0.0.1/" + std::to_string(source.port()) + "/0");
    EXPECT_EQ("200 OK", mode.status);
    const std::string newRows = "SELECT count(*) FROM log WHERE t=1 AND ts>=" + std::to_string(started);
    int sent = 0;
    EXPECT_TRUE(waitUntil([&] {
        source.sendFix(sent++);
        QTest::qWait(200);
        return onDisk(trip, newRows, 500) > 0;
    }, 30000)) << "no track row from the TCP source";
    EXPECT_EQ(served.body, pageGet(view->page(), "/app/tilecask.html").body);
    /* The page's own writes land too. */
    EXPECT_EQ("OK", pageGet(view->page(), "/UexecSql/INSERT INTO kvt VALUES('probe','1',12,'**')").body);
    EXPECT_EQ("1", dbValue(trip, "SELECT v FROM kvt WHERE k='probe'"));
    EXPECT_EQ(box, shownNotice());
}

INSTANTIATE_TEST_SUITE_P(Rows, NextStart, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<StartRow> &info) { return std::string(info.param.name); });
