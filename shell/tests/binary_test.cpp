/* binary_test.cpp - the tidewisp executable itself, started on a real X display (run under
 * xvfb-run) with a temporary home: its window is mapped, the shipped packs are installed in
 * the data folder, and its core serves the window's own page alone: that page's requests
 * drive it, a link opened in a browser or a local tool without the window's key does not.
 * A second start on the same home hands over to the first and ends. Its web engine's renderer
 * killed: the page comes back from the core, and after ends again and again it stays away. */
#include "shelltest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

/* The atom of name on display x, or XCB_ATOM_NONE. */
static xcb_atom_t atomOf(xcb_connection_t *x, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 1, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(reply);
    return atom;
}

/* true when a mapped top-level window of WM_CLASS "tidewisp" is on the display: with dialog, one
 * of window type dialog (a message box), else any; whose WM_NAME holds title when one is given. */
static bool tidewispWindowMapped(bool dialog, const std::string &title = "")
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x) != 0) {
        xcb_disconnect(x);
        return false;
    }
    xcb_atom_t typeAtom = atomOf(x, "_NET_WM_WINDOW_TYPE"), dialogAtom = atomOf(x, "_NET_WM_WINDOW_TYPE_DIALOG");
    bool found = false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
    if (tree != nullptr) {
        xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; i++) {
            xcb_get_property_reply_t *cls = xcb_get_property_reply(
                x, xcb_get_property(x, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
            xcb_get_property_reply_t *type = xcb_get_property_reply(
                x, xcb_get_property(x, 0, children[i], typeAtom, XCB_ATOM_ATOM, 0, 16), nullptr);
            xcb_get_property_reply_t *wmName = xcb_get_property_reply(
                x, xcb_get_property(x, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            xcb_get_window_attributes_reply_t *attr =
                xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
            if (cls != nullptr && attr != nullptr && type != nullptr && wmName != nullptr) {
                std::string name((const char *)xcb_get_property_value(cls), xcb_get_property_value_length(cls));
                std::string shown((const char *)xcb_get_property_value(wmName), xcb_get_property_value_length(wmName));
                bool isDialog = false;
                const xcb_atom_t *types = (const xcb_atom_t *)xcb_get_property_value(type);
                for (int t = 0; t < xcb_get_property_value_length(type) / 4; t++)
                    isDialog = isDialog || types[t] == dialogAtom;
                found = name.find("tidewisp") != std::string::npos && attr->map_state == XCB_MAP_STATE_VIEWABLE &&
                        (!dialog || isDialog) && shown.find(title) != std::string::npos;
            }
            free(cls);
            free(type);
            free(wmName);
            free(attr);
        }
        free(tree);
    }
    xcb_disconnect(x);
    return found;
}

static bool programWindowMapped(const std::string &title = "") { return tidewispWindowMapped(false, title); }

/* Ends the started program when the test ends, a failed assertion included, so no program is
 * left holding the core's port. */
struct ProgramGuard {
    pid_t pid;
    ~ProgramGuard()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

/* How a start differs from a user's plain start on a home. */
struct StartSetting {
    std::vector<std::pair<std::string, std::string>> env; /* set in the program's environment */
    std::vector<std::string> unset;                        /* removed from it */
    /* Mounted for the program alone (a mount namespace of its own, gone with it): a tmpfs of
     * that size ("3m") on the folder, or with "ro" the folder itself read-only. */
    std::vector<std::pair<std::string, std::string>> mounts;
    std::string cwd;     /* the folder it is started from; "" for the test's */
    bool capture = false; /* standard output and error into home/stdout and home/stderr */
};

/* A message box of a start that fails closes itself after this, so the tests can see it shown
 * and the program end. */
static const char TEST_MESSAGE_CLOSE_MS[] = "3000";

/* In the forked child, before exec: the mounts of how; false when one failed. */
static bool mountFor(const StartSetting &how)
{
    if (how.mounts.empty())
        return true;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const auto &m : how.mounts) {
        bool ok = m.second == "ro"
                      ? mount(m.first.c_str(), m.first.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                            mount(nullptr, m.first.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                      : mount("tmpfs", m.first.c_str(), "tmpfs", 0, ("size=" + m.second).c_str()) == 0;
        if (!ok)
            return false;
    }
    return true;
}

/* Starts the program with home as its home folder, and a temporary folder inside it, so what
 * a killed program leaves there (its local socket) goes with the home; returns its pid. */
static pid_t startProgram(const std::string &home, const StartSetting &how = {})
{
    std::string tmp = home + "/tmp";
    mkdir(tmp.c_str(), 0700);
    pid_t child = fork();
    if (child == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        for (const auto &e : how.env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        for (const std::string &name : how.unset)
            unsetenv(name.c_str());
        if (how.capture) {
            int out = open((home + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((home + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
        }
        if (!mountFor(how) || (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0))
            _exit(126);
        execl(TW_PROGRAM, TW_PROGRAM, (char *)nullptr);
        _exit(127);
    }
    return child;
}

/* Waits (at most timeoutMs, keeping the event loop running) for pid to end; its waitpid status,
 * or -1 when it still runs. While it runs, *boxShown becomes true once a message box of the
 * program is on the display. */
static int endStatus(pid_t pid, int timeoutMs, bool *boxShown = nullptr)
{
    int status = -1;
    waitUntil([&] {
        if (boxShown != nullptr && !*boxShown)
            *boxShown = tidewispWindowMapped(true);
        return waitpid(pid, &status, WNOHANG) == pid;
    }, timeoutMs);
    return status;
}

/* Names and bytes of what is in folder ("" when it is empty or missing). */
static std::string folderListing(const std::string &folder)
{
    std::string names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names += std::string(e->d_name) + " ";
        closedir(d);
    }
    return names;
}

static std::string dataFolderOf(const TempDir &home) { return home.path() + "/.local/share/tidewisp"; }

/* What sql yields on the program's trip database (dbValue). */
static std::string tripValue(const std::string &dataFolder, const std::string &sql)
{
    return dbValue(dataFolder + "/tilecask.trip", sql);
}

static bool tripHasTable(const std::string &dataFolder, const std::string &name)
{
    return !tripValue(dataFolder, "SELECT name FROM sqlite_master WHERE name='" + name + "'").empty();
}

/* Listening TCP sockets on port 19999 on this machine (IPv4), from the kernel's table. */
static int listenersOn19999()
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    int count = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        char local[64] = "", remote[64] = "", state[8] = "";
        if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) == 3 &&
            std::string(local).size() > 5 && std::string(local).substr(std::string(local).size() - 5) == ":4E1F" &&
            std::string(state) == "0A")
            count++;
    }
    return count;
}

TEST(Executable, StartsWithWindowPacksAndServer)
{
    TempDir home;
    pid_t child = startProgram(home.path());
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    Reply answer;
    bool exited = false;
    waitUntil([&] {
        exited = waitpid(child, nullptr, WNOHANG) == child;
        if (!exited)
            answer = httpGet(19999, "/hostversion");
        return exited || answer.valid;
    }, 60000);
    ASSERT_FALSE(exited);
    ASSERT_TRUE(answer.valid);
    /* The core runs, and serves the window's own requests only. */
    EXPECT_EQ("403 Forbidden", answer.status);
    EXPECT_EQ("", answer.body);

    std::string data = dataFolderOf(home);
    EXPECT_EQ("M.1.16.568", readFile(data + "/version.key"));
    EXPECT_EQ(readFile(TW_APP_PACK_FILE), readFile(data + "/A000001.tilecask"));
    EXPECT_EQ(readFile(TW_CHART_PACK_FILE), readFile(data + "/A000002.tilecask"));
    EXPECT_EQ("Off\n4800", readFile(data + "/usbport.key"));

    EXPECT_TRUE(waitUntil([] { return programWindowMapped(); }, 30000));
}

/* A page that reports what it was served into the trip database through the core's own SQL
 * route, then keeps adding a "beat" row: the view's requests are the only ones with the key. */
static const char TEST_PAGE[] =
    "<!DOCTYPE html><html><body><p>test page</p><script>"
    "function sql(s){return fetch('/UexecSql',{method:'POST',body:s}).then(function(r){return r.text();});}"
    "function keep(k,v){return sql(\"INSERT INTO pagerun VALUES('\"+k+\"','\"+String(v).replace(/'/g,\"''\")+\"')\");}"
    "sql('CREATE TABLE IF NOT EXISTS pagerun(k TEXT, v TEXT)')"
    ".then(function(){return fetch('/app/tilecask.html');})"
    ".then(function(r){return keep('pagestatus',r.status);})"
    ".then(function(){return fetch('/hostversion');})"
    ".then(function(r){return r.text();})"
    ".then(function(t){return keep('hostversion',t);})"
    ".then(function(){setInterval(function(){keep('beat','');},200);});"
    "</script></body></html>";

/* A home whose data folder is already installed (stamp and both packs), the application pack
 * holding page (TEST_PAGE unless given), so the program starts on it without installing the
 * shipped packs. */
static void makeTestPageHome(const TempDir &home, const std::string &page = TEST_PAGE)
{
    std::string data = dataFolderOf(home);
    ASSERT_EQ(0, system(("mkdir -p '" + data + "'").c_str()));
    writeFile(data + "/version.key", "M.1.16.568");
    std::string quoted;
    for (char c : page)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    makeDb(data + "/A000001.tilecask", "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                                       "CREATE INDEX i_kv_lk ON kvt(l,k);"
                                       "INSERT INTO kvt VALUES('/app/tilecask.html','" + quoted + "',1,'en');");
    writeFile(data + "/A000002.tilecask", readFile(TW_CHART_PACK_FILE));
}

static int beats(const std::string &data)
{
    return atoi(tripValue(data, "SELECT count(*) FROM pagerun WHERE k='beat'").c_str());
}

/* Waits (at most timeoutMs) for the test page of program pid to add a beat past `after`;
 * false when none came or the program ended first. */
static bool pageBeatsPast(pid_t pid, const std::string &data, int after, int timeoutMs = 60000)
{
    waitUntil([&] { return beats(data) > after || waitpid(pid, nullptr, WNOHANG) == pid; }, timeoutMs);
    return beats(data) > after;
}

/* Each test starts from a fresh home on the test page (makeTestPageHome). */
class TestPageHome : public testing::Test
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeTestPageHome(home)); }
    TempDir home;
    const std::string data = dataFolderOf(home);
};

static const char *chromium()
{
    static const char *const candidates[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser"};
    for (const char *c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return nullptr;
}

/* Headless Chromium opening url itself, as a link clicked in a mail or typed: a top-level
 * navigation with no Origin and "Sec-Fetch-Site: none". */
static std::string browserOpens(const std::string &url)
{
    return std::string("timeout 60 ") + chromium() +
           " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
           " --disable-component-update --disable-sync --virtual-time-budget=3000" +
           (geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=\"$PROFILE\" --dump-dom '" + url + "'";
}

TEST_F(TestPageHome, OnlyTheWindowsOwnPageDrivesTheCore)
{
    pid_t child = startProgram(home.path());
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    ASSERT_TRUE(pageBeatsPast(child, data, 0)) << "the page's own requests did not reach the trip database";

    std::string version = tripValue(data, "SELECT v FROM pagerun WHERE k='hostversion'");
    EXPECT_NE(std::string::npos, version.find("\"appname\":\"tidewisp\"")) << version;
    EXPECT_NE(std::string::npos, version.find("\"device\":\"M|")) << version;
    EXPECT_NE(std::string::npos, version.find("\"hostversion\":\"M.1.16.568\"")) << version;
    EXPECT_EQ("200", tripValue(data, "SELECT v FROM pagerun WHERE k='pagestatus'"));
    EXPECT_EQ("M.1.16.568", readFile(data + "/version.key")); /* nothing was installed */

    struct Row {
        const char *name, *table;
        std::string command;
    };
    const std::string core = "http://127.0.0.1:19999/UexecSql/CREATE%20TABLE%20";
    std::vector<Row> outside = {
        {"curl without the key", "bycurl", "curl -s -m 10 -o /dev/null '" + core + "bycurl(x)'"},
        {"curl as a typed address", "bytyped", "curl -s -m 10 -o /dev/null -H 'Sec-Fetch-Site: none' '" + core +
                                                   "bytyped(x)'"},
        {"curl with a guessed key", "byguess", "curl -s -m 10 -o /dev/null -H 'X-Tidewisp-Key: " +
                                                   std::string(32, '0') + "' '" + core + "byguess(x)'"},
    };
    if (chromium() != nullptr)
        outside.push_back({"a browser opening the link", "bybrowser", browserOpens(core + "bybrowser(x)")});
    else
        ADD_FAILURE() << "no Chromium installed (tools/deps.sh installs it)";
    for (const Row &r : outside) {
        SCOPED_TRACE(r.name);
        TempDir profile;
        setenv("PROFILE", profile.path().c_str(), 1);
        int rc = system((r.command + " < /dev/null > /dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(rc)) << r.command;
        EXPECT_FALSE(tripHasTable(data, r.table));
    }
    unsetenv("PROFILE");
    EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG)); /* still running */
}

/* One program per data folder: a second start on the same home hands over to the running
 * program and ends, starting no core and installing nothing; the first goes on serving. */
TEST_F(TestPageHome, SecondStartOnTheSameHomeEnds)
{
    std::string pack = readFile(data + "/A000001.tilecask");
    pid_t first = startProgram(home.path());
    ASSERT_GE(first, 0);
    ProgramGuard firstGuard{first};
    ASSERT_TRUE(pageBeatsPast(first, data, 0));
    ASSERT_EQ(1, listenersOn19999());

    pid_t second = startProgram(home.path());
    ASSERT_GE(second, 0);
    ProgramGuard secondGuard{second};
    int status = -1;
    EXPECT_TRUE(waitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 5000))
        << "the second start is still running";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    EXPECT_EQ(0, waitpid(first, nullptr, WNOHANG)); /* the first still runs */
    EXPECT_EQ(1, listenersOn19999());
    EXPECT_EQ(pack, readFile(data + "/A000001.tilecask")); /* nothing reinstalled */
    EXPECT_TRUE(pageBeatsPast(first, data, beats(data), 10000)) << "the first program's page stopped";
    EXPECT_TRUE(programWindowMapped());
}

/* A program killed outright leaves its lock file and socket behind; the next start takes the
 * folder over and serves its page. */
TEST_F(TestPageHome, StartAfterACrashTakesTheFolderOver)
{
    pid_t crashed = startProgram(home.path());
    ASSERT_GE(crashed, 0);
    ProgramGuard crashedGuard{crashed};
    ASSERT_TRUE(pageBeatsPast(crashed, data, 0));
    kill(crashed, SIGKILL);
    waitpid(crashed, nullptr, 0);
    ASSERT_TRUE(fileExists(data + "/tidewisp.lock"));
    ASSERT_TRUE(waitUntil([] { return listenersOn19999() == 0; }, 10000));

    int before = beats(data);
    pid_t next = startProgram(home.path());
    ASSERT_GE(next, 0);
    ProgramGuard nextGuard{next};
    EXPECT_TRUE(pageBeatsPast(next, data, before));
    EXPECT_EQ(0, waitpid(next, nullptr, WNOHANG));
}

/* A page that points the NMEA client at a TCP source on port PORT, keeps the reply of a SQL
 * query with REAL cells, then keeps the host-state document every 300 ms. */
static const char LOCALE_PAGE[] =
    "<!DOCTYPE html><html><body><p>locale page</p><script>"
    "function sql(s){return fetch('/UexecSql',{method:'POST',body:s}).then(function(r){return r.text();});}"
    "function keep(k,v){return sql(\"INSERT INTO pagerun VALUES('\"+k+\"','\"+String(v).replace(/'/g,\"''\")+\"')\");}"
    "sql('CREATE TABLE IF NOT EXISTS pagerun(k TEXT, v TEXT)')"
    ".then(function(){return fetch('/setNmeaMode/0/1/1/127.0.0.1/PORT/0');})"
    ".then(function(){return sql('SELECT 0.5, 49.274167');})"
    ".then(function(t){return keep('sql',t);})"
    ".then(function(){setInterval(function(){"
    "fetch('/getSetHostStat/60/1/1/0',{method:'POST',body:'*'})"
    ".then(function(r){return r.text();}).then(function(t){keep('host',t);});},300);});"
    "</script></body></html>";

/* The program as a German or French user starts it: the toolkit takes the decimal comma from
 * LANG, and the page must still get JSON with the numbers the receiver sent, and the track the
 * position it sent. */
TEST(Executable, NumbersAsSentUnderTheUsersLanguage)
{
    const char *const langs[] = {"C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    const std::string rmc = "$GPRMC,120000,A,4916.45,N,12311.12,W,005.5,054.7,191226,,,A*00\r\n";
    for (const char *lang : langs) {
        SCOPED_TRACE(lang);
        int feedPort = 0;
        int feed = loopbackListener(1, &feedPort);
        ASSERT_GE(feed, 0);
        std::string page = LOCALE_PAGE;
        page.replace(page.find("PORT"), 4, std::to_string(feedPort));
        TempDir home;
        ASSERT_NO_FATAL_FAILURE(makeTestPageHome(home, page));
        std::string data = dataFolderOf(home);
        StartSetting how;
        how.env = {{"LANG", lang}};
        how.unset = {"LC_ALL"};
        pid_t child = startProgram(home.path(), how);
        ASSERT_GE(child, 0);
        ProgramGuard guard{child};

        int source = -1;
        EXPECT_TRUE(waitUntil([&] {
            struct pollfd p = {feed, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                source = accept(feed, nullptr, nullptr);
            return source >= 0 || waitpid(child, nullptr, WNOHANG) == child;
        }, 60000)) << "the page did not start the NMEA client";
        ASSERT_GE(source, 0);
        const std::string lastHost = "SELECT v FROM pagerun WHERE k='host' ORDER BY rowid DESC LIMIT 1";
        QJsonObject host;
        waitUntil([&] {
            send(source, rmc.data(), rmc.size(), MSG_NOSIGNAL);
            QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(tripValue(data, lastHost)));
            host = doc.object();
            return doc.isObject() && host.value("fix").toInt() == 1 && !host.value("track").toArray().isEmpty();
        }, 20000);
        close(source);
        close(feed);

        std::string text = tripValue(data, lastHost);
        ASSERT_FALSE(host.isEmpty()) << "not JSON: " << text;
        EXPECT_EQ(1, host.value("fix").toInt()) << text;
        EXPECT_DOUBLE_EQ(49.274167, host.value("latY").toDouble()) << text;
        EXPECT_DOUBLE_EQ(-123.185333, host.value("lonX").toDouble()) << text;
        EXPECT_DOUBLE_EQ(55, host.value("cog").toDouble()) << text;
        EXPECT_DOUBLE_EQ(2.8, host.value("sog").toDouble()) << text;
        QJsonArray row = host.value("track").toArray().at(0).toArray();
        EXPECT_DOUBLE_EQ(-123.185333, row.at(0).toDouble()) << text;
        EXPECT_DOUBLE_EQ(49.274167, row.at(1).toDouble()) << text;
        EXPECT_EQ("49.2741666666667", tripValue(data, "SELECT printf('%.13f', y) FROM log WHERE t=1 LIMIT 1"));

        std::string sql = tripValue(data, "SELECT v FROM pagerun WHERE k='sql'");
        QJsonArray cells = QJsonDocument::fromJson(QByteArray::fromStdString(sql)).array().at(0).toArray();
        ASSERT_EQ(2, cells.size()) << sql;
        EXPECT_DOUBLE_EQ(0.5, cells.at(0).toDouble()) << sql;
        EXPECT_DOUBLE_EQ(49.274167, cells.at(1).toDouble()) << sql;
    }
}

/* A page that, each time it is loaded, records how it came (navigation type and the bytes
 * its load moved, 0 when it came from the cache) and the core's answer to its own fetch of
 * the host state, as the chart page polls it. */
static const char HOST_STATE_PAGE[] =
    "<!DOCTYPE html><html><body><p>host state page</p><script>"
    "function sql(s){return fetch('/UexecSql',{method:'POST',body:s}).then(function(r){return r.text();});}"
    "function keep(k,v){return sql(\"INSERT INTO pagerun VALUES('\"+k+\"','\"+String(v).replace(/'/g,\"''\")+\"')\");}"
    "var how=performance.getEntriesByType('navigation')[0];"
    "sql('CREATE TABLE IF NOT EXISTS pagerun(k TEXT, v TEXT)')"
    ".then(function(){return keep('load',how.type+' '+how.transferSize);})"
    ".then(function(){return fetch('/getSetHostStat/60/50/1/4294967295',{method:'POST',body:'*'});})"
    ".then(function(r){return r.text().then(function(t){return keep('hoststat',r.status+' '+t);});});"
    "</script></body></html>";

/* Each test starts from a fresh home on HOST_STATE_PAGE. */
class HostStatePageHome : public testing::Test
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeTestPageHome(home, HOST_STATE_PAGE)); }
    TempDir home;
    const std::string data = dataFolderOf(home);

    /* Host-state answers the page recorded so far: one per load. */
    int pageLoads() { return atoi(tripValue(data, "SELECT count(*) FROM pagerun WHERE k='hoststat'").c_str()); }
    std::string lastRow(const char *k)
    {
        return tripValue(data, std::string("SELECT v FROM pagerun WHERE k='") + k + "' ORDER BY rowid DESC LIMIT 1");
    }
};

/* The parent pid and the executable's path of process pid; 0 and "" when it has gone. */
static pid_t parentOf(pid_t pid, std::string *exe = nullptr)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')'); /* the command name may hold blanks and parentheses */
    int ppid = 0;
    if (close == std::string::npos || sscanf(text.c_str() + close + 1, " %*c %d", &ppid) != 1)
        return 0;
    if (exe != nullptr) {
        char path[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
        exe->assign(path, n > 0 ? (size_t)n : 0);
    }
    return ppid;
}

