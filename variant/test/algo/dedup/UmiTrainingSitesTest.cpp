// The training sites of a step and which UMI groups add to them: the depth
// floor, runs of exactly the margin and one short of it, clipping to the
// step, the training base quality, and the groups that make no item.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiContext.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadsTestUtil.h"

namespace {

struct Header : umitrain::OneContigHeader {
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Reads of one group that share a name count as mates: names are unique
    // unless given.
    BAMRead* read(int pos, const std::string& cigar, int qual, int flag = 0, const char* umi = nullptr,
                  const std::string& name = "") {
        readstest::RecSpec s;
        s.name = name.empty() ? "r" + std::to_string(owned.size()) : name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        std::vector<uint32_t> cig = readstest::parseCigar(cigar);
        s.seq = std::string((size_t)cigar_query_len((int)cig.size(), cig.data()), 'A');
        s.qual.assign(s.seq.size(), (uint8_t)qual);
        readstest::BamPtr b = readstest::makeRecord(s);
        if (umi) bam1_aux_append(b.get(), "RX", 'Z', (int)strlen(umi) + 1, umi);
        owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        return owned.back().get();
    }
    std::vector<Read*> many(int n, int pos, const std::string& cigar, int qual) {
        std::vector<Read*> v;
        for (int i = 0; i < n; ++i) v.push_back(read(pos, cigar, qual));
        return v;
    }
};

std::string sitesOf(const UMI_MODEL::LocusAlleleCount* t) {
    if (!t) return "none";
    std::string s;
    for (const auto& kv : t->intervals())
        s += (s.empty() ? "" : ",") + std::to_string(kv.first.start) + "-" + std::to_string(kv.first.end);
    return s;
}

TEST(UmiTrainingSites, DepthRunsAndQuality) {
    Header h;
    struct Case {
        int reads, pos;
        const char* cigar;
        int qual, start, end, minQualOption;
        const char* sites;
        int minQual;
    } cases[] = {
        {599, 1000, "100M", 37, 900, 1200, 0, "none", 37},     // one read short of the floor
        {600, 1000, "10M", 37, 900, 1200, 0, "1000-1010", 37},  // a run of exactly the margin
        {600, 1000, "9M", 37, 900, 1200, 0, "none", 37},        // one short of it
        {600, 1000, "100M", 37, 1050, 1200, 0, "1050-1100", 37},  // clipped to the step
        {600, 1000, "100M", 37, 900, 1060, 0, "1000-1060", 37},
        {600, 1000, "100M", 20, 900, 1200, 0, "1000-1100", 25},   // low qualities: at least 25
        {600, 1000, "100M", 20, 900, 1200, 30, "1000-1100", 30},  // the option wins
        {600, 1000, "40M5D40M", 37, 900, 1200, 0, "1000-1040,1045-1085", 37},  // deletions break runs
    };
    for (const Case& c : cases) {
        UmiContext uc(h.header.get());
        uc.umi_model_min_base_qual = c.minQualOption;
        uc.initConsensus();
        const std::vector<Read*> reads = h.many(c.reads, c.pos, c.cigar, c.qual);
        std::unique_ptr<UMI_MODEL::LocusAlleleCount> t = uc.collectLocusDepth(c.start, c.end, reads, nullptr);
        EXPECT_EQ(sitesOf(t.get()), c.sites) << c.cigar << " " << c.reads;
        if (std::string(c.sites) != "none")
            EXPECT_EQ(uc.simplex.model.err_model_train_min_base_qual, c.minQual) << c.qual;
        if (t) EXPECT_EQ(t->find(0, t->intervals().begin()->first.start)->majorBase, 0);
    }
}

TEST(UmiTrainingSites, GroupsThatMakeNoItem) {
    Header h;
    auto observations = [](const UMI_MODEL::LocusAlleleCount& t) {
        int64_t n = 0;
        for (const auto& kv : t.intervals())
            for (const auto& a : kv.second) n += a.baseObs;
        return n;
    };
    // Sites over [1000, 1100).
    UmiContext uc(h.header.get());
    uc.initConsensus();
    const std::vector<Read*> deep = h.many(600, 1000, "100M", 37);
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> t = uc.collectLocusDepth(900, 1200, deep, nullptr);
    ASSERT_TRUE(t);
    struct Case {
        const char* what;
        int pairs;        // pair cluster of this many pairs, or
        int singles;      // a single cluster of this many reads
        int firstFlag;    // flag of the first single read
        int64_t expected;  // observations added
    } cases[] = {
        {"one pair", 1, 0, 0, 0},
        {"two pairs: two items of two reads", 2, 0, 0, 2 * 2 * 50},
        {"three single reads", 0, 3, 0, 3 * 100},
        {"an unmapped first read", 0, 3, 4, 0},
        {"one single read", 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        if (c.pairs) {
            PairedReadCluster p;
            for (int i = 0; i < c.pairs; ++i) {
                const std::string n = "p" + std::to_string(i);
                p.pairs.emplace_back(h.read(1000, "50M", 37, 99, nullptr, n), h.read(1050, "50M", 37, 147, nullptr, n));
            }
            pc.push_back(p);
        }
        if (c.singles) {
            SingleReadCluster s;
            for (int i = 0; i < c.singles; ++i) s.reads.push_back(h.read(1000, "100M", 37, i ? 0 : c.firstFlag));
            sc.push_back(s);
        }
        UMI_MODEL::LocusAlleleCount step(*t);
        uc.collectModelData(pc, sc, 900, 1200, step, nullptr);
        EXPECT_EQ(observations(step), c.expected) << c.what;
    }

    // Duplex UMIs: reads without a strand digit make no item.
    UmiContext dual(h.header.get());
    dual.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    dual.initConsensus();
    dual.barcodeModel()->setDual(1);
    struct Umis {
        const char* what;
        std::vector<const char*> umis;
        int64_t expected;
        int64_t compared;  // strand comparisons
    } umiCases[] = {
        {"no strand 0 or 1", {"AAAA-2", "AAAA-2", "AAAA-2"}, 0, 0},
        {"both strands", {"AAAA-0", "AAAA-0", "AAAA-0", "AAAA-1", "AAAA-1", "AAAA-1"}, 6 * 100, 100},
        {"one strand: all reads at once", {"AAAA-0", "AAAA-0", "AAAA-0"}, 3 * 100, 0},
    };
    for (const Umis& c : umiCases) {
        SingleReadCluster s;
        for (const char* u : c.umis) s.reads.push_back(h.read(1000, "100M", 37, 0, u));
        SingleReadClusterArray sc{s};
        UMI_MODEL::LocusAlleleCount step(*t);
        dual.collectModelData(PairedReadClusterArray(), sc, 900, 1200, step, nullptr);
        EXPECT_EQ(observations(step), c.expected) << c.what;
        EXPECT_EQ(step.duplexStats.duplexSites, c.compared) << c.what;
    }
}

}  // namespace
