/* sqlroutes.cpp - placeholder until the SQL routes land. */
#include "sqlroutes.h"

void execSql(Buff *reply, const char *, sqlite3 *, const void *, int)
{
    buffReset(reply);
    buffSendHttp(reply, "404 NOPE", 11, 0);
}

int setValue(Buff *, const char *, const char *, int, int, sqlite3 *) { return -2; }

int loadOrSaveDb(sqlite3 *, const char *, int) { return SQLITE_ERROR; }
