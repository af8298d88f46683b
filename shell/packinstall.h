/* packinstall.h - the data folder and the two packs shipped inside the program.
 *
 * The program carries the resource set "tidewisp" with ":/A000001.tilecask" (the web
 * application) and ":/A000002.tilecask" (the overview chart pack). version.key in the data
 * folder holds the host version of the program that installed them. Chart packs 3 and up are
 * the downloader's and never touched here. GUI thread, at start-up.
 * Tested by shell/tests/packinstall_test.cpp. */
#pragma once

#include <QString>

/* The data folder, made with every missing level: ~/.local/share/tidewisp on Linux (the
 * platform's place for user data), ~/Library/Application Support/tidewisp on macOS. No final
 * "/". Failures to make it are not reported: the caller goes on in the current directory. */
QString packDataFolder();

/* In the current directory: when the first ten bytes of version.key are not the host version,
 * or a shipped pack is missing, replaces both shipped packs by the embedded ones. version.key
 * is emptied first and gets the stamp only once both copies are complete, so an interrupted
 * or failed installation is repeated at the next start. The copies are made writable for the
 * user (resource files come out read-only). Returns 1 when it installed, 0 when nothing was
 * needed, -1 when an installation failed (no stamp written). */
int packInstall();
