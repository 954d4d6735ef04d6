#ifndef TEST_DRIVER_DRIVERTESTUTIL_H
#define TEST_DRIVER_DRIVERTESTUTIL_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/DriverOptions.h"

// The driver's exit path turned into an exception, so that option errors
// can be checked in-process.
struct DriverExitCalled {
    int status;
};

inline void throwingExit(int status) {
    throw DriverExitCalled{status};
}

// argv strings that outlive getopt's permutation.
struct ArgVector {
    explicit ArgVector(std::vector<std::string> a) : strings(std::move(a)) {
        for (auto& s : strings) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)strings.size(); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
};

// Installs the throwing exit for the test's lifetime.
class DriverExitGuard {
public:
    DriverExitGuard() { setDriverExitHandler(throwingExit); }
    ~DriverExitGuard() { setDriverExitHandler(nullptr); }
};

#endif
