// Read-backed phasing of the calls of one region from their haplotype sets.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/Phaser.h"
#include "readdata/VariantContext.h"

namespace {

// One call as the phaser sees it. The position is 0-based, so 1000 shows up as 1001 in PID. `haps`
// needs one set of haplotype indexes per allele, thus one more entry than `alts`; a set may be
// empty, as for <NON_REF>.
struct Call {
    int pos;
    const char* ref;
    std::vector<const char*> alts;
    std::vector<std::vector<int>> haps;  // REF first
};

// PGT/PID/PS of the sample per call, "-" for a call without values.
std::vector<std::string> phased(int n, int refHap, const std::vector<Call>& in, bool writePS = false) {
    std::vector<VariantContext> calls;
    calls.reserve(in.size());
    // The phaser is given the address of the still empty vector, so `calls` has to outlive it and
    // is filled between construction and phase().
    BuggyPhaser p(n, refHap, &calls);
    p.setWritePS(writePS);
    // Each call is appended before its add(), so it is the last element of the shared vector at
    // that moment. All calls are added before phase() runs, since grouping needs the whole region.
    for (const Call& c : in) {
        calls.emplace_back();
        VariantContext& vc = calls.back();
        vc.CHROM = "c1";
        vc.POS = c.pos;
        std::string alt;
        // setAlleles takes the ALT alleles as one comma-separated text, for example "G,<NON_REF>".
        for (const char* a : c.alts) alt += (alt.empty() ? "" : ",") + std::string(a);
        vc.setAlleles(c.ref, strlen(c.ref), alt.c_str(), alt.size());
        std::vector<Allele> alts = vc.ALT;
        p.add(alts, c.haps);
    }
    p.phase("s1");
    std::vector<std::string> out;
    for (VariantContext& vc : calls) {
        auto s = vc.FORMAT.find("s1");
        if (s == vc.FORMAT.end() || s->second.empty()) {
            out.push_back("-");
            continue;
        }
        std::string v;
        // The fixed key order makes the text comparable, and a missing key is skipped: "0|1
        // 1001_A_G" becomes "0|1 1001_A_G 1001" once PS is written.
        for (const char* k : {"PGT", "PID", "PS"}) {
            auto it = s->second.find(k);
            if (it == s->second.end()) continue;
            for (const std::string& x : it->second) v += (v.empty() ? "" : " ") + x;
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace

// Equal ALT sets share an orientation and complementary ones are flipped. With three haplotypes
// and 0 as reference, ALT sets {1} and {2} complement each other, giving 0|1 and 1|0. With four,
// {1} and {1, 2} are neither equal nor complementary, so both calls stay without values.
TEST(PhaserTest, GroupsCallsByTheirHaplotypes) {
    // Haplotype 0 is the reference in most cases; 1..3 carry variants.
    struct Case {
        const char* what;
        // The number of haplotypes and the index of the reference one, or -1 for none. The
        // reference is left out of the comparison: with n = 3 and refHap = 1, ALT sets {0} and {2}
        // are complements.
        int n, refHap;
        // Call order is part of the case. A call on every non-reference haplotype joins {1} and
        // {2} when it stands between them, yet in the n = 5 case, where it comes last, nothing is
        // written.
        std::vector<Call> calls;
        bool writePS;
        std::vector<std::string> want;
    } cases[] = {
        {"same haplotypes", 3, 0,
         {{1000, "A", {"G"}, {{0}, {1, 2}}}, {1010, "C", {"T"}, {{0}, {1, 2}}}}, false,
         {"0|1 1001_A_G", "0|1 1001_A_G"}},
        {"complementary haplotypes", 3, 0,
         {{1000, "A", {"G"}, {{0, 2}, {1}}}, {1010, "C", {"T"}, {{0, 1}, {2}}}}, false,
         {"0|1 1001_A_G", "1|0 1001_A_G"}},
        {"unrelated haplotypes stay apart", 4, 0,
         {{1000, "A", {"G"}, {{0}, {1}}}, {1010, "C", {"T"}, {{0}, {1, 2}}}}, false, {"-", "-"}},
        {"on every non-reference haplotype links with all", 4, 0,
         {{1000, "A", {"G"}, {{0}, {1}}}, {1005, "AT", {"A"}, {{0}, {1, 2, 3}}}, {1010, "C", {"T"}, {{0}, {2}}}},
         false, {"0|1 1001_A_G", "0|1 1001_A_G", "0|1 1001_A_G"}},
        {"empty set joins the group in the same orientation", 4, 0,
         {{1000, "A", {"G"}, {{0}, {1, 2, 3}}}, {1010, "C", {"T"}, {{0}, {1}}}}, false,
         {"0|1 1001_A_G", "0|1 1001_A_G"}},
        {"conflict of calls 0, 1 and 2 writes nothing", 5, 0,
         {{100, "A", {"G"}, {{0}, {1}}}, {200, "C", {"T"}, {{0}, {2}}}, {300, "G", {"A"}, {{0}, {1, 2, 3, 4}}}}, false,
         {"-", "-", "-"}},
        {"multi-allelic call neither added nor shifting", 3, 0,
         {{1000, "A", {"G"}, {{0}, {1}}}, {1005, "C", {"T", "G"}, {{0}, {1}, {2}}}, {1010, "G", {"C"}, {{0}, {1}}}},
         false, {"0|1 1001_A_G", "-", "0|1 1001_A_G"}},
        {"<NON_REF> is not a usable allele", 3, 0,
         {{1000, "A", {"G", "<NON_REF>"}, {{0}, {1}, {}}}, {1010, "C", {"T"}, {{0}, {1}}}}, false,
         {"0|1 1001_A_G", "0|1 1001_A_G"}},
        {"no reference haplotype clears no bit", 2, -1,
         {{1000, "A", {"G"}, {{1}, {0}}}, {1010, "C", {"T"}, {{0}, {1}}}}, false,
         {"0|1 1001_A_G", "1|0 1001_A_G"}},
        {"reference haplotype 1 makes 0 the marker", 3, 1,
         {{1000, "A", {"G"}, {{1}, {0}}}, {1010, "C", {"T"}, {{1, 0}, {2}}}}, false,
         {"0|1 1001_A_G", "1|0 1001_A_G"}},
        {"PS is the group's first position", 3, 0,
         {{1000, "A", {"G"}, {{0}, {1}}}, {1010, "C", {"T"}, {{0}, {2}}}, {1020, "T", {"C"}, {{0}, {1}}}}, true,
         {"0|1 1001_A_G 1001", "1|0 1001_A_G 1001", "0|1 1001_A_G 1001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(phased(c.n, c.refHap, c.calls, c.writePS), c.want);
    }
}

// A second sample reaches the same groups.
TEST(PhaserTest, PhaseForTwoSamples) {
    std::vector<VariantContext> calls(2);
    BuggyPhaser p(3, 0, &calls);
    const char* alts[] = {"G", "T"};
    for (int i = 0; i < 2; ++i) {
        // The first round shrinks the vector to one element and the second grows it again, so the
        // call being added is the last one, as in phased().
        calls.resize(i + 1);
        calls[i].POS = 500 + i;
        calls[i].setAlleles("A", 1, alts[i], 1);
        p.add(calls[i].ALT, {{0}, {1}});
    }
    calls.resize(2);
    p.phase("t");
    // Repeats phase() on the same phaser without adding the calls again, so the first run must
    // leave the groups intact. Both calls then carry the PID of the first, 501_A_G.
    p.phase("n");
    for (const char* s : {"t", "n"})
        for (VariantContext& vc : calls) EXPECT_EQ(vc.FORMAT[s]["PID"], std::vector<std::string>{"501_A_G"}) << s;
}

TEST(PhaserTest, AnnotatorDeclaresPgtAndPid) {
    AnnotatorBuilder* b = chooseAnnotatorBuilder(kAnnotationFormat, "PGT", nullptr);
    ASSERT_NE(b, nullptr);
    // Both keys must lead to the same builder object, so that one annotator serves the two values.
    EXPECT_EQ(b, chooseAnnotatorBuilder(kAnnotationFormat, "PID", nullptr));
    // The caller owns what create() and createRawData() return, hence the unique_ptrs; the builder
    // itself is not freed here.
    std::unique_ptr<Annotator> a(b->create(false));
    EXPECT_NE(dynamic_cast<PhaserAnnotator*>(a.get()), nullptr);
    std::unique_ptr<Annotator::RawData> raw(b->createRawData("PGT"));
    EXPECT_NE(raw, nullptr);
}
