/* mainwindow_test.cpp - the real window started on a temporary home (offscreen): the files
 * start-up leaves, the page served from the installed pack, the view's renderer killed and
 * brought back, and the "GPS Port" menu driven through its entries, with a pseudo-terminal as
 * the serial device.
 *
 * The lines that reach the interpreter are watched by linking with
 * --wrap=_Z11nmea_updatePc: the shell's calls of nmea_update(char*) come here first. */
#include "mainwindow.h"
#include "rendererwatch.h"
#include "shelltest.h"
#include "core/appstate.h"
#include "navinput/nmea.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

static std::vector<std::string> interpreted;
static std::vector<double> interpretMs; /* how long each of those calls took */

extern "C" void __real__Z11nmea_updatePc(char *line);
extern "C" void __wrap__Z11nmea_updatePc(char *line)
{
    interpreted.push_back(line);
    auto t0 = std::chrono::steady_clock::now();
    __real__Z11nmea_updatePc(line);
    interpretMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

static const char MISSING_PORT[] = "/dev/ttyTW-missing";

/* The one window of this program, started once: the core it starts is process-wide. */
static TempHome *home = nullptr;
static MainWindow *window = nullptr;
static QSignalSpy *loads = nullptr;
static QByteArray usbKeyAtStart;
static int ptyMaster = -1, ptySlave = -1;
static std::string ptyName;

class WindowEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        home = new TempHome;
        char name[128];
        ASSERT_EQ(0, openpty(&ptyMaster, &ptySlave, name, nullptr, nullptr));
        ptyName = name;
        testSerialPorts = QStringList{QString::fromStdString(ptyName), MISSING_PORT};
        window = new MainWindow;
        usbKeyAtStart = fileBytes("usbport.key");
        QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
        ASSERT_NE(nullptr, view);
        loads = new QSignalSpy(view->page(), &QWebEnginePage::loadFinished);
        window->show();
    }
    /* The page goes before the application object, with the window. */
    void TearDown() override
    {
        delete loads;
        delete window;
    }
};
static testing::Environment *const windowEnvironment = testing::AddGlobalTestEnvironment(new WindowEnvironment);

static QString dataFolder() { return home->path() + "/.local/share/tidewisp"; }

static QMenu *portMenu()
{
    for (QAction *a : window->menuBar()->actions())
        if (a->text() == "GPS Port")
            return a->menu();
    return nullptr;
}

static QAction *entry(const QString &text)
{
    for (QAction *a : portMenu()->actions())
        if (a->text() == text)
            return a;
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
}

static std::string usbKey() { return fileBytes(dataFolder() + "/usbport.key").toStdString(); }

/* The texts of the checked entries, in menu order. */
static QStringList checkedEntries()
{
    QStringList checked;
    for (QAction *a : portMenu()->actions())
        if (a->isChecked())
            checked << a->text();
    return checked;
}

static void setGpsSource(int source)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    gpsfix.gps_source = source;
}

/* Writes bytes to the device side and runs the event loop until the port has read them all.
 * The kernel moves them to the terminal side a moment after the write; the port only reads in
 * the event loop, so they are first awaited with the loop stopped, then the loop runs until
 * none are left. */
static int queuedOnPort()
{
    int queued = -1;
    ioctl(ptySlave, FIONREAD, &queued);
    return queued;
}

static void sendToPort(const std::string &bytes)
{
    ASSERT_EQ((ssize_t)bytes.size(), write(ptyMaster, bytes.data(), bytes.size()));
    for (int i = 0; i < 500 && queuedOnPort() < (int)bytes.size(); i++) {
        pollfd p = {ptySlave, POLLIN, 0};
        poll(&p, 1, 10);
    }
    ASSERT_EQ((int)bytes.size(), queuedOnPort());
    ASSERT_TRUE(waitUntil([] { return queuedOnPort() == 0; }));
}

/* Every test starts from the state after start-up: port off, 4800 baud, NMEA source. */
class GpsPortMenu : public testing::Test
{
protected:
    void SetUp() override
    {
        entry("Off")->trigger();
        entry("4800 Baud")->trigger();
        setGpsSource(1);
        interpreted.clear();
    }
};

