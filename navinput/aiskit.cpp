/* aiskit.cpp - VDM/VDO sentence assembly, the six-bit payload reader and the ITU-R M.1371
 * message decoders behind aiskit.h.
 *
 * The sentence layer follows IEC 61162-1: a VDM (or VDO, the own station's) sentence carries
 * up to 9 sentences of one message, each with the count, its number, a sequential message
 * identifier shared by the group, the radio channel, a piece of the six-bit armoured payload
 * and the fill bits of its last character. The message layer reads the fields of each type
 * from the joined payload, most significant bit first, with its length checked before any
 * bit is read. Nothing here allocates, locks or keeps state of its own: the caller owns the
 * AisState and the records. Tested by tests/aiskit_test.cpp. */
#include "aiskit.h"

#include <cstdint>
#include <cstring>

/* Character counts of the message types, fixed by their bit lengths: 168 bits for types 1-4,
 * 9 and 18 (28 characters), 424 for type 5 (71 characters, 2 fill bits), 312 for type 19
 * (52). Type 21 is 272 bits plus a name extension of up to 14 characters (84 bits): 276 to
 * 360 bits, 46 to 60 characters. Type 24 part A is 160 bits (27 characters, 2 fill bits),
 * part B 168 (28); either count is taken for either part. */
#define AIS_CHARS_POSITION 28
#define AIS_CHARS_STATIC 71
#define AIS_CHARS_EXTENDED_B 52
#define AIS_CHARS_ATON_MIN 46
#define AIS_CHARS_ATON_MAX 60
#define AIS_CHARS_STATIC_B_MIN 27
#define AIS_CHARS_STATIC_B_MAX 28
/* Bits of a type-21 report before its name extension. */
#define AIS_ATON_FIXED_BITS 272

/* ----------------------------------------------------------------------------------------
 * Sentence assembly
 * -------------------------------------------------------------------------------------- */

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Six-bit value of each armoured payload character: '0'..'W' are 0..39, '`'..'w' 40..63;
 * anything else is not a payload character (-1). */
struct ArmourTable {
    signed char value[256];
    constexpr ArmourTable() : value()
    {
        for (int c = 0; c < 256; c++)
            value[c] = c >= '0' && c <= 'W' ? (signed char)(c - '0')
                     : c >= '`' && c <= 'w' ? (signed char)(c - '`' + 40) : (signed char)-1;
    }
};
static constexpr ArmourTable kArmour;

static int armourValue(char c) { return kArmour.value[(unsigned char)c]; }

/* One field of a sentence: a view into the caller's line. */
struct VdmField {
    const char *text;
    size_t len;
};

/* Fields behind the sentence type: count, number, identifier, channel, payload, fill. */
#define AIS_VDM_FIELDS 6

/* Whether what follows the two checksum digits ends the sentence: nothing, the line end and
 * blanks, or text that a logger appends, which begins with ',' or a blank and holds no start
 * character ("!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32,1600000000"). A '!' or '$'
 * there means two sentences ran together, and the first may have lost its end. */
static bool isSentenceEnd(const char *rest)
{
    bool appended = *rest == ',' || *rest == ' ' || *rest == '\t';
    for (; *rest; rest++) {
        if (*rest == '!' || *rest == '$')
            return false;
        if (!appended && *rest != '\r' && *rest != '\n' && *rest != ' ' && *rest != '\t')
            return false;
    }
    return true;
}

/* A one-digit number field in lo..hi, or -1. */
static int digitField(const VdmField &f, int lo, int hi)
{
    if (f.len != 1 || f.text[0] < '0' || f.text[0] > '9')
        return -1;
    int v = f.text[0] - '0';
    return v >= lo && v <= hi ? v : -1;
}

