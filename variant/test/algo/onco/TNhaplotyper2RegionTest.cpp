// The pieces of TNhaplotyper2's region pipeline on hand-made inputs: given
// records as the region takes them, the assembler plan, given alleles
// spliced into assembled haplotypes, events by position with their
// placeholders, discordant-read pruning, the realignment choice, the error
// allowance and the pair-HMM chunks.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"

namespace {

// The region pipeline's functions are called directly on small alleles, haplotypes and reads,
// without a driver run. Most expectations are plain strings or counts: text() and listed() flatten
// a SiteEventMap so that a whole map can be compared at once, an absent allele showing as nothing
// after the ">". Window supplies a 40-base reference haplotype and edited copies of it, which go
// through splicing, event listing and the realignment choice. addGivenRecord fills the maps that
// spliceGivenAlleles then takes. The strings behind alleles and haplotypes are held by the test,
// and must stay alive as long as the maps and sets built on them.
std::string text(const Allele& a) { return std::string(a.bases ? a.bases : "", size_t(a.length)); }

// "pos REF>ALT" of every entry, in map order.
std::vector<std::string> listed(const SiteEventMap& m) {
    std::vector<std::string> out;
    for (const auto& e : m)
        for (const SiteEvent& s : e.second) out.push_back(std::to_string(e.first) + " " + text(s.ref) + ">" + text(s.alt));
    return out;
}

}  // namespace

TEST(TNhaplotyper2RegionTest, GivenRecordsAsTheRegionTakesThem) {
    struct Case {
        const char* what;
        const char* ref;
        const char* alts;
        std::vector<std::string> expected;
    };
    // In the first case all three alleles end in T, which goes; the shared leading C stays, since
    // removing it would leave CT's remainder empty. ACGT>ACGA loses three leading bases, so 100
    // becomes 103. In CTTA>CTA,C the alleles do not all share a last base, so each ALT is trimmed
    // against REF alone: CTTA>CTA loses TA and becomes CT>C. The last REF covers 100 to 109, past
    // the window end of 105.
    const Case cases[] = {
        {"shared last base removed, no leading base", "CAT", "CGT,CT", {"100 CA>CG", "100 CA>C"}},
        {"spanning deletion only: the REF base alone", "CAT", "*", {"100 C>"}},
        {"symbolic ALT only", "CAT", "<DEL>", {"100 C>"}},
        {"no ALT", "G", ".", {"100 G>"}},
        {"shared leading bases move the position", "ACGT", "ACGA", {"103 T>A"}},
        {"an ALT equal to the REF is no variant", "ACG", "ACG", {}},
        {"letters other than ACGTN drop the ALT", "A", "R,G", {"100 A>G"}},
        {"equal tails of unequal alleles are cut per ALT", "CTTA", "CTA,C", {"100 CT>C", "100 CTTA>C"}},
        {"differing tails of unequal alleles drop that ALT", "CTTA", "CGA,C", {"100 CTTA>C"}},
        {"REF past the window end", "ACGTACGTAC", "A", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<std::string> strings;
        SiteEventMap m;
        addGivenRecord(100, c.ref, int(strlen(c.ref)), c.alts, int(strlen(c.alts)), 105, strings, m);
        EXPECT_EQ(listed(m), c.expected);
    }
}

TEST(TNhaplotyper2RegionTest, AssemblerPlanByModeAndDepth) {
    struct Case {
        int mode, depth;
        bool local, multi, fg, fgIfOne;
    };
    // The limit passed below is 100000, and a depth equal to it already counts as deep: modes 1
    // and 4 then drop the local assembler and plan the feature graph alone. At depth 30, mode 3
    // plans both, while mode 4 keeps the feature graph as a fallback. Mode 5 plans none of them.
    const Case cases[] = {
        {0, 30, true, false, false, false},     {1, 30, true, false, false, false},
        {1, 100000, false, false, true, false}, {2, 30, false, false, true, false},
        {3, 30, true, false, true, false},      {4, 30, true, false, false, true},
        {4, 100000, false, false, true, false}, {12, 30, true, true, false, false},
        {5, 30, false, false, false, false},    {9, 30, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth));
        const AssemblerChoice p = planTumorAssemblers(c.mode, c.depth, 100000);
        EXPECT_EQ(p.local, c.local);
        EXPECT_EQ(p.multiKmer, c.multi);
        EXPECT_EQ(p.featureGraph, c.fg);
        EXPECT_EQ(p.featureGraphFallback, c.fgIfOne);
    }
}

