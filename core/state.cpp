/* state.cpp - placeholder until the state switches land. */
#include "state.h"
#include "appstate.h"
#include "content.h"

#include <cstdio>
#include <cstring>

int getSetState(Buff *reply, char *arg)
{
    if (strchr(arg, '=') == nullptr)
        return getValue(reply, arg, twApp.tripDb, "**");
    snprintf(reply->status, sizeof reply->status, "510 no such state");
    return 0;
}
