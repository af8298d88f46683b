/* nmea.cpp - the own-ship record gpsfix and nmea_update: one NMEA 0183 sentence at a time
 * into the record, the 60-second freshness rules, the fix code, and the track row in the trip
 * database's log table.
 *
 * The AIS sentences themselves are decoded by ais.cpp (ProcessAIS/ProcessAOS); the TCP client
 * and the source settings live in nmeasource.cpp; the host-state route reports the record.
 *
 * Threads: nmea_update runs on the GUI thread (serial input) and on the TCP client thread at
 * the same time; connection threads read and set fields. Every access to gpsfix holds
 * gpsfixMutex, and a sentence is interpreted under it in one piece, so a reader never sees
 * half a sentence. The track row is decided, logtime advanced and the row queued in that same
 * piece, so two threads can never both log one due moment and rows stay in order. A writer
 * thread of this module writes the queued rows under dbMutex: no line ever waits for the trip
 * database, whoever holds it. Tested by tests/nmea_test.cpp. */
#include "nmea.h"
#include "ais.h"
#include "nmeafield.h"
#include "nmeasource.h"
#include "../core/appstate.h"
#include "../core/hoststat.h"
#include "../core/numtext.h"
#include "../core/tripdb.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sqlite3.h>
#include <thread>
#include <vector>

/* A sentence is at most 82 characters by the standard; longer lines come from noisy ports
 * and are interpreted up to this many bytes (the rest is ignored, never written anywhere). */
#define NMEA_LINE_MAX 1024
#define NMEA_MAX_FIELDS 24          /* fields beyond the 24th are not split */
#define NMEA_TRACK_TEXT_MAX 512     /* column v of a track row: at most 511 characters */
#define NMEA_TRACK_PIECE_MAX 64     /* one piece of that text: at most 63 characters */
#define NMEA_CLOCK_SKEW_SECONDS 66  /* receiver and system clock this far apart: note navtime */
#define NMEA_EARTH_RADIUS 6371000.8 /* m, the sphere of the track distance */
#define NMEA_DEG2RAD 0.017453292519943295

/* Rows per transaction of the writer: bounds how long one write holds the shared connection
 * (a few milliseconds), so the page's statements are never held up behind a long backlog. */
#define NMEA_TRACK_BATCH 256
/* Pause of the writer between attempts while another program holds a lock on the file: rows
 * follow this soon after the lock ends. Only the writer thread sleeps here, holding nothing. */
#define NMEA_TRACK_RETRY_MS 100

#define NMEA_KNOT 0.514444                /* m/s per knot */
#define NMEA_KMH 0.2777775380361333       /* m/s per km/h */
#define NMEA_MPH 0.44703961417318716      /* m/s per statute mile per hour */

GpsFix gpsfix;
std::mutex gpsfixMutex;

/* The sources nmea_update saw at its previous call; a change applies the position markers
 * once. seenSources 0: no call yet, so the first call always counts as a change. Guarded by
 * gpsfixMutex. */
static int seenSources;
static int seenGpsSource;
static int seenNmeaSource;

/* ---------------------------------------------------------------- clock */

static std::atomic<NmeaClock> nmeaClock{nullptr};

void nmeaSetClock(NmeaClock clock) { nmeaClock.store(clock); }

time_t nmeaNow(void)
{
    NmeaClock c = nmeaClock.load();
    return c ? c() : time(nullptr);
}

/* ---------------------------------------------------------------- number helpers */

