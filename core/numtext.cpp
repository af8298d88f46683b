/* numtext.cpp - strtod and snprintf under a "C" locale object of our own, so that the
 * process's locale (set by the shell's toolkit from the environment) never reaches the
 * core's numbers. Tested by tests/numtext_test.cpp. */
#include "numtext.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

/* The C locale as an object, made once (thread-safe) and kept for the process's life. Null
 * only when the system could not allocate it; the calls then fall back on the process's
 * locale, which is the C locale unless a toolkit changed it. */
static locale_t cLocale(void)
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

double numRead(const char *s, char **end)
{
    locale_t c = cLocale();
    return c ? strtod_l(s, end, c) : strtod(s, end);
}

int numPrint(char *out, size_t cap, const char *format, ...)
{
    locale_t c = cLocale();
    locale_t was = c ? uselocale(c) : (locale_t)0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, cap, format, args);
    va_end(args);
    if (c)
        uselocale(was);
    return n;
}