int assemble_vdm(AisState *state, const char *line)
{
    if (state == nullptr || line == nullptr)
        return AIS_VDM_FIELD;

    const char *start = line;
    while (*start && *start != '!' && *start != '$')
        start++;
    if (*start == '\0')
        return AIS_VDM_NOT_VDM;

    /* Checksum first: XOR of everything between the start character and '*'. */
    const char *star = start + 1;
    unsigned char sum = 0;
    while (*star && *star != '*')
        sum ^= (unsigned char)*star++;
    if (*star != '*')
        return AIS_VDM_CHECKSUM;
    int hi = hexValue(star[1]);
    int lo = hi < 0 ? -1 : hexValue(star[2]);
    if (hi < 0 || lo < 0 || ((hi << 4) | lo) != sum)
        return AIS_VDM_CHECKSUM;
    if (!isSentenceEnd(star + 3))
        return AIS_VDM_CHECKSUM;

    /* Sentence type: start character, two-character talker, VDM or VDO. */
    const char *comma = start;
    while (comma < star && *comma != ',')
        comma++;
    if (comma - start != 6 || start[3] != 'V' || start[4] != 'D' ||
        (start[5] != 'M' && start[5] != 'O'))
        return AIS_VDM_NOT_VDM;

    /* Split the data fields up to '*'. A missing field is malformed; fields behind the fill
     * bits are not ours to read: a wireless NMEA gateway writes one there,
     * "!AIVDM,1,1,1,,13aI8e?P00PGpU:NR6s00?vT2000,0,0*1C". The checksum above covers them. */
    VdmField f[AIS_VDM_FIELDS];
    int n = 0;
    const char *p = comma;
    while (p < star && n < AIS_VDM_FIELDS) {
        const char *b = p + 1;
        const char *e = b;
        while (e < star && *e != ',')
            e++;
        f[n].text = b;
        f[n].len = (size_t)(e - b);
        n++;
        p = e;
    }
    if (n != AIS_VDM_FIELDS)
        return AIS_VDM_FIELD;

    int total = digitField(f[0], 1, AIS_SENTENCES_MAX);
    int number = total < 0 ? -1 : digitField(f[1], 1, total);
    if (total < 0 || number < 0)
        return AIS_VDM_FIELD;
    int seqid = -1;
    if (f[2].len != 0 && (seqid = digitField(f[2], 0, 9)) < 0)
        return AIS_VDM_FIELD;
    if (f[3].len > 2)  /* one character by the standard; some receivers write two */
        return AIS_VDM_FIELD;
    int fill = 0;
    if (f[5].len != 0 && (fill = digitField(f[5], 0, 5)) < 0)
        return AIS_VDM_FIELD;
    if (f[4].len == 0)
        return AIS_VDM_FIELD;
    for (size_t i = 0; i < f[4].len; i++)
        if (armourValue(f[4].text[i]) < 0)
            return AIS_VDM_FIELD;

    /* Sequence: 1 opens a group; later numbers must continue the one in progress. */
    if (number == 1) {
        state->total = total;
        state->seqid = seqid;
        state->channel = f[3].len ? f[3].text[0] : 0;
        state->six.count = 0;
    } else if (state->total == 0 || total != state->total || seqid != state->seqid ||
               number != state->last + 1) {
        state->total = 0;
        state->six.count = 0;
        return AIS_VDM_SEQUENCE;
    }
    if (f[4].len > AIS_PAYLOAD_MAX - state->six.count) {
        state->total = 0;
        state->six.count = 0;
        return AIS_VDM_FIELD;
    }
    for (size_t i = 0; i < f[4].len; i++)
        state->six.value[state->six.count++] = (unsigned char)armourValue(f[4].text[i]);
    state->last = number;
    state->fillBits = fill;
    if (number < total)
        return AIS_VDM_MORE;

    state->total = 0;   /* no group in progress; the payload stays for the decoders */
    state->six.bitPos = 0;
    state->six.overrun = 0;
    return AIS_VDM_DONE;
}

/* ----------------------------------------------------------------------------------------
 * Six-bit payload
 * -------------------------------------------------------------------------------------- */

unsigned long get_6bit(AisSixbit *payload, int bits)
{
    if (payload == nullptr || bits <= 0)
        return 0;
    if (bits > 32)
        bits = 32;
    size_t end = payload->count * 6;
    if (payload->bitPos + (size_t)bits > end) {
        /* Past the end: the bits that are there, then zeros. */
        int have = payload->bitPos < end ? (int)(end - payload->bitPos) : 0;
        unsigned long v = have > 0 ? get_6bit(payload, have) : 0;
        payload->overrun = 1;
        return v << (bits - have);
    }
    /* Whole characters into an accumulator (at most 32 + 5 bits), then the surplus shifted out. */
    size_t idx = payload->bitPos / 6;
    int have = 6 - (int)(payload->bitPos % 6);
    uint64_t acc = payload->value[idx++] & ((1u << have) - 1);
    while (have < bits) {
        acc = (acc << 6) | payload->value[idx++];
        have += 6;
    }
    payload->bitPos += (size_t)bits;
    return (unsigned long)(acc >> (have - bits));
}

