#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PhmmTestUtil.h"
#include "algo/vcall/EngineHR.h"
#include "algo/vcall/EngineRH.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PhmmCpu.h"

using namespace phmmtest;

namespace {

struct EngineKind {
    const char* name;
    bool isFloat;
    const char* plain;  // the plain engine of the same precision and orientation
    int needs;          // PhmmCpu features
};
const EngineKind kAllKinds[] = {
    {"frh", true, "frh", 0},
    {"drh", false, "drh", 0},
    {"fhr", true, "fhr", 0},
    {"dhr", false, "dhr", 0},
    {"frhsse", true, "frh", PhmmCpu::SSE41},
    {"drhsse", false, "drh", PhmmCpu::SSE41},
    {"fhrsse", true, "fhr", PhmmCpu::SSE41},
    {"dhrsse", false, "dhr", PhmmCpu::SSE41},
    {"frhavx", true, "frh", PhmmCpu::AVX},
    {"drhavx", false, "drh", PhmmCpu::AVX},
    {"fhravx", true, "fhr", PhmmCpu::AVX},
    {"dhravx", false, "dhr", PhmmCpu::AVX},
};

// The engines this processor can run; the refusals of the others are
// tested in PairHMMVectorTest.
std::vector<EngineKind> runnableKinds() {
    std::vector<EngineKind> v;
    for (const EngineKind& k : kAllKinds)
        if (!(k.needs & PhmmCpu::SSE41 && !PhmmCpu::hasSSE41()) && !(k.needs & PhmmCpu::AVX && !PhmmCpu::hasAVX()))
            v.push_back(k);
    return v;
}
const std::vector<EngineKind> kKinds = runnableKinds();

std::unique_ptr<PairHMM::Engine> make(const std::string& name) {
    return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name.c_str()));
}

size_t kindIndex(const char* name) {
    for (size_t i = 0; i < kKinds.size(); ++i)
        if (!strcmp(kKinds[i].name, name)) return i;
    return kKinds.size();
}

// Float results carry about 7 digits; below the rerun threshold the front
// end recomputes them in double, so they are not held to the bound there.
void expectClose(const EngineKind& k, double got, double want, const std::string& what) {
    if (k.isFloat) {
        if (got >= -64.12) {
            EXPECT_NEAR(got, want, 1e-3) << k.name << " " << what;
        }
    } else {
        EXPECT_NEAR(got, want, 1e-10) << k.name << " " << what;
    }
}

}  // namespace

TEST(PairHMMEngineTest, HandComputedCases) {
    // One read base: every alignment is a single match from one start
    // column, weight gm x prior each, averaged over the m start columns.
    const double e30 = 1e-3, gm = 1 - 0.1;
    struct Case {
        const char* read;
        const char* hap;
        double want;
    } cases[] = {
        {"A", "A", std::log10((1 - e30) * gm)},
        {"A", "C", std::log10(e30 / 3 * gm)},
        {"A", "AC", std::log10(gm * ((1 - e30) + e30 / 3) / 2)},
        {"N", "C", std::log10((1 - e30) * gm)},
        {"A", "N", std::log10((1 - e30) * gm)},
        {"Z", "Z", std::log10((1 - e30) * gm)},
        {"Z", "A", std::log10(e30 / 3 * gm)},
        {"Z", "N", std::log10((1 - e30) * gm)},
    };
    for (const EngineKind& k : kKinds) {
        auto e = make(k.name);
        for (const Case& c : cases) {
            e->initialize(4, 8, 0);
            ReadSpec r = uniformRead(c.read);
            setupRead(*e, r);
            const double got = computeOne(*e, r, c.hap);
            EXPECT_NEAR(got, c.want, k.isFloat ? 1e-6 : 1e-12) << k.name << " " << c.read << "/" << c.hap;
            EXPECT_NEAR(c.want, oracle(r, c.hap), 1e-12) << c.read << "/" << c.hap;
        }
    }
}

