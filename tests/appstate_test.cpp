/* appstate_test.cpp - filling the core record (key-file cut rules, language fallback,
 * fields at their limits), and start-up on real data folders run in child processes:
 * schema creation, a second start, a missing application pack, a port already taken. */
#include "testutil.h"

#include "core/appstate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <dirent.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

// Checks two things: the record twApp, which appFillRecord fills inside this process, and the
// whole server, which CoreProcess runs on a data folder of its own. The AppRecord tests share the
// one twApp, so each of them calls appFillRecord before it reads a field. The AppStart tests make
// a fresh TempDir, start the server on it and judge it from outside: by its HTTP replies, its
// files, its exit status and its open descriptors. A server's port must be known before requests
// can be sent to it.
TEST(AppRecord, KeyFilesAndLanguages)
{
    // The expected values give the rules: alang holds at most three characters and skin at most
    // 31, a line feed counts as one of them, and reading stops after it. So "english" gives "eng",
    // while "fr\nde" gives "fr\n". An unknown language such as "xx" becomes "en" and leaves
    // alang.key unused.
    struct Row {
        const char *name, *lang;
        const char *alangKey; /* null: no file */
        const char *skinKey;
        const char *alang, *skin;
    } rows[] = {
        {"no key files", "en", nullptr, nullptr, "en", "Navy Blue"},
        {"alang.key fr", "en", "fr", nullptr, "fr", "Navy Blue"},
        {"unknown lang ignores the key file", "xx", "de", nullptr, "en", "Navy Blue"},
        {"line feed is kept", "en", "de\n", nullptr, "de\n", "Navy Blue"},
        {"seven letters cut to three", "en", "english", nullptr, "eng", "Navy Blue"},
        {"empty key file keeps the default", "de", "", "", "de", "Navy Blue"},
        {"only the first line", "en", "fr\nde", "Night\nDay", "fr\n", "Night\n"},
        {"skin of 40 characters cut to 31", "en", nullptr, "0123456789012345678901234567890123456789", "en",
         "0123456789012345678901234567890"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new folder for each row, so that no key file of an earlier row is found. twApp itself
        // carries over, so a field that was not refilled would show the previous row's value.
        TempDir dir;
        if (r.alangKey)
            writeFile(dir.file("alang.key"), r.alangKey);
        if (r.skinKey)
            writeFile(dir.file("skin.key"), r.skinKey);
        appFillRecord(r.lang, "dev", dir.path().c_str(), "tidewisp");
        EXPECT_STREQ(r.alang, twApp.alang);
        EXPECT_STREQ(r.skin, twApp.skin);
        // mlang is "de" in each row, whether the language passed is "en", "de" or unknown.
        EXPECT_STREQ("de", twApp.mlang);
        EXPECT_EQ(19999, twApp.port);
        EXPECT_STREQ("127.0.0.1", twApp.address);
        // The folder is passed without a closing slash; the record adds one and uses the same
        // folder for keys, packs and web files.
        EXPECT_EQ(dir.path() + "/", twApp.keyFolder);
        EXPECT_EQ(dir.path() + "/", twApp.packFolder);
        EXPECT_EQ(dir.path() + "/", twApp.webFolder);
        EXPECT_STREQ("", twApp.altPackFolder);
        EXPECT_STREQ("dev", twApp.device);
        EXPECT_STREQ("tidewisp", twApp.appname);
    }
}

TEST(AppRecord, FieldsAtTheirLimits)
{
    std::string folder(318, 'f');       /* + "/" fills 319 bytes */
    std::string tooLong(319, 'g');      /* + "/" would need 320 */
    std::string device(400, 'd');
    // The two rules differ: device and appname are cut from 400 to 319 characters, but a folder
    // must fit whole, slash included.
    appFillRecord("en", device.c_str(), folder.c_str(), device.c_str());
    EXPECT_EQ(folder + "/", twApp.packFolder);
    EXPECT_EQ(std::string(319, 'd'), twApp.device);
    EXPECT_EQ(std::string(319, 'd'), twApp.appname);
    // The call before left a valid packFolder, so the empty string expected next shows that the
    // field is really reset. A language argument of "english" gives "en", not the "eng" that a key
    // file would give.
    appFillRecord("english", "dev", tooLong.c_str(), "a");
    EXPECT_STREQ("", twApp.packFolder); /* an unusable folder stays empty, never a cut one */
    EXPECT_STREQ("en", twApp.alang);
}

TEST(AppRecord, KeyFileRoundTrip)
{
    TempDir dir;
    // Must come first: it sets the key folder in which the two regkey functions work.
    appFillRecord("en", "", dir.path().c_str(), "");
    twc_write_regkey("skin", "Dark Sea");
    EXPECT_EQ("Dark Sea", readFile(dir.file("skin.key")));
    // A missing key leaves the buffer as it was, so a caller can put its default there before
    // reading.
    char buf[32] = "unchanged";
    twc_read_regkey("missing", buf, sizeof buf);
    EXPECT_STREQ("unchanged", buf);
    twc_read_regkey("skin", buf, sizeof buf);
    EXPECT_STREQ("Dark Sea", buf);
}

/* ---------------------------------------------------------------- start-up in a child */

namespace {
// Lists the names of all tables and indexes in the file, sorted, each followed by a blank. Opening
// read-only means that a missing file is not created by the check itself.
std::string tripSchema(const std::string &file)
{
    sqlite3 *db = nullptr;
    std::string all;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        all += std::string((const char *)sqlite3_column_text(st, 0)) + " ";
    // Before the close, because sqlite3_close refuses a connection that still has an open
    // statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return all;
}
}

TEST(AppStart, SchemaOnFirstStartRowsKeptOnSecond)
{
    TempDir dir;
    {
        // The inner block limits the life of this CoreProcess, so it is gone before the file is
        // examined and before a second one starts on the same folder.
        CoreProcess core(dir.path(), 0);
        ASSERT_GT(core.port(), 0) << core.firstLine;
        EXPECT_EQ("200 OK", httpGet(core.port(), "/hostversion").status);
    }
    EXPECT_EQ("i_kv_lk i_log_t i_log_ts kvt log sqlite_sequence ", tripSchema(dir.file("tilecask.trip")));
    // Written between the two starts. If the second start made the tables anew, the SELECT at the
    // end would find no row.
    makeDb(dir.file("tilecask.trip"), "INSERT INTO log (ts,x,y,t,v) VALUES (1,2,3,1,'keep me')");
    {
        CoreProcess core(dir.path(), 0);
        ASSERT_GT(core.port(), 0);
        Reply r = httpPost(core.port(), "/UexecSql", "SELECT v FROM log");
        (void)r; /* the SQL route is another module's; the row itself is what matters here */
    }
    sqlite3 *db = nullptr;
    sqlite3_open(dir.file("tilecask.trip").c_str(), &db);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM log", -1, &st, nullptr);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_STREQ("keep me", (const char *)sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(AppStart, NoApplicationPackServesTheWebFolder)
{
    TempDir dir;
    writeFile(dir.file("tilecask.html"), "<p>from the folder</p>");
    CoreProcess core(dir.path(), 0);
    ASSERT_GT(core.port(), 0);
    Reply r = httpGet(core.port(), "/app/tilecask.html");
    EXPECT_EQ("200 OK", r.status);
    EXPECT_EQ("<p>from the folder</p>", r.body);
}

TEST(AppStart, PortTakenEndsStartUpInsteadOfHanging)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The port stays 0 from the memset, so bind picks a free one and getsockname below tells
    // which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, (struct sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(holder, 1));
    socklen_t len = sizeof a;
    getsockname(holder, (struct sockaddr *)&a, &len);
    TempDir dir;
    CoreProcess core(dir.path(), ntohs(a.sin_port));
    // The holder is closed only after this wait; closed earlier, it would free the port and the
    // child could start normally.
    int status = core.wait();
    close(holder);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)); /* corerun: the server never listened */
    EXPECT_NE(std::string::npos, core.firstLine.find("ERROR on binding")) << core.firstLine;
}

