/* aisenc.h - test-only AIS encoder: builds ITU-R M.1371 payloads field by field and wraps them
 * in VDM/VDO sentences with their checksums, so the tests can make messages with exactly the
 * values a row needs (positions, dates, '@' fill, trailing blanks). The encoder itself is
 * checked against real recorded sentences in aiskit_test.cpp (the same fields give the same
 * payload) and against gpsdecode in ais_test.cpp. */
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

/* Collects message fields as a string of '0' and '1', so a field can have any width and start in
   the middle of a payload character. The appending methods return the object itself, which lets a
   builder chain a whole message, and armour() turns the result into payload characters. The order
   of the calls is the layout. */
struct AisBits {
    std::string bits;   /* '0'/'1', most significant first */

    /* Appends the low n bits of v and drops the higher ones: u(5, 6) adds 000101. Places above 63
       get '0', because shifting a 64-bit value that far is undefined. */
    AisBits &u(unsigned long long v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bits += i < 64 && ((v >> i) & 1) ? '1' : '0';
        return *this;
    }
    /* Keeps the low n bits of the two's complement: s(-127, 8) adds 10000001. n must stay below
       64, since the mask itself is made by a shift of n. */
    AisBits &s(long long v, int n) { return u((unsigned long long)v & ((1ull << n) - 1), n); }
    /* Six-bit text of nChars characters, padded with '@' (value 0). */
    AisBits &t(const std::string &text, int nChars)
    {
        for (int i = 0; i < nChars; i++) {
            unsigned char c = i < (int)text.size() ? (unsigned char)text[i] : '@';
            /* '@' to '_' become 0 to 31 and blank to '?' keep 32 to 63, so 'A' is 1 and '0' is 48.
               Anything else, lower-case letters included, becomes 0 and reads back as '@'. */
            unsigned v = c >= 64 && c < 96 ? c - 64 : (c >= 32 && c < 64 ? c : 0);
            u(v, 6);
        }
        return *this;
    }
    /* Armoured payload; *fill gets the pad bits of the last character. */
    std::string armour(int *fill) const
    {
        std::string b = bits;
        /* The outer remainder turns a pad of 6 into 0: 168 bits need none, while 424 bits leave 4
           over and need 2, which gives 71 characters. */
        int pad = (6 - (int)(b.size() % 6)) % 6;
        b.append((size_t)pad, '0');
        std::string out;
        for (size_t i = 0; i < b.size(); i += 6) {
            unsigned v = 0;
            for (size_t j = 0; j < 6; j++)
                v = v * 2 + (unsigned)(b[i + j] - '0');
            /* 0 to 39 become '0' to 'W' and 40 to 63 become '`' to 'w'; the characters between 'W'
               and '`' are not used. */
            out += (char)(v < 40 ? v + 48 : v + 56);
        }
        if (fill != nullptr)
            *fill = pad;
        return out;
    }
};

/* body without its start character: "!" + body + "*HH". */
static inline std::string aisSentence(const std::string &body, char start = '!')
{
    /* The checksum is the XOR of the body alone, so the start character and the asterisk have no
       influence on it. */
    unsigned char sum = 0;
    for (char c : body)
        sum ^= (unsigned char)c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X", sum);
    return std::string(1, start) + body + tail;
}

/* The payload cut into sentences of at most perSentence characters, numbered, with the
 * identifier (empty for single sentences unless forced) and channel. */
static inline std::vector<std::string> aisSentences(const std::string &payload, int fill,
                                                    const char *type = "AIVDM", int seqid = 3,
                                                    size_t perSentence = 60, char channel = 'A')
{
    std::vector<std::string> out;
    /* Rounds up: 71 characters at 60 each give (71 + 59) / 60 = 2. An empty payload still gives
       one sentence, with an empty payload field. */
    size_t parts = payload.empty() ? 1 : (payload.size() + perSentence - 1) / perSentence;
    for (size_t i = 0; i < parts; i++) {
        std::string piece = payload.substr(i * perSentence, perSentence);
        std::string id = parts > 1 ? std::to_string(seqid) : "";
        /* Only the last payload character can hold pad bits, so the earlier sentences state 0. */
        std::string body = std::string(type) + "," + std::to_string(parts) + "," +
                           std::to_string(i + 1) + "," + id + "," + std::string(1, channel) +
                           "," + piece + "," + std::to_string(i + 1 == parts ? fill : 0);
        out.push_back(aisSentence(body));
    }
    return out;
}

static inline std::vector<std::string> aisSentences(const AisBits &b, const char *type = "AIVDM",
                                                    int seqid = 3)
{
    int fill;
    std::string p = b.armour(&fill);
    return aisSentences(p, fill, type, seqid);
}

/* Degrees to 1/10000 minute. */
static inline long aisMin(double deg) { return std::lround(deg * 600000.0); }

/* Message builders, fields in payload order. */
static inline AisBits aisType1(unsigned long mmsi, double latDeg, double lonDeg, int sog, int cog,
                               int hdg, int rot, int status, int msgid = 1)
{
    /* 168 bits, 28 characters without pad. Longitude goes before latitude, the reverse of the
       argument order. */
    AisBits b;
    b.u(msgid, 6).u(0, 2).u(mmsi, 30).u(status, 4).s(rot, 8).u(sog, 10).u(1, 1);
    b.s(aisMin(lonDeg), 28).s(aisMin(latDeg), 27).u(cog, 12).u(hdg, 9).u(30, 6);
    b.u(0, 2).u(0, 3).u(0, 1).u(0x1234, 19);
    return b;
}

