/* corerun.cpp - runs the core without the desktop shell, for tests and benchmarks:
 * corerun <data folder> [port] [key]. With a key, only requests that carry it in the
 * request-key header are served, as in the program. Prints "listening on 127.0.0.1:<port>"
 * once the server listens and runs until killed or until "/quit!" ends the server.
 * TW_TRIP_BUSY_MS in the environment replaces the trip database's busy time-out, so a test
 * can outlast it with a short lock. */
#include "core/appstate.h"
#include "core/httpd.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: corerun <data folder> [port] [key]\n");
        return 2;
    }
    /* The user's locale from the environment, as the program's toolkit sets it: the core's
     * numbers must not follow it. */
    setlocale(LC_ALL, "");
    appFillRecord("en", "C|corerun|||", argv[1], "tidewisp");
    if (argc >= 3)
        twApp.port = atoi(argv[2]);
    if (argc == 4 && httpdSetRequestKey(argv[3]) != 0) {
        fprintf(stderr, "corerun: key longer than %d bytes\n", HTTPD_KEY_MAX);
        return 2;
    }
    if (const char *busy = getenv("TW_TRIP_BUSY_MS"))
        appSetTripBusyMs(atoi(busy));
    start_server(0);
    if (appGet(&httpd_running) == 0)
        return 1;
    printf("listening on 127.0.0.1:%d\n", twApp.port);
    fflush(stdout);
    while (appGet(&httpd_done) == 0)
        usleep(100000);
    /* The connection accepted last after "/quit!" still gets its request served; idle
     * keep-alive connections would hold us for their whole time-out, so wait a little only. */
    for (int waited = 0; appGet(&httpd_connections) > 0 && waited < 30; waited++)
        usleep(100000);
    return 0;
}