static bool isWebEngineHelper(pid_t pid)
{
    std::string exe;
    return parentOf(pid, &exe) != 0 && exe.find("QtWebEngineProcess") != std::string::npos;
}

/* The renderer processes of program: the web engine forks them from its zygote helper, so
 * they are helpers whose parent is a helper of the program. */
static std::vector<pid_t> renderersOf(pid_t program)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *e = readdir(proc)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || !isWebEngineHelper(pid))
            continue;
        pid_t zygote = parentOf(pid);
        if (isWebEngineHelper(zygote) && parentOf(zygote) == program)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

/* Waits (at most timeoutMs) for program's one renderer other than `not`; 0 when none came. */
static pid_t rendererBesides(pid_t program, pid_t notThis, int timeoutMs)
{
    pid_t found = 0;
    waitUntil([&] {
        std::vector<pid_t> now = renderersOf(program);
        found = now.size() == 1 && now[0] != notThis ? now[0] : 0;
        return found != 0;
    }, timeoutMs);
    return found;
}

/* The renderer ended as the kernel's out-of-memory killer ends it: within 5 s the page is
 * loaded again from the core and its own fetch of the host state is answered. */
TEST_F(HostStatePageHome, KilledRendererLoadsThePageAgain)
{
    pid_t child = startProgram(home.path());
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    ASSERT_TRUE(waitUntil([&] { return pageLoads() > 0 || waitpid(child, nullptr, WNOHANG) == child; }, 60000));
    ASSERT_EQ(1, pageLoads());
    pid_t renderer = rendererBesides(child, 0, 10000);
    ASSERT_NE(0, renderer);

    ASSERT_EQ(0, kill(renderer, SIGKILL));
    EXPECT_TRUE(waitUntil([&] { return pageLoads() > 1; }, 5000)) << "the page did not come back within 5 s";
    EXPECT_EQ(2, pageLoads());
    std::string how = lastRow("load");
    EXPECT_EQ("reload", how.substr(0, how.find(' '))) << how;
    EXPECT_GT(atoi(how.substr(how.find(' ') + 1).c_str()), 0) << "the page came from the cache, not the core";
    std::string state = lastRow("hoststat");
    EXPECT_EQ("200 {", state.substr(0, 5)) << state;
    EXPECT_NE(std::string::npos, state.find("\"nmea_stat\":")) << state;
    EXPECT_NE(0, rendererBesides(child, renderer, 1000));
    EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG));
}

