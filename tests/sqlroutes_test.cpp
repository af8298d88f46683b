/* sqlroutes_test.cpp - the page's SQL over real sockets on a real trip database and chart
 * pack: the JSON rows cell by cell (INTEGER, FLOAT from tiny to huge and infinite, TEXT and
 * BLOB escaping, NULL), the short replies (OK, ERR, the library's message, no chart pack),
 * the blob of "/UPexecSql/", the key/value write with its failure texts, inside the page's
 * transaction and under SIGKILL of a real corerun, and the whole-database copy. */
#include "testutil.h"

#include "core/appstate.h"
#include "core/packdb.h"
#include "core/sqlroutes.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

/* The core on a data folder with one chart pack that no test switches away. */
struct Core {
    TempDir dir;
    int port = 0;
    std::string chartPack;
    Core()
    {
        chartPack = dir.file("A000002.tilecask");
        makeDb(chartPack, "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                          "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                          "INSERT INTO tiles VALUES (NULL, 5, X'89504E47');"
                          "INSERT INTO tiles VALUES (NULL, 7, X'89504E4700');");
        port = startCore(dir.path());
    }
};

Core &core()
{
    static Core c;
    return c;
}

Reply tripSql(const std::string &sql) { return httpPost(core().port, "/UexecSql", sql); }

/* Percent-encodes what a request line cannot carry (blank, %, ?, #, non-ASCII). */
std::string escapePath(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c == '?' || c == '#' || c >= 0x7f) {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            out += e;
        } else
            out += (char)c;
    }
    return out;
}

std::string fixed(double v)
{
    char text[400];
    snprintf(text, sizeof text, "%lf", v);
    return text;
}

/* One statement sent to the trip database and the body it must answer. */
struct SqlRow {
    const char *name;
    std::string sql;
    std::string body;
};

template <size_t N>
void expectBodies(const SqlRow (&rows)[N])
{
    for (const SqlRow &r : rows) {
        SCOPED_TRACE(r.name);
        Reply rep = tripSql(r.sql);
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("200 OK", rep.status);
        EXPECT_EQ("text/plain; charset=UTF-8", rep.contentType);
        EXPECT_EQ("no-cache, no-store, must-revalidate", rep.header("Cache-Control"));
        EXPECT_EQ(r.body, rep.body);
    }
}

} // namespace

TEST(ExecSql, CellsByStorageClass)
{
    const SqlRow rows[] = {
        {"negative integer", "SELECT -42", "[\n[-42]\n]"},
        {"largest integer", "SELECT 9223372036854775807", "[\n[9223372036854775807]\n]"},
        {"smallest integer", "SELECT -9223372036854775807-1", "[\n[-9223372036854775808]\n]"},
        {"float six decimals", "SELECT 2.5", "[\n[2.500000]\n]"},
        {"float rounds", "SELECT 1.0000006", "[\n[1.000001]\n]"},
        {"tiny float", "SELECT 0.0000004", "[\n[0.000000]\n]"},
        {"tiny negative float", "SELECT -0.0000004", "[\n[-0.000000]\n]"},
        {"float longer than 255 characters", "SELECT 1e300", "[\n[" + fixed(1e300) + "]\n]"},
        {"largest float", "SELECT 1.7976931348623157e308", "[\n[" + fixed(DBL_MAX) + "]\n]"},
        {"most negative float", "SELECT -1.7976931348623157e308", "[\n[" + fixed(-DBL_MAX) + "]\n]"},
        {"infinity", "SELECT 1e999", "[\n[null]\n]"},
        {"negative infinity", "SELECT -1e999", "[\n[null]\n]"},
        {"null", "SELECT NULL", "[\n[null]\n]"},
        {"text with quote, backslash, slash", "SELECT 'a\"b\\c/d'", "[\n[\"a\\\"b\\\\c\\/d\"]\n]"},
        {"text with control bytes", "SELECT char(8,9,10,12,13,1,39)", "[\n[\"\\b\\t\\n\\f\\r\x01'\"]\n]"},
        {"utf-8 passes", "SELECT 'Kr\xc3\xb6ger'", "[\n[\"Kr\xc3\xb6ger\"]\n]"},
        {"empty text", "SELECT ''", "[\n[\"\"]\n]"},
        {"blob with NUL and slash", "SELECT x'00412F22'", "[\n[\"\0A\\/\\\"\"]\n]"s},
        {"empty blob", "SELECT x''", "[\n[\"\"]\n]"},
        {"two rows of mixed cells", "SELECT 1,'a' UNION ALL SELECT 2.5,NULL", "[\n[1,\"a\"],\n[2.500000,null]\n]"},
        {"class per row, not per column", "SELECT 7 UNION ALL SELECT 'x' UNION ALL SELECT 0.5",
         "[\n[7],\n[\"x\"],\n[0.500000]\n]"},
        {"no rows", "SELECT 1 WHERE 0", "[\n]"},
    };
    expectBodies(rows);
    /* The huge numbers really are past the old 256-byte cell and still come whole. */
    EXPECT_GT(fixed(1e300).size(), 255u);
}

