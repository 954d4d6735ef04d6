// Merging and printing of the consensus statistics.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestUtil.h"
#include "algo/umi/ConsensusStat.h"

namespace {

// What print writes: (to out, to standard error).
std::pair<std::string, std::string> printed(const ConsensusStat& s) {
    testutil::TempDir dir("qumi");
    const std::string path = dir / "out.txt";
    FILE* f = fopen(path.c_str(), "w");
    testing::internal::CaptureStderr();
    s.print(f);
    const std::string err = testing::internal::GetCapturedStderr();
    // Closing flushes the buffered output, so it must happen before the file is read back.
    fclose(f);
    return {testutil::readFile(path), err};
}

TEST(ConsensusStat, PrintsOnlyWhatWasCounted) {
    ConsensusStat none;
    EXPECT_EQ(printed(none), std::make_pair(std::string(), std::string()));

    ConsensusStat subs;
    subs.nobs = 200;
    subs.nsub = 5;
    // 5 / 200 = 0.025. Insertions and deletions are both zero here, so their part of the line is
    // left out.
    EXPECT_EQ(printed(subs).second, "consensus stat: nobs 200 nsub 5 sub rate 0.025\n");

    ConsensusStat all;
    all.nobs = 10;
    all.nsub = 1;
    all.ndel = 2;
    all.duplexNobs = 4;
    all.duplexNins = 1;
    all.groupSizes = {{3, 2}, {1, 7}};
    all.duplex = {{2, 1}};
    all.necc[9] = 4;
    // As soon as one of the two indel counts is set both appear, hence nins 0 beside ndel 2 (2 /
    // 10 = 0.2). The histograms go to the file in ascending key order, and necc index 9 is printed
    // one-based as 10.
    const auto p = printed(all);
    EXPECT_EQ(p.first, "group size histogram:\n1\t7\n3\t2\nduplex stat:\n2\t1\n");
    EXPECT_EQ(p.second,
              "consensus stat: nobs 10 nsub 1 sub rate 0.1 nins 0 ins rate 0 ndel 2 del rate 0.2\n"
              "duplex consensus stat: nobs 4 nsub 0 sub rate 0 nins 1 ins rate 0.25 ndel 0 del rate 0\n"
              "necc[10] = 4\n");

    // The batches' busy time against the steps' wall time.
    ConsensusStat timed;
    timed.steps = 4;
    timed.batches = 30;
    timed.batchSeconds = 6.0;
    timed.stepSeconds = 1.0;
    // Busy time over wall time gives the mean number of threads: 6.0 / 1.0 = 6.00.
    EXPECT_EQ(printed(timed).second, "consensus batches: 30 in 4 steps, busy 6.000 s in 1.000 s of steps (6.00 threads)\n");
    timed.stepSeconds = 0;
    // Without wall time there is no ratio to form, and the whole line is dropped although 30
    // batches were counted.
    EXPECT_EQ(printed(timed).second, "");
}

TEST(ConsensusStat, MergeAddsCountersAndInsertsMissingKeys) {
    ConsensusStat a, b;
    a.nobs = 1;
    a.groupSizes = {{1, 5}};
    a.necc[0] = 2;
    b.nobs = 2;
    b.nsub = 3;
    b.duplexNdel = 4;
    b.groupSizes = {{1, 1}, {4, 2}};
    b.duplex = {{7, 9}};
    b.necc[0] = 1;
    b.necc[3] = 6;
    a.steps = 1, a.batches = 3, a.batchSeconds = 1.5, a.stepSeconds = 0.5;
    b.steps = 2, b.batches = 5, b.batchSeconds = 2.5, b.stepSeconds = 1.5;
    // Key 1 exists on both sides and sums to 5 + 1 = 6; key 4 and the duplex key 7 exist only in b
    // and are inserted. The two times add up like the counters.
    a += b;
    EXPECT_EQ(a.steps, 3);
    EXPECT_EQ(a.batches, 8);
    EXPECT_DOUBLE_EQ(a.batchSeconds, 4.0);
    EXPECT_DOUBLE_EQ(a.stepSeconds, 2.0);
    EXPECT_EQ(a.nobs, 3);
    EXPECT_EQ(a.nsub, 3);
    EXPECT_EQ(a.duplexNdel, 4);
    EXPECT_EQ(a.groupSizes, (std::map<int, int64_t>{{1, 6}, {4, 2}}));
    EXPECT_EQ(a.duplex, (std::map<int, int64_t>{{7, 9}}));
    EXPECT_EQ(a.necc[0], 3);
    EXPECT_EQ(a.necc[3], 6);
}

} // namespace
