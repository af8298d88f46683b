/* filerepair.h - damaged files in the data folder mended at start-up, before the core opens
 * them. A shipped pack that fails its check (core/dbcheck.h) is put back from the program's
 * own copy; one that passes stays, even when it is not the program's copy (the downloader
 * installs newer application packs under the same name). A damaged trip database is set
 * aside and replaced (core/triprescue.h), and the user is told once, in a box over the
 * window that holds nothing up. GUI thread. Tested by shell/tests/filerepair_test.cpp and,
 * with the whole program, shell/tests/repair_test.cpp. */
#pragma once

#include "core/triprescue.h"

#include <QString>

class QWidget;

/* In the current directory (the data folder): each shipped pack present that fails its check
 * is replaced by the embedded one, atomically (written beside it, synced, then renamed over
 * it), so a cut-short repair leaves the old file. Returns the packs replaced, or -1 when a
 * replacement failed (that pack is left as it was). */
int packRepair();

/* packRepair, then the trip database's check and rescue for dataFolder (the current
 * directory, no final "/"). Returns what the rescue did: keptPath is empty unless a damaged
 * trip database was set aside. Blocks on file reads and writes only. */
TripRescue repairDataFolder(const QString &dataFolder);

/* When rescue set a trip database aside: a message box over window saying what was found,
 * what was saved and where the damaged file is, shown once the event loop runs. It is not
 * modal: the page, the core and the track go on while it is shown. Otherwise nothing. */
void showRepairNotice(QWidget *window, const TripRescue &rescue);
