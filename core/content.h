/* content.h - content routes over the packs: application files (pack or web folder), tiles,
 * gazetteer, key/value documents. Each handler empties the reply, builds the body and sends
 * it itself. Tested by tests/content_test.cpp. */
#pragma once

#include <sqlite3.h>
#include "buff.h"

#define CONTENT_GIF_SIZE 35
extern const unsigned char onepixelgif[CONTENT_GIF_SIZE];

void readFromFileSystem(Buff *reply, const char *name);
void getTile(Buff *reply, const char *arg);
void getTileI(Buff *reply, const char *arg);
int gazetteer(Buff *reply, const char *arg);
/* Returns 0 when a row was served, 404 when not. db may be null. */
int getValue(Buff *reply, const char *key, sqlite3 *db, const char *lang);
void getValueA(Buff *reply, const char *key, sqlite3 *db, const char *lang);
