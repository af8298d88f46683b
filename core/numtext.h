/* numtext.h - numbers read and written in one notation, with '.' before the fraction,
 * whatever locale the process runs under.
 *
 * The shell's application object sets the process's locale from the user's environment, and
 * strtod and printf's "%f" follow it: under de_DE or fr_FR "4916.45" reads as 4916 and 0.5 is
 * written "0,5". NMEA fields, the JSON replies and the track rows must not change with the
 * user's language, so the core converts its floating-point numbers only through these two.
 * Integers ("%d", "%lld") are the same in every locale and need neither.
 * Tested by tests/numtext_test.cpp. */
#pragma once

#include <cstddef>

/* strtod in the C locale: leading blanks, a sign, the number as strtod takes it; *end (when
 * end is not null) points behind what was read, at s when nothing was. Never blocks. */
double numRead(const char *s, char **end);

/* snprintf in the C locale: the same return (the length the whole text needs, or negative)
 * and the same truncation, out always terminated when cap > 0. Thread-safe: only the calling
 * thread's locale is switched, for the call. */
int numPrint(char *out, size_t cap, const char *format, ...) __attribute__((format(printf, 3, 4)));
