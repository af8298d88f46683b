/* packdb_test.cpp - pack slots switched while other threads serve from them: every request
 * answers from the pack open at that moment or with the no-pack reply, never from a closed
 * connection, and a switch is seen by the next request. Then, in corerun processes, a pack
 * the core holds answers every request: data folders whose names are awkward for a file
 * name URI, pack paths up to the switch's limit, the application pack deleted while open,
 * and a moment without descriptors. Run under ThreadSanitizer in CI. */
#include "testutil.h"

#include "core/content.h"
#include "core/packdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
/* A chart pack whose one tile holds the text "pack N". */
void makeChartPack(const std::string &file, int n)
{
    if (fileExists(file))
        return;
    makeDb(file, "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                 "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                 "INSERT INTO tiles VALUES (NULL, 7, 'pack " +
                     std::to_string(n) + "');");
}

TempDir &dir()
{
    static TempDir d;
    return d;
}

int corePort()
{
    static int port = startCore(dir().path());
    return port;
}
}

TEST(PackDb, SwitchIsSeenByTheNextRequest)
{
    int port = corePort();
    makeChartPack(dir().file("A000002.tilecask"), 2);
    makeChartPack(dir().file("A000003.tilecask"), 3);
    Client c(port);
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, dir().file("A000002.tilecask").c_str()));
    ASSERT_TRUE(c.send(getRequest("/getTileI/A2/7")));
    EXPECT_EQ("pack 2", parseReply(c.readReply()).body);
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, dir().file("A000003.tilecask").c_str()));
    ASSERT_TRUE(c.send(getRequest("/getTileI/A2/7")));
    EXPECT_EQ("pack 3", parseReply(c.readReply()).body); /* same connection thread */
    EXPECT_TRUE(packdbIsOpen(PACK_CHART));
    packdbClose(PACK_CHART);
    EXPECT_FALSE(packdbIsOpen(PACK_CHART));
    ASSERT_TRUE(c.send(getRequest("/getTileI/A2/7")));
    EXPECT_EQ("image/gif", parseReply(c.readReply()).contentType);
    EXPECT_NE(SQLITE_OK, packdbOpen(PACK_CHART, "/nonexistent/dir/A000004.tilecask"));
    EXPECT_FALSE(packdbIsOpen(PACK_CHART));
}

namespace {
/* Six keep-alive connections ask for tile 7 while switchOnce(k) runs 200 times; every reply
 * must be a pack's tile or the GIF. Returns how many were a pack's tile. */
template <typename Switch>
int hammerTiles(int port, Switch switchOnce)
{
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, bad{0}, tiles{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; i++)
        clients.emplace_back([&] {
            Client c(port);
            for (int k = 0; k < 400 && !stop; k++) {
                if (!c.send(getRequest("/getTileI/A2/7"))) {
                    bad++;
                    return;
                }
                Reply r = parseReply(c.readReply());
                bool fine = (r.contentType == "image/png" && r.body.compare(0, 5, "pack ") == 0) ||
                            r.contentType == "image/gif";
                if (!fine)
                    bad++;
                tiles += r.contentType == "image/png";
                served++;
            }
        });
    for (int k = 0; k < 200; k++) {
        switchOnce(k);
        usleep(500);
    }
    stop = true;
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(served.load(), 0);
    return tiles.load();
}
}

TEST(PackDb, TilesHammeredWhileSwitching)
{
    int port = corePort();
    for (int n = 2; n <= 4; n++)
        makeChartPack(dir().file("A00000" + std::to_string(n) + ".tilecask"), n);
    hammerTiles(port, [](int k) {
        int n = 2 + k % 3;
        if (k % 7 == 0)
            packdbClose(PACK_CHART);
        else
            packdbOpen(PACK_CHART, dir().file("A00000" + std::to_string(n) + ".tilecask").c_str());
    });
}

/* Each pack is opened under a name that is removed at once, so no connection thread can
 * open it itself: every tile goes through the slot's shared connection while switches
 * let go of it. */