int nmeaReadInt(const char *s, const char **end)
{
    const unsigned char *p = (const unsigned char *)s;
    while (isspace(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(*p)) {
        if (end)
            *end = s;
        return 0;
    }
    uint32_t v = 0;
    for (; isdigit(*p); p++)
        v = v * 10u + (uint32_t)(*p - '0');
    if (negative)
        v = 0u - v;
    if (end)
        *end = (const char *)p;
    return (int)(int32_t)v;
}

/* atof: leading blanks, sign, stops at the first character that does not fit; 0 for none.
 * May give inf or nan for texts such as "1e999" or "nan": readers of the record cope. */
static double readDouble(const char *s) { return numRead(s, nullptr); }

/* 1 when s starts (after blanks) with a number that is finite. */
static bool readFinite(const char *s, double *value)
{
    char *end = nullptr;
    double v = numRead(s, &end);
    if (end == s || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

static bool isFieldEnd(char c) { return c == '\0' || c == ',' || c == '*'; }

int nmeaRotEncode(double r)
{
    if (std::isnan(r))
        return NMEA_NO_ROT;
    if (r > 708)
        return 127;
    if (r < -708)
        return -127;
    int v = (int)std::round(4.733 * std::sqrt(std::fabs(r))); /* round: halves away from 0 */
    return r < 0 ? -v : v;
}

double gps2float(const char *value, const char *hemisphere)
{
    int dot = 0;
    while (!isFieldEnd(value[dot]) && value[dot] != '.')
        dot++;
    if (value[dot] != '.')
        return 0;
    int degDigits = dot == 4 ? 2 : dot == 5 ? 3 : 0;
    if (degDigits == 0)
        return 0;
    double deg = 0;
    for (int i = 0; i < degDigits; i++) {
        char c = value[i];
        deg = deg * 10 + (c >= '0' && c <= '9' ? c - '0' : 0); /* blank or other: 0 */
    }
    double result = deg + readDouble(value + degDigits) / 60.0;
    if (hemisphere[0] == 'S' || hemisphere[0] == 'W')
        result = -result;
    return result;
}

time_t gps2time(const char *time, const char *date)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    if (isFieldEnd(date[0])) {
        time_t now = nmeaNow();
        gmtime_r(&now, &t);
    } else {
        int day = 0, month = 0, year = 0;
        sscanf(date, "%2d%2d%2d", &day, &month, &year);
        t.tm_mday = day;
        t.tm_mon = month - 1;
        t.tm_year = 100 + year;
    }
    /* A part that cannot be read keeps what t holds: 0, or the current time's value. */
    sscanf(time, "%2d%2d%2d", &t.tm_hour, &t.tm_min, &t.tm_sec);
    return timegm(&t);
}

double geoDist(double lon1, double lat1, double lon2, double lat2)
{
    double a1 = lat1 * NMEA_DEG2RAD, a2 = lat2 * NMEA_DEG2RAD;
    double dl = (lon1 - lon2) * NMEA_DEG2RAD;
    return acos(cos(dl) * cos(a1) * cos(a2) + sin(a1) * sin(a2)) * NMEA_EARTH_RADIUS;
}

/* ---------------------------------------------------------------- splitting */

namespace {
/* One sentence split into NUL-terminated fields inside buf. */
struct Sentence {
    char buf[NMEA_LINE_MAX];
    const char *field[NMEA_MAX_FIELDS];
    int n; /* fields found; 0 for a line without '$' or '!' */
    const char *f(int i) const { return i < n ? field[i] : ""; }
    bool isType(const char *tag) const
    {
        return n > 0 && strlen(field[0]) >= 6 && memcmp(field[0] + 3, tag, 3) == 0;
    }
};
}

/* Field 0 begins at the first start character, each further field behind the next ',' or
 * '*' (so the checksum digits are the last field); at most NMEA_MAX_FIELDS. */
static void splitSentence(Sentence &s, const char *line)
{
    size_t len = strnlen(line, sizeof s.buf - 1);
    memcpy(s.buf, line, len);
    s.buf[len] = '\0';
    s.n = 0;
    char *p = find_nmea_start(s.buf);
    if (p == nullptr)
        return;
    for (;;) {
        s.field[s.n++] = p;
        char *next = nmea_next_field(p);
        bool atEnd = next[-1] == '\0';
        next[-1] = '\0'; /* the field ends at its delimiter */
        if (atEnd || s.n == NMEA_MAX_FIELDS)
            return;
        p = next;
    }
}

/* ---------------------------------------------------------------- sentences
 * Each handler runs with gpsfixMutex held and returns true when the sentence ends the update
 * (an invalid RMC, GGA or ROT: no freshness rules, no track step). */

/* $GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68
 *  1 time hhmmss  2 status A/V  3,4 latitude  5,6 longitude  7 SOG kn  8 COG deg true
 *  9 date ddmmyy  10,11 magnetic variation (not used) */
static bool rmcApply(const Sentence &s, time_t now)
{
    if (s.f(2)[0] != 'A') {
        gpsfix.fix = NMEA_FIX_NONE;
        return true;
    }
    appSet(&nmea_stat, 1);
    gpsfix.navtime = gps2time(s.f(1), s.f(9));
    gpsfix.latY = gps2float(s.f(3), s.f(4));
    gpsfix.lonX = gps2float(s.f(5), s.f(6));
    gpsfix.sog = readDouble(s.f(7)) * NMEA_KNOT;
    gpsfix.cog = readDouble(s.f(8));
    if (gpsfix.fix == 0 || gpsfix.fix >= 81)
        gpsfix.fix = 1; /* a satellite count from GGA (1..80) is kept */
    gpsfix.fixtime = now;
    return false;
}

/* $GPGGA,085411.000,5222.3215,N,00454.5778,E,1,4,2.95,16.0,M,47.0,M,,*61
 *  6 quality (1 GPS, 2 DGPS; others no fix)  7 satellites in use  8 HDOP */
static bool ggaApply(const Sentence &s, time_t)
{
    char q = s.f(6)[0];
    if (q != '1' && q != '2') {
        gpsfix.fix = NMEA_FIX_NONE;
        return true;
    }
    gpsfix.fix = nmeaReadInt(s.f(7), nullptr);
    gpsfix.hdop = readDouble(s.f(8));
    return false;
}

/* $APROT,0.013,A*35
 *  1 rate of turn deg/min, negative to port  2 status A/V */
static bool rotApply(const Sentence &s, time_t)
{
    if (s.f(2)[0] != 'A') {
        gpsfix.rot = NMEA_NO_ROT;
        return true;
    }
    gpsfix.rot = nmeaRotEncode(readDouble(s.f(1)));
    return false;
}

/* $SDHDG,229.8,,,1.3,E*36
 *  1 magnetic sensor heading deg  2,3 deviation  4,5 variation (not applied) */
static bool hdgApply(const Sentence &s, time_t)
{
    gpsfix.hdg = readDouble(s.f(1));
    return false;
}

/* $SDDPT,5.3,0.4,*79
 *  1 depth below the transducer m  2 offset m: positive to the water line, negative to the
 *  keel  3 maximum range scale (later editions)
 * The sounder's owner sets the offset so that depth + offset is the figure they want to read
 * (below the surface, or below the keel), and the sounder's own display shows that sum; so
 * do we. An empty depth means the sounder has lost the bottom: nothing is taken, the old depth
 * ages out, rather than showing a false 0 m plus offset. A sum below 0 (the keel in the mud
 * by the offset's reckoning) reads 0. */
static bool dptApply(const Sentence &s, time_t now)
{
    double depth = 0, offset = 0;
    if (!readFinite(s.f(1), &depth))
        return false;
    if (!readFinite(s.f(2), &offset))
        offset = 0;
    depth += offset;
    gpsfix.dpt = depth < 0 ? 0 : depth;
    gpsfix.dptFromDbs = 0;
    gpsfix.dpttime = now;
    return false;
}

/* $23DBS,01.9,f,0.58,M,00.3,F*21
 *  1,2 depth below surface feet  3,4 metres  5,6 fathoms
 * A DPT depth wins; a DBS depth is refreshed by the next DBS, so a sounder that sends only DBS
 * is shown as it goes rather than frozen for a minute. An empty metres field is no depth. */
static bool dbsApply(const Sentence &s, time_t now)
{
    double depth = 0;
    if (gpsfix.dpt >= 0 && !gpsfix.dptFromDbs)
        return false;
    if (!readFinite(s.f(3), &depth))
        return false;
    gpsfix.dpt = depth;
    gpsfix.dptFromDbs = 1;
    gpsfix.dpttime = now;
    return false;
}

/* $WIMWV,214.8,R,0.1,K,A*28
 *  1 wind angle deg  2 reference R/T (not used)  3 speed  4 unit K/N/S/M  5 status (not used) */
static bool mwvApply(const Sentence &s, time_t now)
{
    double speed = readDouble(s.f(3));
    switch (s.f(4)[0]) {
    case 'K': speed *= NMEA_KMH; break;
    case 'N': speed *= NMEA_KNOT; break;
    case 'S': speed *= NMEA_MPH; break;
    default: break; /* 'M': m/s as it stands */
    }
    gpsfix.wdir = readDouble(s.f(1));
    gpsfix.wspd = speed;
    gpsfix.windtime = now;
    return false;
}

namespace {
struct SentenceRow {
    const char *tag;
    int minFields;       /* fields including field 0 and the checksum */
    bool positionSource; /* only while gps_source is 1 (NMEA) */
    bool (*apply)(const Sentence &s, time_t now);
};
}

static const SentenceRow kSentences[] = {
    {"RMC", 13, true, rmcApply},
    {"GGA", 16, true, ggaApply},
    {"ROT", 0, true, rotApply},
    {"HDG", 4, true, hdgApply},
    {"DPT", 5, false, dptApply},
    {"DBS", 5, false, dbsApply},
    {"MWV", 5, false, mwvApply},
};

/* ---------------------------------------------------------------- track row */

namespace {
/* What the track step copied out of gpsfix for the row it decided on. */
struct TrackRow {
    unsigned long long seq; /* queue order: 1, 2, ... */
    time_t ts;              /* system time, s */
    double x, y;            /* lonX, latY, deg (999 without a position) */
    time_t navtime;         /* receiver time of the last RMC, s */
    double dpt;             /* m */
    int fix;
};

/* Due rows on their way to the trip database. nmea_update appends (under gpsfixMutex, so rows
 * queue in the order they were decided); the writer thread copies a batch from the front,
 * writes it and then removes what the file took. */
struct TrackQueue {
    std::mutex lock;                 /* guards every field below; held only to copy */
    std::condition_variable wake;    /* a row was queued, or writing may go on again */
    std::condition_variable idle;    /* the writer finished a batch */
    std::deque<TrackRow> rows;       /* due and not yet written, oldest first */
    unsigned long long lastSeq = 0;  /* seq of the newest row queued */
    bool writing = false;            /* the writer holds a batch copied from rows */
    bool stopped = false;            /* nmeaTrackStop: the connection is about to be closed */
};

/* Never destroyed: the writer thread waits on it for the life of the process, also while
 * static destructors run at exit. */
TrackQueue &trackQueue()
{
    static TrackQueue *queue = new TrackQueue;
    return *queue;
}
}

/* 1 once the writer thread runs; set by trackWriterStart, on any thread. */
static int trackWriterRunning;

/* The text of column v: " nt=%llx" when the receiver's clock and ours disagree (or no RMC has
 * come), " dpt=%.1lf" when a depth (or its marker) is set, " SIM" for a simulator. A piece
 * that does not fit its 63 characters (an absurd depth) or is not a number is left out: a cut
 * number would be a wrong one. */
static void trackText(const TrackRow &row, char (&text)[NMEA_TRACK_TEXT_MAX])
{
    int at = 0;
    text[0] = '\0';
    char piece[NMEA_TRACK_PIECE_MAX];
    auto add = [&](int n) {
        if (n > 0 && n < (int)sizeof piece && at + n < (int)sizeof text) {
            memcpy(text + at, piece, (size_t)n + 1);
            at += n;
        }
    };
    int32_t skew = (int32_t)(uint32_t)(uint64_t)(row.ts - row.navtime);
    if (llabs((long long)skew) >= NMEA_CLOCK_SKEW_SECONDS)
        add(snprintf(piece, sizeof piece, " nt=%llx", (unsigned long long)row.navtime));
    if (row.dpt != 0 && std::isfinite(row.dpt))
        add(numPrint(piece, sizeof piece, " dpt=%.1lf", row.dpt));
    if (row.fix == NMEA_FIX_SIM)
        add(snprintf(piece, sizeof piece, " SIM"));
}

/* Another program holds a lock that keeps this statement out (or a reader keeps our COMMIT
 * out): worth trying again. Any other failure is the file's own and is not mended by waiting. */
static bool isLockedOut(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

/* Writes rows (oldest first) in one transaction, and, while the trip database holds no
 * settings row, the host-state body as one. Returns how many rows, from the front, are done
 * with: written, or lost to a failure that waiting would not mend (a full disk, no trip
 * database), which is ignored as for a single row. The rows behind them were kept out by
 * another program's lock and are to be tried again; none of them stays in the file.
 *
 * When the page has a transaction of its own open on the shared connection (through the SQL
 * route), BEGIN fails: the rows then join the page's transaction, and our COMMIT commits it,
 * page's statements and all, as any thread's COMMIT on that connection would. Should a lock
 * refuse that COMMIT, or keep a row out so that no COMMIT is tried, the transaction stays open
 * for the page to end, with the rows that got in: they count as done, since trying them again
 * would log them twice.
 *
 * Takes dbMutex, then holds tripDb without busy waits (tripdbHoldNoWait): no other thread's
 * statement lands inside our transaction, so a ROLLBACK never undoes another's write, and
 * nothing here waits for another program's lock. Entering the connection may wait behind a
 * page statement that is waiting out its own busy time-out; only the writer thread calls
 * this, so no line from a transport waits meanwhile. */
static size_t writeTrackRows(const std::vector<TrackRow> &rows)
{
    sqlite3 *db = twApp.tripDb;
    if (db == nullptr)
        return rows.size();
    char *settings = hostStatBodyDup(nullptr); /* a copy: the route may replace the body */

    sqlite3_mutex_enter(twApp.dbMutex);
    tripdbHoldNoWait(db, -1);
    bool ours = tripdbExec(db, "BEGIN TRANSACTION") == SQLITE_OK;
    size_t done = 0;
    bool lockedOut = false;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "INSERT INTO log (ts,x,y,t,v) VALUES (?,?,?,1,?)", -1, &st, nullptr);
    lockedOut = isLockedOut(rc);
    if (st == nullptr && !lockedOut)
        done = rows.size(); /* the statement does not compile: no row can be written */
    for (; st != nullptr && done < rows.size(); done++) {
        char text[NMEA_TRACK_TEXT_MAX];
        trackText(rows[done], text);
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, (sqlite3_int64)rows[done].ts);
        sqlite3_bind_double(st, 2, rows[done].x);
        sqlite3_bind_double(st, 3, rows[done].y);
        sqlite3_bind_text(st, 4, text, -1, SQLITE_TRANSIENT);
        if (isLockedOut(sqlite3_step(st))) {
            lockedOut = true;
            break;
        }
    }
    sqlite3_finalize(st);
    if (!lockedOut) {
        /* Rows whose value (not key) is the text settings: normally none. The page's
         * document, key settings, is never touched here. */
        tripdbExec(db, "DELETE FROM kvt WHERE v='settings'");
        st = nullptr;
        /* Fails under the unique index (l,k) once any settings row exists, the page's own
         * document included: this never replaces it. */
        if (sqlite3_prepare_v2(db, "INSERT INTO kvt(k,v,t,l) VALUES ('settings',?,10,'**')", -1, &st,
                               nullptr) == SQLITE_OK) {
            if (settings)
                sqlite3_bind_text(st, 1, settings, -1, SQLITE_STATIC);
            else
                sqlite3_bind_null(st, 1);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
    }
    /* COMMIT runs unless a lock kept our rows out of the page's transaction, which is then
     * left to the page. A COMMIT that a reader keeps out is not waited for: our transaction is
     * rolled back and its rows are tried again, so the connection is never left inside it (it
     * would take in every later write of every thread on tripDb, and lose them all when the
     * process ends). */
    rc = ours || !lockedOut ? tripdbExec(db, "COMMIT") : SQLITE_OK;
    if (rc != SQLITE_OK && ours) {
        tripdbExec(db, "ROLLBACK");
        if (isLockedOut(rc))
            done = 0;
    }
    tripdbLetGo(db);
    sqlite3_mutex_leave(twApp.dbMutex);
    free(settings);
    return done;
}

/* The writer thread: writes the queued rows in order, a batch per transaction, and while
 * another program keeps them out tries again every NMEA_TRACK_RETRY_MS. Runs for the life of
 * the process; waits on the queue while it is empty or writing is stopped. */
static void trackWriterThread(void *)
{
    TrackQueue &q = trackQueue();
    std::vector<TrackRow> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(q.lock);
            q.writing = false;
            q.idle.notify_all();
            q.wake.wait(hold, [&] { return !q.rows.empty() && !q.stopped; });
            size_t n = q.rows.size() < NMEA_TRACK_BATCH ? q.rows.size() : NMEA_TRACK_BATCH;
            batch.assign(q.rows.begin(), q.rows.begin() + (long)n);
            q.writing = true;
        }
        size_t done = writeTrackRows(batch);
        {
            /* by seq: nmea_update may have dropped the oldest rows meanwhile */
            std::lock_guard<std::mutex> hold(q.lock);
            while (done > 0 && !q.rows.empty() && q.rows.front().seq <= batch[done - 1].seq)
                q.rows.pop_front();
        }
        if (done < batch.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(NMEA_TRACK_RETRY_MS));
    }
}

