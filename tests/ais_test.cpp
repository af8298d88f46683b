/* ais_test.cpp - AIS sentences into the page's arrays: the arrays of every decoded type, the
 * own-report rules for each position source, base-station time, the type-24 join, the queue
 * and getAisData, the queue's byte cap, two input threads at once, malformed sentences, and
 * the recorded streams in tests/data/ cross-checked against gpsdecode (skipped when it is not
 * installed). */
#include "core/appstate.h"
#include "navinput/ais.h"
#include "navinput/aiskit.h"
#include "navinput/nmea.h"
#include "navinput/nmeasource.h"
#include "aisenc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ----------------------------------------------------------------------------------------
 * Helpers
 * -------------------------------------------------------------------------------------- */

const time_t kClock = 1700000000;
time_t pinnedClock(void) { return kClock; }

/* gpsfix in its start-up state (the position markers), with the given source and own MMSI;
 * the AIS module's state and queue emptied. */
void startFresh(int gpsSource, unsigned ownId)
{
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        memset(&gpsfix, 0, sizeof gpsfix);
        gpsfix.latY = gpsfix.lonX = 999;
        gpsfix.cog = 360;
        gpsfix.hdg = 511;
        gpsfix.rot = -128;
        gpsfix.dpt = -100;
        gpsfix.gps_source = gpsSource;
        gpsfix.aisuserid = ownId;
    }
    __atomic_store_n(&nmea_stat, 0, __ATOMIC_SEQ_CST);
    nmeaSetClock(pinnedClock);
    aisReset();
}

void feed(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) {
        std::vector<char> copy(l.begin(), l.end());
        copy.push_back('\0');
        ProcessAIS(copy.data());
    }
}

void feedAos(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) {
        std::vector<char> copy(l.begin(), l.end());
        copy.push_back('\0');
        ProcessAIS(copy.data());
        ProcessAOS(copy.data());
    }
}

std::string sentences(const AisBits &b, const char *type = "AIVDM") { return aisSentences(b, type)[0]; }

/* The whole getAisData text. */
std::string takeAll(void)
{
    Buff reply{};
    getAisData(&reply);
    std::string out(reply.data != nullptr ? reply.data : "", (size_t)reply.length);
    buffFree(&reply);
    return out;
}

/* The queued arrays, as the text between "[\n" and "],". */
std::string drain(void)
{
    std::string all = takeAll();
    size_t open = all.find("[\n");
    if (open == std::string::npos || all.size() < open + 4 || all.compare(all.size() - 2, 2, "],") != 0) {
        ADD_FAILURE() << "malformed ais member: " << all;
        return "";
    }
    return all.substr(open + 2, all.size() - open - 4);
}

std::vector<std::string> splitArrays(const std::string &queue)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < queue.size()) {
        size_t sep = queue.find(",\n", pos);
        if (sep == std::string::npos)
            sep = queue.size();
        out.push_back(queue.substr(pos, sep - pos));
        pos = sep + 2;
    }
    return out;
}

/* ----------------------------------------------------------------------------------------
 * A small JSON reader for arrays and flat objects (ours and gpsdecode's)
 * -------------------------------------------------------------------------------------- */

struct Json {
    enum Kind { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::map<std::string, Json> obj;
    bool has(const char *k) const { return obj.count(k) != 0; }
    long long i(const char *k) const { auto it = obj.find(k); return it == obj.end() ? 0 : (long long)it->second.num; }
    std::string s(const char *k) const { auto it = obj.find(k); return it == obj.end() ? "" : it->second.str; }
};

struct JsonReader {
    const std::string &t;
    size_t p = 0;
    bool ok = true;
    explicit JsonReader(const std::string &text) : t(text) {}
    bool eat(char c)
    {
        if (p < t.size() && t[p] == c) {
            p++;
            return true;
        }
        return false;
    }
    std::string str()
    {
        std::string out;
        if (!eat('"')) {
            ok = false;
            return out;
        }
        while (p < t.size() && t[p] != '"') {
            char c = t[p++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= t.size()) {
                ok = false;
                return out;
            }
            char e = t[p++];
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (p + 4 > t.size()) {
                    ok = false;
                    return out;
                }
                out += (char)strtol(t.substr(p, 4).c_str(), nullptr, 16);
                p += 4;
                break;
            default: out += e; break;
            }
        }
        if (!eat('"'))
            ok = false;
        return out;
    }
    Json value()
    {
        Json v;
        if (p >= t.size()) {
            ok = false;
            return v;
        }
        char c = t[p];
        if (c == '"') {
            v.kind = Json::STR;
            v.str = str();
        } else if (c == '[') {
            p++;
            v.kind = Json::ARR;
            if (!eat(']')) {
                do
                    v.arr.push_back(value());
                while (ok && eat(','));
                if (!eat(']'))
                    ok = false;
            }
        } else if (c == '{') {
            p++;
            v.kind = Json::OBJ;
            if (!eat('}')) {
                do {
                    std::string k = str();
                    if (!eat(':'))
                        ok = false;
                    v.obj[k] = value();
                } while (ok && eat(','));
                if (!eat('}'))
                    ok = false;
            }
        } else if (t.compare(p, 4, "true") == 0) {
            v.kind = Json::BOOL;
            v.num = 1;
            p += 4;
        } else if (t.compare(p, 5, "false") == 0) {
            v.kind = Json::BOOL;
            p += 5;
        } else if (t.compare(p, 4, "null") == 0) {
            p += 4;
        } else {
            char *end = nullptr;
            v.kind = Json::NUM;
            v.num = strtod(t.c_str() + p, &end);
            if (end == t.c_str() + p)
                ok = false;
            p = (size_t)(end - t.c_str());
        }
        return v;
    }
};

/* Parses one whole JSON text; ok false when it is not exactly one value. */
Json parseJson(const std::string &text, bool *ok)
{
    JsonReader r(text);
    Json v = r.value();
    *ok = r.ok && r.p == text.size();
    return v;
}

/* ----------------------------------------------------------------------------------------
 * Arrays of each type
 * -------------------------------------------------------------------------------------- */

const std::string kGatewayLine = "!AIVDM,1,1,1,,13aI8e?P00PGpU:NR6s00?vT2000,0,0*1C";
const std::string kGatewayArray = "[244730036,1,0,20595255,12973075,0,0,511,-128,15]";
const std::string kStampedLine = "!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32,1600000000";
const std::string kStampedArray = "[244700923,1,0,20616688,13007618,0,0,511,-128,15]";

