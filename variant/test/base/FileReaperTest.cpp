// Files queued for removal from several threads are all gone once the wait
// returns; a forked child, which has none of the removal threads, removes at once.

#include "base/FileReaper.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(FileReaper, QueuedFilesAreGoneAfterTheWaitAndMissingOnesAreNoError) {
    testutil::TempDir tmp("file_reaper_test_");
    const int kWriters = 4, kFiles = 150;
    std::vector<std::string> paths;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back(tmp / ("p" + std::to_string(w) + "_" + std::to_string(i)));
            testutil::writeFile(paths.back(), std::string(4096 + i, 'x'));
        }
    const std::string kept = tmp / "kept";
    testutil::writeFile(kept, "x");
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kFiles; ++i) removeFileLater(paths[w * kFiles + i]);
            removeFileLater(tmp / "never-made");
        });
    for (std::thread& t : writers) t.join();
    waitForFileRemovals();
    size_t left = 0;
    for (const std::string& p : paths) left += exists(p);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(exists(kept));
    waitForFileRemovals();  // nothing queued: returns at once
}

TEST(FileReaper, ForkedChildRemovesAtOnce) {
    testutil::TempDir tmp("file_reaper_fork_");
    testutil::writeFile(tmp / "warm", "x");
    removeFileLater(tmp / "warm");  // the parent's threads exist from here on
    waitForFileRemovals();
    const std::string child = tmp / "child";
    testutil::writeFile(child, "x");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        removeFileLater(child);
        waitForFileRemovals();
        _exit(exists(child) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(child));
}
