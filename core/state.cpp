/* state.cpp - the state switches of "/getSetState/": the user-interface language (alang),
 * the map language (mlang), the skin, opening a chart pack (chartdb) and deleting one
 * (delchartdb); and the lookup of a state row.
 *
 * The chart pack is switched only through packdb.h, so tiles and SQL in flight on other
 * connections keep their own connection and never touch a closed one. Values that name files
 * are plain file names inside their folder. Tested by tests/state_test.cpp and
 * tests/switch_concurrency_test.cpp. */
#include "state.h"
#include "appstate.h"
#include "content.h"
#include "packdb.h"
#include "sqlroutes.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

/* The trip-row type of every state switch. */
#define STATE_ROW_TYPE 11
/* "A" + six digits + ".tilecask": the only names delchartdb deletes. */
#define STATE_PACK_NAME_LEN 16

/* Serialises the text switches, so that the twApp field and its key file end up holding the
 * value of the same switch (two writers of one key file would otherwise mix their bytes).
 * Taken only by switches; readers of the fields use appTextCopy. */
static std::mutex textSwitchMutex;

namespace {
/* A switch that sets one text field of twApp, and its key file when it has one. */
struct TextSwitch {
    const char *key;
    char *field;
    int fieldSize;
    const char *keyFile; /* null: the value lasts until the next start */
};
}

static const TextSwitch kTextSwitches[] = {
    {"alang", twApp.alang, (int)sizeof twApp.alang, "alang"},
    {"mlang", twApp.mlang, (int)sizeof twApp.mlang, nullptr},
    {"skin", twApp.skin, (int)sizeof twApp.skin, "skin"},
};

/* ---------------------------------------------------------------- file names */

/* 1 when name is a plain, non-empty file name: no "/", not "." or "..". */
static int isPlainName(const char *name)
{
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* 1 when name is "A", exactly six decimal digits and ".tilecask". */
static int isPackName(const char *name)
{
    if (strlen(name) != STATE_PACK_NAME_LEN || name[0] != 'A')
        return 0;
    for (int i = 1; i <= 6; i++)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    return strcmp(name + 7, ".tilecask") == 0;
}

/* folder + name into path. 0, or -1 when name is no plain file name or the path does not
 * fit in 319 bytes: such a value names no file. */
static int packPath(char (&path)[APP_FOLDER_MAX], const char *folder, const char *name)
{
    path[0] = '\0';
    if (!isPlainName(name))
        return -1;
    int n = snprintf(path, sizeof path, "%s%s", folder, name);
    if (n < 0 || n >= (int)sizeof path) {
        path[0] = '\0';
        return -1;
    }
    return 0;
}

/* The reply names the path as the page sent it, also one that names no file. */
static void addPathText(Buff *reply, const char *folder, const char *name)
{
    buffAddChar(reply, folder);
    buffAddChar(reply, name);
}

/* ---------------------------------------------------------------- the switches */

static void switchText(Buff *reply, const TextSwitch &sw, const char *value)
{
    char cut[sizeof twApp.skin]; /* the largest of the fields */
    snprintf(cut, (size_t)sw.fieldSize, "%s", value);
    {
        std::lock_guard<std::mutex> hold(textSwitchMutex);
        appTextSet(sw.field, sw.fieldSize, cut);
        if (sw.keyFile != nullptr)
            twc_write_regkey(sw.keyFile, cut);
    }
    buffAddChar(reply, "000 ");
    buffAddChar(reply, cut);
}

/* Opens packFolder + value, else altPackFolder + value, as the chart pack; the old pack is
 * closed first in any case, so a failed switch leaves none open. */
static void switchChartDb(Buff *reply, const char *value)
{
    char path[APP_FOLDER_MAX];
    const char *folder = twApp.packFolder;
    int rc = SQLITE_CANTOPEN;
    if (packPath(path, folder, value) == 0)
        rc = packdbOpen(PACK_CHART, path);
    if (rc != SQLITE_OK) {
        folder = twApp.altPackFolder;
        if (packPath(path, folder, value) == 0)
            rc = packdbOpen(PACK_CHART, path);
    }
    if (rc != SQLITE_OK)
        packdbClose(PACK_CHART); /* also when neither path named a file */
    buffAddChar(reply, rc == SQLITE_OK ? "000 " : "500 ");
    addPathText(reply, folder, value);
}

/* Closes the chart pack, whichever it is, then deletes the named pack from both folders.
 * Only a name of the pack form is deleted; the answer is "000 " whatever happened. */
static void switchDelChartDb(Buff *reply, const char *value)
{
    packdbClose(PACK_CHART);
    if (isPackName(value)) {
        char path[APP_FOLDER_MAX];
        if (packPath(path, twApp.packFolder, value) == 0)
            unlink(path);
        if (packPath(path, twApp.altPackFolder, value) == 0)
            unlink(path);
    }
    buffAddChar(reply, "000 ");
    addPathText(reply, twApp.altPackFolder, value);
}

/* ---------------------------------------------------------------- entry */

int getSetState(Buff *reply, char *arg)
{
    char *eq = strchr(arg, '=');
    if (eq == nullptr)
        return getValue(reply, arg, twApp.tripDb, "**");
    *eq = '\0';
    const char *key = arg;
    const char *value = eq + 1;

    bool known = true;
    const TextSwitch *text = nullptr;
    for (const TextSwitch &sw : kTextSwitches)
        if (strcmp(key, sw.key) == 0)
            text = &sw;
    if (text != nullptr)
        switchText(reply, *text, value);
    else if (strcmp(key, "delchartdb") == 0)
        switchDelChartDb(reply, value);
    else if (strcmp(key, "chartdb") == 0)
        switchChartDb(reply, value);
    else
        known = false;
    if (!known)
        snprintf(reply->status, sizeof reply->status, "510 no such state");

    /* Every switch, known or not, leaves its row. */
    return setValue(reply, key, value, (int)strlen(value), STATE_ROW_TYPE, twApp.tripDb);
}