TEST(ExecSql, ShortReplies)
{
    ASSERT_EQ("OK", tripSql("CREATE TABLE shortt (a INTEGER PRIMARY KEY, b TEXT UNIQUE)").body);
    const SqlRow rows[] = {
        {"insert", "INSERT INTO shortt VALUES (1,'x')", "OK"},
        {"only the first of two statements", "INSERT INTO shortt VALUES (2,'y'); INSERT INTO shortt VALUES (3,'z')",
         "OK"},
        {"unique violation when run", "INSERT INTO shortt VALUES (4,'x')", "ERR"},
        {"kvt unique index", "INSERT INTO kvt VALUES ('dup','1',12,'**')", "OK"},
        {"kvt unique index again", "INSERT INTO kvt VALUES ('dup','2',12,'**')", "ERR"},
        {"misspelt keyword", "SELEKT 1", "near \"SELEKT\": syntax error"},
        {"unknown table", "SELECT * FROM nosuch", "no such table: nosuch"},
        {"no statement at all", "   ", "ERR"},
        {"begin", "BEGIN", "OK"},
        {"commit", "COMMIT", "OK"},
    };
    expectBodies(rows);
    EXPECT_EQ("[\n[1,\"x\"],\n[2,\"y\"]\n]", tripSql("SELECT a,b FROM shortt ORDER BY a").body);
    EXPECT_EQ("[\n[\"1\"]\n]", tripSql("SELECT v FROM kvt WHERE k='dup'").body);
}

TEST(ExecSql, EveryRouteRunsItsText)
{
    Core &c = core();
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, c.chartPack.c_str()));
    struct Row {
        const char *name;
        bool post;
        std::string path, body, reply;
    };
    const Row rows[] = {
        {"POST /UexecSql", true, "/UexecSql", "SELECT 'trip'", "[\n[\"trip\"]\n]"},
        {"POST /execSql3", true, "/execSql3", "SELECT count(*) FROM kvt WHERE 0", "[\n[0]\n]"},
        {"POST /UexecSql/ runs the body, not the path", true, "/UexecSql/SELECT%202", "SELECT 1", "[\n[1]\n]"},
        {"POST /MexecSql on the chart pack", true, "/MexecSql", "SELECT zyx,png FROM tiles ORDER BY zyx",
         "[\n[5,\"\x89PNG\"],\n[7,\"\x89PNG\0\"]\n]"s},
        {"GET /UexecSql/", false, "/UexecSql/" + escapePath("SELECT 'a b', 3"), "", "[\n[\"a b\",3]\n]"},
        {"GET /MexecSql/", false, "/MexecSql/" + escapePath("SELECT count(*) FROM tiles"), "", "[\n[2]\n]"},
        {"write to the read-only chart pack", true, "/MexecSql", "DELETE FROM tiles", "ERR"},
        {"chart pack has no trip tables", true, "/MexecSql", "SELECT * FROM log", "no such table: log"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply rep = r.post ? httpPost(c.port, r.path, r.body) : httpGet(c.port, r.path);
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("text/plain; charset=UTF-8", rep.contentType);
        EXPECT_EQ(r.reply, rep.body);
    }
    /* The delete was refused: the pack still holds both tiles. */
    EXPECT_EQ("[\n[2]\n]", httpPost(c.port, "/MexecSql", "SELECT count(*) FROM tiles").body);
}

