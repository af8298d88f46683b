/* hoststat.h - the host-state route "/getSetHostStat/": the page's track settings in, the
 * own-ship document out, and the copy of the request body that navigation input stores as the
 * trip database's settings row. Tested by tests/hoststat_test.cpp. */
#pragma once

#include "buff.h"

/* Handler of POST "/getSetHostStat/<interval>/<distance>/<on>/<since>": stores the track
 * settings in gpsfix, holds a copy of body (length bytes and the NUL behind them), and sends
 * the host-state document in reply (may grow reply; exit(1) when memory runs out). Takes
 * gpsfixMutex and the body lock only to copy; runs the track query on tripDb without dbMutex
 * and without waiting for another program's lock (at most 50 ms for the connection itself):
 * rows it cannot read then come with a later reply. */
void getSetHostStat(Buff *reply, const char *rest, char *body, int length);

/* A heap copy of the text of twApp.hostStatBody (up to its first NUL), or null while no body
 * is held; free it with free(). *cap (when cap is not null) gets hostStatCap. Safe from any
 * thread: the copy is made under the body lock, so the route may replace the body at once. */
char *hostStatBodyDup(int *cap);