static long getSigned(AisSixbit *six, int bits)
{
    unsigned long v = get_6bit(six, bits);
    unsigned long sign = 1ul << (bits - 1);
    return (long)(v ^ sign) - (long)sign;
}

static int getInt(AisSixbit *six, int bits)
{
    return (int)get_6bit(six, bits);
}

/* nChars six-bit characters into dst as ASCII by the ITU-R M.1371 table: 0..31 become
 * '@'..'_', 32..63 stay ' '..'?'. '@' fill is kept; the bound comes from the array. */
template <size_t N>
static void getText(AisSixbit *six, size_t nChars, char (&dst)[N])
{
    size_t i = 0;
    for (; i < nChars; i++) {
        unsigned v = (unsigned)get_6bit(six, 6);
        if (i < N - 1)
            dst[i] = (char)(v < 32 ? v + 64 : v);
    }
    dst[nChars < N - 1 ? nChars : N - 1] = '\0';
}

/* Common start of every decoder: arguments, length, then the header every message type
 * shares: bits 0-5 message ID (already read into state), 6-7 repeat, 8-37 MMSI. */
template <class M>
static int beginMessage(AisState *state, M *msg, size_t minChars, size_t maxChars)
{
    if (state == nullptr || msg == nullptr)
        return AIS_PARSE_NULL;
    if (state->six.count < minChars || state->six.count > maxChars)
        return AIS_PARSE_LENGTH;
    state->six.bitPos = 6;
    state->six.overrun = 0;
    msg->msgid = state->msgid;
    msg->repeat = (unsigned)get_6bit(&state->six, 2);
    msg->userid = get_6bit(&state->six, 30);
    return AIS_PARSE_OK;
}

/* Bits 38-138 of the class B position reports 18 and 19, which share them. */
template <class M>
static void readClassBPosition(AisSixbit *six, M *msg)
{
    msg->regional1 = getInt(six, 8);
    msg->sog = getInt(six, 10);
    msg->posAcc = getInt(six, 1);
    msg->longitude = getSigned(six, 28);
    msg->latitude = getSigned(six, 27);
    msg->cog = getInt(six, 12);
    msg->trueHeading = getInt(six, 9);
    msg->utcSec = getInt(six, 6);
}

/* ----------------------------------------------------------------------------------------
 * Message decoders. Bit offsets are those of ITU-R M.1371; each table lists the fields in
 * payload order: first bit, bits, field.
 * -------------------------------------------------------------------------------------- */

/* Types 1-3, e.g. !AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4A
 *   0 6 message ID   6 2 repeat   8 30 MMSI   38 4 navigation status   42 8 ROT (signed)
 *  50 10 SOG   60 1 accuracy   61 28 longitude   89 27 latitude   116 12 COG
 * 128 9 heading   137 6 second   143 2 manoeuvre   145 3 spare   148 1 RAIM   149 19 radio */
int parse_ais_3(AisState *state, AisMsg3 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_POSITION, AIS_CHARS_POSITION);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->navStatus = getInt(six, 4);
    msg->rot = (int)getSigned(six, 8);
    msg->sog = getInt(six, 10);
    msg->posAcc = getInt(six, 1);
    msg->longitude = getSigned(six, 28);
    msg->latitude = getSigned(six, 27);
    msg->cog = getInt(six, 12);
    msg->trueHeading = getInt(six, 9);
    msg->utcSec = getInt(six, 6);
    msg->maneuver = getInt(six, 2);
    get_6bit(six, 3);
    msg->raim = getInt(six, 1);
    msg->commState = get_6bit(six, 19);
    return AIS_PARSE_OK;
}

/* Type 4, e.g. !AIVDM,1,1,,A,403OviQuMGCqWrRO9>E6fE700@GO,0*4D
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 14 year   52 4 month   56 5 day   61 5 hour
 *  66 6 minute   72 6 second   78 1 accuracy   79 28 longitude   107 27 latitude
 * 134 4 EPFD   138 10 spare   148 1 RAIM   149 19 radio */
int parse_ais_4(AisState *state, AisMsg4 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_POSITION, AIS_CHARS_POSITION);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->utcYear = getInt(six, 14);
    msg->utcMonth = getInt(six, 4);
    msg->utcDay = getInt(six, 5);
    msg->utcHour = getInt(six, 5);
    msg->utcMinute = getInt(six, 6);
    msg->utcSecond = getInt(six, 6);
    msg->posAcc = getInt(six, 1);
    msg->longitude = getSigned(six, 28);
    msg->latitude = getSigned(six, 27);
    msg->epfd = getInt(six, 4);
    get_6bit(six, 10);
    msg->raim = getInt(six, 1);
    msg->commState = get_6bit(six, 19);
    return AIS_PARSE_OK;
}

