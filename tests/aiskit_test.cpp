/* aiskit_test.cpp - the AIS kit: sentence assembly and its result codes, checksum checks,
 * the six-bit reader and text table, each decoder on real recorded sentences (values as an
 * independent decoder reports them), the payload-length rules, and position conversion. */
#include "navinput/aiskit.h"
#include "aisenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* A sentence with a correct checksum from its body (everything between '!' and '*'). */
std::string S(const std::string &body) { return aisSentence(body); }

// Turns the six-bit values held in the state back into payload characters with the same mapping as
// AisBits::armour(), so a table row can give its expected payload as plain sentence text.
std::string payloadText(const AisState &st)
{
    std::string out;
    for (size_t i = 0; i < st.six.count; i++) {
        unsigned v = st.six.value[i];
        out += (char)(v < 40 ? v + 48 : v + 56);
    }
    return out;
}

/* Feeds the lines to a fresh state; returns the result of each. */
std::vector<int> feed(AisState &st, const std::vector<std::string> &lines)
{
    // One state serves all the lines, so each result depends on the lines before it; that is what
    // the sequence rows test.
    std::vector<int> rc;
    for (const std::string &l : lines)
        rc.push_back(assemble_vdm(&st, l.c_str()));
    return rc;
}

// A recorded type 1 message of 28 characters. Its field values are known, so it serves the
// assembly rows, the decoder test and the comparison with the encoder.
const std::string kType1 = "!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4A";

// results holds one code per line, in order: 0 message complete, 1 waiting for the next sentence,
// 2 checksum, 3 sentence type, 4 bad field, 5 out of sequence. Rows that leave out fill get -1,
// because 0 is a fill value worth checking.
struct AssembleRow {
    const char *name;
    std::vector<std::string> lines;
    std::vector<int> results;
    std::string payload;   /* payload held after the last line; empty: not checked */
    int fill = -1;         /* fill bits held after the last line; -1: not checked */
};

/* Lines as a wireless NMEA gateway writes them (a field behind the fill bits) and as a logger
 * writes them (its time stamp behind the checksum). */
const std::string kGateway = "!AIVDM,1,1,1,,13aI8e?P00PGpU:NR6s00?vT2000,0,0*1C";
// The stamp stands behind the checksum and is not covered by it, so its digits may change without
// a checksum error. The extra field of kGateway stands before the asterisk and is covered, so
// changing that one gives result 2.
const std::string kStamped = "!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32,1600000000";
const std::string kStampedPayload = "13aGFvwP00PHi3FNKCN00?v`2000";

// 255 characters is the longest payload accepted, whether in one sentence or over a group: 100 +
// 100 + 55 passes and 100 + 100 + 56 is refused. These strings must stay above kAssemble, which is
// built from them at start-up in order of definition.
const std::string k255(255, 'w');
const std::string k100(100, '0');

