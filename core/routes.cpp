/* routes.cpp - the route table: which handler answers a decoded GET or POST path, with which
 * argument, connection and language, and the short replies the table writes itself.
 *
 * Matching compares the start of the path with each prefix over the prefix's own length,
 * in table order; the first match wins. Tested by tests/routes_test.cpp. */
#include "routes.h"
#include "appstate.h"
#include "content.h"
#include "download.h"
#include "hosthooks.h"
#include "hoststat.h"
#include "md5.h"
#include "packdb.h"
#include "sqlroutes.h"
#include "state.h"
#include "../navinput/nmeasource.h"

#include <cstring>

namespace {
/* One request as the handlers see it. */
struct Route {
    Buff *reply;
    char *path;   /* the whole decoded path, in its HTTPD_PATH_MAX area */
    char *rest;   /* the path behind the prefix */
    char *body;   /* POST only: NUL-terminated */
    int length;
};
struct RouteRow {
    const char *prefix;
    void (*handle)(Route &r);
};
}

/* ---------------------------------------------------------------- replies of the table */

static void sendNoCache(Buff *reply, const char *status, int code)
{
    buffSendHttp(reply, status, code, 0);
}

static void postSetValue(Route &r)
{
    int rc = setValue(r.reply, r.rest, r.body, r.length, 12, twApp.tripDb);
    buffAddChar(r.reply, rc == 0 ? "OK" : "ERR");
    sendNoCache(r.reply, nullptr, 0);
}

static void postShareRoute(Route &r)
{
    buffAddChar(r.reply, "0");
    sendNoCache(r.reply, nullptr, 11);
    postShare(r.rest, r.body);
}

static void getSetStateRoute(Route &r)
{
    bool isSwitch = strchr(r.rest, '=') != nullptr;
    getSetState(r.reply, r.rest);
    if (isSwitch)
        sendNoCache(r.reply, nullptr, 11);
}

/* The six members, each value escaped as a JSON string so a quote or backslash in the host
 * name cannot break the page's parse. */
static void hostVersion(Route &r)
{
    char alang[sizeof twApp.alang], skin[sizeof twApp.skin];
    appTextCopy(twApp.alang, alang, (int)sizeof alang);
    appTextCopy(twApp.skin, skin, (int)sizeof skin);
    const struct {
        const char *name, *value;
    } members[] = {
        {"hostversion", APP_HOST_VERSION}, {"locale", twApp.locale}, {"alang", alang},
        {"skin", skin},                    {"device", twApp.device}, {"appname", twApp.appname},
    };
    Buff *b = r.reply;
    buffAddChar(b, "{");
    for (size_t i = 0; i < sizeof members / sizeof members[0]; i++) {
        buffAddChar(b, i ? ",\"" : "\"");
        buffAddChar(b, members[i].name);
        buffAddChar(b, "\":\"");
        buffAddJson(b, (const unsigned char *)members[i].value, (int)strlen(members[i].value));
        buffAddChar(b, "\"");
    }
    buffAddChar(b, "}");
    sendNoCache(b, nullptr, 5);
}

static void setNmeaModeRoute(Route &r)
{
    setNmeaMode(r.rest);
    buffAddChar(r.reply, "0");
    sendNoCache(r.reply, nullptr, 11);
}

static void rateAppRoute(Route &r)
{
    const char *text = rateApp(nullptr, nullptr);
    if (text != nullptr)
        buffAddChar(r.reply, text);
    sendNoCache(r.reply, nullptr, 4);
}

static void quitRoute(Route &) { appSet(&twApp.running, 0); }

/* ---------------------------------------------------------------- handler adapters */

static void mapLang(char (&lang)[sizeof twApp.mlang]) { appTextCopy(twApp.mlang, lang, (int)sizeof lang); }

