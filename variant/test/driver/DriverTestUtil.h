#ifndef TEST_DRIVER_DRIVERTESTUTIL_H
#define TEST_DRIVER_DRIVERTESTUTIL_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "driver/DriverOptions.h"

// The driver's exit path turned into an exception, so that option errors
// can be checked in-process.
struct DriverExitCalled {
    int status;
};

inline void throwingExit(int status) {
    throw DriverExitCalled{status};
}

using testutil::ArgVector;

// Installs the throwing exit for the test's lifetime.
class DriverExitGuard {
public:
    DriverExitGuard() { setDriverExitHandler(throwingExit); }
    ~DriverExitGuard() { setDriverExitHandler(nullptr); }
};

#endif
