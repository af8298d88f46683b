/* dbcheck.h - is an SQLite file on disk whole? The start-up check of the installed packs and
 * of the trip database, made before the core opens them.
 *
 * The check is SQLite's quick_check (every page of every b-tree is read and its structure
 * tested; the cost grows with the pages: from the page cache about 0.5 ms per MB of 4 KB
 * pages, 11 ms for the shipped 4.8 MB chart pack of 1 KB pages; bench/dbcheck_bench) plus,
 * for a pack, the tables a pack of its kind must hold. What to do with a file that fails is
 * the caller's: the shell reinstalls a shipped pack, triprescue.h sets a trip database aside.
 * Plain C++, no Qt. Tested by tests/dbcheck_test.cpp. */
#pragma once

/* Room for the first problem quick_check names, cut to fit. */
#define DBCHECK_PROBLEM_MAX 256

enum DbcheckResult {
    DBCHECK_OK = 0,          /* quick_check answered "ok" (and a pack has its tables) */
    DBCHECK_DAMAGED = -1,    /* not a database, a damaged structure, or a pack's table missing */
    DBCHECK_UNREADABLE = -2, /* no answer: the file cannot be opened, another program holds a
                                write lock on it, an I/O error, no memory */
};

/* quick_check of the SQLite file at path. writable 0 opens it read-only (a pack); 1 opens it
 * read-write without creating it, so that a rollback journal left by a power cut is rolled
 * back first, as the core's own open would, and the file is checked as the core will see it;
 * nothing else is written. Never waits for another program's lock: a locked file is
 * DBCHECK_UNREADABLE. problem (problemSize bytes, may be null) gets the first problem SQLite
 * names, or is emptied. Blocks on file reads only. */
int dbcheckFile(const char *path, int writable, char *problem, int problemSize);

/* dbcheckFile (read-only) of the pack file at path, then its tables: every pack has kvt,
 * the application pack (packId 1) nothing more, a chart pack (2 and up) also tiles, gaz and
 * tides. A pack that lacks one is DBCHECK_DAMAGED with the table named in problem. */
int dbcheckPack(const char *path, int packId, char *problem, int problemSize);
