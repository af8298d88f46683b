/* aiskit.h - the bit-level AIS layer: VDM/VDO sentence assembly (IEC 61162-1, with checksum
 * verification), the six-bit payload reader, and the decoders of the ITU-R M.1371 message
 * types 1-5, 9, 18, 19, 21 and 24 into plain records.
 *
 * Everything here works on caller-owned state and records: no globals, no locks, no heap.
 * An AisState belongs to one thread at a time (ais.cpp keeps one per input thread).
 * Turning records into the page's arrays is ais.cpp's job. Tested by tests/aiskit_test.cpp. */
#pragma once

#include <cstddef>

/* Payload characters a message may have once its sentences are joined: 255 characters are
 * 1530 bits, more than the longest message of the standard (1008 bits, five slots). */
#define AIS_PAYLOAD_MAX 255
/* Sentences a VDM/VDO group may have: the count field is one digit. */
#define AIS_SENTENCES_MAX 9

/* Result codes of assemble_vdm. */
enum {
    AIS_VDM_DONE = 0,       /* the sentence completes a message: the payload is ready from bit 0 */
    AIS_VDM_MORE = 1,       /* part of a group: more sentences needed */
    AIS_VDM_CHECKSUM = 2,   /* no '*' with two hex digits, they do not match, or what follows
                               them is not the end of one sentence */
    AIS_VDM_NOT_VDM = 3,    /* the sentence is neither VDM nor VDO */
    AIS_VDM_FIELD = 4,      /* a field missing or malformed, a bad payload character, or too long */
    AIS_VDM_SEQUENCE = 5    /* does not continue the group in progress: group and sentence dropped */
};

/* Result codes of the parse_ais_* decoders. */
enum {
    AIS_PARSE_OK = 0,
    AIS_PARSE_NULL = 1,     /* a null argument */
    AIS_PARSE_LENGTH = 2,   /* the payload length does not fit the message type */
    AIS_PARSE_PART = 3      /* type 24 with part number 2 or 3 */
};

/* Six-bit payload of one message: one value 0..63 per character, and the read position. */
struct AisSixbit {
    unsigned char value[AIS_PAYLOAD_MAX]; /* de-armoured characters, 6 bits each */
    size_t count;                         /* characters held, 0..AIS_PAYLOAD_MAX */
    size_t bitPos;                        /* next bit to read, 0..count * 6 */
    int overrun;                          /* non-zero after a read asked for bits past the end */
};

/* Assembly state of one input: the group in progress and its joined payload. Zero it to
 * start (memset or `AisState s{}`); it holds nothing that needs releasing. */
struct AisState {
    unsigned msgid;        /* message ID of the message being decoded, set by the caller */
    int total;             /* sentences in the group in progress; 0: no group */
    int last;              /* number of the last sentence taken, 1..total */
    int seqid;             /* sequential message identifier, 0..9; -1 when the field is empty */
    char channel;          /* radio channel of the group ('A', 'B', '1', '2'...); 0 when empty */
    int fillBits;          /* fill bits of the last sentence taken, 0..5 */
    AisSixbit six;         /* payload joined so far */
};

/* Adds one sentence "!xxVDM,total,number,seqid,channel,payload,fill*hh" (or VDO) to state.
 *   state  the input's assembly state
 *   line   NUL-terminated sentence; it may have text before its '!' or '$', fields after the
 *          fill bits (ignored, but covered by the checksum), and after the checksum CR/LF or
 *          blanks, or text that begins with ',' or a blank and holds no '!' or '$' (ignored).
 *          Not modified, not kept.
 * Returns AIS_VDM_* (above). Checks in this order, before anything is written: start
 * character, checksum, sentence type, fields. A sentence numbered 1 always begins a new
 * group (an unfinished group is dropped); a later number must continue the group in
 * progress (same total and identifier, next number) or the group is dropped with it (5).
 * Other rejected sentences (2, 3, 4) leave the group in progress as it was, except a payload
 * that would grow past AIS_PAYLOAD_MAX, which drops the group (4). */
int assemble_vdm(AisState *state, const char *line);

/* The next `bits` bits (1..32) of the payload, most significant first, and moves on. Bits
 * past the end read as 0 and set payload->overrun; the position stops at the end. */
unsigned long get_6bit(AisSixbit *payload, int bits);

/* Types 1, 2, 3: position report, class A. 168 bits. */
struct AisMsg3 {
    unsigned msgid;        /* 1, 2 or 3 */
    unsigned repeat;       /* repeat indicator, 0..3 */
    unsigned long userid;  /* MMSI, 30 bits */
    int navStatus;         /* navigation status, 0..15 */
    int rot;               /* rate of turn, ITU encoding, -128..127; -128 not available */
    int sog;               /* speed over ground, 1/10 kn, 0..1023; 1023 not available */
    int posAcc;            /* position accuracy flag */
    long longitude;        /* 1/10000 min, east positive; 181 deg (108600000) not available */
    long latitude;         /* 1/10000 min, north positive; 91 deg (54600000) not available */
    int cog;               /* course over ground, 1/10 deg, 0..4095; 3600 not available */
    int trueHeading;       /* deg, 0..511; 511 not available */
    int utcSec;            /* second of the UTC minute, 0..63 */
    int maneuver;          /* special manoeuvre indicator, 0..3 */
    int raim;              /* RAIM flag */
    unsigned long commState; /* 19 bits */
};

/* Type 4: base station report. 168 bits. */
struct AisMsg4 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int utcYear;           /* 1..9999; 0 not available */
    int utcMonth;          /* 1..12; 0 not available */
    int utcDay;            /* 1..31; 0 not available */
    int utcHour;           /* 0..23; 24 not available */
    int utcMinute;         /* 0..59; 60 not available */
    int utcSecond;         /* 0..59; 60 not available */
    int posAcc;
    long longitude;        /* 1/10000 min */
    long latitude;         /* 1/10000 min */
    int epfd;              /* type of position fixing device, 0..15 */
    int raim;
    unsigned long commState;
};

