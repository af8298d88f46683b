/* ais.cpp - AIS messages into the page's AIS arrays.
 *
 * ProcessAIS assembles a sentence group with aiskit.h, decodes the message types the page
 * shows, applies the own-ship rules (by gpsfix.gps_source), formats one JSON array in a fixed
 * work area and appends it to the queue aisjson; getAisData hands the queue to the host-state
 * reply. ProcessAOS learns the own MMSI from the own transponder's reports.
 *
 * Shared state and who guards it:
 * - aisjson: appended by the input threads, taken by connection threads; aismutex.
 * - aistime, aisPartA: written and read by the input threads; aisStateMutex.
 * - gpsfix: gpsfixMutex, held only to copy or update fields.
 * - ais, ais2: thread_local, one pair per input thread (the GUI thread's serial port and the
 *   TCP client), so one transport's sentences never break the other's groups.
 * Tested by tests/ais_test.cpp; the kit by tests/aiskit_test.cpp. */
#include "ais.h"
#include "aiskit.h"
#include "nmea.h"
#include "nmeasource.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Knots per 1/10 knot in m/s: 1852 / 3600 / 10. */
#define AIS_MS_PER_DECIKNOT 0.0514444444
/* Growth step of the queue's first area. */
#define AIS_QUEUE_FIRST_AREA 4096
/* Longest six-bit text of a message: name and destination, 20 characters. */
#define AIS_TEXT_MAX 20
/* Area quoteAisText needs for such a text. */
#define AIS_QUOTED_MAX (2 * AIS_TEXT_MAX + 3)

/* ----------------------------------------------------------------------------------------
 * Module state
 * -------------------------------------------------------------------------------------- */

/* Text of queued arrays, "a1,\na2,\na3", held in data[start, start + len). Dropping the oldest
 * array moves start; the text moves back to the front only when the tail reaches the end of
 * the area, which is at least twice what it holds, so each byte moves about once. */
struct AisQueue {
    char *data;     /* heap area or null */
    size_t start;   /* offset of the oldest array */
    size_t len;     /* bytes of queued text */
    size_t cap;     /* bytes in data */
};

std::mutex aismutex;
static AisQueue aisjson;      /* the queue; aismutex */
static AisQueue aisSpare;     /* an emptied area kept for the next take; aismutex */

static std::mutex aisStateMutex;
static time_t aistime;        /* latest type-4 time, s since 1970; aisStateMutex */
static AisMsg24 aisPartA;     /* latest type-24 part A of any vessel; aisStateMutex */

static thread_local AisState ais;   /* ProcessAIS's assembly state, this thread's */
static thread_local AisState ais2;  /* ProcessAOS's assembly state, this thread's */

time_t aisTime(void)
{
    std::lock_guard<std::mutex> hold(aisStateMutex);
    return aistime;
}

void aisReset(void)
{
    {
        std::lock_guard<std::mutex> hold(aismutex);
        aisjson.start = aisjson.len = 0;
    }
    {
        std::lock_guard<std::mutex> hold(aisStateMutex);
        aistime = 0;
        memset(&aisPartA, 0, sizeof aisPartA);
    }
    memset(&ais, 0, sizeof ais);
    memset(&ais2, 0, sizeof ais2);
}

/* ----------------------------------------------------------------------------------------
 * The queue
 * -------------------------------------------------------------------------------------- */

/* Drops the oldest array with the separator behind it. Caller holds aismutex. Arrays hold
 * no line feed (texts escape it), so the first one in the queue ends the oldest array. */
static void queueDropOldest(AisQueue *q)
{
    const char *base = q->data + q->start;
    const char *lf = (const char *)memchr(base, '\n', q->len);
    if (lf == nullptr) {
        q->start = q->len = 0;
        return;
    }
    size_t cut = (size_t)(lf - base) + 1;
    q->start += cut;
    q->len -= cut;
    if (q->len == 0)
        q->start = 0;
}

