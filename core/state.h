/* state.h - the "/getSetState/" switches and lookups. Tested by tests/state_test.cpp. */
#pragma once

#include "buff.h"

/* A switch "key=value" (arg changed in place; reply body/status left for the route table) or
 * a lookup "key" (answered here through getValue). Returns setValue's or getValue's result. */
int getSetState(Buff *reply, char *arg);
