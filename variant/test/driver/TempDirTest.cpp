#include "driver/TempDir.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <cstdlib>
#include <dirent.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/Exception.h"

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void touch(const std::string& p) {
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    fputs("x", f);
    fclose(f);
}

// In a forked child: a run directory of many empty parts, its path written to fd.
std::string fillRunTempDir(const std::string& prefix, int parts, int fd) {
    const std::string dir = createRunTempDir(prefix);
    for (int i = 0; i < parts; ++i) {
        FILE* f = fopen((dir + "/part" + std::to_string(i)).c_str(), "w");
        if (f) fclose(f);
    }
    const std::string line = dir + "\n";
    (void)!write(fd, line.data(), line.size());
    return dir;
}

// In the parent: the child's directory, read from fd, is gone once the child
// has exited with status.
void expectExitLeavesNothing(int fd, pid_t pid, int status) {
    char buf[512] = {0};
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), status);
    EXPECT_FALSE(exists(std::string(buf, n - 1)));
}

class TempDirTest : public testing::Test {
protected:
    testutil::TempDir tmp{"tempdirtest."};
    std::string root = tmp.path;
    std::string prefix = root + "/job" + std::to_string(getpid());
};

TEST_F(TempDirTest, FreshPrivateDirectory) {
    // A directory planted under the predictable name is not taken over.
    ASSERT_EQ(mkdir(prefix.c_str(), 0777), 0);
    touch(prefix + "/planted");
    const std::string dir = createRunTempDir(prefix);
    EXPECT_EQ(fnmatch((prefix + ".??????").c_str(), dir.c_str(), 0), 0) << dir;
    EXPECT_EQ(runTempDir(), dir);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(exists(dir + "/planted"));
    const std::string second = createRunTempDir(prefix);
    EXPECT_NE(second, dir);
    removeRunTempDir();
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(exists(second));
    EXPECT_TRUE(exists(prefix + "/planted"));
    EXPECT_EQ(runTempDir(), "");
    removeRunTempDir();  // nothing left: no effect
}

TEST_F(TempDirTest, RemovalTakesContentsButNotLinkTargets) {
    const std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    touch(outside + "/keep");
    const std::string dir = createRunTempDir(prefix);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    touch(dir + "/sub/part.bam");
    touch(dir + "/part.vcf.gz");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    removeRunTempDir();
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep"));
}

TEST_F(TempDirTest, MissingRootFails) {
    // The message names the directory that was tried, without "Error: ".
    try {
        createRunTempDir(root + "/absent/job1");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        const std::string pattern =
            "Failed to create temporary directory " + root + "/absent/job1.??????: No such file or directory\n";
        EXPECT_EQ(fnmatch(pattern.c_str(), e.what(), 0), 0) << e.what();
        EXPECT_EQ(std::string(e.what()).find("XXXXXX"), std::string::npos) << e.what();
    }
    EXPECT_EQ(runTempDir(), "");
}

TEST_F(TempDirTest, RemovedAtExitAndQuickExitOnly) {
    struct Case {
        int how;  // 0 exit, 1 quick_exit, 2 fork child that exits, parent keeps its directory
    };
    for (int how = 0; how < 3; ++how) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string dir;
            try {
                dir = createRunTempDir(prefix);
            } catch (...) {
                _exit(3);
            }
            if (how == 2) {
                const pid_t grandchild = fork();
                if (grandchild == 0) exit(0);  // its exit must not remove the parent's directory
                int st;
                waitpid(grandchild, &st, 0);
                if (!exists(dir)) _exit(4);
                dir += "\n";
                (void)!write(fds[1], dir.data(), dir.size());
                _exit(0);  // no handlers: the directory stays for the parent to see
            }
            dir += "\n";
            (void)!write(fds[1], dir.data(), dir.size());
            close(fds[1]);
            if (how == 0) exit(1);
            quick_exit(1);
        }
        close(fds[1]);
        char buf[512] = {0};
        ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_GT(n, 0) << "child status " << WEXITSTATUS(st);
        std::string dir(buf, n - 1);
        if (how == 2) {
            EXPECT_EQ(WEXITSTATUS(st), 0);
            EXPECT_TRUE(exists(dir)) << dir;
        } else {
            EXPECT_EQ(WEXITSTATUS(st), 1);
            EXPECT_FALSE(exists(dir)) << how;
        }
    }
}

// Fatal errors on several threads at once must still leave no directory.
TEST_F(TempDirTest, ConcurrentFatalExits) {
    for (int round = 0; round < 3; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            fillRunTempDir(prefix, 3000, fds[1]);
            std::vector<std::thread> threads;
            std::atomic<bool> go{false};
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&go] {
                    while (!go) {
                    }
                    quickExitOnce(3);
                });
            }
            go = true;
            for (;;) pause();
        }
        close(fds[1]);
        SCOPED_TRACE(round);
        expectExitLeavesNothing(fds[0], pid, 3);
    }
}

// A signal's exit while the end of the run removes the directory: the exit
// waits for that removal, so nothing is left.
TEST_F(TempDirTest, ExitDuringTheEndsRemoval) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const int kParts = 3000;
        const std::string dir = fillRunTempDir(prefix, kParts, fds[1]);
        std::thread end([] { removeRunTempDir(); });
        // Once the removal has begun, the exit handlers of a signal.
        for (;;) {
            int left = 0;
            if (DIR* d = opendir(dir.c_str())) {
                while (readdir(d)) ++left;
                closedir(d);
            }
            if (left < kParts - 100) break;
        }
        quickExitOnce(130);
    }
    close(fds[1]);
    expectExitLeavesNothing(fds[0], pid, 130);
}

}  // namespace