namespace {

// A reference window of 40 random bases at [1000, 1040) and haplotypes made
// from it by edits.
struct Window {
    std::string ref;
    // Each Haplotype is given a pointer into its string here. A deque leaves existing elements in
    // place when it grows at the end, so those pointers stay valid as haplotypes are added; a
    // vector could move short strings and their characters with them.
    std::deque<std::string> bases;
    // Held by pointer so that the references add() returns survive the growth of the vector. The
    // reference haplotype is always haps[0], since the constructor adds it first.
    std::vector<std::unique_ptr<Haplotype>> haps;

    Window() {
        // The fixed seed makes every Window start from the same 40 bases, in each test and on each
        // run.
        std::mt19937 rng(5);
        for (int i = 0; i < 40; ++i) ref += "ACGT"[rng() % 4];
        add(ref, "40M", true);
    }
    const Haplotype& add(const std::string& b, const std::string& cigar, bool isRef = false) {
        bases.push_back(b);
        haps.emplace_back(new Haplotype(bases.back().data(), b.size(), GenomeLoc("c1", 1000, 1040), isRef));
        haps.back()->cigar = parseCigar(cigar);
        return *haps.back();
    }
    std::string snp(int at, char base) const {
        std::string s = ref;
        s[size_t(at)] = base;
        return s;
    }
    char other(int at) const { return ref[size_t(at)] == 'A' ? 'C' : 'A'; }
};

// The strings r and a end with this function while the returned map lives on, so the caller
// supplies the storage for the allele text and keeps it for as long as the map is used.
SiteEventMap givenSnp(std::deque<std::string>& strings, const Window& w, int at, char alt) {
    SiteEventMap m;
    const std::string r(1, w.ref[size_t(at)]), a(1, alt);
    addGivenRecord(Locus(1000 + at), r.data(), 1, a.data(), 1, 1040, strings, m);
    return m;
}

}  // namespace

