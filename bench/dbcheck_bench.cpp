/* dbcheck_bench.cpp - the cost of the start-up checks, run by hand:
 *   cmake -S . -B build-bench -DTW_SHELL=OFF -DTW_BENCH=ON -DCMAKE_BUILD_TYPE=Release
 *   cmake --build build-bench -j4 --target dbcheck_bench && build-bench/bench/dbcheck_bench [pack files]
 * 1. dbcheckPack of a 5 MB chart pack (500 tiles of 10 KB, the shipped overview pack's size),
 *    from the page cache and, with the file's cached pages dropped before each run, from disk;
 * 2. dbcheckFile of a trip database of 5,000 and of 50,000 track rows;
 * 3. tripRescueIfDamaged of a 5,000-row trip database with 4 KB of random bytes in its
 *    middle: the check, the copy of what reads back and the renames.
 * 4. dbcheckPack of the pack files named on the command line (the shipped ones are
 *    build/tools/packs/A000001.tilecask and A000002.tilecask).
 * Every start pays 1 (or 4) twice (two packs, the application pack much smaller) and 2 once; 3 only
 * after damage. Files are made in a fresh folder under /tmp. */
#include "core/dbcheck.h"
#include "core/triprescue.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string folder()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/dbcheckbench.XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return path;
}

void run(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(file.c_str(), &db);
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", file.c_str(), err);
        exit(1);
    }
    sqlite3_close(db);
}

std::string chartPack()
{
    static std::string file = [] {
        std::string f = folder() + "/A000002.tilecask";
        run(f, "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
               "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT); CREATE INDEX i_kv_lk ON kvt(l,k);"
               "CREATE TABLE gaz (x INTEGER, y INTEGER, c TEXT, r INTEGER, n TEXT); CREATE INDEX i_gaz ON gaz(x);"
               "CREATE TABLE tides (id INTEGER, ts INTEGER, level INTEGER, typ INTEGER);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
               " INSERT INTO tiles SELECT NULL, i, randomblob(10000) FROM n;");
        return f;
    }();
    return file;
}

std::string tripDb(int rows)
{
    std::string f = folder() + "/trip" + std::to_string(rows);
    if (access(f.c_str(), F_OK) != 0) {
        sqlite3 *db = nullptr;
        sqlite3_open(f.c_str(), &db);
        appMakeTripSchema(db);
        sqlite3_close(db);
        run(f, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                   ") INSERT INTO log SELECT i, 1700000000+i*60, 10+i*0.0001, 54+i*0.0001, 1,"
                   " hex(randomblob(90)) FROM n;");
    }
    return f;
}

std::string bytesOf(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeBytes(const std::string &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void dropCache(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

}

static void BM_PackCheckCached(benchmark::State &state)
{
    std::string pack = chartPack();
    for (auto _ : state)
        if (dbcheckPack(pack.c_str(), 2, nullptr, 0) != DBCHECK_OK)
            state.SkipWithError("pack fails");
    state.SetBytesProcessed(state.iterations() * (int64_t)bytesOf(pack).size());
}
BENCHMARK(BM_PackCheckCached)->Unit(benchmark::kMillisecond);

static void BM_PackCheckFromDisk(benchmark::State &state)
{
    std::string pack = chartPack();
    for (auto _ : state) {
        state.PauseTiming();
        dropCache(pack);
        state.ResumeTiming();
        if (dbcheckPack(pack.c_str(), 2, nullptr, 0) != DBCHECK_OK)
            state.SkipWithError("pack fails");
    }
}
BENCHMARK(BM_PackCheckFromDisk)->Unit(benchmark::kMillisecond);

static void BM_TripCheck(benchmark::State &state)
{
    std::string trip = tripDb((int)state.range(0));
    for (auto _ : state)
        if (dbcheckFile(trip.c_str(), 1, nullptr, 0) != DBCHECK_OK)
            state.SkipWithError("trip fails");
}
BENCHMARK(BM_TripCheck)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

static void BM_TripRescue(benchmark::State &state)
{
    std::string damaged = bytesOf(tripDb(5000));
    std::mt19937 random(1);
    for (size_t i = 0; i < 4096; i++)
        damaged[(damaged.size() - 4096) / 2 + i] = (char)(random() & 0xff);
    std::string dir = folder() + "/rescue";
    for (auto _ : state) {
        state.PauseTiming();
        system(("rm -rf '" + dir + "' && mkdir '" + dir + "'").c_str());
        writeBytes(dir + "/tilecask.trip", damaged);
        state.ResumeTiming();
        TripRescue out;
        if (tripRescueIfDamaged(dir.c_str(), 1798551907, &out) != 1)
            state.SkipWithError("no rescue");
        state.counters["rows"] = (double)out.logRows;
    }
}
BENCHMARK(BM_TripRescue)->Unit(benchmark::kMillisecond);

/* Files named on the command line are packs to check as well (the shipped ones: 1 is the
 * application pack, any other name a chart pack), from the page cache. */
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++) {
        std::string file = argv[i];
        int packId = file.find("A000001") != std::string::npos ? 1 : 2;
        benchmark::RegisterBenchmark(("BM_PackCheckFile/" + file).c_str(), [file, packId](benchmark::State &state) {
            for (auto _ : state)
                if (dbcheckPack(file.c_str(), packId, nullptr, 0) != DBCHECK_OK)
                    state.SkipWithError("pack fails");
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
