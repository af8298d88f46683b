/* triprescue.cpp - setting a damaged trip database aside and copying what still reads back
 * into a new one (see triprescue.h).
 *
 * Rows are read in rowid order. Where a read fails (a page cut off or overwritten), the copy
 * does not stop as a plain SELECT does: it probes further keys with doubling steps until a
 * probe reads again, narrows the step down to the first key that reads, and goes on from
 * there, so only the rows on damaged pages are lost. Keys only ever grow, so the copy ends.
 * Tested by tests/triprescue_test.cpp. */
#include "triprescue.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Files SQLite keeps beside a database: they go with the damaged file. */
static const char *const kCompanions[] = {"-journal", "-wal", "-shm"};

/* Kept names tried when one is taken (two rescues within one second). */
#define TRIP_RESCUE_NAME_TRIES 100

/* One table to copy: the select yields the key (rowid) in column 0 and the copied columns
 * from column `first` on, bound in order to the insert's parameters. */
struct TripTable {
    const char *select; /* one parameter: rows whose key is above it, in key order */
    const char *insert;
    int first, columns;
};

/* log keeps its ids: the page asks for track rows newer than the last id it saw. */
static const TripTable kLogTable = {"SELECT id,id,ts,x,y,t,v FROM log WHERE id>? ORDER BY id",
                                    "INSERT OR IGNORE INTO log(id,ts,x,y,t,v) VALUES(?,?,?,?,?,?)", 1, 6};
static const TripTable kKvtTable = {"SELECT rowid,k,v,t,l FROM kvt WHERE rowid>? ORDER BY rowid",
                                    "INSERT OR IGNORE INTO kvt(k,v,t,l) VALUES(?,?,?,?)", 1, 4};

/* copyRun's answer when the new database refused a row (disk full): the rescue is off. */
#define TRIP_COPY_FAILED (-1)

static int fileExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

/* dst <- a + b; 0, or -1 when it does not fit. */
template <size_t N>
static int joinPath(char (&dst)[N], const char *a, const char *b)
{
    int n = snprintf(dst, N, "%s%s", a, b);
    return n < 0 || n >= (int)N ? -1 : 0;
}

/* ---------------------------------------------------------------- copying rows */

/* Copies the rows that `sel` yields above *last into the new database through `ins`,
 * advancing *last and *copied. Returns SQLITE_DONE at the table's end, the read's error
 * code where the damaged file stops reading (SQLITE_CORRUPT also for a key that does not
 * grow, which only a damaged page yields), or TRIP_COPY_FAILED. */
static int copyRun(sqlite3_stmt *sel, sqlite3_stmt *ins, const TripTable &t, sqlite3 *to, sqlite3_int64 *last,
                   long long *copied)
{
    sqlite3_reset(sel);
    sqlite3_bind_int64(sel, 1, *last);
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
        sqlite3_int64 key = sqlite3_column_int64(sel, 0);
        if (key <= *last)
            return SQLITE_CORRUPT;
        for (int i = 0; i < t.columns; i++)
            sqlite3_bind_value(ins, i + 1, sqlite3_column_value(sel, t.first + i));
        int done = sqlite3_step(ins);
        if (done == SQLITE_DONE && sqlite3_changes(to) > 0)
            (*copied)++;
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
        if (done != SQLITE_DONE)
            return TRIP_COPY_FAILED;
        *last = key;
    }
    return rc;
}

/* Does a read of the rows above `after` get a row? SQLITE_ROW when it reads one whose key is
 * above `after`, SQLITE_DONE when there are none, anything else when it fails. */
static int probe(sqlite3_stmt *sel, sqlite3_int64 after)
{
    sqlite3_reset(sel);
    sqlite3_bind_int64(sel, 1, after);
    int rc = sqlite3_step(sel);
    if (rc == SQLITE_ROW && sqlite3_column_int64(sel, 0) <= after)
        rc = SQLITE_CORRUPT;
    sqlite3_reset(sel);
    return rc;
}

/* base + offset, or -1 when that is past the largest key. */
static int keyAt(sqlite3_int64 base, uint64_t offset, sqlite3_int64 *key)
{
    if (offset > (uint64_t)INT64_MAX - (uint64_t)base)
        return -1;
    *key = (sqlite3_int64)((uint64_t)base + offset);
    return 0;
}

