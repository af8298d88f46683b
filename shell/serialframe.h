/* serialframe.h - cuts the bytes of a serial NMEA device into lines for the interpreter.
 * GUI thread (the port's readyRead). Tested by shell/tests/serialframe_test.cpp. */
#pragma once

#include <QByteArray>

/* Bytes the line buffer may hold after an arrival. A sentence is at most 82 bytes; a buffer
 * past this holds a line that never ended (a device ending lines with CR alone) or a burst the
 * GUI thread fell behind on, and is dropped whole rather than grown. */
#define SERIAL_MAX_BUFFER 200

/* Appends arrival to buffer (the bytes after the last line feed so far) and hands each
 * complete line to handOver: the bytes before its line feed less the last one (the CR of CR
 * LF), as a writable NUL-terminated copy valid until handOver returns, and only when it has a
 * start character and a '*' (nmea_checksum; the checksum digits are not compared). When
 * buffer would hold more than SERIAL_MAX_BUFFER bytes it is emptied, arrival included, and
 * nothing is handed over. */
void serialFrameLines(QByteArray &buffer, const QByteArray &arrival, void (*handOver)(char *line));