/* Appends one array (n bytes) behind a separator. Caller holds aismutex. When the area
 * cannot grow the array is dropped: the older arrays are still delivered. */
static void queueAppend(AisQueue *q, const char *arr, size_t n)
{
    if (n > AIS_QUEUE_MAX)
        return;
    while (q->len != 0 && q->len + 2 + n > AIS_QUEUE_MAX)
        queueDropOldest(q);
    size_t sep = q->len != 0 ? 2 : 0;
    size_t need = q->len + sep + n;
    if (q->cap < 2 * need && q->cap < 2 * (size_t)AIS_QUEUE_MAX) {
        size_t cap = q->cap != 0 ? 2 * q->cap : AIS_QUEUE_FIRST_AREA;
        while (cap < 2 * need)
            cap *= 2;
        if (cap > 2 * (size_t)AIS_QUEUE_MAX)
            cap = 2 * (size_t)AIS_QUEUE_MAX;
        char *grown = (char *)realloc(q->data, cap);
        if (grown == nullptr) {
            if (need > q->cap)   /* no room even at the front: drop this array */
                return;
        } else {
            q->data = grown;
            q->cap = cap;
        }
    }
    if (q->start + need > q->cap) {
        memmove(q->data, q->data + q->start, q->len);
        q->start = 0;
    }
    char *tail = q->data + q->start + q->len;
    if (sep != 0) {
        tail[0] = ',';
        tail[1] = '\n';
    }
    memcpy(tail + sep, arr, n);
    q->len = need;
}

static void aisQueueArray(const char *arr, int n)
{
    if (n <= 0 || n >= AIS_ARRAY_MAX)
        return;
    std::lock_guard<std::mutex> hold(aismutex);
    queueAppend(&aisjson, arr, (size_t)n);
}

void getAisData(Buff *reply)
{
    AisQueue taken;
    {
        std::lock_guard<std::mutex> hold(aismutex);
        taken = aisjson;
        aisjson = aisSpare;
        aisjson.start = aisjson.len = 0;
        aisSpare = AisQueue{};
    }
    char head[64];
    int n = snprintf(head, sizeof head, "\"nmea_stat\":%d,\"ais\":[\n",
                     __atomic_load_n(&nmea_stat, __ATOMIC_SEQ_CST));
    buffAddData(reply, head, n);
    if (taken.len != 0)
        buffAddData(reply, taken.data + taken.start, (int)taken.len);
    buffAddData(reply, "],", 2);

    /* Give the area back for the next take, so a steady stream allocates nothing. */
    taken.start = taken.len = 0;
    {
        std::lock_guard<std::mutex> hold(aismutex);
        if (aisSpare.data == nullptr) {
            aisSpare = taken;
            taken = AisQueue{};
        }
    }
    free(taken.data);
}

/* ----------------------------------------------------------------------------------------
 * Conversions
 * -------------------------------------------------------------------------------------- */

/* Truncation toward zero to 32 bits; NaN and values outside the range give INT_MIN, as the
 * x86 conversion does, so a latitude beyond the poles reads -2147483648. */
static int truncInt(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT_MIN;
    return (int)v;
}

/* Nearest integer, halves away from zero, with truncInt's range rule. */
static int roundInt(double v)
{
    return truncInt(std::round(v));
}

void toMerc(double lat, double lon, int *y, int *x)
{
    const double pi = 3.141592653589793;
    double phi = lat * pi / 180.0;
    if (x != nullptr)
        *x = truncInt((lon + 180.0) / 360.0 * MERC_SPHERE_BASE);
    if (y != nullptr)
        *y = truncInt((1.0 - log(tan(phi) + 1.0 / cos(phi)) / pi) * 0.5 * MERC_SPHERE_BASE);
}

