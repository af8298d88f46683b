/* packdb.cpp - replaceable pack connections for the chart and the application pack.
 *
 * Each slot holds the path of its open pack, a generation number that changes with every
 * open or close, and the slot's own connection (twApp.chartDb / twApp.appDb). Request
 * threads never touch that shared connection: packdbUse() gives each thread a read-only
 * connection of its own to the slot's current path, reopened when the generation moved.
 * A switch therefore closes nothing that another thread uses and waits for nobody, and a
 * thread's statements never queue behind another thread's on one serialized connection.
 * Tested by tests/packdb_test.cpp. */
#include "packdb.h"
#include "appstate.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct Slot {
    char path[APP_PATH_MAX];  /* file of the open pack; empty when none; guarded by slotMutex */
    unsigned generation;      /* changes with every open/close; atomic reads, written under slotMutex */
};

/* One thread's connection to a slot; closed when the thread ends. */
struct ThreadPack {
    unsigned generation = 0;  /* 0: never opened (slots start at generation 1) */
    sqlite3 *db = nullptr;
    sqlite3_stmt *statements[PACKDB_STATEMENTS] = {};
    void close()
    {
        for (sqlite3_stmt *&st : statements) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        sqlite3_close(db);
        db = nullptr;
    }
    ~ThreadPack() { close(); }
};

}

static std::mutex slotMutex; /* guards slots[] and twApp.chartDb / twApp.appDb */
static Slot slots[2] = {{"", 1}, {"", 1}};
static thread_local ThreadPack threadPacks[2];

static sqlite3 **slotDb(int slot) { return slot == PACK_APP ? &twApp.appDb : &twApp.chartDb; }

static int validSlot(int slot) { return slot == PACK_CHART || slot == PACK_APP; }

/* Caller holds slotMutex. */
static void closeLocked(int slot)
{
    sqlite3 **db = slotDb(slot);
    if (*db != nullptr)
        sqlite3_close(*db);
    *db = nullptr;
    slots[slot].path[0] = '\0';
    __atomic_add_fetch(&slots[slot].generation, 1, __ATOMIC_SEQ_CST);
}

/* A thread's own connection to a pack. Packs never change in place (a new version is
 * renamed over the old file, which this connection then no longer sees), so the file is
 * opened immutable: no locks and no change checks, which would cost several system calls
 * per request. */
static sqlite3 *openThreadPack(const char *path)
{
    /* file: URI of the path; the three characters that end a URI path are escaped. */
    char uri[3 * APP_PATH_MAX + 32] = "file:";
    size_t at = strlen(uri);
    for (const char *p = path; *p && at + 4 < sizeof uri; p++) {
        if (*p == '%' || *p == '?' || *p == '#')
            at += (size_t)snprintf(uri + at, sizeof uri - at, "%%%02X", (unsigned char)*p);
        else
            uri[at++] = *p;
    }
    snprintf(uri + at, sizeof uri - at, "?immutable=1");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db); /* a failed open may still leave a handle */
        return nullptr;
    }
    return db;
}

int packdbOpen(int slot, const char *path)
{
    if (!validSlot(slot))
        return SQLITE_MISUSE;
    std::lock_guard<std::mutex> hold(slotMutex);
    closeLocked(slot);
    int n = snprintf(slots[slot].path, sizeof slots[slot].path, "%s", path);
    if (n < 0 || n >= (int)sizeof slots[slot].path) {
        slots[slot].path[0] = '\0';
        return SQLITE_CANTOPEN;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK || db == nullptr) {
        sqlite3_close(db);
        slots[slot].path[0] = '\0';
        return rc != SQLITE_OK ? rc : SQLITE_NOMEM;
    }
    *slotDb(slot) = db;
    return SQLITE_OK;
}

void packdbClose(int slot)
{
    if (!validSlot(slot))
        return;
    std::lock_guard<std::mutex> hold(slotMutex);
    closeLocked(slot);
}

int packdbIsOpen(int slot)
{
    if (!validSlot(slot))
        return 0;
    std::lock_guard<std::mutex> hold(slotMutex);
    return *slotDb(slot) != nullptr;
}

sqlite3 *packdbUse(int slot)
{
    if (!validSlot(slot))
        return nullptr;
    ThreadPack &mine = threadPacks[slot];
    unsigned now = __atomic_load_n(&slots[slot].generation, __ATOMIC_SEQ_CST);
    if (mine.generation == now)
        return mine.db;
    mine.close();
    char path[APP_PATH_MAX];
    {
        std::lock_guard<std::mutex> hold(slotMutex);
        now = slots[slot].generation;
        snprintf(path, sizeof path, "%s", slots[slot].path);
    }
    /* The connection is this thread's alone, so SQLite's own mutexes are not needed. */
    if (path[0] != '\0')
        mine.db = openThreadPack(path);
    /* No memory mapping: it saves the page reads but every connection thread then faults
     * the pack into a mapping of its own, which gave tiles a 99th percentile ten times
     * longer. */
    mine.generation = now;
    return mine.db;
}

sqlite3_stmt *packdbStatement(int slot, int which, const char *sql)
{
    sqlite3 *db = packdbUse(slot);
    if (db == nullptr || which < 0 || which >= PACKDB_STATEMENTS)
        return nullptr;
    sqlite3_stmt *&st = threadPacks[slot].statements[which];
    if (st == nullptr && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    return st;
}
