/*
 * Checks how a datum over a group of reads builds its frame (start, end, CIGAR, clips, repeat
 * mask, consensus length), and how a built frame is handed to another datum over the same reads.
 * Synthetic reads go into a DatumWithReads, prepare() fills the frame, and SharedFrames moves it
 * on through put() and take(). A consensusLen of 0 marks a datum whose frame is not yet filled.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UmiDatum.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace umidatumtest {

namespace {

using readstest::RecSpec;

// Owns the reads and lists them as the raw pointers a datum takes, in the same order. Growing the
// vectors moves only the unique_ptrs, so earlier pointers stay valid while this object lives.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<BAMRead*> ptrs;
    void add(int flag, int pos, const std::string& cigar, const std::string& seq = "") {
        RecSpec s;
        // Numbering restarts in each Reads object, so two of them hold reads with equal names.
        s.name = "r" + std::to_string(owned.size());
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        s.seq = seq;
        owned.push_back(readstest::makeRead(s));
        ptrs.push_back(owned.back().get());
    }
};

std::string cigarText(const std::vector<uint32_t>& c) { return cigar_array_to_string((int)c.size(), c.data()); }

TEST(UmiDatumTest, PrepareBuildsTheFrameOnce) {
    struct Case {
        int flag;
        std::vector<std::string> cigars;
        int pos;
        int maxUnit;
        int readFlag;
        int64_t start, end;
        const char* cigar;
        int len;
        std::vector<unsigned char> mask;
    };
    const std::vector<unsigned char> sixes(10, 6);
    // Soft clips widen the frame: 2S8M at 102 starts at 102 - 2 = 100 and ends at 102 + 8 = 110.
    // Inserted bases count towards the length but not the span: 3M2I5M at 100 ends at 108 with
    // length 10. With maxUnit 0 the mask stays empty.
    const Case cases[] = {
        {0x41, {"10M", "10M", "10M"}, 100, 0, 1, 100, 110, "10M", 10, {}},
        {0x81, {"2S8M", "2S8M", "2S8M"}, 102, 0, 2, 100, 110, "2S8M", 10, {}},
        {0x1, {"3M2I5M", "3M2I5M"}, 100, 2, 0, 100, 108, "3M2I5M", 10, sixes},
        {0, {"10M", "10M"}, 100, 2, 0, 100, 110, "10M", 10, sixes},
    };
    for (const Case& c : cases) {
        Reads r;
        for (const std::string& cg : c.cigars) r.add(c.flag, c.pos, cg, "ACACACACAC");
        UMIModelParam p;
        p.max_rep_unit_len = c.maxUnit;
        UMI_MODEL::DatumWithReads d(&p, r.ptrs);
        EXPECT_EQ(d.size(), (int)c.cigars.size());
        EXPECT_EQ(d.readFlag(), c.readFlag);
        EXPECT_EQ(d.consensusLen, 0);
        d.prepare();
        EXPECT_EQ(d.start, c.start) << c.cigars[0];
        EXPECT_EQ(d.end, c.end) << c.cigars[0];
        EXPECT_EQ(cigarText(d.cigar), c.cigar);
        EXPECT_EQ(d.consensusLen, c.len);
        EXPECT_EQ(d.repMask, c.mask) << c.cigars[0];
        EXPECT_EQ(d.clips.size(), c.cigars.size());
        // A second prepare leaves the frame as it is.
        d.cigar.push_back(5u << 4 | BAM_CMATCH);
        d.prepare();
        EXPECT_EQ(d.cigar.back(), 5u << 4 | BAM_CMATCH);
    }
}

TEST(UmiDatumTest, SharedFramesGiveTheFrameOfTheSameReadsOnce) {
    // An insertion chosen, clips and repeat marks: every part of the frame
    // is filled.
    Reads a, b;
    for (int i = 0; i < 3; ++i) a.add(0x41, 100, "2S3M2I3M", "GTACACACAC");
    for (int i = 0; i < 2; ++i) b.add(0x41, 300, "10M", "ACGTACGTAC");
    UMIModelParam p;
    p.max_rep_unit_len = 2;
    UMI_MODEL::DatumWithReads built(&p, a.ptrs), other(&p, b.ptrs);
    built.prepare();
    other.prepare();
    // Without these two checks, the comparisons of chosen and repMask below could pass on empty
    // values.
    ASSERT_FALSE(built.chosen.empty());
    ASSERT_FALSE(built.repMask.empty());
    UMI_MODEL::SharedFrames shared;
    shared.put(other);
    shared.put(built);

    std::vector<BAMRead*> reordered = {a.ptrs[1], a.ptrs[0], a.ptrs[2]};
    // These reads match b's in number and names (r0, r1), yet must not get b's frame.
    std::vector<BAMRead*> fewer = {a.ptrs[0], a.ptrs[1]};
    for (const std::vector<BAMRead*>* miss : {&reordered, &fewer}) {
        UMI_MODEL::DatumWithReads d(&p, *miss);
        EXPECT_FALSE(shared.take(d));
        EXPECT_EQ(d.consensusLen, 0);
    }
    UMI_MODEL::DatumWithReads got(&p, a.ptrs);
    // Succeeds only if the two misses above left the stored frame in place.
    ASSERT_TRUE(shared.take(got));
    EXPECT_EQ(got.start, built.start);
    EXPECT_EQ(got.end, built.end);
    EXPECT_EQ(got.clips, built.clips);
    EXPECT_EQ(got.rawCigar, built.rawCigar);
    EXPECT_EQ(cigarText(got.cigar), cigarText(built.cigar));
    EXPECT_TRUE(got.chosen == built.chosen);
    EXPECT_EQ(got.repMask, built.repMask);
    EXPECT_EQ(got.consensusLen, built.consensusLen);
    // Taken once: the other step of the boundary has it now.
    UMI_MODEL::DatumWithReads again(&p, a.ptrs);
    EXPECT_FALSE(shared.take(again));
    // Taking one frame must leave the others available.
    UMI_MODEL::DatumWithReads second(&p, b.ptrs);
    ASSERT_TRUE(shared.take(second));
    EXPECT_EQ(cigarText(second.cigar), cigarText(other.cigar));
}

} // namespace

}  // namespace umidatumtest