struct ArrayRow {
    std::string name;
    std::vector<std::string> lines;
    std::string expect;   /* queue text: arrays separated by ",\n"; empty: nothing queued */
};

std::vector<ArrayRow> arrayRows()
{
    std::vector<ArrayRow> rows;
    const unsigned long v1 = 211234567;
    rows.push_back({"type 1 at 54.5 N 10.25 E", {sentences(aisType1(v1, 54.5, 10.25, 100, 900, 91, 0, 0))},
                    "[211234567,1,0,21154837,12757793,100,900,91,0,0]"});
    rows.push_back({"type 1 at 0 N 0 E", {sentences(aisType1(v1, 0, 0, 100, 900, 91, 0, 0))},
                    "[211234567,1,0,20015089,20015089,100,900,91,0,0]"});
    rows.push_back({"type 1 at 180 W", {sentences(aisType1(v1, 0, -180, 100, 900, 91, 0, 0))},
                    "[211234567,1,0,0,20015089,100,900,91,0,0]"});
    rows.push_back({"type 1 position not available", {sentences(aisType1(v1, 91, 181, 1023, 3600, 511, -128, 15))},
                    "[211234567,1,0,40141373,-2147483648,1023,3600,511,-128,15]"});
    rows.push_back({"type 2, turning to port, south", {sentences(aisType1(v1, -33.5, 151.25, 12, 3599, 359, -127, 5, 2))},
                    "[211234567,2,0,36833324,23972516,12,3599,359,-127,5]"});
    rows.push_back({"type 3", {sentences(aisType1(v1, 54.5, 10.25, 0, 0, 0, 127, 1, 3))},
                    "[211234567,3,0,21154837,12757793,0,0,0,127,1]"});
    rows.push_back({"type 4 sets the time of later arrays",
                    {sentences(aisType4(2190047, 2020, 1, 2, 3, 4, 5, 0, 0)),
                     sentences(aisType1(v1, 54.5, 10.25, 100, 900, 91, 0, 0)),
                     sentences(aisType4(2190047, 2020, 1, 2, 3, 4, 6, 54.5, 10.25))},
                    "[2190047,4,1577934245,20015089,20015089],\n"
                    "[211234567,1,1577934245,21154837,12757793,100,900,91,0,0],\n"
                    "[2190047,4,1577934246,21154837,12757793]"});
    rows.push_back({"type 5 with fill, trailing blanks and an empty call sign",
                    aisSentences(aisType5(v1, 9876543, "@@@@@@@", "MY SHIP", 37, 10, 5, 2, 3, 424734, 25,
                                          "KIEL                ")),
                    "[211234567,5,0,0,0,\"\",\"MY SHIP\",37,\"KIEL\",424734,10,5,2,3,25,9876543]"});
    rows.push_back({"type 5 name with slash, quote and backslash",
                    aisSentences(aisType5(v1, 0, "AB/CD\"E", "A/B \"C\" D\\E", 70, 511, 511, 63, 63, 0, 255,
                                          "X@Y")),
                    "[211234567,5,0,0,0,\"AB\\/CD\\\"E\",\"A\\/B \\\"C\\\" D\\\\E\",70,\"X\",0,511,511,63,63,255,0]"});
    rows.push_back({"type 5 every text at full length and escaped",
                    aisSentences(aisType5(1073741823, 1073741823, "\"\"\"\"\"\"\"", std::string(20, '/'), 255, 511,
                                          511, 63, 63, 1048575, 255, std::string(20, '\\'))),
                    "[1073741823,5,0,0,0,\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\",\"" + [] { std::string s; for (int i = 0; i < 20; i++) s += "\\/"; return s; }() +
                        "\",255,\"" + [] { std::string s; for (int i = 0; i < 20; i++) s += "\\\\"; return s; }() +
                        "\",1048575,511,511,63,63,255,1073741823]"});
    rows.push_back({"type 9", {sentences(aisType9(111265591, 54.5, 10.25, 150, 900))},
                    "[111265591,9,0,21154837,12757793,150,900,511,-128,15]"});
    rows.push_back({"type 18", {sentences(aisType18(211000018, 54.5, 10.25, 55, 1800, 181))},
                    "[211000018,18,0,21154837,12757793,55,1800,181,-128,0]"});
    rows.push_back({"type 19", {sentences(aisType19(367059850, 54.5, 10.25, 87, 3359, 511, "CAPT.J.RIMES", 70, 5, 21, 4, 4))},
                    "[367059850,19,0,21154837,12757793,\"\",\"CAPT.J.RIMES\",70,\"\",0,5,21,4,4,-1]"});
    rows.push_back({"type 21 with a name extension", {sentences(aisType21(992001, 20, "CHINA ROSE MURPHY EX", 54.5, 10.25, 5, 6, 7, 8, "PRESS ALERT"))},
                    "[992001,21,0,21154837,12757793,\"\",\"CHINA ROSE MURPHY EX\",20,\"\",0,5,6,7,8,-1]"});
    rows.push_back({"type 24 part A then part B",
                    {sentences(aisType24A(v1, "VESSEL ONE")), sentences(aisType24B(v1, 36, "VEND123", "CALL1", 6, 7, 2, 5))},
                    "[211234567,24,0,0,0,\"CALL1\",\"VESSEL ONE\",36,\"VEND123\",0,6,7,2,5,-1]"});
    rows.push_back({"type 24 part B again carries the name",
                    {sentences(aisType24A(v1, "VESSEL ONE")), sentences(aisType24B(v1, 36, "VEN", "CALL1", 6, 7, 2, 5)),
                     sentences(aisType24B(v1, 37, "VEN", "CALL1", 6, 7, 2, 5))},
                    "[211234567,24,0,0,0,\"CALL1\",\"VESSEL ONE\",36,\"VEN\",0,6,7,2,5,-1],\n"
                    "[211234567,24,0,0,0,\"CALL1\",\"VESSEL ONE\",37,\"VEN\",0,6,7,2,5,-1]"});
    rows.push_back({"type 24 part A of another vessel in between",
                    {sentences(aisType24A(v1, "VESSEL ONE")), sentences(aisType24A(v1 + 1, "VESSEL TWO")),
                     sentences(aisType24B(v1, 36, "VEN", "CALL1", 6, 7, 2, 5))},
                    ""});
    rows.push_back({"type 24 part B before any part A", {sentences(aisType24B(v1, 36, "VEN", "CALL1", 6, 7, 2, 5))}, ""});
    rows.push_back({"type 24 part B of MMSI 0 before any part A", {sentences(aisType24B(0, 36, "VEN", "CALL1", 6, 7, 2, 5))},
                    "[0,24,0,0,0,\"CALL1\",\"\",36,\"VEN\",0,6,7,2,5,-1]"});
    /* Recorded lines: a wireless NMEA gateway's field behind the fill bits, a logger's time
     * stamp behind the checksum; the values are those gpsdecode prints for them. */
    rows.push_back({"gateway field behind the fill bits", {kGatewayLine}, kGatewayArray});
    rows.push_back({"logger time stamp behind the checksum", {kStampedLine}, kStampedArray});
    rows.push_back({"time stamp in front of a second sentence", {kStampedLine + kGatewayLine}, ""});
    AisBits t6, t8, t27, t0, t1short;
    t6.u(6, 6).u(0, 162);
    t8.u(8, 6).u(0, 162);
    t27.u(27, 6).u(0, 90);
    t0.u(0, 6).u(0, 162);
    t1short.bits = aisType1(v1, 54.5, 10.25, 100, 900, 91, 0, 0).bits.substr(0, 162);
    rows.push_back({"types 6, 8, 27 and ID 0 are not decoded", {sentences(t6), sentences(t8), sentences(t27), sentences(t0)}, ""});
    rows.push_back({"type 1 of 27 characters", {sentences(t1short)}, ""});
    std::string good = sentences(aisType1(v1, 54.5, 10.25, 100, 900, 91, 0, 0));
    std::string bad = good;
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    rows.push_back({"changed checksum digit", {bad}, ""});
    return rows;
}

}  // namespace

