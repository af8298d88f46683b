/* packs_test.cpp - the two packs the build makes for the program: the application pack from
 * web/app and the overview chart pack. Reads the built files (their paths come from
 * tools/packs, which the build includes with the desktop shell), serves them through the
 * core once, and runs the builders again on copies of their sources, which must give the same
 * bytes. The tiles are decoded here with a PNG reader of our own (zlib for the inflate),
 * so the checks do not trust the builder's encoder. */
#include "testutil.h"

#include "core/packdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#ifndef TW_CHART_PACK_FILE

// Compiled only when TW_CHART_PACK_FILE is not defined; the skip keeps the absence of the pack
// checks visible in the test report.
TEST(Packs, BuiltOnlyWithTheShell)
{
    GTEST_SKIP() << "the packs are built with the desktop shell (configure with -DTW_SHELL=ON)";
}

#else

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>

namespace {

const char *const APP_PACK = TW_APP_PACK_FILE;
const char *const CHART_PACK = TW_CHART_PACK_FILE;
// Side of the world square in the gazetteer's metres: a fraction 0..1 from mercator() times this
// gives a place's x or y. Rounded up it is the 40030179 that bounds both columns in the gazetteer
// test.
const double MERC_SPHERE_BASE = 40030178.618589391188160183529977;
const int TILE_PX = 256;
// Deepest level of the chart pack. Levels 0 to 6 are complete, which makes 1 + 4 + 16 + ... + 4096
// = 5461 tiles, the count checked at the end of the documents test.
const int MAX_ZOOM = 6;

// x and y have 20 bits each, so both must stay below 2^20 or they run into the next field. Keys
// sort by level, then row, then column. For z=3, y=2, x=4 the sum is 3298534883328 + 2097152 + 4 =
// 3298536980484.
long long tileKey(long long z, long long y, long long x) { return (z << 40) | (y << 20) | x; }

/* ---------------------------------------------------------------- SQLite */

struct Db {
    sqlite3 *db = nullptr;
    // Read-only, so a test can neither alter the built pack nor create an empty one where the file
    // is missing.
    explicit Db(const char *path) { sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr); }
    // sqlite3_close refuses while statements are unfinished; rows() finalizes each of its
    // statements before it returns, so nothing is pending here. A null handle is a no-op.
    ~Db() { sqlite3_close(db); }
};

/* Every row of a query as texts (blobs as their bytes, NULL as "<null>"). */
std::vector<std::vector<std::string>> rows(sqlite3 *db, const std::string &sql,
                                           const std::vector<std::string> &params = {})
{
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr)) << sql << ": " << sqlite3_errmsg(db);
    // A failed prepare leaves st null. The failure is already recorded above, so the caller gets
    // an empty result and the test goes on.
    if (!st)
        return out;
    // SQLite numbers parameters from 1, the vector from 0. SQLITE_TRANSIENT makes SQLite take its
    // own copy of each text.
    for (size_t i = 0; i < params.size(); i++)
        sqlite3_bind_text(st, (int)i + 1, params[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            // The type is asked for before the value is fetched, because fetching may convert the
            // value and leave its type undefined.
            if (sqlite3_column_type(st, c) == SQLITE_NULL) {
                row.push_back("<null>");
                continue;
            }
            // Blob first, then its length, so that the length belongs to the converted value.
            // Integers come out as decimal digits, which is why the tests compare counts and types
            // with texts such as "0" or std::to_string(n).
            const void *p = sqlite3_column_blob(st, c);
            row.push_back(std::string((const char *)p, (size_t)sqlite3_column_bytes(st, c)));
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
}

std::string one(sqlite3 *db, const std::string &sql, const std::vector<std::string> &params = {})
{
    auto r = rows(db, sql, params);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

/* ---------------------------------------------------------------- PNG */

struct Image {
    // -1 means that no header chunk has been read; 0 would be a valid PNG colour type (greyscale).
    int width = 0, height = 0, depth = 0, colourType = -1;
    std::vector<uint8_t> palette; /* r, g, b per entry */
    std::vector<uint8_t> rgb;     /* 3 bytes a pixel */
    std::string error;
    // Rows lie one after another without padding: at width 256 the pixel x=2, y=1 starts at byte
    // (256 + 2) * 3 = 774. Nothing is checked here, so x and y must lie inside an image that was
    // decoded with its pixels.
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

// PNG numbers are big-endian. The casts come before the shifts because a byte of 0x80 or more
// shifted by 24 would overflow an int.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Picks whichever of left (a), above (b) and upper left (c) is closest to a + b - c, with ties
// going to a, then b, as PNG requires. For a=10, b=20, c=10 the estimate is 20, the distances are
// 10, 0 and 10, and b is returned.
int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/* Decodes an indexed (colour type 3), non-interlaced PNG; anything else sets error. With
 * pixels false only the chunks (CRCs, header, palette) are read. */
Image decodePng(const std::string &file, bool pixels = true)
{
    Image img;
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || memcmp(file.data(), sig, 8) != 0) {
        img.error = "no PNG signature";
        return img;
    }
    const uint8_t *p = (const uint8_t *)file.data();
    size_t pos = 8, n = file.size();
    std::string idat;
    bool ended = false;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes is the
    // smallest. Without an IEND chunk the loop runs out of bytes with ended still false, and the
    // check after it refuses the file.
    while (pos + 12 <= n && !ended) {
        uint32_t len = be32(p + pos);
        std::string type((const char *)p + pos + 4, 4);
        // Must come before the CRC and data are touched, since len is whatever the file claims.
        if (pos + 12 + len > n) {
            img.error = "chunk past the end";
            return img;
        }
        const uint8_t *data = p + pos + 8;
        // The CRC covers the type and the data but not the length field: it starts at pos + 4 and
        // spans len + 4 bytes. The stored value follows the data.
        uLong crc = crc32(crc32(0L, Z_NULL, 0), p + pos + 4, len + 4);
        if (crc != be32(data + len)) {
            img.error = "bad CRC in " + type;
            return img;
        }
        // Header layout: width at byte 0, height at 4, bit depth at 8, colour type at 9,
        // interlacing at 12. Interlaced files are refused because the row loop below expects a
        // single pass over the image.
        if (type == "IHDR" && len == 13) {
            img.width = (int)be32(data);
            img.height = (int)be32(data + 4);
            img.depth = data[8];
            img.colourType = data[9];
            if (data[12] != 0) {
                img.error = "interlaced";
                return img;
            }
        } else if (type == "PLTE") {
            img.palette.assign(data, data + len);
        } else if (type == "IDAT") {
            // The IDAT chunks are slices of one zlib stream, so they are joined here and inflated
            // once after the loop.
            idat.append((const char *)data, len);
        } else if (type == "IEND") {
            ended = true;
        }
        pos += 12 + len;
    }
    // Also catches a file without IHDR (colour type still -1) and sizes that turned negative in
    // the cast to int. The buffer sizes below rely on a positive width and height.
    if (!ended || img.colourType != 3 || img.palette.empty() || img.width <= 0 || img.height <= 0) {
        img.error = "not a complete palette PNG";
        return img;
    }
    if (!pixels)
        return img;
    // Rounded up to whole bytes: 256 pixels of 4 bits take (1024 + 7) / 8 = 128 bytes, 5 pixels of
    // 1 bit take one byte.
    size_t rowBytes = ((size_t)img.width * img.depth + 7) / 8;
    // Each row is preceded by one byte that names its filter, hence rowBytes + 1: a 256 x 256 tile
    // at 4 bits inflates to 129 * 256 = 33024 bytes.
    std::vector<uint8_t> raw((rowBytes + 1) * img.height);
    uLongf rawLen = raw.size();
    // rawLen goes in as the room available and comes back as the bytes written. Too much data
    // makes uncompress fail; too little is noticed by the comparison of the sizes.
    if (uncompress(raw.data(), &rawLen, (const Bytef *)idat.data(), idat.size()) != Z_OK || rawLen != raw.size()) {
        img.error = "image data does not inflate to its size";
        return img;
    }
    // PNG filters treat the row above the first one as all zeros.
    std::vector<uint8_t> prev(rowBytes, 0), cur(rowBytes);
    img.rgb.resize((size_t)img.width * img.height * 3);
    for (int y = 0; y < img.height; y++) {
        const uint8_t *line = &raw[(rowBytes + 1) * y];
        int filter = line[0];
        for (size_t i = 0; i < rowBytes; i++) {
            // Filters work on bytes, not pixels: a is the byte to the left, b the one above, c the
            // one above left. A distance of one byte is right because an indexed pixel is never
            // wider than a byte. Outside the image the neighbours count as 0.
            int a = i > 0 ? cur[i - 1] : 0, b = prev[i], c = i > 0 ? prev[i - 1] : 0, v = line[1 + i];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += paeth(a, b, c); break;
            default: img.error = "bad filter"; return img;
            }
            // The cast makes the addition wrap modulo 256, as the filters require: 250 + 10 gives
            // 4.
            cur[i] = (uint8_t)v;
        }
        for (int x = 0; x < img.width; x++) {
            int bitPos = x * img.depth;
            // The leftmost pixel sits in the highest bits of a byte. At depth 2, pixel 5 starts at
            // bit 10: byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
            int index = (cur[bitPos / 8] >> (8 - img.depth - bitPos % 8)) & ((1 << img.depth) - 1);
            // Keeps the copy below inside the palette: with two entries (6 bytes) index 1 ends at
            // byte 5 and passes, index 2 would end at byte 8 and is refused.
            if ((size_t)index * 3 + 2 >= img.palette.size()) {
                img.error = "index outside the palette";
                return img;
            }
            memcpy(&img.rgb[((size_t)y * img.width + x) * 3], &img.palette[index * 3], 3);
        }
        // The next row's filters refer to the unfiltered bytes, so the finished row is kept and
        // not the raw line.
        prev = cur;
    }
    return img;
}

// Brightness from 0 (black) to 255 (white), with green weighing most; the weights add up to 1. The
// coastline checks use it to tell strokes from the flat colours of sea and land.
double luminance(const uint8_t *rgb) { return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]; }