/* A renderer that dies again and again: after the third end in quick succession no renderer
 * is started again and the page stays away (the notice shows instead), while the program and
 * its core go on. */
TEST_F(HostStatePageHome, RendererEndingAgainAndAgainStopsReloading)
{
    pid_t child = startProgram(home.path());
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    ASSERT_TRUE(waitUntil([&] { return pageLoads() > 0 || waitpid(child, nullptr, WNOHANG) == child; }, 60000));
    pid_t renderer = 0;
    for (int end = 1; end <= 3; end++) {
        SCOPED_TRACE("end " + std::to_string(end));
        renderer = rendererBesides(child, renderer, 5000);
        ASSERT_NE(0, renderer);
        ASSERT_TRUE(waitUntil([&] { return pageLoads() >= end; }, 5000));
        ASSERT_EQ(0, kill(renderer, SIGKILL));
    }
    /* Several times the reload delay: no renderer and no load came meanwhile. */
    QTest::qWait(4000);
    EXPECT_TRUE(renderersOf(child).empty());
    EXPECT_EQ(3, pageLoads());
    EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG));
    EXPECT_TRUE(programWindowMapped());
    /* The core goes on answering (refusing this request without the window's key). */
    EXPECT_EQ("403 Forbidden", httpGet(19999, "/hostversion").status);
}

