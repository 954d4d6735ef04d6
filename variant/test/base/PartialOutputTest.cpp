// Outputs of a failed run: which registered files go, and which never do.

#include "base/PartialOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TestUtil.h"

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(PartialOutput, OnlyUnfinishedRegularFilesAreRemoved) {
    testutil::TempDir tmp("partial_output_test_");
    const std::string partial = tmp / "partial.bam", done = tmp / "done.bam", fifo = tmp / "fifo",
                      target = tmp / "target.bam", link = tmp / "link.bam", replaced = tmp / "replaced.bam",
                      absent = tmp / "absent.bam";
    for (const std::string& f : {partial, done, target, replaced}) testutil::writeFile(f, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    for (const std::string& f : {partial, done, fifo, link, replaced, absent}) registerPartialOutput(f);
    releasePartialOutput(done);
    // Someone else's file now has the registered name: not ours to remove.
    testutil::writeFile(tmp / "other", "other");
    ASSERT_EQ(rename((tmp / "other").c_str(), replaced.c_str()), 0);
    testutil::writeFile(absent, "made later");

    removePartialOutputs();
    EXPECT_FALSE(exists(partial));
    EXPECT_TRUE(exists(done));
    EXPECT_TRUE(exists(fifo));  // not a regular file
    EXPECT_TRUE(exists(link));  // never through a link
    EXPECT_TRUE(exists(target));
    EXPECT_EQ(testutil::readFile(replaced), "other");
    EXPECT_TRUE(exists(absent));

    // Each registration is used up once; a second call removes nothing.
    testutil::writeFile(partial, "again");
    removePartialOutputs();
    EXPECT_TRUE(exists(partial));
}
