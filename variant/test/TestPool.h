#ifndef TEST_TESTPOOL_H
#define TEST_TESTPOOL_H

// The task pool of a test or bench program (no test framework needed).

#include "base/thread_coop.h"

namespace testutil {

// A private task pool for the length of a test, stopped on every way out:
// a fatal assertion returning early must not leave joinable threads, whose
// destruction would abort the whole test binary.
struct Pool {
    thread_coop pool;
    explicit Pool(int n) {
        pool.setRunning(true);
        pool.start(n);
    }
    ~Pool() {
        pool.setRunning(false);
        pool.stop();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

}  // namespace testutil

#endif
