#ifndef TEST_READDATA_S3FILE_REMOTEBYTES_H
#define TEST_READDATA_S3FILE_REMOTEBYTES_H

// Object contents and whole reads shared by the remote-file tests.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "readdata/IOHandle.h"

namespace remotetest {

// n pseudo-random bytes, the same for the same seed.
inline std::string pattern(size_t n, uint32_t seed = 12345) {
    std::string s(n, 0);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Everything from the current position to the end; a failed read fails
// the test.
inline std::string readAll(IOHandle* h) {
    std::string out;
    char buf[70000];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, n);
    EXPECT_EQ(n, 0) << "read failed: " << h->strerror();
    return out;
}

}  // namespace remotetest

#endif
