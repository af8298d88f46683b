/* download_bench.cpp - throughput of the pack downloader next to curl, both fetching the same
 * pack from the same loopback publisher stand-in in the same run, plain HTTP and TLS.
 *
 * The downloader runs its real thread body (resume check, 64 KiB blocks into the partial
 * file, CRC-32 carried along, fsync, rename over the pack); curl writes the same bytes to a
 * file, once as it is and once followed by an fsync of that file: the downloader syncs a
 * pack before it installs it, so on a disk it goes no faster than the disk. Rounds
 * alternate; the best and the median round are reported. DLBENCH_DIR names where the files
 * go (default /tmp; /dev/shm leaves the disk out).
 * Run by hand: bench/download_bench.sh [size MB] [rounds]. */
#include "core/appstate.h"
#include "core/download.h"
#include "tests/publisher_standin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static long fileSize(const std::string &f)
{
    struct stat st;
    return stat(f.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

static void writeText(const std::string &file, const std::string &text)
{
    FILE *f = fopen(file.c_str(), "wb");
    if (f != nullptr) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

/* One download through the thread body; returns seconds, or -1 when it failed. */
static double runDownloader(const std::string &dir, size_t size, unsigned int crc)
{
    std::string pack = dir + "/A000005.tilecask";
    remove(pack.c_str());
    snprintf(twApp.dlParam, sizeof twApp.dlParam, "5 1 %zu %08x", size, crc);
    appSet(&twApp.dlState, 1);
    double t0 = now();
    download(nullptr);
    double t = now() - t0;
    if (appGet(&twApp.dlError) != 0 || fileSize(pack) != (long)size) {
        fprintf(stderr, "downloader failed: e=%d\n", appGet(&twApp.dlError));
        return -1;
    }
    return t;
}

/* sync: fsync curl's file as well before the clock stops, as the downloader does before it
 * installs a pack. */
static double runCurl(const std::string &dir, const std::string &url, const std::string &extra, size_t size, bool sync)
{
    std::string out = dir + "/curl.out";
    remove(out.c_str());
    std::string cmd = "curl -s " + extra + " -o '" + out + "' '" + url + "'";
    double t0 = now();
    int rc = system(cmd.c_str());
    if (sync) {
        int fd = open(out.c_str(), O_RDONLY);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    double t = now() - t0;
    if (rc != 0 || fileSize(out) != (long)size) {
        fprintf(stderr, "curl failed: %d\n", rc);
        return -1;
    }
    return t;
}

static void report(const char *what, std::vector<double> &times, size_t size)
{
    std::sort(times.begin(), times.end());
    double mb = (double)size / 1e6;
    printf("  %-12s best %7.1f MB/s   median %7.1f MB/s\n", what, mb / times.front(), mb / times[times.size() / 2]);
}

static int bench(const char *name, bool tls, const std::string &dir, const std::string &bytes, int rounds)
{
    TestCa ca("IP:127.0.0.1");
    SSL_CTX *server = tls ? ca.serverContext() : nullptr;
    std::string caPem = dir + "/ca.pem";
    if (tls && !ca.writeCaPem(caPem))
        return 1;
    PublisherStandin s(bytes, server);
    int port = s.start();
    if (port <= 0)
        return 1;
    std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    writeText(dir + "/publisher.key", base);
    writeText(dir + "/publisher-ca.key", tls ? caPem : "");
    unsigned int crc = (unsigned int)crc32(0L, (const Bytef *)bytes.data(), (uInt)bytes.size());
    std::string url = base + "/ajax3.php?download=5&v=1&p=0&u=0";
    std::string extra = tls ? "--cacert '" + caPem + "'" : "";
    std::vector<double> ours, theirs, theirsSynced;
    for (int i = 0; i < rounds; i++) {
        double a = runDownloader(dir, bytes.size(), crc);
        double b = runCurl(dir, url, extra, bytes.size(), false);
        double c = runCurl(dir, url, extra, bytes.size(), true);
        if (a < 0 || b < 0 || c < 0)
            return 1;
        ours.push_back(a);
        theirs.push_back(b);
        theirsSynced.push_back(c);
    }
    printf("%s, %zu bytes, %d rounds\n", name, bytes.size(), rounds);
    report("downloader", ours, bytes.size());
    report("curl", theirs, bytes.size());
    report("curl+fsync", theirsSynced, bytes.size());
    size_t mid = ours.size() / 2;
    printf("  downloader / curl (medians): %.0f%%, / curl+fsync: %.0f%%\n", 100.0 * theirs[mid] / ours[mid],
           100.0 * theirsSynced[mid] / ours[mid]);
    s.stop();
    SSL_CTX_free(server);
    return 0;
}

int main(int argc, char **argv)
{
    size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 200;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    /* DLBENCH_DIR: where both write (default /tmp; /dev/shm leaves the disk out) */
    const char *parent = getenv("DLBENCH_DIR");
    std::string tmpl = std::string(parent ? parent : "/tmp") + "/dlbench.XXXXXX";
    const char *dir = mkdtemp(tmpl.data());
    if (dir == nullptr)
        return 1;
    appFillRecord("en", "bench", dir, "tidewisp");
    std::string bytes(mb * 1000 * 1000, '\0');
    unsigned int seed = 1;
    for (char &c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = (char)(seed >> 24);
    }
    int rc = bench("plain HTTP", false, dir, bytes, rounds);
    if (rc == 0)
        rc = bench("TLS", true, dir, bytes, rounds);
    std::string clean = std::string("rm -rf '") + dir + "'";
    if (system(clean.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    return rc;
}
