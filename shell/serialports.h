/* serialports.h - the machine's serial ports for the "GPS Port" menu. The program links
 * serialports.cpp (the toolkit's port list); the shell's tests link a list of their own. */
#pragma once

#include <QStringList>

/* System locations of the serial ports ("/dev/ttyUSB0"), in the toolkit's list order. */
QStringList serialPortLocations();
