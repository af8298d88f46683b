/* state_test.cpp - the "/getSetState/" switches over real sockets: each switch's reply, twApp
 * field, key file and type-11 trip row; state lookups answered once; opening chart packs from
 * both folders and refusing names that are no plain file; deleting only names of the pack
 * form; a failed key-file or row write. */
#include "testutil.h"

#include "core/appstate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const char *kChartSchema = "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                           "CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);";

/* A chart pack whose tile 5 holds png. */
void makePack(const std::string &file, const std::string &pngHex)
{
    unlink(file.c_str()); /* made anew, also when an earlier test of this program made it */
    makeDb(file, std::string(kChartSchema) + "INSERT INTO tiles VALUES (NULL, 5, X'" + pngHex + "');");
}

/* The data folder, and a second folder made the current directory: the empty altPackFolder
 * names files there, as the shell makes the data folder the current directory. */
struct Core {
    TempDir dir;
    TempDir alt;
    int port = 0;
    Core()
    {
        EXPECT_EQ(0, chdir(alt.path().c_str()));
        port = startCore(dir.path());
    }
};

Core &core()
{
    static Core c;
    return c;
}

Reply state(const std::string &arg) { return httpGet(core().port, "/getSetState/" + arg); }

/* The trip row of key as the JSON rows of "SELECT v,t,l". */
std::string tripRow(const std::string &key)
{
    return httpPost(core().port, "/UexecSql", "SELECT v,t,l FROM kvt WHERE k='" + key + "'").body;
}

/* The rows of a state row holding value (no quote or backslash in it): "/" comes escaped. */
std::string rowOf(const std::string &value)
{
    std::string json;
    for (char ch : value)
        json += ch == '/' ? std::string("\\/") : std::string(1, ch);
    return "[\n[\"" + json + "\",11,\"**\"]\n]";
}

std::string field(const char *f, int size)
{
    char copy[64];
    appTextCopy(f, copy, size);
    return copy;
}

/* The body of tile 5 of whatever chart pack is open. */
Reply tile() { return httpGet(core().port, "/getTileI/A000002/5"); }

bool isGif(const Reply &r) { return r.contentType == "image/gif" && r.body.size() == 35 && r.body.compare(0, 6, "GIF89a") == 0; }

} // namespace

