/* tripdb.h - statements on the trip database's one connection, which every thread shares:
 * run for their result code alone, or under a hold of the connection in which no statement
 * waits for another program's lock. Tested by tests/nmea_test.cpp (track rows beside a locked
 * file) and tests/hoststat_test.cpp. */
#pragma once

#include <sqlite3.h>

/* Runs every statement of sql on db, reading no rows and discarding the error text; returns
 * the result code (SQLITE_OK, or the first failure's). Waits as long as db's busy time-out
 * for another program's lock, unless the caller holds db through tripdbHoldNoWait. */
int tripdbExec(sqlite3 *db, const char *sql);

/* Takes db's own mutex and switches its busy time-out off while held: a statement run under
 * the hold fails at once with SQLITE_BUSY when another program holds a lock that conflicts,
 * instead of waiting for it with the mutex held (which would make every other thread's use of
 * the shared connection wait too). Returns true when held; tripdbLetGo must follow, on this
 * thread. waitMs < 0 waits for the mutex as long as another of our threads holds it: only for
 * a thread of its own, since a page statement waiting out its busy time-out holds it for
 * seconds. waitMs >= 0 tries for at most that long and then gives up (false). db null: false. */
bool tripdbHoldNoWait(sqlite3 *db, int waitMs);
/* Ends a hold of tripdbHoldNoWait: the busy time-out of the trip database back, the mutex left. */
void tripdbLetGo(sqlite3 *db);
