/* serialframe_test.cpp - line framing of serial arrivals: the CR rule, the 200-byte buffer,
 * the start-and-star test before the interpreter, arrivals cut anywhere. */
#include "serialframe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

static std::vector<std::string> handedOver;

/* Stands in for nmea_update: records the line as the interpreter would see it (to its NUL). */
static void captureLine(char *line) { handedOver.push_back(line); }

namespace {
struct FrameRow {
    const char *name;
    std::string before;                /* buffer content before the first arrival */
    std::vector<std::string> arrivals; /* in order */
    std::vector<std::string> lines;    /* what reaches the interpreter */
    std::string after;                 /* buffer content after the last arrival */
};
}

static std::string bytes(const char *s, size_t n) { return std::string(s, n); }

TEST(SerialFrame, Arrivals)
{
    const std::string rmc = "$GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*68";
    const std::string line198 = "$" + std::string(194, 'A') + "*00"; /* + CR LF = 200 bytes */
    const std::string line199 = "$" + std::string(195, 'A') + "*00"; /* + CR LF = 201 bytes */
    const FrameRow rows[] = {
        {"CR LF end", "", {rmc + "\r\n"}, {rmc}, ""},
        {"bare line feed loses the last byte", "", {rmc + "\n"}, {rmc.substr(0, rmc.size() - 1)}, ""},
        {"line feed first, then a sentence", "", {"\n" + rmc + "\r\n"}, {rmc}, ""},
        {"CR LF alone", "", {"\r\n"}, {}, ""},
        {"no star dropped", "", {"$GPRMC,1,2,3\r\n"}, {}, ""},
        {"wrong checksum digits handed over", "", {"$GPRMC,1*00\r\n"}, {"$GPRMC,1*00"}, ""},
        {"bytes before the start character", "", {"\x01junk$GPRMC,1*6A\r\n"}, {"\x01junk$GPRMC,1*6A"}, ""},
        {"AIS sentence", "", {"!AIVDM,1,1,,B,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24\r\n"},
         {"!AIVDM,1,1,,B,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24"}, ""},
        {"no start character", "", {"GPRMC,1*6A\r\n"}, {}, ""},
        {"second start before the star", "", {"$GP$RMC*00\r\n"}, {}, ""},
        {"sentence split over arrivals", "", {"$GPRM", "C,1*6A\r", "\n"}, {"$GPRMC,1*6A"}, ""},
        {"two lines and a start", "", {"$A*00\r\n$B*01\r\n$C,1"}, {"$A*00", "$B*01"}, "$C,1"},
        {"rest completed by the next arrival", "$GPGGA,1", {",2*33\r\n"}, {"$GPGGA,1,2*33"}, ""},
        {"150 bytes then 60: all dropped", std::string(150, 'x'), {std::string(45, 'y') + "\r\n" + "$GPRMC,1*6A\r\n"}, {}, ""},
        {"exactly 200 bytes framed", "", {line198 + "\r\n"}, {line198}, ""},
        {"201 bytes emptied", "", {line199 + "\r\n"}, {}, ""},
        {"200 bytes across arrivals", line198.substr(0, 100), {line198.substr(100) + "\r\n"}, {line198}, ""},
        {"NUL ends the line before the star", "", {bytes("$GP\0RMC*00\r\n", 12)}, {}, ""},
        {"NUL after the star", "", {bytes("$GP*00\0junk\r\n", 13)}, {"$GP*00"}, ""},
        {"empty arrival", "$GP", {""}, {}, "$GP"},
    };
    for (const FrameRow &r : rows) {
        SCOPED_TRACE(r.name);
        handedOver.clear();
        QByteArray buffer(r.before.data(), (int)r.before.size());
        for (const std::string &a : r.arrivals)
            serialFrameLines(buffer, QByteArray(a.data(), (int)a.size()), captureLine);
        EXPECT_EQ(r.lines, handedOver);
        EXPECT_EQ(r.after, buffer.toStdString());
        EXPECT_LE(buffer.size(), SERIAL_MAX_BUFFER);
    }
}

/* A good sentence cut into two arrivals at every byte, then fed a byte at a time: always
 * exactly the one line, nothing left over. */
TEST(SerialFrame, CutAtEveryByte)
{
    const std::string line = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    const std::string wire = line + "\r\n";
    for (size_t cut = 0; cut <= wire.size(); cut++) {
        SCOPED_TRACE(cut);
        handedOver.clear();
        QByteArray buffer;
        serialFrameLines(buffer, QByteArray(wire.data(), (int)cut), captureLine);
        serialFrameLines(buffer, QByteArray(wire.data() + cut, (int)(wire.size() - cut)), captureLine);
        ASSERT_EQ(std::vector<std::string>{line}, handedOver);
        EXPECT_TRUE(buffer.isEmpty());
    }
    handedOver.clear();
    QByteArray buffer;
    for (char c : wire)
        serialFrameLines(buffer, QByteArray(1, c), captureLine);
    EXPECT_EQ(std::vector<std::string>{line}, handedOver);
}

/* A device that ends lines with CR alone never yields a line; its bytes are dropped each time
 * the buffer passes the cap, and the buffer never grows past it. */
TEST(SerialFrame, CarriageReturnOnlyDevice)
{
    handedOver.clear();
    QByteArray buffer;
    for (int i = 0; i < 50; i++) {
        serialFrameLines(buffer, "$GPRMC,1,2,3*00\r", captureLine);
        ASSERT_LE(buffer.size(), SERIAL_MAX_BUFFER);
    }
    EXPECT_TRUE(handedOver.empty());
}