TEST(PairHMMEngineTest, SplitAndReuseCases) {
    const ReadSpec r7 = uniformRead("ACGTTGC", 30, 40, 35);
    const ReadSpec rN = uniformRead("ACNTZGCA", 25, 40, 40, 12);
    for (const EngineKind& k : kKinds) {
        auto e = make(k.name);
        e->initialize(10, 12, 0);
        // First haplotype of a read: split at (m + 1) / 2, every column computed.
        setupRead(*e, r7);
        const std::string h7 = "ACGATGC", h7b = h7;
        expectClose(k, computeOne(*e, r7, h7), oracle(r7, h7), "m=7");
        EXPECT_EQ(e->forwardExtent, 4) << k.name;
        EXPECT_EQ(e->backwardExtent, 3) << k.name;

        // The same bases again (another copy): no cell changes, same value.
        const double first = computeOne(*e, r7, h7);
        const std::vector<uint8_t> before = e->storage;
        EXPECT_EQ(computeOne(*e, r7, h7b), first) << k.name;
        EXPECT_TRUE(before == e->storage) << k.name << ": a repeated haplotype computed cells";

        // ACCCG then ACCG: prefix and suffix overlap, nothing computed, and
        // the shorter haplotype's likelihood still comes out.
        setupRead(*e, r7);
        const std::string a = "ACCCG", b = "ACCG";
        expectClose(k, computeOne(*e, r7, a), oracle(r7, a), "ACCCG");
        const std::vector<uint8_t> kept = e->storage;
        expectClose(k, computeOne(*e, r7, b), oracle(r7, b), "ACCG after ACCCG");
        EXPECT_TRUE(kept == e->storage) << k.name;
        EXPECT_EQ(e->forwardExtent, 3) << k.name;

        // 'N' and the filler 'Z' in read and haplotype.
        setupRead(*e, rN);
        // The engine keeps a pointer to the last haplotype: the strings must outlive it.
        const std::vector<std::string> nz = {"ACGTZGCA", "ZZACGTAN", "NNNNNNNN", "ACGTAGCAZZ"};
        for (const std::string& h : nz) expectClose(k, computeOne(*e, rN, h), oracle(rN, h), "N/Z " + h);

        // A new read in the same buffer, same length: nothing of the last
        // read's bases may survive, with the same haplotype object as well.
        ReadSpec inPlace = uniformRead("ACGTACGTACGTACGTAC", 30, 40, 35);
        const std::string hx = "TTGGACGTACGTNCGTACGTTTGG";
        e->initialize(20, 30, 0);
        setupRead(*e, inPlace);
        expectClose(k, computeOne(*e, inPlace, hx), oracle(inPlace, hx), "in place, first read");
        const char* buf = inPlace.bases.data();
        inPlace.bases.replace(0, 18, "GGCCTTAAGGNNZZCCAA");
        inPlace.bq.assign(18, 20);
        ASSERT_EQ(buf, inPlace.bases.data());
        setupRead(*e, inPlace);
        expectClose(k, computeOne(*e, inPlace, hx), oracle(inPlace, hx), "in place, second read");
    }
}

TEST(PairHMMEngineTest, RandomReadsAgainstOracleWithReuse) {
    std::mt19937 rng(7);
    for (int round = 0; round < 24; ++round) {
        const int n = 1 + rng() % 300;
        ReadSpec r;
        r.bases = randomBases(rng, n, round % 5 == 0 ? "ACGTN" : "ACGT");
        for (int i = 0; i < n; ++i) {
            r.bq.push_back(2 + rng() % 40);
            r.iq.push_back(10 + rng() % 40);
            r.dq.push_back(10 + rng() % 40);
        }
        r.gcp = 8 + rng() % 5;
        // Haplotypes around a base: the read's own bases with edits, or random.
        const int m0 = 1 + rng() % 300;
        std::string base = round % 3 == 0 ? randomBases(rng, m0) : r.bases;
        std::vector<std::string> haps;
        haps.push_back(base);
        for (int v = 0; v < 5; ++v) {
            std::string h = base;
            const int pos = rng() % h.size();
            switch (rng() % 3) {
            case 0: h[pos] = "ACGT"[rng() % 4]; break;
            case 1: h.insert(pos, randomBases(rng, 1 + rng() % 6)); break;
            default: h.erase(pos, std::min<size_t>(1 + rng() % 6, h.size() - 1)); break;
            }
            haps.push_back(h);
        }
        std::sort(haps.begin(), haps.end());
        int maxHap = 0;
        for (auto& h : haps) maxHap = std::max(maxHap, (int)h.size());
        std::vector<double> want;
        for (auto& h : haps) want.push_back(oracle(r, h));

        std::vector<std::vector<double>> got;
        for (const EngineKind& k : kKinds) {
            auto e = make(k.name);
            auto fresh = make(k.name);
            e->initialize(n + 3, maxHap + 5, 0);
            fresh->initialize(n, maxHap, 0);
            setupRead(*e, r);
            got.emplace_back();
            for (size_t h = 0; h < haps.size(); ++h) {
                const double v = computeOne(*e, r, haps[h]);
                got.back().push_back(v);
                expectClose(k, v, want[h], "round " + std::to_string(round) + " hap " + std::to_string(h));
                setupRead(*fresh, r);
                const double f = computeOne(*fresh, r, haps[h]);
                if (!k.isFloat) {
                    EXPECT_NEAR(v, f, 1e-11) << k.name << " reuse vs fresh, round " << round;
                } else if (v >= -64.12 || f >= -64.12) {
                    EXPECT_NEAR(v, f, 1e-4) << k.name << " reuse vs fresh, round " << round;
                }
            }
        }
        // RH and HR of one precision agree as closely as each with the oracle.
        for (size_t h = 0; h < haps.size(); ++h) {
            EXPECT_NEAR(got[1][h], got[3][h], 1e-10) << "drh/dhr round " << round;
            if (got[0][h] >= -64.12) {
                EXPECT_NEAR(got[0][h], got[2][h], 1e-3) << "frh/fhr round " << round;
            }
        }
        // A vector engine follows its plain engine far more closely.
        for (size_t v = 4; v < kKinds.size(); ++v) {
            const size_t p = kindIndex(kKinds[v].plain);
            for (size_t h = 0; h < haps.size(); ++h) {
                if (!kKinds[v].isFloat) {
                    EXPECT_NEAR(got[v][h], got[p][h], 1e-11) << kKinds[v].name << " round " << round;
                } else if (got[p][h] >= -64.12) {
                    EXPECT_NEAR(got[v][h], got[p][h], 1e-4) << kKinds[v].name << " round " << round;
                }
            }
        }
    }
}

