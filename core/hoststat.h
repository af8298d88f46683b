/* hoststat.h - the host-state route "/getSetHostStat/". Tested by tests/hoststat_test.cpp. */
#pragma once

#include "buff.h"

void getSetHostStat(Buff *reply, const char *rest, char *body, int length);
