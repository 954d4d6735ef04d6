#include "algo/annotator/MedianMetricsAnnotator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "algo/annotator/AnnotationReads.h"
#include "algo/annotator/AnnotatorTestUtil.h"

namespace {

using annottest::format;
using annottest::Reads;
using annottest::Site;

TEST(MedianMetricsAnnotator, Medians) {
    struct Case {
        std::vector<int> v;
        int want;
    } cases[] = {{{300, 301}, 301}, {{300, 301, 500}, 301}, {{}, 0}, {{4, 1, 2, 3}, 3}};
    for (Case c : cases) EXPECT_EQ(annot::medianOf(c.v), c.want);
}

// Lists above 1000 values in [0, 500000) take the histogram path: the same
// median as the sorted list, for 1001 and 1002 values, and for random lists
// of 2 to 100,000 values (outside the range, and short ones, sorted).
TEST(MedianMetricsAnnotator, MediansOfLongLists) {
    auto sorted = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : int((int64_t(v[n / 2 - 1]) + v[n / 2] + 1) / 2);
    };
    std::vector<int> a(1001), b(1002);
    for (int i = 0; i < 1001; ++i) a[size_t(i)] = 1000 - i;
    for (int i = 0; i < 1002; ++i) b[size_t(i)] = (i * 7) % 1002;
    EXPECT_EQ(annot::medianOf(a), 500);
    EXPECT_EQ(annot::medianOf(b), 501);
    std::mt19937 rng(84);
    const size_t sizes[] = {2, 3, 999, 1000, 1001, 1002, 1003, 4096, 10001, 99999, 100000};
    const int spans[] = {1, 2, 61, 1000, 499999, 500000, 2000000000};
    for (size_t n : sizes)
        for (int span : spans)
            for (int shift : {0, -3}) {
                std::vector<int> v(n);
                for (int& x : v) x = int(rng() % uint32_t(span)) + (span > 1000000 ? 0 : shift);
                const int want = sorted(v);
                EXPECT_EQ(annot::medianOf(v), want) << n << " values below " << span << " shifted " << shift;
            }
    // Ties across the middle pair and a single distinct value.
    std::vector<int> same(5000, 42), split(2000, 7);
    for (size_t i = 1000; i < 2000; ++i) split[i] = 9;
    EXPECT_EQ(annot::medianOf(same), 42);
    EXPECT_EQ(annot::medianOf(split), 8);
}

TEST(MedianMetricsAnnotator, PositionsAndOffsets) {
    Reads r;
    struct Case {
        int pos;
        std::string cigar;
        int site;
        int offset, position;
    } cases[] = {
        {100, "100M", 110, 10, 10},
        {100, "100M", 195, 95, 4},
        {100, "5S95M", 90, -1, 0},   // soft clip too short to reach back
        {100, "5S95M", 97, 2, 0},    // leading soft-clipped base at the site
        {100, "10M5D90M", 112, -1, 0},  // in the deletion: no base
        {100, "10M5D90M", 120, 15, 0},
        {100, "100M", 200, -1, 0},   // at the aligned end
    };
    for (const Case& c : cases) {
        Read* rd = r.add(c.pos, c.cigar);
        int o = annot::siteOffset(*rd, c.site);
        EXPECT_EQ(o, c.offset) << c.cigar << " @" << c.site;
        if (o >= 0 && c.position) EXPECT_EQ(annot::positionValue(*rd, o), c.position) << c.cigar;
    }
}

TEST(MedianMetricsAnnotator, PerSampleValues) {
    Reads r;
    // Sample 0: two REF reads (fragments 300, 301), one ALT read (offset 10,
    // quality 25, MAPQ 40, fragment 500); one read at exactly 0.2: unused.
    std::vector<uint8_t> q(100, 25);
    r.clip(r.add(90, "100M", "", 0, 60, {}, 0, 300), {0, -3});
    r.clip(r.add(90, "100M", "", 0, 60, {}, 0, -301), {0, -3});
    r.clip(r.add(90, "100M", "", 0, 40, q, 0, 500), {-3, 0});
    r.clip(r.add(90, "100M", "", 0, 50, q, 0, 700), {-0.2, 0});
    Site s("A", {"C"}, 1);
    s.addCalled("0/1");
    s.addCalled("0/1");  // sample 1: no reads
    s.reads(r, false, true);
    s.select({"MBQ", "MPOS", "MFRL", "MMQ"});
    s.run();
    EXPECT_EQ(format(s.vc, "S0", "MFRL"), "301,500");
    EXPECT_EQ(format(s.vc, "S0", "MBQ"), "25");
    EXPECT_EQ(format(s.vc, "S0", "MPOS"), "10");
    EXPECT_EQ(format(s.vc, "S0", "MMQ"), "40");
    EXPECT_EQ(format(s.vc, "S1", "MFRL"), "0,0");
    EXPECT_EQ(format(s.vc, "S1", "MBQ"), "0");
    // A pileup-only site gets nothing.
    Site p("A", {"C"}, 1);
    p.addCalled("0/1");
    p.reads(r, true, false);
    p.select({"MBQ", "MFRL"});
    p.run();
    EXPECT_EQ(format(p.vc, "S0", "MFRL"), "<none>");
}

}  // namespace
