// The 5' position and the duplex strand digit of reads.
#include <gtest/gtest.h>

#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiTestUtil.h"

namespace {

// For a reverse read the 5' end is its last base on the reference: 50M at 100 ends at 149, and the
// unclipped position adds the 5 clipped bases to give 154. Hard clips add nothing, so 2H3S10M4S at
// 100 gives 97.
TEST(UmiReadEnds, FivePrimePositions) {
    struct Case {
        int flag;
        int pos;
        const char* cigar;
        int64_t clipped, unclipped;
    } cases[] = {
        {0x10, 100, "50M5S", 149, 154},
        {0x10, 100, "3S50M", 149, 149},
        {0, 100, "3S10M", 100, 97},
        {0, 100, "2H3S10M4S", 100, 97},
        {0x10, 100, "10M4S2H", 109, 113},
    };
    umitest::Reads reads;
    for (const Case& c : cases) {
        BAMRead* r = reads.add("r", c.flag, c.pos, nullptr, c.cigar);
        EXPECT_EQ(get_5prime_pos(r, false), c.clipped) << c.cigar;
        EXPECT_EQ(get_5prime_pos(r, true), c.unclipped) << c.cigar;
    }
}

// The digit is the tag's last character minus '0', with no check that it is one, hence 'T' - '0'
// for "ACGT". A missing tag, an empty value or a non-string type gives -1.
TEST(UmiReadEnds, StrandDigit) {
    struct Case {
        const char* umi;
        char type;
        int32_t strand;
    } cases[] = {
        {"ACGT-1", 'Z', 1}, {"ACGT-0", 'Z', 0}, {"ACGT-2", 'Z', 2}, {nullptr, 'Z', -1},
        {"", 'Z', -1},  // nothing before the end to read
        {"ACGT", 'Z', 'T' - '0'}, {"x", 'i', -1},
    };
    umitest::Reads reads;
    for (const Case& c : cases) {
        BAMRead* r = reads.add("r", 0, 10, c.umi, "10M", c.type);
        EXPECT_EQ(get_umi_strand(r, "RX"), c.strand) << (c.umi ? c.umi : "(none)");
        EXPECT_EQ(get_umi_strand(r, "XR"), -1);
    }
}

} // namespace