void pos2merc(int lat, int lon, int *y, int *x)
{
    double latDeg, lonDeg;
    pos2ddd(lat, lon, &latDeg, &lonDeg);
    toMerc(latDeg, lonDeg, y, x);
}

static int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

/* Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar, month 1..12:
 * whole 400-year cycles of 146097 days, the year counted from March so the leap day is last. */
static int64_t civilDays(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    int64_t era = floorDiv(year, 400);
    int64_t yoe = year - era * 400;                               /* 0..399 */
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          /* 0..146096 */
    return era * 146097 + doe - 719468;                           /* 719468: 0000-03-01 to 1970 */
}

time_t aisCalendarTime(int year, int month, int day, int hour, int minute, int second)
{
    int64_t m0 = (int64_t)month - 1;
    int64_t y = year + floorDiv(m0, 12);
    int mm = (int)(m0 - floorDiv(m0, 12) * 12) + 1;
    int64_t days = civilDays(y, mm, 1) + (int64_t)day - 1;
    return (time_t)(days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second);
}

void quoteAisText(char *out, const char *text)
{
    char *o = out;
    *o++ = '"';
    char *body = o;
    for (const char *t = text; *t && *t != '@'; t++) {
        char c = *t;
        const char *esc = nullptr;
        switch (c) {
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        case '"': esc = "\\\""; break;
        case '/': esc = "\\/"; break;
        case '\\': esc = "\\\\"; break;
        default: break;
        }
        if (esc != nullptr) {
            *o++ = esc[0];
            *o++ = esc[1];
        } else {
            *o++ = c;
        }
    }
    while (o > body && o[-1] == ' ')
        o--;
    *o++ = '"';
    *o = '\0';
}

/* ----------------------------------------------------------------------------------------
 * Arrays, one builder per message type. Each decodes state's message, applies its rules and
 * formats the array into out (AIS_ARRAY_MAX bytes); returns its length, or -1 for no array.
 * -------------------------------------------------------------------------------------- */

static unsigned aisTimeElement(time_t t) { return (unsigned)((uint64_t)t & 0xffffffffu); }

static unsigned currentTimeElement(void) { return aisTimeElement(aisTime()); }

/* What a position report needs of gpsfix, copied under gpsfixMutex. */
struct OwnView {
    int own;        /* the report is the own vessel's */
    int source;     /* gps_source */
    double latY, lonX, sog, cog, hdg;
    int rot;
};

/* Copies what a position report of mmsi needs from gpsfix and, for an own report while the
 * own transponder is the position source, takes the report into gpsfix in the same step. */
static OwnView ownReport(unsigned long mmsi, long lat, long lon, int heading, int cog, int sog,
                         int rot, int fixCode)
{
    OwnView v;
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    v.own = (unsigned long)gpsfix.aisuserid == mmsi;
    v.source = gpsfix.gps_source;
    v.latY = gpsfix.latY;
    v.lonX = gpsfix.lonX;
    v.sog = gpsfix.sog;
    v.cog = gpsfix.cog;
    v.hdg = gpsfix.hdg;
    v.rot = gpsfix.rot;
    if (v.own && v.source == 2) {
        pos2ddd(lat, lon, &gpsfix.latY, &gpsfix.lonX);
        gpsfix.hdg = heading;
        gpsfix.cog = cog / 10.0;
        gpsfix.sog = sog * AIS_MS_PER_DECIKNOT;
        gpsfix.rot = rot;
        gpsfix.fixtime = nmeaNow();   /* the own-ship clock, which tests pin */
        gpsfix.fix = fixCode;
    }
    return v;
}

/* Own-ship values for an own report while NMEA is the source. */
static void ownFromNmea(const OwnView &v, int *x, int *y, int *sog, int *cog, int *hdg)
{
    toMerc(v.latY, v.lonX, y, x);
    *sog = roundInt(v.sog / AIS_MS_PER_DECIKNOT);
    *cog = truncInt(v.cog * 10);
    *hdg = truncInt(v.hdg);
}

