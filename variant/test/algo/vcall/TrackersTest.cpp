#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/ActiveRegionTracker.h"
#include "algo/vcall/RegionDepthTracker.h"

namespace {

// The tracker in its plain form, kept as the oracle: an ordered map from
// position to accumulated activity, walked as the activity profile is
// defined.
struct MapTracker {
    std::map<unsigned, double> profile;
    std::vector<double> kernel;
    unsigned start = 0, last = 0, ready = 0;
    int margin = 50;
    double threshold = 0.002;
    bool centred = true;

    MapTracker(int halfWidth, double sigma, double minValue) {
        if (halfWidth == 0) return;
        build(halfWidth, sigma);
        int w = halfWidth;
        for (int i = halfWidth; i >= 0; --i)
            if (kernel[i] >= minValue) {
                w = i;
                break;
            }
        build(w, sigma);
    }
    void build(int w, double sigma) {
        kernel.resize(w + 1);
        for (int j = 0; j <= w; ++j) kernel[j] = std::exp(-double(j) * j / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
        double s = 0;
        for (int i = -w; i <= w; ++i) s += kernel[std::abs(i)];
        for (double& k : kernel) k /= s;
    }
    unsigned lookahead() const { return kernel.empty() ? margin : margin + unsigned(kernel.size()) - 1; }
    void reset(unsigned pos) {
        start = pos;
        last = ready = 0;
        profile.clear();
    }
    void spread(unsigned pos, double p) {
        if (kernel.empty()) {
            profile[pos] += p;
            return;
        }
        long w = long(kernel.size()) - 1;
        long lo = std::min(w, long(pos) - long(start));
        for (long i = -lo; i <= w; ++i) profile[unsigned(long(pos) + i)] += p * kernel[std::labs(i)];
    }
    void addProbs(unsigned b, unsigned e, const double* probs, const int* ext) {
        unsigned L = lookahead();
        for (unsigned i = 0; b + i < e; ++i) {
            unsigned pos = b + i;
            double p = probs[i];
            if (p <= 0) continue;
            if (!ext || ext[i] <= 0) {
                spread(pos, p);
            } else if (centred) {
                unsigned k = std::min(unsigned(ext[i]), L);
                for (unsigned t = 0; t < k + std::min(pos, k) + 1; ++t) spread(pos, p);
            } else {
                unsigned k = std::min(unsigned(ext[i]), unsigned(margin));
                for (unsigned q = pos - std::min(pos, k); q <= pos + k; ++q) spread(q, p);
            }
        }
        last = e;
        ready = e < L ? 0 : e - L;
    }
    bool popRegion(unsigned& rs, unsigned& re, unsigned minSize, unsigned maxSize) {
        if (ready <= maxSize) {
            rs = re = 0;
            return false;
        }
        rs = re = ready;
        for (auto it = profile.begin(); it != profile.end() && it->first < ready;) {
            if (it->second <= threshold) {
                it = profile.erase(it);
            } else {
                rs = it->first;
                break;
            }
        }
        if (rs == re) return false;
        if (rs + maxSize > ready) {
            re = rs;
            return false;
        }
        unsigned pos = rs + 1, cut = rs;
        double prev = profile[rs], prev2 = 0, best = 1.7976931348623157e308;
        auto it = profile.find(rs);
        ++it;
        bool atMax = false;
        for (;;) {
            if (pos == rs + maxSize) {
                atMax = true;
                break;
            }
            if (it == profile.end() || it->first != pos || it->second <= threshold) {
                re = pos;
                break;
            }
            double v = it->second;
            if (pos >= rs + minSize && prev <= best && prev <= v && prev2 > prev) {
                cut = pos;
                best = prev;
            }
            prev2 = prev;
            prev = v;
            ++pos;
            ++it;
        }
        if (atMax) {
            if (cut == rs) {
                re = rs + maxSize;
            } else {
                auto at = profile.find(rs + maxSize);
                if (at != profile.end() && best >= prev && at->second >= prev && prev2 > prev) cut = rs + maxSize;
                re = cut;
            }
        }
        profile.erase(profile.begin(), profile.lower_bound(re));
        return true;
    }
    void flush(unsigned pos) {
        unsigned e = std::min(pos, last);
        last = e;
        profile.erase(profile.lower_bound(e), profile.end());
        ready = UINT_MAX;
    }
};

typedef std::vector<std::pair<unsigned, unsigned>> Regions;

// One shard walked in steps of `step` as the callers do.
template <class T>
Regions walk(T& t, unsigned shardStart, const std::vector<double>& probs, const std::vector<int>* ext, unsigned step,
             unsigned minSize, unsigned maxSize) {
    Regions out;
    t.reset(shardStart);
    unsigned rs, re;
    for (size_t i = 0; i < probs.size(); i += step) {
        size_t n = std::min<size_t>(step, probs.size() - i);
        t.addProbs(shardStart + unsigned(i), shardStart + unsigned(i + n), &probs[i], ext ? &(*ext)[i] : nullptr);
        while (t.popRegion(rs, re, minSize, maxSize)) out.emplace_back(rs, re);
    }
    t.flush(shardStart + unsigned(probs.size()));
    while (t.popRegion(rs, re, minSize, maxSize)) out.emplace_back(rs, re);
    return out;
}

TEST(ActiveRegionTracker, KernelAndLookahead) {
    ActiveRegionTracker t(50, 17.0, 1e-5);
    ASSERT_EQ(t.kernel.size(), 51u);
    EXPECT_NEAR(t.kernel[0], 0.0235, 5e-4);
    EXPECT_NEAR(t.kernel[50], 3.1e-4, 2e-5);
    double sum = t.kernel[0];
    for (size_t j = 1; j < t.kernel.size(); ++j) sum += 2 * t.kernel[j];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(t.lookahead(), 100u);
    ActiveRegionTracker flat(0, 17.0, 1e-5);
    EXPECT_TRUE(flat.kernel.empty());
    EXPECT_EQ(flat.lookahead(), 50u);
    // A minimum above the outer weights truncates the kernel and renormalises it.
    ActiveRegionTracker cut(50, 17.0, 1e-3);
    EXPECT_LT(cut.kernel.size(), 51u);
    EXPECT_GE(cut.kernel.back(), 1e-3);
}

TEST(ActiveRegionTracker, Cases) {
    // Contributions never land before start: a value at start keeps the
    // centre and the right half of the kernel only.
    {
        ActiveRegionTracker t(50, 17.0, 1e-5);
        t.reset(1000);
        double p = 1.0;
        t.addProbs(1000, 1001, &p, nullptr);
        EXPECT_EQ(t.value(999), 0.0);
        EXPECT_DOUBLE_EQ(t.value(1000), t.kernel[0]);
        EXPECT_DOUBLE_EQ(t.value(1050), t.kernel[50]);
        EXPECT_EQ(t.value(1051), 0.0);
    }
    // An extension count of 3 at position 1: centred, spread five times at 1;
    // not centred, once around each of 0..4.
    {
        ActiveRegionTracker a(0, 17.0, 1e-5), b(0, 17.0, 1e-5);
        b.centredExtension = false;
        a.reset(0);
        b.reset(0);
        double p[2] = {0, 0.5};
        int ext[2] = {0, 3};
        a.addProbs(0, 2, p, ext);
        b.addProbs(0, 2, p, ext);
        EXPECT_DOUBLE_EQ(a.value(1), 2.5);
        EXPECT_EQ(a.value(0), 0.0);
        for (unsigned q = 0; q <= 4; ++q) EXPECT_DOUBLE_EQ(b.value(q), 0.5) << q;
        EXPECT_EQ(b.value(5), 0.0);
    }
    // ready equal to maxSize: false with both outputs 0.
    {
        ActiveRegionTracker t(0, 17.0, 1e-5);
        t.reset(0);
        std::vector<double> p(350, 0.5);
        t.addProbs(0, 350, p.data(), nullptr);  // ready = 300
        unsigned rs = 7, re = 7;
        EXPECT_FALSE(t.popRegion(rs, re, 50, 300));
        EXPECT_EQ(rs, 0u);
        EXPECT_EQ(re, 0u);
    }
    // No activity above the threshold below ready: no region, and the
    // inactive positions below ready are gone.
    {
        ActiveRegionTracker t(0, 17.0, 1e-5);
        t.reset(0);
        std::vector<double> p(400, 0.001);
        t.addProbs(0, 400, p.data(), nullptr);  // ready = 350
        unsigned rs, re;
        EXPECT_FALSE(t.popRegion(rs, re, 50, 100));
        EXPECT_EQ(t.value(349), 0.0);
        EXPECT_DOUBLE_EQ(t.value(350), 0.001);
    }
    // A run longer than maxSize with no cut point is cut at rs + maxSize;
    // no region before start + maxSize <= ready.
    {
        ActiveRegionTracker t(0, 17.0, 1e-5);
        t.reset(0);
        std::vector<double> p(1000, 0.5);
        std::fill(p.begin(), p.begin() + 20, 0.0);
        unsigned rs, re;
        t.addProbs(0, 200, p.data(), nullptr);  // ready 150: a region from 20 could still grow
        EXPECT_FALSE(t.popRegion(rs, re, 50, 140));
        EXPECT_EQ(rs, 20u);
        EXPECT_EQ(re, 20u);
        t.addProbs(200, 1000, p.data() + 200, nullptr);
        ASSERT_TRUE(t.popRegion(rs, re, 50, 300));
        EXPECT_EQ(rs, 20u);
        EXPECT_EQ(re, 320u);
    }
    // Two equal local minima: the region ends just after the later one.
    {
        ActiveRegionTracker t(0, 17.0, 1e-5);
        t.reset(0);
        std::vector<double> p(600, 0.5);
        p[70] = 0.1;
        p[90] = 0.1;
        t.addProbs(0, 600, p.data(), nullptr);
        unsigned rs, re;
        ASSERT_TRUE(t.popRegion(rs, re, 50, 200));
        EXPECT_EQ(rs, 0u);
        EXPECT_EQ(re, 91u);
    }
    // After flush the last run comes out, ending after its last entry; the
    // kernel's spill past the last position is discarded.
    {
        ActiveRegionTracker t(50, 17.0, 1e-5);
        t.reset(0);
        std::vector<double> p(200, 0.0);
        for (int i = 150; i < 200; ++i) p[size_t(i)] = 0.9;
        t.addProbs(0, 200, p.data(), nullptr);
        t.flush(5000);
        EXPECT_EQ(t.value(200), 0.0);
        unsigned rs, re;
        ASSERT_TRUE(t.popRegion(rs, re, 50, 300));
        EXPECT_EQ(re, 200u);
        EXPECT_FALSE(t.popRegion(rs, re, 50, 300));
    }
}

// Activity per position of D1: the share of bases that differ from the
// most common base (samtools mpileup), spiky around variants and noise.
std::vector<double> d1Profile(unsigned& start) {
    const std::string data = QUANDREL_SHARED_DATA;
    std::string out = testutil::peer("samtools mpileup -B -Q 0 -r chr20_10M:1500001-1560000 " + data + "/D1/D1.bam 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    start = 1500000;
    std::vector<double> probs(60000, 0.0);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string chrom, ref, bases;
        unsigned pos;
        int depth;
        f >> chrom >> pos >> ref >> depth >> bases;
        int mism = 0, n = 0;
        for (char c : bases)
            if (std::string("ACGTNacgtn").find(c) != std::string::npos) ++mism, ++n;
            else if (c == '.' || c == ',') ++n;
        if (pos - 1 >= start && pos - 1 < start + 60000 && n > 0) probs[pos - 1 - start] = double(mism) / n;
    }
    return probs;
}

TEST(ActiveRegionTracker, SameRegionsAsTheMapForm) {
    unsigned start = 0;
    std::vector<double> d1 = d1Profile(start);
    ASSERT_GT(std::count_if(d1.begin(), d1.end(), [](double v) { return v > 0.2; }), 10);
    std::mt19937 rng(17);
    struct Case {
        std::vector<double> probs;
        std::vector<int> ext;
        unsigned start;
        bool centred;
        int halfWidth;
    };
    std::vector<Case> cases;
    cases.push_back({d1, {}, start, true, 50});
    cases.push_back({d1, {}, start, true, 0});
    for (int k = 0; k < 6; ++k) {
        Case c;
        c.start = k * 977;
        c.centred = k % 2 == 0;
        c.halfWidth = k == 5 ? 0 : 50;
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < 20000; ++i) {
            double r = u(rng);
            // Bursts of activity over a quiet background, some positions at 0.
            c.probs.push_back(r < 0.3 ? 0 : r < 0.97 ? r * 0.001 : u(rng));
            c.ext.push_back(k >= 2 && u(rng) < 0.01 ? int(u(rng) * 150) : 0);
        }
        cases.push_back(c);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (unsigned step : {1000u, 333u}) {
            ActiveRegionTracker dense(c.halfWidth, 17.0, 1e-5);
            MapTracker plain(c.halfWidth, 17.0, 1e-5);
            dense.centredExtension = plain.centred = c.centred;
            const std::vector<int>* ext = c.ext.empty() ? nullptr : &c.ext;
            Regions a = walk(dense, c.start, c.probs, ext, step, 50, 300);
            Regions b = walk(plain, c.start, c.probs, ext, step, 50, 300);
            EXPECT_FALSE(b.empty()) << "case " << i;
            EXPECT_EQ(a, b) << "case " << i << " step " << step;
        }
    }
}

// Steps without activity moved on by addNone cut the regions that zero
// arrays do, with the quiet stretches short, long and at the shard's edges.
TEST(ActiveRegionTracker, QuietStepsWithoutArraysCutTheSameRegions) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const unsigned shardStart = 50 * unsigned(k), step = k == 3 ? 333 : 1000;
        std::vector<double> probs(30000, 0.0);
        // Bursts in some steps only; the steps between hold nothing.
        for (size_t i = 0; i < probs.size(); ++i) {
            const size_t s = i / step;
            if ((s % 3 == 1 || (k == 2 && s == 0)) && u(rng) < 0.2) probs[i] = u(rng);
        }
        for (bool centred : {true, false}) {
            ActiveRegionTracker zeros(50, 17.0, 1e-5), none(50, 17.0, 1e-5);
            zeros.centredExtension = none.centredExtension = centred;
            std::vector<int> ext(probs.size(), 0);
            for (size_t i = 0; i < ext.size(); i += 97) ext[i] = int(i % 120);
            Regions a, b;
            zeros.reset(shardStart);
            none.reset(shardStart);
            unsigned rs, re;
            for (size_t i = 0; i < probs.size(); i += step) {
                const size_t n = std::min<size_t>(step, probs.size() - i);
                const unsigned b0 = shardStart + unsigned(i), e0 = b0 + unsigned(n);
                zeros.addProbs(b0, e0, &probs[i], &ext[i]);
                if (std::all_of(probs.begin() + std::ptrdiff_t(i), probs.begin() + std::ptrdiff_t(i + n),
                                [](double p) { return p == 0; }))
                    none.addNone(e0);
                else
                    none.addProbs(b0, e0, &probs[i], &ext[i]);
                EXPECT_EQ(none.last, zeros.last);
                EXPECT_EQ(none.ready, zeros.ready);
                EXPECT_EQ(none.holdsActivity(), zeros.holdsActivity());
                while (zeros.popRegion(rs, re, 50, 300)) a.emplace_back(rs, re);
                while (none.popRegion(rs, re, 50, 300)) b.emplace_back(rs, re);
            }
            zeros.flush(shardStart + unsigned(probs.size()));
            none.flush(shardStart + unsigned(probs.size()));
            while (zeros.popRegion(rs, re, 50, 300)) a.emplace_back(rs, re);
            while (none.popRegion(rs, re, 50, 300)) b.emplace_back(rs, re);
            EXPECT_GE(a.size(), 20u);
            EXPECT_EQ(b, a);
        }
    }
}

