/* sqlroutes.h - SQL for the page as JSON (execSql), key/value writes (setValue) and the
 * whole-database copy (loadOrSaveDb). Tested by tests/sqlroutes_test.cpp. */
#pragma once

#include <sqlite3.h>
#include "buff.h"

/* Runs the first statement of sql on db (may be null), blob bound to ?1 when given; sends. */
void execSql(Buff *reply, const char *sql, sqlite3 *db, const void *blob, int blobLength);
/* Replaces the rows of key by one row (key, value, type, '**'); sends nothing.
 * 0 stored; -1 delete failed ("500 DELETE FROM kvt" added to status); -2 insert failed. */
int setValue(Buff *reply, const char *key, const char *value, int valueLength, int type, sqlite3 *db);
int loadOrSaveDb(sqlite3 *db, const char *fileName, int isSave);
