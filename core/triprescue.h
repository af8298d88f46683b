/* triprescue.h - a damaged trip database is set aside and a working one takes its place.
 *
 * Run at start-up before the core opens tilecask.trip. A file that fails quick_check (a cut
 * file, overwritten pages) is renamed in the data folder, every byte kept, to
 * "tilecask.trip.damaged-<UTC date and time>" (sqlite3's .recover can rescue more from it);
 * a new trip database with the schema takes its place, holding every log and kvt row that
 * still reads back from the damaged one. A file that passes, or that cannot be checked (it is
 * locked by another program, an I/O error), is left exactly as it is.
 * Plain C++, no Qt; the shell tells the user. Tested by tests/triprescue_test.cpp. */
#pragma once

#include "appstate.h"
#include "dbcheck.h"

#include <ctime>

/* The name of the file built beside the damaged one before it takes its place. */
#define TRIP_RESCUE_NEW_NAME "tilecask.trip.rescue"

struct TripRescue {
    long long logRows;                  /* log rows copied into the new database */
    long long kvtRows;                  /* kvt rows (the page's documents, state rows) copied */
    char problem[DBCHECK_PROBLEM_MAX];  /* what quick_check found; empty when the file passed */
    char keptPath[APP_KEYPATH_MAX];     /* where the damaged file is now; empty when not moved */
};

/* Checks dataFolder + "/tilecask.trip" (dataFolder without a final "/") and, when it is
 * damaged, builds the new database as TRIP_RESCUE_NEW_NAME, renames the damaged file (and a
 * -journal, -wal or -shm file beside it, which belong to it and would be applied to the new
 * one) to the kept name made from `now` in UTC, then renames the new one to tilecask.trip.
 * With no tilecask.trip but a whole TRIP_RESCUE_NEW_NAME (a rescue cut short between its
 * renames), that one is put in place.
 * Returns 1 when it did so (out filled), 0 when nothing was done (no file, the file passed
 * or could not be checked), -1 when the file is damaged but could not be replaced (no room
 * for the new one, a rename refused): the damaged file then stays in place, unchanged, and
 * out->problem says what was found. out may not be null. GUI thread at start-up, before
 * start_server; blocks on file reads and writes (the copy reads every readable row). */
int tripRescueIfDamaged(const char *dataFolder, time_t now, TripRescue *out);
