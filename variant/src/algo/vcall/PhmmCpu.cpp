/*
 * Answers whether the SSE4.1 and AVX engines can run here: both queries and both checks read one
 * set of feature bits, which a test can replace.
 */
#include "algo/vcall/PhmmCpu.h"

#include <atomic>
#include <cstdint>

#include "base/CpuFeatures.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("SSE4.1 instructions are not supported", "AVX instructions are not supported");

namespace {

// Negative means no override; 0 is an override too, with neither feature.
std::atomic<int> testFeatures{-1};

int detect() {
    int f = 0;
    if (cpuHasSse41()) f |= PhmmCpu::SSE41;
    if (cpuHasAvx()) f |= PhmmCpu::AVX;
    return f;
}

int features() {
    const int t = testFeatures.load(std::memory_order_relaxed);
    if (t >= 0) return t;
    // Detected once, on the first call without an override; concurrent first callers wait for it.
    static const int real = detect();
    return real;
}

}  // namespace

bool PhmmCpu::hasSSE41() {
    return features() & SSE41;
}

bool PhmmCpu::hasAVX() {
    return features() & AVX;
}

void PhmmCpu::checkSSE41() {
    if (!hasSSE41()) throw RuntimeError(format_error("SSE4.1 instructions are not supported"));
}

void PhmmCpu::checkAVX() {
    if (!hasAVX()) throw RuntimeError(format_error("AVX instructions are not supported"));
}

void PhmmCpu::setFeaturesForTest(int f) {
    testFeatures.store(f, std::memory_order_relaxed);
}
