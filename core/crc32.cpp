/* crc32.cpp - the CRC-32 of packs: the byte table poly8_lookup, the one-byte-a-step reference
 * ucrc32, and crc32Update, the fast form the downloader and "/getcrc32/" use.
 *
 * The downloader checks a whole pack while it arrives, so the CRC has to keep up with a
 * loopback transfer; one table step per byte manages about a quarter of that. crc32Update
 * folds 64 bytes a step with carry-less multiplication where the processor has it, else
 * takes eight bytes a step with seven more tables derived from the first. Both give exactly
 * the register of the byte loop.
 * Tested by tests/crc32_test.cpp (known answers, zlib's crc32, every length and alignment). */
#include "crc32.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CRC32_HAVE_CLMUL 1
#endif

#define CRC32_POLY 0xEDB88320u  /* 0x04C11DB7 bit-reversed */
#define CRC32_SLICES 8          /* bytes per step of crc32Update */

/* ---------------------------------------------------------------- tables */

static constexpr unsigned int crcEntry(unsigned int i)
{
    for (int bit = 0; bit < 8; bit++)
        i = (i & 1u) ? (i >> 1) ^ CRC32_POLY : i >> 1;
    return i;
}

#define CRC_E4(n) crcEntry(n), crcEntry(n + 1), crcEntry(n + 2), crcEntry(n + 3)
#define CRC_E16(n) CRC_E4(n), CRC_E4(n + 4), CRC_E4(n + 8), CRC_E4(n + 12)
#define CRC_E64(n) CRC_E16(n), CRC_E16(n + 16), CRC_E16(n + 32), CRC_E16(n + 48)

const unsigned int poly8_lookup[256] = {CRC_E64(0), CRC_E64(64), CRC_E64(128), CRC_E64(192)};

namespace {
/* slice[k][i]: the register i after k + 1 zero-extended table steps, i.e. the effect of the
 * byte i followed by k zero bytes. slice[0] is poly8_lookup. */
struct SliceTables {
    uint32_t slice[CRC32_SLICES][256];
};
}

static constexpr SliceTables makeSlices()
{
    SliceTables t{};
    for (unsigned int i = 0; i < 256; i++)
        t.slice[0][i] = crcEntry(i);
    for (int k = 1; k < CRC32_SLICES; k++)
        for (unsigned int i = 0; i < 256; i++) {
            uint32_t prev = t.slice[k - 1][i];
            t.slice[k][i] = (prev >> 8) ^ t.slice[0][prev & 0xFFu];
        }
    return t;
}

static constexpr SliceTables kSlices = makeSlices();

/* ---------------------------------------------------------------- eight bytes a step */

static uint32_t sliceUpdate(uint32_t reg, const unsigned char *bytes, size_t n)
{
    const uint32_t (*s)[256] = kSlices.slice;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* The first four bytes are folded into the register, then each of the eight bytes looks
     * up the slice of how many bytes follow it in the step. */
    while (n >= CRC32_SLICES) {
        uint32_t lo, hi;
        memcpy(&lo, bytes, 4);
        memcpy(&hi, bytes + 4, 4);
        lo ^= reg;
        reg = s[7][lo & 0xFFu] ^ s[6][(lo >> 8) & 0xFFu] ^ s[5][(lo >> 16) & 0xFFu] ^ s[4][lo >> 24] ^
              s[3][hi & 0xFFu] ^ s[2][(hi >> 8) & 0xFFu] ^ s[1][(hi >> 16) & 0xFFu] ^ s[0][hi >> 24];
        bytes += CRC32_SLICES;
        n -= CRC32_SLICES;
    }
#endif
    for (; n > 0; n--, bytes++)
        reg = (reg >> 8) ^ s[0][(reg ^ *bytes) & 0xFFu];
    return reg;
}

/* ---------------------------------------------------------------- folding */

#ifdef CRC32_HAVE_CLMUL
/* Folding keeps a 128-bit remainder of the message so far (congruent modulo the polynomial
 * P = 0x104C11DB7) and moves it forward over the next bytes with two carry-less products,
 * without dividing. Loaded little-endian, bit i of a 128-bit chunk is the coefficient of
 * x^(127-i): the low 64-bit lane is the chunk's high part H, the high lane its low part L.
 * Moving the chunk D bits on means H*x^(D+64) + L*x^D. A lane times a constant c stored
 * bit-reversed in 64 bits yields the product shifted one degree up, so the constants are
 * x^(D+63) mod P and x^(D-1) mod P, each bit-reversed in 64 bits. At the end the remainder
 * is 16 ordinary message bytes for a zero register, which the table loop finishes. */