std::string tilePng(sqlite3 *db, int z, int y, int x)
{
    return one(db, "SELECT png FROM tiles WHERE zyx=" + std::to_string(tileKey(z, y, x)));
}

/* World square (0..1) of a geographic position. */
void mercator(double lon, double lat, double &x, double &y)
{
    x = (lon + 180.0) / 360.0;
    double phi = lat * M_PI / 180.0;
    // y grows southwards: the equator gives log(1) = 0 and so 0.5, about 85.05 degrees north gives
    // 0 and the same latitude south gives 1. Latitudes nearer the poles fall outside the square.
    y = (1.0 - log(tan(phi) + 1.0 / cos(phi)) / M_PI) / 2.0;
}

/* The tile of zoom level z that holds a geographic position. */
void tileAt(int z, double lon, double lat, int &x, int &y)
{
    double u, v;
    mercator(lon, lat, u, v);
    // A level has 2^z tiles a side. For longitude 45 and latitude -85 at level 6 this gives x =
    // 0.625 * 64 = 40 and y = 63, the last row. Longitude 180 would give the column after the last
    // one.
    x = (int)floor(u * (1 << z));
    y = (int)floor(v * (1 << z));
}

} // namespace

/* ---------------------------------------------------------------- application pack */

TEST(AppPack, RowsHaveTheKeyFormsLanguagesAndTypes)
{
    Db pack(APP_PACK);
    ASSERT_TRUE(pack.db) << APP_PACK;
    struct Row {
        const char *name, *key, *lang;
        int type;
    };
    static const Row expected[] = {
        {"page in English", "/app/tilecask.html", "en", 1},
        {"page in German", "/app/tilecask.html", "de", 1},
        {"page in French", "/app/tilecask.html", "fr", 1},
        {"top-level script in English", "/app/start.js", "en", 3},
        {"top-level script in German", "/app/start.js", "de", 3},
        {"top-level script in French", "/app/start.js", "fr", 3},
        {"style sheet under img", "/app/img/_style.css", "**", 2},
        {"texts of a language", "/app/de/texts.txt", "**", 4},
        {"build time", "version", "**", 0},
    };
    for (const Row &r : expected) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::to_string(r.type), one(pack.db, "SELECT t FROM kvt WHERE k=? AND l=?", {r.key, r.lang}));
    }
    /* The page and its scripts exist per language only: no "**" copy would shadow them. */
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM kvt WHERE k IN ('/app/tilecask.html','/app/start.js') AND l='**'"));

    /* Every row: a lower-case key (the server looks keys up as LOWER(request)), a known
     * language, and the type its file kind calls for. */
    static const std::map<std::string, int> kinds = {{".html", 1}, {".css", 2}, {".js", 3}, {".txt", 4},
                                                     {".png", 6},  {".gif", 8}, {".mp3", 14}};
    auto all = rows(pack.db, "SELECT k, l, t FROM kvt");
    // The nine rows above must be among these; the check also keeps the loop below from passing on
    // an empty table.
    ASSERT_GE(all.size(), 9u);
    for (const auto &row : all) {
        SCOPED_TRACE(row[0] + " " + row[1]);
        std::string lowered = row[0];
        for (char &c : lowered)
            c = (char)tolower((unsigned char)c);
        EXPECT_EQ(lowered, row[0]);
        EXPECT_TRUE(row[1] == "en" || row[1] == "de" || row[1] == "fr" || row[1] == "**");
        // The version row has neither the /app/ prefix nor a file ending; its language and type
        // were checked in the table above.
        if (row[0] == "version")
            continue;
        // rfind with start 0 can match at position 0 only, so this asks whether the key begins
        // with /app/.
        EXPECT_EQ(0u, row[0].rfind("/app/", 0));
        size_t dot = row[0].rfind('.');
        auto kind = kinds.find(dot == std::string::npos ? "" : row[0].substr(dot));
        // The ending is taken from the last dot. A file kind that the map does not list must have
        // type 0.
        EXPECT_EQ(kind == kinds.end() ? 0 : kind->second, std::stoi(row[2]));
        // Position 5 is just after "/app/". "/app/start.js" has no further slash and is top-level;
        // "/app/img/_style.css" has one and is not.
        bool topLevel = row[0].find('/', 5) == std::string::npos;
        bool perLanguage = topLevel && (row[2] == "1" || row[2] == "3");
        // Checked both ways: a top-level page or script must name a language, and every other file
        // must be stored under "**".
        EXPECT_EQ(perLanguage, row[1] != "**");
    }
}