TEST(AppStart, QuitEndsServerAfterNextConnection)
{
    TempDir dir;
    CoreProcess core(dir.path(), 0);
    ASSERT_GT(core.port(), 0);
    {
        Client c(core.port());
        ASSERT_TRUE(c.send(getRequest("/quit!")));
        EXPECT_EQ("", c.readAll()); /* no reply, the connection ends */
    }
    // The request after /quit! is still answered in full; the server's end is awaited only after
    // it.
    EXPECT_EQ("200 OK", httpGet(core.port(), "/hostversion").status);
    int status = core.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    Client late(core.port());
    EXPECT_FALSE(late.ok());
}

namespace {
/* Descriptors the process pid holds open, or -1; *highest gets the largest number. */
int openFiles(pid_t pid, int *highest = nullptr)
{
    // Each entry is named after a descriptor number. The descriptor that opendir uses belongs to
    // the calling process, so it does not count for a child.
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0, top = -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        n++;
        top = atoi(e->d_name) > top ? atoi(e->d_name) : top;
    }
    closedir(d);
    if (highest)
        *highest = top;
    return n;
}
}

TEST(AppStart, ServerOutlivesRunningOutOfDescriptors)
{
    TempDir dir;
    CoreProcess core(dir.path(), 0);
    ASSERT_GT(core.port(), 0);
    int highest = -1;
    int base = openFiles(core.pid, &highest);
    ASSERT_GT(base, 0);
    /* Descriptor numbers must stay below the limit: room for a few more connections, then
     * the next accept fails with EMFILE while two more wait in the backlog. */
    int limit = highest + 4;
    // With descriptors 0 to 5 open, base is 6, highest 5, limit 9 and room 3: numbers 6, 7 and 8
    // are left. Gaps below highest add to room, since the lowest free number is given out first.
    int room = limit - base;
    struct rlimit old;
    ASSERT_EQ(0, prlimit(core.pid, RLIMIT_NOFILE, nullptr, &old));
    // The hard limit stays as it was, so the soft limit can be raised again later without
    // privileges.
    struct rlimit lim = {(rlim_t)limit, old.rlim_max};
    ASSERT_EQ(0, prlimit(core.pid, RLIMIT_NOFILE, &lim, nullptr));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < room + 2; i++) {
        held.push_back(std::make_unique<Client>(core.port(), 2000));
        // Holds for the last two clients as well, because the kernel completes a connection in the
        // backlog before the server accepts it.
        ASSERT_TRUE(held.back()->ok());
    }
    // The server accepts in its own time, so poll for up to 200 times 10 ms, about two seconds.
    for (int tries = 0; tries < 200 && openFiles(core.pid) < limit; tries++)
        usleep(10000);
    EXPECT_EQ(limit, openFiles(core.pid));
    held.clear(); /* their threads end and give the descriptors back */
    ASSERT_EQ(0, prlimit(core.pid, RLIMIT_NOFILE, &old, nullptr));
    EXPECT_EQ("200 OK", httpGet(core.port(), "/hostversion").status);
    // 0 means that the child has not changed state; had it ended, waitpid would return its pid.
    EXPECT_EQ(0, waitpid(core.pid, nullptr, WNOHANG)); /* still running */
}
