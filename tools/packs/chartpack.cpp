/* chartpack.cpp - builds the overview chart pack A000002.tilecask at build time.
 *
 *   chartpack --land land-10m.json --lakes lakes.json --cities cities.tsv --out A000002.tilecask
 *             [--maxzoom 6] [--threads 4]
 *
 * The tiles are the world at zoom 0 to maxzoom (every tile of each level, sea included),
 * drawn from the Natural Earth land polygons with the large lakes of OpenStreetMap as water
 * on them, each level drawing the lakes that have water to show inside their shore there
 * (one line a level on stdout says how many); the gazetteer holds the GeoNames places of
 * cities.tsv; the tide table is empty; the kvt documents describe the pack to the page.
 * The pack's layout: tiles (verid, zyx, png) with zyx = z << 40 | y << 20 | x; gaz (x, y in
 * world metres, c the GeoNames class.code, r the rank, n the name); tides; kvt. */
#include "packfile.h"
#include "tilerender.h"
#include "topojson.h"
#include "worldgeom.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

/* World Mercator metres: 2 pi times the sphere radius 6371000.8 m. */
static const double MERC_SPHERE_BASE = 40030178.618589391188160183529977;

static const int PACK_MAX_ZOOM = 6;
/* The pack's version and the date of its history: 2026-12-29 00:00 UTC, the day data/ last
 * changed. Raise it with the next change there; the pack then carries the new date from
 * every clone. */
static const long long CHART_PACK_SOURCE_TIME = 1798502400;
/* The attribution the lakes' licence (ODbL, OpenStreetMap) asks for. */
static const char OSM_CREDIT[] =
    "<a href=\"https://www.openstreetmap.org/copyright\">© OpenStreetMap contributors</a>";
/* Points that move the outline by less than this are dropped (pixels of the tile's level). */
static const double TILE_SIMPLIFY_PX = 0.25;
/* A lake is drawn at a level only where its open water covers 16 of the level's pixels (a
 * 4 x 4 square) and is on average 1.6 px wide, its outline taken to a pixel: below that its
 * shore stroke would fill it, a speck or a squiggle with no water left inside. An island in a
 * lake needs the same area. */
static const LakeLimits LAKE_LIMITS = {16.0, 1.6, 1.0};
/* Rings are clipped this far outside a tile, beyond the reach of the coastline's stroke and
 * its anti-aliasing, so the added clip edges are never seen. */
static const double TILE_MARGIN_PX = 4.0;

static const char *const TILES_TABLE = "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB)";
static const char *const GAZ_TABLE = "CREATE TABLE gaz (x INTEGER, y INTEGER, c TEXT, r INTEGER, n TEXT)";
static const char *const GAZ_INDEX = "CREATE INDEX i_gaz ON gaz(x)";
static const char *const TIDES_TABLE = "CREATE TABLE tides (id INTEGER, ts INTEGER, level INTEGER, typ INTEGER)";
static const char *const TIDES_INDEX = "CREATE UNIQUE INDEX i_tides ON tides(id,ts)";

static long long tileKey(int z, int y, int x)
{
    return ((long long)z << 40) | ((long long)y << 20) | (long long)x;
}

/* Coastline width: thin at the world views, where the whole coast of a continent shares a
 * few pixels, one pixel from zoom 5 on. */
static double coastWidth(int z)
{
    return std::min(1.0, 0.5 + 0.1 * z);
}

struct TileJob {
    int z, x, y;
    std::vector<PlaneRing> rings;
    std::vector<uint8_t> png;
    int rc = 0;
};

/* What one level shows of the lakes: how many, the open water of the smallest and the
 * width of the narrowest. */
struct LakeCount {
    size_t drawn = 0;
    double smallestPx2 = 0;
    double narrowestPx = 0;
};

/* Renders every tile of level z into tiles and counts the lakes it draws into lakes.
 * Returns 0, or -1 with a message on stderr. */