TEST(MainWindowStart, FilesAfterFirstStart)
{
    EXPECT_EQ(dataFolder(), QDir::currentPath());
    EXPECT_EQ("M.1.16.568", fileBytes(dataFolder() + "/version.key").toStdString());
    EXPECT_EQ(fileBytes(":/A000001.tilecask"), fileBytes(dataFolder() + "/A000001.tilecask"));
    EXPECT_EQ(fileBytes(":/A000002.tilecask"), fileBytes(dataFolder() + "/A000002.tilecask"));
    EXPECT_EQ("Off\n4800", usbKeyAtStart.toStdString());
    EXPECT_TRUE(QFile::exists(dataFolder() + "/tilecask.trip"));
    EXPECT_EQ(dataFolder().toStdString() + "/", std::string(twApp.packFolder));
    EXPECT_EQ("tidewisp", std::string(twApp.appname));
    EXPECT_EQ("M|", std::string(twApp.device).substr(0, 2));
}

TEST(MainWindowStart, ViewLoadsThePageFromTheInstalledPack)
{
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(Qt::NoContextMenu, view->contextMenuPolicy());
    EXPECT_DOUBLE_EQ(1.0, view->zoomFactor());
    EXPECT_EQ(window, view->page()->parent());
    EXPECT_EQ(QUrl("http://127.0.0.1:19999/app/tilecask.html"), view->page()->requestedUrl());
    ASSERT_TRUE(waitUntil([] { return loads->count() > 0; }, 60000));
    EXPECT_TRUE(loads->first().at(0).toBool());

    std::string page = dbValue((dataFolder() + "/A000001.tilecask").toStdString(),
                               "SELECT v FROM kvt WHERE k='/app/tilecask.html' AND l IN ('en','**')");
    ASSERT_FALSE(page.empty());
    Reply served = pageGet(view->page(), "/app/tilecask.html");
    EXPECT_EQ("200 OK", served.status);
    EXPECT_EQ(page, served.body);
}

/* The text of the element id on the page, or "(none)" when the page gave no answer. */
static std::string pageText(QWebEnginePage *page, const char *id)
{
    auto answer = std::make_shared<std::string>("(none)");
    auto answered = std::make_shared<bool>(false);
    page->runJavaScript(QString("(function(){var e=document.getElementById('%1');return e?e.textContent:null;})()")
                            .arg(id),
                        [answer, answered](const QVariant &result) {
                            if (result.isValid() && !result.isNull())
                                *answer = result.toString().toStdString();
                            *answered = true;
                        });
    waitUntil([answered] { return *answered; });
    return *answer;
}

static bool contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

/* The start page shows the host version once and the own-ship state as the core answers it,
 * polled once a second. */
TEST(MainWindowStart, StartPageShowsTheHostStateEverySecond)
{
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
    ASSERT_NE(nullptr, view);
    QWebEnginePage *page = view->page();
    ASSERT_TRUE(waitUntil([] { return loads->count() > 0; }, 60000));
    EXPECT_TRUE(waitUntil([page] { return contains(pageText(page, "tc_host"), "\"hostversion\":\"M.1.16.568\""); }))
        << pageText(page, "tc_host");
    EXPECT_TRUE(waitUntil([page] { return contains(pageText(page, "tc_ship"), "\"nmea_stat\":"); }))
        << pageText(page, "tc_ship");
    std::string first = pageText(page, "tc_status");
    EXPECT_EQ(0u, first.find("Updated ")) << first;
    /* Each answer stamps the time of day to the second: a later answer changes the line. */
    EXPECT_TRUE(waitUntil([page, first] {
        std::string now = pageText(page, "tc_status");
        return now != first && now.find("Updated ") == 0;
    })) << first << " / " << pageText(page, "tc_status");
}

/* Only the window's own requests drive the core: a link opened in another program or typed
 * into a browser, and any local tool, reach it without the view's request key. */
