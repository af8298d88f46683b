/* crc32.h - CRC-32/ISO-HDLC (IEEE 802.3): poly 0x04C11DB7 reflected (0xEDB88320), init and
 * xor-out 0xFFFFFFFF; "123456789" -> CBF43926. Tested by tests/crc32_test.cpp. */
#pragma once

extern const unsigned int poly8_lookup[256];
/* The register after n bytes (no initial setting, no final inversion); n < 1: unchanged. */
unsigned int ucrc32(unsigned int crc, const unsigned char *bytes, int n);
