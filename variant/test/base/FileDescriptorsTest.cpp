// Reserving descriptors grows the table the kernel reports, within the soft
// limit, and leaves no descriptor open.

#include "base/FileDescriptors.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

size_t tableSize() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 7, "FDSize:") == 0) return std::stoul(line.substr(7));
    return 0;
}

size_t openCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

}  // namespace

TEST(FileDescriptors, TableGrowsToTheRequestWithinTheSoftLimit) {
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const rlim_t hard = saved.rlim_max == RLIM_INFINITY ? 1 << 20 : saved.rlim_max;
    const size_t open = openCount();
    struct Case {
        rlim_t soft;
        size_t count;
        size_t least;  // table size at least
    };
    const rlim_t big = std::min<rlim_t>(hard, 6000), small = std::min<rlim_t>(hard, 300);
    const Case cases[] = {
        {big, 1500, 1500},              // grows past the default 64 or 256 entries
        {big, size_t(big) * 4, big},    // the soft limit caps the request
        {small, 5000, small},           // a low limit: what it allows, no error
        {big, 0, 0},                    // nothing asked, nothing lost
    };
    for (const Case& c : cases) {
        struct rlimit lim = saved;
        lim.rlim_cur = c.soft;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
        const size_t reached = reserve_file_descriptors(c.count);
        EXPECT_GE(reached, std::min<size_t>(c.least, size_t(c.soft))) << c.soft << " " << c.count;
        EXPECT_LE(reached, size_t(c.soft)) << c.soft << " " << c.count;
        EXPECT_GE(tableSize(), reached) << c.soft << " " << c.count;
        EXPECT_EQ(open, openCount()) << c.soft << " " << c.count;
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}
