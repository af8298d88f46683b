/* startmessage.h - how a start that cannot go on tells the user why: the same text on standard
 * error and, once the toolkit application exists, in a message box; the program then ends with
 * START_FAILED_STATUS. Nothing here decides whether a start can go on.
 *
 * GUI thread, before the event loop runs. Tested by shell/tests/binary_test.cpp. */
#pragma once

#include <QString>

/* The exit status of a start that could not run. */
#define START_FAILED_STATUS 1

/* Writes "tidewisp: " and text to standard error, then, when a QApplication exists, shows text in
 * a modal message box until the user closes it (blocking). TW_MESSAGE_CLOSE_MS in the environment
 * closes the box by itself after that many milliseconds, for tests. Returns START_FAILED_STATUS,
 * for main to return. */
int startFail(const QString &text);