TEST(AppPack, LanguageCopiesDifferInTheirTexts)
{
    Db pack(APP_PACK);
    std::map<std::string, std::string> page;
    for (const char *lang : {"en", "de", "fr"}) {
        SCOPED_TRACE(lang);
        page[lang] = one(pack.db, "SELECT v FROM kvt WHERE k='/app/tilecask.html' AND l=?", {lang});
        EXPECT_NE(std::string::npos, page[lang].find(std::string("<html lang=\"") + lang + "\">"));
        EXPECT_EQ(std::string::npos, page[lang].find("{{")) << "a text was not filled in";
        EXPECT_NE(std::string::npos, page[lang].find("<script src=\"start.js\">"));
        EXPECT_NE(std::string::npos, page[lang].find("id=\"tc_host\""));
        EXPECT_NE(std::string::npos, page[lang].find("id=\"tc_ship\""));
        std::string script = one(pack.db, "SELECT v FROM kvt WHERE k='/app/start.js' AND l=?", {lang});
        // The quotes belong to the searched text, so the script has to contain these calls as
        // literals in exactly this spelling; a change of quote style in start.js fails here.
        EXPECT_NE(std::string::npos, script.find("'/hostversion'"));
        EXPECT_NE(std::string::npos, script.find("'/getSetHostStat/60/50/1/4294967295'"));
        EXPECT_NE(std::string::npos, script.find("'POST', HOST_STAT, '*'"));
    }
    EXPECT_NE(page["en"], page["de"]);
    EXPECT_NE(page["en"], page["fr"]);
    EXPECT_NE(page["de"], page["fr"]);
    // The lang attribute alone would make the three pages differ, so a German phrase shows that
    // German text was filled in as well.
    EXPECT_NE(std::string::npos, page["de"].find("Eigenes Schiff"));
}

TEST(AppPack, VersionIsTheBuildTimeInUnixSeconds)
{
    Db pack(APP_PACK);
    std::string version = one(pack.db, "SELECT v FROM kvt WHERE k='version' AND l='**' AND t=0");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(std::string::npos, version.find_first_not_of("0123456789")) << version;
    long long t = std::stoll(version);
    EXPECT_GT(t, 1500000000LL);
    // The lower bound rejects zero and other small numbers, the upper one a value in milliseconds.
    // A day of slack allows for clocks that disagree.
    EXPECT_LE(t, (long long)time(nullptr) + 86400);
}

/* ---------------------------------------------------------------- chart pack */

TEST(ChartPack, TablesAndIndexesAsThePackFormatStates)
{
    Db pack(CHART_PACK);
    ASSERT_TRUE(pack.db) << CHART_PACK;
    struct Stmt {
        const char *name, *sql;
    };
    // SQLite keeps the CREATE text with its spacing, so these strings must match the builder's
    // statements to the blank. The first two entries are used again by index for the application
    // pack below and must stay in front.
    static const Stmt expected[] = {
        {"kvt", "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT)"},
        {"i_kv_lk", "CREATE INDEX i_kv_lk ON kvt(l,k)"},
        {"tiles", "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB)"},
        {"gaz", "CREATE TABLE gaz (x INTEGER, y INTEGER, c TEXT, r INTEGER, n TEXT)"},
        {"i_gaz", "CREATE INDEX i_gaz ON gaz(x)"},
        {"tides", "CREATE TABLE tides (id INTEGER, ts INTEGER, level INTEGER, typ INTEGER)"},
        {"i_tides", "CREATE UNIQUE INDEX i_tides ON tides(id,ts)"},
    };
    for (const Stmt &s : expected) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.sql, one(pack.db, "SELECT sql FROM sqlite_master WHERE name=?", {s.name}));
    }
    // The table exists but stays empty, in step with the "{}" that the pack's tides document must
    // hold.
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM tides"));
    Db app(APP_PACK);
    EXPECT_EQ(expected[0].sql, one(app.db, "SELECT sql FROM sqlite_master WHERE name='kvt'"));
    EXPECT_EQ(expected[1].sql, one(app.db, "SELECT sql FROM sqlite_master WHERE name='i_kv_lk'"));
}

TEST(ChartPack, EveryTileOfEveryLevelIsAPalettePng)
{
    Db pack(CHART_PACK);
    auto all = rows(pack.db, "SELECT zyx, verid, png FROM tiles ORDER BY zyx");
    std::map<long long, int> perLevel;
    for (const auto &row : all) {
        long long key = std::stoll(row[0]);
        // The reverse of tileKey(): the upper bits are the level, then 20 bits each for row and
        // column. 3298536980484 splits into 3, 2 and 4.
        long long z = key >> 40, y = (key >> 20) & 0xfffff, x = key & 0xfffff;
        SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(y) + "/" + std::to_string(x));
        // The level is bounded before it is used as a shift count and as an index into perLevel.
        ASSERT_LE(z, MAX_ZOOM);
        ASSERT_LT(y, 1LL << z);
        ASSERT_LT(x, 1LL << z);
        perLevel[z]++;
        EXPECT_EQ("<null>", row[1]);
        ASSERT_EQ(0, memcmp(row[2].data(), "\x89PNG\r\n\x1a\n", 8));
        /* Every file's chunks; the pixels of the lower levels (decoding all takes seconds). */
        Image img = decodePng(row[2], z <= 4);
        ASSERT_EQ("", img.error);
        EXPECT_EQ(TILE_PX, img.width);
        EXPECT_EQ(TILE_PX, img.height);
        EXPECT_EQ(3, img.colourType);
        EXPECT_TRUE(img.depth == 1 || img.depth == 2 || img.depth == 4 || img.depth == 8);
    }
    // Keys are unique (primary key) and were checked to lie inside their level, so a count of 4^z,
    // 4096 at level 6, means that no tile of the level is missing.
    for (int z = 0; z <= MAX_ZOOM; z++)
        EXPECT_EQ(1 << (2 * z), perLevel[z]) << "level " << z;

    /* The key of a known tile, as the page computes it: z * 2^40 + y * 2^20 + x. */
    EXPECT_EQ(3298536980484LL, tileKey(3, 2, 4));
    // Queried with the written-out number and not through tileKey(), so a mistake in the helper
    // cannot hide one in the table.
    EXPECT_EQ("1", one(pack.db, "SELECT COUNT(*) FROM tiles WHERE zyx=3298536980484"));
}

