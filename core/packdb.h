/* packdb.h - the open chart pack (chartDb) and application pack (appDb), replaceable while
 * connection threads serve from them.
 *
 * A switch (state routes, downloader) never closes a connection another thread is using:
 * each thread reads a pack through a read-only connection of its own, which packdbUse()
 * reopens when the slot changed since that thread's last request. So a switch is seen by the
 * next request of every connection and waits for nobody. twApp.chartDb / twApp.appDb hold
 * the slot's own connection (null when no pack is open), written only here.
 * Tested by tests/packdb_test.cpp. */
#pragma once

#include <sqlite3.h>

enum PackSlot { PACK_CHART = 0, PACK_APP = 1 };

/* Statements a thread keeps prepared on its pack connection (the tile lookup is asked
 * thousands of times a second; preparing it anew each time costs more than the lookup). */
enum PackStatement { PACKDB_STMT_TILE = 0, PACKDB_STATEMENTS };

/* Close the slot's pack (if any), then open path read-only into it. Returns SQLITE_OK with
 * the pack open, or the open's error code with the slot left empty. Any thread. */
int packdbOpen(int slot, const char *path);
/* Close the slot's pack; the slot is then empty. Any thread. */
void packdbClose(int slot);
/* 1 when the slot holds an open pack. */
int packdbIsOpen(int slot);
/* This thread's connection to the slot's current pack, or null when none is open (or it
 * cannot be opened). Valid until this thread's next packdbUse() of the same slot; closed
 * when the thread ends. Never blocks on other requests. */
sqlite3 *packdbUse(int slot);
/* This thread's statement `which` on the slot's current pack, prepared from sql at first
 * use; null when no pack is open or sql does not prepare. The caller binds, steps and then
 * sqlite3_reset()s it; it is finalized with the connection. Same validity as packdbUse(). */
sqlite3_stmt *packdbStatement(int slot, int which, const char *sql);
