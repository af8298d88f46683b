/* packdb.cpp - replaceable pack connections for the chart and the application pack.
 *
 * Each slot holds the path of its open pack, a generation number that changes with every
 * open or close, and the slot's shared connection (twApp.chartDb / twApp.appDb). Request
 * threads normally do not touch that shared connection: a PackUse gives each thread a
 * read-only connection of its own to the slot's current path, reopened when the generation
 * moved. A switch therefore closes nothing that another thread uses and waits for nobody,
 * and a thread's statements never queue behind another thread's on one serialized
 * connection. Only a thread that cannot open its own connection uses the shared one, one
 * request at a time under that connection's lock; the connection lives on, reference
 * counted, until its last such request ends, even when a switch has let go of it.
 * Tested by tests/packdb_test.cpp. */
#include "packdb.h"
#include "appstate.h"

#include <cstdio>
#include <cstring>
#include <mutex>

/* A pack path: the chartdb switch builds them up to 319 bytes, the folder field's size. */
#define PACKDB_PATH_MAX APP_FOLDER_MAX
/* file: URI of a pack path: "file://", every byte of the path escaped at worst, the query. */
#define PACKDB_URI_QUERY "?immutable=1"
#define PACKDB_URI_MAX (sizeof "file://" - 1 + 3 * (PACKDB_PATH_MAX - 1) + sizeof PACKDB_URI_QUERY)

/* A slot's shared connection; closed when the slot and every request using it let go. */
struct PackShared {
    sqlite3 *db = nullptr; /* opened by packdbOpen before the slot publishes it, then only read;
                              used by requests only while they hold `use` */
    std::mutex use;        /* held by the one request answering through db */
    ~PackShared() { sqlite3_close(db); }
};