TEST(ExecSql, NoChartPackAnswersOutOfMemory)
{
    Core &c = core();
    packdbClose(PACK_CHART);
    for (const char *path : {"/MexecSql", "/MexecSql/x"}) {
        SCOPED_TRACE(path);
        Reply rep = httpPost(c.port, path, "SELECT 1");
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("200 OK", rep.status);
        EXPECT_EQ("out of memory", rep.body);
    }
    Reply rep = httpGet(c.port, "/MexecSql/SELECT%201");
    EXPECT_EQ("out of memory", rep.body);
    /* The trip database still answers. */
    EXPECT_EQ("[\n[1]\n]", tripSql("SELECT 1").body);
}

TEST(ExecSql, BlobBoundToFirstParameter)
{
    Core &c = core();
    const std::string blob("ovl\0\"data\"\n\xff", 12);
    Reply rep = httpPost(c.port, "/UPexecSql/" + escapePath("INSERT INTO kvt VALUES ('ovl7',?,13,'**')"), blob);
    ASSERT_TRUE(rep.valid);
    EXPECT_EQ("OK", rep.body);
    EXPECT_EQ("[\n[\"blob\",12,13]\n]", tripSql("SELECT typeof(v),length(v),t FROM kvt WHERE k='ovl7'").body);
    /* Served back unchanged through the overlay route, in the map language or "**". */
    Reply served = httpGet(c.port, "/kvt/ovl7");
    EXPECT_EQ(blob, served.body);
    EXPECT_EQ("application/ovl; charset=UTF-8", served.contentType);

    Reply select = httpPost(c.port, "/UPexecSql/" + escapePath("SELECT hex(?)"), std::string("\x01\x00\x02", 3));
    EXPECT_EQ("[\n[\"010002\"]\n]", select.body);

    Reply noParam = httpPost(c.port, "/UPexecSql/" + escapePath("SELECT 1"), "x");
    EXPECT_EQ(sqlite3_errstr(SQLITE_RANGE), noParam.body);
}

