/* crc32.h - CRC-32/ISO-HDLC (IEEE 802.3): poly 0x04C11DB7 reflected (0xEDB88320), init and
 * xor-out 0xFFFFFFFF; "123456789" -> CBF43926. Tested by tests/crc32_test.cpp.
 *
 * Both functions work on the bare register: the caller sets it to CRC32_INIT before the first
 * byte and inverts it (~reg) after the last, so a file can be checked piece by piece. */
#pragma once

#include <cstddef>

#define CRC32_INIT 0xFFFFFFFFu

/* Entry i is the register value i after eight reflected shift-and-XOR steps with 0xEDB88320. */
extern const unsigned int poly8_lookup[256];

/* The register after n bytes, one table step per byte; n < 1: unchanged. The reference
 * definition; the downloader uses crc32Update, which gives the same register faster. */
unsigned int ucrc32(unsigned int crc, const unsigned char *bytes, int n);

/* The same register as ucrc32 after n bytes, eight bytes per step (tables derived from
 * poly8_lookup). Any alignment; n 0 leaves the register unchanged. Pure, any thread. */
unsigned int crc32Update(unsigned int crc, const unsigned char *bytes, size_t n);