/* ---------------------------------------------------------------- starts that cannot run */

/* Every start below that cannot run ends with status 1 after saying why on standard error (and,
 * where a display is, in a message box), writes nothing outside its data folder, and loads no
 * page. */

/* The program's standard error or output of a start made with capture. */
static std::string startOutput(const TempDir &home, const char *which) { return readFile(home.file(which)); }

/* A start that shows its message and ends: capture, the start folder home/start, the box closing
 * itself. */
static StartSetting failingStart(const TempDir &home)
{
    StartSetting how;
    how.capture = true;
    how.cwd = home.file("start");
    mkdir(how.cwd.c_str(), 0700);
    how.env.push_back({"TW_MESSAGE_CLOSE_MS", TEST_MESSAGE_CLOSE_MS});
    return how;
}

/* Checks what a failing start did: status 1, each of says on its standard error, a message box
 * shown (or not, without a display), nothing in the folder it was started from. */
static void expectToldWhy(const TempDir &home, int status, bool boxShown, bool box,
                          const std::vector<std::string> &says)
{
    std::string err = startOutput(home, "stderr");
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << err;
    EXPECT_EQ(1, WEXITSTATUS(status)) << err;
    for (const std::string &text : says)
        EXPECT_NE(std::string::npos, err.find(text)) << "no \"" << text << "\" in:\n" << err;
    EXPECT_EQ(box, boxShown);
    EXPECT_EQ("", folderListing(home.file("start")));
}

