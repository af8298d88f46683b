/* nmeasource.h - NMEA source control (setNmeaMode) and the TCP client thread.
 * Tested by tests/nmeasource_test.cpp. */
#pragma once

#include "../core/buff.h"

#define NMEA_HOST_MAX 256       /* nmea_host, lastrequest and the argument: 255 bytes + NUL */

extern int nmea_stat;   /* 0 off, -1 connecting or reconnect asked, 1 receiving; atomic access
                         * (appGet/appSet): the TCP client, setNmeaMode, every valid RMC */
extern int nmea_pause;  /* 1: TCP input paused (stop_nmea); atomic access */
extern Buff bnmea;      /* TCP client's line buffer; used by the one client thread alone */

/* "/setNmeaMode/" with the decoded rest: gps_intern/gps_source/nmea_source/host/port/MMSI.
 * Stores the parts it reads, starts the TCP client or asks the running one to reconnect.
 * An argument longer than 255 bytes is refused whole (a cut one could name a wrong host).
 * Takes the source lock and gpsfixMutex briefly; never blocks on the network. */
void setNmeaMode(char *params);
/* Thread entry of the TCP client; arg is &bnmea. At most one runs (setNmeaMode, cont_nmea). */
void socketNmeaThread(void *arg);
int setSatMode(int mode);
void find_serial(void);
/* Plays a file of NMEA lines into nmea_update after emptying the log table; thread entry. */
void playNmeaThread(char *path);
/* Reads one line byte by byte from b->sock into b->data (LF kept, at most 999 bytes);
 * count is the bytes received, 0 when a receive failed. Returns b->data. */
char *getTcpLine(Buff *b);
/* Pauses TCP input: the client's connection is shut down and the client ends; returns the
 * shut-down's result (-1 when no client is connected). */
int stop_nmea(void);
/* Ends the pause and starts the client when none runs. */
void cont_nmea(void);
/* Next token of *text up to separator (replaced by NUL); null when *text is empty. */
char *xtrtok(int separator, char **text);
/* Prepares bnmea and empties lastrequest; called by nmea_init. */
void nmeaSourceInit(void);

/* The TCP client's pauses and limits. Defaults: 6000 ms after a failed name resolution,
 * 1000 ms after a failed connect, a receive time-out of 60 s (+0.1 s), 3600 attempts in a row.
 * Tests shorten them; null restores the defaults. A connect that does not finish within the
 * connect time-out (tcpconnect.h) is a failed connect. */
struct NmeaClientTiming {
    int resolvePauseMs;
    int connectPauseMs;
    int receiveTimeoutS;
    int attempts;
};
void nmeaSetClientTiming(const NmeaClientTiming *timing);

/* A consistent copy of the source settings, for tests and diagnostics. */
struct NmeaSourceView {
    char host[NMEA_HOST_MAX];
    int port;
    char lastrequest[NMEA_HOST_MAX];
    int clientRuns;     /* 1 while a TCP client thread runs */
    int reconnectAsked; /* 1 while a reconnect request waits for the client */
    int failedInRow;    /* the running client's failed attempts since its last connection */
};
void nmeaSourceCopy(NmeaSourceView *out);
