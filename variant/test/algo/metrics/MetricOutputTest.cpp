#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestUtil.h"
#include "algo/MetricOutput.h"

namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

struct stat statOf(const std::string& path, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(0, follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) << path;
    return st;
}

// An output written over an old file of data: a sole plain file becomes a
// new file of the old mode; a hard-linked file, a file behind a symbolic
// link and an empty file are emptied in place, so every other name of them
// sees the new text.
TEST(MetricOutput, StartingOverAnOldFileEmptiesItOrReplacesItsSoleLink) {
    struct Case {
        const char* what;
        const char* old;      // "" : an empty file
        int link;             // 0 none, 1 a hard link beside it, 2 output named through a symbolic link
        bool newFile;         // another inode afterwards
    };
    const Case cases[] = {
        {"sole file with data", "old text of many bytes\n", 0, true},
        {"empty file", "", 0, false},
        {"hard-linked file", "old\n", 1, false},
        {"through a symbolic link", "old\n", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("qmetricout");
        const std::string target = dir / "target.txt";
        writeFile(target, c.old);
        ASSERT_EQ(0, chmod(target.c_str(), 0640));
        std::string path = target, other;
        if (c.link == 1) {
            other = dir / "other.txt";
            ASSERT_EQ(0, link(target.c_str(), other.c_str()));
        } else if (c.link == 2) {
            path = dir / "named.txt";
            ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
        }
        const ino_t before = statOf(target).st_ino;

        bool created = true;
        int fd = openMetricOutput(path, created);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(created);
        FILE* f = startMetricOutput(fd, path);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(-1, fd);
        fputs("new\n", f);
        finishMetricOutput(f, path, "Stage");

        EXPECT_EQ("new\n", readFile(path));
        EXPECT_EQ(c.newFile, statOf(path).st_ino != before);
        EXPECT_EQ(0640u, statOf(path).st_mode & 07777);
        if (c.link == 1) EXPECT_EQ("new\n", readFile(other));
        if (c.link == 2) {
            EXPECT_TRUE(S_ISLNK(statOf(path, false).st_mode));
            EXPECT_EQ("new\n", readFile(target));
        }
    }
}

}  // namespace
