/* ais.h - AIS sentences into AIS arrays for the page, and the own MMSI from the own
 * transponder. Tested by tests/ais_test.cpp. */
#pragma once

#include "../core/buff.h"

void ProcessAIS(char *line);
void ProcessAOS(char *line);
/* Appends "nmea_stat":N,"ais":[\n...], to reply and empties the queue in one step. */
void getAisData(Buff *reply);
void quoteAisText(char *out, const char *text);
void toMerc(double lat, double lon, int *y, int *x);
void pos2merc(int lat, int lon, int *y, int *x);
