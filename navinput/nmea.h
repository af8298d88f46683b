/* nmea.h - the own-ship record gpsfix and the NMEA 0183 sentence interpreter nmea_update,
 * with the track log. Tested by tests/nmea_test.cpp. */
#pragma once

#include <ctime>
#include <mutex>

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
};

/* gpsfix is written by nmea_update (GUI thread and TCP client thread), the AIS decoder,
 * setNmeaMode and the host-state route, and read by those and the shell. Every access holds
 * gpsfixMutex; hold it only to copy or update fields: no I/O, SQLite or Buff growth under it. */
extern GpsFix gpsfix;
extern std::mutex gpsfixMutex;

void nmea_init(void);
void nmea_reset(void);                 /* caller holds gpsfixMutex */
void nmea_update(char *line);
double gps2float(const char *value, const char *hemisphere);
time_t gps2time(const char *time, const char *date);
double geoDist(double lon1, double lat1, double lon2, double lat2);
int nema_getfix(void);
int nmea_updateLL(time_t navtime, double lat, double lon, double sog, double cog, double accuracy);
/* gps_source read under gpsfixMutex, for the shell's serial framing. */
int nmeaGpsSource(void);