TEST(ExecSql, ErrorTextIsOwnUnderConcurrentFailures)
{
    /* Several connections fail at once on the shared trip connection; each must get the
     * message of its own statement, never another's (or a freed one). */
    Core &c = core();
    const int kThreads = 6, kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Client cl(c.port);
            std::string table = "missing" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                if (!cl.send(postRequest("/UexecSql", "SELECT * FROM " + table))) {
                    wrong++;
                    return;
                }
                Reply rep = parseReply(cl.readReply());
                if (rep.body != "no such table: " + table)
                    wrong++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(SetValue, RouteStoresDocument)
{
    Core &c = core();
    ASSERT_EQ("OK", tripSql("INSERT INTO kvt VALUES ('route','old-de',12,'de')").body);
    ASSERT_EQ("OK", tripSql("INSERT INTO kvt VALUES ('route','old-all',12,'**')").body);
    const std::string doc("{\"p\":[1,2]}\0tail", 16);
    Reply rep = httpPost(c.port, "/setValue/route", doc);
    ASSERT_TRUE(rep.valid);
    EXPECT_EQ("200 OK", rep.status);
    EXPECT_EQ("OK", rep.body);
    EXPECT_EQ("application/binary;", rep.contentType);
    /* Every language's row went; one text row of the whole length stands. */
    EXPECT_EQ("[\n[\"text\",16,12,\"**\"]\n]", tripSql("SELECT typeof(v),length(CAST(v AS BLOB)),t,l FROM kvt WHERE k='route'").body);
    Reply back = httpGet(c.port, "/getValue/route");
    EXPECT_EQ(doc, back.body);
    EXPECT_EQ("application/user; charset=UTF-8", back.contentType);

    /* Keys are stored as sent, but every lookup lowers the key it asks for. */
    EXPECT_EQ("OK", httpPost(c.port, "/setValue/Marker", "[]").body);
    EXPECT_EQ("[\n[\"Marker\"]\n]", tripSql("SELECT k FROM kvt WHERE k='Marker'").body);
    EXPECT_EQ("404 File not found", httpGet(c.port, "/getValue/Marker").status);
}

TEST(SetValue, FailureTexts)
{
    Core &c = core();
    ASSERT_EQ("OK", tripSql("CREATE TRIGGER noins BEFORE INSERT ON kvt WHEN NEW.k='boom' "
                            "BEGIN SELECT RAISE(ABORT,'refused'); END").body);
    ASSERT_EQ("OK", tripSql("CREATE TRIGGER nodel BEFORE DELETE ON kvt WHEN OLD.k='stuck' "
                            "BEGIN SELECT RAISE(ABORT,'refused'); END").body);
    ASSERT_EQ("OK", tripSql("INSERT INTO kvt VALUES ('stuck','v',12,'**')").body);

    Reply ins = httpPost(c.port, "/setValue/boom", "x");
    EXPECT_EQ("500 ERROR INSERT kvt", ins.status);
    EXPECT_EQ("ERR", ins.body);
    Reply del = httpPost(c.port, "/setValue/stuck", "x");
    EXPECT_EQ("500 DELETE FROM kvt", del.status);
    EXPECT_EQ("ERR", del.body);
    EXPECT_EQ("[\n[\"v\"]\n]", tripSql("SELECT v FROM kvt WHERE k='stuck'").body);

    /* A document whose new row cannot be written keeps its old row whole. */
    ASSERT_EQ("OK", tripSql("INSERT INTO kvt VALUES ('kept','old',12,'**')").body);
    ASSERT_EQ("OK", tripSql("CREATE TRIGGER nonew BEFORE INSERT ON kvt WHEN NEW.k='kept' "
                            "BEGIN SELECT RAISE(ABORT,'refused'); END").body);
    Reply kept = httpPost(c.port, "/setValue/kept", "new");
    EXPECT_EQ("500 ERROR INSERT kvt", kept.status);
    EXPECT_EQ("ERR", kept.body);
    EXPECT_EQ("[\n[\"old\",12]\n]", tripSql("SELECT v,t FROM kvt WHERE k='kept'").body);

    EXPECT_EQ("OK", tripSql("DROP TRIGGER noins").body);
    EXPECT_EQ("OK", tripSql("DROP TRIGGER nodel").body);
    EXPECT_EQ("OK", tripSql("DROP TRIGGER nonew").body);

    /* Directly: the text goes behind what the status holds; no connection fails the delete. */
    Buff b;
    memset(&b, 0, sizeof b);
    snprintf(b.status, sizeof b.status, "510 no such state");
    EXPECT_EQ(-1, setValue(&b, "k", "v", 1, 11, nullptr));
    EXPECT_STREQ("510 no such state500 DELETE FROM kvt", b.status);
}

/* Inside a transaction the page opened, a document is part of it: gone with its ROLLBACK,
 * stored with its COMMIT. */
TEST(SetValue, PartOfPageTransaction)
{
    Core &c = core();
    struct Row {
        const char *name, *end, *stored;
    } rows[] = {
        {"page rolls back", "ROLLBACK", "[\n[\"before\"]\n]"},
        {"page commits", "COMMIT", "[\n[\"inside\"]\n]"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ("OK", httpPost(c.port, "/setValue/ruler", "before").body);
        ASSERT_EQ("OK", tripSql("BEGIN").body);
        EXPECT_EQ("OK", httpPost(c.port, "/setValue/ruler", "inside").body);
        EXPECT_EQ("OK", tripSql(r.end).body);
        EXPECT_EQ(r.stored, tripSql("SELECT v FROM kvt WHERE k='ruler'").body);
    }
}

/* A write refused because another program holds its lock past the busy time-out leaves no
 * transaction open on the shared connection: the next document is on disk once answered. */
TEST(SetValue, RefusedUnderLockLeavesNothingOpen)
{
    TempDir dir;
    const std::string trip = dir.file("tilecask.trip");
    CoreProcess proc(dir.path(), 0, "", {"TW_TRIP_BUSY_MS=200"});
    ASSERT_GT(proc.port(), 0) << proc.firstLine();
    ASSERT_EQ("OK", httpPost(proc.port(), "/setValue/marker", "old").body);
    {
        ReadLock lock(trip);
        ASSERT_TRUE(lock.held());
        Reply refused = httpPost(proc.port(), "/setValue/marker", "locked");
        EXPECT_EQ("500 ERROR INSERT kvt", refused.status);
        EXPECT_EQ("ERR", refused.body);
    }
    EXPECT_EQ("OK", httpPost(proc.port(), "/setValue/marker", "new").body);
    EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM kvt WHERE k='marker' AND v='new'"));
    proc.kill();
    EXPECT_EQ(1, onDisk(trip, "SELECT count(*) FROM kvt WHERE k='marker'"));
}

/* corerun killed at a random moment while four writers save their documents: each document
 * answered "OK" is there whole afterwards, with that value or a later one, in a file that
 * passes its integrity check. The documents of one round are the old ones of the next. */
TEST(SetValue, AnsweredDocumentsSurviveKill)
{
    enum { WRITERS = 4, ROUNDS = 20 };
    TempDir dir;
    const std::string trip = dir.file("tilecask.trip");
    auto doc = [](int writer, long seq) {
        return std::to_string(writer) + ":" + std::to_string(seq) + ":" + std::string(2000, 'a' + writer);
    };
    long answered[WRITERS], next[WRITERS];
    for (int w = 0; w < WRITERS; w++)
        answered[w] = -1, next[w] = 0;
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        CoreProcess proc(dir.path(), 0);
        ASSERT_GT(proc.port(), 0) << proc.firstLine();
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; w++)
            writers.emplace_back([&, w] {
                while (!stop.load()) {
                    long seq = next[w]++;
                    Reply r = httpPost(proc.port(), "/setValue/doc" + std::to_string(w), doc(w, seq));
                    if (r.valid && r.body == "OK")
                        answered[w] = seq;
                }
            });
        usleep(std::uniform_int_distribution<useconds_t>(20000, 150000)(rnd));
        proc.kill();
        stop = true;
        for (std::thread &t : writers)
            t.join();

        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(trip.c_str(), &db));
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
        EXPECT_EQ(SQLITE_ROW, sqlite3_step(st));
        EXPECT_STREQ("ok", (const char *)sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        for (int w = 0; w < WRITERS; w++) {
            if (answered[w] < 0)
                continue;
            SCOPED_TRACE("writer " + std::to_string(w) + ", answered " + std::to_string(answered[w]));
            sqlite3_prepare_v2(db, "SELECT v FROM kvt WHERE k=?", -1, &st, nullptr);
            std::string key = "doc" + std::to_string(w);
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            std::vector<std::string> values;
            while (sqlite3_step(st) == SQLITE_ROW)
                values.push_back((const char *)sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
            EXPECT_EQ(1u, values.size());
            if (values.size() != 1)
                continue;
            long seq = atol(values[0].c_str() + values[0].find(':') + 1);
            EXPECT_GE(seq, answered[w]);
            EXPECT_EQ(doc(w, seq), values[0]);
        }
        sqlite3_close(db);
    }
}

TEST(LoadOrSaveDb, CopiesWholeDatabaseBothWays)
{
    TempDir dir;
    sqlite3 *mem = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &mem));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(mem, "CREATE TABLE log (id INTEGER PRIMARY KEY, v TEXT);"
                                           "INSERT INTO log VALUES (1,'track'),(2,'book');",
                                      nullptr, nullptr, nullptr));
    const std::string file = dir.file("copy.trip");
    EXPECT_EQ(SQLITE_OK, loadOrSaveDb(mem, file.c_str(), 1));
    sqlite3_close(mem);

    sqlite3 *back = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &back));
    EXPECT_EQ(SQLITE_OK, loadOrSaveDb(back, file.c_str(), 0));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(back, "SELECT group_concat(v,'|') FROM log", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_STREQ("track|book", (const char *)sqlite3_column_text(st, 0));
    sqlite3_finalize(st);

    /* A file that cannot be opened: the open's code, the database untouched. */
    EXPECT_EQ(SQLITE_CANTOPEN, loadOrSaveDb(back, dir.file("no/such/folder.trip").c_str(), 1));
    /* Not a database: the copy fails and says so. */
    writeFile(dir.file("junk.trip"), std::string(4096, 'x'));
    EXPECT_EQ(SQLITE_NOTADB, loadOrSaveDb(back, dir.file("junk.trip").c_str(), 0));
    EXPECT_EQ(SQLITE_MISUSE, loadOrSaveDb(nullptr, file.c_str(), 1));
    sqlite3_close(back);
}
