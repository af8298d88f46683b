/* packdb_test.cpp - pack slots switched while other threads serve from them: every request
 * answers from the pack open at that moment or with the no-pack reply, never from a closed
 * connection, and a switch is seen by the next request. Run under ThreadSanitizer in CI. */
#include "testutil.h"

#include "core/content.h"
#include "core/packdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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

TEST(PackDb, TilesHammeredWhileSwitching)
{
    int port = corePort();
    for (int n = 2; n <= 4; n++)
        makeChartPack(dir().file("A00000" + std::to_string(n) + ".tilecask"), n);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, bad{0};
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
                served++;
            }
        });
    for (int k = 0; k < 200; k++) {
        int n = 2 + k % 3;
        if (k % 7 == 0)
            packdbClose(PACK_CHART);
        else
            packdbOpen(PACK_CHART, dir().file("A00000" + std::to_string(n) + ".tilecask").c_str());
        usleep(500);
    }
    stop = true;
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(served.load(), 0);
}
