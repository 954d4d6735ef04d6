/*
 * Checks the system description text and what a dying process reports. Each crash runs in a death
 * test's child process, where the helper installs the handlers and then raises a signal, faults or
 * lets an exception escape. The parent matches the child's error output and the signal that ended
 * it.
 */
#include "base/CrashHandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

TEST(CrashHandlerTest, CpuOsInfoLines) {
    const char* info = cpu_os_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(cpu_os_info(), info);  // built once
    size_t n = strlen(info);
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, 1024u);
    EXPECT_EQ(info[n - 1], '\n');
    // A reverse search limited to position 0 is a prefix test.
    EXPECT_EQ(std::string(info).rfind("OS: Linux ", 0), 0u) << info;
#if defined(__x86_64__)
    EXPECT_NE(std::string(info).find("\nCPU: "), std::string::npos) << info;
#endif
}

void raise_signal(int sig) {
    install_crash_handlers();
    raise(sig);
}

TEST(CrashHandlerDeathTest, SignalsReportAndKeepTheirStatus) {
    // In this style the child runs the test binary afresh instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) {
        EXPECT_EXIT(raise_signal(sig), ::testing::KilledBySignal(sig),
                    "Crash report: caught signal [0-9]+ \\(SIG[A-Z]+\\)\nOS: Linux.*Backtrace:")
            << sig;
    }
}

void segfault() {
    install_crash_handlers();
    // Volatile keeps the compiler from dropping the store that has to fault.
    volatile int* p = nullptr;
    *p = 1;
}

void escape() noexcept(false) {
    install_crash_handlers();
    throw std::runtime_error("lost in the pool");
}

// An exception that reaches a noexcept boundary calls std::terminate, hence SIGABRT in the
// expected status.
void escape_from_noexcept() noexcept {
    escape();
}

// The handler's own frame, the signal frame and the faulting caller's are
// listed at least: the unwinding crossed the signal frame.
TEST(CrashHandlerDeathTest, BacktraceListsTheFramesBelowTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Five consecutive lines ending in a bracketed address must follow the heading; further frames
    // do not spoil the match.
    const char* frames = "Backtrace:\n([^\n]*\\[0x[0-9a-f]+\\]\n){5}";
    EXPECT_EXIT(segfault(), ::testing::KilledBySignal(SIGSEGV), frames);
    EXPECT_EXIT(raise_signal(SIGABRT), ::testing::KilledBySignal(SIGABRT), frames);
}

TEST(CrashHandlerDeathTest, RealFaultAndEscapedException) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(segfault(), ::testing::KilledBySignal(SIGSEGV), "caught signal 11 \\(SIGSEGV\\)");
    EXPECT_EXIT(escape_from_noexcept(), ::testing::KilledBySignal(SIGABRT),
                "Terminated by an uncaught exception: lost in the pool\nCrash report: caught signal 6");
}

}  // namespace