/* Starts the writer thread unless it runs. A failed start is tried again with the next row. */
static void trackWriterStart(void)
{
    if (appGet(&trackWriterRunning) == 0 && appSwap(&trackWriterRunning, 0, 1) &&
        _beginthread(trackWriterThread, 0, nullptr) != 0)
        appSet(&trackWriterRunning, 0);
}

/* Appends row to the queue, dropping the oldest row when it is full. Caller holds
 * gpsfixMutex, which keeps the rows of both transports in the order they were decided. */
static void trackQueueAdd(TrackRow row)
{
    TrackQueue &q = trackQueue();
    {
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.rows.size() >= NMEA_TRACK_QUEUE_MAX)
            q.rows.pop_front();
        row.seq = ++q.lastSeq;
        q.rows.push_back(row);
    }
    q.wake.notify_one();
}

int nmeaTrackFlush(int waitMs)
{
    TrackQueue &q = trackQueue();
    std::unique_lock<std::mutex> hold(q.lock);
    return q.idle.wait_for(hold, std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs),
                           [&] { return q.rows.empty() && !q.writing; })
               ? 1
               : 0;
}

void nmeaTrackStop(void)
{
    TrackQueue &q = trackQueue();
    std::unique_lock<std::mutex> hold(q.lock);
    q.stopped = true;
    q.idle.wait(hold, [&] { return !q.writing; });
}

