/* sqlroutes.cpp - the page's own SQL on the trip database or the open chart pack, answered
 * as a JSON array of arrays or a short text; the key/value write of the page's documents and
 * of the state rows; the whole-database copy.
 *
 * The statements run exactly as the page sends them: the page builds every query itself.
 * What connection they run on (tripDb, or this thread's chart pack connection from
 * PackUse) is the route table's choice. Tested by tests/sqlroutes_test.cpp. */
#include "sqlroutes.h"
#include "numtext.h"
#include "tripdb.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

/* One FLOAT cell in "%lf": sign, up to DBL_MAX_10_EXP + 1 integer digits, the point, six
 * decimals and the NUL. Sized so that every finite double is written whole: a cut number
 * would make the whole reply invalid JSON. */
#define SQL_FLOAT_CELL_MAX (1 + DBL_MAX_10_EXP + 1 + 1 + 6 + 1)
/* One INTEGER cell: "-9223372036854775808" and the NUL. */
#define SQL_INT_CELL_MAX 24

/* ---------------------------------------------------------------- execSql */

/* Appends one cell of the current row by its storage class in this row. */
static void addCell(Buff *reply, sqlite3_stmt *st, int col)
{
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: {
        char text[SQL_INT_CELL_MAX];
        snprintf(text, sizeof text, "%lld", (long long)sqlite3_column_int64(st, col));
        buffAddChar(reply, text);
        break;
    }
    case SQLITE_FLOAT: {
        /* SQLite keeps 1e999 as infinity; "inf" is no JSON number, null is. */
        double v = sqlite3_column_double(st, col);
        char text[SQL_FLOAT_CELL_MAX];
        int n = std::isfinite(v) ? numPrint(text, sizeof text, "%lf", v) : -1;
        buffAddChar(reply, (n > 0 && n < (int)sizeof text) ? text : "null");
        break;
    }
    case SQLITE_TEXT: {
        /* Ask for the pointer first, then the length, as the library's docs require. */
        const unsigned char *text = sqlite3_column_text(st, col);
        int n = sqlite3_column_bytes(st, col);
        buffAddChar(reply, "\"");
        buffAddJson(reply, text, n);
        buffAddChar(reply, "\"");
        break;
    }
    case SQLITE_BLOB: {
        const unsigned char *bytes = (const unsigned char *)sqlite3_column_blob(st, col);
        int n = sqlite3_column_bytes(st, col);
        buffAddChar(reply, "\"");
        buffAddJson(reply, bytes, n);
        buffAddChar(reply, "\"");
        break;
    }
    default:
        buffAddChar(reply, "null");
        break;
    }
}

/* The rows of a prepared statement with result columns: "[", each row as "\n[...]" joined
 * by ",", then "\n]". An error in the middle just ends the array. */
static void addRows(Buff *reply, sqlite3_stmt *st, int columns)
{
    buffAddChar(reply, "[");
    bool first = true;
    while (sqlite3_step(st) == SQLITE_ROW) {
        buffAddChar(reply, first ? "\n[" : ",\n[");
        first = false;
        for (int col = 0; col < columns; col++) {
            if (col > 0)
                buffAddChar(reply, ",");
            addCell(reply, st, col);
        }
        buffAddChar(reply, "]");
    }
    buffAddChar(reply, "\n]");
}

void execSql(Buff *reply, const char *sql, sqlite3 *db, const void *blob, int blobLength)
{
    buffReset(reply);
    if (db == nullptr) {
        /* No chart pack open: the page reads this non-JSON reply as "no pack". */
        buffAddChar(reply, sqlite3_errmsg(nullptr));
        buffSendHttp(reply, nullptr, 5, 0);
        return;
    }
    sqlite3_stmt *st = nullptr;
    std::string error;
    /* tripDb is shared by every connection thread: another thread's call may replace the
     * error text (and free the one errmsg returned) between our prepare and our read, so the
     * prepare, the bind and the copy of the message happen under the connection's own
     * mutex. A per-thread chart connection has none; entering a null mutex does nothing. */
    sqlite3_mutex *m = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(m);
    int rc = sqlite3_prepare_v2(db, sql ? sql : "", -1, &st, nullptr);
    if (rc == SQLITE_OK && blob != nullptr)
        rc = sqlite3_bind_blob(st, 1, blob, blobLength > 0 ? blobLength : 0, SQLITE_STATIC);
    if (rc != SQLITE_OK)
        error = sqlite3_errmsg(db);
    sqlite3_mutex_leave(m);

    if (rc != SQLITE_OK)
        buffAddChar(reply, error.c_str());
    else if (st != nullptr && sqlite3_column_count(st) > 0)
        addRows(reply, st, sqlite3_column_count(st));
    else /* a statement without rows (or a text without any statement: "ERR") */
        buffAddChar(reply, st != nullptr && sqlite3_step(st) == SQLITE_DONE ? "OK" : "ERR");
    sqlite3_finalize(st);
    buffSendHttp(reply, nullptr, 5, 0);
}