TEST(PackDb, TilesThroughTheSharedConnectionWhileSwitching)
{
    int port = corePort();
    for (int n = 2; n <= 4; n++)
        makeChartPack(dir().file("A00000" + std::to_string(n) + ".tilecask"), n);
    std::string gone = dir().file("A000009.tilecask");
    int tiles = hammerTiles(port, [&](int k) {
        int n = 2 + k % 3;
        if (k % 7 == 0) {
            packdbClose(PACK_CHART);
            return;
        }
        ASSERT_EQ(0, link(dir().file("A00000" + std::to_string(n) + ".tilecask").c_str(), gone.c_str()));
        EXPECT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, gone.c_str()));
        unlink(gone.c_str());
    });
    EXPECT_GT(tiles, 0); /* the open packs did answer */
}

/* ---------------------------------------------------------------- packs held by corerun */

namespace {
const char APP_PAGE[] = "<p>from the pack</p>";

/* An application pack with the English page. */
void makeAppPack(const std::string &file)
{
    makeDb(file, "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                 "INSERT INTO kvt VALUES ('/app/tilecask.html', '" +
                     std::string(APP_PAGE) + "', 1, 'en');");
}

/* One request on a kept connection. */
Reply ask(Client &c, const std::string &path)
{
    if (!c.send(getRequest(path)))
        return Reply();
    return parseReply(c.readReply());
}

struct FolderCase {
    const char *name;
    const char *sub;  /* the data folder inside the temp folder; "" the temp folder itself */
    bool twoSlashes;  /* the core is given the folder with "//" in front, as HOME="/" gives */
    int packPathLen;  /* 0: the pack is A000002.tilecask; else a pack name that makes
                         packFolder + name this many bytes */
    bool opens;       /* the switch answers "000 " and tiles come from the pack */
};

const FolderCase kFolders[] = {
    {"data folder beginning with //", "", true, 0, true},
    {"folder with ? # and % in its name", "a?b#c%41d", false, 0, true},
    {"pack path of 300 bytes", "", false, 300, true},
    {"pack path of 319 bytes, the switch's limit", "", false, 319, true},
    {"pack path of 320 bytes names no file", "", false, 320, false},
};
/* Long pack paths sit in a data folder of this many bytes (its trip database path still
 * fits in 299). */
const size_t LONG_FOLDER_LEN = 199;
}

TEST(PackDbProcess, PackInAwkwardFolderAnswersEveryRequest)
{
    for (const FolderCase &row : kFolders) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        std::string folder = tmp.path();
        if (row.sub[0] != '\0')
            folder += "/" + std::string(row.sub);
        std::string packName = "A000002.tilecask";
        if (row.packPathLen > 0) {
            folder += "/" + std::string(LONG_FOLDER_LEN - folder.size() - 1, 'f');
            packName = std::string((size_t)row.packPathLen - LONG_FOLDER_LEN - 1 - 9, 'c') + ".tilecask";
        }
        ASSERT_TRUE(folder == tmp.path() || mkdir(folder.c_str(), 0755) == 0) << folder;
        std::string pack = folder + "/" + packName, app = folder + "/A000001.tilecask";
        if (row.packPathLen > 0) {
            ASSERT_EQ((size_t)row.packPathLen, pack.size());
        }
        makeChartPack(pack, 2);
        makeAppPack(app);

        CoreProcess core(row.twoSlashes ? "/" + folder : folder, 0);
        ASSERT_GT(core.port(), 0) << core.firstLine();
        Client c(core.port());
        Reply sw = ask(c, "/getSetState/chartdb=" + packName);
        EXPECT_EQ(row.opens ? "000 " : "500 ", sw.body.substr(0, 4)) << sw.body;
        Reply tile = ask(c, "/getTileI/A000002/7");
        if (!row.opens) {
            EXPECT_EQ("image/gif", tile.contentType);
            continue;
        }
        EXPECT_EQ("image/png", tile.contentType);
        EXPECT_EQ("pack 2", tile.body);
        Reply page = ask(c, "/app/tilecask.html");
        EXPECT_EQ("200 OK", page.status);
        EXPECT_EQ(APP_PAGE, page.body);
        /* The slot's own connection and this connection's: tiles do not queue on one. */
        EXPECT_EQ(2, openFilesOn(core.pid(), pack));
        EXPECT_EQ(2, openFilesOn(core.pid(), app));
    }
}