/* The shipped packs' size as the message gives it: MB with one decimal. */
static std::string packsNeed()
{
    char text[32];
    double bytes = (double)readFile(TW_APP_PACK_FILE).size() + (double)readFile(TW_CHART_PACK_FILE).size();
    snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

TEST(StartFailure, FolderAndDisplayProblemsAreTold)
{
    /* Prepares the home and the start; returns what the message must name. */
    using Prepare = std::function<std::vector<std::string>(const TempDir &home, StartSetting &how)>;
    struct Row {
        const char *name;
        Prepare prepare;
        bool box;
    };
    /* The data folder on a tmpfs of size: room for the folder's files, not for the packs. */
    auto dataFolderOnADiskOf = [](const char *size) -> Prepare {
        return [size](const TempDir &home, StartSetting &how) {
            std::string data = dataFolderOf(home);
            EXPECT_EQ(0, system(("mkdir -p '" + data + "'").c_str()));
            how.mounts.push_back({data, size});
            return std::vector<std::string>{data, "not enough space", "need " + packsNeed()};
        };
    };
    const Row rows[] = {
        {"read-only data folder with a lock left in it",
         [](const TempDir &home, StartSetting &how) {
             std::string data = dataFolderOf(home);
             EXPECT_EQ(0, system(("mkdir -p '" + data + "'").c_str()));
             writeFile(data + "/version.key", "M.1.16.568");
             /* left by a program ended by SIGTERM at a logout */
             writeFile(data + "/tidewisp.lock", "999999\ntidewisp\n" + QSysInfo::machineHostName().toStdString() + "\n");
             how.mounts.push_back({data, "ro"});
             return std::vector<std::string>{data, "Read-only file system"};
         },
         true},
        {"read-only XDG_DATA_HOME",
         [](const TempDir &home, StartSetting &how) {
             std::string xdg = home.file("xdg");
             mkdir(xdg.c_str(), 0700);
             how.env.push_back({"XDG_DATA_HOME", xdg});
             how.mounts.push_back({xdg, "ro"});
             return std::vector<std::string>{xdg + "/tidewisp", "Read-only file system"};
         },
         true},
        {"data folder on a disk of 3 MB", dataFolderOnADiskOf("3m"), true},
        {"data folder on a disk of 16 KB", dataFolderOnADiskOf("16k"), true},
        {"no display",
         [](const TempDir &, StartSetting &how) {
             how.unset = {"DISPLAY", "QT_QPA_PLATFORM"};
             return std::vector<std::string>{"DISPLAY is not set", "xvfb-run"};
         },
         false},
        {"a display that does not answer",
         [](const TempDir &, StartSetting &how) {
             how.unset = {"QT_QPA_PLATFORM"};
             how.env.push_back({"DISPLAY", ":97"});
             return std::vector<std::string>{"DISPLAY (:97)", "xvfb-run"};
         },
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir home;
        StartSetting how = failingStart(home);
        std::vector<std::string> says = r.prepare(home, how);
        std::string before = folderListing(dataFolderOf(home));
        pid_t child = startProgram(home.path(), how);
        ASSERT_GE(child, 0);
        ProgramGuard guard{child};
        bool boxShown = false;
        int status = endStatus(child, 60000, &boxShown);
        expectToldWhy(home, status, boxShown, r.box, says);
        EXPECT_EQ(before, folderListing(dataFolderOf(home))); /* what the test itself sees there */
        EXPECT_EQ("", folderListing(home.file("xdg")));
    }
}

/* A server of another program on 127.0.0.1:19999 that keeps every connection it gets. */
class PortHolder
{
public:
    PortHolder()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(19999);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd_, 16) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~PortHolder()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int connections() const { return connections_; }

private:
    /* Takes connections until the destructor, each with whatever it sends within 1 s. */
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            connections_++;
            struct timeval tv = {1, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char request[4096];
            ssize_t n = recv(c, request, sizeof request - 1, 0);
            if (n > 0) {
                request[n] = '\0';
                fprintf(stderr, "the other program's server got: %s\n", request);
            }
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

/* Another program holds the core's port: the window shows nothing of it and sends it nothing
 * (no page, so this run's key goes nowhere). */
TEST(StartFailure, PortHeldByAnotherProgram)
{
    PortHolder other;
    ASSERT_TRUE(other.ok()) << "port 19999 is taken here already";
    TempDir home;
    pid_t child = startProgram(home.path(), failingStart(home));
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    bool boxShown = false;
    int status = endStatus(child, 60000, &boxShown);
    expectToldWhy(home, status, boxShown, true, {"Port 19999 on this computer is in use by another program"});
    EXPECT_NE(std::string::npos, startOutput(home, "stdout").find("ERROR on binding"));
    EXPECT_EQ(0, other.connections());
}

/* Sends SIGCONT to a stopped program when the test ends, before its guard ends it. */
struct ContinueGuard {
    pid_t pid;
    ~ContinueGuard() { kill(pid, SIGCONT); }
};

/* A first program that does not respond (stopped): a second start says so, with its process id,
 * instead of ending as if it had handed over; the first goes on once it runs again. */
TEST_F(TestPageHome, SecondStartNamesAFirstThatDoesNotRespond)
{
    pid_t first = startProgram(home.path());
    ASSERT_GE(first, 0);
    ProgramGuard firstGuard{first};
    ASSERT_TRUE(pageBeatsPast(first, data, 0));
    ASSERT_EQ(0, kill(first, SIGSTOP));
    ContinueGuard continueFirst{first};

    pid_t second = startProgram(home.path(), failingStart(home));
    ASSERT_GE(second, 0);
    ProgramGuard secondGuard{second};
    bool boxShown = false;
    int status = endStatus(second, 60000, &boxShown);
    expectToldWhy(home, status, boxShown, true,
                  {"already runs for the data folder " + data, "does not respond", "process " + std::to_string(first)});

    kill(first, SIGCONT);
    EXPECT_TRUE(pageBeatsPast(first, data, beats(data), 20000)) << "the first program's page stopped";
    EXPECT_EQ(1, listenersOn19999());
}

/* A lock from a run killed on another computer, or before this one's host name changed, names
 * another host: nobody answers on the socket, so it is stale, and the start takes the folder. */
TEST_F(TestPageHome, LockOfAnotherHostIsTakenOver)
{
    struct Row {
        const char *name;
        bool hostName, hostId; /* lines of the lock rewritten */
    };
    const Row rows[] = {
        {"host name changed", true, false},
        {"restored from a backup of another machine", true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        pid_t killed = startProgram(home.path());
        ASSERT_GE(killed, 0);
        ProgramGuard killedGuard{killed};
        ASSERT_TRUE(pageBeatsPast(killed, data, beats(data)));
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        ASSERT_TRUE(waitUntil([] { return listenersOn19999() == 0; }, 10000));

        /* pid, program, host name, host id, boot id */
        std::string lock = readFile(data + "/tidewisp.lock");
        std::vector<std::string> lines;
        for (size_t from = 0, end; (end = lock.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(lock.substr(from, end - from));
        ASSERT_GE(lines.size(), 4u) << lock;
        if (r.hostName)
            lines[2] = "old-" + lines[2];
        if (r.hostId)
            lines[3] = std::string(lines[3].size(), '1');
        std::string changed;
        for (const std::string &line : lines)
            changed += line + "\n";
        writeFile(data + "/tidewisp.lock", changed);

        int before = beats(data);
        pid_t next = startProgram(home.path());
        ASSERT_GE(next, 0);
        ProgramGuard nextGuard{next};
        EXPECT_TRUE(pageBeatsPast(next, data, before)) << "the start did not take the folder";
        EXPECT_EQ(0, waitpid(next, nullptr, WNOHANG));
        kill(next, SIGTERM);
        waitpid(next, nullptr, 0);
    }
}

/* A trip database cut short between two starts: the program keeps it byte for byte beside a
 * new one, tells the user in a box over its window, and its page goes on writing into the new
 * database while the box is shown. The test page's application pack, other content than the
 * shipped one under the same name, is kept. */
TEST_F(TestPageHome, DamagedTripDatabaseIsSetAsideAndReplaced)
{
    std::string trip = data + "/tilecask.trip";
    ASSERT_NO_FATAL_FAILURE(makeTripDb(trip, 5000));
    ASSERT_NO_FATAL_FAILURE(cutToHalf(trip));
    std::string damaged = readFile(trip), pack = readFile(data + "/A000001.tilecask");
    pid_t child = startProgram(home.path());
    ASSERT_GE(child, 0);
    ProgramGuard guard{child};
    ASSERT_TRUE(pageBeatsPast(child, data, 0)) << "the page's requests did not reach the new trip database";

    std::string kept;
    if (DIR *d = opendir(data.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "tilecask.trip.damaged-", 22) == 0)
                kept = data + "/" + e->d_name;
        closedir(d);
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(damaged == readFile(kept)) << "the damaged file is not kept byte for byte";
    EXPECT_EQ("ok", tripValue(data, "PRAGMA quick_check"));
    EXPECT_GT(onDisk(trip, "SELECT count(*) FROM log"), 0);
    EXPECT_EQ(pack, readFile(data + "/A000001.tilecask"));

    EXPECT_TRUE(waitUntil([] { return programWindowMapped("Trip database replaced"); }, 30000));
    EXPECT_TRUE(pageBeatsPast(child, data, beats(data), 10000)) << "the page stopped while the box is shown";
    EXPECT_TRUE(programWindowMapped("Trip database replaced"));
    EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG));
}