static int renderLevel(const std::vector<PlaneRing> &world, int z, int threads,
                       std::map<long long, std::vector<uint8_t>> &tiles, LakeCount &lakes)
{
    std::vector<PlaneRing> scaled;
    worldScale(world, z, TILE_SIMPLIFY_PX, LAKE_LIMITS, scaled);
    double px2 = std::pow(256.0 * (double)(1 << z), 2);
    std::vector<bool> seen;
    for (const PlaneRing &r : scaled) {
        if (!r.lake || r.island)
            continue;
        if ((size_t)r.lakeNo >= seen.size())
            seen.resize((size_t)r.lakeNo + 1, false);
        if (seen[(size_t)r.lakeNo])
            continue;
        seen[(size_t)r.lakeNo] = true;
        bool firstLake = lakes.drawn == 0;
        lakes.smallestPx2 = firstLake ? r.water * px2 : std::min(lakes.smallestPx2, r.water * px2);
        lakes.narrowestPx = firstLake ? r.widthPx : std::min(lakes.narrowestPx, r.widthPx);
        lakes.drawn++;
    }
    std::vector<TileJob> jobs;
    jobs.reserve((size_t)1 << (2 * z));
    worldTiles(scaled, z, TILE_MARGIN_PX, [&](int x, int y, std::vector<PlaneRing> &rings) {
        jobs.push_back(TileJob{z, x, y, std::move(rings), {}, 0});
    });
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            TileJob &job = jobs[i];
            job.rc = tileRender(job.rings, job.x * 256.0, job.y * 256.0, coastWidth(z), job.png);
            job.rings.clear();
            job.rings.shrink_to_fit();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    for (TileJob &job : jobs) {
        if (job.rc != 0) {
            fprintf(stderr, "chartpack: tile %d/%d/%d failed\n", job.z, job.y, job.x);
            return -1;
        }
        tiles[tileKey(job.z, job.y, job.x)] = std::move(job.png);
    }
    return 0;
}

/* ---------------------------------------------------------------- gazetteer */

struct Place {
    std::string name, code;
    long long population;
    double lon, lat;
};

/* Rank by population on a log scale: 1000 inhabitants 0, ten times more 56 ranks higher, so
 * the largest cities (30 million and up) reach 255. */
static int placeRank(long long population)
{
    if (population < 1000)
        return 0;
    long r = lround(56.0 * log10((double)population / 1000.0));
    return (int)std::max(0L, std::min(255L, r));
}

static bool splitTabs(const std::string &line, std::vector<std::string> &fields)
{
    fields.clear();
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return fields.size() == 5;
}

static int readPlaces(const std::string &path, std::vector<Place> &places)
{
    std::string text;
    if (!packReadFile(path, text)) {
        perror(path.c_str());
        return -1;
    }
    size_t pos = 0;
    int lineNo = 0;
    std::vector<std::string> f;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        lineNo++;
        if (line.empty() || line[0] == '#')
            continue;
        char *stop1 = nullptr, *stop2 = nullptr, *stop3 = nullptr;
        if (!splitTabs(line, f)) {
            fprintf(stderr, "%s:%d: expected 5 fields\n", path.c_str(), lineNo);
            return -1;
        }
        Place p;
        p.name = f[0];
        p.code = f[1];
        p.population = strtoll(f[2].c_str(), &stop1, 10);
        p.lon = strtod(f[3].c_str(), &stop2);
        p.lat = strtod(f[4].c_str(), &stop3);
        if (*stop1 || *stop2 || *stop3 || p.name.empty() || p.code.find('.') == std::string::npos ||
            fabs(p.lon) > 180 || fabs(p.lat) >= WORLD_LAT_LIMIT) {
            fprintf(stderr, "%s:%d: bad place\n", path.c_str(), lineNo);
            return -1;
        }
        places.push_back(std::move(p));
    }
    return 0;
}

