/* packinstall.h - the data folder and the two packs shipped inside the program.
 *
 * The program carries the resource set "tidewisp" with ":/A000001.tilecask" (the web
 * application) and ":/A000002.tilecask" (the overview chart pack). version.key in the data
 * folder holds the host version of the program that installed them. Chart packs 3 and up are
 * the downloader's and never touched here. GUI thread, at start-up.
 * Tested by shell/tests/packinstall_test.cpp. */
#pragma once

#include <QString>

#define PACK_SHIPPED_COUNT 2
/* The shipped packs' file names in the data folder, by pack id: the application pack (id 1)
 * first, then the overview chart pack (id 2). */
extern const char *const kShippedPacks[PACK_SHIPPED_COUNT];

/* Makes the pack file name writable for the user and readable for all (copies of resource
 * files come out read-only). */
void packMakeWritable(const char *name);

/* The data folder, made with every missing level: ~/.local/share/tidewisp on Linux (the
 * platform's place for user data), ~/Library/Application Support/tidewisp on macOS. No final
 * "/". A failure to make it is left to packDataFolderProblem. */
QString packDataFolder();

/* Makes folder with every missing level and checks that this program may make files in it (a
 * probe file is made and removed at once). Returns "" when it may, else the reason for the user,
 * such as "it cannot be made (Permission denied)" or "nothing can be written in it (Read-only file
 * system)".
 * Writes nothing outside folder and its missing levels. */
QString packDataFolderProblem(const QString &folder);

/* In the current directory: when the first ten bytes of version.key are not the host version,
 * or a shipped pack is missing, replaces both shipped packs by the embedded ones. version.key
 * is emptied first and gets the stamp only once both copies are complete, so an interrupted
 * or failed installation is repeated at the next start. The copies are made writable for the
 * user (resource files come out read-only). Returns 1 when it installed, 0 when nothing was
 * needed, -1 when an installation failed (no stamp written). */
int packInstall();

/* In the current directory, for the message after a failed packInstall(): the bytes the shipped
 * packs take, and the bytes there are for them (the file system's free space for this user plus
 * the shipped packs already there, which an installation replaces). */
qint64 packBytesNeeded();
qint64 packBytesFree();
