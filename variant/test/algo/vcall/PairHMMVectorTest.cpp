#include <gtest/gtest.h>

#include <unistd.h>
#include <xmmintrin.h>

#include <cfloat>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PhmmTestUtil.h"
#include "TestUtil.h"
#include "algo/vcall/EngineHR.h"
#include "algo/vcall/EngineHRAVX.h"
#include "algo/vcall/EngineRH.h"
#include "algo/vcall/EngineRHSSE.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PhmmCpu.h"
#include "base/Exception.h"
#include "readdata/Allele.h"

using namespace phmmtest;

namespace {

// Restores the real processor when a test that pretends otherwise ends.
struct PretendCpu {
    explicit PretendCpu(int features) { PhmmCpu::setFeaturesForTest(features); }
    ~PretendCpu() { PhmmCpu::setFeaturesForTest(-1); }
};

int realFeatures() {
    return (PhmmCpu::hasSSE41() ? PhmmCpu::SSE41 : 0) | (PhmmCpu::hasAVX() ? PhmmCpu::AVX : 0);
}

// One read against two haplotypes through the front end, on the calling
// thread's engines.
double frontEndOnce() {
    TestRead read("ACGTTGCAAC");
    std::vector<ReadClip> clips{clipOf(read)};
    const std::string h1 = "ACGTTGCAACGT", h2 = "ACGATGCAACGT";
    std::vector<Allele> haps{Allele(h1.c_str(), (int)h1.size(), 1), Allele(h2.c_str(), (int)h2.size(), 0)};
    PairHMM hmm(PairHMM::PCR_NONE);
    double row[2] = {0, 0};
    PairHMM::computeLikelihoods(&hmm, clips, haps, row, 0, 1, 0);
    return row[0];
}

}  // namespace

// Reads and new columns shorter than one register leave whole rows to the
// one-at-a-time path; lengths around one and two registers mix both.
TEST(PairHMMVectorTest, ShortBlocksAgreeWithPlainAndOracle) {
    std::mt19937 rng(11);
    const struct {
        const char* name;
        const char* plain;
        int needs;
    } kinds[] = {{"frhsse", "frh", PhmmCpu::SSE41}, {"drhsse", "drh", PhmmCpu::SSE41},
                 {"fhrsse", "fhr", PhmmCpu::SSE41}, {"dhrsse", "dhr", PhmmCpu::SSE41},
                 {"frhavx", "frh", PhmmCpu::AVX},   {"drhavx", "drh", PhmmCpu::AVX},
                 {"fhravx", "fhr", PhmmCpu::AVX},   {"dhravx", "dhr", PhmmCpu::AVX}};
    for (int n = 1; n <= 18; ++n) {
        ReadSpec r;
        r.bases = randomBases(rng, n, n % 4 == 0 ? "ACGTN" : "ACGT");
        for (int i = 0; i < n; ++i) {
            r.bq.push_back(5 + rng() % 35);
            r.iq.push_back(20 + rng() % 30);
            r.dq.push_back(20 + rng() % 30);
        }
        r.gcp = 10;
        // Sorted neighbours: after the first, only a few columns are new.
        std::vector<std::string> haps;
        const std::string base = randomBases(rng, 1 + rng() % 18);
        haps.push_back(base);
        for (int v = 0; v < 4; ++v) {
            std::string h = base;
            h[rng() % h.size()] = "ACGTN"[rng() % 5];
            if (v == 3) h += randomBases(rng, 1 + rng() % 9);
            haps.push_back(h);
        }
        std::sort(haps.begin(), haps.end());
        for (const auto& k : kinds) {
            if ((realFeatures() & k.needs) != k.needs) continue;
            std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(k.name));
            std::unique_ptr<PairHMM::Engine> p(PairHMM::createEngine(k.plain));
            e->initialize(n, 32, 0);
            p->initialize(n, 32, 0);
            setupRead(*e, r);
            setupRead(*p, r);
            const bool isFloat = k.name[0] == 'f';
            for (const std::string& h : haps) {
                const double got = computeOne(*e, r, h), plain = computeOne(*p, r, h), want = oracle(r, h);
                const std::string what = std::string(k.name) + " n=" + std::to_string(n) + " " + h;
                EXPECT_NEAR(got, plain, isFloat ? 1e-4 : 1e-11) << what;
                EXPECT_NEAR(got, want, isFloat ? 1e-3 : 1e-10) << what;
            }
        }
    }
}

