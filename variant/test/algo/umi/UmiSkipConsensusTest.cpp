// The consensus of reads with reference skips: sections cut at the skips,
// one consensus each, joined with the skips put back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UmiCallerTestUtil.h"
#include "algo/umi/UmiSkipConsensus.h"

// Apart from the file-local names of the other files of a unity batch.
namespace umiskipconsensustest {

using namespace callertest;

namespace {

const Models& models() {
    static Models m;
    return m;
}

UMIParam& param() {
    static UMIParam p = [] {
        UMIParam q;
        q.prepare();
        return q;
    }();
    return p;
}

const std::string kA = "ACGTTGCAAC", kB = "GGATCCTTAG";

TEST(UmiSkipConsensusTest, SectionsByCase) {
    UMIConsensusCaller caller(param(), models().base.get(), models().indel.get());
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> reads;  // CIGAR, bases; all at 990
        int result;
        const char* cigar;
        std::string bases;
    } cases[] = {
        {"no skip declines", {{"20M", kA + kB}, {"20M", kA + kB}}, -1, "", ""},
        {"skip [1000, 1500) gives N500", {{"10M500N10M", kA + kB}, {"10M500N10M", kA + kB}, {"10M500N10M", kA + kB}},
         1, "10M500N10M", kA + kB},
        {"a read without the skip joins the first section",
         {{"10M500N10M", kA + kB}, {"10M", kA}, {"10M500N10M", kA + kB}}, 1, "10M500N10M", kA + kB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        int i = 0;
        for (const auto& r : c.reads) g.add("r" + std::to_string(++i), 0, 990, r.first, r.second);
        Out out;
        ConsensusCounts st;
        ASSERT_EQ(consensus_with_Nsections(caller, "UMI-x", UMIConsensusCaller::noWindow(), g.reads, out.recs, st),
                  c.result);
        if (c.result != 1) {
            EXPECT_EQ(out.size(), 0u);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_STREQ(bam1_qname(out[0]), "UMI-x");
        EXPECT_EQ(out[0]->core.pos, 990);
        EXPECT_EQ(cigarOf(out[0]), c.cigar);
        EXPECT_EQ(basesOf(out[0]), c.bases);
        EXPECT_EQ(qualsOf(out[0]).size(), c.bases.size());
        const std::string bi = ztag(out[0], "BI");
        if (!bi.empty()) EXPECT_EQ(bi.size(), c.bases.size());
    }
}

// Mates: the second mate has no base in the first section and still gives
// an (empty) piece there, so mates stay paired in the section lists.
TEST(UmiSkipConsensusTest, MatePairsKeepEmptyPieces) {
    UMIConsensusCaller caller(param(), models().base.get(), models().indel.get());
    Group g;
    for (int k = 0; k < 2; ++k) {
        const std::string n = "p" + std::to_string(k);
        g.add(n, 0x1 | 0x2 | 0x20 | 0x40, 990, "10M500N10M", kA + kB);
        g.add(n, 0x1 | 0x2 | 0x10 | 0x80, 1500, "10M", kB);
    }
    Out out;
    ConsensusCounts st;
    ASSERT_EQ(consensus_with_Nsections(caller, "UMI-p", UMIConsensusCaller::noWindow(), g.reads, out.recs, st), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(cigarOf(out[0]), "10M500N10M");
    EXPECT_EQ(basesOf(out[0]), kA + kB);
}

}  // namespace

}  // namespace umiskipconsensustest
