/* content_test.cpp - the content routes over real packs made here: application files by
 * language and skin, the web-folder fallback, tiles by both routes, the gazetteer's square,
 * ranks and order, key/value documents (type 100, NULL, NUL bytes, capitals), and the route
 * order of the table. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/content.h"
#include "core/packdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The inserts below name no columns, so they rely on this order: key, value, type code, language.
// The INTEGER affinity of t turns the '5' of the mrk rows into the number 5, while X'..' values
// stay blobs in the TEXT column. The index begins with the language, then the key.
const char *kPackSchema = "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                          "CREATE INDEX i_kv_lk ON kvt(l,k);";

/* x/y of a place at (dx, dy) metres from the gazetteer test point (1000000, 2000000). */
std::string place(const char *code, const char *name, int dx, int dy, int rank)
{
    // The values follow the column order of gaz: x, y, c, r, n. The name goes between single
    // quotes as it is, so it must hold none itself; double quotes are fine. An offset of (-4000,
    // 4000) gives x 996000 and y 2004000.
    return "INSERT INTO gaz VALUES (" + std::to_string(1000000 + dx) + "," + std::to_string(2000000 + dy) + ",'" +
           code + "'," + std::to_string(rank) + ",'" + name + "');";
}

// One set of packs and one running core serve all the tests here, so a test that changes twApp or
// closes a pack has to put it back before it ends.
struct Packs {
    TempDir dir;
    int port = 0;
    Packs()
    {
        // The l column holds a language, a skin name or '**' for all. boat.png has a row for '**'
        // and one for a skin with different bytes, so the body shows which row was chosen.
        // Capital.js is really in the pack, which makes its 404 a matter of the key's case and not
        // of an absent row.
        makeDb(dir.file("A000001.tilecask"),
               std::string(kPackSchema) +
                   "INSERT INTO kvt VALUES ('/app/tilecask.html','<p>en</p>',1,'en');"
                   "INSERT INTO kvt VALUES ('/app/tilecask.html','<p>de</p>',1,'de');"
                   "INSERT INTO kvt VALUES ('/app/tilecask.html','<p>fr</p>',1,'fr');"
                   "INSERT INTO kvt VALUES ('/app/lib/rx.js','var rx;',3,'**');"
                   "INSERT INTO kvt VALUES ('/app/img/boat.png',X'89504E47',6,'**');"
                   "INSERT INTO kvt VALUES ('/app/img/boat.png',X'00FF',6,'Night Sky');"
                   "INSERT INTO kvt VALUES ('/app/Capital.js','never',3,'**');"
                   "INSERT INTO kvt VALUES ('version','1700000000',0,'**');");
        // The tile key adds up as 3298534883328 + 2097152 + 5 = 3298536980485, the number the
        // tests ask for. The places are chosen in pairs: two of rank 3 and two of rank 0 at
        // different distances, one on each side of 5000 m with the same rank 9, and one close by
        // with rank 300.
        makeDb(dir.file("A000002.tilecask"),
               std::string(kPackSchema) +
                   "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                   "CREATE TABLE gaz (x INTEGER, y INTEGER, c TEXT, r INTEGER, n TEXT);"
                   "CREATE INDEX i_gaz ON gaz(x);"
                   /* z=3 y=2 x=5 -> 3<<40 | 2<<20 | 5 */
                   "INSERT INTO tiles VALUES (NULL, 3298536980485, X'89504E470D0A1A0A00');"
                   "INSERT INTO kvt VALUES ('/info','<b>Overview</b>',100,'**');"
                   "INSERT INTO kvt VALUES ('chartlist','[1]',5,'**');"
                   "INSERT INTO kvt VALUES ('empty',NULL,5,'**');"
                   "INSERT INTO kvt VALUES ('emptyfragment',NULL,100,'**');"
                   "INSERT INTO kvt VALUES ('notype','x',NULL,'**');"
                   "INSERT INTO kvt VALUES ('oddtype','x',55,'**');"
                   "INSERT INTO kvt VALUES ('nul',X'610062',4,'**');"
                   "INSERT INTO kvt VALUES ('mrk','{\"a\":1}','5','de');"
                   "INSERT INTO kvt VALUES ('mrk','{\"b\":2}','5','**');"
                   "INSERT INTO kvt VALUES ('mrk','{\"c\":3}','5','fr');"
                   "INSERT INTO kvt VALUES ('twomrk','',5,'de');"
                   "INSERT INTO kvt VALUES ('twomrk','{\"z\":1}',5,'de');" +
                   place("P.PPL", "Near three", 100, 0, 3) + place("P.PPL", "Far three", 3000, 0, 3) +
                   place("P.PPLC", "Capital \"Q\"", -4000, 4000, 200) + place("H.BAY", "Bay zero", 0, 50, 0) +
                   place("H.BAY", "Cove zero", 0, -20, 0) + place("L.EDGE", "On the edge", 5000, 0, 9) +
                   place("L.OUT", "Outside", 5001, 0, 9) + place("L.WIDE", "Wide", 40000, 0, 10) +
                   place("L.RANK", "Odd rank", 10, 10, 300));
        // Both pack files must exist before the core starts. The chart pack is opened explicitly
        // afterwards, with EXPECT because a fatal ASSERT returns from its function and can't be
        // used in a constructor.
        port = startCore(dir.path());
        EXPECT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, dir.file("A000002.tilecask").c_str()));
    }
};