static int buildPositionA(AisState *st, char *out)
{
    AisMsg3 m;
    if (parse_ais_3(st, &m) != AIS_PARSE_OK)
        return -1;
    OwnView v = ownReport(m.userid, m.latitude, m.longitude, m.trueHeading, m.cog, m.sog, m.rot, 800);
    int x, y, sog = m.sog, cog = m.cog, hdg = m.trueHeading, rot = m.rot;
    if (!v.own || v.source == 2) {
        pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    } else if (v.source == 1) {
        ownFromNmea(v, &x, &y, &sog, &cog, &hdg);
        rot = (int)(signed char)(v.rot & 0xff);
    } else {
        x = y = 0;
    }
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d,%d,%d,%d,%d,%d]", m.userid, m.msgid,
                    currentTimeElement(), x, y, sog, cog, hdg, rot, m.navStatus);
}

static int buildBaseStation(AisState *st, char *out)
{
    AisMsg4 m;
    if (parse_ais_4(st, &m) != AIS_PARSE_OK)
        return -1;
    time_t t = aisCalendarTime(m.utcYear, m.utcMonth, m.utcDay, m.utcHour, m.utcMinute, m.utcSecond);
    {
        std::lock_guard<std::mutex> hold(aisStateMutex);
        aistime = t;
    }
    int x, y;
    pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d]", m.userid, m.msgid, aisTimeElement(t), x, y);
}

static int buildStatic(AisState *st, char *out)
{
    AisMsg5 m;
    if (parse_ais_5(st, &m) != AIS_PARSE_OK)
        return -1;
    char callsign[AIS_QUOTED_MAX], name[AIS_QUOTED_MAX], dest[AIS_QUOTED_MAX];
    quoteAisText(callsign, m.callsign);
    quoteAisText(name, m.name);
    quoteAisText(dest, m.dest);
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d,%s,%s,%d,%s,%lu,%d,%d,%d,%d,%d,%d]",
                    m.userid, m.msgid, currentTimeElement(), 0, 0, callsign, name, m.shipType, dest,
                    m.eta, m.dimBow, m.dimStern, m.dimPort, m.dimStarboard, m.draught, (int)m.imo);
}

static int buildSar(AisState *st, char *out)
{
    AisMsg9 m;
    if (parse_ais_9(st, &m) != AIS_PARSE_OK)
        return -1;
    int x, y;
    pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d,%d,%d,%d,%d,%d]", m.userid, m.msgid,
                    currentTimeElement(), x, y, m.sog, m.cog, 511, -128, 15);
}

static int buildPositionB(AisState *st, char *out)
{
    AisMsg18 m;
    if (parse_ais_18(st, &m) != AIS_PARSE_OK)
        return -1;
    OwnView v = ownReport(m.userid, m.latitude, m.longitude, m.trueHeading, m.cog, m.sog, -128, 801);
    int x, y, sog = m.sog, cog = m.cog, hdg = m.trueHeading;
    if (v.own && v.source == 1)
        ownFromNmea(v, &x, &y, &sog, &cog, &hdg);
    else
        pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d,%d,%d,%d,%d,%d]", m.userid, m.msgid,
                    currentTimeElement(), x, y, sog, cog, hdg, -128, 0);
}

/* Types 19, 21 and 24 share one layout: x, y, call sign, name, type, destination slot, ETA,
 * dimensions and -1 in the draught slot. */
static int formatStaticB(char *out, unsigned long mmsi, unsigned type, int x, int y,
                         const char *callsign, const char *name, int shipType, const char *dest,
                         int a, int b, int c, int d)
{
    char qCall[AIS_QUOTED_MAX], qName[AIS_QUOTED_MAX], qDest[AIS_QUOTED_MAX];
    quoteAisText(qCall, callsign);
    quoteAisText(qName, name);
    quoteAisText(qDest, dest);
    return snprintf(out, AIS_ARRAY_MAX, "[%lu,%u,%u,%d,%d,%s,%s,%d,%s,%lu,%d,%d,%d,%d,%d]", mmsi,
                    type, currentTimeElement(), x, y, qCall, qName, shipType, qDest, 0ul, a, b, c,
                    d, -1);
}

