#ifndef ALGO_ASSEMBLER_ASSEMBLERASSERT_H
#define ALGO_ASSEMBLER_ASSEMBLERASSERT_H

#include <cstdio>
#include <cstdlib>

// Internal invariants of the assembly code stop the process whatever the
// build type: a broken alignment or graph must never reach a caller's output.
[[noreturn]] inline void asmAssertFail(const char* expr, const char* file, int line, const char* func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    fflush(stderr);
    abort();
}

#define ASM_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : asmAssertFail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