/* After a failed read above `last`: the smallest key k above it found from which rows read
 * again, into *resume (the copy goes on with the rows above k). 0 found, -1 when nothing
 * beyond the damage reads. Keys are probed at last + 1, 2, 4 ... until one reads, then the
 * step is halved down to the first one that does. */
static int skipDamage(sqlite3_stmt *sel, sqlite3_int64 last, sqlite3_int64 *resume)
{
    /* Keys are 1 and up; a failure before the first row starts the probes at 0. */
    sqlite3_int64 base = last < 0 ? 0 : last;
    uint64_t bad = 0, good = 0;
    for (uint64_t offset = 1; offset != 0; offset <<= 1) {
        sqlite3_int64 key;
        if (keyAt(base, offset, &key) != 0)
            return -1;
        int rc = probe(sel, key);
        if (rc == SQLITE_DONE)
            return -1;
        if (rc == SQLITE_ROW) {
            good = offset;
            break;
        }
        bad = offset;
    }
    if (good == 0)
        return -1;
    while (good - bad > 1) {
        uint64_t mid = bad + (good - bad) / 2;
        sqlite3_int64 key = 0;
        keyAt(base, mid, &key); /* below base + good, which fits */
        if (probe(sel, key) == SQLITE_ROW)
            good = mid;
        else
            bad = mid;
    }
    return keyAt(base, good, resume);
}

/* Every row of table t that reads back from `from`, into `to`. Returns the rows copied, or
 * TRIP_COPY_FAILED. A table that cannot be read at all gives 0. */