/* Type 5, two sentences, e.g.
 *   !AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C
 *   !AIVDM,2,2,1,A,88888888880,2*25
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 2 version   40 30 IMO   70 42 call sign
 * 112 120 name   232 8 ship type   240 9 A   249 9 B   258 6 C   264 6 D   270 4 EPFD
 * 274 20 ETA (month 4, day 5, hour 5, minute 6)   294 8 draught   302 120 destination
 * 422 1 DTE   423 1 spare */
int parse_ais_5(AisState *state, AisMsg5 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_STATIC, AIS_CHARS_STATIC);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->version = getInt(six, 2);
    msg->imo = get_6bit(six, 30);
    getText(six, 7, msg->callsign);
    getText(six, 20, msg->name);
    msg->shipType = getInt(six, 8);
    msg->dimBow = getInt(six, 9);
    msg->dimStern = getInt(six, 9);
    msg->dimPort = getInt(six, 6);
    msg->dimStarboard = getInt(six, 6);
    msg->epfd = getInt(six, 4);
    msg->eta = get_6bit(six, 20);
    msg->draught = getInt(six, 8);
    getText(six, 20, msg->dest);
    msg->dte = getInt(six, 1);
    return AIS_PARSE_OK;
}

/* Type 9, e.g. !AIVDM,1,1,,A,91b77=h3h00nHt0Q3r@@07000<0b,0*69
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 12 altitude   50 10 SOG   60 1 accuracy
 *  61 28 longitude   89 27 latitude   116 12 COG   128 6 second   134 8 regional
 * 142 1 DTE   143 3 spare   146 1 assigned   147 1 RAIM   148 20 radio */
int parse_ais_9(AisState *state, AisMsg9 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_POSITION, AIS_CHARS_POSITION);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->altitude = getInt(six, 12);
    msg->sog = getInt(six, 10);
    msg->posAcc = getInt(six, 1);
    msg->longitude = getSigned(six, 28);
    msg->latitude = getSigned(six, 27);
    msg->cog = getInt(six, 12);
    msg->utcSec = getInt(six, 6);
    msg->regional = getInt(six, 8);
    msg->dte = getInt(six, 1);
    get_6bit(six, 3);
    msg->assigned = getInt(six, 1);
    msg->raim = getInt(six, 1);
    msg->commState = get_6bit(six, 20);
    return AIS_PARSE_OK;
}

/* Type 18, e.g. !AIVDM,1,1,,A,B52K>;h00Fc>jpUlNV@ikwpUoP06,0*4C
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 8 regional   46 10 SOG   56 1 accuracy
 *  57 28 longitude   85 27 latitude   112 12 COG   124 9 heading   133 6 second
 * 139 2 regional   141 1 CS unit   142 1 display   143 1 DSC   144 1 band   145 1 msg 22
 * 146 1 assigned   147 1 RAIM   148 20 radio */
int parse_ais_18(AisState *state, AisMsg18 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_POSITION, AIS_CHARS_POSITION);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    readClassBPosition(six, msg);
    msg->regional2 = getInt(six, 2);
    msg->unitFlag = getInt(six, 1);
    msg->displayFlag = getInt(six, 1);
    msg->dscFlag = getInt(six, 1);
    msg->bandFlag = getInt(six, 1);
    msg->msg22Flag = getInt(six, 1);
    msg->assigned = getInt(six, 1);
    msg->raim = getInt(six, 1);
    msg->commState = get_6bit(six, 20);
    return AIS_PARSE_OK;
}

/* Type 19, e.g. !AIVDM,1,1,,B,C5N3SRgPEnJGEBT>NhWAwwo862PaLELTBJ:V00000000S0D:R220,0*0B
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 8 regional   46 10 SOG   56 1 accuracy
 *  57 28 longitude   85 27 latitude   112 12 COG   124 9 heading   133 6 second
 * 139 4 regional   143 120 name   263 8 ship type   271 9 A   280 9 B   289 6 C   295 6 D
 * 301 4 EPFD   305 1 RAIM   306 1 DTE   307 1 assigned   308 4 spare */