/* The final steps of a line: position age, the no-input code, and whether a track row is
 * due. When one is, logtime and the logged position advance and the row is queued, in the
 * same lock hold as the decision; returns true then. Caller holds gpsfixMutex. */
static bool finalSteps(time_t now)
{
    GpsFix &g = gpsfix;
    if (g.fixtime + NMEA_FRESH_SECONDS < now)
        g.fix = NMEA_FIX_NONE;
    if (g.gps_source >= 1 && appGet(&nmea_stat) != 1)
        g.fix = NMEA_FIX_NO_INPUT;
    else if (g.fix < -49)
        return false; /* too coarse a fix from the device's own positioning */
    if (g.track_on == 0 || g.fix == NMEA_FIX_NONE)
        return false;
    /* A clock set back (a wrong time corrected) puts logtime in the future: without the second
     * rule no row would come until the clock had caught up with it again. */
    bool due = now > g.logtime + (time_t)g.track_interval || now < g.logtime;
    if (!due && g.track_distance != 0)
        due = geoDist(g.loglonX, g.loglatY, g.lonX, g.latY) > (double)g.track_distance;
    if (!due)
        return false;
    g.logtime = now;
    g.loglonX = g.lonX;
    g.loglatY = g.latY;
    trackQueueAdd(TrackRow{0, now, g.lonX, g.latY, g.navtime, g.dpt, g.fix});
    return true;
}