// Rows for later checks build their sentences with S(), so the checksum is right and cannot hide
// the fault under test; checksum rows are written out by hand. The sequence rows fix what becomes
// of an unfinished group: a sentence that does not fit drops it, a complete single sentence ends
// it and a new first sentence replaces it. A line with a bad checksum or a malformed field leaves
// it waiting, so a good copy of that line can still complete it.
const AssembleRow kAssemble[] = {
    {"single sentence", {kType1}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"lower-case checksum digits", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4a"}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"two sentences", {S("AIVDM,2,1,7,A,55?MbV02;H;s<HtKR,0"), S("AIVDM,2,2,7,A,88888888880,2")}, {1, 0}, "55?MbV02;H;s<HtKR88888888880"},
    {"VDO sentence", {S("AIVDO,1,1,,B,13`kvwO005wJnb0Lfo:@7P8F05`L,0")}, {0}, "13`kvwO005wJnb0Lfo:@7P8F05`L"},
    {"other talker", {S("BSVDM,1,1,,A,13`kvwO005wJnb0Lfo:@7P8F05`L,0")}, {0}, "13`kvwO005wJnb0Lfo:@7P8F05`L"},
    {"leading garbage", {"\x01xx" + kType1}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"line end after checksum", {kType1 + "\r\n"}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"empty fill field", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,")}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"fill bits 5", {S("AIVDM,1,1,,A,13aIkM@P00PJ@qPNL=e@0?wJ28JO,5")}, {0}, "13aIkM@P00PJ@qPNL=e@0?wJ28JO"},
    {"payload of 255 characters", {S("AIVDM,1,1,,A," + k255 + ",0")}, {0}, k255},
    {"gateway field behind the fill bits", {kGateway}, {0}, "13aI8e?P00PGpU:NR6s00?vT2000", 0},
    {"two fields behind the fill bits", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,2,0,x")}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ", 2},
    {"empty field behind the fill bits", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0,")}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ", 0},
    {"gateway fields in a two-sentence group", {S("AIVDM,2,1,7,A,55?MbV02;H;s<HtKR,0,0"), S("AIVDM,2,2,7,A,88888888880,2,0")}, {1, 0}, "55?MbV02;H;s<HtKR88888888880", 2},
    {"logger time stamp behind the checksum", {kStamped}, {0}, kStampedPayload},
    {"time stamp behind a blank", {"!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32 1600000000"}, {0}, kStampedPayload},
    {"time stamp behind a tab, then the line end", {"!AIVDM,1,1,,A,13aGFvwP00PHi3FNKCN00?v`2000,0*32\t1600000000\r\n"}, {0}, kStampedPayload},
    {"comma alone behind the checksum", {kType1 + ","}, {0}, "15RTgt0PAso;90TKcjM8h6g208CQ"},
    {"gateway field and time stamp", {kGateway + ",1600000000"}, {0}, "13aI8e?P00PGpU:NR6s00?vT2000"},
    {"three sentences up to 255", {S("AIVDM,3,1,1,A," + k100 + ",0"), S("AIVDM,3,2,1,A," + k100 + ",0"), S("AIVDM,3,3,1,A," + std::string(55, '1') + ",0")}, {1, 1, 0}, k100 + k100 + std::string(55, '1')},
    /* checksum */
    {"changed checksum digit", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4B"}, {2}, ""},
    {"changed payload character", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CR,0*4A"}, {2}, ""},
    {"no asterisk", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0"}, {2}, ""},
    {"one checksum digit", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4"}, {2}, ""},
    {"non-hex checksum", {"!AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4G"}, {2}, ""},
    {"text after checksum", {kType1 + "5"}, {2}, ""},
    {"two sentences run together", {kType1 + kType1}, {2}, ""},
    {"second sentence behind a time stamp", {kStamped + kType1}, {2}, ""},
    {"second sentence behind a blank", {kType1 + " " + kType1}, {2}, ""},
    {"dollar sentence behind a time stamp", {kStamped + "$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68"}, {2}, ""},
    {"time stamp right behind the digits", {kType1 + "1600000000"}, {2}, ""},
    {"changed gateway field", {"!AIVDM,1,1,1,,13aI8e?P00PGpU:NR6s00?vT2000,0,1*1C"}, {2}, ""},
    {"changed time stamp keeps the checksum", {kStamped + "9"}, {0}, kStampedPayload},
    /* sentence type */
    {"no start character", {"AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0*4A"}, {3}, ""},
    {"empty line", {""}, {3}, ""},
    {"RMC sentence", {"$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68"}, {3}, ""},
    {"VDX sentence", {S("AIVDX,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {3}, ""},
    {"three-character talker", {S("AIXVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {3}, ""},
    /* fields */
    {"field missing", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ")}, {4}, ""},
    {"field missing behind a time stamp", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ") + ",1600000000"}, {4}, ""},
    {"fill bits 6 before a gateway field", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,6,0")}, {4}, ""},
    {"bad payload before a gateway field", {S("AIVDM,1,1,,A,15RTgt0PAso 90TKcjM8h6g208CQ,0,0")}, {4}, ""},
    {"count 0", {S("AIVDM,0,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"count 10", {S("AIVDM,10,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"count not a number", {S("AIVDM,x,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"number 0", {S("AIVDM,1,0,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"number above count", {S("AIVDM,1,2,,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"identifier not a digit", {S("AIVDM,1,1,a,A,15RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"empty payload", {S("AIVDM,1,1,,A,,0")}, {4}, ""},
    {"payload character X", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CX,0")}, {4}, ""},
    {"payload character x", {S("AIVDM,1,1,,A,x5RTgt0PAso;90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"payload blank", {S("AIVDM,1,1,,A,15RTgt0PAso 90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"payload byte 0xff", {S("AIVDM,1,1,,A,15RTgt0PAso\xff" "90TKcjM8h6g208CQ,0")}, {4}, ""},
    {"fill bits 6", {S("AIVDM,1,1,,A,15RTgt0PAso;90TKcjM8h6g208CQ,6")}, {4}, ""},
    {"payload of 256 characters", {S("AIVDM,1,1,,A," + k255 + "w,0")}, {4}, ""},
    {"group grows past 255", {S("AIVDM,3,1,1,A," + k100 + ",0"), S("AIVDM,3,2,1,A," + k100 + ",0"), S("AIVDM,3,3,1,A," + std::string(56, '1') + ",0")}, {1, 1, 4}, ""},
    /* sequence */
    {"second sentence alone", {S("AIVDM,2,2,7,A,88888888880,2")}, {5}, ""},
    {"identifier changes", {S("AIVDM,2,1,7,A,55?MbV02;H;s<HtKR,0"), S("AIVDM,2,2,8,A,88888888880,2")}, {1, 5}, ""},
    {"count changes", {S("AIVDM,2,1,7,A,55?MbV02;H;s<HtKR,0"), S("AIVDM,3,2,7,A,88888888880,2")}, {1, 5}, ""},
    {"sentence skipped", {S("AIVDM,3,1,7,A,55?MbV02,0"), S("AIVDM,3,3,7,A,88888888880,2")}, {1, 5}, ""},
    {"sentence repeated", {S("AIVDM,3,1,7,A,55?MbV02,0"), S("AIVDM,3,2,7,A,5555,0"), S("AIVDM,3,2,7,A,5555,0")}, {1, 1, 5}, ""},
    {"group dropped stays dropped", {S("AIVDM,3,1,7,A,55?MbV02,0"), S("AIVDM,3,3,7,A,1,0"), S("AIVDM,3,3,7,A,1,0")}, {1, 5, 5}, ""},
    {"completed group is not continued", {S("AIVDM,2,1,7,A,55?MbV02,0"), S("AIVDM,2,2,7,A,88,2"), S("AIVDM,2,2,7,A,88,2")}, {1, 0, 5}, ""},
    {"first sentence restarts an unfinished group", {S("AIVDM,2,1,7,A,55?MbV02,0"), S("AIVDM,2,1,8,A,5555,0"), S("AIVDM,2,2,8,A,66,0")}, {1, 1, 0}, "555566"},
    {"single sentence inside a group", {S("AIVDM,2,1,7,A,55?MbV02,0"), kType1, S("AIVDM,2,2,7,A,88,2")}, {1, 0, 5}, ""},
    {"VDO between VDM sentences", {S("AIVDM,2,1,7,A,55?MbV02,0"), S("AIVDO,1,1,,B,13`kvwO005wJnb0Lfo:@7P8F05`L,0"), S("AIVDM,2,2,7,A,88,2")}, {1, 0, 5}, ""},
    {"bad checksum keeps the group", {S("AIVDM,2,1,7,A,55?MbV02,0"), "!AIVDM,2,2,7,A,88,2*00", S("AIVDM,2,2,7,A,88,2")}, {1, 2, 0}, "55?MbV0288"},
    {"malformed field keeps the group", {S("AIVDM,2,1,7,A,55?MbV02,0"), S("AIVDM,2,2,7,A,8 8,2"), S("AIVDM,2,2,7,A,88,2")}, {1, 4, 0}, "55?MbV0288"},
};

}  // namespace

// Runs each row through its own state and compares the list of results, then the payload and fill
// bits where the row names them.
TEST(AisKit, AssembleTable)
{
    for (const AssembleRow &r : kAssemble) {
        SCOPED_TRACE(r.name);
        // Cleared for each row; otherwise a group left unfinished by one row could change the
        // results of the next.
        AisState st{};
        EXPECT_EQ(r.results, feed(st, r.lines));
        // Rejected rows leave the payload empty, since the results alone matter there and what the
        // state still holds is not part of the check.
        if (!r.payload.empty()) {
            EXPECT_EQ(r.payload, payloadText(st));
            // A completed message must be ready to read from its first bit, because the message ID
            // is read next.
            EXPECT_EQ(0u, st.six.bitPos);
        }
        if (r.fill >= 0) {
            EXPECT_EQ(r.fill, st.fillBits);
        }
    }
}

// A null state or line is reported as a field error, the same code a malformed sentence gets, and
// must not be dereferenced.
TEST(AisKit, AssembleNullArguments)
{
    AisState st{};
    EXPECT_EQ(AIS_VDM_FIELD, assemble_vdm(nullptr, kType1.c_str()));
    EXPECT_EQ(AIS_VDM_FIELD, assemble_vdm(&st, nullptr));
}

/* A good two-sentence message cut at every byte: each prefix is rejected or waits, never
 * completes, and the state still assembles the whole message afterwards. */
TEST(AisKit, AssembleEveryPrefix)
{
    // The first sentence carries 60 payload characters and the second 11, together the 71 of a
    // type 5 message.
    const std::string first = "!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C";
    const std::string second = "!AIVDM,2,2,1,A,88888888880,2*25";
    // Stops one short of the full line, so the last prefix lacks just the final checksum digit;
    // cut 0 is an empty line. The state is made anew for each cut, so the group is always waiting
    // for its second sentence when the prefix arrives.
    for (size_t cut = 0; cut < second.size(); cut++) {
        SCOPED_TRACE(cut);
        AisState st{};
        ASSERT_EQ(AIS_VDM_MORE, assemble_vdm(&st, first.c_str()));
        int rc = assemble_vdm(&st, second.substr(0, cut).c_str());
        // Waiting is ruled out as well as completion: a cut second sentence that returned MORE
        // would have been taken into the group.
        EXPECT_NE(AIS_VDM_DONE, rc);
        EXPECT_NE(AIS_VDM_MORE, rc);
    }
    // Here the prefix comes before any group exists. The whole first sentence must then still open
    // one, and the second must complete it.
    for (size_t cut = 0; cut < first.size(); cut++) {
        SCOPED_TRACE(cut);
        AisState st{};
        EXPECT_NE(AIS_VDM_DONE, assemble_vdm(&st, first.substr(0, cut).c_str()));
        EXPECT_EQ(AIS_VDM_MORE, assemble_vdm(&st, first.c_str()));
        EXPECT_EQ(AIS_VDM_DONE, assemble_vdm(&st, second.c_str()));
        // 60 + 11 characters. A larger count would mean that part of the cut line had stayed in
        // the payload.
        EXPECT_EQ(71u, st.six.count);
    }
}

// Reads 18 bits in uneven steps, so that reads start and end inside payload characters, then goes
// past the end. The order of the calls matters, since each read starts where the previous one
// stopped.
TEST(AisKit, SixBitReader)
{
    AisState st{};
    /* "0w8" is 000000 111111 001000. */
    ASSERT_EQ(AIS_VDM_DONE, assemble_vdm(&st, S("AIVDM,1,1,,A,0w8,0").c_str()));
    EXPECT_EQ(0ul, get_6bit(&st.six, 5));
    EXPECT_EQ(0x1ful, get_6bit(&st.six, 6));     /* 0 11111 across the first boundary */
    EXPECT_EQ(0x12ul, get_6bit(&st.six, 5));     /* 1 0010 */
    EXPECT_EQ(0ul, get_6bit(&st.six, 3));        /* the last two bits, then one past the end */
    // 16 bits have been read, so a request for 3 finds only 2. The reader sets the overrun flag
    // and stops at bit 18, the end of the payload, and further reads give 0.
    EXPECT_EQ(1, st.six.overrun);
    EXPECT_EQ(18u, st.six.bitPos);
    EXPECT_EQ(0ul, get_6bit(&st.six, 32));
    EXPECT_EQ(0ul, get_6bit(nullptr, 6));

    // Six 'w' are 36 one bits. A 32-bit read must return all of its bits, and the last 4 must then
    // end exactly at the end of the payload without counting as an overrun.
    AisState wide{};
    ASSERT_EQ(AIS_VDM_DONE, assemble_vdm(&wide, S("AIVDM,1,1,,A,wwwwww,0").c_str()));
    EXPECT_EQ(0xfffffffful, get_6bit(&wide.six, 32));
    EXPECT_EQ(0xful, get_6bit(&wide.six, 4));
    EXPECT_EQ(0, wide.six.overrun);
}

/* Every six-bit value of a text field: 0..31 become '@'..'_', 32..63 stay ' '..'?'. */
TEST(AisKit, SixBitTextTable)
{
    std::string expect;
    AisBits b;
    // The 70 bits ahead of the callsign are no multiple of 6, so each text character is spread
    // over two payload characters. The values go in with u() and not t(), which keeps the
    // encoder's own text mapping out of the test.
    b.u(5, 6).u(0, 2).u(1, 30).u(0, 2).u(0, 30);
    for (int v = 0; v < 7; v++)
        b.u(v, 6);
    for (int v = 7; v < 27; v++)
        b.u(v, 6);
    // 70 bits of numeric fields between name and destination, all zero because only the text is
    // checked.
    b.u(0, 8).u(0, 9).u(0, 9).u(0, 6).u(0, 6).u(0, 4).u(0, 20).u(0, 8);
    for (int v = 27; v < 47; v++)
        b.u(v, 6);
    // Brings the message to 424 bits, the 71 characters parse_ais_5 requires.
    b.u(0, 2);
    AisState st{};
    for (const std::string &l : aisSentences(b))
        assemble_vdm(&st, l.c_str());
    // Set by hand, since this test does not go through completed(), which takes the ID from the
    // first six bits.
    st.msgid = 5;
    AisMsg5 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_5(&st, &m));
    // Value 0 must appear as '@' in the string; it neither ends the text nor gets trimmed.
    EXPECT_STREQ("@ABCDEF", m.callsign);
    EXPECT_STREQ("GHIJKLMNOPQRSTUVWXYZ", m.name);
    EXPECT_STREQ("[\\]^_ !\"#$%&'()*+,-.", m.dest);

    // The three text fields hold 7 + 20 + 20 = 47 characters, so values 47 to 63 need a second
    // message: seven in the callsign and ten in the name, whose other ten places are '@'.
    AisBits rest;
    rest.u(5, 6).u(0, 2).u(1, 30).u(0, 2).u(0, 30);
    for (int v = 47; v < 54; v++)
        rest.u(v, 6);
    for (int v = 54; v < 64; v++)
        rest.u(v, 6);
    rest.t("", 10).u(0, 8).u(0, 9).u(0, 9).u(0, 6).u(0, 6).u(0, 4).u(0, 20).u(0, 8).t("", 20).u(0, 2);
    AisState st2{};
    for (const std::string &l : aisSentences(rest))
        assemble_vdm(&st2, l.c_str());
    st2.msgid = 5;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_5(&st2, &m));
    EXPECT_STREQ("/012345", m.callsign);
    EXPECT_STREQ("6789:;<=>?@@@@@@@@@@", m.name);
}

namespace {

/* Assembles the lines and reads the message ID as ProcessAIS does. */
AisState completed(const std::vector<std::string> &lines)
{
    AisState st{};
    // Starts at a value that is no result code, so an empty list of lines fails the check below
    // instead of passing as complete.
    int rc = -1;
    for (const std::string &l : lines)
        rc = assemble_vdm(&st, l.c_str());
    // EXPECT and not ASSERT, because a fatal googletest assertion can only be used in a function
    // that returns void.
    EXPECT_EQ(AIS_VDM_DONE, rc);
    // Moves the reader to bit 6, behind the message ID, where the fields begin.
    st.msgid = (unsigned)get_6bit(&st.six, 6);
    return st;
}

}  // namespace

/* Real sentences (tests/data/ais-gpsd-sample.nmea, ais-gpsd-receiver.nmea); the expected
 * values are those gpsdecode prints for them. */
TEST(AisKit, DecodeRecordedType1)
{
    AisState st = completed({kType1});
    AisMsg3 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_3(&st, &m));
    EXPECT_EQ(1u, m.msgid);
    EXPECT_EQ(371798000ul, m.userid);
    EXPECT_EQ(0, m.navStatus);
    // Negative values show that the 8-bit field is sign-extended; read unsigned, it would be 129.
    EXPECT_EQ(-127, m.rot);
    EXPECT_EQ(123, m.sog);
    EXPECT_EQ(1, m.posAcc);
    // Positions stay in 1/10000 minute, negative to the west: -74037230 / 600000 is about
    // -123.3954 degrees. Speed and course are also raw, in tenths, so 123 is 12.3 knots and 2240
    // is 224.0 degrees.
    EXPECT_EQ(-74037230, m.longitude);
    EXPECT_EQ(29028980, m.latitude);
    EXPECT_EQ(2240, m.cog);
    EXPECT_EQ(215, m.trueHeading);
    EXPECT_EQ(33, m.utcSec);
    EXPECT_EQ(34017ul, m.commState);
}

// A base station report. Date and time come out as separate numbers, here 14 May 2007, 19:57:39,
// and the position uses the same units as type 1.
TEST(AisKit, DecodeRecordedType4)
{
    AisState st = completed({"!AIVDM,1,1,,A,403OviQuMGCqWrRO9>E6fE700@GO,0*4D"});
    AisMsg4 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_4(&st, &m));
    EXPECT_EQ(3669702ul, m.userid);
    EXPECT_EQ(2007, m.utcYear);
    EXPECT_EQ(5, m.utcMonth);
    EXPECT_EQ(14, m.utcDay);
    EXPECT_EQ(19, m.utcHour);
    EXPECT_EQ(57, m.utcMinute);
    EXPECT_EQ(39, m.utcSecond);
    EXPECT_EQ(-45811417, m.longitude);
    EXPECT_EQ(22130260, m.latitude);
    EXPECT_EQ(7, m.epfd);
    EXPECT_EQ(67039ul, m.commState);
}

// Static data spread over two sentences, so fields behind the 60th character also show that the
// payloads were joined without a gap.
TEST(AisKit, DecodeRecordedType5)
{
    AisState st = completed({"!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C",
                             "!AIVDM,2,2,1,A,88888888880,2*25"});
    AisMsg5 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_5(&st, &m));
    EXPECT_EQ(351759000ul, m.userid);
    EXPECT_EQ(9134270ul, m.imo);
    // Text keeps its full width of 7 characters for the callsign and 20 for name and destination,
    // with trailing blanks in place.
    EXPECT_STREQ("3FOF8  ", m.callsign);
    EXPECT_STREQ("EVER DIADEM         ", m.name);
    EXPECT_EQ(70, m.shipType);
    EXPECT_EQ(225, m.dimBow);
    EXPECT_EQ(70, m.dimStern);
    EXPECT_EQ(1, m.dimPort);
    EXPECT_EQ(31, m.dimStarboard);
    EXPECT_EQ(1, m.epfd);
    // The arrival time stays packed in its 20 bits: month 5, day 15, hour 14, minute 0 gives
    // 327680 + 30720 + 896 + 0 = 359296.
    EXPECT_EQ((5ul << 16) | (15ul << 11) | (14ul << 6) | 0, m.eta);
    EXPECT_EQ(122, m.draught);
    EXPECT_STREQ("NEW YORK            ", m.dest);
    EXPECT_EQ(0, m.dte);
}

// An aircraft report: altitude takes the place of the status and turn fields of type 1, and there
// is no heading to check.
TEST(AisKit, DecodeRecordedType9)
{
    AisState st = completed({"!AIVDM,1,1,,A,91b77=h3h00nHt0Q3r@@07000<0b,0*69"});
    AisMsg9 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_9(&st, &m));
    EXPECT_EQ(111265591ul, m.userid);
    EXPECT_EQ(15, m.altitude);
    EXPECT_EQ(0, m.sog);
    EXPECT_EQ(7128960, m.longitude);
    EXPECT_EQ(34667073, m.latitude);
    EXPECT_EQ(0, m.cog);
    EXPECT_EQ(28, m.utcSec);
}

TEST(AisKit, DecodeRecordedType18)
{
    AisState st = completed({"!AIVDM,1,1,,A,B52K>;h00Fc>jpUlNV@ikwpUoP06,0*4C"});
    AisMsg18 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_18(&st, &m));
    EXPECT_EQ(338087471ul, m.userid);
    EXPECT_EQ(1, m.sog);
    EXPECT_EQ(-44443279, m.longitude);
    EXPECT_EQ(24410724, m.latitude);
    EXPECT_EQ(796, m.cog);
    // 511 is the standard's value for a heading that is not available; the decoder passes it
    // through unchanged.
    EXPECT_EQ(511, m.trueHeading);
    EXPECT_EQ(49, m.utcSec);
    EXPECT_EQ(1, m.unitFlag);
    EXPECT_EQ(0, m.displayFlag);
    EXPECT_EQ(1, m.dscFlag);
    EXPECT_EQ(1, m.bandFlag);
    EXPECT_EQ(1, m.msg22Flag);
    EXPECT_EQ(1, m.raim);
    // Compares the low 20 bits only, so the check does not depend on what the field holds above
    // them.
    EXPECT_EQ(917510ul, m.commState & 0xfffff);
}

TEST(AisKit, DecodeRecordedType19)
{
    AisState st = completed({"!AIVDM,1,1,,B,C5N3SRgPEnJGEBT>NhWAwwo862PaLELTBJ:V00000000S0D:R220,0*0B"});
    AisMsg19 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_19(&st, &m));
    EXPECT_EQ(367059850ul, m.userid);
    EXPECT_EQ(248, m.regional1);
    EXPECT_EQ(87, m.sog);
    EXPECT_EQ(-53286235, m.longitude);
    EXPECT_EQ(17726217, m.latitude);
    EXPECT_EQ(3359, m.cog);
    EXPECT_EQ(511, m.trueHeading);
    EXPECT_EQ(46, m.utcSec);
    EXPECT_EQ(4, m.regional2);
    // The fill characters stay in the name: 12 letters and dots plus 8 '@' make the full 20.
    EXPECT_STREQ("CAPT.J.RIMES@@@@@@@@", m.name);
    EXPECT_EQ(70, m.shipType);
    EXPECT_EQ(5, m.dimBow);
    EXPECT_EQ(21, m.dimStern);
    EXPECT_EQ(4, m.dimPort);
    EXPECT_EQ(4, m.dimStarboard);
    EXPECT_EQ(1, m.epfd);
}

TEST(AisKit, DecodeRecordedType21)
{
    AisState st = completed({"!AIVDM,1,1,,B,ENk`t<7I@@@@@@@@@@@@@@@@@@@<qL;K=05r`00003vP000,2*2F"});
    AisMsg21 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_21(&st, &m));
    EXPECT_EQ(1u, m.repeat);
    EXPECT_EQ(993672240ul, m.userid);
    EXPECT_EQ(14, m.aidType);
    // Checks only the first character of the name, not the fill behind it.
    EXPECT_EQ('2', m.name[0]);
    EXPECT_EQ(-52051237, m.longitude);
    EXPECT_EQ(27266005, m.latitude);
    EXPECT_EQ(7, m.epfd);
    EXPECT_EQ(61, m.utcSec);
    EXPECT_STREQ("@", m.nameExt);  /* 47 characters, 2 fill bits: 280 bits, one fill character */
}

// The 11 characters of the extension make the message 272 + 66 = 338 bits, sent as 57 characters
// with 4 pad bits. Those pad bits must not turn up as a twelfth character.
TEST(AisKit, DecodeType21NameExtension)
{
    AisState st = completed(aisSentences(aisType21(992001, 20, "CHINA ROSE MURPHY EX", 0, 0, 5, 5, 5, 5,
                                                   "PRESS ALERT")));
    AisMsg21 m;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_21(&st, &m));
    EXPECT_STREQ("CHINA ROSE MURPHY EX", m.name);
    EXPECT_STREQ("PRESS ALERT", m.nameExt);
}

// The two parts of one vessel's static data arrive as separate messages with the same MMSI, and
// each fills only its own fields of AisMsg24.
TEST(AisKit, DecodeRecordedType24)
{
    AisState a = completed({"!AIVDM,1,1,,A,H42O55i18tMET00000000000000,2*6D"});
    AisMsg24 m;
    memset(&m, 0, sizeof m);
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_24(&a, &m));
    EXPECT_EQ(271041815ul, m.userid);
    EXPECT_EQ(0, m.partNumber);
    EXPECT_STREQ("PROGUY@@@@@@@@@@@@@@", m.name);

    AisState b = completed({"!AIVDM,1,1,,A,H42O55lti4hhhilD3nink000?050,0*40"});
    // Cleared again so that the empty name checked below proves part B did not write it; without
    // this the name from part A would still be there.
    memset(&m, 0, sizeof m);
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_24(&b, &m));
    EXPECT_EQ(271041815ul, m.userid);
    EXPECT_EQ(1, m.partNumber);
    EXPECT_EQ(60, m.shipType);
    EXPECT_STREQ("1D00014", m.vendor);
    EXPECT_STREQ("TC6163@", m.callsign);
    EXPECT_EQ(0, m.dimBow);
    EXPECT_EQ(15, m.dimStern);
    EXPECT_EQ(0, m.dimPort);
    EXPECT_EQ(5, m.dimStarboard);
    EXPECT_STREQ("", m.name);   /* part B leaves the part-A fields alone */
}

/* The test encoder gives the same payload as a real transmitter for the same fields. */
TEST(AisKit, EncoderMatchesRecordedSentence)
{
    // Built field by field because aisType1() fixes the second at 30 and uses its own
    // communication state, while this message has 33 and 34017.
    AisBits b;
    b.u(1, 6).u(0, 2).u(371798000, 30).u(0, 4).s(-127, 8).u(123, 10).u(1, 1).s(-74037230, 28);
    b.s(29028980, 27).u(2240, 12).u(215, 9).u(33, 6).u(0, 2).u(0, 3).u(0, 1).u(34017, 19);
    // Compares the whole line, so the header fields, fill bits and checksum made by aisSentences()
    // are tested together with the payload.
    EXPECT_EQ(kType1, aisSentences(b)[0]);
}

namespace {

// chars counts the whole payload, including the character that holds the message ID; expect is the
// decoder's result, 0 for an accepted length and 2 for a wrong one.
struct LengthRow {
    const char *name;
    unsigned msgid;
    size_t chars;
    int expect;
};

// The accepted lengths follow from the message sizes: 168 bits are 28 characters, 424 bits 71 and
// 312 bits 52. Type 21 may have 46 to 60 because of its name extension, and type 24 may have 27 or
// 28, since part A needs only 160 bits. The rows test both sides of each limit, except for type 3.
const LengthRow kLength[] = {
    {"type 1, 27", 1, 27, 2}, {"type 1, 28", 1, 28, 0}, {"type 1, 29", 1, 29, 2},
    {"type 3, 28", 3, 28, 0}, {"type 4, 27", 4, 27, 2}, {"type 4, 28", 4, 28, 0},
    {"type 4, 29", 4, 29, 2}, {"type 5, 70", 5, 70, 2}, {"type 5, 71", 5, 71, 0},
    {"type 5, 72", 5, 72, 2}, {"type 9, 27", 9, 27, 2}, {"type 9, 28", 9, 28, 0},
    {"type 9, 29", 9, 29, 2}, {"type 18, 27", 18, 27, 2}, {"type 18, 28", 18, 28, 0},
    {"type 18, 29", 18, 29, 2}, {"type 19, 51", 19, 51, 2}, {"type 19, 52", 19, 52, 0},
    {"type 19, 53", 19, 53, 2}, {"type 21, 45", 21, 45, 2}, {"type 21, 46", 21, 46, 0},
    {"type 21, 60", 21, 60, 0}, {"type 21, 61", 21, 61, 2}, {"type 24, 26", 24, 26, 2},
    {"type 24, 27", 24, 27, 0}, {"type 24, 28", 24, 28, 0}, {"type 24, 29", 24, 29, 2},
    {"type 1, 255", 1, 255, 2},  {"type 21, 255", 21, 255, 2},
};

// Calls the decoder for msgid and drops the decoded message, as only the result code matters here.
// st may be null and is passed on as it is; an ID not listed goes to the type 24 decoder.
int parseAs(unsigned msgid, AisState *st)
{
    switch (msgid) {
    case 1: case 2: case 3: { AisMsg3 m; return parse_ais_3(st, &m); }
    case 4: { AisMsg4 m; return parse_ais_4(st, &m); }
    case 5: { AisMsg5 m; return parse_ais_5(st, &m); }
    case 9: { AisMsg9 m; return parse_ais_9(st, &m); }
    case 18: { AisMsg18 m; return parse_ais_18(st, &m); }
    case 19: { AisMsg19 m; return parse_ais_19(st, &m); }
    case 21: { AisMsg21 m; return parse_ais_21(st, &m); }
    default: { AisMsg24 m{}; return parse_ais_24(st, &m); }
    }
}

}  // namespace

/* Payloads of every length around each type's rule; a 255-character payload of any type is
 * rejected before a bit is read, and no accepted length reads past the payload. */
TEST(AisKit, PayloadLengthRules)
{
    for (const LengthRow &r : kLength) {
        SCOPED_TRACE(r.name);
        AisBits b;
        // The ID fills exactly one character, so no pad is needed and r.chars - 1 zeros bring the
        // payload to the wanted length.
        b.u(r.msgid, 6);
        /* part number 0 for type 24: bits 38-39 stay 0 */
        std::string payload = b.armour(nullptr) + std::string(r.chars - 1, '0');
        // Cutting at 60 gives at most five sentences here, for 255 characters, which stays within
        // the single-digit sentence count that assemble_vdm accepts.
        std::vector<std::string> lines = aisSentences(payload, 0, "AIVDM", 1, 60);
        AisState st = completed(lines);
        EXPECT_EQ(r.expect, parseAs(r.msgid, &st));
        EXPECT_EQ(0, st.six.overrun);
    }
}

TEST(AisKit, NullArguments)
{
    AisState st = completed({kType1});
    // With a null state there is no message to look at, so one loop can cover all eight decoders.
    for (unsigned id : {1u, 4u, 5u, 9u, 18u, 19u, 21u, 24u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(AIS_PARSE_NULL, parseAs(id, nullptr));
    }
    // Now the state is good and the output is null. The 28-character payload also has a length
    // that type 24 accepts, so the length rule cannot be what rejects the second call.
    EXPECT_EQ(AIS_PARSE_NULL, parse_ais_3(&st, nullptr));
    EXPECT_EQ(AIS_PARSE_NULL, parse_ais_24(&st, nullptr));
}

TEST(AisKit, Type24PartNumbers)
{
    // The part number has two bits, so 0 to 3 are all its values; only 0 (part A) and 1 (part B)
    // have a layout to decode.
    for (int part = 0; part < 4; part++) {
        SCOPED_TRACE(part);
        AisBits b;
        // The 8 extra bits bring the message to 168 bits, enough for part B too, so the part
        // number alone decides the result.
        b.u(24, 6).u(0, 2).u(211000001, 30).u(part, 2).t("NAME", 20).u(0, 8);
        AisState st = completed(aisSentences(b));
        AisMsg24 m{};
        EXPECT_EQ(part < 2 ? AIS_PARSE_OK : AIS_PARSE_PART, parse_ais_24(&st, &m));
        EXPECT_EQ(0, st.six.overrun);
    }
}

/* Decoding again reads from bit 6 whatever was read before. */
TEST(AisKit, DecodeRepeatable)
{
    AisState st = completed({kType1});
    AisMsg3 a, b;
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_3(&st, &a));
    // Leaves the reader in the middle of a payload character; a decoder that went on from there
    // would return different fields.
    get_6bit(&st.six, 17);
    ASSERT_EQ(AIS_PARSE_OK, parse_ais_3(&st, &b));
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.latitude, b.latitude);
}

namespace {

// lat and lon are in 1/10000 minute as the messages carry them; latDeg and lonDeg are the degrees
// expected from them.
struct PosRow {
    const char *name;
    long lat, lon;
    double latDeg, lonDeg;
};

// One degree is 600000 units, so 600001 is one degree and one unit. The not-available values 91
// and 181 degrees are converted like any others. The extremes are those of a signed 28-bit field:
// 134217728 = 223 * 600000 + 417728.
const PosRow kPos[] = {
    {"zero", 0, 0, 0.0, 0.0},
    {"54.5 N 10.25 E", 32700000, 6150000, 54.5, 10.25},
    {"south west", -300000, -108000000, -0.5, -180.0},
    {"not available", 54600000, 108600000, 91.0, 181.0},
    {"one unit", 1, -1, 1.0 / 600000, -1.0 / 600000},
    {"degree and remainder", 600001, -1200003, 1.0 + 1.0 / 600000, -2.0 - 3.0 / 600000},
    {"28-bit extremes", -134217728, 134217727, -223 - 417728.0 / 600000, 223 + 417727.0 / 600000},
};

}  // namespace

TEST(AisKit, Pos2ddd)
{
    for (const PosRow &r : kPos) {
        SCOPED_TRACE(r.name);
        // Both start at -1, which no row expects, so an output that pos2ddd left unwritten fails
        // even in the zero row.
        double lat = -1, lon = -1;
        pos2ddd(r.lat, r.lon, &lat, &lon);
        EXPECT_DOUBLE_EQ(r.latDeg, lat);
        EXPECT_DOUBLE_EQ(r.lonDeg, lon);
    }
    // Null outputs must be tolerated; the test passes here if the call returns.
    pos2ddd(1, 1, nullptr, nullptr);
}
