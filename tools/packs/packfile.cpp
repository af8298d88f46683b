/* packfile.cpp - pack file writing shared by the application and the chart pack builders. */
#include "packfile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

const char *const PACK_KVT_TABLE = "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT)";
const char *const PACK_KVT_INDEX = "CREATE INDEX i_kv_lk ON kvt(l,k)";

int packExec(PackFile &pack, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(pack.db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        fprintf(stderr, "%s: %s in: %s\n", pack.tmpPath.c_str(), msg ? msg : "error", sql);
        sqlite3_free(msg);
        return -1;
    }
    return 0;
}

int packCreate(PackFile &pack, const std::string &path)
{
    pack.path = path;
    pack.tmpPath = path + ".tmp";
    remove(pack.tmpPath.c_str());
    if (sqlite3_open_v2(pack.tmpPath.c_str(), &pack.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", pack.tmpPath.c_str(), sqlite3_errmsg(pack.db));
        sqlite3_close(pack.db);
        pack.db = nullptr;
        return -1;
    }
    /* A scratch file until the rename: no journal needed. Small pages: most tiles are a few
     * hundred bytes to a few kilobytes, and a 4 KiB page would leave much of itself empty. */
    if (packExec(pack, "PRAGMA page_size=1024; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN") < 0 ||
        packExec(pack, PACK_KVT_TABLE) < 0 || packExec(pack, PACK_KVT_INDEX) < 0) {
        packAbandon(pack);
        return -1;
    }
    return 0;
}

int packPutKvt(PackFile &pack, const std::string &key, const void *value, size_t length, int type,
               const char *lang, bool asBlob)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(pack.db, "INSERT INTO kvt (k,v,t,l) VALUES (?,?,?,?)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key.data(), (int)key.size(), SQLITE_TRANSIENT);
        if (asBlob)
            sqlite3_bind_blob64(st, 2, value, length, SQLITE_TRANSIENT);
        else
            sqlite3_bind_text64(st, 2, (const char *)value, length, SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_int(st, 3, type);
        sqlite3_bind_text(st, 4, lang, -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc != SQLITE_OK)
        fprintf(stderr, "%s: kvt row %s: %s\n", pack.tmpPath.c_str(), key.c_str(), sqlite3_errmsg(pack.db));
    sqlite3_finalize(st);
    return rc == SQLITE_OK ? 0 : -1;
}

int packPutKvt(PackFile &pack, const std::string &key, const std::string &value, int type, const char *lang)
{
    return packPutKvt(pack, key, value.data(), value.size(), type, lang, false);
}

int packFinish(PackFile &pack)
{
    if (packExec(pack, "COMMIT") < 0 || packExec(pack, "VACUUM") < 0) {
        packAbandon(pack);
        return -1;
    }
    if (sqlite3_close(pack.db) != SQLITE_OK) {
        fprintf(stderr, "%s: close failed\n", pack.tmpPath.c_str());
        pack.db = nullptr;
        remove(pack.tmpPath.c_str());
        return -1;
    }
    pack.db = nullptr;
    if (rename(pack.tmpPath.c_str(), pack.path.c_str()) != 0) {
        perror(pack.path.c_str());
        remove(pack.tmpPath.c_str());
        return -1;
    }
    return 0;
}

void packAbandon(PackFile &pack)
{
    sqlite3_close(pack.db);
    pack.db = nullptr;
    remove(pack.tmpPath.c_str());
}

long long packBuildTime(long long sourceTime)
{
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch && *epoch) {
        char *end = nullptr;
        long long t = strtoll(epoch, &end, 10);
        if (*end == '\0' && t > 0)
            return t;
    }
    return sourceTime;
}

bool packReadFile(const std::string &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad())
        return false;
    bytes = all.str();
    return true;
}