/* ---------------------------------------------------------------- setValue */

/* Appends text behind what reply->status already holds, cut at the field's end. */
static void addStatus(Buff *reply, const char *text)
{
    size_t used = strnlen(reply->status, sizeof reply->status - 1);
    snprintf(reply->status + used, sizeof reply->status - used, "%s", text);
}

/* Prepares sql on db; null when it does not compile or db is null. */
static sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = nullptr;
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    return st;
}

/* The delete and the insert of setValue; 0, -1 or -2 as setValue. */
static int replaceRows(const char *key, const char *value, int valueLength, int type, sqlite3 *db)
{
    sqlite3_stmt *st = prepare(db, "DELETE FROM kvt WHERE k=?");
    int rc = SQLITE_ERROR;
    if (st != nullptr) {
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return -1;
    st = prepare(db, "INSERT INTO kvt VALUES (?,?,?,'**')");
    rc = SQLITE_ERROR;
    if (st != nullptr) {
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, value ? value : "", valueLength > 0 ? valueLength : 0, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, type);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : -2;
}

int setValue(Buff *reply, const char *key, const char *value, int valueLength, int type, sqlite3 *db)
{
    /* The delete and the insert form one savepoint, so a document is replaced whole or kept
     * whole, also when the process ends between them. Outside any transaction its RELEASE is
     * the commit; inside the page's own BEGIN it becomes part of that transaction and the
     * page's COMMIT or ROLLBACK decides. The connection's mutex is held throughout: tripDb is
     * shared, and another thread's savepoint or statement inside ours would be released or
     * rolled back with it. */
    int result = -1; /* also when no connection or the savepoint is refused: nothing done */
    if (db != nullptr) {
        sqlite3_mutex *m = sqlite3_db_mutex(db);
        sqlite3_mutex_enter(m);
        bool outermost = sqlite3_get_autocommit(db) != 0;
        if (tripdbExec(db, "SAVEPOINT setvalue") == SQLITE_OK) {
            result = replaceRows(key, value, valueLength, type, db);
            /* A RELEASE that commits can fail when another program holds a lock past the busy
             * time-out: then nothing was stored, as for a failed insert. */
            if (result == 0 && tripdbExec(db, "RELEASE setvalue") != SQLITE_OK)
                result = -2;
            if (result != 0) {
                /* Our own transaction ends here, so none stays open on the shared connection;
                 * inside the page's, only our part of it is undone. */
                if (outermost)
                    tripdbExec(db, "ROLLBACK");
                else
                    tripdbExec(db, "ROLLBACK TO setvalue; RELEASE setvalue");
            }
        }
        sqlite3_mutex_leave(m);
    }
    if (result == -1)
        addStatus(reply, "500 DELETE FROM kvt");
    else if (result == -2)
        addStatus(reply, "500 ERROR INSERT kvt");
    return result;
}

/* ---------------------------------------------------------------- loadOrSaveDb */

int loadOrSaveDb(sqlite3 *db, const char *fileName, int isSave)
{
    if (db == nullptr || fileName == nullptr)
        return SQLITE_MISUSE;
    sqlite3 *file = nullptr;
    int rc = sqlite3_open_v2(fileName, &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(file); /* a failed open may still leave a handle */
        return rc;
    }
    sqlite3 *from = isSave ? db : file;
    sqlite3 *to = isSave ? file : db;
    sqlite3_backup *copy = sqlite3_backup_init(to, "main", from, "main");
    if (copy == nullptr) {
        /* The reason is in the destination; read it under its mutex (it may be shared). */
        sqlite3_mutex_enter(sqlite3_db_mutex(to));
        rc = sqlite3_errcode(to);
        sqlite3_mutex_leave(sqlite3_db_mutex(to));
    } else {
        /* finish does not report a busy or locked step, which copied nothing: keep it. */
        int step = sqlite3_backup_step(copy, -1);
        int finish = sqlite3_backup_finish(copy);
        rc = (step == SQLITE_DONE || finish != SQLITE_OK) ? finish : step;
    }
    sqlite3_close(file);
    return rc;
}
