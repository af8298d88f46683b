/* packfile.h - what both pack builders share: writing a pack file and its kvt rows, the
 * pack's build time, reading files.
 *
 * A pack is written under a temporary name next to its final path and renamed into place
 * only when complete, so an interrupted build never leaves a pack that looks finished. */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

/* The statements of the kvt table that every pack has. */
extern const char *const PACK_KVT_TABLE;
extern const char *const PACK_KVT_INDEX;

struct PackFile {
    std::string path;    /* final name */
    std::string tmpPath; /* written here until packFinish */
    sqlite3 *db = nullptr;
};

/* Creates a fresh pack at path + ".tmp" with the kvt table and opens a transaction. Returns 0,
 * or -1 with a message on stderr. */
int packCreate(PackFile &pack, const std::string &path);
/* Runs one or more statements; -1 with a message on stderr. */
int packExec(PackFile &pack, const char *sql);
/* Inserts one kvt row: the value as text (asBlob false) or as a blob. */
int packPutKvt(PackFile &pack, const std::string &key, const void *value, size_t length, int type,
               const char *lang, bool asBlob);
int packPutKvt(PackFile &pack, const std::string &key, const std::string &value, int type, const char *lang);
/* Commits, closes and renames the file into place. Returns 0 or -1. */
int packFinish(PackFile &pack);
/* Closes and removes the temporary file (after a failure). */
void packAbandon(PackFile &pack);

/* The build time to record in a pack: SOURCE_DATE_EPOCH when it is set to a decimal number,
 * else sourceTime, the date of the pack's sources that its builder holds (Unix seconds).
 * Never the files' modification times nor the clock: every clone of a commit, made on any
 * day, builds the same bytes. */
long long packBuildTime(long long sourceTime);

/* Reads a whole file; false when it cannot be read. */
bool packReadFile(const std::string &path, std::string &bytes);
