/* deviceinfo_test.cpp - the device string from given query outputs (filters, format, the
 * 255-byte cut) and the Linux query layer over a DMI folder. */
#include "deviceinfo.h"
#include "shelltest.h"

#include <QSysInfo>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
struct BuildRow {
    const char *name;
    // The query outputs are std::string, not C strings, because one row holds a NUL byte in the
    // middle, and a plain pointer would lose what follows it.
    std::string serialOut, modelOut;
    const char *os, *host;
    std::string expected;
};
}

TEST(DeviceString, BuildTable)
{
    // Sized around the 255-byte limit: "M||macOS 10.13 |" takes 16 bytes, so a 238-byte host plus
    // the closing bar makes exactly 255, and 239 makes 256, which costs the bar. With 300 the host
    // itself is cut.
    const std::string host238(238, 'h'), host239(239, 'h'), host300(300, 'h');
    const BuildRow rows[] = {
        {"quotes and angle brackets", "\"A1B2C3\"\n", "<\"Model1,2\">\n", "macOS 10.13", "boat",
         "M|A1B2C3|macOS 10.13 Model1,2|boat|"},
        {"blanks and underscore in model", "", "Model 1,2_b", "macOS 10.13", "boat", "M||macOS 10.13 Model1,2b|boat|"},
        {"both outputs empty", "", "", "macOS 10.13", "boat", "M||macOS 10.13 |boat|"},
        {"serial keeps letters and digits only", "AB-12 .,_|x\r\n", "", "os", "h", "M|AB12x|os |h|"},
        {"model keeps comma dot minus", "", "a|b\\c\"d e.f-g,h", "os", "h", "M||os abcde.f-g,h|h|"},
        {"non-ASCII dropped", "\xC3\x9C" "1\xE2\x82\xAC" "2", "Mod\xC3\xA9l", "os", "h", "M|12|os Modl|h|"},
        {"output ends at NUL", std::string("S1\0S2", 5), std::string("M1\0M2", 5), "os", "h", "M|S1|os M1|h|"},
        {"host and os taken as they are", "", "", "Debian GNU/Linux 12 (bookworm)", "my|boat",
         "M||Debian GNU/Linux 12 (bookworm) |my|boat|"},
        {"exactly 255 bytes kept whole", "", "", "macOS 10.13", host238.c_str(), "M||macOS 10.13 |" + host238 + "|"},
        {"256 bytes lose the last bar", "", "", "macOS 10.13", host239.c_str(), "M||macOS 10.13 |" + host239},
        {"long host cut at 255", "", "", "macOS 10.13", host300.c_str(), ("M||macOS 10.13 |" + host300).substr(0, 255)},
    };
    for (const BuildRow &r : rows) {
        SCOPED_TRACE(r.name);
        char out[DEVICE_STRING_SIZE];
        // Filled with non-zero bytes so that a missing terminator shows up as trailing x's instead
        // of being hidden by zeros already in the buffer.
        memset(out, 'x', sizeof out);
        // Lengths are passed explicitly so that the bytes after an embedded NUL reach the builder,
        // which has to stop there itself.
        deviceStringBuild(out, QByteArray(r.serialOut.data(), (int)r.serialOut.size()),
                          QByteArray(r.modelOut.data(), (int)r.modelOut.size()), QString::fromUtf8(r.os),
                          QString::fromUtf8(r.host));
        EXPECT_EQ(r.expected, std::string(out));
        EXPECT_LE(strlen(out), 255u);
    }
}

TEST(DeviceString, DmiFolderFiltered)
{
    TempDir dir;
    writeFile(dir.file("product_serial"), "PF-1X 2Y3\n");
    writeFile(dir.file("product_name"), "Model 1,2_b\n");
    QByteArray serial, model;
    deviceQueryDmi(QString::fromStdString(dir.path()), serial, model);
    char out[DEVICE_STRING_SIZE];
    deviceStringBuild(out, serial, model, "Linux 6", "boat");
    EXPECT_STREQ("M|PF1X2Y3|Linux 6 Model1,2b|boat|", out);
}

TEST(DeviceString, DmiMissingOrLongFiles)
{
    // Non-empty beforehand, so the checks show that a missing folder clears both outputs rather
    // than leaving old values.
    QByteArray serial = "stale", model = "stale";
    deviceQueryDmi("/nonexistent/dmi", serial, model);
    EXPECT_TRUE(serial.isEmpty());
    EXPECT_TRUE(model.isEmpty());

    TempDir dir;
    // Only the model file exists here: its 5000 bytes must be read up to DEVICE_STRING_SIZE, and
    // the absent serial must not prevent that.
    writeFile(dir.file("product_name"), std::string(5000, 'M'));
    deviceQueryDmi(QString::fromStdString(dir.path()), serial, model);
    EXPECT_TRUE(serial.isEmpty());
    EXPECT_EQ(DEVICE_STRING_SIZE, model.size());
}

/* The machine's own string: five pieces, the host name in the fourth, within 255 bytes. */
TEST(DeviceString, ThisMachine)
{
    char out[DEVICE_STRING_SIZE];
    deviceString(out);
    std::string s(out);
    ASSERT_LE(s.size(), 255u);
    std::string host = QSysInfo::machineHostName().toStdString();
    std::string os = QSysInfo::prettyProductName().toStdString();
    // At 255 bytes the end may have been cut off, so the pieces are compared only in shorter
    // strings.
    if (s.size() < 255) {
        ASSERT_EQ("M|", s.substr(0, 2));
        // Taken from the end by length, since a host name may itself contain bars; for "boat" this
        // compares the last 6 bytes with "|boat|".
        EXPECT_EQ("|" + host + "|", s.substr(s.size() - host.size() - 2));
        EXPECT_NE(std::string::npos, s.find("|" + os + " "));
    }
}
