/* ais_fuzz.cpp - libFuzzer target for the AIS sentence path: each input is cut into lines,
 * every line goes through ProcessAIS and ProcessAOS as nmea_update hands them on, and every
 * completed payload is also run through each decoder whatever its message ID, so the length
 * rules and bit reads of all types see arbitrary payloads. The first byte picks the position
 * source and whether the own MMSI is known. Run: ./ais_fuzz -max_total_time=60 */
#include "navinput/ais.h"
#include "navinput/aiskit.h"
#include "navinput/nmea.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

static void runDecoders(const char *line)
{
    static thread_local AisState st;
    if (assemble_vdm(&st, line) != AIS_VDM_DONE)
        return;
    st.msgid = (unsigned)get_6bit(&st.six, 6);
    AisMsg3 m3;
    AisMsg4 m4;
    AisMsg5 m5;
    AisMsg9 m9;
    AisMsg18 m18;
    AisMsg19 m19;
    AisMsg21 m21;
    AisMsg24 m24{};
    parse_ais_3(&st, &m3);
    parse_ais_4(&st, &m4);
    parse_ais_5(&st, &m5);
    parse_ais_9(&st, &m9);
    parse_ais_18(&st, &m18);
    parse_ais_19(&st, &m19);
    parse_ais_21(&st, &m21);
    parse_ais_24(&st, &m24);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        memset(&gpsfix, 0, sizeof gpsfix);
        gpsfix.latY = gpsfix.lonX = 999;
        gpsfix.cog = 360;
        gpsfix.hdg = 511;
        gpsfix.rot = -128;
        gpsfix.gps_source = data[0] % 4;
        gpsfix.aisuserid = (data[0] & 4) ? 0 : 211234567;
    }
    std::vector<char> line;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != '\n') {
            line.push_back((char)data[i]);
            continue;
        }
        line.push_back('\0');
        ProcessAIS(line.data());
        ProcessAOS(line.data());
        runDecoders(line.data());
        line.clear();
    }
    Buff reply{};
    getAisData(&reply);
    buffFree(&reply);
    return 0;
}