TEST(TNhaplotyper2RegionTest, GivenAllelesSplicedIntoHaplotypes) {
    Window w;
    // Second haplotype: 2 bases inserted after the anchor at offset 10.
    const Haplotype& ins = w.add(w.ref.substr(0, 11) + "GG" + w.ref.substr(11), "11M2I29M");
    std::deque<std::string> strings;
    const char alt = w.other(13);
    AssemblyResultSet set;
    set.add(w.haps[0].get());
    set.add(&ins);
    spliceGivenAlleles(set, givenSnp(strings, w, 13, alt), 1);
    // Neither source haplotype has the SNP, so each yields one new copy. The copies follow the
    // originals in source order, which is why indexes 2 and 3 are read below.
    ASSERT_EQ(set.getHaplotypeCount(), 4u);
    // From the reference: the SNP at its own offset; from the insertion
    // haplotype: 5 bases after the anchor (3 reference bases and the 2
    // inserted ones), CIGAR unchanged.
    const Haplotype& fromRef = *set.getHaplotypeList()[2];
    const Haplotype& fromIns = *set.getHaplotypeList()[3];
    EXPECT_EQ(std::string(fromRef.bases, fromRef.len), w.snp(13, alt));
    EXPECT_FALSE(fromRef.isRef);
    std::string expected(ins.bases, ins.len);
    expected[15] = alt;
    EXPECT_EQ(std::string(fromIns.bases, fromIns.len), expected);
    EXPECT_EQ(formatCigar(fromIns.cigar), "11M2I29M");

    // After a 2-base deletion: 1 base after the anchor.
    Window d;
    // Offsets 11 and 12 are removed, so reference offset 13, the SNP's place, is at index 11 of
    // the 38 remaining bases.
    const Haplotype& del = d.add(d.ref.substr(0, 11) + d.ref.substr(13), "11M2D27M");
    AssemblyResultSet set2;
    set2.add(d.haps[0].get());
    set2.add(&del);
    std::deque<std::string> strings2;
    const char alt2 = d.other(13);
    spliceGivenAlleles(set2, givenSnp(strings2, d, 13, alt2), 1);
    ASSERT_EQ(set2.getHaplotypeCount(), 4u);
    const Haplotype& fromDel = *set2.getHaplotypeList()[3];
    EXPECT_EQ(fromDel.bases[11], alt2);
    // Index 12 corresponds to reference offset 14; the comparison shows that the 26 bases after
    // the SNP are left as they were.
    EXPECT_EQ(std::string(fromDel.bases, fromDel.len).substr(12), d.ref.substr(14));

    // A SNP some haplotype already carries adds nothing.
    Window c;
    const char alt3 = c.other(20);
    const Haplotype& carrier = c.add(c.snp(20, alt3), "40M");
    AssemblyResultSet set3;
    set3.add(c.haps[0].get());
    set3.add(&carrier);
    std::deque<std::string> strings3;
    spliceGivenAlleles(set3, givenSnp(strings3, c, 20, alt3), 1);
    EXPECT_EQ(set3.getHaplotypeCount(), 2u);

    // A given deletion whose deleted bases cross the end of the M operation
    // adds nothing; one inside it gives the deletion in the CIGAR.
    for (int at : {37, 30}) {
        Window e;
        AssemblyResultSet set4;
        set4.add(e.haps[0].get());
        std::deque<std::string> s4;
        SiteEventMap m;
        const std::string r = e.ref.substr(size_t(at), 3), a = e.ref.substr(size_t(at), 1);
        addGivenRecord(Locus(1000 + at), r.data(), 3, a.data(), 1, 1040, s4, m);
        // At 37 the REF covers 1037 to 1039 and just fits the window end of 1040. Asserting that
        // the record was taken proves that the unchanged count below comes from the splicing, not
        // from a record dropped earlier.
        ASSERT_EQ(m.size(), 1u);
        spliceGivenAlleles(set4, m, 1);
        if (at == 37) {
            EXPECT_EQ(set4.getHaplotypeCount(), 1u);
        } else {
            ASSERT_EQ(set4.getHaplotypeCount(), 2u);
            // The 31 matched bases are offsets 0 to the anchor at 30, then 31 and 32 are deleted,
            // and 33 to 39 make up the last 7.
            EXPECT_EQ(formatCigar(set4.getHaplotypeList()[1]->cigar), "31M2D7M");
        }
    }
}

