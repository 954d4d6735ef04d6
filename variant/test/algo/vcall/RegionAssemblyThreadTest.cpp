// Region assembly on pool threads: the haplotypes, trimmed windows and
// histograms of every region of a D1 stretch do not depend on the number of
// threads or on whether the engine assembles them itself.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RegionAssemblyD1.h"

namespace {

struct Outcome {
    std::string text;
    AssemblyHistograms hist;
};

Outcome run(const std::vector<std::string>& args, int threads) {
    d1asm::Harness h(args);
    Outcome o;
    const auto tasks = h.assemble(d1asm::Stretch{"chr20_10M", 1550000, 1580000}, threads, &o.hist);
    for (const auto& t : tasks) o.text += d1asm::taskText(*t);
    return o;
}

bool sameHistograms(const AssemblyHistograms& a, const AssemblyHistograms& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(RegionAssemblyThreads, SameHaplotypesAndHistogramsOnAnyThreadCount) {
    const std::vector<std::string> metric = {"--output_assemble_metric"};
    const Outcome one = run(metric, 1);
    int64_t regions = 0;
    for (int64_t c : one.hist.hist_org_hcnt) regions += c;
    EXPECT_GT(regions, 5);
    EXPECT_NE(one.text.find(" ref\n"), std::string::npos);
    for (int threads : {2, 8}) {
        const Outcome again = run(metric, threads);
        EXPECT_TRUE(again.text == one.text) << threads << " threads";
        EXPECT_TRUE(sameHistograms(again.hist, one.hist)) << threads << " threads";
    }
    std::vector<std::string> sync = metric;
    sync.insert(sync.end(), {"--assemble_qlen", "0"});
    const Outcome inline0 = run(sync, 8);
    EXPECT_TRUE(inline0.text == one.text);
    EXPECT_TRUE(sameHistograms(inline0.hist, one.hist));
    // The multi-k-mer assembler on the same regions, likewise.
    std::vector<std::string> mk = metric;
    mk.insert(mk.end(), {"--assemble_mode", "9"});
    EXPECT_TRUE(run(mk, 1).text == run(mk, 8).text);
}