TEST(Ais, ArraysTable)
{
    for (const ArrayRow &r : arrayRows()) {
        SCOPED_TRACE(r.name);
        startFresh(1, 999999999);
        feed(r.lines);
        EXPECT_EQ(r.expect, drain());
        for (const std::string &a : splitArrays(r.expect)) {
            bool ok;
            Json v = parseJson(a, &ok);
            EXPECT_TRUE(ok && v.kind == Json::ARR) << a;
            EXPECT_LT(a.size(), 200u);
        }
    }
}

TEST(Ais, TwoSentenceMessage)
{
    startFresh(0, 0);
    std::vector<std::string> lines = aisSentences(aisType5(211234567, 1, "CALL", "NAME", 30, 1, 2, 3, 4, 424734, 7, "DEST"));
    ASSERT_EQ(2u, lines.size());
    feed({lines[0]});
    EXPECT_EQ("", drain());
    feed({lines[1]});
    EXPECT_EQ("[211234567,5,0,0,0,\"CALL\",\"NAME\",30,\"DEST\",424734,1,2,3,4,7,1]", drain());
    /* A VDO sentence between the two drops the group and is itself decoded. */
    std::string vdo = sentences(aisType18(211000018, 54.5, 10.25, 55, 1800, 181), "AIVDO");
    feed({lines[0], vdo, lines[1]});
    EXPECT_EQ("[211000018,18,0,21154837,12757793,55,1800,181,-128,0]", drain());
}

namespace {

struct CalendarRow {
    const char *name;
    int year, month, day, hour, minute, second;
};

const CalendarRow kCalendar[] = {
    {"2020-01-02 03:04:05", 2020, 1, 2, 3, 4, 5},
    {"epoch", 1970, 1, 1, 0, 0, 0},
    {"leap day", 2024, 2, 29, 23, 59, 59},
    {"not available: all", 0, 0, 0, 24, 60, 60},
    {"month 0", 2021, 0, 15, 12, 0, 0},
    {"day 0 in March of a leap year", 2024, 3, 0, 0, 0, 0},
    {"day 0 in January", 2021, 1, 0, 0, 0, 0},
    {"hour 24", 2021, 12, 31, 24, 0, 0},
    {"minute 60", 2021, 6, 30, 23, 60, 0},
    {"second 60", 2021, 6, 30, 23, 59, 60},
    {"month 15", 2021, 15, 31, 0, 0, 0},
    {"day 31 of February", 2023, 2, 31, 0, 0, 0},
    {"year 16383", 16383, 12, 31, 23, 59, 59},
    {"year 1", 1, 1, 1, 0, 0, 0},
    {"2100 is no leap year", 2100, 2, 29, 0, 0, 0},
};

}  // namespace

/* Calendar normalisation against the C library's own (timegm normalises the same way). */
TEST(Ais, CalendarTime)
{
    for (const CalendarRow &r : kCalendar) {
        SCOPED_TRACE(r.name);
        struct tm tm{};
        tm.tm_year = r.year - 1900;
        tm.tm_mon = r.month - 1;
        tm.tm_mday = r.day;
        tm.tm_hour = r.hour;
        tm.tm_min = r.minute;
        tm.tm_sec = r.second;
        EXPECT_EQ(timegm(&tm), aisCalendarTime(r.year, r.month, r.day, r.hour, r.minute, r.second));
    }
    EXPECT_EQ(1577934245, aisCalendarTime(2020, 1, 2, 3, 4, 5));
}

TEST(Ais, BaseStationTime)
{
    startFresh(0, 0);
    EXPECT_EQ(0, aisTime());
    feed({sentences(aisType4(2190047, 2020, 1, 2, 3, 4, 5, 0, 0))});
    EXPECT_EQ(1577934245, aisTime());
    /* Not-available date and time: normalised, the low 32 bits in the arrays. */
    feed({sentences(aisType4(2190047, 0, 0, 0, 24, 60, 60, 0, 0)), sentences(aisType9(1, 0, 0, 0, 0))});
    time_t t = aisCalendarTime(0, 0, 0, 24, 60, 60);
    EXPECT_EQ(t, aisTime());
    char expect[160];
    unsigned low = (unsigned)((unsigned long long)t & 0xffffffffu);
    snprintf(expect, sizeof expect, "[2190047,4,%u,20015089,20015089],\n[2190047,4,1577934245,20015089,20015089]", low);
    std::vector<std::string> got = splitArrays(drain());
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(splitArrays(expect)[0].substr(0, 20), got[1].substr(0, 20));
    char nine[80];
    snprintf(nine, sizeof nine, "[1,9,%u,20015089,20015089,0,0,511,-128,15]", low);
    EXPECT_EQ(nine, got[2]);
    /* A rejected type 4 leaves the time alone. */
    AisBits shortFour;
    shortFour.bits = aisType4(2190047, 2030, 1, 1, 0, 0, 0, 0, 0).bits.substr(0, 162);
    feed({sentences(shortFour)});
    EXPECT_EQ(t, aisTime());
}

