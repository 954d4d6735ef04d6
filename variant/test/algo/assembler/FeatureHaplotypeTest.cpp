/*
 * Checks how createHaplotype turns a reference window and chosen alleles into bases, a CIGAR and
 * an isRef flag. setAt builds allele sets over a ten-base reference; the table picks from the
 * multi-allele sets through scaffold indices, while the single-allele sets apply without one. The
 * other tests cover a window of no bases and the last argument, which swaps the walked CIGAR for a
 * realigned one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/FeatureHaplotype.h"
#include "algo/assembler/Haplotype.h"

namespace {

//                                 0123456789
const std::string kHaplotypeRef = "ACGTACGTTG";

// p must lie in [100, 110), because the reference base is read at p - 100. The scaffold indices in
// the cases count the alleles in the order given here, and "" stands for a deletion.
LocusFeatureSet setAt(Locus p, const std::vector<std::string>& alleles)
{
    LocusFeatureSet s;
    s.locus = p;
    s.refBase = kHaplotypeRef[p - 100];
    for (const std::string& a : alleles) s.addFeature(a, 2);
    return s;
}

}  // namespace

TEST(FeatureHaplotypeTest, WritesAllelesAndCigar)
{
    // Scaffold entry i indexes the alleles of multi[i], so {1} on {"G", "TG"} picks TG. With T at
    // 103 deleted, the pieces ACG, AC, T, GTTG give 3M1D2M1I4M: the allele's last base matches the
    // reference base and the one before it is inserted.
    const struct {
        const char* what;
        std::vector<LocusFeatureSet> multi;
        FeatureSetScaffold scaffold;
        std::vector<LocusFeatureSet> single;
        std::string bases, cigar;
        bool isRef;
    } cases[] = {
        {"empty scaffold: the reference", {}, {}, {}, kHaplotypeRef, "10M", true},
        {"deletion and a two-base allele",
         {setAt(106, {"G", "TG"})},
         {1},
         {setAt(103, {""})},
         "ACGACTGTTG",
         "3M1D2M1I4M",
         false},
        {"adjacent deletions merge", {}, {}, {setAt(103, {""}), setAt(104, {""})}, "ACGCGTTG", "3M2D5M", false},
        {"reference alleles merge into M and keep isRef",
         {setAt(102, {"T", "G"}), setAt(105, {"C", "A"})},
         {1, 0},
         {},
         kHaplotypeRef,
         "10M",
         true},
        {"an open entry copies the reference", {setAt(102, {"T", "G"}), setAt(105, {"C", "A"})}, {-1, 1}, {},
         "ACGTAAGTTG", "10M", false},
        {"entries past the scaffold are unused", {setAt(102, {"T", "G"}), setAt(105, {"A", "C"})}, {0}, {},
         "ACTTACGTTG", "10M", false},
        {"a single-feature SNP clears isRef", {}, {}, {setAt(109, {"A"})}, "ACGTACGTTA", "10M", false},
    };
    const Interval window("chr1", 100, 110);
    for (const auto& c : cases) {
        std::unique_ptr<Haplotype> h(
            createHaplotype(c.multi, c.scaffold, c.single, window, (const uint8_t*)kHaplotypeRef.data(), false));
        EXPECT_EQ(std::string(h->bases, h->len), c.bases) << c.what;
        EXPECT_EQ(formatCigar(h->cigar), c.cigar) << c.what;
        EXPECT_EQ(h->isRef, c.isRef) << c.what;
        EXPECT_TRUE(h->ownsBases);
        EXPECT_EQ(h->score, 0);
        EXPECT_EQ(h->loc.contigName, nullptr);
    }
}

TEST(FeatureHaplotypeTest, EmptyWindow)
{
    std::unique_ptr<Haplotype> h(createHaplotype({}, {}, {}, Interval("chr1", 100, 100), nullptr, true));
    EXPECT_EQ(h->len, 0u);
    EXPECT_TRUE(h->cigar.empty());
}

TEST(FeatureHaplotypeTest, RealignReplacesTheCigar)
{
    // The deletion of one of two equal bases: the walk puts it where the
    // read showed it, the realignment where the aligner places it.
    const std::string ref = "ACGTTACGTACGTACGTACGTAGCTAGCTAGCTA";
    // Filled by hand because setAt takes its base from kHaplotypeRef, not from this longer
    // reference.
    LocusFeatureSet del;
    del.locus = 104;
    del.refBase = ref[4];
    del.addFeature("", 2);
    const Interval window("chr1", 100, 100 + (Locus)ref.size());
    std::unique_ptr<Haplotype> walked(createHaplotype({}, {}, {del}, window, (const uint8_t*)ref.data(), false));
    std::unique_ptr<Haplotype> aligned(createHaplotype({}, {}, {del}, window, (const uint8_t*)ref.data(), true));
    EXPECT_EQ(formatCigar(walked->cigar), "4M1D29M");
    EXPECT_EQ(std::string(aligned->bases, aligned->len), std::string(walked->bases, walked->len));
    EXPECT_EQ(aligned->cigar.getReferenceLength(), (int64_t)ref.size());
    // Dropping the T at 103 or at 104 spells the same bases; the realigned gap takes the left one,
    // so one M moves behind it.
    EXPECT_EQ(formatCigar(aligned->cigar), "3M1D30M");
}