TEST(ChartPack, TilesShowSeaAndLandWhereTheyAre)
{
    Db pack(CHART_PACK);
    struct Place {
        const char *name;
        double lon, lat;
        bool land;
    };
    // The check below wants one colour over the whole tile, so a place added here must lie in a
    // level 6 tile without any coast or lake shore.
    static const Place places[] = {
        {"Pacific south of Hawaii", -150.0, 5.0, false},
        {"Atlantic off Brazil", -25.0, -10.0, false},
        {"central Siberia", 100.0, 62.0, true},
        {"Sahara", 10.0, 24.0, true},
        {"inland Antarctica, at the southern limit", 45.0, -85.0, true},
    };
    std::map<bool, std::vector<uint8_t>> colour;
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        int x, y;
        tileAt(MAX_ZOOM, p.lon, p.lat, x, y);
        Image img = decodePng(tilePng(pack.db, MAX_ZOOM, y, x));
        ASSERT_EQ("", img.error);
        /* One colour over the whole tile, the same for every land and every sea tile. */
        const uint8_t *first = img.at(0, 0);
        for (int i = 0; i < TILE_PX * TILE_PX; i++)
            ASSERT_EQ(0, memcmp(first, &img.rgb[(size_t)i * 3], 3)) << "pixel " << i;
        std::vector<uint8_t> c(first, first + 3);
        // The first place of each kind sets the reference colour; later ones of that kind must
        // equal it.
        if (colour.count(p.land)) {
            EXPECT_EQ(colour[p.land], c);
        }
        colour[p.land] = c;
    }
    // Without this a pack painted in a single colour would pass.
    EXPECT_NE(colour[true], colour[false]);
}

namespace {

/* The pixel of zoom level z at a geographic position, from the tile that holds it. */
std::vector<uint8_t> pixelAt(sqlite3 *db, int z, double lon, double lat, Image *tileOut = nullptr)
{
    double u, v;
    mercator(lon, lat, u, v);
    // Position in pixels of the whole level. For longitude -150 at level 6, px is 1365.3: tile
    // column 5, which starts at 1280, and pixel 85 inside it.
    double px = u * (1 << z) * TILE_PX, py = v * (1 << z) * TILE_PX;
    int x = (int)floor(px / TILE_PX), y = (int)floor(py / TILE_PX);
    Image img = decodePng(tilePng(db, z, y, x));
    EXPECT_EQ("", img.error);
    // The function returns a value, so it cannot use ASSERT; it records the failure and returns an
    // empty colour, which equals no real pixel.
    if (img.error != "")
        return {};
    const uint8_t *c = img.at((int)px - x * TILE_PX, (int)py - y * TILE_PX);
    // c points into img, so the colour is copied before the image is handed to the caller.
    std::vector<uint8_t> rgb(c, c + 3);
    if (tileOut)
        *tileOut = std::move(img);
    return rgb;
}

/* The sea's and the land's colour: open ocean and inland Siberia at the closest level. */
struct Colours {
    std::vector<uint8_t> sea, land;
};

Colours seaAndLand(sqlite3 *db)
{
    return {pixelAt(db, MAX_ZOOM, -150.0, 5.0), pixelAt(db, MAX_ZOOM, 100.0, 62.0)};
}

} // namespace

TEST(ChartPack, LargeLakesAreWaterWithTheirShoresDrawn)
{
    Db pack(CHART_PACK);
    auto [sea, land] = seaAndLand(pack.db);
    ASSERT_EQ(3u, sea.size());
    ASSERT_NE(sea, land);
    /* The coastline's colour: the darkest pixel where the coast of Chukotka meets the
     * meridian (drawn from the land polygons alone). */
    Image chukotka;
    pixelAt(pack.db, MAX_ZOOM, -179.9, 66.0, &chukotka);
    std::vector<uint8_t> coast;
    for (int i = 0; i < TILE_PX * TILE_PX; i++)
        if (coast.empty() || luminance(&chukotka.rgb[(size_t)i * 3]) < luminance(coast.data()))
            coast.assign(&chukotka.rgb[(size_t)i * 3], &chukotka.rgb[(size_t)i * 3 + 3]);

    struct Place {
        const char *name;
        double lon, lat;
        bool water;
    };
    static const Place places[] = {
        {"middle of Lake Superior", -87.5, 47.6, true},
        {"middle of Lake Michigan", -87.0, 43.8, true},
        {"middle of Lake Victoria", 33.0, -1.0, true},
        {"middle of Lake Ladoga", 31.5, 60.8, true},
        {"Great Bear Lake", -121.0, 66.0, true},
        {"Caspian Sea, water in the land polygons already", 50.5, 42.0, true},
        {"Manitoulin Island in Lake Huron", -82.2, 45.75, false},
        {"Isle Royale in Lake Superior", -88.67, 48.065, false},
        {"Iowa", -93.5, 42.0, false},
        {"Sahara", 10.0, 24.0, false},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        Image tile;
        std::vector<uint8_t> c = pixelAt(pack.db, MAX_ZOOM, p.lon, p.lat, &tile);
        EXPECT_EQ(p.water ? sea : land, c);
        if (!p.water || tile.rgb.empty())
            continue;
        /* The lake's shore in the same tile, stroked in the coastline's colour. */
        bool shore = false;
        for (int i = 0; i < TILE_PX * TILE_PX && !shore; i++)
            shore = memcmp(&tile.rgb[(size_t)i * 3], coast.data(), 3) == 0;
        EXPECT_TRUE(shore);
    }
}

