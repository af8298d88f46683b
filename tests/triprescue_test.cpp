/* triprescue_test.cpp - damaged trip databases set aside on real SQLite files: a cut file,
 * overwritten pages, a foreign file; the kept file keeps every byte, the new one passes the
 * check and holds every row that still reads back (more than a plain SELECT gets where the
 * damage sits in the middle); whole, missing and locked files are left alone. */
#include "testutil.h"

#include "core/dbcheck.h"
#include "core/triprescue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <string>

namespace {
/* 2026-12-29 13:45:07 UTC */
const time_t kNow = 1798551907;
const char *const kKeptName = "tilecask.trip.damaged-20261229T134507Z";

const int kLogRows = 5000;

std::vector<std::string> folderNames(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* Every row of `table` that a plain SELECT reads from `damaged` is in `fresh`, unchanged. */
void expectRowsKept(const std::string &damaged, const std::string &fresh, const std::string &table, size_t *plain)
{
    std::vector<std::string> before = readableRows(damaged, table);
    std::vector<std::string> after = readableRows(fresh, table);
    std::set<std::string> have(after.begin(), after.end());
    for (const std::string &row : before)
        EXPECT_EQ(1u, have.count(row)) << table << " row not copied: " << row.substr(0, 80);
    *plain = before.size();
}
}

/* A file that fails the check is moved aside byte for byte and replaced; the rows copied
 * include at least those a plain SELECT reads, and are exactly as they were written. */
TEST(TripRescue, DamagedFileSetAsideAndReplaced)
{
    struct Row {
        const char *name;
        std::function<void(const std::string &)> damage;
        bool kvtReads;      /* the kvt rows sit in the first pages: they all read back */
        bool beyondPlain;   /* the damage is in the middle: rows after it are saved too */
    } rows[] = {
        {"cut to half", cutToHalf, true, false},
        {"4 KB of random bytes in the middle", [](const std::string &f) { overwriteMiddle(f, 4096); }, true, true},
        {"two damaged places", [](const std::string &f) {
             overwriteMiddle(f, 4096, 1);
             std::string bytes = readFile(f);
             for (size_t i = bytes.size() / 4; i < bytes.size() / 4 + 2048; i++)
                 bytes[i] = '\xff';
             writeFile(f, bytes);
         }, true, true},
        {"not a database at all", [](const std::string &f) { writeFile(f, std::string(20000, '\x5a')); }, false,
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string trip = dir.file("tilecask.trip");
        makeTripDb(trip, kLogRows);
        r.damage(trip);
        std::string damaged = readFile(trip);
        ASSERT_EQ(DBCHECK_DAMAGED, dbcheckFile(trip.c_str(), 1, nullptr, 0));

        TripRescue out;
        ASSERT_EQ(1, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
        EXPECT_EQ(dir.file(kKeptName), out.keptPath);
        EXPECT_STRNE("", out.problem);
        EXPECT_EQ(damaged, readFile(dir.file(kKeptName)));
        EXPECT_EQ((std::vector<std::string>{"tilecask.trip", kKeptName}), folderNames(dir.path()));
        EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
        /* The schema of the core: its indexes too. */
        EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM sqlite_master WHERE name='i_kv_lk' AND sql LIKE '%UNIQUE%'"));
        EXPECT_EQ(2, onDisk(trip, "SELECT count(*) FROM sqlite_master WHERE name IN ('i_log_ts','i_log_t')"));

        size_t plainLog = 0, plainKvt = 0;
        expectRowsKept(dir.file(kKeptName), trip, "log", &plainLog);
        expectRowsKept(dir.file(kKeptName), trip, "kvt", &plainKvt);
        EXPECT_EQ(out.logRows, onDisk(trip, "SELECT count(*) FROM log"));
        EXPECT_EQ(out.kvtRows, onDisk(trip, "SELECT count(*) FROM kvt"));
        EXPECT_LT(out.logRows, kLogRows);
        if (r.kvtReads) {
            EXPECT_EQ(6, out.kvtRows);
            EXPECT_GT(out.logRows, 0);
        }
        if (r.beyondPlain) {
            EXPECT_LT(plainLog, (size_t)kLogRows - 500) << "the damage should stop a plain SELECT";
            EXPECT_GT(out.logRows, (long long)plainLog + 500);
            EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM log WHERE id=" + std::to_string(kLogRows)));
        }
        /* Every copied row is the one written: its id decides ts, position and kind. */
        EXPECT_EQ(0, onDisk(trip, "SELECT count(*) FROM log WHERE ts<>1700000000+id*60 OR "
                                  "abs(x-(10+id*0.0001))>1e-9 OR abs(y-(54+id*0.0001))>1e-9 OR "
                                  "t<>(CASE WHEN id%50=0 THEN 12 ELSE 1 END) OR "
                                  "v NOT LIKE '{\"n\":'||id||',\"text\":\"%\"}'"));
        /* New rows never take the id of one lost with the damage. */
        if (r.kvtReads) {
            makeDb(trip, "INSERT INTO log(ts,x,y,t,v) VALUES(0,0,0,1,'new')");
            EXPECT_EQ(kLogRows + 1, onDisk(trip, "SELECT id FROM log WHERE v='new'"));
        }
        /* The next start finds a whole file and leaves it alone. */
        std::string fresh = readFile(trip);
        EXPECT_EQ(0, tripRescueIfDamaged(dir.path().c_str(), kNow + 60, &out));
        EXPECT_EQ(fresh, readFile(trip));
        EXPECT_STREQ("", out.keptPath);
    }
}

/* Whatever cannot be called damaged is not touched: a whole file, no file, a damaged file that
 * another program is writing into (no verdict; the check does not wait). */
TEST(TripRescue, FilesLeftAlone)
{
    struct Row {
        const char *name;
        std::function<void(const std::string &)> make;
        bool locked;
    } rows[] = {
        {"whole file", [](const std::string &f) { makeTripDb(f, kLogRows); }, false},
        {"empty file", [](const std::string &f) { writeFile(f, ""); }, false},
        {"no file", [](const std::string &) {}, false},
        {"damaged, while another program writes", [](const std::string &f) {
             makeTripDb(f, kLogRows);
             overwriteMiddle(f, 4096);
         }, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string trip = dir.file("tilecask.trip");
        r.make(trip);
        std::vector<std::string> names = folderNames(dir.path());
        std::string before = readFile(trip);
        sqlite3 *writer = nullptr;
        if (r.locked) {
            ASSERT_EQ(SQLITE_OK, sqlite3_open(trip.c_str(), &writer));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
        }
        TripRescue out;
        EXPECT_EQ(0, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
        sqlite3_close(writer);
        EXPECT_EQ(names, folderNames(dir.path()));
        EXPECT_EQ(before, readFile(trip));
        EXPECT_STREQ("", out.keptPath);
        EXPECT_EQ(0, out.logRows + out.kvtRows);
    }
}

/* What lies beside the damaged file: a kept file of the same name is not overwritten, a new
 * file left by a rescue cut short is made again. */
TEST(TripRescue, BesideTheDamagedFile)
{
    struct Row {
        const char *name;
        const char *existing;   /* a file there before, with its bytes */
        const char *keptAs;     /* where the damaged file goes */
        const char *existingAs; /* where the existing file is afterwards, or "" when gone */
    } rows[] = {
        {"the kept name taken", kKeptName, "tilecask.trip.damaged-20261229T134507Z-2", kKeptName},
        {"a new file left from before", TRIP_RESCUE_NEW_NAME, kKeptName, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string trip = dir.file("tilecask.trip");
        makeTripDb(trip, kLogRows);
        overwriteMiddle(trip, 4096);
        std::string damaged = readFile(trip);
        std::string other = "other bytes of " + std::string(r.existing);
        writeFile(dir.file(r.existing), other);

        TripRescue out;
        ASSERT_EQ(1, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
        EXPECT_EQ(dir.file(r.keptAs), out.keptPath);
        EXPECT_EQ(damaged, readFile(dir.file(r.keptAs)));
        if (r.existingAs[0] != '\0') {
            EXPECT_EQ(other, readFile(dir.file(r.existingAs)));
        }
        std::vector<std::string> want = {"tilecask.trip", r.keptAs};
        if (r.existingAs[0] != '\0' && std::string(r.existingAs) != r.keptAs)
            want.push_back(r.existingAs);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, folderNames(dir.path()));
        EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
        EXPECT_EQ(6, out.kvtRows);
    }
}

/* A rescue cut short after the damaged file moved and before the new one took its place:
 * the next start puts the new one, with what it saved, in place before the core would make an
 * empty one. A damaged leftover is not put in place. */
TEST(TripRescue, CutShortRescueIsFinished)
{
    struct Row {
        const char *name;
        bool damaged;
    } rows[] = {{"whole new file", false}, {"damaged new file", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string fresh = dir.file(TRIP_RESCUE_NEW_NAME);
        makeTripDb(fresh, kLogRows);
        if (r.damaged)
            cutToHalf(fresh);
        std::string bytes = readFile(fresh);
        TripRescue out;
        EXPECT_EQ(0, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
        if (r.damaged) {
            EXPECT_FALSE(fileExists(dir.file("tilecask.trip")));
            EXPECT_TRUE(bytes == readFile(fresh));
        } else {
            EXPECT_TRUE(bytes == readFile(dir.file("tilecask.trip")));
            EXPECT_EQ((std::vector<std::string>{"tilecask.trip"}), folderNames(dir.path()));
        }
    }
}

/* A trip database in write-ahead-log mode, caught by a power cut with rows still in its log
 * and then damaged: the log goes with the kept file (it holds committed rows, and is not
 * copied into the damaged file first), and the rows in it reach the new database. */
TEST(TripRescue, WriteAheadLogGoesWithTheFile)
{
    TempDir before, dir;
    std::string original = before.file("tilecask.trip"), trip = dir.file("tilecask.trip");
    makeTripDb(original, kLogRows);
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(original.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                          "INSERT INTO log(ts,x,y,t,v) VALUES(1,2,3,1,'in the log');"
                                          "INSERT INTO kvt VALUES('alarm','[]',12,'**');",
                                      nullptr, nullptr, nullptr));
    /* What the disk holds at the power cut: the file and its log, not yet copied back. */
    writeFile(trip, readFile(original));
    writeFile(trip + "-wal", readFile(original + "-wal"));
    sqlite3_close(db);
    overwriteMiddle(trip, 4096);
    std::string damaged = readFile(trip), log = readFile(trip + "-wal");
    ASSERT_FALSE(log.empty());

    TripRescue out;
    ASSERT_EQ(1, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
    EXPECT_EQ(damaged, readFile(dir.file(kKeptName)));
    EXPECT_EQ(log, readFile(dir.file(std::string(kKeptName) + "-wal")));
    EXPECT_FALSE(fileExists(trip + "-wal"));
    EXPECT_FALSE(fileExists(trip + "-shm"));
    EXPECT_EQ(DBCHECK_OK, dbcheckFile(trip.c_str(), 1, nullptr, 0));
    EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM log WHERE v='in the log' AND id=" + std::to_string(kLogRows + 1)));
    EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM kvt WHERE k='alarm'"));
    EXPECT_EQ(7, out.kvtRows);
}

/* The new database cannot be made (here a folder in the way of its name, as a full disk or a
 * folder the program may not write would refuse it): the damaged file stays where it was,
 * unchanged, and nothing is renamed. */
TEST(TripRescue, NoNewFileLeavesTheDamagedOneInPlace)
{
    TempDir dir;
    std::string trip = dir.file("tilecask.trip");
    makeTripDb(trip, kLogRows);
    overwriteMiddle(trip, 4096);
    std::string damaged = readFile(trip);
    ASSERT_EQ(0, mkdir(dir.file(TRIP_RESCUE_NEW_NAME).c_str(), 0755));
    TripRescue out;
    EXPECT_EQ(-1, tripRescueIfDamaged(dir.path().c_str(), kNow, &out));
    EXPECT_STRNE("", out.problem);
    EXPECT_STREQ("", out.keptPath);
    EXPECT_EQ(0, out.logRows + out.kvtRows);
    EXPECT_EQ(damaged, readFile(trip));
    EXPECT_EQ((std::vector<std::string>{"tilecask.trip", TRIP_RESCUE_NEW_NAME}), folderNames(dir.path()));
}
