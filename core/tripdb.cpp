/* tripdb.cpp - statements on the trip database's shared connection (see tripdb.h): a plain run
 * for the result code, and the hold without busy waits that navigation input's track writer
 * and the host-state route's track query use, so that neither waits for another program's
 * lock. Tested by tests/nmea_test.cpp and tests/hoststat_test.cpp. */
#include "tripdb.h"
#include "appstate.h"

#include <chrono>
#include <unistd.h>

/* Between two tries for a mutex that another thread holds: short, since the holders that do
 * not wait for a lock (the track writer, a query) hold it for a few milliseconds. */
#define TRIPDB_TRY_STEP_US 1000

int tripdbExec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    return rc;
}

bool tripdbHoldNoWait(sqlite3 *db, int waitMs)
{
    if (db == nullptr)
        return false;
    sqlite3_mutex *m = sqlite3_db_mutex(db);
    if (waitMs < 0) {
        sqlite3_mutex_enter(m);
    } else {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (sqlite3_mutex_try(m) != SQLITE_OK) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            usleep(TRIPDB_TRY_STEP_US);
        }
    }
    /* The busy handler belongs to the connection; while we hold its mutex no other thread runs
     * a statement on it, so the change is seen by our statements alone. */
    sqlite3_busy_timeout(db, 0);
    return true;
}

void tripdbLetGo(sqlite3 *db)
{
    sqlite3_busy_timeout(db, appTripBusyMs());
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
}