// The dense buffer against the map form with every position active: the same
// regions (the times are printed for the record; timing belongs to bench/).
TEST(ActiveRegionTracker, DenseEqualsTheMapForm) {
    std::vector<double> probs(400000, 0.5);
    auto time = [&](auto& t) {
        auto t0 = std::chrono::steady_clock::now();
        Regions r = walk(t, 0, probs, nullptr, 1000, 50, 300);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::make_pair(s, r);
    };
    ActiveRegionTracker dense(50, 17.0, 1e-5);
    MapTracker plain(50, 17.0, 1e-5);
    auto a = time(dense);
    auto b = time(plain);
    EXPECT_EQ(a.second, b.second);
    std::printf("ActiveRegionTracker every position active: dense %.3f s, map %.3f s, ratio %.1f\n", a.first, b.first,
                b.first / a.first);
}

// setZero leaves the series setDepth with zeros leaves: appended, written
// over earlier values, below the start, ending inside (which cuts the
// series) and empty ranges.
TEST(RegionDepthTracker, ZerosWithoutAnArray) {
    struct Step {
        unsigned begin, end;
        bool zero;
    };
    const std::vector<std::vector<Step>> cases = {
        {{10, 40, false}, {40, 90, true}, {90, 120, false}},
        {{10, 60, false}, {30, 50, true}},     // over values, inside: the series ends at 50
        {{10, 60, false}, {20, 80, true}},     // over values and past the end
        {{4, 30, true}, {30, 60, false}},      // from below the start
        {{10, 60, false}, {60, 60, true}, {70, 65, true}, {5, 9, true}},
        {{10, 20, true}, {20, 30, true}, {30, 45, false}, {45, 200, true}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        RegionDepthTracker arrays, zeros;
        arrays.reset(14, 8);  // start 10
        zeros.reset(14, 8);
        int next = 1;
        for (const Step& s : cases[c]) {
            const size_t n = s.end > s.begin ? s.end - s.begin : 0;
            std::vector<int> v(n + 1, 0);
            if (!s.zero)
                for (int& x : v) x = next++;
            arrays.setDepth(s.begin, s.end, v.data());
            if (s.zero)
                zeros.setZero(s.begin, s.end);
            else
                zeros.setDepth(s.begin, s.end, v.data());
            ASSERT_EQ(std::vector<int32_t>(zeros.depth.begin(), zeros.depth.end()),
                      std::vector<int32_t>(arrays.depth.begin(), arrays.depth.end()));
        }
        EXPECT_EQ(zeros.minWindowDepth(10, 60), arrays.minWindowDepth(10, 60));
    }
}

TEST(RegionDepthTracker, Cases) {
    RegionDepthTracker t;
    // A series no longer than the window: 0.
    t.reset(100, 10);
    std::vector<int> d(10, 5);
    t.setDepth(95, 105, d.data());
    EXPECT_EQ(t.start, 95u);
    EXPECT_EQ(t.minWindowDepth(100, 101), 0);
    // Window sums 95, 100, 120 over a three-position range: 10.
    t.reset(5, 10);  // start 0
    std::vector<int> s(40, 10);
    s[0] = 5;          // window of 5 = [0, 10): 95
    s[10] = 10;        // window of 6 = [1, 11): 100
    s[11] = 30;        // window of 7 = [2, 12): 120
    t.setDepth(0, 40, s.data());
    EXPECT_EQ(t.minWindowDepth(5, 7), 10);
    // The window of the range's end counts: end - begin + 1 windows.
    s[11] = 10;
    s[15] = 0;  // only in the windows of 11 .. 20: the window of 11 sums 90
    t.setDepth(0, 40, s.data());
    EXPECT_EQ(t.minWindowDepth(5, 10), 10);
    EXPECT_EQ(t.minWindowDepth(5, 11), 9);
    // Median of 1, 2, 3, 4 is 3.
    t.reset(0, 2);
    int four[4] = {4, 1, 3, 2};
    t.setDepth(0, 4, four);
    EXPECT_EQ(t.medianDepth(0, 4), 3u);
    EXPECT_EQ(t.medianDepth(10, 20), 0u);
    // setDepth ending before the series' end cuts it there.
    int two[2] = {7, 8};
    t.setDepth(1, 3, two);
    EXPECT_EQ(t.depth.size(), 3u);
    EXPECT_EQ(t.depth[2], 8);
    // meanRatio: quotient of sums, 0 for a zero depth sum or no second series.
    EXPECT_EQ(t.meanRatio(0, 3), 0u);
    int sec[3] = {40, 10, 30};
    t.setSecond(0, 3, sec);
    EXPECT_EQ(t.meanRatio(0, 3), 80u / 19u);
    int zero[3] = {0, 0, 0};
    t.setDepth(0, 3, zero);
    EXPECT_EQ(t.meanRatio(0, 3), 0u);
    // trim beyond every tracked position empties both series.
    t.trim(100);
    EXPECT_TRUE(t.depth.empty());
    EXPECT_TRUE(t.secondary.empty());
    EXPECT_EQ(t.start, 99u);
    // trim inside drops the front only.
    t.reset(10, 4);  // start 8
    std::vector<int> v{1, 2, 3, 4, 5, 6};
    t.setDepth(8, 14, v.data());
    t.trim(12);  // new start 10
    EXPECT_EQ(t.start, 10u);
    ASSERT_EQ(t.depth.size(), 4u);
    EXPECT_EQ(t.depth[0], 3);
    // reset near 0 starts at 0.
    t.reset(3, 10);
    EXPECT_EQ(t.start, 0u);
}

}  // namespace