namespace {

struct OwnRow {
    const char *name;
    int source;
    unsigned ownId;
    double latY, lonX, sog, cog, hdg;   /* gpsfix before */
    int rot;
    std::string line;
    std::string expect;                 /* the array */
    bool takesFix;                      /* gpsfix takes the report */
    int fix;
    double fLat, fLon, fSog, fCog, fHdg;
    int fRot;
};

const unsigned long kOwn = 211234567;

std::vector<OwnRow> ownRows()
{
    std::string a1 = sentences(aisType1(kOwn, 54.5, 10.25, 100, 900, 91, -5, 3));
    std::string b18 = sentences(aisType18(kOwn, 54.5, 10.25, 100, 900, 91));
    std::string na = sentences(aisType1(kOwn, 91, 181, 1023, 3600, 511, -128, 15));
    return {
        {"type 1, source 0: no position", 0, kOwn, 999, 999, 0, 360, 511, -128, a1,
         "[211234567,1,0,0,0,100,900,91,-5,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 1, source 3: no position", 3, kOwn, 999, 999, 0, 360, 511, -128, a1,
         "[211234567,1,0,0,0,100,900,91,-5,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 18, source 0: the report's position", 0, kOwn, 999, 999, 0, 360, 511, -128, b18,
         "[211234567,18,0,21154837,12757793,100,900,91,-128,0]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 1, source 1: values from gpsfix", 1, kOwn, 0, 0, 5.1444444444, 90, 91.7, 5, a1,
         "[211234567,1,0,20015089,20015089,100,900,91,5,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 1, source 1: gpsfix without position", 1, kOwn, 999, 999, 0, 360, 511, -128, a1,
         "[211234567,1,0,131098834,36210749,0,3600,511,-128,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 1, source 1: speed rounded half up", 1, kOwn, 54.5, 10.25, 0.0514444444 * 10.5, 359.99, 0.5, 127, a1,
         "[211234567,1,0,21154837,12757793,11,3599,0,127,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 18, source 1: values from gpsfix", 1, kOwn, 0, 0, 5.1444444444, 90, 91.7, 5, b18,
         "[211234567,18,0,20015089,20015089,100,900,91,-128,0]", false, 0, 0, 0, 0, 0, 0, 0},
        {"type 1, source 2: gpsfix takes the report", 2, kOwn, 999, 999, 0, 360, 511, -128, a1,
         "[211234567,1,0,21154837,12757793,100,900,91,-5,3]", true, 800, 54.5, 10.25, 100 * 0.0514444444, 90, 91, -5},
        {"type 18, source 2: gpsfix takes the report", 2, kOwn, 999, 999, 0, 360, 511, 7, b18,
         "[211234567,18,0,21154837,12757793,100,900,91,-128,0]", true, 801, 54.5, 10.25, 100 * 0.0514444444, 90, 91, -128},
        {"type 1, source 2: not-available values as they come", 2, kOwn, 1, 1, 1, 1, 1, 1, na,
         "[211234567,1,0,40141373,-2147483648,1023,3600,511,-128,15]", true, 800, 91, 181, 1023 * 0.0514444444, 360, 511, -128},
        {"type 1, source 2, another vessel", 2, kOwn + 1, 999, 999, 0, 360, 511, -128, a1,
         "[211234567,1,0,21154837,12757793,100,900,91,-5,3]", false, 0, 0, 0, 0, 0, 0, 0},
        {"MMSI 0 while no own MMSI is known", 0, 0, 999, 999, 0, 360, 511, -128,
         sentences(aisType1(0, 54.5, 10.25, 100, 900, 91, -5, 3)), "[0,1,0,0,0,100,900,91,-5,3]", false, 0, 0, 0, 0, 0, 0, 0},
    };
}

}  // namespace

TEST(Ais, OwnReportsTable)
{
    for (const OwnRow &r : ownRows()) {
        SCOPED_TRACE(r.name);
        startFresh(r.source, r.ownId);
        GpsFix before;
        {
            std::lock_guard<std::mutex> hold(gpsfixMutex);
            gpsfix.latY = r.latY;
            gpsfix.lonX = r.lonX;
            gpsfix.sog = r.sog;
            gpsfix.cog = r.cog;
            gpsfix.hdg = r.hdg;
            gpsfix.rot = r.rot;
            before = gpsfix;
        }
        feed({r.line});
        EXPECT_EQ(r.expect, drain());
        GpsFix after;
        {
            std::lock_guard<std::mutex> hold(gpsfixMutex);
            after = gpsfix;
        }
        if (!r.takesFix) {
            EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
            continue;
        }
        EXPECT_EQ(r.fix, after.fix);
        EXPECT_EQ(kClock, after.fixtime);
        EXPECT_DOUBLE_EQ(r.fLat, after.latY);
        EXPECT_DOUBLE_EQ(r.fLon, after.lonX);
        EXPECT_DOUBLE_EQ(r.fSog, after.sog);
        EXPECT_DOUBLE_EQ(r.fCog, after.cog);
        EXPECT_DOUBLE_EQ(r.fHdg, after.hdg);
        EXPECT_EQ(r.fRot, after.rot);
    }
}

/* The own transponder's first VDO report reveals the MMSI; the next one is handled as own. */
TEST(Ais, OwnMmsiFromVdo)
{
    startFresh(2, 0);
    std::string vdo = sentences(aisType1(kOwn, 54.5, 10.25, 100, 900, 91, 0, 0), "AIVDO");
    feedAos({vdo});
    EXPECT_EQ("[211234567,1,0,21154837,12757793,100,900,91,0,0]", drain());
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        EXPECT_EQ(kOwn, gpsfix.aisuserid);
        EXPECT_EQ(0, gpsfix.fix);
    }
    feedAos({vdo});
    EXPECT_EQ("[211234567,1,0,21154837,12757793,100,900,91,0,0]", drain());
    {
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        EXPECT_EQ(800, gpsfix.fix);
        EXPECT_DOUBLE_EQ(54.5, gpsfix.latY);
    }
    /* Only position reports teach the MMSI: a static report does not, nor a bad one. */
    feedAos(aisSentences(aisType5(311, 0, "C", "N", 0, 0, 0, 0, 0, 0, 0, "D"), "AIVDO"));
    AisBits shortB;
    shortB.bits = aisType18(312, 0, 0, 0, 0, 0).bits.substr(0, 150);
    feedAos({sentences(shortB, "AIVDO")});
    feedAos({sentences(aisType18(313, 0, 0, 0, 0, 0), "AIVDO")});
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    EXPECT_EQ(313u, gpsfix.aisuserid);
}

