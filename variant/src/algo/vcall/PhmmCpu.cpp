#include "algo/vcall/PhmmCpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("SSE4.1 instructions are not supported", "AVX instructions are not supported");

namespace {

std::atomic<int> testFeatures{-1};

int detect() {
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) == 0) return 0;
    __cpuid(1, a, b, c, d);
    int f = 0;
    if (c & (1u << 19)) f |= PhmmCpu::SSE41;
    // XGETBV faults unless the operating system set OSXSAVE.
    if ((c & (1u << 27)) && (c & (1u << 28))) {
        uint32_t lo, hi;
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6u) == 6u) f |= PhmmCpu::AVX;
    }
    return f;
}

int features() {
    const int t = testFeatures.load(std::memory_order_relaxed);
    if (t >= 0) return t;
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
