/* dbcheck.cpp - quick_check of an SQLite file and the tables a pack must hold (see dbcheck.h).
 * Tested by tests/dbcheck_test.cpp. */
#include "dbcheck.h"
#include "appstate.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

/* Tables every pack holds, and those a chart pack adds. */
static const char *const kPackTables[] = {"kvt"};
static const char *const kChartPackTables[] = {"tiles", "gaz", "tides"};

static void setProblem(char *problem, int problemSize, const char *text)
{
    if (problem != nullptr && problemSize > 0)
        snprintf(problem, (size_t)problemSize, "%s", text != nullptr ? text : "");
}

/* What an SQLite result code says of the file: damage, or only that no answer came. */
static int resultOfError(int rc)
{
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? DBCHECK_DAMAGED : DBCHECK_UNREADABLE;
}

/* quick_check on an open connection; see dbcheckFile. */
static int quickCheck(sqlite3 *db, char *problem, int problemSize)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    int result;
    if (rc != SQLITE_OK) {
        /* A file that is no database, or whose schema cannot be read, fails here. */
        result = resultOfError(sqlite3_extended_errcode(db));
        setProblem(problem, problemSize, sqlite3_errmsg(db));
    } else if ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *answer = (const char *)sqlite3_column_text(st, 0);
        result = answer != nullptr && strcmp(answer, "ok") == 0 ? DBCHECK_OK : DBCHECK_DAMAGED;
        setProblem(problem, problemSize, result == DBCHECK_OK ? "" : answer);
    } else {
        result = resultOfError(rc);
        setProblem(problem, problemSize, sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    return result;
}

/* 1 when the schema of db names the table. */
static int hasTable(sqlite3 *db, const char *name)
{
    sqlite3_stmt *st = nullptr;
    int found = 0;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

/* A missing table of the list: DBCHECK_DAMAGED with its name in problem; else DBCHECK_OK. */
template <size_t N>
static int tablesPresent(sqlite3 *db, const char *const (&tables)[N], char *problem, int problemSize)
{
    for (const char *name : tables) {
        if (!hasTable(db, name)) {
            char text[64];
            snprintf(text, sizeof text, "no table %s", name);
            setProblem(problem, problemSize, text);
            return DBCHECK_DAMAGED;
        }
    }
    return DBCHECK_OK;
}

/* Opens path for the check: read-only, or read-write without creating it; no busy wait. The
 * caller closes *db on every path (sqlite3_close accepts null). */
static int openForCheck(const char *path, int writable, sqlite3 **db, char *problem, int problemSize)
{
    *db = nullptr;
    appSqliteConfig(); /* the check may be the process's first use of the library */
    int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (path == nullptr || sqlite3_open_v2(path, db, flags, nullptr) != SQLITE_OK) {
        setProblem(problem, problemSize, *db != nullptr ? sqlite3_errmsg(*db) : "cannot open");
        return DBCHECK_UNREADABLE;
    }
    /* The GUI thread runs the check at start-up: it must not wait on another program. */
    sqlite3_busy_timeout(*db, 0);
    /* A write-ahead log stays as it is: the last close would copy it into the file. */
    sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return DBCHECK_OK;
}

int dbcheckFile(const char *path, int writable, char *problem, int problemSize)
{
    sqlite3 *db = nullptr;
    int result = openForCheck(path, writable, &db, problem, problemSize);
    if (result == DBCHECK_OK)
        result = quickCheck(db, problem, problemSize);
    sqlite3_close(db);
    return result;
}

int dbcheckPack(const char *path, int packId, char *problem, int problemSize)
{
    sqlite3 *db = nullptr;
    int result = openForCheck(path, 0, &db, problem, problemSize);
    if (result == DBCHECK_OK)
        result = quickCheck(db, problem, problemSize);
    if (result == DBCHECK_OK)
        result = tablesPresent(db, kPackTables, problem, problemSize);
    if (result == DBCHECK_OK && packId != 1)
        result = tablesPresent(db, kChartPackTables, problem, problemSize);
    sqlite3_close(db);
    return result;
}
