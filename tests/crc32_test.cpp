/* crc32_test.cpp - the CRC-32 of packs: the table against its definition, published known
 * answers, and both register functions against zlib's crc32 for every length and alignment
 * around the fast path's block sizes and for data fed in pieces. */
#include "core/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

static unsigned int crcOf(const std::string &s)
{
    return ~crc32Update(CRC32_INIT, (const unsigned char *)s.data(), s.size());
}

static unsigned int zlibOf(const unsigned char *p, size_t n) { return (unsigned int)crc32(0L, p, (uInt)n); }

static std::vector<unsigned char> noise(size_t n, unsigned int seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (unsigned char)(seed >> 16);
    }
    return v;
}

TEST(Crc32, TableFollowsFromThePolynomial)
{
    for (unsigned int i = 0; i < 256; i++) {
        unsigned int r = i;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        ASSERT_EQ(r, poly8_lookup[i]) << "entry " << i;
    }
    EXPECT_EQ(0x77073096u, poly8_lookup[1]);
    EXPECT_EQ(0x2D02EF8Du, poly8_lookup[255]);
}

TEST(Crc32, KnownAnswers)
{
    struct Row {
        const char *name;
        std::string text;
        unsigned int crc;
    };
    const Row rows[] = {
        {"empty", "", 0x00000000u},
        {"check string", "123456789", 0xCBF43926u},
        {"one letter", "a", 0xE8B7BE43u},
        {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"one zero byte", std::string(1, '\0'), 0xD202EF8Du},
        {"32 zero bytes", std::string(32, '\0'), 0x190A55ADu},
        {"32 0xFF bytes", std::string(32, '\xff'), 0xFF6CAB0Bu},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.crc, crcOf(r.text));
        EXPECT_EQ(r.crc, ~ucrc32(CRC32_INIT, (const unsigned char *)r.text.data(), (int)r.text.size()));
    }
}

TEST(Crc32, UcrcLeavesTheRegisterForNoBytes)
{
    const unsigned char b[1] = {0x55};
    EXPECT_EQ(0x12345678u, ucrc32(0x12345678u, b, 0));
    EXPECT_EQ(0x12345678u, ucrc32(0x12345678u, b, -4));
    EXPECT_EQ(0x12345678u, crc32Update(0x12345678u, b, 0));
}

/* The fast path takes 64-byte blocks and 16-byte steps after an unaligned start: every
 * length up to a few blocks at every alignment, from any starting register. */
TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment)
{
    std::vector<unsigned char> data = noise(600, 7);
    for (size_t align = 0; align < 16; align++)
        for (size_t n = 0; n + align <= data.size(); n++) {
            const unsigned char *p = data.data() + align;
            unsigned int want = zlibOf(p, n);
            ASSERT_EQ(want, ~crc32Update(CRC32_INIT, p, n)) << "align " << align << " length " << n;
            ASSERT_EQ(want, ~ucrc32(CRC32_INIT, p, (int)n)) << "align " << align << " length " << n;
        }
}

TEST(Crc32, PiecesGiveTheRegisterOfTheWhole)
{
    std::vector<unsigned char> data = noise(3 * 65536 + 1234, 99);
    unsigned int whole = zlibOf(data.data(), data.size());
    const size_t pieces[] = {1, 7, 63, 64, 65, 1000, 8192, 65536, 100000};
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        unsigned int reg = CRC32_INIT;
        for (size_t at = 0; at < data.size(); at += piece) {
            size_t n = std::min(piece, data.size() - at);
            reg = crc32Update(reg, data.data() + at, n);
        }
        EXPECT_EQ(whole, ~reg);
        /* the register carries over between the two functions */
        unsigned int mixed = ucrc32(CRC32_INIT, data.data(), 5);
        mixed = crc32Update(mixed, data.data() + 5, data.size() - 5);
        EXPECT_EQ(whole, ~mixed);
    }
}

TEST(Crc32, LargeBufferMatchesZlib)
{
    std::vector<unsigned char> data = noise(4 << 20, 2024);
    EXPECT_EQ(zlibOf(data.data(), data.size()), ~crc32Update(CRC32_INIT, data.data(), data.size()));
}