static inline AisBits aisType4(unsigned long mmsi, int year, int month, int day, int hour,
                               int minute, int second, double latDeg, double lonDeg)
{
    AisBits b;
    b.u(4, 6).u(0, 2).u(mmsi, 30).u(year, 14).u(month, 4).u(day, 5).u(hour, 5).u(minute, 6);
    b.u(second, 6).u(1, 1).s(aisMin(lonDeg), 28).s(aisMin(latDeg), 27).u(7, 4).u(0, 10);
    b.u(0, 1).u(0, 19);
    return b;
}

/* 424 bits, so two sentences at the default cut. eta is passed already packed: month, day, hour
   and minute in 4, 5, 5 and 6 bits. */
static inline AisBits aisType5(unsigned long mmsi, unsigned long imo, const std::string &callsign,
                               const std::string &name, int shipType, int a, int bb, int c, int d,
                               unsigned long eta, int draught, const std::string &dest)
{
    AisBits b;
    b.u(5, 6).u(0, 2).u(mmsi, 30).u(0, 2).u(imo, 30).t(callsign, 7).t(name, 20).u(shipType, 8);
    b.u(a, 9).u(bb, 9).u(c, 6).u(d, 6).u(1, 4).u(eta, 20).u(draught, 8).t(dest, 20).u(0, 1);
    b.u(0, 1);
    return b;
}

static inline AisBits aisType9(unsigned long mmsi, double latDeg, double lonDeg, int sog, int cog)
{
    AisBits b;
    b.u(9, 6).u(0, 2).u(mmsi, 30).u(150, 12).u(sog, 10).u(0, 1).s(aisMin(lonDeg), 28);
    b.s(aisMin(latDeg), 27).u(cog, 12).u(10, 6).u(0, 8).u(1, 1).u(0, 3).u(0, 1).u(0, 1);
    b.u(0, 20);
    return b;
}

static inline AisBits aisType18(unsigned long mmsi, double latDeg, double lonDeg, int sog, int cog,
                                int hdg)
{
    AisBits b;
    b.u(18, 6).u(0, 2).u(mmsi, 30).u(0, 8).u(sog, 10).u(0, 1).s(aisMin(lonDeg), 28);
    b.s(aisMin(latDeg), 27).u(cog, 12).u(hdg, 9).u(20, 6).u(0, 2).u(1, 1).u(0, 1).u(0, 1);
    b.u(1, 1).u(0, 1).u(0, 1).u(0, 1).u(0, 20);
    return b;
}

/* 312 bits, exactly 52 characters. */
static inline AisBits aisType19(unsigned long mmsi, double latDeg, double lonDeg, int sog, int cog,
                                int hdg, const std::string &name, int shipType, int a, int bb,
                                int c, int d)
{
    AisBits b;
    b.u(19, 6).u(0, 2).u(mmsi, 30).u(0, 8).u(sog, 10).u(0, 1).s(aisMin(lonDeg), 28);
    b.s(aisMin(latDeg), 27).u(cog, 12).u(hdg, 9).u(20, 6).u(0, 4).t(name, 20).u(shipType, 8);
    b.u(a, 9).u(bb, 9).u(c, 6).u(d, 6).u(1, 4).u(0, 1).u(1, 1).u(0, 1).u(0, 4);
    return b;
}

/* 272 bits without an extension, sent as 46 characters with 4 pad bits; each character of nameExt
   adds 6 bits. */
static inline AisBits aisType21(unsigned long mmsi, int aidType, const std::string &name,
                                double latDeg, double lonDeg, int a, int bb, int c, int d,
                                const std::string &nameExt = "")
{
    AisBits b;
    b.u(21, 6).u(0, 2).u(mmsi, 30).u(aidType, 5).t(name, 20).u(0, 1).s(aisMin(lonDeg), 28);
    b.s(aisMin(latDeg), 27).u(a, 9).u(bb, 9).u(c, 6).u(d, 6).u(7, 4).u(61, 6).u(0, 1);
    b.u(0, 8).u(0, 1).u(0, 1).u(0, 1).u(0, 1);
    if (!nameExt.empty())
        b.t(nameExt, (int)nameExt.size());
    return b;
}

/* 160 bits, 27 characters with 2 pad bits. The 0 after the MMSI is the part number that marks part
   A. */
static inline AisBits aisType24A(unsigned long mmsi, const std::string &name)
{
    AisBits b;
    b.u(24, 6).u(0, 2).u(mmsi, 30).u(0, 2).t(name, 20);
    return b;
}

static inline AisBits aisType24B(unsigned long mmsi, int shipType, const std::string &vendor,
                                 const std::string &callsign, int a, int bb, int c, int d)
{
    AisBits b;
    b.u(24, 6).u(0, 2).u(mmsi, 30).u(1, 2).u(shipType, 8).t(vendor, 7).t(callsign, 7);
    b.u(a, 9).u(bb, 9).u(c, 6).u(d, 6).u(0, 6);
    return b;
}
