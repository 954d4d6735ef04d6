#ifndef QUANDREL_TEST_ALGO_DEDUP_PICARDMARKDUPLICATES_H
#define QUANDREL_TEST_ALGO_DEDUP_PICARDMARKDUPLICATES_H

// picard MarkDuplicates runs shared by the duplicate-marking and the metric
// tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace deduptest {

// picard MarkDuplicates over the inputs, made once per build tree: the
// directory holding p.bam and p.txt. extra is appended to its arguments.
inline std::string picardMarkDuplicates(const std::vector<std::string>& bams, const std::string& key,
                                        const std::string& extra) {
    std::string error;
    const std::string dir = testutil::peerCache(
        key,
        [&](const std::string& d) {
            std::string in;
            for (const std::string& b : bams) in += " I=" + b;
            int st = 0;
            std::string out = testutil::run("PicardCommandLine MarkDuplicates" + in + " O=" + d + "/p.bam M=" + d +
                                                "/p.txt " + extra + " VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1",
                                            &st);
            return st == 0 ? std::string() : "picard failed: " + out;
        },
        &error);
    EXPECT_EQ("", error) << key;
    return dir;
}

// D1 marked with picard's defaults (optical distance 100), shared by the
// duplicate-marking tests and the metric tests' inputs.
inline std::string picardMarkedD1() {
    return picardMarkDuplicates({std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam"}, "dedup-D1-100",
                                "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100");
}

} // namespace deduptest

#endif
