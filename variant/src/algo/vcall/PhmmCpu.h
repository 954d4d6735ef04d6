#ifndef ALGO_PHMM_PHMMCPU_H
#define ALGO_PHMM_PHMMCPU_H

// What the processor and operating system offer the vector pair-HMM
// engines. Compiled without vector flags, so it is safe to call anywhere.
class PhmmCpu {
public:
    enum Feature { SSE41 = 1, AVX = 2 };

    // CPUID leaf 1 SSE4.1 bit (and a leaf 1 at all).
    static bool hasSSE41();
    // OSXSAVE, then XCR0 bits 1 and 2 (XGETBV only after OSXSAVE), then the
    // AVX bit.
    static bool hasAVX();
    // RuntimeError "SSE4.1 instructions are not supported" /
    // "AVX instructions are not supported" when missing.
    static void checkSSE41();
    static void checkAVX();

    // Tests pretend to run on a processor with only the given Feature bits;
    // a negative value restores the real processor.
    static void setFeaturesForTest(int features);
};

#endif