int parse_ais_19(AisState *state, AisMsg19 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_EXTENDED_B, AIS_CHARS_EXTENDED_B);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    readClassBPosition(six, msg);
    msg->regional2 = getInt(six, 4);
    getText(six, 20, msg->name);
    msg->shipType = getInt(six, 8);
    msg->dimBow = getInt(six, 9);
    msg->dimStern = getInt(six, 9);
    msg->dimPort = getInt(six, 6);
    msg->dimStarboard = getInt(six, 6);
    msg->epfd = getInt(six, 4);
    msg->raim = getInt(six, 1);
    msg->dte = getInt(six, 1);
    msg->assigned = getInt(six, 1);
    return AIS_PARSE_OK;
}

/* Type 21, e.g. !AIVDM,1,1,,B,ENk`t<7I@@@@@@@@@@@@@@@@@@@<qL;K=05r`00003vP000,2*2F
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 5 aid type   43 120 name   163 1 accuracy
 * 164 28 longitude   192 27 latitude   219 9 A   228 9 B   237 6 C   243 6 D   249 4 EPFD
 * 253 6 second   259 1 off position   260 8 regional   268 1 RAIM   269 1 virtual
 * 270 1 assigned   271 1 spare   272 0..84 name extension (whole characters; the fill
 * bits of the last sentence tell how many) */
int parse_ais_21(AisState *state, AisMsg21 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_ATON_MIN, AIS_CHARS_ATON_MAX);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->aidType = getInt(six, 5);
    getText(six, 20, msg->name);
    msg->posAcc = getInt(six, 1);
    msg->longitude = getSigned(six, 28);
    msg->latitude = getSigned(six, 27);
    msg->dimBow = getInt(six, 9);
    msg->dimStern = getInt(six, 9);
    msg->dimPort = getInt(six, 6);
    msg->dimStarboard = getInt(six, 6);
    msg->epfd = getInt(six, 4);
    msg->utcSec = getInt(six, 6);
    msg->offPosition = getInt(six, 1);
    msg->regional = getInt(six, 8);
    msg->raim = getInt(six, 1);
    msg->virtualAid = getInt(six, 1);
    msg->assigned = getInt(six, 1);
    get_6bit(six, 1);
    size_t bits = six->count * 6 - (size_t)state->fillBits;
    size_t extChars = bits > AIS_ATON_FIXED_BITS ? (bits - AIS_ATON_FIXED_BITS) / 6 : 0;
    getText(six, extChars, msg->nameExt);
    return AIS_PARSE_OK;
}

/* Type 24, e.g. part A !AIVDM,1,1,,A,H42O55i18tMET00000000000000,2*6D
 *              part B !AIVDM,1,1,,A,H42O55lti4hhhilD3nink000?050,0*40
 *   0 6 ID   6 2 repeat   8 30 MMSI   38 2 part number
 *   part A: 40 120 name
 *   part B: 40 8 ship type   48 42 vendor ID   90 42 call sign   132 9 A   141 9 B
 *           150 6 C   156 6 D   162 6 spare (absent in a 27-character part B) */
int parse_ais_24(AisState *state, AisMsg24 *msg)
{
    int rc = beginMessage(state, msg, AIS_CHARS_STATIC_B_MIN, AIS_CHARS_STATIC_B_MAX);
    if (rc != AIS_PARSE_OK)
        return rc;
    AisSixbit *six = &state->six;
    msg->partNumber = getInt(six, 2);
    if (msg->partNumber == 0) {
        getText(six, 20, msg->name);
        return AIS_PARSE_OK;
    }
    if (msg->partNumber != 1)
        return AIS_PARSE_PART;
    msg->shipType = getInt(six, 8);
    getText(six, 7, msg->vendor);
    getText(six, 7, msg->callsign);
    msg->dimBow = getInt(six, 9);
    msg->dimStern = getInt(six, 9);
    msg->dimPort = getInt(six, 6);
    msg->dimStarboard = getInt(six, 6);
    return AIS_PARSE_OK;
}

void pos2ddd(long lat, long lon, double *latDeg, double *lonDeg)
{
    const long perDegree = 600000;  /* 1/10000 minute */
    if (latDeg != nullptr)
        *latDeg = (double)(lat / perDegree) + (double)(lat % perDegree) / (double)perDegree;
    if (lonDeg != nullptr)
        *lonDeg = (double)(lon / perDegree) + (double)(lon % perDegree) / (double)perDegree;
}