static int writeGazetteer(PackFile &pack, const std::vector<Place> &places)
{
    if (packExec(pack, GAZ_TABLE) < 0)
        return -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(pack.db, "INSERT INTO gaz (x,y,c,r,n) VALUES (?,?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return -1;
    int rc = 0;
    for (const Place &p : places) {
        PlanePoint w = worldFromGeo(p.lon, p.lat);
        sqlite3_bind_int64(st, 1, llround(w.x * MERC_SPHERE_BASE));
        sqlite3_bind_int64(st, 2, llround(w.y * MERC_SPHERE_BASE));
        sqlite3_bind_text(st, 3, p.code.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 4, placeRank(p.population));
        sqlite3_bind_text(st, 5, p.name.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "chartpack: gaz: %s\n", sqlite3_errmsg(pack.db));
            rc = -1;
            break;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (rc == 0)
        rc = packExec(pack, GAZ_INDEX);
    return rc;
}

/* ---------------------------------------------------------------- tiles and documents */

static int writeTiles(PackFile &pack, const std::map<long long, std::vector<uint8_t>> &tiles)
{
    if (packExec(pack, TILES_TABLE) < 0)
        return -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(pack.db, "INSERT INTO tiles (verid,zyx,png) VALUES (NULL,?,?)", -1, &st, nullptr) !=
        SQLITE_OK)
        return -1;
    int rc = 0;
    for (const auto &[key, png] : tiles) {
        sqlite3_bind_int64(st, 1, key);
        sqlite3_bind_blob64(st, 2, png.data(), png.size(), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "chartpack: tiles: %s\n", sqlite3_errmsg(pack.db));
            rc = -1;
            break;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return rc;
}

static std::string isoDate(long long t)
{
    time_t tt = (time_t)t;
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d", &tmv);
    return text;
}

static int writeDocuments(PackFile &pack, const std::map<long long, std::vector<uint8_t>> &tiles, int maxZoom,
                          size_t placeCount, long long buildTime)
{
    long long side = llround(MERC_SPHERE_BASE);
    /* Scale of the most detailed level at the equator: metres a pixel over 0.28 mm a pixel. */
    long long scale = llround(MERC_SPHERE_BASE / (256.0 * (double)(1 << maxZoom)) / 0.00028);
    std::string chartlist = "[{\"id\":2,\"name\":\"World overview\",\"scale\":" + std::to_string(scale) +
                            ",\"zmin\":0,\"zmax\":" + std::to_string(maxZoom) + ",\"outline\":[[0,0],[" +
                            std::to_string(side) + ",0],[" + std::to_string(side) + "," + std::to_string(side) +
                            "],[0," + std::to_string(side) + "]]}]";
    std::string avtiles = "{", avtiles2 = "{";
    for (const auto &entry : tiles) {
        const char *sep = avtiles.size() > 1 ? "," : "";
        avtiles += sep + ("\"" + std::to_string(entry.first) + "\":true");
        /* Every tile is drawn edge to edge in opaque colours. */
        avtiles2 += sep + ("\"" + std::to_string(entry.first) + "\":1");
    }
    avtiles += "}";
    avtiles2 += "}";
    std::string levels = "0 to " + std::to_string(maxZoom);
    std::string places = std::to_string(placeCount);
    std::string infoEn =
        "<h3>World overview</h3>"
        "<p>Land, large lakes and coastline of the whole world at zoom levels " + levels + ", for planning and "
        "orientation only: not for navigation.</p>"
        "<p>Land polygons: <a href=\"https://www.naturalearthdata.com/\">Natural Earth</a> 1:10m, public domain "
        "(through the world-atlas package).</p>"
        "<p>Lakes: " + OSM_CREDIT + ", available under the "
        "<a href=\"https://opendatacommons.org/licenses/odbl/\">Open Database License</a> "
        "(through the geo-maps package).</p>"
        "<p>Place names (" + places + " places): <a href=\"https://www.geonames.org/\">GeoNames</a>, "
        "licensed under <a href=\"https://creativecommons.org/licenses/by/4.0/\">CC BY 4.0</a>.</p>";
    std::string infoDe =
        "<h3>Weltübersicht</h3>"
        "<p>Land, große Seen und Küstenlinie der ganzen Welt in den Zoomstufen 0 bis " + std::to_string(maxZoom) + ", nur zur Planung und Orientierung: "
        "nicht zur Navigation.</p>"
        "<p>Landflächen: <a href=\"https://www.naturalearthdata.com/\">Natural Earth</a> 1:10m, gemeinfrei "
        "(über das Paket world-atlas).</p>"
        "<p>Seen: " + OSM_CREDIT + ", verfügbar unter der "
        "<a href=\"https://opendatacommons.org/licenses/odbl/\">Open Database License</a> "
        "(über das Paket geo-maps).</p>"
        "<p>Ortsnamen (" + places + " Orte): <a href=\"https://www.geonames.org/\">GeoNames</a>, "
        "Lizenz <a href=\"https://creativecommons.org/licenses/by/4.0/\">CC BY 4.0</a>.</p>";
    std::string history = "<ul><li>" + isoDate(buildTime) + ": world overview, zoom levels " + levels +
                          ", land from Natural Earth 1:10m, lakes from OpenStreetMap, place names from "
                          "GeoNames.</li></ul>";
    std::string version = std::to_string(buildTime);
    struct Doc {
        const char *key;
        const std::string *value;
        int type;
        const char *lang;
    };
    const std::string tides = "{}";
    const Doc docs[] = {
        {"chartlist", &chartlist, 5, "**"}, {"avtiles", &avtiles, 5, "**"}, {"avtiles2", &avtiles2, 5, "**"},
        {"tides", &tides, 5, "**"},         {"version", &version, 5, "**"}, {"/info", &infoEn, 1, "**"},
        {"/info", &infoDe, 1, "de"},        {"/history", &history, 1, "**"},
    };
    for (const Doc &d : docs)
        if (packPutKvt(pack, d.key, *d.value, d.type, d.lang) < 0)
            return -1;
    return 0;
}

/* Appends the rings of one object of a TopoJSON file to world, as land or as lakes (each
 * polygon a lake: its shore, then its islands).
 * Returns 0, or -1 with a message on stderr. */
static int readRings(const std::string &path, const char *object, bool lake, std::vector<PlaneRing> &world)
{
    std::string text;
    if (!packReadFile(path, text)) {
        perror(path.c_str());
        return -1;
    }
    std::vector<GeoRing> geo;
    std::vector<int> polygonOf;
    std::string err;
    if (topoReadRings(text, object, geo, err, lake ? &polygonOf : nullptr) < 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
        return -1;
    }
    worldPrepare(geo, world, lake ? &polygonOf : nullptr);
    return 0;
}

static void usage()
{
    fprintf(stderr, "usage: chartpack --land FILE.json --lakes FILE.json --cities FILE.tsv --out FILE [--maxzoom N] "
                    "[--threads N]\n");
}

int main(int argc, char **argv)
{
    std::string landPath, lakesPath, citiesPath, outPath;
    int maxZoom = PACK_MAX_ZOOM;
    int threads = (int)std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            usage();
            return 2;
        }
        if (a == "--land")
            landPath = v;
        else if (a == "--lakes")
            lakesPath = v;
        else if (a == "--cities")
            citiesPath = v;
        else if (a == "--out")
            outPath = v;
        else if (a == "--maxzoom")
            maxZoom = atoi(v);
        else if (a == "--threads")
            threads = atoi(v);
        else {
            usage();
            return 2;
        }
        i++;
    }
    if (landPath.empty() || lakesPath.empty() || citiesPath.empty() || outPath.empty() || maxZoom < 0 ||
        maxZoom > 12 || threads < 1) {
        usage();
        return 2;
    }
    auto started = std::chrono::steady_clock::now();

    std::vector<PlaneRing> world;
    if (readRings(landPath, "land", false, world) < 0 || readRings(lakesPath, "lakes", true, world) < 0)
        return 1;

    std::vector<Place> places;
    if (readPlaces(citiesPath, places) < 0)
        return 1;

    std::map<long long, std::vector<uint8_t>> tiles;
    std::vector<LakeCount> lakes((size_t)maxZoom + 1);
    for (int z = 0; z <= maxZoom; z++)
        if (renderLevel(world, z, threads, tiles, lakes[(size_t)z]) < 0)
            return 1;

    long long buildTime = packBuildTime(CHART_PACK_SOURCE_TIME);
    PackFile pack;
    if (packCreate(pack, outPath) < 0)
        return 1;
    if (writeTiles(pack, tiles) < 0 || writeGazetteer(pack, places) < 0 || packExec(pack, TIDES_TABLE) < 0 ||
        packExec(pack, TIDES_INDEX) < 0 || writeDocuments(pack, tiles, maxZoom, places.size(), buildTime) < 0) {
        packAbandon(pack);
        return 1;
    }
    if (packFinish(pack) < 0)
        return 1;
    size_t bytes = 0;
    for (const auto &entry : tiles)
        bytes += entry.second.size();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("chartpack: %s: %zu tiles (%zu bytes of PNG), %zu places, %.1f s\n", outPath.c_str(), tiles.size(),
           bytes, places.size(), seconds);
    /* One line a level, for the build log and the pack test. */
    for (int z = 0; z <= maxZoom; z++)
        printf("level %d: %zu lakes, the smallest %.1f px2, the narrowest %.2f px wide\n", z,
               lakes[(size_t)z].drawn, lakes[(size_t)z].smallestPx2, lakes[(size_t)z].narrowestPx);
    return 0;
}