TEST(PackDbProcess, DeletedApplicationPackStillAnswers)
{
    TempDir dir;
    makeAppPack(dir.file("A000001.tilecask"));
    CoreProcess core(dir.path(), 0);
    ASSERT_GT(core.port(), 0) << core.firstLine();
    Client first(core.port());
    EXPECT_EQ(APP_PAGE, ask(first, "/app/tilecask.html").body);
    EXPECT_EQ("000 ", ask(first, "/getSetState/delchartdb=A000001.tilecask").body.substr(0, 4));
    ASSERT_FALSE(fileExists(dir.file("A000001.tilecask")));

    Client later(core.port()); /* a thread that can no longer open the file itself */
    Reply page = ask(later, "/app/tilecask.html");
    EXPECT_EQ("200 OK", page.status);
    EXPECT_EQ(APP_PAGE, page.body);
    /* Answered by the pack, never by the data folder's files. */
    Reply trip = ask(later, "/app/tilecask.trip");
    EXPECT_EQ("404 File not found", trip.status);
    EXPECT_EQ("File not found (en): /app/tilecask.trip", trip.body);
    EXPECT_EQ(APP_PAGE, ask(first, "/app/tilecask.html").body);
}

TEST(PackDbProcess, DescriptorShortageIsNotRemembered)
{
    TempDir dir;
    std::string pack = dir.file("A000002.tilecask");
    makeChartPack(pack, 2);
    CoreProcess core(dir.path(), 0);
    ASSERT_GT(core.port(), 0) << core.firstLine();
    Client kept(core.port());
    /* The slot opens the pack; this connection's thread has no connection of its own yet. */
    ASSERT_EQ("000 ", ask(kept, "/getSetState/chartdb=A000002.tilecask").body.substr(0, 4));
    ASSERT_EQ(1, openFilesOn(core.pid(), pack));

    /* As `ulimit -n`: a limit just above the descriptors in use, then connections that take
     * every one left, with two more waiting in the backlog. */
    int highest = -1;
    int base = openFiles(core.pid(), &highest);
    ASSERT_GT(base, 0);
    int limit = highest + 4;
    struct rlimit old;
    ASSERT_EQ(0, prlimit(core.pid(), RLIMIT_NOFILE, nullptr, &old));
    struct rlimit low = {(rlim_t)limit, old.rlim_max};
    ASSERT_EQ(0, prlimit(core.pid(), RLIMIT_NOFILE, &low, nullptr));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < limit - base + 2; i++) {
        held.push_back(std::make_unique<Client>(core.port(), 2000));
        ASSERT_TRUE(held.back()->ok());
    }
    for (int tries = 0; tries < 200 && openFiles(core.pid()) < limit; tries++)
        usleep(10000);
    ASSERT_EQ(limit, openFiles(core.pid()));

    Reply during = ask(kept, "/getTileI/A000002/7");
    EXPECT_EQ("image/png", during.contentType);
    EXPECT_EQ("pack 2", during.body);
    EXPECT_EQ("[\n[1]\n]", ask(kept, "/MexecSql/SELECT%20count(*)%20FROM%20tiles").body);
    EXPECT_EQ(1, openFilesOn(core.pid(), pack)); /* answered through the slot's connection */

    held.clear();
    ASSERT_EQ(0, prlimit(core.pid(), RLIMIT_NOFILE, &old, nullptr));
    for (int tries = 0; tries < 200 && openFiles(core.pid()) > base; tries++)
        usleep(10000);
    Reply after = ask(kept, "/getTileI/A000002/7");
    EXPECT_EQ("image/png", after.contentType);
    EXPECT_EQ("pack 2", after.body);
    EXPECT_EQ(2, openFilesOn(core.pid(), pack)); /* the thread's own connection again */
}
