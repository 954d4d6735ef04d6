/*
 * Random read groups from a fixed seed are run through the base, indel and quality collectors
 * twice, first serially and then from a pool of threads, and the two results must match. Each
 * group's output is flattened into one vector of doubles, so a single comparison covers likelihood
 * rows, counts and indel histograms. The default models and the groups are shared by the threads,
 * while the context models and output buffers are created anew for each group.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "algo/umi/UmiObsTestUtil.h"
#include "algo/umi/UmiObservations.h"

namespace {

using namespace UMI_MODEL;

// All rows of one group from the three collectors.
std::vector<double> rowsOf(const obstest::RandomGroup& rg, const obstest::Group& g, const RepAwareErrorModel& base,
                           const RepAwareErrorModel& indel) {
    const int len = rg.len, dim = indel.dim;
    // Three blocks lie end to end: with len 100, dim 5 and a first read of 150 bases they take 400
    // + 505 + 600 = 1505 doubles. The offsets passed below must follow this layout.
    std::vector<double> out((size_t)len * 4 + (size_t)(len + 1) * dim + (size_t)g.reads[0]->len * 4, 1.0);
    std::vector<int32_t> counts(out.size(), 0);
    collect_base_error_data(base, 20, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                            InsertionSet(), out.data(), counts.data(), nullptr, false);
    double* ind = out.data() + (size_t)len * 4;
    IndelHistogram ins, del;
    collect_indel_error_data(indel, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                             InsertionSet(), ind, counts.data() + (size_t)len * 4, nullptr, &ins, &del, nullptr,
                             nullptr, true);
    collect_group_bq_data(base, 20, g.reads, ind + (size_t)(len + 1) * dim, nullptr, nullptr);
    for (int32_t c : counts) out.push_back(c);
    // Key and value are packed into one number, so 3 and 12 give 3012; this stays unambiguous
    // while values are from 0 to 999.
    for (const auto& e : ins) out.push_back((double)(e.first * 1000 + e.second));
    for (const auto& e : del) out.push_back((double)(e.first * 1000 + e.second));
    return out;
}

// Per-thread buffers keep concurrent groups apart: 8 threads give the rows
// that one thread gives.
TEST(UmiObservationsThreadTest, EightThreadsGiveTheRowsOfOne) {
    std::mt19937 rng(7);
    std::vector<obstest::RandomGroup> groups;
    std::vector<std::unique_ptr<obstest::Group>> reads;
    for (int i = 0; i < 160; ++i) {
        groups.push_back(obstest::randomGroup(rng, i % 3 == 0));
        reads.emplace_back(new obstest::Group(groups.back().specs));
    }
    SimpleBaseErrorModelWithLookupTable bm;
    bm.init(0, true, 1e-3);
    IndelErrorModel im;
    const double ir[2] = {1e-3, 0.25}, dr[2] = {2e-3, 0.25};
    im.init(ir, dr, 10, nullptr);
    auto contexts = [&](int len, RepAwareErrorModel& b, RepAwareErrorModel& d) {
        b.defaultModel = &bm;
        b.dim = 4;
        b.initContext(0, 1 << 20, nullptr);
        d.defaultModel = &im;
        d.dim = im.dim;
        d.initContext(0, len, nullptr);
    };
    // Sized before the threads start, so workers write to separate elements and nothing
    // reallocates.
    std::vector<std::vector<double>> one(groups.size()), eight(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        RepAwareErrorModel b, d;
        contexts(groups[i].len, b, d);
        one[i] = rowsOf(groups[i], *reads[i], b, d);
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            // fetch_add returns the old value, so no index is handed out twice.
            for (size_t i; (i = next.fetch_add(1)) < groups.size();) {
                RepAwareErrorModel b, d;
                contexts(groups[i].len, b, d);
                eight[i] = rowsOf(groups[i], *reads[i], b, d);
            }
        });
    for (std::thread& t : pool) t.join();
    // Equality is exact, without tolerance, and includes vector length.
    for (size_t i = 0; i < groups.size(); ++i) ASSERT_EQ(one[i], eight[i]) << "group " << i;
}

} // namespace
