/* sqlroutes.h - SQL for the page as JSON (execSql), key/value writes (setValue) and the
 * whole-database copy (loadOrSaveDb). Tested by tests/sqlroutes_test.cpp. */
#pragma once

#include <sqlite3.h>
#include "buff.h"

/* Runs the first statement of the NUL-terminated sql on db and sends the reply itself
 * (content-type code 5, no cache): the rows as a JSON array of arrays, or a short text
 * ("OK", "ERR", the library's error message; SQLite's "out of memory" when db is null).
 * blob, when not null, is bound to ?1 with blobLength bytes; the caller keeps it until the
 * call returns. Empties and grows reply. Takes db's own mutex only to read its error text. */
void execSql(Buff *reply, const char *sql, sqlite3 *db, const void *blob, int blobLength);
/* Replaces the rows of key (every language) by one row (key, value, type, '**') in one
 * savepoint; sends nothing. value is stored as text of valueLength bytes. Returns 0 stored
 * (committed, or part of a transaction the page has open); -1 the delete failed ("500 DELETE
 * FROM kvt" appended to reply->status); -2 the insert or its commit failed ("500 ERROR INSERT
 * kvt" appended). On failure the old rows stay as they were. A null db fails as the delete.
 * Holds db's own mutex throughout; may wait up to the busy time-out for another program's
 * lock. */
int setValue(Buff *reply, const char *key, const char *value, int valueLength, int type, sqlite3 *db);
/* Copies the whole main database: isSave != 0 from db into the file fileName (created when
 * missing), else from the file into db, with the online backup in one step. Returns the
 * open's error code when the file cannot be opened, else the destination's result code
 * (SQLITE_OK on success). The file's connection is closed on every path. */
int loadOrSaveDb(sqlite3 *db, const char *fileName, int isSave);
