/* packdb.h - the open chart pack (chartDb) and application pack (appDb), replaceable while
 * connection threads serve from them.
 *
 * A switch (state routes, downloader) never closes a connection another thread is using:
 * each thread reads a pack through a read-only connection of its own, which a PackUse
 * reopens when the slot changed since that thread's last request. So a switch is seen by the
 * next request of every connection and waits for nobody. When a thread cannot open its own
 * connection, that request is answered through the slot's shared connection instead, so a
 * pack the slot holds answers every request. twApp.chartDb / twApp.appDb hold the slot's
 * shared connection (null when no pack is open), written only here.
 * Tested by tests/packdb_test.cpp. */
#pragma once

#include <memory>
#include <sqlite3.h>

enum PackSlot { PACK_CHART = 0, PACK_APP = 1 };

/* Statements a thread keeps prepared on its pack connection (the tile lookup is asked
 * thousands of times a second; preparing it anew each time costs more than the lookup). */
enum PackStatement { PACKDB_STMT_TILE = 0, PACKDB_STATEMENTS };

/* Close the slot's pack (if any), then open path read-only into it. Returns SQLITE_OK with
 * the pack open, or the open's error code with the slot left empty (SQLITE_CANTOPEN for a
 * path over 319 bytes). Any thread; never waits for requests in progress. */
int packdbOpen(int slot, const char *path);
/* Close the slot's pack; the slot is then empty. Any thread. Returns sqlite3_close's result
 * (SQLITE_OK when none was open; SQLITE_BUSY when a request still answers through the
 * slot's connection, which then closes once that request ends). */
int packdbClose(int slot);
/* 1 when the slot holds an open pack. */
int packdbIsOpen(int slot);

struct PackShared;

/* One request's connection to a slot's pack, for the life of this object; one at a time per
 * slot and thread. It is this thread's own connection to the slot's current pack, kept for
 * the thread's next requests. When that cannot be opened (descriptors short for a moment,
 * the file deleted while the slot holds it), it is the slot's shared connection, held under
 * that connection's lock until this object ends, and the next PackUse tries its own again:
 * a failure is never remembered. Only other requests in the same plight wait for that lock
 * (it may be held while a handler sends its reply); switches and threads with their own
 * connection never do. db() is null only when the slot holds no pack. */
class PackUse {
public:
    explicit PackUse(int slot);
    ~PackUse();
    PackUse(const PackUse &) = delete;
    PackUse &operator=(const PackUse &) = delete;
    sqlite3 *db() const { return db_; }
    /* Statement `which` on db(), prepared from sql at first use (on the thread's own
     * connection it stays prepared for later requests; on the shared one it is finalized
     * with this object). Null when no pack is open or sql does not prepare. The caller
     * binds, steps and then sqlite3_reset()s it. */
    sqlite3_stmt *statement(int which, const char *sql);

private:
    int slot_;
    sqlite3 *db_ = nullptr;
    std::shared_ptr<PackShared> shared_;                 /* set only when answering through it */
    sqlite3_stmt *sharedStatements_[PACKDB_STATEMENTS] = {};
};
