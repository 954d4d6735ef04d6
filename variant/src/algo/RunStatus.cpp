/*
 * Holds the requested exit status in one unlocked process-wide integer; zero means none.
 */
#include "algo/RunStatus.h"

namespace {
int g_status = 0;
}  // namespace

void requestRunExitStatus(int status) {
    if (!g_status) g_status = status;
}

int requestedRunExitStatus() { return g_status; }