namespace {

/* The longest run of stroke-dark pixels along a line of a tile: a stroke along the line
 * darkens the whole run, a coastline that crosses it only a few pixels. */
int darkRun(const Image &img, bool column, int at, double threshold)
{
    int best = 0, run = 0;
    for (int i = 0; i < TILE_PX; i++) {
        const uint8_t *px = column ? img.at(at, i) : img.at(i, at);
        // A lighter pixel ends the run: dark, dark, light, dark counts 1, 2, 0, 1 and leaves best
        // at 2.
        run = luminance(px) < threshold ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

} // namespace

TEST(ChartPack, NoCoastlineAlongThe180thMeridianOrTheSouthernEdge)
{
    Db pack(CHART_PACK);
    /* Reference colours: sea, land, and the darkest coastline pixel of a tile where the coast
     * of Chukotka reaches the meridian. */
    int x, y;
    tileAt(MAX_ZOOM, -150.0, 5.0, x, y);
    Image sea = decodePng(tilePng(pack.db, MAX_ZOOM, y, x));
    tileAt(MAX_ZOOM, 100.0, 62.0, x, y);
    Image land = decodePng(tilePng(pack.db, MAX_ZOOM, y, x));
    tileAt(MAX_ZOOM, -179.9, 66.0, x, y);
    // The column at x = 0 of this tile is read below as the meridian itself, which holds only for
    // the leftmost tile.
    ASSERT_EQ(0, x);
    Image chukotka = decodePng(tilePng(pack.db, MAX_ZOOM, y, x));
    ASSERT_EQ("", sea.error);
    ASSERT_EQ("", land.error);
    ASSERT_EQ("", chukotka.error);
    double darkest = 255;
    for (int i = 0; i < TILE_PX * TILE_PX; i++)
        darkest = std::min(darkest, luminance(&chukotka.rgb[(size_t)i * 3]));
    // The darker of the two fills is the baseline, so neither counts as stroke. With fills at 200
    // and a coast at 100 the threshold below becomes 175, and a half-covered pixel near 150 still
    // counts as dark.
    double light = std::min(luminance(sea.at(0, 0)), luminance(land.at(0, 0)));
    ASSERT_LT(darkest, light - 60) << "the coastline should be clearly darker than sea and land";
    /* A stroke centred on the tile's edge covers half of the edge pixels: still below this. */
    double threshold = light - 0.25 * (light - darkest);
    /* Land reaches the meridian here, so the edge column is mostly land colour. */
    int landPixels = 0;
    for (int i = 0; i < TILE_PX; i++)
        landPixels += memcmp(chukotka.at(0, i), land.at(0, 0), 3) == 0;
    // At least 86 of the 256 edge pixels must be pure land. This shows that land really touches
    // the meridian here, where a polygon's cut edge would be stroked if it were drawn.
    EXPECT_GT(landPixels, TILE_PX / 3);

    const int MAX_CROSSING_PX = 12;
    // Starts at level 1, where the western and eastern edges belong to different tiles.
    for (int z = 1; z <= MAX_ZOOM; z++) {
        int last = (1 << z) - 1;
        for (int row = 0; row <= last; row++) {
            SCOPED_TRACE("level " + std::to_string(z) + " row " + std::to_string(row));
            Image west = decodePng(tilePng(pack.db, z, row, 0));
            Image east = decodePng(tilePng(pack.db, z, row, last));
            ASSERT_EQ("", west.error);
            ASSERT_EQ("", east.error);
            EXPECT_LE(darkRun(west, true, 0, threshold), MAX_CROSSING_PX) << "stroke along the western edge";
            EXPECT_LE(darkRun(east, true, TILE_PX - 1, threshold), MAX_CROSSING_PX) << "stroke along the eastern edge";
        }
        // Rows count from the north, so the last row holds the southern edge, and the bottom pixel
        // line of each of its tiles is examined.
        for (int col = 0; col <= last; col++) {
            SCOPED_TRACE("level " + std::to_string(z) + " column " + std::to_string(col));
            Image bottom = decodePng(tilePng(pack.db, z, last, col));
            ASSERT_EQ("", bottom.error);
            EXPECT_LE(darkRun(bottom, false, TILE_PX - 1, threshold), MAX_CROSSING_PX) << "stroke along the bottom";
        }
    }
}

namespace {

/* One level of the pack decoded a row of tiles at a time, read in pixels of the whole level
 * (x wraps round the world). */
struct LevelRows {
    sqlite3 *db;
    int z, n;
    int row = -1;              /* the tile row in rows[0]; rows[1] holds the next, if any */
    std::vector<Image> rows[2];
    std::string error;

    LevelRows(sqlite3 *pack, int level) : db(pack), z(level), n(1 << level) {}
    std::vector<Image> decodeRow(int y)
    {
        std::vector<Image> out;
        for (int x = 0; x < n && y < n; x++) {
            out.push_back(decodePng(tilePng(db, z, y, x)));
            if (!out.back().error.empty())
                error = "tile " + std::to_string(z) + "/" + std::to_string(y) + "/" + std::to_string(x) + ": " +
                        out.back().error;
        }
        return out;
    }
    /* Makes tile rows y and y + 1 readable. */
    void load(int y)
    {
        rows[0] = row + 1 == y && !rows[1].empty() ? std::move(rows[1]) : decodeRow(y);
        rows[1] = decodeRow(y + 1);
        row = y;
    }
    /* The pixel at (gx, gy) of the level; gy within the two loaded rows. */
    const uint8_t *at(int gx, int gy) const
    {
        int side = n * TILE_PX;
        gx = ((gx % side) + side) % side;
        const std::vector<Image> &r = rows[gy / TILE_PX - row];
        return r[(size_t)(gx / TILE_PX)].at(gx % TILE_PX, gy % TILE_PX);
    }
};

/* Longitude and latitude of a level's pixel edge, for messages. */
std::string edgeName(int z, bool vertical, int pos)
{
    double f = (double)pos / (TILE_PX << z);
    char text[64];
    if (vertical)
        snprintf(text, sizeof text, "longitude %.3f", f * 360.0 - 180.0);
    else
        snprintf(text, sizeof text, "latitude %.3f", atan(sinh(M_PI * (1.0 - 2.0 * f))) * 180.0 / M_PI);
    return text;
}

} // namespace

/* A line along a tile edge through open water: the pixels on both sides of the edge are not
 * sea while the pixels 2 and 6 px away from them are, over 6 px or more along the edge. The
 * lake data came cut along a tile grid, so the scan also looks along every 32nd pixel inside
 * the tiles, where that grid's lines fall at the lower levels. */
TEST(ChartPack, NoLineAlongTileEdgesThroughOpenWater)
{
    Db pack(CHART_PACK);
    std::vector<uint8_t> sea = seaAndLand(pack.db).sea;
    ASSERT_EQ(3u, sea.size());
    const int STEP_PX = 32, MIN_RUN_PX = 6;
    auto isSea = [&](const uint8_t *px) { return memcmp(px, sea.data(), 3) == 0; };
    std::vector<std::string> lines;
    for (int z = 0; z <= MAX_ZOOM; z++) {
        LevelRows level(pack.db, z);
        int side = level.n * TILE_PX, lineCount = side / STEP_PX;
        std::vector<int> runDown(lineCount, 0); /* vertical lines: run so far, across tile rows */
        for (int ty = 0; ty < level.n; ty++) {
            level.load(ty);
            ASSERT_EQ("", level.error);
            /* A line on the edge between pixels e - 1 and e, the stroke of a cut centred on it:
             * both of them not sea, and for each the pixels 2 and 6 px away sea. */
            auto across = [&](auto pixel, int e) {
                for (int p : {e - 1, e})
                    if (isSea(pixel(p)) || !isSea(pixel(p - 2)) || !isSea(pixel(p - 6)) || !isSea(pixel(p + 2)) ||
                        !isSea(pixel(p + 6)))
                        return false;
                return true;
            };
            for (int k = 0; k < lineCount; k++) {
                int gx = k * STEP_PX;
                for (int gy = ty * TILE_PX; gy < (ty + 1) * TILE_PX; gy++) {
                    bool on = across([&](int x) { return level.at(x, gy); }, gx);
                    runDown[k] = on ? runDown[k] + 1 : 0;
                    if (runDown[k] == MIN_RUN_PX)
                        lines.push_back("level " + std::to_string(z) + " " + edgeName(z, true, gx) + " at pixel row " +
                                        std::to_string(gy - MIN_RUN_PX + 1));
                }
            }
            int lastK = ty + 1 < level.n ? TILE_PX / STEP_PX : TILE_PX / STEP_PX - 1;
            for (int k = 1; k <= lastK; k++) {
                int gy = ty * TILE_PX + k * STEP_PX, run = 0;
                for (int gx = 0; gx < side; gx++) {
                    bool on = across([&](int y) { return level.at(gx, y); }, gy);
                    run = on ? run + 1 : 0;
                    if (run == MIN_RUN_PX)
                        lines.push_back("level " + std::to_string(z) + " " + edgeName(z, false, gy) +
                                        " at pixel column " + std::to_string(gx - MIN_RUN_PX + 1));
                }
            }
        }
    }
    std::string list;
    for (const std::string &l : lines)
        list += "\n  " + l;
    EXPECT_EQ(0u, lines.size()) << "lines through open water:" << list;
}

namespace {

/* Counts the shores drawn with no water inside: 8-connected groups of pixels neither sea nor
 * land that touch no sea pixel, away from the tile's border (where the rest may lie in the
 * next tile). Puts the first few into where. */
int drySpecks(const Image &img, const std::vector<uint8_t> &sea, const std::vector<uint8_t> &land,
              std::vector<std::string> &where)
{
    auto colourAt = [&](int x, int y) {
        const uint8_t *px = img.at(x, y);
        return memcmp(px, sea.data(), 3) == 0 ? 0 : memcmp(px, land.data(), 3) == 0 ? 1 : 2;
    };
    std::vector<uint8_t> seen((size_t)TILE_PX * TILE_PX, 0);
    int count = 0;
    for (int y0 = 0; y0 < TILE_PX; y0++)
        for (int x0 = 0; x0 < TILE_PX; x0++) {
            if (seen[(size_t)y0 * TILE_PX + x0] || colourAt(x0, y0) != 2)
                continue;
            bool wet = false, border = false;
            std::vector<std::pair<int, int>> stack = {{x0, y0}};
            seen[(size_t)y0 * TILE_PX + x0] = 1;
            while (!stack.empty()) {
                auto [x, y] = stack.back();
                stack.pop_back();
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int u = x + dx, v = y + dy;
                        if (u < 0 || v < 0 || u >= TILE_PX || v >= TILE_PX) {
                            border = true;
                            continue;
                        }
                        int c = colourAt(u, v);
                        wet = wet || c == 0;
                        if (c == 2 && !seen[(size_t)v * TILE_PX + u]) {
                            seen[(size_t)v * TILE_PX + u] = 1;
                            stack.push_back({u, v});
                        }
                    }
            }
            if (!wet && !border) {
                count++;
                if (where.size() < 10)
                    where.push_back("pixel " + std::to_string(x0) + "," + std::to_string(y0));
            }
        }
    return count;
}

} // namespace

/* A lake too small to show water inside its shore at a level is not drawn there: no level
 * has a shore stroke with no water beside it, the specks and squiggles of small lakes. */
TEST(ChartPack, NoLakeShoreWithoutWaterInside)
{
    Db pack(CHART_PACK);
    auto [sea, land] = seaAndLand(pack.db);
    ASSERT_EQ(3u, sea.size());
    ASSERT_EQ(3u, land.size());
    for (int z = 0; z <= MAX_ZOOM; z++) {
        int total = 0;
        std::vector<std::string> where;
        for (int y = 0; y < (1 << z); y++)
            for (int x = 0; x < (1 << z); x++) {
                std::string png = tilePng(pack.db, z, y, x);
                Image chunks = decodePng(png, false);
                ASSERT_EQ("", chunks.error);
                if (chunks.palette.size() <= 3 * 2) /* one or two colours: no stroke at all */
                    continue;
                Image img = decodePng(png);
                ASSERT_EQ("", img.error);
                std::vector<std::string> here;
                int n = drySpecks(img, sea, land, here);
                total += n;
                for (const std::string &h : here)
                    if (where.size() < 10)
                        where.push_back(std::to_string(z) + "/" + std::to_string(y) + "/" + std::to_string(x) + " " + h);
            }
        std::string list;
        for (const std::string &w : where)
            list += "\n  " + w;
        EXPECT_EQ(0, total) << "level " << z << ": shores with no water inside, the first at:" << list;
    }
}

TEST(ChartPack, GazetteerHoldsGeoNamesPlacesInWorldMetres)
{
    Db pack(CHART_PACK);
    EXPECT_GT(std::stoi(one(pack.db, "SELECT COUNT(*) FROM gaz")), 10000);
    // An INTEGER column in SQLite may still hold text or fractions, so the stored type is checked
    // along with the range.
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM gaz WHERE r<0 OR r>255 OR typeof(r)<>'integer'"));
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM gaz WHERE typeof(x)<>'integer' OR typeof(y)<>'integer' "
                                "OR x<0 OR x>40030179 OR y<0 OR y>40030179"));
    // The code must be a capital, a dot and another capital, followed by anything, as in P.PPLC.
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM gaz WHERE c NOT GLOB '[A-Z].[A-Z]*' OR n IS NULL OR n=''"));
    struct Place {
        const char *name, *code;
        double lon, lat;
    };
    static const Place places[] = {
        {"Paris", "P.PPLC", 2.34880, 48.85341},
        {"Suva", "P.PPLC", 178.44149, -18.14161},
        {"Wellington", "P.PPLC", 174.77557, -41.28664},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        auto r = rows(pack.db, "SELECT x, y, r FROM gaz WHERE n=? AND c=?", {p.name, p.code});
        ASSERT_EQ(1u, r.size());
        double u, v;
        mercator(p.lon, p.lat, u, v);
        // The pack stores whole metres, so two metres of tolerance cover rounding. Paris has x =
        // 182.3488 / 360 * 40030178.6, about 20276264.
        EXPECT_NEAR(u * MERC_SPHERE_BASE, std::stod(r[0][0]), 2.0);
        EXPECT_NEAR(v * MERC_SPHERE_BASE, std::stod(r[0][1]), 2.0);
    }
    /* Ranks follow population: the capital ranks above the smaller towns of the same name. */
    auto wellington = rows(pack.db, "SELECT r FROM gaz WHERE n='Wellington' ORDER BY r DESC");
    ASSERT_GE(wellington.size(), 2u);
    // Strictly greater: a tie between the two highest ranks would leave the order of the places
    // open. The next check makes sure that the highest one is the capital.
    EXPECT_GT(std::stoi(wellington[0][0]), std::stoi(wellington[1][0]));
    EXPECT_EQ(wellington[0][0], one(pack.db, "SELECT r FROM gaz WHERE n='Wellington' AND c='P.PPLC'"));
}

