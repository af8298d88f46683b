/* hoststat.cpp - the host-state route: the page posts
 * /getSetHostStat/<interval>/<distance>/<on>/<since> with the body "*" once a second; we store
 * the three track settings in gpsfix, keep the body for navigation input's settings row, and
 * answer one JSON object: the own-ship values, nmea_stat and the queued AIS arrays (written by
 * getAisData in ais.cpp) and the track rows newer than since.
 *
 * Every value reaches the page as a JSON number: one that is not finite, or whose text would
 * exceed its member's 127 characters (a damaged sentence's absurd depth), is written as that
 * member's no-value marker (999 position, 511 heading, 360 course, -100 depth and wind) or, for
 * sog and hdop which have none, as their start value 0.0. The page already shows the markers
 * as unknown; null would break its number formatting. Tested by tests/hoststat_test.cpp. */
#include "hoststat.h"
#include "appstate.h"
#include "numtext.h"
#include "tripdb.h"
#include "../navinput/ais.h"
#include "../navinput/nmea.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

#define HOSTSTAT_MEMBER_MAX 128 /* one member of the document: at most 127 characters */
/* a track row: "%f" of the largest double is 316 characters, so finite values always fit */
#define HOSTSTAT_ROW_MAX 1024
#define HOSTSTAT_SINCE_NONE (-1) /* since: the page wants no track rows */
/* How long the track query (on the connection thread of a host-state request) tries for the
 * shared trip connection, holding nothing meanwhile. Its other users hold it for milliseconds
 * (the track writer, the page's queries), except a page write waiting out its busy time-out for
 * another program's lock; the reply does not wait for that one: the rows it misses come with a
 * later reply, asked for by since. */
#define HOSTSTAT_TRACK_WAIT_MS 50

/* twApp.hostStatBody and hostStatCap: replaced by this route on any connection thread, copied
 * by navigation input's track step (hostStatBodyDup). Both fields are touched only under this
 * lock, so a text is never released or moved while another thread copies it. */
static std::mutex hostStatMutex;

/* ---------------------------------------------------------------- the body copy */

/* Keep body (length bytes and its NUL) in twApp.hostStatBody; the area grows to the longest
 * body seen and never shrinks. A failed allocation leaves no copy; the next request retries. */
static void holdBody(const char *body, int length)
{
    if (body == nullptr || length < 0)
        return;
    std::lock_guard<std::mutex> hold(hostStatMutex);
    /* No area yet (first request, or the last allocation failed): even an empty body needs
     * one for its NUL. */
    if (twApp.hostStatBody == nullptr || twApp.hostStatCap < length) {
        char *grown = (char *)realloc(twApp.hostStatBody, (size_t)length + 1);
        if (grown == nullptr) {
            free(twApp.hostStatBody);
            twApp.hostStatBody = nullptr;
            twApp.hostStatCap = 0;
            return;
        }
        twApp.hostStatBody = grown;
        twApp.hostStatCap = length;
    }
    memcpy(twApp.hostStatBody, body, (size_t)length + 1);
}

char *hostStatBodyDup(int *cap)
{
    std::lock_guard<std::mutex> hold(hostStatMutex);
    if (cap)
        *cap = twApp.hostStatCap;
    if (twApp.hostStatBody == nullptr)
        return nullptr;
    size_t n = strlen(twApp.hostStatBody);
    char *copy = (char *)malloc(n + 1);
    if (copy)
        memcpy(copy, twApp.hostStatBody, n + 1);
    return copy;
}

/* ---------------------------------------------------------------- the document */

/* The four components of rest as "%d/%d/%d/%d" reads them, each modulo 2^32; reading stops
 * at the first missing or non-numeric one. Returns how many were read. */
static int readRest(const char *rest, int (&value)[4])
{
    int got = 0;
    const char *p = rest;
    while (got < 4) {
        const char *end = p;
        int v = nmeaReadInt(p, &end);
        if (end == p)
            break;
        value[got++] = v;
        if (*end != '/')
            break;
        p = end + 1;
    }
    return got;
}

static void addInt(Buff *b, const char *name, long long v, const char *format)
{
    char member[HOSTSTAT_MEMBER_MAX];
    char text[32];
    snprintf(text, sizeof text, format, v);
    snprintf(member, sizeof member, "\"%s\":%s,", name, text);
    buffAddChar(b, member);
}