/* The road through nmea_update: only lines that begin with "!AIVDM" or "!AIVDO" reach the
 * decoder, VDO lines also teach the own MMSI, and the own position holds through the final
 * steps while NMEA input is received. */
TEST(Ais, ThroughNmeaUpdate)
{
    nmea_init();
    appSet(&twApp.running, 1);
    startFresh(2, 0);
    __atomic_store_n(&nmea_stat, 1, __ATOMIC_SEQ_CST);
    auto update = [](const std::string &l) {
        std::vector<char> copy(l.begin(), l.end());
        copy.push_back('\0');
        nmea_update(copy.data());
    };
    std::string other = sentences(aisType1(211000001, 54.5, 10.25, 100, 900, 91, 0, 0));
    update(other);
    update(" " + other);                             /* something in front of the '!' */
    update(aisSentence("BSVDM" + other.substr(6, other.size() - 9)));  /* another talker */
    EXPECT_EQ("[211000001,1,0,21154837,12757793,100,900,91,0,0]", drain());
    /* Fields behind the fill bits and a time stamp behind the checksum reach the decoder. */
    update(kGatewayLine);
    update(kStampedLine);
    update("!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32 1600000000");
    EXPECT_EQ(kGatewayArray + ",\n" + kStampedArray + ",\n" + kStampedArray, drain());

    /* The own position is taken either way; the fix code 800 survives the final steps only
     * while NMEA input is received (over TCP), not with serial input alone. */
    struct Row {
        const char *name;
        int nmeaStat, fix;
    } rows[] = {
        {"NMEA input received", 1, 800},
        {"serial input only", 0, 998},
    };
    std::string own = sentences(aisType1(kOwn, 54.5, 10.25, 100, 900, 91, 0, 0), "AIVDO");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        startFresh(2, 0);
        __atomic_store_n(&nmea_stat, r.nmeaStat, __ATOMIC_SEQ_CST);
        update(own);
        update(own);
        EXPECT_EQ(2u, splitArrays(drain()).size());
        std::lock_guard<std::mutex> hold(gpsfixMutex);
        EXPECT_EQ(kOwn, gpsfix.aisuserid);
        EXPECT_EQ(r.fix, gpsfix.fix);
        EXPECT_EQ(kClock, gpsfix.fixtime);
        EXPECT_DOUBLE_EQ(10.25, gpsfix.lonX);
        EXPECT_DOUBLE_EQ(54.5, gpsfix.latY);
    }
}