namespace {

struct Slot {
    char path[PACKDB_PATH_MAX];          /* file of the open pack; empty when none; slotMutex */
    unsigned generation;                 /* changes with every open/close; atomic reads, written under slotMutex */
    std::shared_ptr<PackShared> shared;  /* the open pack's shared connection or null; slotMutex */
};

/* One thread's connection to a slot; closed when the thread ends. */
struct ThreadPack {
    unsigned generation = 0;  /* slot generation db belongs to; 0: none (slots start at 1) */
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
/* Never destroyed: connection threads may still take a request while the process exits. */
static Slot *const slots = new Slot[2]{{"", 1, nullptr}, {"", 1, nullptr}};
static thread_local ThreadPack threadPacks[2];

static sqlite3 **slotDb(int slot) { return slot == PACK_APP ? &twApp.appDb : &twApp.chartDb; }

static int validSlot(int slot) { return slot == PACK_CHART || slot == PACK_APP; }

/* Caller holds slotMutex. A request still answering through the shared connection keeps
 * it open until that request ends. Returns the close's result: SQLITE_OK also when no pack
 * was open, SQLITE_BUSY when a request still holds the connection (it closes after it). */
static int closeLocked(int slot)
{
    *slotDb(slot) = nullptr;
    int rc = SQLITE_OK;
    std::shared_ptr<PackShared> &shared = slots[slot].shared;
    /* Nobody can take a new reference without slotMutex, so a count of 1 stays 1. */
    if (shared != nullptr && shared.use_count() == 1) {
        rc = sqlite3_close(shared->db);
        if (rc == SQLITE_OK)
            shared->db = nullptr;
    } else if (shared != nullptr) {
        rc = SQLITE_BUSY;
    }
    shared.reset();
    slots[slot].path[0] = '\0';
    __atomic_add_fetch(&slots[slot].generation, 1, __ATOMIC_SEQ_CST);
    return rc;
}

/* The file: URI of path into uri; 0, or -1 when it does not fit. An absolute path gets the
 * empty authority ("file://" + path): a data folder "//.local/share/tidewisp" (HOME="/")
 * after a bare "file:" would name the host ".local". '%', '?' and '#' are escaped, since
 * they would start an escape, the query or the fragment. */
static int packUri(char (&uri)[PACKDB_URI_MAX], const char *path)
{
    size_t at = (size_t)snprintf(uri, sizeof uri, "%s", path[0] == '/' ? "file://" : "file:");
    for (const char *p = path; *p; p++) {
        if (at + 4 > sizeof uri)
            return -1;
        if (*p == '%' || *p == '?' || *p == '#')
            at += (size_t)snprintf(uri + at, sizeof uri - at, "%%%02X", (unsigned char)*p);
        else
            uri[at++] = *p;
    }
    int n = snprintf(uri + at, sizeof uri - at, "%s", PACKDB_URI_QUERY);
    return n < 0 || (size_t)n >= sizeof uri - at ? -1 : 0;
}

/* A thread's own connection to a pack, or null when it cannot be opened or read. Packs never
 * change in place (a new version is renamed over the old file, which this connection then
 * no longer sees), so the file is opened immutable: no locks and no change checks, which
 * would cost several system calls per request. The schema is read here, once, so that a
 * connection that opens but cannot read is refused now rather than failing its requests. */
static sqlite3 *openThreadPack(const char *path)
{
    char uri[PACKDB_URI_MAX];
    if (packUri(uri, path) != 0)
        return nullptr;
    sqlite3 *db = nullptr;
    /* The connection is this thread's alone, so SQLite's own mutexes are not needed. */
    if (sqlite3_open_v2(uri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db); /* a failed open may still leave a handle */
        return nullptr;
    }
    /* No memory mapping: it saves the page reads but every connection thread then faults
     * the pack into a mapping of its own, which gave tiles a 99th percentile ten times
     * longer. */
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
    auto shared = std::make_shared<PackShared>();
    int rc = sqlite3_open_v2(path, &shared->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK || shared->db == nullptr) {
        slots[slot].path[0] = '\0';
        return rc != SQLITE_OK ? rc : SQLITE_NOMEM; /* the handle a failed open left closes with shared */
    }
    *slotDb(slot) = shared->db;
    slots[slot].shared = std::move(shared);
    return SQLITE_OK;
}

int packdbClose(int slot)
{
    if (!validSlot(slot))
        return SQLITE_MISUSE;
    std::lock_guard<std::mutex> hold(slotMutex);
    return closeLocked(slot);
}

int packdbIsOpen(int slot)
{
    if (!validSlot(slot))
        return 0;
    std::lock_guard<std::mutex> hold(slotMutex);
    return *slotDb(slot) != nullptr;
}

/* ---------------------------------------------------------------- one request's connection */

PackUse::PackUse(int slot) : slot_(slot)
{
    if (!validSlot(slot))
        return;
    ThreadPack &mine = threadPacks[slot];
    unsigned now = __atomic_load_n(&slots[slot].generation, __ATOMIC_SEQ_CST);
    if (mine.generation == now) {
        db_ = mine.db; /* the hot path: this thread's connection to the current pack */
        return;
    }
    mine.close();
    mine.generation = 0;
    char path[PACKDB_PATH_MAX];
    std::shared_ptr<PackShared> shared;
    {
        std::lock_guard<std::mutex> hold(slotMutex);
        now = slots[slot].generation;
        snprintf(path, sizeof path, "%s", slots[slot].path);
        shared = slots[slot].shared;
    }
    if (path[0] != '\0')
        mine.db = openThreadPack(path);
    if (mine.db != nullptr || shared == nullptr) {
        mine.generation = now; /* this thread's own connection, or no pack to open */
        db_ = mine.db;
        return;
    }
    /* The slot holds the pack but this thread cannot open it: this request goes through the
     * slot's connection, and the generation stays unset so the next one tries again. */
    shared_ = std::move(shared);
    shared_->use.lock();
    db_ = shared_->db;
}

PackUse::~PackUse()
{
    if (shared_ == nullptr)
        return;
    for (sqlite3_stmt *st : sharedStatements_)
        sqlite3_finalize(st); /* before the last reference may close the connection */
    shared_->use.unlock();
}

sqlite3_stmt *PackUse::statement(int which, const char *sql)
{
    if (db_ == nullptr || which < 0 || which >= PACKDB_STATEMENTS)
        return nullptr;
    sqlite3_stmt *&st = shared_ != nullptr ? sharedStatements_[which] : threadPacks[slot_].statements[which];
    if (st == nullptr && sqlite3_prepare_v3(db_, sql, -1, shared_ != nullptr ? 0 : SQLITE_PREPARE_PERSISTENT, &st,
                                            nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    return st;
}
