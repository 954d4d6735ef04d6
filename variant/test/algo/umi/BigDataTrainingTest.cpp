// Big-data training of the branch-tree models from tag-sorted chunk files
// made of the deep fixture: counts and models the same at any thread count
// and however the families are spread over files, the fit of the collected
// counts, model files that load back, the read totals the fixture implies,
// the collection cases and failures that reach the caller.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestUtil.h"
#include "algo/umi/BigDataTraining.h"
#include "algo/umi/BranchTreeFit.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiObsTestUtil.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiChunkFixture.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiSwitches.h"
#include "base/Exception.h"
#include "base/ModelFile.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/VCFHeader.h"
#include "readdata/bam1.h"

using testutil::TempDir;
using namespace UMI_MODEL;

namespace {

struct Trained {
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    std::unique_ptr<LocusAlleleCount> counts;
    std::string err;
};

std::string fileBytes(const UMIErrorModel* m, const std::string& path) {
    if (!m || !m->save(path.c_str())) return "";
    return testutil::readFile(path);
}

class BigDataTraining : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("umibigdata");
        fx_ = new umitrain::Fixture(umichunk::smallDeep(dir_->path, false, 11));
        // One file of 8 runs (families spread over the runs), and 8 files of
        // whole families.
        whole_ = new umichunk::Chunks(umichunk::make(dir_->path, fx_->bam, 8, "one"));
        byFamily_ = new std::vector<MultiChunkFileInfo>;
        const std::string prefix = dir_->path + "/fam";
        testutil::peer("samtools view -h '" + fx_->bam + "' | awk -F'\\t' -v p='" + prefix +
                       "' '/^@/ { for (i = 0; i < 8; i++) print > (p i \".sam\"); next }"
                       " { split($1, a, \"_\"); sub(/^m/, \"\", a[1]); $1 = sprintf(\"m%07d_%s\", a[1], a[2]);"
                       " print > (p (a[1] % 8) \".sam\") }' OFS='\\t' && echo ok");
        for (int i = 0; i < 8; ++i) {
            const std::string one = prefix + std::to_string(i);
            testutil::peer("samtools view -b -o '" + one + ".bam' '" + one + ".sam' && echo ok");
            umichunk::Chunks c = umichunk::make(dir_->path, one + ".bam", 1, "famc" + std::to_string(i));
            byFamily_->push_back(c.file);
        }
        std::unique_ptr<BAMHandle> h(BAMHandle::create(fx_->bam.c_str(), nullptr, 0));
        ReadFileHeader header({h.get()}, nullptr, 0);
        tid_ = -1;
        for (size_t i = 0; i < header.getContigs().size(); ++i)
            if (std::string(header.getContigs()[i].name) == umitrain::kContig) tid_ = (int)i;
        intervals_ = std::make_shared<std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>>();
        for (int w = 0; w < 2; ++w) {
            const int64_t s = umitrain::kRegionStart + 500 + w * (700 + 2000);
            intervals_->push_back({tid_, {s, s + 700}});
        }
        std::vector<TidInterval> tv;
        for (const auto& iv : *intervals_) tv.push_back({iv.first, (uint32_t)iv.second.first, (uint32_t)iv.second.second});
        depth_ = new LocusDepthCount(tv, 3);
        bam1_t* b = nullptr;
        while (h->bam_read1(b) > 0) {
            BAMRead r(b, nullptr, 0);
            depth_->add(&r);
        }
        if (b) bam1_destroy(b);
    }
    static void TearDownTestSuite() {
        delete depth_;
        delete byFamily_;
        delete whole_;
        delete fx_;
        delete dir_;
    }

    static UMIParam param(int debug = 0) {
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = 0;
        p.debug = debug;
        p.model.training_intervals = intervals_;
        p.model.locus_min_depth = 100;
        p.model.locus_max_delta = 0.2;
        return p;
    }

    static Trained train(const std::vector<MultiChunkFileInfo>& files, int threads, int flags = 3,
                         bool withDepth = true, int debug = 0) {
        UMIParam p = param(debug);
        ClusterUmiReadsByCoord strategy(&p);
        testutil::Pool pool(threads);
        Trained t;
        testing::internal::CaptureStderr();
        train_big_data_models(p, strategy, &t.base, &t.indel, flags, files, withDepth ? depth_ : nullptr,
                              threads ? &pool.pool : nullptr, &t.counts);
        t.err = testing::internal::GetCapturedStderr();
        return t;
    }

    static TempDir* dir_;
    static umitrain::Fixture* fx_;
    static umichunk::Chunks* whole_;
    static std::vector<MultiChunkFileInfo>* byFamily_;
    static std::shared_ptr<std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>> intervals_;
    static LocusDepthCount* depth_;
    static int tid_;
};

