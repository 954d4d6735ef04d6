/*
 * Tests PairHMM::computeLikelihoods, which fills a matrix with one row per read clip and one
 * column per haplotype. For each row that is not marked NaN, the model sets up the read, the
 * thread's engine scores it against the haplotypes, results too small for float are computed again
 * by a double-precision twin, and the model post-processes the row. Tests watch these steps by
 * putting in their own model or engines, or by scoring the same pair on a fresh engine. Engines
 * belong to the thread and outlive a batch, so tests that depend on how they are made or replaced
 * run on a fresh thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "PhmmTestUtil.h"
#include "algo/vcall/EngineHR.h"
#include "algo/vcall/EngineRH.h"
#include "algo/vcall/HaploModel.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/ThreadScratch.h"
#include "readdata/Allele.h"

using namespace phmmtest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model that counts what the front end asks of it, around a HaploModel.
struct CountingModel : PairHMM::Model {
    HaploModel inner;
    // Mutable because the overridden methods are const. Clip addresses are kept rather than
    // copies, so a test can tell exactly which of the caller's clips were visited, and in what
    // order.
    mutable std::vector<const ReadClip*> setups, posts;
    bool setParams(const Params& p) override { return inner.setParams(p); }
    int scratchSize(int n) const override { return inner.scratchSize(n); }
    int setupRead(const ReadClip& c, PairHMM::Engine* e, bool dbg) const override {
        setups.push_back(&c);
        return inner.setupRead(c, e, dbg);
    }
    void postProcessRow(const ReadClip& c, double* row, int H, int ref) const override {
        posts.push_back(&c);
        inner.postProcessRow(c, row, H, ref);
    }
};

// Returns a fixed value per haplotype text.
struct FixedEngine : RecordingEngine {
    std::map<std::string, double> values;
    int computes = 0;
    double compute(int, const uint8_t*, int m, const uint8_t* h, bool) override {
        ++computes;
        // The haplotype is not zero-terminated for this purpose, so its length builds the key. A
        // text missing from the map scores 0, since operator[] adds it.
        return values[std::string((const char*)h, m)];
    }
};

struct Fixture {
    // Held by pointer so that a read stays at its address while the vector grows: its name points
    // into its own nameText, and a short string's letters can lie inside the object itself.
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> hapText;
    std::vector<Allele> haps;

    void addRead(const std::string& bases, uint8_t q = 30) {
        reads.emplace_back(new TestRead(bases, q));
        reads.back()->nameText = "r" + std::to_string(reads.size() - 1);
        reads.back()->name = reads.back()->nameText.c_str();
    }
    void addHap(const std::string& bases, int flags = 0) {
        hapText.push_back(bases);
        flagsOf.push_back(flags);
    }
    // Clips and alleles once the texts stop moving.
    void finish() {
        for (auto& r : reads) clips.push_back(clipOf(*r));
        for (size_t h = 0; h < hapText.size(); ++h)
            haps.emplace_back(hapText[h].c_str(), (int)hapText[h].size(), flagsOf[h]);
    }
    std::vector<int> flagsOf;
};

// Raw engine values: no floor, no filter.
void rawParams(PairHMM& hmm) {
    // With -1e300 added to the best value the floor lies below any real likelihood, and 0 turns
    // the filter off, so the matrix shows what the engines returned.
    ASSERT_TRUE(hmm.setParams({{"log10MismapRate", -1e300}, {"filterPoorlyModeledRead", 0}}));
}

// A random 250-base read against a 260-base haplotype, scored once with raw
// values: its likelihood is too small for float, so the double engine reruns it.
struct TinyPair {
    Fixture fx;
    PairHMM hmm{PairHMM::PCR_NONE};
    double likelihood = 0;
    // Scoring happens in the constructor, on the thread that builds the object. Anything that
    // steers the choice of engine has to be in place before that.
    TinyPair() {
        std::mt19937 rng(3);
        fx.addRead(randomBases(rng, 250), 40);
        fx.addHap(randomBases(rng, 260));
        fx.finish();
        rawParams(hmm);
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, &likelihood, 0, 1, 0);
    }
};

}  // namespace

TEST(PairHMMTest, CellsAtCallerIndexes) {
    Fixture fx;
    const std::string ref = "TTGACCGTAGGCTAACGTTAGCCATGACGTTAGC";
    fx.addRead("GACCGTAGGCTAACGTTAGCC");
    fx.addRead("CCGTAGGATAACGTTAGCCATG");
    fx.addRead("ACGTTAGCCATGACG", 12);
    fx.addRead("G");
    fx.addHap(ref.substr(0, 30));
    fx.addHap("AAAA" + ref.substr(4));
    fx.addHap(ref, 1);
    fx.addHap(ref.substr(0, 12) + "T" + ref.substr(13));
    fx.addHap(ref.substr(0, 30));  // a twin of haplotype 0
    fx.finish();
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    rawParams(hmm);
    const int R = (int)fx.clips.size(), H = (int)fx.haps.size();
    std::vector<double> m(R * H, 0.0);
    PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, R, 0);
    for (int i = 0; i < R; ++i) {
        // Haplotypes 0 and 4 have the same text, so their cells must match to the last bit, not
        // just closely.
        EXPECT_EQ(m[i * H + 0], m[i * H + 4]) << "read " << i;
        for (int h = 0; h < H; ++h) {
            EngineRH<double> fresh;
            // An engine of its own for each cell, so nothing left over from an earlier read or
            // haplotype can hide in the wanted value. Room for 64 is enough: the longest read has
            // 22 bases and the longest haplotype 34. The batch may work in float, hence the
            // tolerance below.
            fresh.initialize(64, 64, 4 * 64);
            const int n = hmm.model->setupRead(fx.clips[i], &fresh, false);
            const double want = fresh.compute(n, (const uint8_t*)fx.reads[i]->seq.data(), fx.haps[h].length,
                                              (const uint8_t*)fx.haps[h].bases, false);
            EXPECT_NEAR(m[i * H + h], want, 1e-3) << "read " << i << " hap " << h;
        }
    }
}

TEST(PairHMMTest, NaNRowsAreLeftAlone) {
    Fixture fx;
    for (const char* r : {"ACGTACGTAA", "CCGTACGAAT", "GGGTACGTAC"}) fx.addRead(r);
    fx.addHap("TTACGTACGTAATT", 1);
    fx.addHap("TTACGTTCGTAATT");
    fx.finish();
    PairHMM hmm(PairHMM::PCR_NONE);
    auto* counting = new CountingModel;
    // The field is a plain pointer, so the model it held has to be deleted by hand before the
    // counting one takes its place.
    delete hmm.model;
    hmm.model = counting;
    // Row 1 starts with NaN, which marks the read as dropped. The 123 beside it would be
    // overwritten if the row were scored after all.
    std::vector<double> m = {0, 0, kNaN, 123.0, 0, 0};
    PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 3, 0);
    EXPECT_TRUE(std::isnan(m[2]));
    EXPECT_EQ(m[3], 123.0);
    EXPECT_EQ(counting->setups, (std::vector<const ReadClip*>{&fx.clips[0], &fx.clips[2]}));
    EXPECT_EQ(counting->posts, counting->setups);
    EXPECT_LT(m[0], 0);
    EXPECT_LT(m[5], 0);
}

TEST(PairHMMTest, HaplotypePaddingMeetsPaddedClips) {
    Fixture fx;
    fx.addRead("ACGTTGCAAC");
    fx.addRead("GTTGCAACGG");
    // Flags of 6 ask for Z padding at both ends, as wide as the largest clip padding of the batch,
    // here max(2, 3) = 3. Haplotype 0 must then score like haplotype 1, whose Z letters are
    // written out, for the unpadded read too.
    fx.addHap("ACGTTGCAACGG", 6);
    fx.addHap("ZZZACGTTGCAACGGZZZ");
    fx.addHap("ACGTTGCAACGG");
    fx.finish();
    fx.clips[0].soff = 2;
    fx.clips[0].headPad = 2;
    fx.clips[0].tailPad = 3;  // maxPad 3
    PairHMM hmm(PairHMM::PCR_NONE);
    rawParams(hmm);
    std::vector<double> m(6, 0.0);
    testing::internal::CaptureStderr();
    PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 2, -1);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("HAP\tZZZACGTTGCAACGGZZZ\n"), std::string::npos) << trace;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m[i * 3], m[i * 3 + 1]) << "read " << i;
    // The padded read sees 'Z' against 'Z' at its ends.
    EXPECT_GT(m[0], m[2]);

    // No clip padded: the flags change nothing.
    fx.clips[0].soff = 0;
    fx.clips[0].headPad = fx.clips[0].tailPad = 0;
    PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 2, 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m[i * 3], m[i * 3 + 2]) << "read " << i;
}

TEST(PairHMMTest, RerunBelowThresholdOnly) {
    onFreshThread([] {
        Fixture fx;
        fx.addRead("ACGT");
        for (const char* h : {"AAAA", "CCCC", "GGGG", "TTTT"}) fx.addHap(h);
        fx.finish();
        PairHMM hmm(PairHMM::PCR_NONE);
        ASSERT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}, {"log10MismapRate", -1e300}}));
        auto* first = new FixedEngine;
        auto* twin = new FixedEngine;
        // The rerun limit lies between -64.12 and -64.13, so only CCCC goes to the twin and comes
        // back as -70.5. NaN is not below any limit and stays. The twin's -99 values would show up
        // in the matrix if another cell were rerun.
        first->values = {{"AAAA", -64.12}, {"CCCC", -64.13}, {"GGGG", kNaN}, {"TTTT", -1}};
        twin->values = {{"AAAA", -99}, {"CCCC", -70.5}, {"GGGG", -99}, {"TTTT", -99}};
        PairHMM::setThreadEngines(first, twin);
        std::vector<double> m(4, 0.0);
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 1, 0);
        EXPECT_EQ(m[0], -64.12);
        EXPECT_EQ(m[1], -70.5);
        EXPECT_TRUE(std::isnan(m[2]));
        EXPECT_EQ(m[3], -1);
        EXPECT_EQ(twin->computes, 1);
        // The twin was set up for the read afresh before its compute.
        EXPECT_EQ(twin->calls.size(), 4u);
        EXPECT_EQ(first->computes, 4);

        // A double-precision first choice has no twin: nothing is rerun.
        auto* only = new FixedEngine;
        only->values = first->values;
        PairHMM::setThreadEngines(only, nullptr);
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 1, 0);
        EXPECT_EQ(m[1], -64.13);
        PairHMM::setThreadEngines(nullptr, nullptr);
    });
}

TEST(PairHMMTest, TinyFloatResultsComeFromDouble) {
    onFreshThread([] {
        // Takes the phmm variable away, so the default engine is used. It must come before
        // TinyPair, whose constructor already makes the thread's engines.
        EnvVar env(nullptr);
        TinyPair t;
        Fixture& fx = t.fx;
        PairHMM& hmm = t.hmm;
        const double m = t.likelihood;
        EngineRH<float> f;
        EngineRH<double> d;
        double got[2];
        int k = 0;
        for (PairHMM::Engine* e : {(PairHMM::Engine*)&f, (PairHMM::Engine*)&d}) {
            e->initialize(250, 260, 1000);
            const int n = hmm.model->setupRead(fx.clips[0], e, false);
            got[k++] = e->compute(n, (const uint8_t*)fx.reads[0]->seq.data(), 260,
                                  (const uint8_t*)fx.hapText[0].data(), false);
        }
        ASSERT_LT(got[0], -64.12);  // float alone cannot carry it
        // Exact equality shows that the cell was taken from the double engine; a float result,
        // even a close one, would differ.
        EXPECT_EQ(m, got[1]);
        EXPECT_GT(m, -1000);
    });
}

// A batch's matrices lie in the thread's scratch block and go back to it
// when the batch ends, for the region's other heavy steps to take the same
// bytes; the double-precision rerun keeps its own.
TEST(PairHMMTest, BatchMatricesGoBackToTheThreadScratchBlock) {
    onFreshThread([] {
        EnvVar env(nullptr);
        TinyPair t;
        ScratchLease probe;
        // Asking for a single byte makes the probe take the thread's block as it is. A capacity as
        // large as the float matrices then shows that the batch used this block and gave it back.
        probe.reserve(1);
        EXPECT_GE(probe.capacity(), phmmStorageBytes(250, 260, sizeof(float)));
        ASSERT_NE(PairHMM::threadDoubleEngine(), nullptr);
        EXPECT_GE(PairHMM::threadDoubleEngine()->storage.size(), phmmStorageBytes(250, 260, sizeof(double)));
        EXPECT_EQ(PairHMM::threadEngine()->storageLease, nullptr);
    });
}

TEST(PairHMMTest, DebugCells) {
    Fixture fx;
    for (const char* r : {"ACGTAC", "CGTACG", "GTACGT"}) fx.addRead(r);
    fx.addHap("TTACGTACGTT", 1);
    fx.addHap("TTACGAACGTT");
    fx.finish();
    PairHMM hmm(PairHMM::PCR_NONE);
    std::vector<double> m(6, 0.0);
    auto count = [](const std::string& s, const std::string& what) {
        int n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    };
    // The cell number counts from 1 along the rows: with two haplotypes, 4 - 1 = 3 = 1 * 2 + 1,
    // which is read 1, haplotype 1. 0 traces nothing and -1 everything. A traced read gives a sum
    // for both of its haplotypes, even when only one haplotype's text is printed.
    struct Case {
        int cell;
        int modelLines, hapLines, sums;
        const char* hapLine;
    } cases[] = {
        {1, 1, 1, 2, "REF\tTTACGTACGTT\n"},   // read 0; only haplotype 0 printed
        {4, 1, 1, 2, "HAP\tTTACGAACGTT\n"},   // read 1, haplotype 1
        {-1, 3, 6, 6, "HAP\tTTACGAACGTT\n"},  // everything
        {0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, 3, c.cell);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(out, "\t1001-"), c.modelLines) << c.cell << out;
        EXPECT_EQ(count(out, "REF\t") + count(out, "HAP\t"), c.hapLines) << c.cell << out;
        EXPECT_EQ(count(out, "sum = "), c.sums) << c.cell << out;
        if (c.hapLine) {
            EXPECT_NE(out.find(c.hapLine), std::string::npos) << c.cell << out;
        }
        if (c.cell == 4) {
            // Qualities are printed plus 33: base quality 30 is ? and the untagged gap-open
            // quality 45 is N. Position 0 means that the read's line opens the trace.
            EXPECT_EQ(out.find("r1\t1001-1006\tCGTACG\t??????\tNNNNNN\tNNNNNN\n"), 0u) << out;
        }
    }
}

TEST(PairHMMTest, EmptyListsWriteNothingButMakeEngines) {
    onFreshThread([] {
        Fixture fx;
        fx.addRead("ACGT");
        fx.finish();
        PairHMM hmm(PairHMM::PCR_NONE);
        double sentinel[2] = {7.0, 8.0};
        // Holds only on a fresh thread, and makes the later check meaningful: the engine found
        // after the batch must have been made by it, although there was nothing to score.
        ASSERT_EQ(PairHMM::threadEngine(), nullptr);
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, sentinel, 0, 1, -1);
        EXPECT_EQ(sentinel[0], 7.0);
        EXPECT_EQ(sentinel[1], 8.0);
        EXPECT_NE(PairHMM::threadEngine(), nullptr);
    });
    onFreshThread([] {
        Fixture fx;
        fx.addHap("ACGT");
        fx.finish();
        PairHMM hmm(PairHMM::PCR_NONE);
        double sentinel = 7.0;
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, &sentinel, 0, 0, 0);
        EXPECT_EQ(sentinel, 7.0);
        EXPECT_NE(PairHMM::threadEngine(), nullptr);
    });
}

TEST(PairHMMTest, EngineChoiceByVariable) {
    struct Case {
        const char* value;
        bool firstRH, firstFloat, twin;
    } cases[] = {
        {"frh", true, true, true}, {"fhr", false, true, true},
        {"drh", true, false, false}, {"dhr", false, false, false},
    };
    for (const Case& c : cases) {
        EnvVar env(c.value);
        // The engine is kept for the life of its thread, so on a shared thread the first case's
        // engine would serve all the later ones. The twin must have the same loop order as the
        // first engine, and a double-precision first engine has none.
        onFreshThread([&] {
            Fixture fx;
            fx.addRead("ACGT");
            fx.addHap("ACGTA");
            fx.finish();
            PairHMM hmm(45, 10);
            double v = 0;
            PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, &v, 0, 1, 0);
            PairHMM::Engine* e = PairHMM::threadEngine();
            const char* what = c.value ? c.value : "unset";
            if (c.firstRH) {
                EXPECT_TRUE(c.firstFloat ? dynamic_cast<EngineRH<float>*>(e) != nullptr
                                         : dynamic_cast<EngineRH<double>*>(e) != nullptr) << what;
            } else {
                EXPECT_TRUE(c.firstFloat ? dynamic_cast<EngineHR<float>*>(e) != nullptr
                                         : dynamic_cast<EngineHR<double>*>(e) != nullptr) << what;
            }
            PairHMM::Engine* t = PairHMM::threadDoubleEngine();
            if (!c.twin) {
                EXPECT_EQ(t, nullptr) << what;
            } else if (c.firstRH) {
                EXPECT_TRUE(dynamic_cast<EngineRH<double>*>(t) != nullptr) << what;
            } else {
                EXPECT_TRUE(dynamic_cast<EngineHR<double>*>(t) != nullptr) << what;
            }
            EXPECT_LT(v, 0) << what;
        });
    }
    for (const char* bad : {"fhravx2", "FRH", "", "frh ", "avx"}) {
        EnvVar env(bad);
        try {
            // The name is checked when the object is built, before any batch runs, and only an
            // exact match counts: capitals or a trailing blank are refused.
            PairHMM hmm(PairHMM::PCR_NONE);
            ADD_FAILURE() << "accepted phmm=" << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Error: PairHMM: environment variable phmm=") + bad +
                          " names no engine (accepted: frh, drh, fhr, dhr, frhsse, drhsse, fhrsse, dhrsse, "
                                      "frhavx, drhavx, fhravx, dhravx)");
        }
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once a thread's engines and buffers have grown to a batch, further batches
// of that size allocate nothing, per read or per haplotype.
TEST(PairHMMTest, SteadyStateAllocatesNothing) {
    std::mt19937 rng(5);
    Fixture fx;
    const std::string ref = randomBases(rng, 400);
    for (int i = 0; i < 40; ++i) {
        const int start = rng() % 250;
        // The start is at most 249 and the length at most 149, together 398, so no read is cut
        // short by the end of the 400-base reference.
        std::string r = ref.substr(start, 100 + rng() % 50);
        r[rng() % r.size()] = 'A';
        fx.addRead(r, 20 + rng() % 20);
    }
    fx.addRead(randomBases(rng, 150), 40);  // far below the float range: rerun
    fx.addHap(ref, 1 | 6);
    for (int h = 0; h < 7; ++h) {
        std::string alt = ref;
        alt.replace(190 + h, 3, randomBases(rng, 1 + h % 4));
        fx.addHap(alt, h % 2 ? 6 : 0);
    }
    fx.finish();
    for (int i = 0; i < 10; ++i) fx.clips[i].headPad = fx.clips[i].tailPad = 2;
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    const int R = (int)fx.clips.size(), H = (int)fx.haps.size();
    std::vector<double> m(R * H, 0.0);
    PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, R, 0);
    const long before = testutil::allocationCount();
    for (int round = 0; round < 3; ++round) {
        // A row that was filtered in the round before still has NaN in its first cell and would be
        // skipped. Without this reset later rounds could do less work than the first, and the
        // count would prove less.
        std::fill(m.begin(), m.end(), 0.0);
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, R, 0);
        // A smaller batch in between must not make the buffers shrink, or the next full round
        // would have to allocate again.
        PairHMM::computeLikelihoods(&hmm, fx.clips, fx.haps, m.data(), 0, R / 2, 0);
    }
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}
#endif
