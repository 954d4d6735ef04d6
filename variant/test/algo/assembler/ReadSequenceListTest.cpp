/*
 * Checks how ReadSequenceList cuts reads into runs of usable bases, shifts offsets when part of a
 * read is added, and reports what share of the read bases lies in short sequences. Each test fills
 * a list through addRead or addSequence, then compares its records and running statistics. The
 * records point into the caller's buffers, so a read must outlive the checks on its list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceList.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

using namespace GRAPH;

namespace {

// A read whose bases and qualities live in the object.
struct ListRead : Read {
    std::string seq, nameText;
    std::vector<uint8_t> qv;
    ListRead(const std::string& s, std::vector<uint8_t> q, const ReadGroup* group, const std::string& nm = "r1")
        : seq(s), nameText(nm), qv(std::move(q))
    {
        // Taken from the members, not the parameters: q has already been moved from, and s may be
        // a temporary.
        bases = seq.c_str();
        quals = qv.data();
        len = (int)seq.size();
        name = nameText.c_str();
        rg = group;
    }
};

// Half-open [start, stop) pairs in record order, counted from each record's own bases pointer.
std::vector<std::pair<int, int>> spans(const ReadSequenceList& list)
{
    std::vector<std::pair<int, int>> out;
    for (const ReadSequence& r : list.records()) out.emplace_back(r.start, r.stop);
    return out;
}

}  // namespace

TEST(ReadSequenceListTest, SegmentsOfUsableBases)
{
    ReadGroup group;
    group.sampleName = "S1";
    struct Case {
        const char* bases;
        std::vector<uint8_t> quals;
        int minLength;
        std::vector<std::pair<int, int>> expect;
    };
    const std::vector<uint8_t> high(11, 30);
    std::vector<uint8_t> boundary(11, 30);
    boundary[3] = 10;  // equal to the minimum: usable
    boundary[7] = 9;   // below it: splits like an N
    // In the first row the N at 4 leaves runs of 4 and 6 bases; a minimum of 5 then drops the
    // first. In the boundary rows the low quality at 7 leaves 7 and 3, so the tail survives only
    // at minimum 3.
    const Case cases[] = {
        {"ACGTNACGTAC", high, 4, {{0, 4}, {5, 11}}},
        {"ACGTNACGTAC", high, 5, {{5, 11}}},
        {"ACGTAACGTAC", boundary, 4, {{0, 7}}},
        {"ACGTAACGTAC", boundary, 3, {{0, 7}, {8, 11}}},
        // A lower-case n is not the masked base.
        {"ACGTnACGTAC", high, 4, {{0, 11}}},
        {"NNNNNNNNNNN", high, 1, {}},
    };
    for (const Case& c : cases) {
        ReadSequenceList list(c.minLength, 10);
        ListRead read(c.bases, c.quals, &group);
        list.addRead(read, 0, read.len, read.quals, 2, 9);
        EXPECT_EQ(spans(list), c.expect) << c.bases << " " << c.minLength;
        int64_t total = 0;
        int32_t longest = 0;
        for (const ReadSequence& r : list.records()) {
            EXPECT_EQ(r.sample, group.sampleName);
            EXPECT_EQ(r.name, read.name);
            // Compares addresses: a later segment such as [5, 11) keeps the read's base pointer,
            // and only start and stop tell it apart.
            EXPECT_EQ(r.bases, read.bases);
            EXPECT_EQ(r.count, 1);
            EXPECT_FALSE(r.isRef);
            EXPECT_EQ(r.alignedStart, 2);
            EXPECT_EQ(r.alignedEnd, 9);
            total += r.stop - r.start;
            longest = std::max(longest, r.stop - r.start);
        }
        // Counts kept segments, not reads, so the read of only N gives 0.
        EXPECT_EQ(list.count, (int)c.expect.size());
        EXPECT_EQ(list.totalBases, total);
        EXPECT_EQ(list.maxLength, longest);
    }
}

TEST(ReadSequenceListTest, AddReadOffsetsAndSequences)
{
    ReadGroup group;
    group.sampleName = "S1";
    ListRead read("TTTACGTNACGTAC", std::vector<uint8_t>(14, 30), &group);
    ReadSequenceList list(2, 10);
    // Offsets [3, 14) of the read: the pointer moves, the aligned offsets follow.
    list.addRead(read, 3, 14, read.quals, 5, 12);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bases, read.bases + 3);
    EXPECT_EQ(spans(list), (std::vector<std::pair<int, int>>{{0, 4}, {5, 11}}));
    // Both aligned offsets drop by the 3 skipped bases: 5 becomes 2 and 12 becomes 9.
    EXPECT_EQ(list[0].alignedStart, 2);
    EXPECT_EQ(list[0].alignedEnd, 9);
    // addSequence keeps its values as given and leaves the read statistics alone.
    const std::string ref = "ACGTACGT";
    list.addSequence("ref", defaultSampleName, ref.data(), 0, 8, 1, true, 0, 8);
    EXPECT_EQ(list.count, 2);
    // 4 + 6 from the two read segments; the 8 reference bases are not added.
    EXPECT_EQ(list.totalBases, 10);
    EXPECT_STREQ(list[2].name, "ref");
    EXPECT_STREQ(list[2].sample, "XXX_UNNAMED_XXX");
    EXPECT_TRUE(list[2].isRef);
}

TEST(ReadSequenceListTest, BaseFraction)
{
    const std::string bases = "ACGTACGTACGT";
    ReadSequenceList empty(1, 0);
    EXPECT_EQ(empty.getBaseFraction(3), 0);

    ReadSequenceList refOnly(1, 0);
    refOnly.addSequence("ref", defaultSampleName, bases.data(), 0, 12, 1, true, 0, 12);
    // With no read sequences the fraction is 1 even at length 0, unlike the empty list above.
    for (unsigned L : {0u, 1u, 100u}) EXPECT_EQ(refOnly.getBaseFraction(L), 1);

    ReadSequenceList list(1, 0);
    list.addSequence("ref", defaultSampleName, bases.data(), 0, 12, 1, true, 0, 12);
    list.addSequence("a", "S", bases.data(), 0, 2, 1, false, 0, 2);
    list.addSequence("b", "S", bases.data(), 3, 5, 1, false, 0, 5);
    list.addSequence("c", "S", bases.data(), 0, 6, 1, false, 0, 6);
    // Lengths are stop - start, so 2, 2 and 6, total 10 without the reference. Length 2 covers 4 /
    // 10, and 6 or more covers all.
    const std::pair<unsigned, double> cases[] = {{0, 0},   {1, 0},   {2, 0.4}, {3, 0.4},
                                                 {5, 0.4}, {6, 1.0}, {7, 1.0}, {1000, 1.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(list.getBaseFraction(c.first), c.second) << c.first;
}