TEST(TNhaplotyper2RegionTest, EventsByPositionWithPlaceholders) {
    Window w;
    // A 3-base deletion anchored at 1010, a 2-base MNP at 1020, an N at 1030.
    std::string mnp = w.snp(20, w.other(20));
    mnp[21] = w.other(21);
    const Haplotype& del = w.add(w.ref.substr(0, 11) + w.ref.substr(14), "11M3D26M");
    const Haplotype& mn = w.add(mnp, "40M");
    const Haplotype& n = w.add(w.snp(30, 'N'), "40M");
    SiteEventMap events;
    std::vector<Allele> alleles;
    // The order of this list matters: an event's haplotype field is the index in it, 1 for the
    // deletion and 2 for the MNP.
    listHaplotypeEvents(*w.haps[0], {w.haps[0].get(), &del, &mn, &n}, 1, events, alleles);
    ASSERT_EQ(alleles.size(), 4u);
    EXPECT_EQ(alleles[0].flags, 1);
    EXPECT_EQ(alleles[1].flags, 0);
    const std::string r = w.ref;
    // Each position that a longer REF covers after its first base gets a placeholder with an empty
    // ALT: 1011 to 1013 for the deletion, 1021 for the MNP. The two neighbouring mismatches form
    // one event, and the N at 1030 gives none, though its haplotype still has an entry in alleles.
    const std::vector<std::string> expected{
        "1010 " + r.substr(10, 4) + ">" + r.substr(10, 1),
        "1011 " + r.substr(11, 1) + ">",
        "1012 " + r.substr(12, 1) + ">",
        "1013 " + r.substr(13, 1) + ">",
        "1020 " + r.substr(20, 2) + ">" + mnp.substr(20, 2),
        "1021 " + r.substr(21, 1) + ">",
    };
    EXPECT_EQ(listed(events), expected);
    EXPECT_EQ(events[1010][0].haplotype, 1);
    // The deletion's ALT has the top bit set, and the cast lets the value be compared as unsigned.
    // The MNP's ALT, of the same length as its REF, has no flag.
    EXPECT_EQ(unsigned(events[1010][0].alt.flags), 0x80000000u);
    EXPECT_EQ(events[1020][0].haplotype, 2);
    EXPECT_EQ(events[1020][0].alt.flags, 0);
}

namespace {

// Owns its Read, so it can be moved but not copied. The contigs pointer is not set here; the
// test's loop fills it in before pruning.
struct FakeRead {
    std::unique_ptr<Read> read{new Read};
    FakeRead(const char* name, int flag, int tid, int mtid, int pos, int isize) {
        read->name = name;
        read->flag = uint16_t(flag);
        read->tid = tid;
        read->mtid = mtid;
        read->pos = Locus(pos);
        read->isize = isize;
    }
};

}  // namespace