static long long copyTable(sqlite3 *from, sqlite3 *to, const TripTable &t)
{
    sqlite3_stmt *sel = nullptr, *ins = nullptr;
    long long copied = 0;
    if (sqlite3_prepare_v2(from, t.select, -1, &sel, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(to, t.insert, -1, &ins, nullptr) == SQLITE_OK) {
        sqlite3_int64 last = INT64_MIN;
        for (;;) {
            int rc = copyRun(sel, ins, t, to, &last, &copied);
            if (rc == SQLITE_DONE)
                break;
            if (rc == TRIP_COPY_FAILED) {
                copied = TRIP_COPY_FAILED;
                break;
            }
            if (skipDamage(sel, last, &last) != 0)
                break;
        }
    } else if (ins == nullptr && sel != nullptr) {
        copied = TRIP_COPY_FAILED; /* the new database's own table is missing: no room */
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    return copied;
}

/* The highest log id ever handed out, as the damaged file's sqlite_sequence remembers it, is
 * kept, so new rows never take the id of a row lost with the damage. */
static void keepLogSequence(sqlite3 *from, sqlite3 *to)
{
    sqlite3_stmt *st = nullptr;
    sqlite3_int64 seq = -1;
    if (sqlite3_prepare_v2(from, "SELECT seq FROM sqlite_sequence WHERE name='log'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        seq = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (seq < 0)
        return;
    static const char *const kSetSequence[] = {
        "UPDATE sqlite_sequence SET seq=?1 WHERE name='log' AND seq<?1",
        "INSERT INTO sqlite_sequence(name,seq) SELECT 'log',?1 WHERE NOT EXISTS "
        "(SELECT 1 FROM sqlite_sequence WHERE name='log')",
    };
    for (const char *sql : kSetSequence) {
        st = nullptr;
        if (sqlite3_prepare_v2(to, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, seq);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
    }
}

/* Builds the new trip database at newPath from what reads back from the damaged one at
 * damagedPath; 0, or -1 (the new file is then removed). */
static int buildNew(const char *damagedPath, const char *newPath, TripRescue *out)
{
    sqlite3 *from = nullptr, *to = nullptr;
    int rc = -1;
    if (sqlite3_open_v2(damagedPath, &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(newPath, &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        /* A cut file's header names more pages than the file holds, which refuses every
         * read; this makes the library take the pages that are there (and read only). */
        sqlite3_exec(from, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
        appMakeTripSchema(to);
        if (sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
            out->logRows = copyTable(from, to, kLogTable);
            out->kvtRows = copyTable(from, to, kKvtTable);
            if (out->logRows >= 0 && out->kvtRows >= 0) {
                keepLogSequence(from, to);
                if (sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
                    rc = 0;
            }
            if (rc != 0)
                sqlite3_exec(to, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_close(from);
    if (sqlite3_close(to) != SQLITE_OK)
        rc = -1;
    /* The schema alone must have been written too. */
    if (rc == 0 && dbcheckFile(newPath, 1, nullptr, 0) != DBCHECK_OK)
        rc = -1;
    if (rc != 0) {
        out->logRows = out->kvtRows = 0;
        unlink(newPath);
    }
    return rc;
}

/* ---------------------------------------------------------------- setting the file aside */

/* A free name for the damaged file: tripPath + ".damaged-YYYYMMDDTHHMMSSZ", with "-2" ...
 * when that is taken. 0, or -1. */
static int keptName(const char *tripPath, time_t now, char (&kept)[APP_KEYPATH_MAX])
{
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr)
        return -1;
    char stamp[32];
    strftime(stamp, sizeof stamp, ".damaged-%Y%m%dT%H%M%SZ", &utc);
    for (int i = 1; i <= TRIP_RESCUE_NAME_TRIES; i++) {
        char suffix[48];
        if (i == 1)
            snprintf(suffix, sizeof suffix, "%s", stamp);
        else
            snprintf(suffix, sizeof suffix, "%s-%d", stamp, i);
        if (joinPath(kept, tripPath, suffix) != 0)
            return -1;
        if (!fileExists(kept))
            return 0;
    }
    return -1;
}

/* rename, plus the companions of `from` to the same names beside `to` (best effort: a
 * companion that will not move is removed, so the new file never meets it). 0, or -1 when
 * the file itself did not move. */
static int moveWithCompanions(const char *from, const char *to)
{
    if (rename(from, to) != 0)
        return -1;
    for (const char *ending : kCompanions) {
        char a[APP_KEYPATH_MAX], b[APP_KEYPATH_MAX];
        if (joinPath(a, from, ending) != 0 || !fileExists(a))
            continue;
        if (joinPath(b, to, ending) != 0 || rename(a, b) != 0)
            unlink(a);
    }
    return 0;
}

/* The renames reach the disk with the folder's own entry. */
static void syncFolder(const char *folder)
{
    int fd = open(folder, O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int tripRescueIfDamaged(const char *dataFolder, time_t now, TripRescue *out)
{
    memset(out, 0, sizeof *out);
    char tripPath[APP_PATH_MAX], newPath[APP_KEYPATH_MAX];
    if (dataFolder == nullptr || joinPath(tripPath, dataFolder, "/tilecask.trip") != 0 ||
        joinPath(newPath, dataFolder, "/" TRIP_RESCUE_NEW_NAME) != 0)
        return 0;
    if (!fileExists(tripPath)) {
        /* A rescue cut short between its last two renames: the new file was complete before
         * the damaged one moved, and holds what was saved. */
        if (fileExists(newPath) && dbcheckFile(newPath, 1, nullptr, 0) == DBCHECK_OK &&
            rename(newPath, tripPath) == 0)
            syncFolder(dataFolder);
        return 0;
    }
    if (dbcheckFile(tripPath, 1, out->problem, (int)sizeof out->problem) != DBCHECK_DAMAGED)
        return 0;

    /* Left over from a rescue that was cut short: the damaged file is still in place. */
    unlink(newPath);
    for (const char *ending : kCompanions) {
        char companion[APP_KEYPATH_MAX];
        if (joinPath(companion, newPath, ending) == 0)
            unlink(companion);
    }
    char kept[APP_KEYPATH_MAX];
    if (buildNew(tripPath, newPath, out) != 0)
        return -1;
    if (keptName(tripPath, now, kept) != 0 || moveWithCompanions(tripPath, kept) != 0) {
        unlink(newPath);
        out->logRows = out->kvtRows = 0;
        return -1;
    }
    if (rename(newPath, tripPath) != 0) {
        /* Put the damaged file back rather than leave the core none. */
        moveWithCompanions(kept, tripPath);
        unlink(newPath);
        out->logRows = out->kvtRows = 0;
        return -1;
    }
    syncFolder(dataFolder);
    snprintf(out->keptPath, sizeof out->keptPath, "%s", kept);
    return 1;
}
