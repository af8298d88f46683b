/* nmeasource.h - NMEA source control (setNmeaMode) and the TCP client thread.
 * Tested by tests/nmeasource_test.cpp. */
#pragma once

#include "../core/buff.h"

extern int nmea_stat;   /* 0 off, -1 connecting or reconnect asked, 1 receiving; atomic access */
extern int nmea_pause;  /* 1: TCP input paused; atomic access */
extern Buff bnmea;      /* TCP client's line buffer; used by the one client thread alone */

void setNmeaMode(char *params);
void socketNmeaThread(void *arg);
int setSatMode(int mode);
void find_serial(void);
void playNmeaThread(char *path);
char *getTcpLine(Buff *b);
int stop_nmea(void);
void cont_nmea(void);
char *xtrtok(int separator, char **text);
/* Empties lastrequest; called by nmea_init. */
void nmeaSourceInit(void);