static void addDouble(Buff *b, const char *name, const char *format, double v, double none)
{
    char member[HOSTSTAT_MEMBER_MAX];
    int n = -1;
    if (std::isfinite(v))
        n = snprintf(member, sizeof member, "\"%s\":", name);
    if (n > 0) {
        int m = numPrint(member + n, sizeof member - (size_t)n, format, v);
        if (m < 0 || n + m + 1 >= (int)sizeof member) /* + the comma */
            n = -1;
    }
    if (n < 0) {
        n = snprintf(member, sizeof member, "\"%s\":", name);
        numPrint(member + n, sizeof member - (size_t)n, format, none);
    }
    buffAddChar(b, member);
    buffAddChar(b, ",");
}

static void addFix(Buff *b, const GpsFix &g)
{
    buffAddChar(b, "{");
    addInt(b, "navtime", (int32_t)(uint32_t)(uint64_t)g.navtime, "%lld");
    addInt(b, "fix", g.fix, "%lld");
    addDouble(b, "latY", "%.6lf", g.latY, NMEA_NO_POSITION);
    addDouble(b, "lonX", "%.6lf", g.lonX, NMEA_NO_POSITION);
    addDouble(b, "hdg", "%.0lf", g.hdg, NMEA_NO_HEADING);
    addDouble(b, "cog", "%.0lf", g.cog, NMEA_NO_COURSE);
    addDouble(b, "dpt", "%.1lf", g.dpt, NMEA_NO_DEPTH);
    addDouble(b, "wdir", "%.1lf", g.wdir, NMEA_NO_WIND);
    addDouble(b, "wspd", "%.1lf", g.wspd, NMEA_NO_WIND);
    addDouble(b, "sog", "%.1lf", g.sog, 0.0);
    addDouble(b, "hdop", "%.1lf", g.hdop, 0.0);
    addInt(b, "rot", g.rot, "%lld");
    addInt(b, "aisuserid", g.aisuserid, "%lld");
}

/* The kind-1 log rows newer than since, oldest first, as [x,y,ts]. A failing prepare or step
 * ends the list with what it has; coordinates that are not finite (the page's own SQL can
 * write anything) go out as the no-position marker. The query never waits for another
 * program's lock (BEGIN EXCLUSIVE keeps every reader out), nor longer than
 * HOSTSTAT_TRACK_WAIT_MS for the connection: the page asks again by since, and the own-ship
 * values must reach it at once. */
static void addTrack(Buff *b, int since)
{
    buffAddChar(b, "\"track\":[");
    sqlite3 *db = twApp.tripDb;
    if (since == HOSTSTAT_SINCE_NONE || !tripdbHoldNoWait(db, HOSTSTAT_TRACK_WAIT_MS))
        return;
    /* "+t": without statistics the planner prefers the index on t, which holds nearly every
     * row, and then sorts them all; the rows newer than since come straight off i_log_ts. */
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT x,y,ts FROM log WHERE ts > ? AND +t=1 ORDER BY ts", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_int64(st, 1, (sqlite3_int64)since);
        char row[HOSTSTAT_ROW_MAX];
        for (int i = 0; sqlite3_step(st) == SQLITE_ROW; i++) {
            double x = sqlite3_column_double(st, 0), y = sqlite3_column_double(st, 1);
            if (!std::isfinite(x) || !std::isfinite(y))
                x = y = NMEA_NO_POSITION;
            numPrint(row, sizeof row, "%s[%f,%f,%d]", i ? "," : "", x, y, sqlite3_column_int(st, 2));
            buffAddChar(b, row);
        }
    }
    sqlite3_finalize(st);
    tripdbLetGo(db);
}

void getSetHostStat(Buff *reply, const char *rest, char *body, int length)
{
    int value[4] = {0, 0, 0, HOSTSTAT_SINCE_NONE};
    int got = readRest(rest ? rest : "", value);
    GpsFix g;
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.updtime = nmeaNow();
        if (got > 0)
            gpsfix.track_interval = value[0];
        if (got > 1)
            gpsfix.track_distance = value[1];
        if (got > 2)
            gpsfix.track_on = value[2];
        g = gpsfix;
    }
    int since = got > 3 ? value[3] : HOSTSTAT_SINCE_NONE;

    buffReset(reply);
    addFix(reply, g);
    getAisData(reply); /* "nmea_stat":..,"ais":[..], and empties the queue */
    holdBody(body, length);
    addTrack(reply, since);
    buffAddChar(reply, "]}");
    buffSendHttp(reply, nullptr, 5, 0);
}
