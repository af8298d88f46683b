/* nmea_fuzz.cpp - libFuzzer target for sentence interpretation and the source settings: each
 * input is cut into lines; every line goes through nmea_update (the track step and its writer
 * included, on a trip database in memory), through the position and time conversions as raw
 * fields, and through setNmeaMode with TCP input paused, so no client thread ever starts. The
 * first byte picks the position source and the track settings. Run:
 * ./nmea_fuzz -max_total_time=60 */
#include "core/appstate.h"
#include "navinput/nmea.h"
#include "navinput/nmeasource.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

static void prepare(void)
{
    appSet(&twApp.running, 1);
    appSet(&nmea_pause, 1);
    sqlite3_open(":memory:", &twApp.tripDb);
    sqlite3_exec(twApp.tripDb,
                 "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                 "CREATE UNIQUE INDEX i_kv_lk ON kvt(l,k);"
                 "CREATE TABLE log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, x DOUBLE, y DOUBLE,"
                 "t INTEGER,v TEXT);",
                 nullptr, nullptr, nullptr);
    twApp.dbMutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
    nmea_init();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        prepare();
        ready = true;
    }
    if (size == 0)
        return 0;
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        gpsfix.gps_source = data[0] & 3;
        gpsfix.track_on = (data[0] >> 2) & 1;
        gpsfix.track_interval = (data[0] >> 3) & 1;
        gpsfix.track_distance = (data[0] >> 4) & 3;
    }
    std::vector<char> line;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != '\n') {
            line.push_back((char)data[i]);
            continue;
        }
        line.push_back('\0');
        nmea_update(line.data());
        gps2float(line.data(), line.data());
        gps2time(line.data(), line.data());
        if (line.size() > 1)
            gps2time(line.data(), line.data() + 1);
        setNmeaMode(line.data());
        line.clear();
    }
    nmeaTrackFlush(10000); /* this input's track rows, written on the writer's thread */
    sqlite3_exec(twApp.tripDb, "DELETE FROM log; DELETE FROM kvt;", nullptr, nullptr, nullptr);
    return 0;
}
