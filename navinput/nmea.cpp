/* nmea.cpp - placeholder until the sentence interpreter lands. */
#include "nmea.h"
#include "nmeasource.h"

#include <cstring>

GpsFix gpsfix;
std::mutex gpsfixMutex;

void nmea_reset(void)
{
    gpsfix.latY = gpsfix.lonX = 999;
    gpsfix.cog = 360;
    gpsfix.hdg = 511;
    gpsfix.rot = -128;
    gpsfix.dpt = -100;
}

void nmea_init(void)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    memset(&gpsfix, 0, sizeof gpsfix);
    nmea_reset();
    gpsfix.track_distance = 50;
    gpsfix.track_interval = 86400;
}

void nmea_update(char *) {}

int nmeaGpsSource(void)
{
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    return gpsfix.gps_source;
}
