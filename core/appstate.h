/* appstate.h - the core's process-wide record twApp and its start-up.
 *
 * twApp is filled once by app_init_qt() on the shell's GUI thread before any other core thread
 * exists; afterwards the fields named below are changed by connection threads, the download
 * thread and navigation input. Key files (alang.key, skin.key ...) are read and written here.
 * Tested by tests/appstate_test.cpp. */
#pragma once

#include <sqlite3.h>
#include <ctime>

#define APP_FOLDER_MAX 320   /* folder/device/appname fields: at most 319 bytes of text */
#define APP_PATH_MAX 300     /* pack and trip database paths: at most 299 bytes */
#define APP_KEYPATH_MAX 512  /* key file paths: at most 511 bytes */
#define APP_HOST_VERSION "M.1.16.568"
/* How long a write on the trip database waits for another program's lock before it fails.
 * A backup or sync tool, or sqlite3 opened on tilecask.trip, holds a read lock for a moment,
 * and a COMMIT cannot finish while any reader is inside the file. */
#define APP_TRIP_BUSY_MS 5000

struct AppState {
    int port;                          /* TCP port to bind; set before start, read-only after */
    char address[64];                  /* IPv4 dotted text to bind; read-only after start */
    int running;                       /* 1 while the server runs; written by accept loop, "/quit!", stop_server */
    char keyFolder[APP_FOLDER_MAX];    /* data folder + "/"; read-only after start */
    char packFolder[APP_FOLDER_MAX];   /* data folder + "/"; read-only after start */
    char webFolder[APP_FOLDER_MAX];    /* data folder + "/"; read-only after start */
    char altPackFolder[APP_FOLDER_MAX];/* second place to open packs; empty (bare name, cwd) */
    char device[APP_FOLDER_MAX];       /* the shell's device string; read-only after start */
    char appname[APP_FOLDER_MAX];      /* the shell's application name; read-only after start */
    sqlite3 *tripDb;                   /* trip database, opened at start and never replaced */
    sqlite3 *chartDb;                  /* open chart pack or null; replaced only through packdb.h */
    sqlite3 *appDb;                    /* application pack or null; replaced only through packdb.h */
    sqlite3_mutex *dbMutex;            /* held by navigation input around its track transaction */
    char alang[4];                     /* UI language; written by the alang switch under appTextMutex */
    char mlang[4];                     /* map language; written by the mlang switch under appTextMutex */
    char skin[32];                     /* skin name; written by the skin switch under appTextMutex */
    int dlBytes;                       /* download: bytes held in the partial file */
    int dlState;                       /* download: 0 idle, 1 start asked, 2 running, 3 cancel asked */
    int dlError;                       /* download: 0 or the last download's error code */
    int dlId;                          /* download: pack id of the current or last download */
    char dlParam[256];                 /* download: start text; written by the route in state 0 only */
    char locale[16];                   /* always empty on this platform */
    char *hostStatBody;                /* last host-state body (heap); guarded by hostStatMutex */
    int hostStatCap;                   /* bytes hostStatBody holds without its NUL; hostStatMutex */
};

extern AppState twApp;

/* Fields marked "shared" above that several threads write and read (running, the dl* numbers)
 * are accessed with these, so each access is one whole atomic load or store. */
static inline int appGet(const int *field) { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }
static inline void appSet(int *field, int value) { __atomic_store_n(field, value, __ATOMIC_SEQ_CST); }
/* Compare-and-set: returns 1 when *field held expected and now holds value. */
static inline int appSwap(int *field, int expected, int value)
{
    return __atomic_compare_exchange_n(field, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* Serialises writers of alang/mlang/skin against readers that copy them (see appTextCopy). The
 * fields are tiny, so readers copy under the lock and use the copy. */
void appTextCopy(const char *field, char *out, int outSize);
void appTextSet(char *field, int fieldSize, const char *value);

/* Steps 1-7 of app_init_qt: zero and fill twApp without starting anything. corerun and the
 * tests use it to pick another port (0: any free port, read back from twApp.port). */
void appFillRecord(const char *lang, const char *device, const char *dataFolder, const char *appname);
/* Fills twApp and starts the server; returns 0 once the server listens (or failed to). */
int app_init_qt(const char *lang, const char *device, const char *dataFolder, const char *appname);
/* The trip database's busy time-out in milliseconds, read by start_server when it opens the
 * file; a negative value restores APP_TRIP_BUSY_MS. For tests that hold a lock longer than
 * the time-out without waiting the whole default; call before start_server. */
void appSetTripBusyMs(int ms);
/* The library's process-wide settings; they take only before its first use, so whatever
 * opens a database first at start-up calls this (start_server, the start-up checks). */
void appSqliteConfig(void);
/* Runs the trip database's five schema statements on db, each one's error ignored (they fail
 * when the table or index exists). start_server, and the rescue of a damaged file. */
void appMakeTripSchema(sqlite3 *db);
/* The trip database's busy time-out in milliseconds, as start_server set it. */
int appTripBusyMs(void);
/* Opens the databases and starts the accept loop; inPlace 0 runs it on a thread of its own. */
int start_server(int inPlace);
/* running = 0; lets the queued track rows be written (waiting at most the trip database's busy
 * time-out) and stops their writer; then closes tripDb, appDb and chartDb. Returns the last
 * close's result. */
int stop_server(void);
/* Reads keyFolder + name + ".key" into buf (first line, at most size-1 bytes); returns 0. */
int twc_read_regkey(const char *name, char *buf, int size);
/* Writes text as keyFolder + name + ".key" without a line end; returns 0. */
int twc_write_regkey(const char *name, const char *text);
/* Runs start(arg) on a new detached thread; returns the thread-creation result (0 on success). */
int _beginthread(void (*start)(void *), unsigned stackSize, void *arg);
/* Receive time-out seconds + 0.1 s and TCP keep-alive on sock; returns the keep-alive result. */
int initSocketToKa(int sock, int seconds);