TEST(StateSwitch, TextFieldsKeyFilesAndRows)
{
    Core &c = core();
    const std::string skin40(40, 's');
    struct Row {
        const char *name;
        std::string request;    /* as sent, percent-encoded */
        std::string key, value; /* as stored in the trip row */
        std::string body;
        const char *twField;
        int fieldSize;
        const char *keyFile; /* null: none must exist */
        std::string keyText;
    };
    const Row rows[] = {
        {"alang", "alang=fr", "alang", "fr", "000 fr", twApp.alang, 4, "alang.key", "fr"},
        {"alang longer than 3", "alang=english", "alang", "english", "000 eng", twApp.alang, 4, "alang.key", "eng"},
        {"mlang has no key file", "mlang=en", "mlang", "en", "000 en", twApp.mlang, 4, nullptr, ""},
        {"mlang longer than 3", "mlang=francais", "mlang", "francais", "000 fra", twApp.mlang, 4, nullptr, ""},
        {"skin with a blank", "skin=Night%20Sky", "skin", "Night Sky", "000 Night Sky", twApp.skin, 32, "skin.key",
         "Night Sky"},
        {"skin longer than 31", "skin=" + skin40, "skin", skin40, "000 " + skin40.substr(0, 31), twApp.skin, 32,
         "skin.key", skin40.substr(0, 31)},
        {"empty alang", "alang=", "alang", "", "000 ", twApp.alang, 4, "alang.key", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply rep = state(r.request);
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("200 OK", rep.status);
        EXPECT_EQ("application/state; charset=UTF-8", rep.contentType);
        EXPECT_EQ("no-cache, no-store, must-revalidate", rep.header("Cache-Control"));
        EXPECT_EQ(r.body, rep.body);
        EXPECT_EQ(r.body.substr(4), field(r.twField, r.fieldSize));
        if (r.keyFile != nullptr)
            EXPECT_EQ(r.keyText, readFile(c.dir.file(r.keyFile)));
        else
            EXPECT_FALSE(fileExists(c.dir.file("mlang.key")));
        EXPECT_EQ(rowOf(r.value), tripRow(r.key));
    }
    /* The new values apply at once to what the page reads. */
    state("alang=de");
    state("skin=Navy");
    Reply hv = httpGet(c.port, "/hostversion");
    EXPECT_NE(std::string::npos, hv.body.find("\"alang\":\"de\",\"skin\":\"Navy\""));
}

TEST(StateSwitch, UnknownKeyStillLeavesRow)
{
    Reply rep = state("foo=bar");
    ASSERT_TRUE(rep.valid);
    EXPECT_EQ("510 no such state", rep.status);
    EXPECT_EQ("", rep.body);
    EXPECT_EQ("application/state; charset=UTF-8", rep.contentType);
    EXPECT_EQ(rowOf("bar"), tripRow("foo"));
    /* Only the first "=" splits. */
    EXPECT_EQ("510 no such state", state("a=b=c").status);
    EXPECT_EQ(rowOf("b=c"), tripRow("a"));
}

TEST(StateSwitch, FailedRowWriteAddsItsText)
{
    Core &c = core();
    ASSERT_EQ("OK", httpPost(c.port, "/UexecSql",
                             "CREATE TRIGGER nostate BEFORE INSERT ON kvt WHEN NEW.t=11 "
                             "BEGIN SELECT RAISE(ABORT,'refused'); END")
                        .body);
    Reply unknown = state("foo2=x");
    EXPECT_EQ("510 no such state500 ERROR INSERT kvt", unknown.status);
    Reply known = state("mlang=fr");
    EXPECT_EQ("500 ERROR INSERT kvt", known.status);
    EXPECT_EQ("000 fr", known.body); /* the switch itself took effect */
    EXPECT_EQ("fr", field(twApp.mlang, 4));
    EXPECT_EQ("OK", httpPost(c.port, "/UexecSql", "DROP TRIGGER nostate").body);
}

TEST(StateSwitch, KeyFileThatCannotBeWritten)
{
    Core &c = core();
    /* A folder where the key file should be: it cannot be opened for writing. */
    unlink(c.dir.file("skin.key").c_str());
    ASSERT_EQ(0, mkdir(c.dir.file("skin.key").c_str(), 0755));
    Reply rep = state("skin=Sand");
    EXPECT_EQ("200 OK", rep.status);
    EXPECT_EQ("000 Sand", rep.body);
    EXPECT_EQ("Sand", field(twApp.skin, 32));
    EXPECT_EQ(0, rmdir(c.dir.file("skin.key").c_str()));
}

TEST(StateLookup, AnsweredOnceFromTripRow)
{
    Core &c = core();
    state("alang=fr");
    Client cl(c.port);
    ASSERT_TRUE(cl.send(getRequest("/getSetState/alang") + getRequest("/getSetState/nothing") +
                        getRequest("/hostversion")));
    Reply found = parseReply(cl.readReply());
    EXPECT_EQ("200 OK", found.status);
    EXPECT_EQ("fr", found.body);
    EXPECT_EQ("application/state; charset=UTF-8", found.contentType);
    Reply missing = parseReply(cl.readReply());
    EXPECT_EQ("404 File not found", missing.status);
    EXPECT_EQ("File not found (**): nothing", missing.body);
    /* The third reply is the third request's: no lookup answered twice. */
    Reply third = parseReply(cl.readReply());
    EXPECT_EQ(0u, third.body.find("{\"hostversion\""));
}

TEST(ChartDbSwitch, OpensFromEitherFolderOrNothing)
{
    Core &c = core();
    makePack(c.dir.file("A000002.tilecask"), "89504E4702");
    makePack(c.alt.file("A000004.tilecask"), "89504E4704");
    ASSERT_EQ(0, mkdir(c.dir.file("sub").c_str(), 0755));
    makePack(c.dir.file("sub/A000005.tilecask"), "89504E4705");
    writeFile(c.dir.file("junk.tilecask"), std::string(2048, 'j'));
    const std::string longName(320, 'L');
    struct Row {
        const char *name;
        std::string value;
        std::string body;
        std::string tile; /* "" : the one-pixel GIF */
    };
    const Row rows[] = {
        {"pack in the data folder", "A000002.tilecask", "000 " + c.dir.file("A000002.tilecask"), "\x89PNG\x02"},
        {"pack only in the second folder", "A000004.tilecask", "000 A000004.tilecask", "\x89PNG\x04"},
        {"missing pack", "A000009.tilecask", "500 A000009.tilecask", ""},
        {"back to a pack", "A000002.tilecask", "000 " + c.dir.file("A000002.tilecask"), "\x89PNG\x02"},
        {"a name with a slash names no file", "sub/A000005.tilecask", "500 sub/A000005.tilecask", ""},
        {"a path past 319 bytes names no file", longName, "500 " + longName, ""},
        {"an empty name", "", "500 ", ""},
        {"the folder itself", "..", "500 ..", ""},
        {"not a database opens, fails at its first query", "junk.tilecask", "000 " + c.dir.file("junk.tilecask"), ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply rep = state("chartdb=" + r.value);
        ASSERT_TRUE(rep.valid);
        EXPECT_EQ("200 OK", rep.status);
        EXPECT_EQ(r.body, rep.body);
        Reply t = tile();
        if (r.tile.empty())
            EXPECT_TRUE(isGif(t)) << t.contentType;
        else {
            EXPECT_EQ("image/png", t.contentType);
            EXPECT_EQ(r.tile, t.body);
        }
        EXPECT_EQ(rowOf(r.value), tripRow("chartdb"));
    }
    EXPECT_EQ("file is not a database", httpPost(c.port, "/MexecSql", "SELECT 1 FROM tiles").body);
}

TEST(DelChartDbSwitch, DeletesOnlyPackNamesAndClosesAnyPack)
{
    Core &c = core();
    makePack(c.dir.file("A000002.tilecask"), "89504E4702");
    ASSERT_EQ("000 " + c.dir.file("A000002.tilecask"), state("chartdb=A000002.tilecask").body);
    ASSERT_EQ("image/png", tile().contentType);

    /* Another pack named: the open one closes all the same, and is not deleted. */
    Reply other = state("delchartdb=A000007.tilecask");
    EXPECT_EQ("200 OK", other.status);
    EXPECT_EQ("000 A000007.tilecask", other.body);
    EXPECT_TRUE(isGif(tile()));
    EXPECT_TRUE(fileExists(c.dir.file("A000002.tilecask")));
    EXPECT_EQ(rowOf("A000007.tilecask"), tripRow("delchartdb"));

    /* The named pack goes from both folders. */
    makePack(c.dir.file("A000003.tilecask"), "00");
    makePack(c.alt.file("A000003.tilecask"), "00");
    ASSERT_EQ("000 " + c.dir.file("A000003.tilecask"), state("chartdb=A000003.tilecask").body);
    EXPECT_EQ("000 A000003.tilecask", state("delchartdb=A000003.tilecask").body);
    EXPECT_FALSE(fileExists(c.dir.file("A000003.tilecask")));
    EXPECT_FALSE(fileExists(c.alt.file("A000003.tilecask")));
    EXPECT_TRUE(isGif(tile()));

    const char *kept[] = {"A00003.tilecask",  "A0000033.tilecask", "a000003.tilecask", "A000003.tilecask.bak",
                          "B000003.tilecask", "A00000x.tilecask",  "chart.db",         "A000003.tilecasK"};
    for (const char *name : kept) {
        SCOPED_TRACE(name);
        writeFile(c.dir.file(name), "x");
        writeFile(c.alt.file(name), "x");
        Reply rep = state("delchartdb="s + name);
        EXPECT_EQ("000 "s + name, rep.body);
        EXPECT_TRUE(fileExists(c.dir.file(name)));
        EXPECT_TRUE(fileExists(c.alt.file(name)));
    }
    /* A slash never reaches another folder. */
    ASSERT_EQ(0, mkdir(c.dir.file("deep").c_str(), 0755));
    makePack(c.dir.file("deep/A000006.tilecask"), "00");
    EXPECT_EQ("000 deep/A000006.tilecask", state("delchartdb=deep/A000006.tilecask").body);
    EXPECT_TRUE(fileExists(c.dir.file("deep/A000006.tilecask")));
    EXPECT_TRUE(fileExists(c.dir.file("A000002.tilecask")));
}
