/* appstate.cpp - the core record twApp, its start-up (app_init_qt, start_server), the key
 * files, the trip database schema and two small socket/thread helpers.
 *
 * Start-up runs once on the shell's GUI thread before any other core thread exists.
 * Tested by tests/appstate_test.cpp. */
#include "appstate.h"
#include "httpd.h"
#include "packdb.h"
#include "../navinput/nmea.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

AppState twApp;

/* ---------------------------------------------------------------- shared texts */

/* alang, mlang and skin are switched by one connection thread while others read them. */
static std::mutex appTextMutex;

void appTextCopy(const char *field, char *out, int outSize)
{
    std::lock_guard<std::mutex> hold(appTextMutex);
    snprintf(out, (size_t)outSize, "%s", field);
}

void appTextSet(char *field, int fieldSize, const char *value)
{
    std::lock_guard<std::mutex> hold(appTextMutex);
    snprintf(field, (size_t)fieldSize, "%s", value);
}

/* ---------------------------------------------------------------- key files */

/* keyFolder + name + ".key" into path; 0, or -1 when it does not fit. */
static int keyPath(char (&path)[APP_KEYPATH_MAX], const char *name)
{
    int n = snprintf(path, sizeof path, "%s%s.key", twApp.keyFolder, name);
    return (n < 0 || n >= (int)sizeof path) ? -1 : 0;
}

int twc_read_regkey(const char *name, char *buf, int size)
{
    char path[APP_KEYPATH_MAX];
    if (size < 2 || keyPath(path, name) != 0)
        return 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return 0;
    char line[APP_KEYPATH_MAX];
    int want = size < (int)sizeof line ? size : (int)sizeof line;
    /* fgets reads at most size-1 bytes, stops after a line feed and keeps it: the cut rule. */
    if (fgets(line, want, f) != nullptr && line[0] != '\0') {
        std::lock_guard<std::mutex> hold(appTextMutex);
        memcpy(buf, line, strlen(line) + 1);
    }
    fclose(f);
    return 0;
}

int twc_write_regkey(const char *name, const char *text)
{
    char path[APP_KEYPATH_MAX];
    if (keyPath(path, name) != 0)
        return 0;
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return 0;
    fwrite(text, 1, strlen(text), f);
    fclose(f);
    return 0;
}

/* ---------------------------------------------------------------- threads and sockets */

namespace {
struct ThreadStart {
    void (*start)(void *);
    void *arg;
};
}

static void *threadTrampoline(void *p)
{
    ThreadStart s = *(ThreadStart *)p;
    delete (ThreadStart *)p;
    s.start(s.arg);
    return nullptr;
}

int _beginthread(void (*start)(void *), unsigned stackSize, void *arg)
{
    (void)stackSize;
    ThreadStart *s = new ThreadStart{start, arg};
    pthread_t t;
    int rc = pthread_create(&t, nullptr, threadTrampoline, s);
    if (rc != 0) {
        delete s;
        return rc;
    }
    pthread_detach(t);
    return 0;
}

