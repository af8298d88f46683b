/* switch_concurrency_test.cpp - tiles and SQL on several keep-alive connections while another
 * connection switches chart packs, deletes them and switches languages and skin. Every reply
 * must be whole and one of the answers a pack (or no pack) gives; run under ThreadSanitizer
 * it also shows that no thread uses a connection another one closed, and no field is raced. */
#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kTileWorkers = 4;
const int kSqlWorkers = 2;
const int kRequests = 120;  /* per worker */
const int kSwitches = 40;   /* rounds of the switching connection */

/* Pack n: tile 5 holds "\x89PNG" and the byte n. */
void makePack(const std::string &file, int n)
{
    unlink(file.c_str());
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", n);
    makeDb(file, "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                 "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                 "INSERT INTO tiles VALUES (NULL, 5, X'89504E47" + std::string(hex) + "');");
}

bool isPackTile(const Reply &r)
{
    if (r.contentType != "image/png" || r.body.size() != 5 || r.body.compare(0, 4, "\x89PNG") != 0)
        return false;
    return r.body[4] >= 2 && r.body[4] <= 5;
}

bool isGif(const Reply &r) { return r.contentType == "image/gif" && r.body.size() == 35; }

} // namespace

TEST(SwitchConcurrency, TilesAndSqlWhilePacksSwitch)
{
    TempDir dir;
    for (int n = 2; n <= 4; n++)
        makePack(dir.file("A00000" + std::to_string(n) + ".tilecask"), n);
    int port = startCore(dir.path());
    ASSERT_GT(port, 0);
    ASSERT_EQ("OK", httpPost(port, "/UexecSql", "CREATE TABLE seen (w INTEGER, i INTEGER)").body);

    std::atomic<int> bad{0}, tiles{0}, gifs{0};
    std::atomic<bool> switching{true};
    std::vector<std::thread> threads;

    for (int w = 0; w < kTileWorkers; w++)
        threads.emplace_back([&] {
            Client c(port);
            for (int i = 0; i < kRequests; i++) {
                if (!c.send(getRequest("/getTileI/A000002/5"))) {
                    bad++;
                    return;
                }
                Reply r = parseReply(c.readReply());
                if (isPackTile(r))
                    tiles++;
                else if (isGif(r))
                    gifs++;
                else
                    bad++;
            }
        });

    for (int w = 0; w < kSqlWorkers; w++)
        threads.emplace_back([&, w] {
            Client c(port);
            for (int i = 0; i < kRequests; i++) {
                /* The chart pack: one row, or no pack open at this moment. */
                c.send(postRequest("/MexecSql", "SELECT count(*) FROM tiles"));
                std::string chart = parseReply(c.readReply()).body;
                if (chart != "[\n[1]\n]" && chart != "out of memory")
                    bad++;
                /* The trip database beside it keeps every write. */
                c.send(postRequest("/UexecSql",
                                   "INSERT INTO seen VALUES (" + std::to_string(w) + "," + std::to_string(i) + ")"));
                if (parseReply(c.readReply()).body != "OK")
                    bad++;
            }
        });

    threads.emplace_back([&] {
        Client c(port);
        for (int i = 0; i < kRequests; i++) {
            c.send(getRequest("/hostversion"));
            if (parseReply(c.readReply()).body.find("\"alang\":\"") == std::string::npos)
                bad++;
        }
    });

    std::thread switcher([&] {
        Client c(port);
        const char *langs[] = {"de", "en", "fr"};
        for (int i = 0; i < kSwitches; i++) {
            std::string open = "A00000" + std::to_string(2 + i % 3) + ".tilecask";
            c.send(getRequest("/getSetState/chartdb=" + open));
            if (parseReply(c.readReply()).body.compare(0, 4, "000 ") != 0)
                bad++;
            if (i % 4 == 3) {
                /* A pack made, opened and deleted while the others read. */
                makePack(dir.file("A000005.tilecask"), 5);
                c.send(getRequest("/getSetState/chartdb=A000005.tilecask"));
                parseReply(c.readReply());
                c.send(getRequest("/getSetState/delchartdb=A000005.tilecask"));
                if (parseReply(c.readReply()).body != "000 A000005.tilecask")
                    bad++;
            }
            c.send(getRequest("/getSetState/alang=" + std::string(langs[i % 3])) +
                   getRequest("/getSetState/skin=Skin" + std::to_string(i)));
            parseReply(c.readReply());
            parseReply(c.readReply());
        }
        switching = false;
    });

    for (std::thread &t : threads)
        t.join();
    switcher.join();
    EXPECT_FALSE(switching.load());
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(kTileWorkers * kRequests, tiles.load() + gifs.load());
    EXPECT_EQ("[\n[" + std::to_string(kSqlWorkers * kRequests) + "]\n]",
              httpPost(port, "/UexecSql", "SELECT count(*) FROM seen").body);
    EXPECT_FALSE(fileExists(dir.file("A000005.tilecask")));
}