TEST(ChartPack, DocumentsThePageReads)
{
    Db pack(CHART_PACK);
    struct Doc {
        const char *key, *lang;
        int type;
    };
    static const Doc docs[] = {
        {"chartlist", "**", 5}, {"avtiles", "**", 5}, {"avtiles2", "**", 5}, {"tides", "**", 5},
        {"version", "**", 5},   {"/info", "**", 1},   {"/info", "de", 1},    {"/history", "**", 1},
    };
    for (const Doc &d : docs) {
        SCOPED_TRACE(std::string(d.key) + " " + d.lang);
        EXPECT_EQ(std::to_string(d.type), one(pack.db, "SELECT t FROM kvt WHERE k=? AND l=?", {d.key, d.lang}));
    }
    EXPECT_EQ("0", one(pack.db, "SELECT COUNT(*) FROM kvt WHERE k<>lower(k)"));
    EXPECT_EQ("{}", one(pack.db, "SELECT v FROM kvt WHERE k='tides'"));
    std::string version = one(pack.db, "SELECT v FROM kvt WHERE k='version'");
    EXPECT_EQ(std::string::npos, version.find_first_not_of("0123456789")) << version;
    for (const char *lang : {"**", "de"}) {
        SCOPED_TRACE(lang);
        std::string info = one(pack.db, "SELECT v FROM kvt WHERE k='/info' AND l=?", {lang});
        // The credits must stand in each language's copy; CC BY requires that the source is named.
        EXPECT_NE(std::string::npos, info.find("Natural Earth"));
        EXPECT_NE(std::string::npos, info.find("GeoNames"));
        EXPECT_NE(std::string::npos, info.find("CC BY 4.0"));
        EXPECT_NE(std::string::npos, info.find("© OpenStreetMap contributors"));
    }
    std::string chartlist = one(pack.db, "SELECT v FROM kvt WHERE k='chartlist'");
    EXPECT_EQ('[', chartlist.front());
    EXPECT_EQ(']', chartlist.back());

    /* avtiles names every tile with true, avtiles2 every tile as opaque (1). */
    std::string avtiles = one(pack.db, "SELECT v FROM kvt WHERE k='avtiles'");
    std::string avtiles2 = one(pack.db, "SELECT v FROM kvt WHERE k='avtiles2'");
    std::set<std::string> keys;
    for (const auto &row : rows(pack.db, "SELECT zyx FROM tiles"))
        keys.insert(row[0]);
    // The documents are compared as text, so key order and the absence of blanks count too:
    // {"0":true,"1099511627776":true,... The size test puts a comma before every entry but the
    // first.
    std::string expected1 = "{", expected2 = "{";
    for (const auto &row : rows(pack.db, "SELECT zyx FROM tiles ORDER BY zyx")) {
        expected1 += (expected1.size() > 1 ? ",\"" : "\"") + row[0] + "\":true";
        expected2 += (expected2.size() > 1 ? ",\"" : "\"") + row[0] + "\":1";
    }
    EXPECT_EQ(expected1 + "}", avtiles);
    EXPECT_EQ(expected2 + "}", avtiles2);
    EXPECT_EQ(5461u, keys.size());
}