TempDir* BigDataTraining::dir_ = nullptr;
umitrain::Fixture* BigDataTraining::fx_ = nullptr;
umichunk::Chunks* BigDataTraining::whole_ = nullptr;
std::vector<MultiChunkFileInfo>* BigDataTraining::byFamily_ = nullptr;
std::shared_ptr<std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>> BigDataTraining::intervals_;
LocusDepthCount* BigDataTraining::depth_ = nullptr;
int BigDataTraining::tid_ = -1;

}  // namespace

TEST_F(BigDataTraining, SameCountsAndModelsAtAnyThreadCountAndFileSplit) {
    if (getenv("umi_read_chunk_size")) ASSERT_EQ(UmiSwitches::get().umiReadChunkSize, 20000);
    const Trained ref = train({whole_->file}, 0);
    ASSERT_TRUE(ref.base && ref.indel && ref.counts);
    const std::string refDump = obstest::printedCounts(*ref.counts);
    const std::string refBase = fileBytes(ref.base.get(), dir_->file("ref.base"));
    const std::string refIndel = fileBytes(ref.indel.get(), dir_->file("ref.indel"));
    ASSERT_FALSE(refBase.empty());
    ASSERT_FALSE(refIndel.empty());
    // The training saw sites: the fit is not the fallback of no data.
    EXPECT_NE(refDump.find(" depth "), std::string::npos);
    struct Case {
        bool byFamily;
        int threads;
    } cases[] = {
#if defined(__SANITIZE_THREAD__)  // the threaded cases, one of each input shape
        {false, 2}, {true, 8}};
#else
        {false, 2}, {false, 8}, {true, 0}, {true, 1}, {true, 2}, {true, 8}};
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.byFamily ? "8 files" : "1 file") + ", " + std::to_string(c.threads) + " threads");
        const Trained t = train(c.byFamily ? *byFamily_ : std::vector<MultiChunkFileInfo>{whole_->file}, c.threads);
        ASSERT_TRUE(t.base && t.indel && t.counts);
        EXPECT_TRUE(obstest::printedCounts(*t.counts) == refDump);
        EXPECT_EQ(t.counts->duplexStats.nobs(), ref.counts->duplexStats.nobs());
        EXPECT_TRUE(fileBytes(t.base.get(), dir_->file("t.base")) == refBase);
        EXPECT_TRUE(fileBytes(t.indel.get(), dir_->file("t.indel")) == refIndel);
        const auto l = ref.err.find("Training used"), m = t.err.find("Training used");
        ASSERT_NE(m, std::string::npos) << t.err;
        EXPECT_EQ(t.err.substr(m, t.err.find('\n', m) - m), ref.err.substr(l, ref.err.find('\n', l) - l));
    }
}

