// The first pass's UMI training of one deep step on the pool: depth slices,
// mate pairing by name parts and training parts run as tasks into private
// tables summed after; the tallies equal those of the same step without a
// pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"
#include "algo/dedup/ScoreInfoCollector.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiContext.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadsTestUtil.h"

namespace {

struct Step : umitrain::OneContigHeader {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;

    // Families start in [at, at + 300); qual gives each base's quality.
    explicit Step(int at = 1000, uint8_t (*qual)(std::mt19937&) = [](std::mt19937& g) {
        return (uint8_t)(g() % 10 ? 37 : 20);
    }, int molecules = 3000) {
        std::mt19937 rng(3);
        std::string ref(5000, 'A');
        for (char& c : ref) c = "ACGT"[rng() % 4];
        int serial = 0;
        for (int m = 0; m < molecules; ++m) {
            const int pos = at + (int)(rng() % 300);
            const int copies = 2 + (int)(rng() % 5);
            std::string umi;
            for (int i = 0; i < 6; ++i) umi += "ACGT"[rng() % 4];
            for (int c = 0; c < copies; ++c, ++serial) {
                for (int e = 0; e < 2; ++e) {
                    readstest::RecSpec s;
                    s.name = "r" + std::to_string(serial);
                    s.flag = e ? 147 : 99;
                    s.pos = e ? pos + 150 : pos;
                    s.cigar = "150M";
                    s.mtid = 0;
                    s.mpos = e ? pos : pos + 150;
                    s.isize = e ? -300 : 300;
                    s.seq = ref.substr((size_t)s.pos, 150);
                    for (char& b : s.seq)
                        if (rng() % 100 == 0) b = "ACGT"[rng() % 4];
                    for (int i = 0; i < 150; ++i) s.qual.push_back(qual(rng));
                    readstest::BamPtr b = readstest::makeRecord(s);
                    bam1_aux_append(b.get(), "RX", 'Z', (int)umi.size() + 1, umi.c_str());
                    owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
                }
            }
        }
        std::sort(owned.begin(), owned.end(), [](const std::unique_ptr<BAMRead>& a, const std::unique_ptr<BAMRead>& b) {
            return a->pos < b->pos;
        });
        for (auto& r : owned) reads.push_back(r.get());
    }

    // The step's tallies as dump text.
    std::string train(thread_coop* pool, const std::string& tag) {
        Context c(*header, tag);
        collectUmiModelData(pool, 900, 1800, reads, 0x20B04, {}, c.params, *c.engine);
        return c.dump();
    }

    struct Context {
        UmiContext stage;
        std::unique_ptr<UmiContext> engine;
        DedupParams params;
        Context(const ReadFileHeader& header, const std::string& tag) : stage(&header) {
            if (!tag.empty()) stage.setOptions({{"umi_tag", tag}});
            stage.umi_ecc_dist = 0;
            stage.simplex.model.err_model_mode = 3;
            stage.alleleCounts.reset(new UMI_MODEL::LocusAlleleCount());
            stage.initConsensus();
            engine.reset(new UmiContext(stage, true));
            params.clip = 1;
        }
        std::string dump() const {
            char* buf = nullptr;
            size_t len = 0;
            FILE* f = open_memstream(&buf, &len);
            engine->alleleCounts->print(f, nullptr);
            fclose(f);
            std::string text(buf, len);
            free(buf);
            return text;
        }
    };
};

TEST(UmiTrainingThreads, PooledStepEqualsSerialStep) {
    Step step;
    ASSERT_GT(step.reads.size(), 20000u) << "depth chunks need a large step";
    testutil::Pool pool(8);
    for (const char* tag : {"", "RX"}) {
        const std::string serial = step.train(nullptr, tag);
        EXPECT_GT(std::count(serial.begin(), serial.end(), '\n'), 200) << tag;
        EXPECT_NE(serial.find(" N2 "), std::string::npos) << tag;
#if defined(__SANITIZE_THREAD__)
        const int reps = 1;
#else
        const int reps = 2;
#endif
        for (int rep = 0; rep < reps; ++rep) EXPECT_EQ(step.train(&pool.pool, tag), serial) << tag;
    }
}

// With the pool's other thread busy, the step's thread runs its parts' tasks
// itself, one after the other: the first takes every part, the others find
// none left and bring no table.
TEST(UmiTrainingThreads, StepOnABusyPoolEqualsSerialStep) {
    Step step;
    const std::string serial = step.train(nullptr, "RX");
    ASSERT_GT(std::count(serial.begin(), serial.end(), '\n'), 200);
    testutil::Pool pool(2);
    std::promise<void> started, release;
    std::shared_future<void> held = release.get_future().share();
    // Running before the step is queued, so the step's thread cannot take it.
    std::future<void> busy = thread_coop::submit(&pool.pool, [&started, held] {
        started.set_value();
        held.wait();
    });
    started.get_future().wait();
    std::string got;
    std::future<void> run = thread_coop::submit(&pool.pool, [&] {
        struct Release {
            std::promise<void>& p;
            ~Release() { p.set_value(); }
        } r{release};
        got = step.train(&pool.pool, "RX");
    });
    run.get();
    busy.get();
    EXPECT_TRUE(got == serial);
}

// Two steps trained side by side, their tallies added in step order, give
// what one step after the other gives: each step filters its bases by the
// minimum quality of its own reads (37, then 28 here), not by the context's.
TEST(UmiTrainingThreads, StepsSideBySideEqualStepsInTurn) {
    Step first(1000, [](std::mt19937& g) { return (uint8_t)(g() % 20 ? 37 : 30); }, 700);
    Step second(3000, [](std::mt19937& g) { return (uint8_t)(g() % 5 ? 33 : 28); }, 700);
    auto run = [&](Step::Context& c, thread_coop* pool, Step& s, Locus a, Locus b) {
        return collectUmiStepData(pool, a, b, s.reads, 0x20B04, {}, c.params, *c.engine);
    };
    Step::Context inTurn(*first.header, "RX");
    UmiStepData a = run(inTurn, nullptr, first, 900, 1800);
    EXPECT_EQ(a.minQual, 37);
    addUmiStepData(*inTurn.engine, a);
    UmiStepData b = run(inTurn, nullptr, second, 2900, 3800);
    EXPECT_EQ(b.minQual, 28);
    addUmiStepData(*inTurn.engine, b);
    const std::string expected = inTurn.dump();
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 100);

    testutil::Pool pool(4);
    Step::Context sideBySide(*first.header, "RX");
    // The walk lets steps overlap once the duplex state is settled.
    sideBySide.engine->barcodeModel()->setDual(0);
    UmiStepData sx, sy;
    std::vector<std::future<void>> tasks;
    tasks.push_back(thread_coop::submit(&pool.pool, [&] { sx = run(sideBySide, &pool.pool, first, 900, 1800); }));
    tasks.push_back(thread_coop::submit(&pool.pool, [&] { sy = run(sideBySide, &pool.pool, second, 2900, 3800); }));
    for (auto& t : tasks) t.get();
    EXPECT_EQ(sideBySide.engine->simplex.model.err_model_train_min_base_qual, 25) << "a step leaves the context alone";
    addUmiStepData(*sideBySide.engine, sx);
    addUmiStepData(*sideBySide.engine, sy);
    const std::string got = sideBySide.dump();
    const std::vector<std::string> want = testutil::lines(expected), have = testutil::lines(got);
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(have[i].substr(0, 120), want[i].substr(0, 120)) << "line " << i;
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(sideBySide.engine->simplex.model.err_model_train_min_base_qual, 28);
}

}  // namespace