namespace {

/* Runs a pack builder with its output on /dev/null or into the file output; returns its exit
 * status, or -1. */
int runBuilder(const std::vector<std::string> &args, const std::string &output = "/dev/null")
{
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Copies a source folder and dates every file in the copy at when. */
void copyDated(const std::string &from, const std::string &to, std::filesystem::file_time_type when)
{
    namespace fs = std::filesystem;
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
    // Runs after the copy, which gives the files times of its own. The iterator also yields
    // subfolders, so these are dated too.
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(to))
        fs::last_write_time(e.path(), when);
}

} // namespace

/* Both packs again from copies of their sources, as two clones of one commit made years apart
 * hold them: other folders, other file times, another number of render threads. Each copy
 * must give the very bytes of the packs the build made. */
TEST(Packs, SameBytesFromEveryCopyOfTheSources)
{
    using Clock = std::filesystem::file_time_type::clock;
    struct Copy {
        const char *name;
        std::filesystem::file_time_type when;
        const char *threads;
    };
    // The thread count goes to the chart builder only; the application pack varies by folder and
    // file times.
    const Copy copies[] = {
        {"files dated 20 years back, one thread", Clock::now() - std::chrono::hours(24 * 365 * 20), "1"},
        {"files dated now, four threads", Clock::now(), "4"},
    };
    const std::string app = readFile(APP_PACK), chart = readFile(CHART_PACK);
    ASSERT_FALSE(app.empty());
    ASSERT_FALSE(chart.empty());
    for (const Copy &c : copies) {
        SCOPED_TRACE(c.name);
        // A new folder for each round, so the source and output paths differ between the copies as
        // well.
        TempDir dir;
        std::string web = dir.file("web/app"), data = dir.file("data");
        copyDated(TW_WEB_APP_DIR, web, c.when);
        copyDated(TW_PACK_DATA_DIR, data, c.when);
        ASSERT_EQ(0, runBuilder({TW_APPPACK_TOOL, "--web", web, "--out", dir.file("A000001.tilecask")}));
        ASSERT_EQ(0, runBuilder({TW_CHARTPACK_TOOL, "--land", data + "/land-10m.json", "--lakes",
                                 data + "/lakes.json", "--cities", data + "/cities.tsv", "--out",
                                 dir.file("A000002.tilecask"), "--threads", c.threads}));
        /* Compared as a whole; the packs are megabytes, so only their sizes are printed. */
        std::string app2 = readFile(dir.file("A000001.tilecask")), chart2 = readFile(dir.file("A000002.tilecask"));
        EXPECT_TRUE(app == app2) << app.size() << " and " << app2.size() << " bytes";
        EXPECT_TRUE(chart == chart2) << chart.size() << " and " << chart2.size() << " bytes";
    }
}

