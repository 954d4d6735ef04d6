// The first pass's UMI training of one deep step on the pool: depth slices,
// mate pairing by name parts and training parts run as tasks into private
// tables summed after; the tallies equal those of the same step without a
// pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

    Step() {
        std::mt19937 rng(3);
        std::string ref(5000, 'A');
        for (char& c : ref) c = "ACGT"[rng() % 4];
        int serial = 0;
        for (int m = 0; m < 3000; ++m) {
            const int pos = 1000 + (int)(rng() % 300);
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
                    for (int i = 0; i < 150; ++i) s.qual.push_back((uint8_t)(rng() % 10 ? 37 : 20));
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
        UmiContext stage(header.get());
        if (!tag.empty()) stage.setOptions({{"umi_tag", tag}});
        stage.umi_ecc_dist = 0;
        stage.simplex.model.err_model_mode = 3;
        stage.alleleCounts.reset(new UMI_MODEL::LocusAlleleCount());
        stage.initConsensus();
        UmiContext engine(stage, true);
        DedupParams params;
        params.clip = 1;
        collectUmiModelData(pool, 900, 1800, reads, 0x20B04, {}, params, engine);
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        engine.alleleCounts->print(f, nullptr);
        fclose(f);
        std::string text(buf, len);
        free(buf);
        return text;
    }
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

}  // namespace
