/* hosthooks.h - functions the shell defines and the core calls by name, on the calling
 * connection thread. Programs without the shell (corerun, tests) link tools/nohooks.cpp. */
#pragma once

void postShare(const char *subject, const char *body);
void beginSerial(void);
const char *rateApp(const void *a, const void *b);
