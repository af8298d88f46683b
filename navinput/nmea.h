/* nmea.h - the own-ship record gpsfix and the NMEA 0183 sentence interpreter nmea_update,
 * with the track log. Tested by tests/nmea_test.cpp. */
#pragma once

#include <ctime>
#include <mutex>

#define NMEA_NO_POSITION 999.0   /* latY/lonX and the x/y of a track row without a position */
#define NMEA_NO_COURSE 360.0     /* cog unknown */
#define NMEA_NO_HEADING 511.0    /* hdg unknown */
#define NMEA_NO_ROT (-128)       /* rot unknown (AIS encoding) */
#define NMEA_NO_DEPTH (-100.0)   /* dpt unknown */
#define NMEA_NO_WIND (-100.0)    /* wdir and wspd unknown */
#define NMEA_FRESH_SECONDS 60    /* a position, depth or wind counts this long after it came */
/* Track rows due while the trip database cannot be written (another program's lock) wait in
 * memory: this many, about 2.8 hours at one row a second and half a megabyte; beyond it the
 * oldest go first. */
#define NMEA_TRACK_QUEUE_MAX 10000

/* fix codes besides the satellite count */
#define NMEA_FIX_NONE 0
#define NMEA_FIX_NO_INPUT 998    /* source is NMEA or AIS, but NMEA input is not received */
#define NMEA_FIX_SIM 999         /* a simulator: GGA gives 999 satellites */

struct GpsFix {
    int fix;              /* fix code: 0 none, satellites, 1, 800/801 own AIS, 998, 999, <0 */
    time_t updtime;       /* system time of the last nmea_update or host-state request, s */
    time_t navtime;       /* date/time of the last valid RMC, s since 1970 UTC; 0 none */
    time_t fixtime;       /* system time of the last position, s; 0 none */
    time_t logtime;       /* system time of the last track row, s; 0 none */
    time_t dpttime;       /* system time of the last depth, s */
    time_t windtime;      /* system time of the last wind, s */
    int track_on;         /* non-zero: track rows are written */
    int gps_intern;       /* device's own positioning: 0 off, 1 foreground, 2 always */
    int gps_source;       /* position source: 0 device, 1 NMEA, 2 own AIS transponder */
    int nmea_source;      /* NMEA connection: 0 off, 1 TCP, 2 serial */
    double latY;          /* latitude, deg, north positive; 999 none */
    double lonX;          /* longitude, deg, east positive; 999 none */
    double sog;           /* speed over ground, m/s */
    double cog;           /* course over ground, deg true; 360 none */
    double hdg;           /* heading, deg; 511 none */
    double dpt;           /* water depth, m; -100 none */
    double hdop;          /* horizontal dilution of precision */
    double wdir;          /* wind angle, deg as the sentence gives it; -100 none */
    double wspd;          /* wind speed, m/s; -100 none */
    int rot;              /* rate of turn, AIS encoding; -128 none */
    int track_distance;   /* m moved since the last row that make a row due; 0 off */
    int track_interval;   /* s after the last row that make a row due */
    double loglonX;       /* longitude of the last track row, deg */
    double loglatY;       /* latitude of the last track row, deg */
    unsigned int aisuserid; /* own MMSI; 0 unknown */
    int dptFromDbs;       /* 1: dpt came from a DBS (a DPT may replace it, a newer DBS refreshes it) */
};

/* gpsfix is written by nmea_update (GUI thread and TCP client thread), the AIS decoder,
 * setNmeaMode and the host-state route, and read by those and the shell. Every access holds
 * gpsfixMutex; hold it only to copy or update fields: no I/O, SQLite or Buff growth under it.
 * Lock order: the NMEA source lock (nmeasource.cpp) may be held when taking gpsfixMutex,
 * never the other way round. */
extern GpsFix gpsfix;
extern std::mutex gpsfixMutex;

/* Zeroes gpsfix, applies the position markers, sets the track defaults (50 m, 86400 s),
 * prepares the TCP client's buffer and empties the last source request. Called once by
 * start_server before any other thread uses the record; takes gpsfixMutex itself. */
void nmea_init(void);
/* The position markers: latY/lonX 999, cog 360, hdg 511, rot -128, dpt -100. Caller holds
 * gpsfixMutex. */
void nmea_reset(void);
/* Interprets one NUL-terminated sentence without its line end (the caller keeps it valid for
 * the call and it is not changed). Takes gpsfixMutex for the record; a due track row is only
 * queued for the writer thread, so the call never waits for the trip database, whoever holds
 * it. Safe on several threads at once. */
void nmea_update(char *line);
/* Waits at most waitMs for every queued track row to be written (or lost to a failure of the
 * file); returns 1 when none is left, 0 when rows still wait (another program's lock). For an
 * orderly stop and for tests; never on a transport's thread. */
int nmeaTrackFlush(int waitMs);
/* Stops writing track rows until the next nmea_init: waits for the batch being written to
 * end (entering the connection may wait behind a page statement's busy time-out), after which
 * the writer leaves tripDb alone, so that stop_server can close it. Rows still queued stay in
 * memory. */
void nmeaTrackStop(void);
/* NMEA latitude (ddmm.mm) or longitude (dddmm.mm) and its hemisphere field, in degrees; 0 when
 * the '.' is not the fifth or sixth character of the field. A field ends at NUL, ',' or '*'. */
double gps2float(const char *value, const char *hemisphere);
/* NMEA time (hhmmss[.ss]) and date (ddmmyy) fields as seconds since 1970 UTC; an empty date
 * (NUL, ',' or '*' first) means today (by nmeaNow) in UTC. */
time_t gps2time(const char *time, const char *date);
/* Great-circle distance in m (spherical law of cosines, radius 6371000.8 m); NaN when
 * rounding puts the cosine outside [-1, 1] for two equal positions. */
double geoDist(double lon1, double lat1, double lon2, double lat2);
/* fix, read under gpsfixMutex. */
int nema_getfix(void);
/* A position from the device's own positioning; ignored (returns 0) while gps_source > 0,
 * else returns gps_intern. Takes gpsfixMutex; runs nmea_update. */
int nmea_updateLL(time_t navtime, double lat, double lon, double sog, double cog, double accuracy);
/* gps_source read under gpsfixMutex, for the shell's serial framing. */
int nmeaGpsSource(void);

/* Rate of turn in degrees per minute (negative to port) in the AIS encoding: 127 / -127 beyond
 * +-708, else sign(r) * round(4.733 * sqrt(|r|)); -128 for a value that is not a number. */
int nmeaRotEncode(double degPerMin);

/* Reads an integer as atoi does (leading blanks, optional sign, decimal digits), the value
 * taken modulo 2^32 as a signed 32-bit number, so no text can overflow. *end (when end is
 * not null) is set behind the digits, or to s when there are none (the value is then 0). */
int nmeaReadInt(const char *s, const char **end);

/* The system clock of navigation input and the host-state route: time(nullptr) unless a test
 * has set another with nmeaSetClock (null restores it). Safe from any thread. */
typedef time_t (*NmeaClock)(void);
void nmeaSetClock(NmeaClock clock);
time_t nmeaNow(void);