/* Type 5: static and voyage related data. 424 bits (two sentences). */
struct AisMsg5 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int version;           /* AIS version indicator, 0..3 */
    unsigned long imo;     /* IMO number, 0..1073741823 */
    char callsign[8];      /* 7 six-bit characters, '@' fill */
    char name[21];         /* 20 six-bit characters */
    int shipType;          /* type of ship and cargo, 0..255 */
    int dimBow;            /* A: reference point to bow, m, 0..511 */
    int dimStern;          /* B: to stern, m, 0..511 */
    int dimPort;           /* C: to port, m, 0..63 */
    int dimStarboard;      /* D: to starboard, m, 0..63 */
    int epfd;
    unsigned long eta;     /* raw 20 bits: month << 16 | day << 11 | hour << 6 | minute */
    int draught;           /* maximum present static draught, 1/10 m, 0..255 */
    char dest[21];         /* destination, 20 six-bit characters */
    int dte;               /* data terminal equipment flag */
};

/* Type 9: standard SAR aircraft position report. 168 bits. */
struct AisMsg9 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int altitude;          /* m, 0..4095; 4095 not available */
    int sog;               /* raw field (whole knots by the standard), 0..1023 */
    int posAcc;
    long longitude;        /* 1/10000 min */
    long latitude;         /* 1/10000 min */
    int cog;               /* 1/10 deg */
    int utcSec;
    int regional;          /* 8 bits reserved for regional use */
    int dte;
    int assigned;
    int raim;
    unsigned long commState; /* selector bit and 19 bits */
};

/* Type 18: standard class B position report. 168 bits. */
struct AisMsg18 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int regional1;         /* 8 bits reserved */
    int sog;               /* 1/10 kn */
    int posAcc;
    long longitude;        /* 1/10000 min */
    long latitude;         /* 1/10000 min */
    int cog;               /* 1/10 deg */
    int trueHeading;       /* deg; 511 not available */
    int utcSec;
    int regional2;         /* 2 bits reserved */
    int unitFlag;          /* class B unit: 0 SOTDMA, 1 carrier sense */
    int displayFlag;
    int dscFlag;
    int bandFlag;
    int msg22Flag;
    int assigned;
    int raim;
    unsigned long commState; /* selector bit and 19 bits */
};

/* Type 19: extended class B position report. 312 bits. */
struct AisMsg19 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int regional1;
    int sog;               /* 1/10 kn */
    int posAcc;
    long longitude;        /* 1/10000 min */
    long latitude;         /* 1/10000 min */
    int cog;               /* 1/10 deg */
    int trueHeading;       /* deg */
    int utcSec;
    int regional2;         /* 4 bits reserved */
    char name[21];
    int shipType;
    int dimBow;
    int dimStern;
    int dimPort;
    int dimStarboard;
    int epfd;
    int raim;
    int dte;
    int assigned;
};

/* Type 21: aid-to-navigation report. 272 to 360 bits (the name extension varies). */
struct AisMsg21 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int aidType;           /* type of aid to navigation, 0..31 */
    char name[21];         /* first 20 characters of the name */
    char nameExt[15];      /* name extension, up to 14 characters, empty when absent */
    int posAcc;
    long longitude;        /* 1/10000 min */
    long latitude;         /* 1/10000 min */
    int dimBow;
    int dimStern;
    int dimPort;
    int dimStarboard;
    int epfd;
    int utcSec;
    int offPosition;
    int regional;
    int raim;
    int virtualAid;
    int assigned;
};

/* Type 24: class B static data, part A (name) or part B (the rest). */
struct AisMsg24 {
    unsigned msgid;
    unsigned repeat;
    unsigned long userid;
    int partNumber;        /* 0 part A, 1 part B */
    char name[21];         /* part A */
    int shipType;          /* part B */
    char vendor[8];        /* part B: vendor ID, 7 six-bit characters */
    char callsign[8];      /* part B */
    int dimBow;            /* part B; for auxiliary craft these bits carry the mothership */
    int dimStern;
    int dimPort;
    int dimStarboard;
};

/* Decoders: state holds a complete message (assemble_vdm gave 0) and its msgid. Each reads
 * the payload from bit 6 on, whatever was read before, and fills msg.
 * Return AIS_PARSE_OK, AIS_PARSE_NULL (state or msg null) or AIS_PARSE_LENGTH when the
 * payload has not the type's character count: 28 for types 1-4, 9 and 18, 71 for type 5,
 * 52 for type 19, 46 to 60 for type 21, 27 or 28 for type 24. parse_ais_24 returns
 * AIS_PARSE_PART for parts 2 and 3 and writes only the fields of the part it decodes, so the
 * caller zeroes msg first. The others fill every field. No call reads past the payload. */
int parse_ais_3(AisState *state, AisMsg3 *msg);
int parse_ais_4(AisState *state, AisMsg4 *msg);
int parse_ais_5(AisState *state, AisMsg5 *msg);
int parse_ais_9(AisState *state, AisMsg9 *msg);
int parse_ais_18(AisState *state, AisMsg18 *msg);
int parse_ais_19(AisState *state, AisMsg19 *msg);
int parse_ais_21(AisState *state, AisMsg21 *msg);
int parse_ais_24(AisState *state, AisMsg24 *msg);

/* A latitude and a longitude in 1/10000 minute to degrees: whole degrees by truncating
 * division, plus the remainder / 600000. Any pointer may be null. */
void pos2ddd(long lat, long lon, double *latDeg, double *lonDeg);