TEST(BigDataTrainingBatches, SmallBatchesOnSeveralProcessingThreadsGiveTheSameModels) {
    // Batches of a few kilobytes give every processing thread of a
    // collection work, and make their ends fall inside families' runs. The
    // budget is read once per process: the identity test runs again in a
    // fresh copy of this binary that has it set.
    const std::string out = testutil::run("umi_read_chunk_size=20000 /proc/" + std::to_string(getpid()) +
                                          "/exe --gtest_filter=BigDataTraining.SameCountsAndModelsAtAnyThreadCountAndFileSplit"
                                          " 2>&1");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(BigDataTraining, ModelsAreTheFitOfTheCountsAndLoadBack) {
    const Trained t = train({whole_->file}, 4);
    ASSERT_TRUE(t.base && t.indel && t.counts);
    UMIParam p = param();
    UMIBaseErrorModelByBigData base(p.model);
    UMIIndelErrorModelByBigData indel(p.model);
    ASSERT_TRUE(calc_mu_base(&base, t.counts.get()));
    calc_mu_indel(&indel, t.counts.get());
    const std::string b = fileBytes(t.base.get(), dir_->file("m.base"));
    const std::string i = fileBytes(t.indel.get(), dir_->file("m.indel"));
    EXPECT_TRUE(fileBytes(&base, dir_->file("f.base")) == b);
    EXPECT_TRUE(fileBytes(&indel, dir_->file("f.indel")) == i);
    // Model files of their classes.
    const std::unique_ptr<UMIErrorModel> lb = UMIErrorModel::createFromFile(p.model, dir_->file("m.base").c_str());
    const std::unique_ptr<UMIErrorModel> li = UMIErrorModel::createFromFile(p.model, dir_->file("m.indel").c_str());
    ASSERT_TRUE(lb && li);
    EXPECT_EQ(lb->name, "UMIBaseErrorModelByBigData");
    EXPECT_EQ(li->name, "UMIIndelErrorModelByBigData");
    EXPECT_EQ(fileBytes(lb.get(), dir_->file("again.base")), b);
    // And as the score-info lines of a second pass.
    VCFHeader h;
    h.addLine("consensus_mod_1", base64_line(b.data(), b.size()).c_str());
    h.addLine("consensus_mod_2", base64_line(i.data(), i.size()).c_str());
    UmiContext pass2(nullptr);
    pass2.stageName = "Dedup";
    pass2.tempDir = dir_->path;
    pass2.setOptions({{"umi_tag", "RX"}});
    pass2.loadModels(h);
    ASSERT_NE(pass2.model(0), nullptr);
    ASSERT_NE(pass2.model(1), nullptr);
    EXPECT_EQ(fileBytes(pass2.model(0), dir_->file("p2.base")), b);
    EXPECT_EQ(fileBytes(pass2.model(1), dir_->file("p2.indel")), i);
    EXPECT_NE(pass2.simplexCaller(), nullptr);
}

TEST_F(BigDataTraining, ReadTotalsAreTheFixturesFamilies) {
    uint64_t records = 0, active = 0;
    for (const umitrain::Molecule& m : fx_->molecules) {
        records += 2 * m.copies.size();
        if (m.copies.size() >= 2) active += 2 * m.copies.size();
    }
    const Trained t = train({whole_->file}, 2);
    char want[128];
    snprintf(want, sizeof want, "Training used %ld reads, active %ld reads\n", (long)records, (long)active);
    EXPECT_NE(t.err.find(want), std::string::npos) << t.err;
}

TEST_F(BigDataTraining, FlagsDebugAndDepthSummary) {
    struct Case {
        int flags, debug;
        bool depth;
        bool base, indel;
        int dumps;  // site dumps written
        bool memLine;
    } cases[] = {
        {1, 0, true, true, false, 0, false},
        {2, 1, true, false, true, 0, true},
        {3, 1, true, true, true, 0, true},
        {3, 2, true, true, true, 2, true},
        {1, 2, true, true, false, 1, true},
        // No depth summary, no training site: the fit still installs a model.
        {3, 0, false, true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " debug " + std::to_string(c.debug) +
                     (c.depth ? "" : " no depth"));
        UMIParam p = param(c.debug);
        ClusterUmiReadsByCoord strategy(&p);
        std::unique_ptr<UMIBaseErrorModelByBigData> base(new UMIBaseErrorModelByBigData(p.model));
        std::unique_ptr<UMIIndelErrorModelByBigData> indel(new UMIIndelErrorModelByBigData(p.model));
        const UMIErrorModel* callerBase = base.get();
        const UMIErrorModel* callerIndel = indel.get();
        std::unique_ptr<LocusAlleleCount> counts;
        testutil::Pool pool(2);
        testing::internal::CaptureStderr();
        train_big_data_models(p, strategy, &base, &indel, c.flags, {whole_->file}, c.depth ? depth_ : nullptr,
                              &pool.pool, &counts);
        const std::string err = testing::internal::GetCapturedStderr();
        // What the flags leave out keeps the caller's value.
        EXPECT_EQ(base.get() == callerBase, !c.base);
        EXPECT_EQ(indel.get() == callerIndel, !c.indel);
        if (c.base) EXPECT_FALSE(base->empty());
        if (c.indel) EXPECT_FALSE(indel->empty());
        EXPECT_EQ(err.find("total ac mem ") != std::string::npos, c.memLine) << err;
        ASSERT_TRUE(counts);
        const size_t sites = counts->sites();
        size_t siteLines = 0;
        for (const std::string& l : testutil::lines(err))
            if (l.find(":") != std::string::npos && l.find('\t') != std::string::npos) ++siteLines;
        EXPECT_EQ(siteLines, c.dumps * sites);
        bool anyMajor = false;
        for (const auto& kv : counts->intervals())
            for (const AlleleCount& a : kv.second) anyMajor |= a.majorBase >= 0 || !a.baseSplit.empty();
        EXPECT_EQ(anyMajor, c.depth) << "training sites exist exactly with a depth summary";
    }
}

TEST_F(BigDataTraining, BadInputReachesTheCallerNamingFileOrRecord) {
    const std::string bytes = testutil::readFile(whole_->file.first);
    testutil::writeFile(dir_->file("cut.bam"), bytes.substr(0, bytes.size() * 6 / 10));
    const umichunk::Chunks untagged = umichunk::make(dir_->path, fx_->bam, 3, "untagged", 500);
    MultiChunkFileInfo cut = whole_->file;
    cut.first = dir_->file("cut.bam");
    struct Case {
        const char* what;
        std::vector<MultiChunkFileInfo> files;
        std::string text;
    } cases[] = {
        {"unreadable file", {{dir_->file("none.bam"), {0, 1}}}, "none.bam"},
        {"truncated file", {cut}, "cut.bam"},
        {"offsets past the end", {{whole_->file.first, {(uint64_t)(bytes.size() + 100) << 16, ~(uint64_t)0}}},
         "past the end"},
        {"one offset", {{whole_->file.first, {whole_->file.second[0]}}}, "no run"},
        {"untagged record", {untagged.file}, "untagged.bam: record m"},
        {"the second of two files", {whole_->file, {dir_->file("none.bam"), {0, 1}}}, "none.bam"},
    };
    for (const Case& c : cases) {
        for (int threads : {0, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
            UMIParam p = param();
            ClusterUmiReadsByCoord strategy(&p);
            std::unique_ptr<UMIBaseErrorModelByBigData> base;
            std::unique_ptr<UMIIndelErrorModelByBigData> indel;
            testutil::Pool pool(threads);
            std::string text;
            testing::internal::CaptureStderr();
            try {
                train_big_data_models(p, strategy, &base, &indel, 3, c.files, depth_, threads ? &pool.pool : nullptr);
            } catch (const Exception& e) {
                text = e.text();
            }
            testing::internal::GetCapturedStderr();
            EXPECT_NE(text.find(c.text), std::string::npos) << "[" << text << "]";
            EXPECT_FALSE(base);
            EXPECT_FALSE(indel);
        }
    }
}

// ---------------------------------------------------------------------------
// The collection of one batch, on clusters made by a strategy of the test.

namespace {

// Consecutive reads of a tag group that share a name are one pair of the
// group's one paired cluster; other reads are single clusters of one read,
// except that reads named "s*" form one single cluster.
class FixedClusters : public ClusterUmiReads {
public:
    FixedClusters() : ClusterUmiReads(nullptr) {}
    void cluster(const ReadFileHeader*, std::vector<BAMRead*>& reads, PairedReadClusterArray& paired,
                 SingleReadClusterArray& single) const override {
        paired.clear();
        single.clear();
        PairedReadCluster pc;
        SingleReadCluster s;
        for (size_t i = 0; i < reads.size(); ++i) {
            if (i + 1 < reads.size() && std::string(reads[i]->name) == reads[i + 1]->name) {
                pc.pairs.emplace_back(reads[i], reads[i + 1]);
                ++i;
            } else if (reads[i]->name[0] == 's') {
                s.reads.push_back(reads[i]);
            } else {
                SingleReadCluster one;
                one.reads.push_back(reads[i]);
                single.push_back(one);
            }
        }
        if (!pc.pairs.empty()) paired.push_back(pc);
        if (!s.reads.empty()) single.push_back(s);
    }
};

struct Rec {
    const char* name;
    int flag, pos;
};

BAMRead* makeRead(const Rec& r, const std::string& umi) {
    readstest::RecSpec s;
    s.name = r.name;
    s.flag = r.flag;
    s.pos = r.pos;
    s.cigar = (r.flag & 0x4) ? "" : "50M";
    if (r.flag & 0x4) s.seq = std::string(50, 'A');
    readstest::BamPtr b = readstest::makeRecord(s);
    bam1_aux_append(b.get(), "RX", 'Z', (int)umi.size() + 1, umi.c_str());
    return new BAMRead(b.get(), nullptr, 0);
}

bool combineOverlap() {
    const char* v = getenv("model_combine_overlap");
    return v && atoi(v) != 0;
}

}  // namespace

TEST(BigDataCollection, HandleOneBatch) {
    struct Case {
        const char* what;
        std::string umi;
        int duplex;
        std::vector<Rec> recs;
        uint64_t used, active;
        std::vector<int> data;  // datum sizes
        // With model_combine_overlap set.
        uint64_t usedCombined, activeCombined;
        std::vector<int> dataCombined;
    } cases[] = {
        {"clusters of one read only", "AAAA", 0, {{"a", 0, 100}, {"b", 0, 300}, {"c", 16, 500}}, 3, 0, {}, 3, 0, {}},
        {"a single cluster of three", "AAAA", 0, {{"s1", 0, 100}, {"s2", 0, 100}, {"s3", 0, 100}}, 3, 3, {3}, 3, 3,
         {3}},
        {"duplex group whose first read has strand digit 2", "AAAA-2", -1, {{"s1", 0, 100}, {"s2", 0, 100}}, 0, 0,
         {}, 0, 0, {}},
        {"duplex group of strand 1", "AAAA-1", -1, {{"s1", 0, 100}, {"s2", 0, 100}}, 2, 2, {2}, 2, 2, {2}},
        {"two pairs apart: first reads and second reads", "AAAA", 0,
         {{"p", 0x63, 100, }, {"p", 0x93, 400}, {"q", 0x63, 100}, {"q", 0x93, 400}}, 4, 4, {2, 2}, 4, 4, {2, 2}},
        {"one pair", "AAAA", 0, {{"p", 0x63, 100}, {"p", 0x93, 400}}, 2, 0, {}, 2, 0, {}},
        {"two overlapping pairs", "AAAA", 0,
         {{"p", 0x63, 100}, {"p", 0x93, 120}, {"q", 0x63, 100}, {"q", 0x93, 120}}, 4, 4, {2, 2}, 4, 4, {4}},
        {"one overlapping pair", "AAAA", 0, {{"p", 0x63, 100}, {"p", 0x93, 120}}, 2, 0, {}, 2, 0, {}},
        {"unmapped first read of the first pair", "AAAA", 0,
         {{"p", 0x45, 100}, {"p", 0x89, 400}, {"q", 0x63, 100}, {"q", 0x93, 400}}, 4, 2, {2}, 4, 2, {2}},
        {"unmapped first second read", "AAAA", 0,
         {{"p", 0x49, 100}, {"p", 0x85, 400}, {"q", 0x63, 100}, {"q", 0x93, 400}}, 4, 2, {2}, 4, 2, {2}},
    };
    const bool combined = combineOverlap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = c.duplex;
        TagGroupList groups;
        groups.groups.emplace_back();
        for (const Rec& r : c.recs) groups.groups.back().reads.push_back(makeRead(r, c.umi));
        UMIErrorModelBigDataBuilder builder(&p);
        DatumDeque data;
        TrainingReadCounts counts;
        counts.used = 10;
        FixedClusters strategy;
        builder.handleOneChunk(p, strategy, nullptr, groups, data, counts);
        std::vector<int> sizes;
        for (const auto& d : data) sizes.push_back(d->size());
        EXPECT_EQ(counts.used, 10 + (combined ? c.usedCombined : c.used));
        EXPECT_EQ(counts.active, combined ? c.activeCombined : c.active);
        EXPECT_EQ(sizes, combined ? c.dataCombined : c.data);
    }
}

// A batch of many groups is made into data in parts on the pool: the same
// data, read for read and in group order, and the same totals as on one
// thread.
TEST(BigDataCollection, LargeBatchInPartsOnThePool) {
    testutil::Pool threads(8);
    auto run = [&](thread_coop* pool, std::vector<std::string>& out, TrainingReadCounts& counts) {
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = 0;
        TagGroupList groups;
        std::mt19937 rng(74);
        for (int g = 0; g < 15000; ++g) {
            groups.groups.emplace_back();
            const std::string n = std::to_string(g);
            const int shape = (int)(rng() % 4), copies = 1 + (int)(rng() % 4);
            for (int k = 0; k < copies; ++k) {
                const std::string name = (shape == 0 ? "s" : "p") + n + "_" + std::to_string(k);
                if (shape == 0) {
                    groups.groups.back().reads.push_back(makeRead({name.c_str(), 0, 100 + g}, "ACGT"));
                } else {
                    groups.groups.back().reads.push_back(makeRead({name.c_str(), shape == 3 ? 0x69 : 0x63, 100 + g}, "ACGT"));
                    groups.groups.back().reads.push_back(makeRead({name.c_str(), 0x93, 400 + g}, "ACGT"));
                }
            }
        }
        UMIErrorModelBigDataBuilder builder(&p);
        DatumDeque data;
        FixedClusters strategy;
        builder.handleOneChunk(p, strategy, nullptr, groups, data, counts, pool);
        for (const auto& d : data) {
            std::string s;
            for (const BAMRead* r : d->reads) s += std::string(r->name) + "/" + std::to_string(r->flag) + ",";
            out.push_back(s);
        }
        return groups.reads();
    };
    std::vector<std::string> serial, pooled;
    TrainingReadCounts cs, cp;
    const size_t reads = run(nullptr, serial, cs);
    run(&threads.pool, pooled, cp);
    ASSERT_GT(reads, 40000u) << "the batch falls into several parts";
    EXPECT_EQ(pooled, serial);
    EXPECT_EQ(cp.used, cs.used);
    EXPECT_EQ(cp.active, cs.active);
    EXPECT_EQ(cs.used, reads);
    EXPECT_GT(serial.size(), 10000u);
}

// The switch is read once per process: the cases again with it set.
TEST(BigDataCollection, HandleOneBatchWithCombinedOverlaps) {
    if (combineOverlap()) return;  // already the child
    const std::string out = testutil::run("model_combine_overlap=1 /proc/" + std::to_string(getpid()) +
                                          "/exe --gtest_filter=BigDataCollection.HandleOneBatch 2>&1");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("environment switch model_combine_overlap=1"), std::string::npos) << out;
}

TEST(BigDataCollection, AccumulationParts) {
    struct Case {
        std::vector<int> sizes;
        std::vector<std::pair<size_t, size_t>> parts;
    } cases[] = {
        {{}, {}},
        {{1999}, {{0, 1}}},
        {{2000}, {{0, 1}}},
        {{1000, 999}, {{0, 2}}},
        {{1000, 1000}, {{0, 2}}},
        {{1500, 600, 100}, {{0, 2}, {2, 3}}},
        {{3000, 2, 2, 2000, 5}, {{0, 1}, {1, 4}, {4, 5}}},
    };
    UMIModelParam mp;
    for (const Case& c : cases) {
        DatumDeque data;
        for (int n : c.sizes) data.emplace_back(new DatumWithReads(&mp, std::vector<BAMRead*>((size_t)n, nullptr)));
        EXPECT_EQ(UMIErrorModelBigDataBuilder::accumParts(data), c.parts) << c.sizes.size() << " data";
    }
}
