/* state.h - the "/getSetState/" switches (languages, skin, chart pack choice and deletion)
 * and state lookups. Tested by tests/state_test.cpp. */
#pragma once

#include "buff.h"

/* A switch "key=value": arg is changed in place (the "=" becomes a NUL); the reply's body
 * ("000 ..." / "500 ...") and status ("510 no such state" for an unknown key) are left for the
 * route table to send; every switch is recorded as a type-11 row of tripDb. Returns
 * setValue's result (0, -1, -2). A lookup "key" is answered here through getValue on tripDb
 * and returns its result (0 or 404). May grow reply; may block on file and pack I/O. */
int getSetState(Buff *reply, char *arg);
