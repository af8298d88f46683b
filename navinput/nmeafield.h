/* nmeafield.h - NMEA 0183 field helpers: sentence start, next field, checksum test. */
#pragma once

/* First '$' or '!' in s, or null. */
char *find_nmea_start(char *s);
/* Just behind the next ',' or '*' at or after p; at the terminating NUL, just behind it.
 * Never null for a non-null p: callers stop at the end of the line themselves. */
char *nmea_next_field(char *p);
/* 0 when line holds a start character and after it a '*' before any further start character
 * and the end; non-zero otherwise. *sum gets the XOR of the bytes between start and '*'. */
int nmea_checksum(char *line, unsigned char *sum);