/* ---------------------------------------------------------------- the record */

void nmea_reset(void)
{
    gpsfix.latY = gpsfix.lonX = NMEA_NO_POSITION;
    gpsfix.cog = NMEA_NO_COURSE;
    gpsfix.hdg = NMEA_NO_HEADING;
    gpsfix.rot = NMEA_NO_ROT;
    gpsfix.dpt = NMEA_NO_DEPTH;
    gpsfix.dptFromDbs = 0;
}

void nmea_init(void)
{
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        memset((void *)&gpsfix, 0, sizeof gpsfix);
        nmea_reset();
        gpsfix.track_distance = 50;
        gpsfix.track_interval = 86400;
        seenSources = 0;
    }
    {
        TrackQueue &q = trackQueue();
        std::lock_guard<std::mutex> hold(q.lock);
        q.stopped = false;
    }
    trackQueue().wake.notify_one();
    trackWriterStart();
    nmeaSourceInit();
}

void nmea_update(char *line)
{
    if (line == nullptr || appGet(&twApp.running) == 0)
        return;
    time_t now = nmeaNow();
    bool ais = strncmp(line, "!AIVDM", 6) == 0 || strncmp(line, "!AIVDO", 6) == 0;
    Sentence s;
    if (!ais)
        splitSentence(s, line);

    bool due = false;
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.updtime = now;
        if (!seenSources || seenGpsSource != gpsfix.gps_source || seenNmeaSource != gpsfix.nmea_source) {
            nmea_reset();
            seenSources = 1;
            seenGpsSource = gpsfix.gps_source;
            seenNmeaSource = gpsfix.nmea_source;
        }
        if (!ais) {
            for (const SentenceRow &r : kSentences) {
                if (!s.isType(r.tag))
                    continue;
                if (s.n >= r.minFields && (!r.positionSource || gpsfix.gps_source == 1) && r.apply(s, now))
                    return; /* an invalid RMC, GGA or ROT ends here */
                break;
            }
            if (gpsfix.dpttime + NMEA_FRESH_SECONDS < now) {
                gpsfix.dpt = NMEA_NO_DEPTH;
                gpsfix.dptFromDbs = 0;
            }
            if (gpsfix.windtime + NMEA_FRESH_SECONDS < now)
                gpsfix.wdir = gpsfix.wspd = NMEA_NO_WIND;
            due = finalSteps(now);
        }
    }
    if (ais) {
        /* The decoder takes gpsfixMutex itself for the own position and MMSI. */
        ProcessAIS(line);
        if (line[5] == 'O')
            ProcessAOS(line);
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        due = finalSteps(now);
    }
    if (due)
        trackWriterStart();
}

int nema_getfix(void)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix.fix;
}

int nmea_updateLL(time_t navtime, double lat, double lon, double sog, double cog, double accuracy)
{
    int intern;
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        if (gpsfix.gps_source > 0)
            return 0;
        gpsfix.navtime = navtime;
        gpsfix.fixtime = nmeaNow();
        gpsfix.latY = lat;
        gpsfix.lonX = lon;
        gpsfix.sog = sog;
        gpsfix.cog = cog;
        gpsfix.hdg = NMEA_NO_HEADING;
        gpsfix.rot = NMEA_NO_ROT;
        /* minus the accuracy in whole metres; a value no int holds counts as the coarsest */
        double a = std::isfinite(accuracy) ? std::trunc(accuracy) : (double)INT_MAX;
        gpsfix.fix = a >= INT_MAX ? -INT_MAX : a <= -INT_MAX ? INT_MAX : -(int)a;
        intern = gpsfix.gps_intern;
    }
    char line[] = "**"; /* no start character: only the freshness rules and final steps run */
    nmea_update(line);
    return intern;
}

int nmeaGpsSource(void)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix.gps_source;
}