static void sqlTripBody(Route &r) { execSql(r.reply, r.body, twApp.tripDb, nullptr, 0); }
static void sqlTripBlob(Route &r) { execSql(r.reply, r.rest, twApp.tripDb, r.body, r.length); }
/* The chart handlers send their reply while the PackUse is held (see packdb.h). */
static void sqlChartBody(Route &r)
{
    PackUse pack(PACK_CHART);
    execSql(r.reply, r.body, pack.db(), nullptr, 0);
}
static void sqlTripPath(Route &r) { execSql(r.reply, r.rest, twApp.tripDb, nullptr, 0); }
static void sqlChartPath(Route &r)
{
    PackUse pack(PACK_CHART);
    execSql(r.reply, r.rest, pack.db(), nullptr, 0);
}
static void hostStat(Route &r) { getSetHostStat(r.reply, r.rest, r.body, r.length); }
static void tileI(Route &r) { getTileI(r.reply, r.rest); }
static void tile(Route &r) { getTile(r.reply, r.rest); }
static void gaz(Route &r) { gazetteer(r.reply, r.rest); }
static void tripValue(Route &r) { getValue(r.reply, r.rest, twApp.tripDb, "**"); }
static void mapData(Route &r)
{
    char lang[sizeof twApp.mlang];
    mapLang(lang);
    PackUse pack(PACK_CHART);
    getValue(r.reply, r.rest, pack.db(), lang);
}
static void mapDataA(Route &r)
{
    char lang[sizeof twApp.mlang];
    mapLang(lang);
    PackUse pack(PACK_CHART);
    getValueA(r.reply, r.rest, pack.db(), lang);
}
static void auth(Route &r) { getAuthRoute(r.reply, r.path); }
static void crc(Route &r) { getCrc32(r.reply, r.rest); }
static void dl(Route &r) { downloadRoute(r.reply, r.rest); }
static void appFile(Route &r)
{
    /* While the slot holds the application pack it answers, also when its file was deleted:
     * the web folder is only for a program that has no application pack open. */
    PackUse pack(PACK_APP);
    sqlite3 *db = pack.db();
    if (db == nullptr) {
        readFromFileSystem(r.reply, r.rest);
        return;
    }
    char lang[sizeof twApp.skin];
    if (strncmp(r.path, "/app/img", 8) == 0)
        appTextCopy(twApp.skin, lang, (int)sizeof lang);
    else
        appTextCopy(twApp.alang, lang, (int)sizeof lang);
    getValue(r.reply, r.path, db, lang);
}
static void tripKvt(Route &r)
{
    char lang[sizeof twApp.mlang];
    mapLang(lang);
    getValue(r.reply, r.rest, twApp.tripDb, lang);
}
static void chartDocument(Route &r)
{
    char lang[sizeof twApp.mlang];
    mapLang(lang);
    PackUse pack(PACK_CHART);
    getValue(r.reply, r.path, pack.db(), lang);
}

/* ---------------------------------------------------------------- the tables */

static const RouteRow kPostRoutes[] = {
    {"/setValue/", postSetValue},
    {"/UexecSql", sqlTripBody},
    {"/execSql3", sqlTripBody},
    {"/UPexecSql/", sqlTripBlob},
    {"/MexecSql", sqlChartBody},
    {"/getSetHostStat/", hostStat},
    {"/postShare/", postShareRoute},
};

static const RouteRow kGetRoutes[] = {
    {"/getTileI/", tileI},
    {"/getTile/", tile},
    {"/getSetState/", getSetStateRoute},
    {"/gazetteer/", gaz},
    {"/hostversion", hostVersion},
    {"/getValue/", tripValue},
    {"/getMapData/", mapData},
    {"/getMapDataA/", mapDataA},
    {"/getAuth/", auth},
    {"/getcrc32/", crc},
    {"/download/", dl},
    {"/app/", appFile},
    {"/quit!", quitRoute},
    {"/setNmeaMode/", setNmeaModeRoute},
    {"/UexecSql/", sqlTripPath},
    {"/rateApp", rateAppRoute},
    {"/MexecSql/", sqlChartPath},
    {"/kvt/", tripKvt},
};

template <size_t N>
static const RouteRow *findRoute(const RouteRow (&table)[N], const char *path)
{
    for (const RouteRow &row : table)
        if (strncmp(path, row.prefix, strlen(row.prefix)) == 0)
            return &row;
    return nullptr;
}

void httpRoute(Buff *reply, const char *method, char *path, char *body, int length)
{
    bool isPost = strcmp(method, "POST") == 0;
    const RouteRow *row = isPost ? findRoute(kPostRoutes, path) : findRoute(kGetRoutes, path);
    Route r{reply, path, path, body, length};
    if (row == nullptr) {
        if (isPost)
            sendNoCache(reply, "404 NOPE", 11);
        else
            chartDocument(r);
        return;
    }
    r.rest = path + strlen(row->prefix);
    row->handle(r);
}