TEST(Ais, QueueAndGetAisData)
{
    startFresh(0, 0);
    __atomic_store_n(&nmea_stat, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ("\"nmea_stat\":1,\"ais\":[\n],", takeAll());
    feed({sentences(aisType9(1, 0, 0, 0, 0)), sentences(aisType9(2, 0, 0, 0, 0))});
    Buff reply{};
    buffAddChar(&reply, "{\"fix\":0,");
    getAisData(&reply);
    EXPECT_EQ("{\"fix\":0,\"nmea_stat\":1,\"ais\":[\n[1,9,0,20015089,20015089,0,0,511,-128,15],\n"
              "[2,9,0,20015089,20015089,0,0,511,-128,15]],",
              std::string(reply.data, (size_t)reply.length));
    buffFree(&reply);
    __atomic_store_n(&nmea_stat, -1, __ATOMIC_SEQ_CST);
    EXPECT_EQ("\"nmea_stat\":-1,\"ais\":[\n],", takeAll());
    /* The emptied area is reused for the next arrays. */
    for (int round = 0; round < 3; round++) {
        feed({sentences(aisType9(3, 0, 0, 0, 0))});
        EXPECT_EQ("[3,9,0,20015089,20015089,0,0,511,-128,15]", drain());
    }
}

/* Without a polling page the queue keeps the newest whole arrays within AIS_QUEUE_MAX. */
TEST(Ais, QueueCapKeepsNewest)
{
    startFresh(0, 0);
    const int count = 12000;   /* about 600 KB of arrays */
    for (int i = 0; i < count; i++)
        feed({sentences(aisType9(100000 + i, 54.5, 10.25, i % 1000, 0))});
    std::string q = drain();
    EXPECT_LE(q.size(), (size_t)AIS_QUEUE_MAX);
    EXPECT_GT(q.size(), (size_t)AIS_QUEUE_MAX - 200);
    std::vector<std::string> arrays = splitArrays(q);
    ASSERT_FALSE(arrays.empty());
    long expectMmsi = 100000 + count - (long)arrays.size();
    for (const std::string &a : arrays) {
        bool ok;
        Json v = parseJson(a, &ok);
        ASSERT_TRUE(ok) << a;
        ASSERT_EQ(10u, v.arr.size());
        EXPECT_EQ(expectMmsi, (long)v.arr[0].num);
        expectMmsi++;
    }
    EXPECT_EQ(100000 + count, expectMmsi);
    EXPECT_EQ("", drain());
}

/* Serial and TCP input at once, with the page polling: every two-sentence message of each
 * source arrives exactly once, though both use the same identifiers and channel. */
TEST(Ais, TwoInputThreads)
{
    startFresh(2, 311000001);
    const int perThread = 400;
    std::atomic<int> running{2};
    auto source = [&](unsigned long base) {
        for (int i = 0; i < perThread; i++) {
            std::vector<std::string> lines =
                aisSentences(aisType5(base + i, 1, "C", "N", 30, 1, 2, 3, 4, 0, 5, "D"), "AIVDM", i % 10);
            feed({lines[0]});
            feed({lines[1]});
            feed({sentences(aisType4(2190047, 2020, 1, 1 + i % 28, 0, 0, 0, 0, 0))});
            feedAos({sentences(aisType1(311000001, 54.5, 10.25, i, 0, 0, 0, 0), "AIVDO")});
            feed({sentences(aisType24A(base, "NAME")), sentences(aisType24B(base, 1, "V", "C", 1, 1, 1, 1))});
        }
        running--;
    };
    std::set<unsigned long> seen;
    int type5 = 0;
    auto collect = [&]() {
        for (const std::string &a : splitArrays(drain())) {
            bool ok;
            Json v = parseJson(a, &ok);
            ASSERT_TRUE(ok) << a;
            if ((int)v.arr[1].num == 5) {
                type5++;
                seen.insert((unsigned long)v.arr[0].num);
            }
        }
    };
    std::thread serial(source, 100000ul);
    std::thread tcp(source, 200000ul);
    for (int polls = 0; running.load() > 0 && polls < 100000; polls++) {
        collect();
        std::this_thread::yield();
    }
    serial.join();
    tcp.join();
    collect();
    EXPECT_EQ(2 * perThread, type5);
    EXPECT_EQ((size_t)(2 * perThread), seen.size());
    std::lock_guard<std::mutex> hold(gpsfixMutex);
    EXPECT_EQ(800, gpsfix.fix);
}

/* Damaged sentences queue nothing and leave the state able to take the next good one. */
TEST(Ais, MalformedSentences)
{
    std::string good = sentences(aisType1(211234567, 54.5, 10.25, 100, 900, 91, 0, 0));
    std::string goodArray = "[211234567,1,0,21154837,12757793,100,900,91,0,0]";
    std::string payload = aisType1(211234567, 54.5, 10.25, 100, 900, 91, 0, 0).armour(nullptr);
    struct Row {
        const char *name;
        std::string line;
    };
    std::vector<Row> rows = {
        {"empty", ""},
        {"start character only", "!"},
        {"asterisk only", "!*"},
        {"no fields", aisSentence("AIVDM")},
        {"oversize payload", aisSentence("AIVDM,1,1,,A," + std::string(300, '1') + ",0")},
        {"line of 100000 characters", aisSentence("AIVDM,1,1,,A," + std::string(100000, 'w') + ",0")},
        {"long garbage", std::string(5000, '!')},
        {"bad payload characters", aisSentence("AIVDM,1,1,,A," + payload.substr(0, 27) + "~,0")},
        {"control characters", aisSentence("AIVDM,1,1,,A,\x01\x02\x03" + payload.substr(3) + ",0")},
        {"fill bits 9", aisSentence("AIVDM,1,1,,A," + payload + ",9")},
        {"fill bits not a number", aisSentence("AIVDM,1,1,,A," + payload + ",x")},
        {"count 9, number 1", aisSentence("AIVDM,9,1,1,A," + payload + ",0")},
        {"number 9 of 9 alone", aisSentence("AIVDM,9,9,1,A," + payload + ",0")},
        {"negative count", aisSentence("AIVDM,-1,1,,A," + payload + ",0")},
        {"wrong checksum", good.substr(0, good.size() - 2) + "00"},
        {"NUL inside", std::string("!AIVDM,1,1,,A,15\0RTgt0PAso;90TKcjM8h6g208CQ,0*4A", 48)},
        {"second sentence behind a time stamp", good + ",1600000000" + good},
        {"second sentence behind a blank", good + " " + good},
        {"time stamp right behind the digits", good + "1600000000"},
        {"gateway field outside the checksum", good.substr(0, good.find('*')) + ",0" + good.substr(good.find('*'))},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        startFresh(0, 0);
        feed({r.line});
        EXPECT_EQ("", drain());
        feed({good});
        EXPECT_EQ(goodArray, drain());
    }
    /* Every prefix of a good sentence. */
    startFresh(0, 0);
    for (size_t cut = 0; cut < good.size(); cut++)
        feed({good.substr(0, cut)});
    EXPECT_EQ("", drain());
}

/* Random damage to recorded sentences: no crash, no read outside the payload (ASan), and
 * whatever is queued is a well-formed array of one of the layouts. */
TEST(Ais, RandomDamage)
{
    std::vector<std::string> lines;
    std::ifstream in(TW_TEST_DATA "/ais-gpsd-sample.nmea");
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] == '!')
            lines.push_back(l);
    ASSERT_GT(lines.size(), 100u);
    startFresh(1, 0);
    unsigned long long seed = 0x2545F4914F6CDD1Dull;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const char alphabet[] = "!$*,0123456789ABCDEFw`@:;<=>?VWXx\x7f\x80\xff";
    for (int i = 0; i < 20000; i++) {
        std::string l = lines[next() % lines.size()];
        int edits = 1 + (int)(next() % 3);
        for (int e = 0; e < edits; e++) {
            size_t at = next() % (l.size() + 1);
            switch (next() % 3) {
            case 0: if (at < l.size()) l[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
            case 1: l.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
            default: if (at < l.size()) l.erase(at, 1); break;
            }
        }
        /* Keep some damaged lines checksum-valid so the damage reaches the decoders. */
        size_t star = l.rfind('*');
        if (next() % 2 == 0 && star != std::string::npos && l[0] == '!')
            l = aisSentence(l.substr(1, star - 1));
        feed({l});
        if (i % 500 == 0) {
            for (const std::string &a : splitArrays(drain())) {
                bool ok;
                Json v = parseJson(a, &ok);
                ASSERT_TRUE(ok) << a;
                size_t n = v.arr.size();
                EXPECT_TRUE(n == 5 || n == 10 || n == 15 || n == 16) << a;
                EXPECT_LT(a.size(), (size_t)AIS_ARRAY_MAX);
            }
        }
    }
    drain();
}