// With "phmm" unset the thread gets the fastest pair the processor offers;
// only processors this host can stand in for are pretended.
TEST(PairHMMVectorTest, DefaultFollowsProcessor) {
    const struct {
        int features;
        const char* name;
    } cases[] = {{PhmmCpu::SSE41 | PhmmCpu::AVX, "fhravx"}, {PhmmCpu::SSE41, "frhsse"}, {0, "frh"}};
    EnvVar env(nullptr);
    for (const auto& c : cases) {
        if ((realFeatures() & c.features) != c.features) continue;
        PretendCpu cpu(c.features);
        EXPECT_STREQ(PairHMM::defaultEngineName(), c.name);
        onFreshThread([&] {
            EXPECT_LT(frontEndOnce(), 0) << c.name;
            PairHMM::Engine* e = PairHMM::threadEngine();
            PairHMM::Engine* t = PairHMM::threadDoubleEngine();
            if (c.features & PhmmCpu::AVX) {
                EXPECT_NE(dynamic_cast<EngineHRAVX<float>*>(e), nullptr);
                EXPECT_NE(dynamic_cast<EngineHRAVX<double>*>(t), nullptr);
            } else if (c.features & PhmmCpu::SSE41) {
                EXPECT_NE(dynamic_cast<EngineRHSSE<float>*>(e), nullptr);
                EXPECT_NE(dynamic_cast<EngineRHSSE<double>*>(t), nullptr);
            } else {
                // Exactly the plain classes, no vector subclass.
                EXPECT_EQ(typeid(*e), typeid(EngineRH<float>));
                EXPECT_EQ(typeid(*t), typeid(EngineRH<double>));
            }
        });
    }
}

// A vector engine the processor lacks is refused when the calculator is
// built, naming the variable; the engine itself refuses with the bare
// message, and a worker that meets it keeps no half-made engine.
TEST(PairHMMVectorTest, MissingInstructionSetsAreRefused) {
    const char* noAvx = "Error: AVX instructions are not supported";
    const char* noSse = "Error: SSE4.1 instructions are not supported";
    const struct {
        int features;
        const char* name;
        const char* message;  // null: accepted
    } cases[] = {
        {PhmmCpu::SSE41, "fhravx", noAvx}, {PhmmCpu::SSE41, "drhavx", noAvx}, {PhmmCpu::SSE41, "dhrsse", nullptr},
        {0, "frhsse", noSse},              {0, "dhrsse", noSse},              {0, "fhravx", noAvx},
        {0, "drh", nullptr},
    };
    for (const auto& c : cases) {
        PretendCpu cpu(c.features);
        EnvVar env(c.name);
        if (!c.message) {
            EXPECT_NO_THROW(PairHMM hmm(PairHMM::PCR_NONE)) << c.name;
            std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(c.name));
            EXPECT_NE(e, nullptr);
            continue;
        }
        try {
            PairHMM hmm(PairHMM::PCR_NONE);
            ADD_FAILURE() << "built with phmm=" << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error: PairHMM: environment variable phmm=") + c.name +
                                                 ": " + (c.message + 7));
        }
        try {
            delete PairHMM::createEngine(c.name);
            ADD_FAILURE() << "made " << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The variable set after the calculator was built: the worker refuses.
        onFreshThread([&] {
            EXPECT_THROW(PairHMM::selectEngines(), RuntimeError) << c.name;
            EXPECT_EQ(PairHMM::threadEngine(), nullptr);
            EXPECT_EQ(PairHMM::threadDoubleEngine(), nullptr);
        });
    }
}

// Flush-to-zero holds only inside the engines: a pool thread's arithmetic
// afterwards is what it was before.
TEST(PairHMMVectorTest, ThreadFloatingPointStateIsRestored) {
    for (const char* name : {"frhsse", "fhrsse", "frhavx", "fhravx"}) {
        if (!(realFeatures() & (name[3] == 'a' ? PhmmCpu::AVX : PhmmCpu::SSE41))) continue;
        EnvVar env(name);
        onFreshThread([&] {
            const unsigned before = _mm_getcsr();
            EXPECT_LT(frontEndOnce(), 0) << name;
            ASSERT_NE(PairHMM::threadEngine(), nullptr);
            EXPECT_EQ(_mm_getcsr(), before) << name;
            volatile float tiny = FLT_MIN;
            const float half = tiny / 2;
            EXPECT_GT(half, 0.0f) << name << ": a subnormal was flushed after the engine ran";
        });
    }
}

