/* content.cpp - handlers that read packs for the page: application files (from the
 * application pack, or the web folder when none is open), tiles, the gazetteer and key/value
 * documents. None writes a database; each empties the reply, builds it and sends it.
 *
 * The connections come from the route table (packdb.h gives each thread its own pack
 * connection). Tested by tests/content_test.cpp. */
#include "content.h"
#include "appstate.h"
#include "md5.h"
#include "packdb.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define CONTENT_FILE_BLOCK 16384  /* fallback files are read in blocks of this size */
#define CONTENT_PATH_MAX 16384    /* fallback file path */
#define CONTENT_GAZ_RANGE 5000    /* gazetteer half-side when the request names none, m */
#define CONTENT_GAZ_OBJECT 512    /* one gazetteer object before its texts */
#define CONTENT_TILE_AGE 600      /* raised to the reply writer's minimum of 900 */

const unsigned char onepixelgif[CONTENT_GIF_SIZE] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};

/* ---------------------------------------------------------------- application files */

static int codeByName(const char *name)
{
    static const struct {
        const char *ending;
        int code;
    } kinds[] = {{".mp3", 14}, {".html", 1}, {".js", 3}, {".css", 2}, {".png", 6}};
    for (const auto &k : kinds)
        if (strstr(name, k.ending) != nullptr)
            return k.code;
    return 0;
}

/* A ".." segment would climb out of the web folder. */
static bool hasDotDotSegment(const char *name)
{
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool startsSegment = p == name || p[-1] == '/';
        bool endsSegment = p[2] == '\0' || p[2] == '/';
        if (startsSegment && endsSegment)
            return true;
    }
    return false;
}

/* Opens path for reading when it is a plain file that may be served: not a FIFO or device
 * (opening or reading one could hold the connection thread for good), not a folder, and
 * not the digest suffix's key file, which lives in the same data folder and is never
 * served. Null otherwise; the caller fcloses. */