// A function-local static is built on the first call, so any single test can be run alone and
// still gets its core; later calls return the same object.
Packs &packs()
{
    static Packs p;
    return p;
}

// The body is a std::string because some expected bodies contain NUL bytes, which a plain C string
// would cut short.
struct Case {
    const char *name;
    std::string path;
    const char *status, *type;
    std::string body;
};

// A reply that can't be parsed ends this function through ASSERT_TRUE and skips the remaining
// cases, but the calling test goes on, so its restoring lines still run. The other checks let the
// loop continue.
void runCases(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Reply r = httpGet(packs().port, c.path);
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.type, r.contentType);
        EXPECT_EQ(c.body, r.body);
    }
}

}

TEST(Content, ApplicationFilesByLanguageAndSkin)
{
    Packs &p = packs();
    // The language in the 404 text tells which lookup answered: paths under "/app/" report en,
    // while "/APP/" reports de, the map language. The text repeats the path as it was asked,
    // capitals and query included.
    const Case cases[] = {
        {"page in alang", "/app/tilecask.html", "200 OK", "text/html; charset=UTF-8", "<p>en</p>"},
        {"path in capitals finds lower-case key", "/APP/TILECASK.HTML", "404 File not found", "text/plain; charset=UTF-8",
         "File not found (de): /APP/TILECASK.HTML"},
        {"library of all languages", "/app/lib/rx.js", "200 OK", "text/javascript; charset=UTF-8", "var rx;"},
        {"key with a capital is never served", "/app/Capital.js", "404 File not found", "text/plain; charset=UTF-8",
         "File not found (en): /app/Capital.js"},
        {"query string is part of the key", "/app/tilecask.html?x=1", "404 File not found", "text/plain; charset=UTF-8",
         "File not found (en): /app/tilecask.html?x=1"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
    Reply png = httpGet(p.port, "/app/img/boat.png");
    EXPECT_EQ(std::string("\x89PNG"), png.body);
    EXPECT_EQ("max-age=900", png.header("Cache-Control"));

    // The core runs in this process and reads the same twApp, so these writes take effect on the
    // next request without a restart. With the skin set, its own boat.png row wins over the '**'
    // row.
    appTextSet(twApp.alang, sizeof twApp.alang, "fr");
    appTextSet(twApp.skin, sizeof twApp.skin, "Night Sky");
    EXPECT_EQ("<p>fr</p>", httpGet(p.port, "/app/tilecask.html").body);
    // The explicit length is needed: the first byte is NUL, and without the 2 the expected string
    // would be empty.
    EXPECT_EQ(std::string("\x00\xff", 2), httpGet(p.port, "/app/img/boat.png").body);
    // The tests that follow share this core and expect the language en again.
    appTextSet(twApp.alang, sizeof twApp.alang, "en");
    appTextSet(twApp.skin, sizeof twApp.skin, "Navy Blue");
}

TEST(Content, TilesByBothRoutes)
{
    Packs &p = packs();
    // The length of 9 keeps the final NUL of the stored blob in the comparison.
    std::string png("\x89PNG\r\n\x1a\n\0", 9);
    std::string gif((const char *)onepixelgif, CONTENT_GIF_SIZE);
    // A tile that can't be found or a path that can't be read is answered with 200 and the
    // one-pixel GIF, not with a 404. The pack number in the path doesn't select a pack: A000009
    // still gives the tile of the open one.
    const Case cases[] = {
        {"by zoom/row/column", "/getTile/A000002/3/2/5", "200 OK", "image/png", png},
        {"by key", "/getTileI/A000002/3298536980485", "200 OK", "image/png", png},
        {"another pack number answers from the open pack", "/getTileI/A000009/3298536980485", "200 OK", "image/png", png},
        {"no such tile", "/getTileI/A000002/1", "200 OK", "image/gif", gif},
        {"negative row", "/getTile/A000002/3/-2/5", "200 OK", "image/gif", gif},
        {"fields missing", "/getTile/A000002/3/2", "200 OK", "image/gif", gif},
        {"key not a number", "/getTileI/A2/zz", "200 OK", "image/gif", gif},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
    EXPECT_EQ("max-age=900", httpGet(p.port, "/getTileI/A000002/1").header("Cache-Control"));
    EXPECT_EQ(35u, gif.size());
    EXPECT_EQ(0, memcmp(gif.data(), "GIF89a", 6));
}

TEST(Content, GazetteerSquareRanksAndOrder)
{
    Packs &p = packs();
    Reply r = httpGet(p.port, "/gazetteer/1000000/2000000");
    EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
    // Higher ranks come first and, within a rank, the nearer place. Rank 3 gives only its nearest,
    // so "Far three" at 3000 m is dropped, but rank 0 gives both, 20 m before 50 m. The place at
    // 5000 m is out while one 4000 m off on both axes is in, and rank 300 is left out although it
    // lies 10 m away.
    EXPECT_EQ("[{\"n\":\"Capital \\\"Q\\\"\",\"c\":\"P.PPLC\",\"x\":996000,\"y\":2004000},"
              "{\"n\":\"Near three\",\"c\":\"P.PPL\",\"x\":1000100,\"y\":2000000},"
              "{\"n\":\"Cove zero\",\"c\":\"H.BAY\",\"x\":1000000,\"y\":1999980},"
              "{\"n\":\"Bay zero\",\"c\":\"H.BAY\",\"x\":1000000,\"y\":2000050}]",
              r.body);
    Reply wide = httpGet(p.port, "/gazetteer/1000000/2000000/50000");
    EXPECT_NE(std::string::npos, wide.body.find("\"Wide\""));
    EXPECT_NE(std::string::npos, wide.body.find("\"On the edge\""));
    EXPECT_EQ(std::string::npos, wide.body.find("\"Outside\"")); /* rank 9 already taken nearer */
    EXPECT_EQ("[]", httpGet(p.port, "/gazetteer/").body);
    // The sums at these limits don't fit 32 bits: x plus the reach is 4294967294. Worked out in
    // full, the row distance to the places near y 2000000 is about 2149483648, just over the reach
    // of 2147483647, so nothing may match.
    EXPECT_EQ("[]", httpGet(p.port, "/gazetteer/2147483647/-2147483648/2147483647").body);
}

TEST(Content, KeyValueDocuments)
{
    // Type 100 puts the doctype before the value, even before a NULL one. Keys are looked up in
    // lower case, yet the 404 text keeps the capitals of ChartList2. The language in that text
    // differs by route: de for map data and "/kvt/", ** for "/getValue/".
    const Case cases[] = {
        {"fragment gets the doctype", "/info", "200 OK", "text/html", "<!DOCTYPE HTML><b>Overview</b>"},
        {"key asked in capitals", "/getMapData/CHARTLIST", "200 OK", "text/plain; charset=UTF-8", "[1]"},
        {"document via getMapData", "/getMapData/chartlist", "200 OK", "text/plain; charset=UTF-8", "[1]"},
        {"NULL value, empty body", "/getMapData/empty", "200 OK", "text/plain; charset=UTF-8", ""},
        {"NULL fragment, doctype alone", "/getMapData/emptyfragment", "200 OK", "text/html", "<!DOCTYPE HTML>"},
        {"NULL type gives code 0", "/getMapData/notype", "200 OK", "application/binary;", "x"},
        {"unknown type gives code 0", "/getMapData/oddtype", "200 OK", "application/binary;", "x"},
        {"NUL bytes kept", "/getMapData/nul", "200 OK", "text/plain; charset=UTF-8", std::string("a\0b", 3)},
        {"missing in map language", "/getMapData/ChartList2", "404 File not found", "text/plain; charset=UTF-8",
         "File not found (de): ChartList2"},
        {"empty value still gets its comma", "/getMapDataA/twomrk", "200 OK", "text/plain; charset=UTF-8",
         "[,{\"z\":1}]"},
        {"no rows", "/getMapDataA/none", "200 OK", "text/plain; charset=UTF-8", "[]"},
        {"trip value missing", "/getValue/settings", "404 File not found", "text/plain; charset=UTF-8",
         "File not found (**): settings"},
        {"kvt in map language", "/kvt/x", "404 File not found", "text/plain; charset=UTF-8", "File not found (de): x"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
    /* The map language's rows and the rows of all languages, never another language's. */
    std::string mrk = httpGet(packs().port, "/getMapDataA/mrk").body;
    // Both orders are accepted because the two rows come from different languages and the test
    // fixes no order between them; the fr row must be in neither.
    EXPECT_TRUE(mrk == "[{\"a\":1},{\"b\":2}]" || mrk == "[{\"b\":2},{\"a\":1}]") << mrk;
}

TEST(Content, NoChartPackOpen)
{
    Packs &p = packs();
    // Without a chart pack each route keeps its own form of "nothing": the GIF for a tile, an
    // empty array for the gazetteer and for "/getMapDataA/", and a 404 only for a single document.
    packdbClose(PACK_CHART);
    std::string gif((const char *)onepixelgif, CONTENT_GIF_SIZE);
    const Case cases[] = {
        {"tile", "/getTileI/A000002/3298536980485", "200 OK", "image/gif", gif},
        {"gazetteer", "/gazetteer/1000000/2000000", "200 OK", "text/plain; charset=UTF-8", "[]"},
        {"document", "/info", "404 File not found", "text/plain; charset=UTF-8", "File not found (de): /info"},
        {"array", "/getMapDataA/mrk", "200 OK", "text/plain; charset=UTF-8", "[]"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
    // Reopened for the tests that run after this one in the same process.
    EXPECT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, p.dir.file("A000002.tilecask").c_str()));
}

TEST(Content, RouteOrderAndOverlaps)
{
    Packs &p = packs();
    EXPECT_EQ("200 OK", httpGet(p.port, "/hostversionXYZ").status);     /* prefix matches */
    EXPECT_EQ("404 File not found", httpGet(p.port, "/hostversio").status); /* shorter never */
    EXPECT_EQ("", httpGet(p.port, "/rateApp").body);
    EXPECT_EQ("text/plain; charset=UTF-8", httpGet(p.port, "/rateApp").contentType);
    Reply share = httpPost(p.port, "/postShare/Route%201", "body");
    EXPECT_EQ("0", share.body);
    EXPECT_EQ("application/state; charset=UTF-8", share.contentType);
    // The same path answers a GET with a page, so this shows that a POST is matched against its
    // own routes.
    Reply nope = httpPost(p.port, "/app/tilecask.html", "x");
    EXPECT_EQ("404 NOPE", nope.status);
    EXPECT_EQ("", nope.body);
    EXPECT_EQ("application/state; charset=UTF-8", nope.contentType);
    EXPECT_EQ("0", httpGet(p.port, "/setNmeaMode/").body);
}

TEST(ContentFallback, FilesFromTheWebFolder)
{
    TempDir web;
    writeFile(web.file("tilecask.html"), "<html>");
    writeFile(web.file("data.json"), "{}");
    writeFile(web.file("exact.png"), std::string(16384, 'p'));
    writeFile(web.file("beep.mp3"), "mp3");
    packs(); /* the core first: starting it fills the record afresh */
    /* The digest suffix's key file sits in the data folder (keyFolder); the web folder
     * reaches it under its own name and under another one. */
    writeFile(packs().dir.file("authsuffix.key"), "ABCDEFGH");
    // A hard link shares the inode of the key file and works only within one file system, so both
    // temporary folders must be on the same one. The symbolic link below adds an ordinary .css
    // name, which a test of the name alone would let through.
    ASSERT_EQ(0, link(packs().dir.file("authsuffix.key").c_str(), web.file("authsuffix.key").c_str()));
    ASSERT_EQ(0, symlink(packs().dir.file("authsuffix.key").c_str(), web.file("suffix.css").c_str()));
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(0, mkfifo(web.file("pipe.js").c_str(), 0600));
    ASSERT_EQ(0, mkdir(web.file("img").c_str(), 0755));
    char saved[sizeof twApp.webFolder];
    memcpy(saved, twApp.webFolder, sizeof saved);
    snprintf(twApp.webFolder, sizeof twApp.webFolder, "%s", web.path().c_str());
    struct Row {
        const char *name, *file, *status, *type;
        size_t size;
    } rows[] = {
        {"page", "tilecask.html", "200 OK", "text/html; charset=UTF-8", 6},
        {"json counts as script", "data.json", "200 OK", "text/javascript; charset=UTF-8", 2},
        {"exactly one block", "exact.png", "200 OK", "image/png", 16384},
        {"sound", "beep.mp3", "200 OK", "audio/mp3", 3},
        {"missing", "nothing.html", "404 File not found", "application/binary;", 0},
        {"dot-dot segment", "../etc/passwd", "404 File not found", "application/binary;", 0},
        {"dot-dot in the middle", "a/../../tilecask.html", "404 File not found", "application/binary;", 0},
        {"the digest suffix's key file", "authsuffix.key", "404 File not found", "application/binary;", 0},
        {"the key file under another name", "suffix.css", "404 File not found", "application/binary;", 0},
        {"a FIFO never holds the thread", "pipe.js", "404 File not found", "application/binary;", 0},
        {"a folder", "img", "404 File not found", "application/binary;", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Buff b;
        // readFromFileSystem is called directly with a zeroed Buff, and one end of a socket pair
        // takes the place of the client's connection.
        memset(&b, 0, sizeof b);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        b.sock = sv[0];
        // Nobody reads the other end until this call returns, so the whole reply has to fit in the
        // socket's buffer; the largest row is 16384 bytes plus its header.
        readFromFileSystem(&b, r.file);
        // Ends the stream for the reader. The descriptor is still open here, so without this the
        // loop below would wait for ever after the last byte.
        shutdown(sv[0], SHUT_WR);
        std::string raw;
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            raw.append(buf, (size_t)n);
        close(sv[0]);
        close(sv[1]);
        buffFree(&b);
        Reply reply = parseReply(raw);
        EXPECT_EQ(r.status, reply.status);
        EXPECT_EQ(r.type, reply.contentType);
        EXPECT_EQ(r.size, reply.body.size());
        if (std::string(r.file) == "exact.png") {
            EXPECT_EQ("max-age=900", reply.header("Cache-Control"));
        }
    }
    // The web folder belongs to the shared core's record, so its former value goes back before
    // this test's temporary folder is given up.
    memcpy(twApp.webFolder, saved, sizeof saved);
    unlink(packs().dir.file("authsuffix.key").c_str());
}