TEST(TNhaplotyper2RegionTest, DiscordantReadsPruned) {
    // c1 is long enough to hold the mate distance of 2000000 used below. Contig indexes in the
    // reads count from 0, so mate contig 1 is c2.
    const std::vector<Contig> contigs{{"c1", 0, 5000000}, {"c2", 0, 1000}, {"c3", 0, 1000}};
    struct Case {
        const char* what;
        std::vector<FakeRead> reads;
        std::vector<std::string> kept;
    };
    // The tuple holds name, flag, mate contig, position and insert size; every read itself lies on
    // contig 0. Tuples are used because the elements of an initializer_list are const, and a
    // FakeRead could not be moved out of one.
    auto make = [](std::initializer_list<std::tuple<const char*, int, int, int, int>> rs) {
        std::vector<FakeRead> v;
        for (const auto& r : rs)
            v.emplace_back(std::get<0>(r), std::get<1>(r), 0, std::get<2>(r), std::get<3>(r), std::get<4>(r));
        return v;
    };
    std::vector<Case> cases;
    // In the flags, 0x1 is paired, 0x8 mate unmapped, 0x40 first and 0x80 second of the pair. So
    // 0x41 and 0x81 differ only in which read of the pair it is, and 0x49 is a first read whose
    // mate is unmapped.
    cases.push_back({"same start, same mate contig: the first stays", make({{"a", 0x41, 1, 100, 0}, {"b", 0x41, 1, 100, 0}}),
                     {"a"}});
    cases.push_back({"mates on two contigs: both go", make({{"a", 0x41, 1, 100, 0}, {"b", 0x41, 2, 100, 0}}), {}});
    cases.push_back({"a single discordant read stays", make({{"a", 0x41, 1, 100, 0}}), {"a"}});
    cases.push_back({"first and second reads never share a group",
                     make({{"a", 0x41, 1, 100, 0}, {"b", 0x81, 1, 100, 0}}), {"a", "b"}});
    // Reads a and b form a group and a stays as its first. Read c has the same start, but at 500
    // bases its mate is near, so it is not discordant and is left alone.
    cases.push_back({"a far mate on the same contig counts",
                     make({{"a", 0x41, 0, 100, 2000000}, {"b", 0x41, 0, 100, 2000000}, {"c", 0x41, 0, 100, 500}}),
                     {"a", "c"}});
    cases.push_back({"unpaired and mate-unmapped reads are never removed",
                     make({{"a", 0x0, 1, 100, 0}, {"b", 0x0, 1, 100, 0}, {"c", 0x49, 1, 100, 0}, {"d", 0x49, 1, 100, 0}}),
                     {"a", "b", "c", "d"}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list only borrows the reads. Those in c.reads free them whether pruned or not, so
        // pruning must unlink a read without deleting it.
        std::list<Read*> reads;
        for (FakeRead& r : c.reads) {
            r.read->contigs = &contigs;
            reads.push_back(r.read.get());
        }
        TNhaplotyper2::Engine::pruneDiscordantReads(reads);
        std::vector<std::string> kept;
        for (const Read* r : reads) kept.push_back(r->name);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(TNhaplotyper2RegionTest, RealignmentChoiceAndErrorAllowance) {
    Window w;
    const Haplotype& snp = w.add(w.snp(5, w.other(5)), "40M");
    const Haplotype& del = w.add(w.ref.substr(0, 11) + w.ref.substr(13), "11M2D27M");
    const Haplotype& alsoRef = w.add(w.ref, "40M");
    // The row values below follow this order: deletion (three CIGAR operations), SNP, reference,
    // and a copy of the reference's bases not marked as reference (one operation each).
    const std::vector<const Haplotype*> haps{&del, &snp, w.haps[0].get(), &alsoRef};
    struct Case {
        const char* what;
        std::vector<double> row;
        size_t chosen;
    };
    // In the second case the deletion is best at -2.0, but the SNP is only 0.1 behind and has one
    // operation against three. In the third the SNP leads the reference by 0.1 with equal
    // operation counts, so the reference wins. In the last the gap of 0.25 exceeds 0.2 and the
    // simpler CIGAR no longer helps.
    const Case cases[] = {
        {"a clear best", {-9, -2, -5, -5}, 1},
        {"within 0.2: fewer CIGAR operations win", {-2.0, -2.1, -9, -9}, 1},
        {"within 0.2 of a tie of operation counts: the reference", {-9, -2.0, -2.1, -9}, 2},
        {"0.25 apart: the best", {-2.0, -2.25, -9, -9}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chooseRealignHaplotype(c.row.data(), haps), c.chosen);
    }
    struct Allowance {
        int len;
        double threshold;
    };
    // The step lies between 50 and 51 bases: up to 50 the threshold is -4.0, from 51 it is -8.0.
    // Length 150 shows that it does not keep falling for longer reads.
    for (const Allowance& a : {Allowance{150, -8.0}, Allowance{60, -8.0}, Allowance{40, -4.0}, Allowance{50, -4.0},
                               Allowance{51, -8.0}}) {
        SCOPED_TRACE(a.len);
        EXPECT_EQ(explainedThreshold(a.len, 2.0), a.threshold);
    }
}

// The size limit counts clips times haplotypes: 600 times 2 is 1200 and exceeds 1000, so a chunk
// takes 1000 / 2 = 500 rows and the last one the remaining 100.
TEST(TNhaplotyper2RegionTest, PairHmmChunks) {
    // 600 clips and 2 haplotypes at 1000 cells: chunks of 500 rows; 400 clips
    // fit one call; no pool or chunk size 0: one call.
    EXPECT_EQ(likelihoodChunkRows(1000, 600, 2, true), 500u);
    // 400 clips times 2 haplotypes make 800, within the limit; a result of 0 means the work is not
    // split.
    EXPECT_EQ(likelihoodChunkRows(1000, 400, 2, true), 0u);
    EXPECT_EQ(likelihoodChunkRows(1000, 600, 2, false), 0u);
    EXPECT_EQ(likelihoodChunkRows(0, 600, 2, true), 0u);
}
