/* nohooks.cpp - the host hooks for programs that run the core without the desktop shell
 * (corerun and the tests): nothing to hand a share to, no serial hook, no rating text. */
#include "../core/hosthooks.h"

void postShare(const char *, const char *) {}
void beginSerial(void) {}
const char *rateApp(const void *, const void *) { return nullptr; }
