/*
 * Checks that a profile built from the inputs' indexes puts its weight where the reads lie. A
 * small fixture opens the shared files and merges their headers; the profile is built from both,
 * and intervals known to be full or empty are compared by ratio. Lengths derived from a target
 * weight are checked against the weights themselves.
 */
#include "driver/DataProfile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadFileHeader.h"

namespace {

const std::string kData = QUANDREL_SHARED_DATA;

struct Inputs {
    // The reference is borrowed, so it must outlive the fixture.
    explicit Inputs(const std::vector<std::string>& paths, FAHandle* ref = nullptr) {
        for (const std::string& p : paths) handles.push_back(BAMHandle::create(p.c_str(), ref, 1));
        header.reset(new ReadFileHeader(handles, nullptr, 0));
    }
    ~Inputs() {
        // The header was built from the handles, so it goes before they are deleted.
        header.reset();
        for (BAMHandle* h : handles) delete h;
    }
    std::vector<BAMHandle*> handles;
    std::unique_ptr<ReadFileHeader> header;
};

TEST(DataProfileTest, WeighsTheStretchesWhereTheIndexesHoldReads) {
    Inputs d1({kData + "/D1/D1.bam"});
    std::unique_ptr<DataProfile> p(DataProfile::fromIndexes(d1.handles, *d1.header));
    ASSERT_TRUE(p);
    // D1's reads lie in chr20_10M:1.5-1.7 Mb and ecoli_MG1655:2.0-2.2 Mb.
    const double reads = p->weight("chr20_10M", 1500000, 1700000) + p->weight("ecoli_MG1655", 2000000, 2200000);
    const double all = p->weight("chr20_10M", 0, 3000000) + p->weight("chr20_34M", 0, 3000000) +
                       p->weight("ecoli_MG1655", 0, 4639675);
    EXPECT_GT(reads, 0.9 * all);
    EXPECT_GT(p->weight("chr20_10M", 1500000, 1700000), 50 * p->weight("chr20_10M", 500000, 700000));
    EXPECT_GT(p->weight("chr20_34M", 0, 200000), 0);  // no reads, yet not free
    EXPECT_EQ(p->weight("chrNone", 0, 1000), 0);
    // lengthFor() must give the shortest length that reaches the weight: len gets there, apart
    // from rounding, and len - 1 does not.
    for (double w : {1.0, 1e4, 3e5}) {
        SCOPED_TRACE(w);
        const uint32_t len = p->lengthFor("chr20_10M", 1600000, w, 50000);
        EXPECT_GE(p->weight("chr20_10M", 1600000, 1600000 + len), w * (1 - 1e-12));
        EXPECT_LT(p->weight("chr20_10M", 1600000, 1600000 + len - 1), w);
    }
    // A weight out of reach yields the cap given as last argument.
    EXPECT_EQ(p->lengthFor("chr20_10M", 1600000, 1e15, 50000), 50000u);

    // Two inputs add up; a CRAM input has no such index, so no profile.
    Inputs both({kData + "/D1/D1.bam", kData + "/D2/D2.bam"});
    std::unique_ptr<DataProfile> q(DataProfile::fromIndexes(both.handles, *both.header));
    ASSERT_TRUE(q);
    // D1 has no reads on chr20_34M, so the first check shows D2's share and the second D1's.
    EXPECT_GT(q->weight("chr20_34M", 100000, 1600000), 50 * q->weight("chr20_34M", 1700000, 3000000));
    EXPECT_GT(q->weight("chr20_10M", 1500000, 1700000), 50 * q->weight("chr20_10M", 500000, 700000));
    FAHandle ref((kData + "/ref/ref.fa.gz").c_str());
    Inputs cram({kData + "/D1/D1.cram"}, &ref);
    EXPECT_FALSE(DataProfile::fromIndexes(cram.handles, *cram.header));
}

}  // namespace