static int buildExtendedB(AisState *st, char *out)
{
    AisMsg19 m;
    if (parse_ais_19(st, &m) != AIS_PARSE_OK)
        return -1;
    int x, y;
    pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    return formatStaticB(out, m.userid, m.msgid, x, y, "", m.name, m.shipType, "", m.dimBow,
                         m.dimStern, m.dimPort, m.dimStarboard);
}

static int buildAidToNavigation(AisState *st, char *out)
{
    AisMsg21 m;
    if (parse_ais_21(st, &m) != AIS_PARSE_OK)
        return -1;
    int x, y;
    pos2merc((int)m.latitude, (int)m.longitude, &y, &x);
    return formatStaticB(out, m.userid, m.msgid, x, y, "", m.name, m.aidType, "", m.dimBow,
                         m.dimStern, m.dimPort, m.dimStarboard);
}

static int buildStaticB(AisState *st, char *out)
{
    AisMsg24 m;
    memset(&m, 0, sizeof m);
    if (parse_ais_24(st, &m) != AIS_PARSE_OK)
        return -1;
    char name[sizeof aisPartA.name];
    {
        std::lock_guard<std::mutex> hold(aisStateMutex);
        if (m.partNumber == 0) {
            aisPartA = m;
            return -1;
        }
        if (aisPartA.userid != m.userid)
            return -1;
        memcpy(name, aisPartA.name, sizeof name);
    }
    return formatStaticB(out, m.userid, m.msgid, 0, 0, m.callsign, name, m.shipType, m.vendor,
                         m.dimBow, m.dimStern, m.dimPort, m.dimStarboard);
}

/* The message types that become arrays; any other ID is dropped. */
struct AisTypeRow {
    unsigned msgid;
    int (*build)(AisState *st, char *out);
};
static const AisTypeRow kAisTypes[] = {
    {1, buildPositionA},  {2, buildPositionA},      {3, buildPositionA},
    {4, buildBaseStation}, {5, buildStatic},        {9, buildSar},
    {18, buildPositionB}, {19, buildExtendedB},     {21, buildAidToNavigation},
    {24, buildStaticB},
};

/* ----------------------------------------------------------------------------------------
 * Entry points
 * -------------------------------------------------------------------------------------- */

void ProcessAIS(char *line)
{
    if (line == nullptr || assemble_vdm(&ais, line) != AIS_VDM_DONE)
        return;
    ais.msgid = (unsigned)get_6bit(&ais.six, 6);
    for (const AisTypeRow &row : kAisTypes) {
        if (row.msgid != ais.msgid)
            continue;
        char arr[AIS_ARRAY_MAX];
        int n = row.build(&ais, arr);
        if (n > 0 && n < AIS_ARRAY_MAX)
            aisQueueArray(arr, n);
        return;
    }
}

void ProcessAOS(char *line)
{
    if (line == nullptr || assemble_vdm(&ais2, line) != AIS_VDM_DONE)
        return;
    ais2.msgid = (unsigned)get_6bit(&ais2.six, 6);
    unsigned long mmsi;
    if (ais2.msgid >= 1 && ais2.msgid <= 3) {
        AisMsg3 m;
        if (parse_ais_3(&ais2, &m) != AIS_PARSE_OK)
            return;
        mmsi = m.userid;
    } else if (ais2.msgid == 18) {
        AisMsg18 m;
        if (parse_ais_18(&ais2, &m) != AIS_PARSE_OK)
            return;
        mmsi = m.userid;
    } else {
        return;
    }
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    gpsfix.aisuserid = (unsigned)mmsi;
}