static FILE *openServable(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || md5IsAuthSuffixFile(fd)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

void readFromFileSystem(Buff *reply, const char *name)
{
    buffReset(reply);
    char path[CONTENT_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", twApp.webFolder, name);
    int code = codeByName(name);
    FILE *f = nullptr;
    if (n >= 0 && n < (int)sizeof path && !hasDotDotSegment(name))
        f = openServable(path);
    if (f == nullptr) {
        buffSendHttp(reply, "404 File not found", 0, 0);
        return;
    }
    char block[CONTENT_FILE_BLOCK];
    for (;;) {
        size_t got = fread(block, 1, sizeof block, f);
        buffAddData(reply, block, (int)got);
        if (got < sizeof block)
            break;
    }
    fclose(f);
    buffSendHttp(reply, "200 OK", code, code == 6 ? 900 : 0);
}

/* ---------------------------------------------------------------- tiles */

static void sendTile(Buff *reply, sqlite3_int64 key)
{
    bool found = false;
    {
        /* Let go of the pack before the send: a slow client must not hold a shared
         * connection's lock. */
        PackUse pack(PACK_CHART);
        sqlite3_stmt *st = pack.statement(PACKDB_STMT_TILE, "SELECT png FROM tiles WHERE zyx=?");
        if (st != nullptr) {
            sqlite3_bind_int64(st, 1, key);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const void *png = sqlite3_column_blob(st, 0);
                int len = sqlite3_column_bytes(st, 0);
                buffAddData(reply, png, len);
                found = true;
            }
            sqlite3_reset(st);
        }
    }
    if (!found)
        buffAddData(reply, onepixelgif, CONTENT_GIF_SIZE);
    buffSendHttp(reply, nullptr, found ? 6 : 8, CONTENT_TILE_AGE);
}

void getTile(Buff *reply, const char *arg)
{
    buffReset(reply);
    int pack = 0, z = 0, y = 0, x = 0;
    /* A path that does not name all four fields asks for no tile: key -1 matches none. */
    sqlite3_int64 key = -1;
    if (sscanf(arg, "A%d/%d/%d/%d", &pack, &z, &y, &x) == 4) {
        uint64_t k = (uint64_t)(uint32_t)z << 40 | (uint64_t)((int64_t)y << 20) | (uint64_t)(int64_t)x;
        key = (sqlite3_int64)k;
    }
    sendTile(reply, key);
}

void getTileI(Buff *reply, const char *arg)
{
    buffReset(reply);
    int pack = 0;
    unsigned long long k = 0;
    sqlite3_int64 key = -1;
    if (sscanf(arg, "A%d/%llu", &pack, &k) == 2)
        key = (sqlite3_int64)k;
    sendTile(reply, key);
}

/* ---------------------------------------------------------------- gazetteer */

int gazetteer(Buff *reply, const char *arg)
{
    int x0 = 0, y0 = 0, r = CONTENT_GAZ_RANGE;
    int got = sscanf(arg, "%d/%d/%d", &x0, &y0, &r);
    if (got < 3)
        r = CONTENT_GAZ_RANGE;
    /* 32-bit wrap-around as the page's numbers have it, without signed overflow. */
    auto wrap = [](long long v) { return (int)(uint32_t)(uint64_t)v; };
    char sql[512];
    snprintf(sql, sizeof sql,
             "SELECT c,n,(%d-x)*(%d-x)+(%d-y)*(%d-y) AS d,x,y,r FROM gaz WHERE %d < x AND x < %d AND %d < y AND y < %d ORDER BY r DESC, 3",
             x0, x0, y0, y0, wrap((long long)x0 - r), wrap((long long)x0 + r), wrap((long long)y0 - r),
             wrap((long long)y0 + r));
    buffReset(reply);
    {
        PackUse pack(PACK_CHART); /* let go before the send, as for tiles */
        sqlite3 *db = pack.db();
        sqlite3_stmt *st = nullptr;
        if (got < 2 || db == nullptr || sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        unsigned char seen[256] = {0};
        bool first = true;
        buffAddChar(reply, "[");
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            int rank = sqlite3_column_int(st, 5);
            if (rank < 0 || rank > 255)
                continue; /* outside the format's ranks: no entry of seen[] to test */
            if (seen[rank] != 0)
                continue;
            if (!first)
                buffAddChar(reply, ",");
            first = false;
            seen[rank] = (unsigned char)rank;
            const unsigned char *name = sqlite3_column_text(st, 1);
            int nameLen = sqlite3_column_bytes(st, 1);
            const unsigned char *code = sqlite3_column_text(st, 0);
            int codeLen = sqlite3_column_bytes(st, 0);
            /* The texts go in escaped and whole; only the numbers use a fixed area. */
            buffAddChar(reply, "{\"n\":\"");
            buffAddJson(reply, name, nameLen);
            buffAddChar(reply, "\",\"c\":\"");
            buffAddJson(reply, code, codeLen);
            char tail[CONTENT_GAZ_OBJECT];
            snprintf(tail, sizeof tail, "\",\"x\":%d,\"y\":%d}", sqlite3_column_int(st, 3), sqlite3_column_int(st, 4));
            buffAddChar(reply, tail);
        }
        buffAddChar(reply, "]");
        sqlite3_finalize(st);
    }
    buffSendHttp(reply, nullptr, 4, 0);
    return 0;
}

/* ---------------------------------------------------------------- key/value documents */

int getValue(Buff *reply, const char *key, sqlite3 *db, const char *lang)
{
    buffReset(reply);
    sqlite3_stmt *st = nullptr;
    /* Where a key has a row in the asked language and one for all languages, the asked one
     * wins: that is how a skin replaces an image and a language its page. */
    int rc = db ? sqlite3_prepare_v2(db, "SELECT v,t FROM kvt WHERE k=LOWER(?) AND l IN (?,'**') ORDER BY l='**'", -1,
                                     &st, nullptr)
                : SQLITE_MISUSE;
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, lang, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            const void *v = sqlite3_column_blob(st, 0);
            int len = sqlite3_column_bytes(st, 0);
            int t = sqlite3_column_int(st, 1);
            int code = t;
            if (t == 100) {
                buffAddChar(reply, "<!DOCTYPE HTML>");
                code = 9;
            } else if (t < 0 || t >= BUFF_MIME_COUNT)
                code = 0; /* a type the format does not know gets the neutral type */
            buffAddData(reply, v, len);
            sqlite3_finalize(st);
            buffSendHttp(reply, "200 OK", code, code == 6 ? 900 : 0);
            return 0;
        }
    }
    sqlite3_finalize(st);
    snprintf(reply->status, sizeof reply->status, "404 File not found");
    buffAddChar(reply, "File not found (");
    buffAddChar(reply, lang);
    buffAddChar(reply, "): ");
    buffAddChar(reply, key);
    buffSendHttp(reply, nullptr, 4, 0);
    return 404;
}

void getValueA(Buff *reply, const char *key, sqlite3 *db, const char *lang)
{
    buffReset(reply);
    sqlite3_stmt *st = nullptr;
    buffAddChar(reply, "[");
    if (db != nullptr && sqlite3_prepare_v2(db, "SELECT v FROM kvt WHERE k=LOWER(?) AND l IN (?,'**')", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, lang, -1, SQLITE_STATIC);
        for (bool first = true; sqlite3_step(st) == SQLITE_ROW; first = false) {
            if (!first)
                buffAddChar(reply, ",");
            buffAddData(reply, sqlite3_column_blob(st, 0), sqlite3_column_bytes(st, 0));
        }
    }
    sqlite3_finalize(st);
    buffAddChar(reply, "]");
    buffSendHttp(reply, nullptr, 5, 0);
}
