/* ais_bench.cpp - AIS sentences per second through nmea_update (and through ProcessAIS alone)
 * on a recorded stream, with the page's poll emptying the queue every 1000 sentences, and the
 * heap calls made per sentence once the queue's areas have grown. Run by bench/ais_bench.sh,
 * which times gpsdecode on the same file in the same run.
 *   ais_bench <stream file> <passes> */
#include "core/appstate.h"
#include "core/buff.h"
#include "navinput/ais.h"
#include "navinput/nmea.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* Heap calls, counted by wrapping glibc's allocator for this program. */
static unsigned long heapCalls;
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) { __atomic_add_fetch(&heapCalls, 1, __ATOMIC_RELAXED); return __libc_malloc(n); }
extern "C" void *calloc(size_t n, size_t m) { __atomic_add_fetch(&heapCalls, 1, __ATOMIC_RELAXED); return __libc_calloc(n, m); }
extern "C" void *realloc(void *p, size_t n) { __atomic_add_fetch(&heapCalls, 1, __ATOMIC_RELAXED); return __libc_realloc(p, n); }

/* One pass over the lines; returns the seconds taken. */
static double pass(std::vector<char *> &lines, void (*feed)(char *), Buff *reply, size_t *bytesOut)
{
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < lines.size(); i++) {
        feed(lines[i]);
        if (i % 1000 == 999) {
            buffReset(reply);
            getAisData(reply);
            *bytesOut += (size_t)reply->length;
        }
    }
    buffReset(reply);
    getAisData(reply);
    *bytesOut += (size_t)reply->length;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void feedProcessAis(char *line)
{
    ProcessAIS(line);
    if (line[5] == 'O')
        ProcessAOS(line);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <stream file> <passes>\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "r");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    int passes = atoi(argv[2]);

    std::vector<char> store(text.begin(), text.end());
    store.push_back('\0');
    std::vector<char *> lines;
    for (char *p = store.data(); *p;) {
        char *e = strchr(p, '\n');
        if (e != nullptr)
            *e = '\0';
        if (*p == '!')
            lines.push_back(p);
        if (e == nullptr)
            break;
        p = e + 1;
    }

    nmea_init();
    appSet(&twApp.running, 1);
    Buff reply{};
    size_t bytes = 0;
    unsigned long warm0 = __atomic_load_n(&heapCalls, __ATOMIC_RELAXED);
    pass(lines, nmea_update, &reply, &bytes);   /* warm-up: the queue and reply areas grow */
    printf("warm-up pass: %zu sentences, %lu heap calls (the queue's and the reply's areas growing)\n",
           lines.size(), __atomic_load_n(&heapCalls, __ATOMIC_RELAXED) - warm0);

    struct Run {
        const char *name;
        void (*feed)(char *);
    } runs[] = {{"nmea_update", nmea_update}, {"ProcessAIS", feedProcessAis}};
    for (const Run &r : runs) {
        double secs = 0;
        bytes = 0;
        unsigned long calls0 = __atomic_load_n(&heapCalls, __ATOMIC_RELAXED);
        for (int i = 0; i < passes; i++)
            secs += pass(lines, r.feed, &reply, &bytes);
        unsigned long calls = __atomic_load_n(&heapCalls, __ATOMIC_RELAXED) - calls0;
        double n = (double)lines.size() * passes;
        printf("%-12s %10.0f sentences/s  (%.0f sentences in %.3f s, %zu bytes of host-state ais members, "
               "%lu heap calls = %.6f per sentence)\n",
               r.name, n / secs, n, secs, bytes, calls, (double)calls / n);
    }
    buffFree(&reply);
    return 0;
}
