/* nmeafield.cpp - NMEA 0183 field helpers used by the sentence interpreter, the TCP client
 * and the shell's serial framing. Tested by tests/nmea_test.cpp (NmeaField). */
#include "nmeafield.h"

#include <cstddef>

static bool isStart(char c) { return c == '$' || c == '!'; }

char *find_nmea_start(char *s)
{
    if (s == nullptr)
        return nullptr;
    for (; *s; s++)
        if (isStart(*s))
            return s;
    return nullptr;
}

char *nmea_next_field(char *p)
{
    while (*p && *p != ',' && *p != '*')
        p++;
    return p + 1;
}

int nmea_checksum(char *line, unsigned char *sum)
{
    char *p = find_nmea_start(line);
    if (p == nullptr)
        return 1;
    unsigned char x = 0;
    for (p++; *p; p++) {
        if (*p == '*') {
            *sum = x;
            return 0;
        }
        if (isStart(*p))
            return 2;
        x ^= (unsigned char)*p;
    }
    return 3;
}