TEST(MainWindowStart, RequestsFromOutsideTheViewAreRefused)
{
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
    ASSERT_NE(nullptr, view);
    ASSERT_TRUE(waitUntil([] { return loads->count() > 0; }, 60000));
    struct Row {
        const char *name, *headers;
    };
    static const Row kOutside[] = {
        {"no key, as a link opened outside", ""},
        {"no key, as a typed address in a browser", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"},
        {"a guessed key", "X-Tidewisp-Key: 00000000000000000000000000000000\r\n"},
        {"an empty key", "X-Tidewisp-Key: \r\n"},
    };
    for (const Row &r : kOutside) {
        SCOPED_TRACE(r.name);
        Reply outside = httpGet(19999, "/UexecSql/CREATE%20TABLE%20IF%20NOT%20EXISTS%20outside(x)", r.headers);
        EXPECT_EQ("403 Forbidden", outside.status);
        EXPECT_EQ("", outside.body);
    }
    EXPECT_EQ("", dbValue((dataFolder() + "/tilecask.trip").toStdString(),
                          "SELECT name FROM sqlite_master WHERE name='outside'"));

    /* The page itself is served, as before. */
    Reply own = pageGet(view->page(), "/hostversion");
    EXPECT_EQ("200 OK", own.status);
    EXPECT_NE(std::string::npos, own.body.find("\"hostversion\":\"M.1.16.568\""));
}

/* The key goes to the core's origin alone: what the page asks of any other place (a
 * sub-resource may name one) carries none. */
TEST(MainWindowStart, KeyGoesToTheCoreAlone)
{
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
    ASSERT_NE(nullptr, view);
    ASSERT_TRUE(waitUntil([] { return loads->count() > 0; }, 60000));
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
    QList<QByteArray> heads; /* header blocks received, in order */
    QObject::connect(&other, &QTcpServer::newConnection, &other, [&] {
        while (QTcpSocket *c = other.nextPendingConnection()) {
            QObject::connect(c, &QTcpSocket::readyRead, c, [&heads, c] {
                if (!c->peek(8192).contains("\r\n\r\n"))
                    return;
                heads << c->readAll();
                c->write("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\nok");
                c->disconnectFromHost();
            });
        }
    });
    const std::string port = std::to_string(other.serverPort());
    struct Row {
        const char *name;
        std::string url;
    };
    const Row rows[] = {
        {"another port on the core's address", "http://127.0.0.1:" + port + "/other"},
        {"this machine under a host name", "http://localhost:" + port + "/named"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        heads.clear();
        Reply reply = pageGet(view->page(), r.url);
        EXPECT_EQ("ok", reply.body);
        ASSERT_EQ(1, heads.size());
        EXPECT_FALSE(heads[0].toLower().contains("x-tidewisp-key")) << heads[0].toStdString();
    }
}

/* The view's renderer process killed with SIGKILL, as the kernel's out-of-memory killer ends
 * it: twice the page comes back by itself; the third end within a minute leaves a notice over
 * the view and no further load until the user presses its Reload button. The core answers
 * throughout. */
TEST(MainWindowRenderer, KilledRendererComesBackThenStopsAtANotice)
{
    QWebEngineView *view = qobject_cast<QWebEngineView *>(window->centralWidget());
    ASSERT_NE(nullptr, view);
    ASSERT_TRUE(waitUntil([] { return loads->count() > 0; }, 60000));
    RendererWatch *notice = view->findChild<RendererWatch *>();
    ASSERT_NE(nullptr, notice);
    EXPECT_FALSE(notice->isVisible());
    auto loadedSince = [](int before) { return loads->count() > before && loads->last().at(0).toBool(); };

    for (int end = 1; end <= 3; end++) {
        SCOPED_TRACE("end " + std::to_string(end));
        qint64 renderer = view->page()->renderProcessPid();
        ASSERT_GT(renderer, 0);
        int before = loads->count();
        ASSERT_EQ(0, kill((pid_t)renderer, SIGKILL));
        if (end < 3) {
            EXPECT_TRUE(waitUntil([&] { return loadedSince(before); }, 5000)) << "not loaded again within 5 s";
            EXPECT_NE(renderer, view->page()->renderProcessPid());
            EXPECT_FALSE(notice->isVisible());
            EXPECT_EQ("200 OK", pageGet(view->page(), "/hostversion").status);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return notice->isVisible(); }, 5000));
        /* Several reload delays pass without a new renderer or load. */
        QTest::qWait(3 * RENDERER_RELOAD_DELAY_MS);
        EXPECT_EQ(before, loads->count());
        EXPECT_EQ(0, view->page()->renderProcessPid());
        EXPECT_TRUE(notice->isVisible());
    }
    EXPECT_EQ(view->rect(), notice->geometry());
    QStringList texts;
    for (QLabel *label : notice->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_EQ(QStringList({"The chart view stopped unexpectedly.",
                           "The program is still running and still records your track."}),
              texts);
    /* The core goes on meanwhile (refusing this request without the window's key). */
    EXPECT_EQ("403 Forbidden", httpGet(19999, "/hostversion").status);

    QPushButton *reload = notice->findChild<QPushButton *>();
    ASSERT_NE(nullptr, reload);
    EXPECT_EQ("Reload", reload->text());
    int before = loads->count();
    QTest::mouseClick(reload, Qt::LeftButton);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(waitUntil([&] { return loadedSince(before); }, 10000));
    EXPECT_EQ("200 OK", pageGet(view->page(), "/hostversion").status);

    /* The user's reload starts the count afresh: the next end is reloaded again. */
    before = loads->count();
    ASSERT_EQ(0, kill((pid_t)view->page()->renderProcessPid(), SIGKILL));
    EXPECT_TRUE(waitUntil([&] { return loadedSince(before); }, 5000));
    EXPECT_FALSE(notice->isVisible());
}

TEST_F(GpsPortMenu, EntriesAndStartMarks)
{
    QStringList texts;
    for (QAction *a : portMenu()->actions()) {
        texts << a->text();
        EXPECT_TRUE(a->isCheckable());
    }
    EXPECT_EQ(QStringList({"Off", "", QString::fromStdString(ptyName), MISSING_PORT, "", "4800 Baud", "9600 Baud",
                           "38400 Baud"}),
              texts);
    EXPECT_TRUE(portMenu()->actions().at(1)->isSeparator());
    EXPECT_TRUE(portMenu()->actions().at(4)->isSeparator());
    EXPECT_EQ(QStringList({"Off", "4800 Baud"}), checkedEntries());
    EXPECT_EQ("Off\n4800", usbKey());
}

TEST_F(GpsPortMenu, BaudWhilePortOff)
{
    entry("9600 Baud")->trigger();
    EXPECT_EQ(QStringList({"Off", "9600 Baud"}), checkedEntries());
    EXPECT_EQ("Off\n9600", usbKey());
    entry("38400 Baud")->trigger();
    EXPECT_EQ("Off\n38400", usbKey());
    entry("Off")->trigger(); /* already checked: stays checked */
    EXPECT_EQ(QStringList({"Off", "38400 Baud"}), checkedEntries());
}

TEST_F(GpsPortMenu, LinesFromThePortReachTheInterpreter)
{
    const QString pty = QString::fromStdString(ptyName);
    entry(pty)->trigger();
    EXPECT_EQ(QStringList({pty, "4800 Baud"}), checkedEntries());
    EXPECT_EQ(ptyName + "\n4800", usbKey());

    sendToPort("$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68\r\n$GPGG");
    EXPECT_EQ(std::vector<std::string>{"$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68"},
              interpreted);
    { /* and the interpreter took the position from it */
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        EXPECT_NEAR(49.274167, gpsfix.latY, 1e-6);
        EXPECT_NEAR(-123.185333, gpsfix.lonX, 1e-6);
    }

    /* Another position source: read and dropped, the unfinished line kept for later. */
    setGpsSource(0);
    sendToPort("A,1*00\r\n$GPDPT,1*00\r\n");
    setGpsSource(2);
    sendToPort("$GPDPT,2*00\r\n");
    EXPECT_EQ(1u, interpreted.size());

    setGpsSource(1);
    sendToPort("A,3*00\r\nno start*00\r\n\r\n$GPHDG,1\r\n!AIVDM,1*00\r\n");
    EXPECT_EQ((std::vector<std::string>{"$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68",
                                        "$GPGGA,3*00", "!AIVDM,1*00"}),
              interpreted);
}

TEST_F(GpsPortMenu, ReopenAndBaudOnTheOpenPort)
{
    const QString pty = QString::fromStdString(ptyName);
    entry(pty)->trigger();
    entry(pty)->trigger(); /* the same entry again: closed and opened anew */
    EXPECT_EQ(QStringList({pty, "4800 Baud"}), checkedEntries());
    EXPECT_EQ(ptyName + "\n4800", usbKey());

    entry("38400 Baud")->trigger();
    EXPECT_EQ(ptyName + "\n38400", usbKey());
    termios tio;
    ASSERT_EQ(0, tcgetattr(ptySlave, &tio));
    EXPECT_EQ((speed_t)B38400, cfgetispeed(&tio));
    EXPECT_EQ((speed_t)B38400, cfgetospeed(&tio));

    sendToPort("$GPRMC,1*00\r\n");
    EXPECT_EQ(std::vector<std::string>{"$GPRMC,1*00"}, interpreted);

    entry("Off")->trigger();
    EXPECT_EQ(QStringList({"Off", "38400 Baud"}), checkedEntries());
    EXPECT_EQ("Off\n38400", usbKey());
}

TEST_F(GpsPortMenu, PortThatCannotBeOpened)
{
    entry(MISSING_PORT)->trigger();
    EXPECT_EQ(QStringList({MISSING_PORT, "4800 Baud"}), checkedEntries());
    EXPECT_EQ(std::string(MISSING_PORT) + "\n4800", usbKey());
    entry("9600 Baud")->trigger(); /* sets the rate on the unopened port object */
    EXPECT_EQ(std::string(MISSING_PORT) + "\n9600", usbKey());
    entry("Off")->trigger();
    EXPECT_EQ("Off\n9600", usbKey());
}

/* A serial GPS while another program holds a lock on the trip file: the GUI thread interprets
 * every line at once, due track rows included, and the rows reach the file when the lock ends. */
TEST_F(GpsPortMenu, LinesWhileAnotherProgramLocksTheTripFile)
{
    const std::string trip = dataFolder().toStdString() + "/tilecask.trip";
    const std::string countRows = "SELECT count(*) FROM log WHERE t=1";
    SqliteShell other(trip);
    entry(QString::fromStdString(ptyName))->trigger();
    int minutes = 10;
    for (const OtherLock &r : kOtherLocks) {
        SCOPED_TRACE(r.name);
        {
            /* what the page's poll sets too: rows every 50 m; the lines below are 1852 m apart */
            std::lock_guard<std::mutex> hold(gpsfixMutex);
            gpsfix.track_on = 1;
            gpsfix.track_distance = 50;
        }
        const int before = atoi(dbValue(trip, countRows).c_str());
        ASSERT_TRUE(other.lock(r.kind));
        interpretMs.clear();
        const int lines = 6;
        for (int i = 0; i < lines; i++, minutes++)
            sendToPort("$GPRMC,225446,A,49" + std::to_string(minutes) + ".000,N,12311.12,W,000.5,054.7,191194,,*00\r\n");
        ASSERT_EQ((size_t)lines, interpretMs.size());
        EXPECT_LT(*std::max_element(interpretMs.begin(), interpretMs.end()), 100.0);
        ASSERT_TRUE(other.unlock());
        EXPECT_TRUE(waitUntil([&] { return atoi(dbValue(trip, countRows).c_str()) == before + lines; }));
    }
    entry("Off")->trigger();
}

/* Runs last: it hangs up the pseudo-terminal. A device that disappears is closed as "Off"
 * would close it, instead of reporting an error on every event-loop turn. */
TEST_F(GpsPortMenu, ZzUnpluggedDeviceClosesThePort)
{
    const QString pty = QString::fromStdString(ptyName);
    entry(pty)->trigger();
    EXPECT_EQ(ptyName + "\n4800", usbKey());
    close(ptyMaster);
    ptyMaster = -1;
    EXPECT_TRUE(waitUntil([] { return checkedEntries() == QStringList({"Off", "4800 Baud"}); }));
    EXPECT_EQ("Off\n4800", usbKey());
}
