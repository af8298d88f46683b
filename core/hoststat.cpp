/* hoststat.cpp - placeholder until the host-state route lands. */
#include "hoststat.h"

void getSetHostStat(Buff *reply, const char *, char *, int)
{
    buffReset(reply);
    buffAddChar(reply, "{}");
    buffSendHttp(reply, nullptr, 5, 0);
}
