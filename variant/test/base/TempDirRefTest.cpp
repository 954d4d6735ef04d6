/*
 * Checks a path that is fixed, absent or made by a callback on the first path() call. Copies taken
 * before that call share its one result, and a callback that throws leaves the reference unmade,
 * so the next path() runs it again. The callbacks only count their calls and return strings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/TempDirRef.h"

namespace tempdirref_test {

// Many threads asking at once: one directory made, every copy sees it.
TEST(TempDirRefTest, MadeOnceOnFirstUse) {
    std::atomic<int> made{0};
    TempDirRef ref = TempDirRef::onDemand([&made] {
        // Keeps the first call running long enough for other threads to ask while it is
        // unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return "/scratch/run." + std::to_string(++made);
    });
    TempDirRef copy = ref;
    EXPECT_FALSE(ref.empty());
    EXPECT_FALSE(copy.made());
    EXPECT_EQ(made.load(), 0);
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Odd i asks ref, even i asks copy; each thread writes only its own element, so seen needs no
    // lock.
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] { seen[i] = (i % 2 ? ref : copy).path(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (const std::string& s : seen) EXPECT_EQ(s, "/scratch/run.1");
    EXPECT_TRUE(ref.made());
    const std::string& viaConversion = copy;
    EXPECT_EQ(viaConversion, "/scratch/run.1");
}

// A fixed path, none, and a maker that fails once.
TEST(TempDirRefTest, FixedNoneAndFailedMaking) {
    TempDirRef fixed("/fixed");
    EXPECT_TRUE(fixed.made());
    EXPECT_EQ(fixed.path(), "/fixed");
    fixed = "";
    EXPECT_TRUE(fixed.empty());
    EXPECT_EQ(fixed.path(), "");
    TempDirRef none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.made());
    EXPECT_EQ(none.path(), "");

    int calls = 0;
    TempDirRef flaky = TempDirRef::onDemand([&calls]() -> std::string {
        if (++calls == 1) throw std::runtime_error("no room");
        return "/second";
    });
    EXPECT_THROW(flaky.path(), std::runtime_error);
    EXPECT_FALSE(flaky.made());
    // The throw left calls at 1, so this retry raises it to 2 and returns normally.
    EXPECT_EQ(flaky.path(), "/second");
    EXPECT_EQ(calls, 2);
    flaky.clear();
    EXPECT_TRUE(flaky.empty());
}

}  // namespace tempdirref_test
