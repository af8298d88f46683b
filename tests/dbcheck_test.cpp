/* dbcheck_test.cpp - the start-up check of packs and of the trip database on real SQLite
 * files: whole ones pass, cut, overwritten and foreign ones fail, a pack missing a table of
 * its kind fails, and a file that cannot be read (missing, locked by another program's
 * write) gets no verdict. */
#include "testutil.h"

#include "core/dbcheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {
const char *const kAppPackSql = "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                                "CREATE INDEX i_kv_lk ON kvt(l,k);"
                                "INSERT INTO kvt VALUES('/app/tilecask.html','<html></html>',1,'en');";

/* A chart pack of about 2 MB: 500 tiles of 4 KB, a gazetteer, tides; tables as named. */
std::string chartPackSql(bool withGaz = true)
{
    return std::string("CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                       "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                       "CREATE INDEX i_kv_lk ON kvt(l,k);") +
           (withGaz ? "CREATE TABLE gaz (x INTEGER, y INTEGER, c TEXT, r INTEGER, n TEXT);"
                      "CREATE INDEX i_gaz ON gaz(x);"
                    : "") +
           "CREATE TABLE tides (id INTEGER, ts INTEGER, level INTEGER, typ INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
           " INSERT INTO tiles SELECT NULL, (2<<40)+i, randomblob(4000) FROM n;"
           "INSERT INTO kvt VALUES('version','1700000000',5,'**');";
}
}

/* The check runs before the core opens anything: it must leave the library as the core sets
 * it up, without memory statistics (a process-wide lock on every allocation). This has to
 * be the process's first use of SQLite (ctest runs each test in a process of its own). */
TEST(DbCheck, FirstUseLeavesTheLibraryAsTheCoreSetsItUp)
{
    TempDir dir;
    EXPECT_EQ(DBCHECK_UNREADABLE, dbcheckFile(dir.file("none").c_str(), 0, nullptr, 0));
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(100000))", nullptr, nullptr, nullptr);
    sqlite3_int64 used = -1, highest = -1;
    EXPECT_EQ(SQLITE_OK, sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0));
    EXPECT_EQ(0, used) << "memory statistics are on";
    sqlite3_close(db);
}

TEST(DbCheck, PacksAndFiles)
{
    struct Row {
        const char *name;
        std::function<void(const std::string &)> make;
        int packId;
        int pack;     /* dbcheckPack's verdict */
        int file;     /* dbcheckFile's, read-only */
        const char *problem; /* part of dbcheckPack's problem text */
    } rows[] = {
        {"application pack", [](const std::string &f) { makeDb(f, kAppPackSql); }, 1, DBCHECK_OK, DBCHECK_OK, ""},
        {"chart pack", [](const std::string &f) { makeDb(f, chartPackSql()); }, 2, DBCHECK_OK, DBCHECK_OK, ""},
        {"application pack under a chart pack's name", [](const std::string &f) { makeDb(f, kAppPackSql); }, 2,
         DBCHECK_DAMAGED, DBCHECK_OK, "no table tiles"},
        {"chart pack without its gazetteer", [](const std::string &f) { makeDb(f, chartPackSql(false)); }, 2,
         DBCHECK_DAMAGED, DBCHECK_OK, "no table gaz"},
        {"empty file", [](const std::string &f) { writeFile(f, ""); }, 1, DBCHECK_DAMAGED, DBCHECK_OK,
         "no table kvt"},
        {"chart pack cut to half",
         [](const std::string &f) {
             makeDb(f, chartPackSql());
             cutToHalf(f);
         },
         2, DBCHECK_DAMAGED, DBCHECK_DAMAGED, ""},
        {"chart pack cut to its first 100 bytes",
         [](const std::string &f) {
             makeDb(f, chartPackSql());
             writeFile(f, readFile(f).substr(0, 100));
         },
         2, DBCHECK_DAMAGED, DBCHECK_DAMAGED, ""},
        {"4 KB of random bytes in the middle",
         [](const std::string &f) {
             makeDb(f, chartPackSql());
             overwriteMiddle(f, 4096);
         },
         2, DBCHECK_DAMAGED, DBCHECK_DAMAGED, ""},
        {"a text file", [](const std::string &f) { writeFile(f, std::string(5000, 'x')); }, 1, DBCHECK_DAMAGED,
         DBCHECK_DAMAGED, "not a database"},
        {"no file", [](const std::string &) {}, 1, DBCHECK_UNREADABLE, DBCHECK_UNREADABLE, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string file = dir.file("A000002.tilecask");
        r.make(file);
        std::string before = readFile(file);
        char problem[DBCHECK_PROBLEM_MAX] = "x";
        EXPECT_EQ(r.pack, dbcheckPack(file.c_str(), r.packId, problem, (int)sizeof problem));
        EXPECT_NE(std::string::npos, std::string(problem).find(r.problem)) << problem;
        if (r.pack == DBCHECK_OK)
            EXPECT_STREQ("", problem);
        else
            EXPECT_STRNE("", problem);
        EXPECT_EQ(r.file, dbcheckFile(file.c_str(), 0, nullptr, 0));
        EXPECT_EQ(before, readFile(file)); /* the check writes nothing */
        EXPECT_FALSE(fileExists(file + "-journal"));
    }
}

/* Another program in the middle of a write (an exclusive lock) gets no verdict, and the check
 * does not wait for it; a reader's lock does not stop the check. */
TEST(DbCheck, LockedFileGetsNoVerdict)
{
    TempDir dir;
    std::string trip = dir.file("tilecask.trip");
    makeTripDb(trip, 100);
    {
        ReadLock reader(trip);
        ASSERT_TRUE(reader.held());
        EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
    }
    sqlite3 *writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(trip.c_str(), &writer));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    char problem[DBCHECK_PROBLEM_MAX] = "";
    EXPECT_EQ(DBCHECK_UNREADABLE, dbcheckFile(trip.c_str(), 1, problem, (int)sizeof problem));
    EXPECT_NE(std::string::npos, std::string(problem).find("locked")) << problem;
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
}

/* A long first problem is cut to the caller's room, never written past it. */
TEST(DbCheck, ProblemTextFitsItsRoom)
{
    TempDir dir;
    std::string file = dir.file("A000001.tilecask");
    makeDb(file, chartPackSql());
    overwriteMiddle(file, 4096);
    char problem[8 + 16];
    memset(problem, 'z', sizeof problem);
    EXPECT_EQ(DBCHECK_DAMAGED, dbcheckPack(file.c_str(), 1, problem, 8));
    EXPECT_EQ(7u, strlen(problem));
    EXPECT_EQ('z', problem[8]);
}
