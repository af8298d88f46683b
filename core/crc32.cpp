/* crc32.cpp - placeholder until the CRC-32 lands. */
#include "crc32.h"

const unsigned int poly8_lookup[256] = {0};
unsigned int ucrc32(unsigned int crc, const unsigned char *, int) { return crc; }