namespace {

/* The lakes of lakes.json, read here on their own: per lake its open water (the shore's area
 * less its islands') in world-square units of web Mercator. */
std::vector<double> lakeWaters(const std::string &topo)
{
    std::vector<double> waters;
    auto number = [&](size_t &pos) {
        size_t end = topo.find_first_of(",]", pos);
        double v = std::stod(topo.substr(pos, end - pos));
        pos = end;
        return v;
    };
    auto pair = [&](const char *key, double &a, double &b) {
        size_t pos = topo.find(key);
        if (pos == std::string::npos)
            return false;
        pos += strlen(key);
        a = number(pos);
        pos++;
        b = number(pos);
        return true;
    };
    double sx, sy, tx, ty;
    if (!pair("\"scale\":[", sx, sy) || !pair("\"translate\":[", tx, ty))
        return waters;
    /* The arcs: [[x,y],[dx,dy],...] each, after the objects. */
    size_t pos = topo.find("\"arcs\":[[[");
    if (pos == std::string::npos)
        return waters;
    size_t arcsAt = pos;
    pos += strlen("\"arcs\":[");
    std::vector<double> arcArea;
    while (topo[pos] == '[') {
        std::vector<std::pair<double, double>> pts;
        double x = 0, y = 0;
        pos++;
        while (topo[pos] == '[') {
            pos++;
            x += number(pos);
            pos++;
            y += number(pos);
            pos += 1; /* ']' */
            double u, v;
            mercator(x * sx + tx, y * sy + ty, u, v);
            pts.push_back({u, v});
            if (topo[pos] == ',')
                pos++;
        }
        pos++; /* ']' */
        double a = 0;
        for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++)
            a += (pts[j].first - pts[i].first) * (pts[j].second + pts[i].second);
        arcArea.push_back(fabs(a) / 2);
        if (topo[pos] == ',')
            pos++;
    }
    /* The polygons before them: "arcs":[[shore],[island],...] with one arc a ring. */
    for (size_t at = topo.find("\"arcs\":[["); at < arcsAt; at = topo.find("\"arcs\":[[", at + 1)) {
        size_t p = at + strlen("\"arcs\":[");
        double water = 0;
        bool shore = true;
        while (topo[p] == '[') {
            p++;
            size_t arc = (size_t)number(p);
            p++; /* ']' */
            if (arc < arcArea.size())
                water += shore ? arcArea[arc] : -arcArea[arc];
            shore = false;
            if (topo[p] == ',')
                p++;
        }
        waters.push_back(water);
    }
    return waters;
}

} // namespace

/* Each level draws only lakes with water to show inside their shore: the builder's count per
 * level never exceeds the lakes of lakes.json whose open water covers 16 px² of that level,
 * and none it draws is smaller or narrower than the limits the data's README states. */
TEST(ChartPack, EachLevelDrawsOnlyLakesBigEnoughThere)
{
    const double MIN_AREA_PX2 = 16.0, MIN_WIDTH_PX = 1.6;
    std::string data = TW_PACK_DATA_DIR;
    std::vector<double> waters = lakeWaters(readFile(data + "/lakes.json"));
    ASSERT_GT(waters.size(), 500u);
    TempDir dir;
    ASSERT_EQ(0, runBuilder({TW_CHARTPACK_TOOL, "--land", data + "/land-10m.json", "--lakes", data + "/lakes.json",
                             "--cities", data + "/cities.tsv", "--out", dir.file("A000002.tilecask")},
                            dir.file("report.txt")));
    std::string report = readFile(dir.file("report.txt"));
    EXPECT_TRUE(readFile(dir.file("A000002.tilecask")) == readFile(CHART_PACK));
    size_t previous = 0;
    for (int z = 0; z <= MAX_ZOOM; z++) {
        SCOPED_TRACE("level " + std::to_string(z));
        std::string head = "level " + std::to_string(z) + ": ";
        size_t at = report.find(head);
        ASSERT_NE(std::string::npos, at) << report;
        size_t drawn = 0;
        double smallest = 0, narrowest = 0;
        ASSERT_EQ(3, sscanf(report.c_str() + at + head.size(), "%zu lakes, the smallest %lf px2, the narrowest %lf",
                            &drawn, &smallest, &narrowest));
        double px2 = pow(TILE_PX * (double)(1 << z), 2);
        size_t bigEnough = 0;
        for (double w : waters)
            bigEnough += w * px2 >= MIN_AREA_PX2;
        EXPECT_LE(drawn, bigEnough);
        EXPECT_GE(drawn, previous) << "a closer level shows fewer lakes";
        previous = drawn;
        if (drawn > 0) {
            EXPECT_GE(smallest, MIN_AREA_PX2 - 0.05);
            EXPECT_GE(narrowest, MIN_WIDTH_PX - 0.005);
        }
    }
    /* Most lakes of the data are drawn at the closest level, a few at the world views. */
    EXPECT_GT(previous, waters.size() * 9 / 10);
}

/* The large lakes show as water from the levels where they showed before small lakes were
 * left out. */
TEST(ChartPack, LargeLakesShowFromTheWorldViews)
{
    Db pack(CHART_PACK);
    std::vector<uint8_t> sea = seaAndLand(pack.db).sea;
    ASSERT_EQ(3u, sea.size());
    struct Lake {
        const char *name;
        double lon, lat;
        int fromZoom;
    };
    static const Lake lakes[] = {
        {"Lake Superior", -87.5, 47.6, 2},
        {"Lake Victoria", 33.0, -1.0, 2},
        {"Lake Ladoga", 31.5, 60.8, 2},
        {"Lake Michigan", -87.0, 43.8, 3},
        {"Great Bear Lake", -121.0, 66.0, 3},
        {"Lake Baikal", 108.2, 53.5, 3},
    };
    for (const Lake &l : lakes)
        for (int z = l.fromZoom; z <= MAX_ZOOM; z++) {
            SCOPED_TRACE(std::string(l.name) + " at level " + std::to_string(z));
            EXPECT_EQ(sea, pixelAt(pack.db, z, l.lon, l.lat));
        }
}

/* Both packs through the core: the page from the application pack, a tile and places from
 * the chart pack. */
TEST(Packs, ServedByTheCore)
{
    // Static, so the folder the core was started on lasts until the program ends and not just
    // until this test returns.
    static TempDir dir;
    // The core gets copies and the packs in the build folder stay as the other tests expect them.
    writeFile(dir.file("A000001.tilecask"), readFile(APP_PACK));
    writeFile(dir.file("A000002.tilecask"), readFile(CHART_PACK));
    int port = startCore(dir.path());
    ASSERT_GT(port, 0);
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, dir.file("A000002.tilecask").c_str()));

    Reply page = httpGet(port, "/app/tilecask.html");
    ASSERT_TRUE(page.valid);
    EXPECT_EQ("200 OK", page.status);
    EXPECT_EQ("text/html; charset=UTF-8", page.contentType);
    EXPECT_NE(std::string::npos, page.body.find("<html lang=\"en\">"));

    Reply style = httpGet(port, "/app/img/_style.css");
    EXPECT_EQ("200 OK", style.status);
    EXPECT_EQ("text/css; charset=UTF-8", style.contentType);

    Reply tile = httpGet(port, "/getTileI/A000002/" + std::to_string(tileKey(3, 2, 4)));
    EXPECT_EQ("image/png", tile.contentType);
    EXPECT_EQ("", decodePng(tile.body).error);

    double u, v;
    mercator(2.3488, 48.8534, u, v);
    // The path carries x and y in whole metres, from the same conversion the gazetteer test uses;
    // the cast drops the fraction.
    Reply near = httpGet(port, "/gazetteer/" + std::to_string((long)(u * MERC_SPHERE_BASE)) + "/" +
                                   std::to_string((long)(v * MERC_SPHERE_BASE)) + "/50000");
    EXPECT_EQ("200 OK", near.status);
    // Found at position 0, so Paris must be the first entry of the reply and not merely one of
    // them.
    EXPECT_EQ(0u, near.body.find("[{\"n\":\"Paris\",\"c\":\"P.PPLC\"")) << near.body;
}

#endif