/* x^n mod P, plain bit order (bit d is the coefficient of x^d). */
static constexpr uint64_t xPowMod(int n)
{
    uint64_t r = 1;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x104C11DB7ull;
    }
    return r;
}

static constexpr uint64_t reverse64(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 64; i++)
        if (v & (1ull << i))
            r |= 1ull << (63 - i);
    return r;
}

/* Constants for moving a chunk on by bits: {low lane, high lane}. */
struct FoldPair {
    uint64_t lo, hi;
};
static constexpr FoldPair foldBy(int bits) { return {reverse64(xPowMod(bits + 63)), reverse64(xPowMod(bits - 1))}; }

static constexpr FoldPair kFold128 = foldBy(128);
static constexpr FoldPair kFold512 = foldBy(512);

#define CRC32_FOLD_BLOCK 64 /* four 16-byte lanes folded side by side */

__attribute__((target("pclmul,sse2"))) static inline __m128i foldStep(__m128i r, __m128i k, __m128i next)
{
    __m128i a = _mm_clmulepi64_si128(r, k, 0x00); /* high part H (low lane) times its constant */
    __m128i b = _mm_clmulepi64_si128(r, k, 0x11); /* low part L (high lane) times its constant */
    return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

/* n >= CRC32_FOLD_BLOCK. Returns the register after the whole multiple of 16 bytes that it
 * consumed; *used says how many. */
__attribute__((target("pclmul,sse2"))) static uint32_t foldUpdate(uint32_t reg, const unsigned char *p, size_t n,
                                                                 size_t *used)
{
    const __m128i k512 = _mm_set_epi64x((long long)kFold512.hi, (long long)kFold512.lo);
    const __m128i k128 = _mm_set_epi64x((long long)kFold128.hi, (long long)kFold128.lo);
    /* The register joins the first four message bytes, as the table loop's step does. */
    __m128i r0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), _mm_cvtsi32_si128((int)reg));
    __m128i r1 = _mm_loadu_si128((const __m128i *)(p + 16));
    __m128i r2 = _mm_loadu_si128((const __m128i *)(p + 32));
    __m128i r3 = _mm_loadu_si128((const __m128i *)(p + 48));
    size_t at = CRC32_FOLD_BLOCK;
    for (; n - at >= CRC32_FOLD_BLOCK; at += CRC32_FOLD_BLOCK) {
        r0 = foldStep(r0, k512, _mm_loadu_si128((const __m128i *)(p + at)));
        r1 = foldStep(r1, k512, _mm_loadu_si128((const __m128i *)(p + at + 16)));
        r2 = foldStep(r2, k512, _mm_loadu_si128((const __m128i *)(p + at + 32)));
        r3 = foldStep(r3, k512, _mm_loadu_si128((const __m128i *)(p + at + 48)));
    }
    __m128i r = foldStep(r0, k128, r1);
    r = foldStep(r, k128, r2);
    r = foldStep(r, k128, r3);
    for (; n - at >= 16; at += 16)
        r = foldStep(r, k128, _mm_loadu_si128((const __m128i *)(p + at)));
    unsigned char rest[16];
    _mm_storeu_si128((__m128i *)rest, r);
    *used = at;
    return sliceUpdate(0, rest, sizeof rest);
}

static int haveClmul()
{
    static const int have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return have;
}
#endif

/* ---------------------------------------------------------------- public */

unsigned int ucrc32(unsigned int crc, const unsigned char *bytes, int n)
{
    for (int i = 0; i < n; i++)
        crc = (crc >> 8) ^ poly8_lookup[(crc ^ bytes[i]) & 0xFFu];
    return crc;
}

unsigned int crc32Update(unsigned int crc, const unsigned char *bytes, size_t n)
{
    uint32_t reg = crc;
#ifdef CRC32_HAVE_CLMUL
    if (n >= CRC32_FOLD_BLOCK && haveClmul()) {
        size_t used = 0;
        reg = foldUpdate(reg, bytes, n, &used);
        bytes += used;
        n -= used;
    }
#endif
    return sliceUpdate(reg, bytes, n);
}
