/* testports.cpp - the tests' serial-port list in place of the machine's (serialports.h). */
#include "serialports.h"
#include "shelltest.h"

QStringList testSerialPorts;

QStringList serialPortLocations() { return testSerialPorts; }
