/* ais.cpp - placeholder until AIS decoding lands. */
#include "ais.h"
#include "nmeasource.h"

#include <cstdio>

void ProcessAIS(char *) {}
void ProcessAOS(char *) {}
void getAisData(Buff *reply)
{
    char head[64];
    snprintf(head, sizeof head, "\"nmea_stat\":%d,\"ais\":[\n],", __atomic_load_n(&nmea_stat, __ATOMIC_SEQ_CST));
    buffAddChar(reply, head);
}