TEST(PairHMMEngineTest, StorageFormulaAndAlignment) {
    for (const EngineKind& k : kKinds) {
        auto e = make(k.name);
        e->initialize(150, 400, 600);
        const size_t cell = k.isFloat ? 4 : 8;
        EXPECT_EQ(e->storage.size(), (6 * 151 * 401 + 8 * 150) * cell + 15) << k.name;
        EXPECT_EQ(e->scratch.size(), 600u);
        // A smaller batch keeps the storage as it is (no bytes cleared anew
        // when a larger one follows); a larger one grows it to its formula.
        const size_t cap = e->storage.capacity(), size = e->storage.size();
        e->initialize(10, 20, 40);
        EXPECT_EQ(e->storage.size(), size) << k.name;
        EXPECT_GE(e->storage.size(), (6 * 11 * 21 + 8 * 10) * cell + 15) << k.name;
        EXPECT_EQ(e->storage.capacity(), cap);
        e->initialize(200, 500, 40);
        EXPECT_EQ(e->storage.size(), (6 * 201 * 501 + 8 * 200) * cell + 15) << k.name;
    }
}

TEST(PairHMMEngineTest, DebugTrace) {
    const ReadSpec r = uniformRead("ACGT");
    for (const EngineKind& k : kKinds) {
        auto e = make(k.name);
        e->initialize(4, 4, 0);
        setupRead(*e, r);
        testing::internal::CaptureStderr();
        e->compute(4, (const uint8_t*)"ACGT", 4, (const uint8_t*)"ACTT", true);
        std::string out = testing::internal::GetCapturedStderr();
        // m = 4 splits at f = 2: fx/fm for b = 1, 2; cross rows 3..1; by t = 1, 2.
        EXPECT_NE(out.find("fx[4,0] = "), std::string::npos) << k.name << out;
        EXPECT_NE(out.find("fm[4,2] = "), std::string::npos) << k.name;
        EXPECT_NE(out.find("fm[3,2] = "), std::string::npos) << k.name;
        EXPECT_NE(out.find("\tbm[1,2] = "), std::string::npos) << k.name;
        EXPECT_NE(out.find("fy[1,2] = "), std::string::npos) << k.name;
        EXPECT_NE(out.find("by[4,2] = "), std::string::npos) << k.name;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4 + 6 + 2 + 1) << k.name;
        EXPECT_EQ(out.rfind("sum = "), out.rfind('\n', out.size() - 2) + 1) << k.name;
        // ACTTGGGG leaves 4 forward columns, enough for all of ACTT: f = m,
        // no backward column but column 0, no "by" lines, still the sum.
        const std::string longer = "ACTTGGGG", shorter = "ACTT";
        e->initialize(4, 8, 0);
        setupRead(*e, r);
        computeOne(*e, r, longer);
        testing::internal::CaptureStderr();
        const double v = e->compute(4, (const uint8_t*)"ACGT", 4, (const uint8_t*)shorter.data(), true);
        out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e->forwardExtent, 4) << k.name;
        EXPECT_EQ(out.find("\nby["), std::string::npos) << k.name;
        EXPECT_NE(out.find("sum = "), std::string::npos) << k.name;
        expectClose(k, v, oracle(r, shorter), "f = m");
    }
}
