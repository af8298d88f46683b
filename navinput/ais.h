/* ais.h - AIS sentences into AIS arrays for the page, and the own MMSI from the own
 * transponder. The bit-level work is aiskit.h's; this module adds the own-ship rules, the
 * base-station time, the type-24 join and the queue that the host-state route empties.
 * Tested by tests/ais_test.cpp. */
#pragma once

#include "../core/buff.h"

#include <cstddef>
#include <ctime>
#include <mutex>

/* World Mercator plane: 2 pi x 6371000.8 m, origin 180 W on the north edge, y southwards. */
#define MERC_SPHERE_BASE 40030178.618589391188160183529977

/* Bytes of AIS arrays the queue holds at most. The page takes the queue every second; without
 * a polling page the oldest whole arrays are dropped so the newest 512 KiB (some 6000 arrays,
 * minutes of a busy channel) wait for it. The queue's area never exceeds twice this. */
#define AIS_QUEUE_MAX (512 * 1024)
/* Work area of one array: the longest, a type 5 with every text at full length and escaped,
 * is below 200 characters. */
#define AIS_ARRAY_MAX 256

/* Guards the queue aisjson (ais.cpp) between ProcessAIS (appends one array) and getAisData
 * (takes the whole queue). Nothing else is done under it; no other lock is taken inside. */
extern std::mutex aismutex;

/* One "!xxVDM"/"!xxVDO" sentence (NUL-terminated, no line end; not modified, not kept).
 * Joins the sentences of a message in the calling thread's own assembly state, so serial and
 * TCP input never mix their groups; decodes types 1-5, 9, 18, 19, 21 and 24 and appends the
 * array to the queue. Own reports follow gpsfix.gps_source (takes gpsfixMutex briefly).
 * Returns nothing: a bad or undecoded sentence is dropped silently. Never blocks on I/O. */
void ProcessAIS(char *line);
/* The same kind of line, own transponder's (VDO): a valid class A (1-3) or class B (18)
 * position report sets gpsfix.aisuserid to its MMSI. Nothing is queued. */
void ProcessAOS(char *line);
/* Appends "nmea_stat":N,"ais":[\n + the queued arrays + ], to reply and empties the queue:
 * the queue is taken under aismutex in one step, so no array is lost or delivered twice, and
 * appended after the lock is released. May grow reply (Buff rules). */
void getAisData(Buff *reply);
/* text as a JSON string into out: quotes, backslash escapes, the text ends at its first '@',
 * trailing blanks removed. out must hold 2 * strlen(text) + 3 bytes. */
void quoteAisText(char *out, const char *text);
/* Degrees to world metres, each truncated toward zero to 32 bits; a value that has no 32-bit
 * integer (a latitude beyond the poles) gives -2147483648. */
void toMerc(double lat, double lon, int *y, int *x);
/* The same for a position in 1/10000 minute. */
void pos2merc(int lat, int lon, int *y, int *x);

/* Time of the latest base-station report (type 4), seconds since 1970; 0 before the first. */
time_t aisTime(void);
/* Empties the queue and returns aistime, the held type-24 part A and the calling thread's
 * assembly states to their start values. For tests and start-up; other threads' assembly
 * states are left alone. */
void aisReset(void);
/* UTC calendar fields to seconds since 1970, normalised as a calendar conversion does:
 * month 0 and day 0 count back, hour 24, minute 60 and second 60 count forward. */
time_t aisCalendarTime(int year, int month, int day, int hour, int minute, int second);
