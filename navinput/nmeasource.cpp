/* nmeasource.cpp - placeholder until NMEA source control lands. */
#include "nmeasource.h"

int nmea_stat;
int nmea_pause;
Buff bnmea;

void setNmeaMode(char *) {}
void nmeaSourceInit(void) {}
