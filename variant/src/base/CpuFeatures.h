#ifndef BASE_CPUFEATURES_H
#define BASE_CPUFEATURES_H

// Instruction-set checks that read what the dynamic loader found before any
// of our code ran: no cpuid of their own (each one traps to the hypervisor
// on some virtual machines), so they are as cheap in a static initialiser as
// anywhere. The compiler's own checks would link a start-up probe of its own.

#if defined(__x86_64__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <sys/platform/x86.h>
#define QUANDREL_CPU_ACTIVE(feature, name) CPU_FEATURE_ACTIVE(feature)
#elif defined(__x86_64__) || defined(__i386__)
#define QUANDREL_CPU_ACTIVE(feature, name) (__builtin_cpu_init(), __builtin_cpu_supports(name) != 0)
#else
#define QUANDREL_CPU_ACTIVE(feature, name) false
#endif

inline bool cpuHasSsse3() { return QUANDREL_CPU_ACTIVE(SSSE3, "ssse3"); }
inline bool cpuHasSse41() { return QUANDREL_CPU_ACTIVE(SSE4_1, "sse4.1"); }
// Usable: the processor has it and the system saves its registers.
inline bool cpuHasAvx() { return QUANDREL_CPU_ACTIVE(AVX, "avx"); }
inline bool cpuHasAvx2() { return QUANDREL_CPU_ACTIVE(AVX2, "avx2"); }

#endif