int initSocketToKa(int sock, int seconds)
{
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 100000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

/* ---------------------------------------------------------------- start-up */

/* dst <- a + b when it fits in N-1 bytes; otherwise dst stays empty (the folder is unusable
 * rather than silently another folder). */
template <size_t N>
static void joinField(char (&dst)[N], const char *a, const char *b)
{
    int n = snprintf(dst, N, "%s%s", a, b);
    if (n < 0 || n >= (int)N)
        dst[0] = '\0';
}

void appFillRecord(const char *lang, const char *device, const char *dataFolder, const char *appname)
{
    memset((void *)&twApp, 0, sizeof twApp);
    snprintf(twApp.appname, sizeof twApp.appname, "%s", appname ? appname : "");
    snprintf(twApp.device, sizeof twApp.device, "%s", device ? device : "");
    joinField(twApp.packFolder, dataFolder, "/");
    joinField(twApp.keyFolder, dataFolder, "/");
    joinField(twApp.webFolder, dataFolder, "/");
    twApp.port = 19999;
    snprintf(twApp.address, sizeof twApp.address, "127.0.0.1");
    snprintf(twApp.alang, sizeof twApp.alang, "%s", lang ? lang : "");
    twc_read_regkey("alang", twApp.alang, (int)sizeof twApp.alang);
    if (lang == nullptr || (strcmp(lang, "de") != 0 && strcmp(lang, "en") != 0 && strcmp(lang, "fr") != 0))
        snprintf(twApp.alang, sizeof twApp.alang, "en");
    snprintf(twApp.skin, sizeof twApp.skin, "Navy Blue");
    twc_read_regkey("skin", twApp.skin, (int)sizeof twApp.skin);
    snprintf(twApp.mlang, sizeof twApp.mlang, "de");
}

int app_init_qt(const char *lang, const char *device, const char *dataFolder, const char *appname)
{
    appFillRecord(lang, device, dataFolder, appname);
    start_server(0);
    return 0;
}

static const char *const kTripSchema[] = {
    "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT) ",
    "CREATE UNIQUE INDEX i_kv_lk ON kvt(l,k) ",
    "CREATE TABLE log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, x DOUBLE, y DOUBLE,t INTEGER,v TEXT) ",
    "CREATE INDEX i_log_ts ON log(ts) ",
    "CREATE INDEX i_log_t ON log(t) ",
};

void appSqliteConfig(void)
{
    /* Memory statistics make every SQLite allocation take one process-wide mutex, which
     * serialises the tile lookups of all connection threads. Nothing reads the statistics.
     * (Refused harmlessly when the library is already initialised.) */
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

void appMakeTripSchema(sqlite3 *db)
{
    for (const char *sql : kTripSchema) {
        char *err = nullptr;
        sqlite3_exec(db, sql, nullptr, nullptr, &err);
        sqlite3_free(err); /* on every start after the first the tables already exist */
    }
}

/* Set before start_server; read by it and by the holds of tripdb.cpp that switch the time-out
 * off for a moment and back. */
static int tripBusyMs = APP_TRIP_BUSY_MS;

void appSetTripBusyMs(int ms) { appSet(&tripBusyMs, ms < 0 ? APP_TRIP_BUSY_MS : ms); }

int appTripBusyMs(void) { return appGet(&tripBusyMs); }

static void *acceptThread(void *)
{
    http_server();
    return nullptr;
}

int start_server(int inPlace)
{
    appSqliteConfig();
    twApp.dbMutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);

    char path[APP_PATH_MAX];
    int n = snprintf(path, sizeof path, "%sA000001.tilecask", twApp.packFolder);
    if (n >= (int)sizeof path || packdbOpen(PACK_APP, path) != SQLITE_OK) {
        n = snprintf(path, sizeof path, "%sA000001.tilecask", twApp.altPackFolder);
        if (n < (int)sizeof path)
            packdbOpen(PACK_APP, path);
    }

    n = snprintf(path, sizeof path, "%stilecask.trip", twApp.keyFolder);
    if (n < (int)sizeof path)
        sqlite3_open_v2(path, &twApp.tripDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (twApp.tripDb != nullptr)
        sqlite3_busy_timeout(twApp.tripDb, appTripBusyMs());
    appMakeTripSchema(twApp.tripDb);
    packdbClose(PACK_CHART);
    nmea_init();

    if (inPlace != 0) {
        http_server();
        return 0;
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, acceptThread, nullptr) == 0)
        pthread_detach(t);
    else
        return 0;
    /* The accept loop may end at once (no socket): then httpd_done says so. */
    while (appGet(&httpd_running) == 0 && appGet(&httpd_done) == 0)
        usleep(100000);
    return 0;
}

int stop_server(void)
{
    appSet(&twApp.running, 0);
    /* No line queues a row now; the waiting rows get the file's busy time-out to be written,
     * then the writer lets go of the connection before it is closed. */
    nmeaTrackFlush(appTripBusyMs());
    nmeaTrackStop();
    int rc = sqlite3_close(twApp.tripDb);
    twApp.tripDb = nullptr;
    rc = packdbClose(PACK_APP);
    rc = packdbClose(PACK_CHART);
    return rc;
}