// On the real processor: the default is the fastest pair it runs, and every
// vector engine is either made or refused with its message (never SIGILL).
// Prints the default pair for ProcessorModelsUnderQemu.
TEST(PairHMMVectorTest, RealProcessorChoice) {
    const int f = realFeatures();
    const std::string def = PairHMM::defaultEngineName();
    EXPECT_EQ(def, (f & PhmmCpu::AVX) ? "fhravx" : (f & PhmmCpu::SSE41) ? "frhsse" : "frh");
    printf("default pair: %s/d%s\n", def.c_str(), def.c_str() + 1);
    for (const char* name : {"frhsse", "drhsse", "fhrsse", "dhrsse", "frhavx", "drhavx", "fhravx", "dhravx"}) {
        const bool avx = name[3] == 'a';
        const bool has = avx ? (f & PhmmCpu::AVX) : (f & PhmmCpu::SSE41);
        try {
            std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name));
            EXPECT_TRUE(has) << name;
            e->initialize(20, 20, 0);
            setupRead(*e, uniformRead("ACGTACGTACGTACGT"));
            EXPECT_NEAR(computeOne(*e, uniformRead("ACGTACGTACGTACGT"), "TACGTACGTACGTACGTA"),
                        oracle(uniformRead("ACGTACGTACGTACGT"), "TACGTACGTACGTACGTA"), 1e-3)
                << name;
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(has) << name;
            EXPECT_STREQ(e.what(), avx ? "Error: AVX instructions are not supported"
                                       : "Error: SSE4.1 instructions are not supported");
        }
        EnvVar env(name);
        if (has) {
            EXPECT_NO_THROW(PairHMM hmm(PairHMM::PCR_NONE)) << name;
        } else {
            EXPECT_THROW(PairHMM hmm(PairHMM::PCR_NONE), RuntimeError) << name;
        }
    }
}

// This binary on emulated processor models: without AVX the default is the
// SSE4.1 pair and the AVX names are refused, without SSE4.1 the plain pair
// and every vector name is refused; no model dies of an illegal instruction
// (the Genotyper's pileup kernels' choice included).
TEST(PairHMMVectorTest, ProcessorModelsUnderQemu) {
    const struct {
        const char* model;
        const char* defaultPair;
    } models[] = {{"Nehalem", "frhsse/drhsse"}, {"core2duo", "frh/drh"}, {"qemu64", "frh/drh"}};
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    // The emulated runs side by side, each with its output and exit status
    // in files of its own; the oracle's values come from a native run first.
    testutil::TempDir dir("phmmqemu");
    const std::string filter =
        " --gtest_filter='PairHMMVectorTest.*:PairHMMEngineTest.*:PairHMMTest.*:"
        "PileupKernels.ChoiceFollowsTheProcessor:-*Qemu*'";
    std::string script = "env -u phmm PHMM_ORACLE_SAVE=" + (dir / "oracle") + " " + self + filter + " > " +
                         (dir / "native") + " 2>&1\n";
    for (const auto& m : models)
        script += std::string("(env -u phmm PHMM_ORACLE_LOAD=") + (dir / "oracle") + " qemu-x86_64 -cpu " + m.model +
                  " " + self + filter + " > " + (dir / m.model) + " 2>&1; echo $? > " + (dir / m.model) +
                  ".status) &\n";
    testutil::run(script + "wait");
    for (const auto& m : models) {
        const std::string out = testutil::readFile(dir / m.model);
        const std::string status = testutil::readFile(dir / m.model + ".status");
        EXPECT_EQ(status, "0\n") << m.model << ":\n" << out;
        EXPECT_NE(out.find(std::string("default pair: ") + m.defaultPair + "\n"), std::string::npos)
            << m.model << ":\n" << out;
        EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << m.model;
    }
}