TEST(Ais, QuoteAisText)
{
    struct Row {
        const char *name, *text, *expect;
    };
    const Row rows[] = {
        {"plain", "MY SHIP", "\"MY SHIP\""},
        {"empty", "", "\"\""},
        {"fill first", "@ABC", "\"\""},
        {"fill ends the text", "AB@CD", "\"AB\""},
        {"blanks only", "     ", "\"\""},
        {"trailing blanks", "KIEL    ", "\"KIEL\""},
        {"blanks before fill", "KIEL  @@", "\"KIEL\""},
        {"inner blanks kept", " A  B ", "\" A  B\""},
        {"escapes", "\"/\\", "\"\\\"\\/\\\\\""},
        {"control characters", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"other bytes unchanged", "\x01\x7f\xc3\xa9", "\"\x01\x7f\xc3\xa9\""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char out[64];
        memset(out, 'Z', sizeof out);
        quoteAisText(out, r.text);
        EXPECT_STREQ(r.expect, out);
        EXPECT_LE(strlen(out) + 1, 2 * strlen(r.text) + 3);
    }
}

TEST(Ais, ToMerc)
{
    struct Row {
        const char *name;
        double lat, lon;
        int y, x;
    };
    const Row rows[] = {
        {"54.5 N 10.25 E", 54.5, 10.25, 12757793, 21154837},
        {"0 N 0 E", 0, 0, 20015089, 20015089},
        {"180 W", 0, -180, 20015089, 0},
        {"not available", 91, 181, INT_MIN, 40141373},
        {"no position markers", 999, 999, 36210749, 131098834},
        {"south of the pole", -91, 0, INT_MIN, 20015089},
        {"NaN", NAN, NAN, INT_MIN, INT_MIN},
        {"huge", 0, 1e300, 20015089, INT_MIN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int x = 1, y = 1;
        toMerc(r.lat, r.lon, &y, &x);
        EXPECT_EQ(r.x, x);
        EXPECT_EQ(r.y, y);
    }
    int x, y;
    pos2merc(32700000, 6150000, &y, &x);
    EXPECT_EQ(21154837, x);
    EXPECT_EQ(12757793, y);
    pos2merc(54600000, 108600000, &y, &x);
    EXPECT_EQ(40141373, x);
    EXPECT_EQ(INT_MIN, y);
}

/* ----------------------------------------------------------------------------------------
 * Recorded streams against gpsdecode
 * -------------------------------------------------------------------------------------- */

namespace {

bool haveGpsdecode(void) { return system("command -v gpsdecode >/dev/null 2>&1") == 0; }

int mercX(long lon)
{
    double v = (lon / 600000.0 + 180.0) / 360.0 * MERC_SPHERE_BASE;
    return v > -2147483649.0 && v < 2147483648.0 ? (int)v : INT_MIN;
}

int mercY(long lat)
{
    double phi = lat / 600000.0 * M_PI / 180.0;
    double v = (1.0 - log(tan(phi) + 1.0 / cos(phi)) / M_PI) * 0.5 * MERC_SPHERE_BASE;
    return v > -2147483649.0 && v < 2147483648.0 ? (int)v : INT_MIN;
}

/* The text as the page gets it: up to the first '@', trailing blanks removed. */
std::string pageText(const std::string &t)
{
    std::string s = t.substr(0, t.find('@'));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

Json num(double v) { Json j; j.kind = Json::NUM; j.num = v; return j; }
Json text(const std::string &s) { Json j; j.kind = Json::STR; j.str = pageText(s); return j; }

/* The array the page must get for one gpsdecode report, by the same rules; false: none. */
struct OracleState {
    time_t aistime = 0;
    long long partAMmsi = 0;
    std::string partAName;
};

bool oracleArray(const Json &o, OracleState &st, std::vector<Json> *out)
{
    int type = (int)o.i("type");
    long long mmsi = o.i("mmsi");
    auto head = [&](std::vector<Json> &a) {
        a = {num((double)mmsi), num(type), num((double)((unsigned long long)st.aistime & 0xffffffffu))};
    };
    std::vector<Json> a;
    switch (type) {
    case 1: case 2: case 3:
        head(a);
        for (double v : {(double)mercX(o.i("lon")), (double)mercY(o.i("lat")), (double)o.i("speed"),
                         (double)o.i("course"), (double)o.i("heading"), (double)o.i("turn"), (double)o.i("status")})
            a.push_back(num(v));
        break;
    case 4: {
        int y, mo, d, h, mi, s;
        if (sscanf(o.s("timestamp").c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6)
            return false;
        struct tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        st.aistime = timegm(&tm);
        head(a);
        a.push_back(num(mercX(o.i("lon"))));
        a.push_back(num(mercY(o.i("lat"))));
        break;
    }
    case 5: {
        int mo, d, h, mi;
        if (sscanf(o.s("eta").c_str(), "%d-%dT%d:%dZ", &mo, &d, &h, &mi) != 4)
            return false;
        head(a);
        a.push_back(num(0));
        a.push_back(num(0));
        a.push_back(text(o.s("callsign")));
        a.push_back(text(o.s("shipname")));
        a.push_back(num((double)o.i("shiptype")));
        a.push_back(text(o.s("destination")));
        a.push_back(num((double)((mo << 16) | (d << 11) | (h << 6) | mi)));
        for (const char *k : {"to_bow", "to_stern", "to_port", "to_starboard", "draught", "imo"})
            a.push_back(num((double)o.i(k)));
        break;
    }
    case 9:
        head(a);
        for (double v : {(double)mercX(o.i("lon")), (double)mercY(o.i("lat")), (double)o.i("speed"),
                         (double)o.i("course"), 511.0, -128.0, 15.0})
            a.push_back(num(v));
        break;
    case 18:
        head(a);
        for (double v : {(double)mercX(o.i("lon")), (double)mercY(o.i("lat")), (double)o.i("speed"),
                         (double)o.i("course"), (double)o.i("heading"), -128.0, 0.0})
            a.push_back(num(v));
        break;
    case 19: case 21:
        head(a);
        a.push_back(num(mercX(o.i("lon"))));
        a.push_back(num(mercY(o.i("lat"))));
        a.push_back(text(""));
        a.push_back(text(type == 19 ? o.s("shipname") : o.s("name").substr(0, 20)));
        a.push_back(num((double)(type == 19 ? o.i("shiptype") : o.i("aid_type"))));
        a.push_back(text(""));
        a.push_back(num(0));
        for (const char *k : {"to_bow", "to_stern", "to_port", "to_starboard"})
            a.push_back(num((double)o.i(k)));
        a.push_back(num(-1));
        break;
    case 24:
        /* gpsdecode -s prints a part B that it joined itself without "part" and with the
         * name; the join here follows our rule, so only the part B fields are taken. */
        if (o.s("part") == "A") {
            st.partAMmsi = mmsi;
            st.partAName = o.s("shipname");
            return false;
        }
        if ((o.s("part") != "B" && !o.has("shiptype")) || mmsi != st.partAMmsi)
            return false;
        head(a);
        a.push_back(num(0));
        a.push_back(num(0));
        a.push_back(text(o.s("callsign")));
        a.push_back(text(st.partAName));
        a.push_back(num((double)o.i("shiptype")));
        a.push_back(text(o.s("vendorid")));
        a.push_back(num(0));
        if (o.has("mothership_mmsi")) {
            /* Auxiliary craft: the dimension bits carry the mother ship's MMSI. */
            long long m = o.i("mothership_mmsi");
            for (long long v : {m >> 21, (m >> 12) & 511, (m >> 6) & 63, m & 63})
                a.push_back(num((double)v));
        } else {
            for (const char *k : {"to_bow", "to_stern", "to_port", "to_starboard"})
                a.push_back(num((double)o.i(k)));
        }
        a.push_back(num(-1));
        break;
    default:
        return false;
    }
    *out = a;
    return true;
}

std::string describe(const std::vector<Json> &a)
{
    std::string s = "[";
    for (const Json &j : a) {
        if (s.size() > 1)
            s += ",";
        s += j.kind == Json::STR ? "\"" + j.str + "\"" : std::to_string((long long)j.num);
    }
    return s + "]";
}

/* Reports gpsdecode accepts although their payload is longer than the message type's
 * length rule allows; the rule drops them, so no array is expected. */
struct OracleExclusion {
    const char *file;
    int type;
    long long mmsi, lon;
    const char *why;
};

const OracleExclusion kExclusions[] = {
    {"ais-gpsd-sample.nmea", 21, 4000003, 75943336, "62 characters (368 bits); type 21 takes 46 to 60"},
    {"ais-gpsd-receiver.nmea", 1, 247092500, 8982706, "34 characters (204 bits); type 1 takes exactly 28"},
};

bool excluded(const char *file, const Json &o)
{
    for (const OracleExclusion &x : kExclusions)
        if (strcmp(file, x.file) == 0 && o.i("type") == x.type && o.i("mmsi") == x.mmsi && o.i("lon") == x.lon)
            return true;
    return false;
}

/* How a recorded AIS line is written out: as recorded, as a wireless NMEA gateway writes it
 * (a field "0" behind the fill bits, the checksum moved by the same two bytes so a wrong one
 * stays wrong), or as a logger writes it (a time stamp behind the checksum). Lines that are
 * not AIS sentences with two checksum digits stay as they are. */
enum class Writer { RECORDED, GATEWAY, LOGGER };

std::string writtenBy(Writer w, const std::string &l)
{
    size_t star = l.find('*');
    if (w == Writer::RECORDED || l.compare(0, 5, "!AIVD") != 0 || star == std::string::npos ||
        star + 3 > l.size() || !isxdigit((unsigned char)l[star + 1]) || !isxdigit((unsigned char)l[star + 2]))
        return l;
    if (w == Writer::LOGGER)
        return l + ",1600000000";
    unsigned sum = (unsigned)strtoul(l.substr(star + 1, 2).c_str(), nullptr, 16) ^ (unsigned)(',' ^ '0');
    char digits[3];
    snprintf(digits, sizeof digits, "%02X", sum);
    return l.substr(0, star) + ",0*" + digits + l.substr(star + 3);
}

}  // namespace

/* Every message of the decoded types that gpsdecode accepts gives the right array, in the
 * same order, and nothing else is queued; the only exceptions are kExclusions. The streams go
 * as recorded and as a gateway and a logger write them, to gpsdecode and to us alike. */
TEST(Ais, RecordedStreamsMatchGpsdecode)
{
    if (!haveGpsdecode())
        GTEST_SKIP() << "gpsdecode (Debian gpsd-clients) is not installed";
    const char *files[] = {"ais-gpsd-sample.nmea", "ais-gpsd-receiver.nmea", "ais-pyais-sample.nmea",
                           "ais-nais300-merrimac.nmea", "ais-saab-r4.log"};
    const struct {
        const char *name;
        Writer writer;
    } writers[] = {{"as recorded", Writer::RECORDED}, {"gateway field", Writer::GATEWAY}, {"logger time stamp", Writer::LOGGER}};
    for (const char *f : files) {
        for (const auto &wr : writers) {
            SCOPED_TRACE(std::string(f) + ", " + wr.name);
            std::vector<std::string> lines;
            std::ifstream in(std::string(TW_TEST_DATA "/") + f);
            for (std::string l; std::getline(in, l);) {
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                if (!l.empty() && l[0] != '#')
                    lines.push_back(writtenBy(wr.writer, l));
            }
            ASSERT_FALSE(lines.empty());
            char tmpl[] = "/tmp/ais_oracle_XXXXXX";
            int fd = mkstemp(tmpl);
            ASSERT_GE(fd, 0);
            FILE *w = fdopen(fd, "w");
            for (const std::string &l : lines)
                fprintf(w, "%s\n", l.c_str());
            fclose(w);
            std::string cmd = std::string("gpsdecode -u -j -s < ") + tmpl + " 2>/dev/null";
            FILE *p = popen(cmd.c_str(), "r");
            ASSERT_NE(nullptr, p);
            std::vector<std::vector<Json>> expect;
            std::vector<std::string> source;
            OracleState os;
            char buf[4096];
            while (fgets(buf, sizeof buf, p) != nullptr) {
                std::string l(buf);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
                bool ok;
                Json o = parseJson(l, &ok);
                if (!ok || o.s("class") != "AIS" || excluded(f, o))
                    continue;
                std::vector<Json> a;
                if (oracleArray(o, os, &a)) {
                    expect.push_back(a);
                    source.push_back(l);
                }
            }
            pclose(p);
            unlink(tmpl);

            startFresh(0, 0);
            feed(lines);
            std::vector<std::string> got = splitArrays(drain());
            EXPECT_EQ(expect.size(), got.size());
            size_t n = std::min(expect.size(), got.size());
            int mismatches = 0;
            for (size_t i = 0; i < n && mismatches < 5; i++) {
                bool ok;
                Json g = parseJson(got[i], &ok);
                bool same = ok && g.arr.size() == expect[i].size();
                for (size_t k = 0; same && k < g.arr.size(); k++) {
                    const Json &e = expect[i][k];
                    if (e.kind == Json::STR)
                        same = g.arr[k].kind == Json::STR && g.arr[k].str == e.str;
                    else if (k == 3 || k == 4)   /* x, y: the same formula, rounding may differ by one */
                        same = std::fabs(g.arr[k].num - e.num) <= 1;
                    else
                        same = g.arr[k].kind == Json::NUM && g.arr[k].num == e.num;
                }
                if (!same) {
                    mismatches++;
                    ADD_FAILURE() << "array " << i << "\n  ours:   " << got[i] << "\n  expect: " << describe(expect[i])
                                  << "\n  gpsdecode: " << source[i];
                }
            }
        }
    }
}
