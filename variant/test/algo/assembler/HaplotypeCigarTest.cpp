// CIGARs of assembled paths: computeCigar, computeCigarIterative and
// normalizeHapCigar on small windows built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceList.h"

// Apart from the file-local names of the other files of a unity batch.
namespace haplotypecigartest {

namespace {

// Builds a fixed 100-base reference window, hands paths cut from it to the assembler's CIGAR
// functions and checks the bases, CIGAR and location of the haplotypes that come out. Paths are
// slices of the window with chosen bases changed, so an index in a slice plus the slice's start
// gives the window position of the expected difference. The path tests start from a result set
// that already holds the reference, so computed haplotypes come after entry 0. Normalisation, clip
// recovery and clip hashing are driven directly on hand-made CIGARs and reads.
const char* kSample = "s1";
constexpr int kStart = 1000;

// A window without short repeats, so every piece aligns in one place.
std::string window(int n)
{
    // The fixed seed and unsigned arithmetic that wraps at 32 bits give the same bases on each
    // call, so a test may call window(100) itself and get the bases held by Window.
    std::string s;
    uint32_t x = 12345;
    while ((int)s.size() < n) {
        x = x * 1103515245u + 12345u;
        const char b = "ACGT"[(x >> 16) & 3];
        // A third equal base in a row is dropped while the generator has already moved on, so runs
        // stop at two and the loop still ends with n kept bases.
        if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
        s.push_back(b);
    }
    return s;
}

// Differs from b for every input, so putting it in place of b makes a certain mismatch.
char other(char b) { return b == 'A' ? 'C' : 'A'; }

// Like other(), it cannot return its input: the default branch gives A only for bases that are not
// A.
char complementOf(char b)
{
    switch (b) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
    }
}

// The tests pass both flags true for a path spanning the window and both false for a dangling
// piece that has to be placed first.
HaplotypeInfo path(const std::string& bases, bool start, bool end, bool isRef = false)
{
    HaplotypeInfo h;
    h.bases = bases;
    h.is_start = start;
    h.is_end = end;
    h.isRef = isRef;
    h.score = 1;
    return h;
}

// Members are initialised in declaration order, and ref is built from the pointer and size of
// bases, so bases must stay declared before it.
struct Window {
    std::string bases = window(100);
    Haplotype ref{bases.c_str(), bases.size(), GenomeLoc("chr1", kStart, kStart + 100), true};
    AssemblyResultSet result;

    Window()
    {
        // The CIGAR has to be set before add, because the result set keeps a deep copy and would
        // not see a later change.
        ref.cigar.add(100, CIGAR_M);
        result.add(&ref);
    }
    std::vector<std::string> haps() const
    {
        // Bases are copied by length, not read up to a terminator.
        std::vector<std::string> out;
        for (const auto& h : result.getHaplotypeList()) out.emplace_back(h->bases, h->len);
        return out;
    }
    // Index 0 is the reference added by the constructor; at() throws when a test asks for a
    // haplotype that was not produced.
    const Haplotype& hap(size_t i) const { return *result.getHaplotypeList().at(i); }
};

// Places hap at reference base hapStart of a reference that begins at 100, normalises the given
// CIGAR and returns the haplotype. Its bases point into keep, so keep must outlive the result.
Haplotype normalized(const std::string& ref, const std::string& hap, int hapStart, const char* cigar,
                     std::deque<std::string>& keep)
{
    // A deque leaves existing elements in place on push_back, so the pointer to the first string
    // survives the second push. A vector could move short strings and their characters with them.
    keep.push_back(ref);
    keep.push_back(hap);
    Haplotype r(keep[keep.size() - 2].c_str(), ref.size(), GenomeLoc("c", 100, 100 + (int)ref.size()), true);
    // The stop of 0 is a placeholder; the stop values checked by the caller have to come from
    // normalizeHapCigar.
    Haplotype h(keep.back().c_str(), hap.size(), GenomeLoc("c", 100 + hapStart, 0), false);
    h.cigar = parseCigar(cigar);
    AssemblerBase::normalizeHapCigar(r, h);
    return h;
}

}  // namespace

TEST(HaplotypeCigarTest, NormalizeHapCigarReexpressesDifferences)
{
    struct Case {
        const char* ref;
        const char* hap;
        int hapStart;
        const char* cigar;
        const char* want;
        // Half-open range of the reference covered after normalisation. Clips cover none of it:
        // 10M turned into 2S8M moves the start from 100 to 102 and keeps the stop at 110.
        // Deletions do count: 3M3D4M covers 3+3+4 bases, 100 to 110.
        int start, stop;
    } cases[] = {
        {"ACGTACG", "ACGAACG", 0, "3M1X3M", "7M", 100, 107},
        // Deletion next to an insertion over differing bases is one substitution.
        {"ACGTA", "ACTTA", 0, "2M1D1I2M", "5M", 100, 105},
        {"ACGTACGTAC", "TTGTACGTAC", 0, "10M", "2S8M", 102, 110},
        {"ACGTACGTAC", "ACGTACGTTT", 0, "10M", "8M2S", 100, 108},
        // Real indels stay.
        {"ACGTACGT", "ACGTTTACGT", 0, "4M2I4M", "4M2I4M", 100, 108},
        {"ACGTACGTAC", "ACGGTAC", 0, "3M3D4M", "3M3D4M", 100, 110},
        // A leading clip stays a clip whatever its bases.
        {"ACGTACGTAC", "ACGTAC", 2, "2S4M", "2S4M", 102, 106},
        {"ACGTACGTAC", "GTAC", 2, "4M", "4M", 102, 106},
    };
    for (const Case& c : cases) {
        std::deque<std::string> keep;
        Haplotype h = normalized(c.ref, c.hap, c.hapStart, c.cigar, keep);
        EXPECT_EQ(formatCigar(h.cigar), c.want) << c.hap << " " << c.cigar;
        EXPECT_EQ(h.loc.start, c.start) << c.hap << " " << c.cigar;
        EXPECT_EQ(h.loc.stop, c.stop) << c.hap << " " << c.cigar;
    }
}

TEST(HaplotypeCigarTest, IterativeOnlyReferenceKeepsReference)
{
    Window w;
    std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true)};
    AssemblerBase::computeCigarIterative(paths, w.result, w.ref, 0);
    // The one entry is the reference that Window added itself.
    EXPECT_EQ(w.result.getHaplotypeCount(), 1u);
}

TEST(HaplotypeCigarTest, IterativeReferencePieceAddsNothing)
{
    Window w;
    // Bases 30 to 69 without a change; completed to the full window they equal the reference,
    // which the result set rejects as a duplicate.
    std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true), path(w.bases.substr(30, 40), false, false)};
    AssemblerBase::computeCigarIterative(paths, w.result, w.ref, 0);
    EXPECT_EQ(w.result.getHaplotypeCount(), 1u);
}

TEST(HaplotypeCigarTest, IterativeAddsAnchoredAndDanglingPaths)
{
    Window w;
    std::string snp = w.bases;
    snp[50] = other(snp[50]);
    // Drops window bases 20 to 22, leaving 97 bases, hence 20M3D77M below.
    std::string del = w.bases.substr(0, 20) + w.bases.substr(23);
    // Dangling piece of the SNP haplotype carrying a second SNP: placed on
    // the SNP haplotype, completed from it and composed back to the reference.
    std::string piece = snp.substr(40, 45);
    // The piece starts at window base 40, so index 30 is window base 70; the first SNP at 50 lies
    // inside it at index 10.
    piece[30] = other(piece[30]);
    std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true), path(snp, true, true), path(del, true, true),
                                     path(piece, false, false)};
    AssemblerBase::computeCigarIterative(paths, w.result, w.ref, 0);
    ASSERT_EQ(w.result.getHaplotypeCount(), 4u);
    // Haplotypes are gathered in a set, so the test does not depend on the order in which they
    // were added.
    std::set<std::string> got;
    for (size_t i = 1; i < 4; ++i) {
        const Haplotype& h = w.hap(i);
        const std::string b(h.bases, h.len);
        EXPECT_EQ(h.cigar.getQueryLength(), (int64_t)h.len) << b;
        EXPECT_EQ(h.loc.start, kStart);
        // The full window is expected for the deletion haplotype too, since its 3 deleted bases
        // still cover reference.
        EXPECT_EQ(h.loc.stop, kStart + 100);
        EXPECT_FALSE(h.isRef);
        if (b == del) EXPECT_EQ(formatCigar(h.cigar), "20M3D77M");
        else EXPECT_EQ(formatCigar(h.cigar), "100M") << b;
        got.insert(b);
    }
    std::string both = snp;
    // The haplotype expected from the dangling piece: the SNP at 50 inherited from snp plus its
    // own at 70.
    both[70] = other(both[70]);
    EXPECT_EQ(got, (std::set<std::string>{snp, del, both}));
}

TEST(HaplotypeCigarTest, ComputeCigarOnlyReference)
{
    Window w;
    GRAPH::ReadSequenceList list(0, 0);
    std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true)};
    AssemblerBase::computeCigar(list, paths, w.result, w.ref, 25, false, 0, 2, 0);
    EXPECT_EQ(w.result.getHaplotypeCount(), 1u);
}

// endKmerLimit 0: no clip hashes, every dangling path placed locally,
// boundary clips trimmed, inner clips realigned only when asked.
TEST(HaplotypeCigarTest, ComputeCigarPlacesDanglingPathsLocally)
{
    const std::string ref = window(100);
    std::string mid = ref.substr(20, 60);
    // Slice start 20 plus index 30 puts the change at window base 50, as in midHap.
    mid[30] = other(mid[30]);
    std::string lead = ref.substr(0, 50);
    lead[30] = other(lead[30]);
    lead = "TTTTT" + lead;
    // Keeps the base just before the slice different from the window's first base, so the five
    // extra bases cannot be taken as a continuation of it.
    if (ref[0] == 'T') lead[4] = 'G';
    std::string clip;
    // Each clip base is the complement of the window base it would fall on, 15 to 19, so none of
    // the five can match in place.
    for (int i = 15; i < 20; ++i) clip.push_back(complementOf(ref[i]));
    std::string inner = ref.substr(20, 50);
    // Changed before the clip is prepended, so the index still counts from window base 20 and the
    // change falls on 45.
    inner[25] = other(inner[25]);
    inner = clip + inner;

    struct Case {
        std::string bases;
        bool realign;
        std::string wantBases;
        const char* wantCigar;
        int start, stop;
    };
    std::string midHap = ref;
    midHap[50] = other(midHap[50]);
    std::string leadHap = ref;
    leadHap[30] = other(leadHap[30]);
    std::string innerTrim = ref;
    innerTrim[45] = other(innerTrim[45]);
    // The last two cases share one input. Without realignment the clip is replaced by reference
    // bases, giving 100M. With it the clip stays: 5 clipped bases, then 50 of the slice and 30 of
    // reference completion make 5S80M, starting at base 20.
    const Case cases[] = {
        {mid, false, midHap, "100M", kStart, kStart + 100},
        {lead, false, leadHap, "100M", kStart, kStart + 100},
        {inner, false, innerTrim, "100M", kStart, kStart + 100},
        {inner, true, inner + ref.substr(70), "5S80M", kStart + 20, kStart + 100},
    };
    for (const Case& c : cases) {
        // A new window per case keeps the count at the reference plus one haplotype.
        Window w;
        GRAPH::ReadSequenceList list(0, 0);
        std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true), path(c.bases, false, false)};
        AssemblerBase::computeCigar(list, paths, w.result, w.ref, 25, c.realign, 0, 2, 0);
        ASSERT_EQ(w.result.getHaplotypeCount(), 2u) << c.bases;
        const Haplotype& h = w.hap(1);
        EXPECT_EQ(std::string(h.bases, h.len), c.wantBases);
        EXPECT_EQ(formatCigar(h.cigar), c.wantCigar) << c.bases;
        EXPECT_EQ(h.loc.start, c.start) << c.bases;
        EXPECT_EQ(h.loc.stop, c.stop) << c.bases;
    }
}

// A marked dangling path gets the clip-repairing placement (which keeps its
// differing head) only with minSupport read sequences unique to it; else the
// local placement clips the head and the trimmed path is the reference.
TEST(HaplotypeCigarTest, ComputeCigarRepairsMarkedPathsOnlyWithSupport)
{
    const std::string ref = window(100);
    const int o = 40;
    std::string head;
    // Window bases 37 and 38 are kept and 39 is complemented, so the head has one mismatch,
    // directly before the matching part.
    for (int i = 0; i < 3; ++i) head.push_back(i < 2 ? ref[o - 3 + i] : complementOf(ref[o - 1]));
    const std::string bases = head + ref.substr(o, 40);
    // The call passes a minSupport of 2, so these read counts lie on both sides of the threshold.
    for (int reads : {2, 1}) {
        Window w;
        GRAPH::ReadSequenceList list(0, 0);
        // The first 30 bases include the mismatch at index 2, which sets the read apart from the
        // reference.
        const std::string read = bases.substr(0, 30);
        for (int r = 0; r < reads; ++r) list.addSequence("r", kSample, read.c_str(), 0, 30, 1, false, 0, 30);
        std::vector<HaplotypeInfo> paths{path(w.bases, true, true, true), path(bases, false, true)};
        AssemblerBase::computeCigar(list, paths, w.result, w.ref, 25, false, 5, 2, 0);
        if (reads == 2) {
            std::string want = ref;
            want.replace(o - 3, 3, head);
            ASSERT_EQ(w.result.getHaplotypeCount(), 2u);
            EXPECT_EQ(std::string(w.hap(1).bases, w.hap(1).len), want);
            EXPECT_EQ(formatCigar(w.hap(1).cigar), "100M");
        } else {
            EXPECT_EQ(w.result.getHaplotypeCount(), 1u);
        }
    }
}

// A 3-base head clip is recovered with two equal bases, not with one; the
// tail likewise, and never past the window's end.
TEST(HaplotypeCigarTest, ClipRecoveryNeedsHalfTheClippedBases)
{
    const std::string ref = window(100);
    struct Case {
        const char* equal;  // which of the three clipped bases equal the reference
        bool head;
        int offset;
        const char* want;
        int wantOffset;
    } cases[] = {
        {"yyn", true, 40, "43M", 37}, {"nyn", true, 40, "3S40M", 40}, {"yny", true, 40, "43M", 37},
        {"yyn", true, 2, "3S40M", 2}, {"nyy", false, 40, "43M", 40}, {"nny", false, 40, "40M3S", 40},
        {"yyy", false, 58, "42M3S", 58},
    };
    for (const Case& c : cases) {
        // Window position of the first clipped base: three before the aligned part for a head,
        // just after 40 aligned bases for a tail. A head at offset 2 gives -1, so that clip
        // reaches past the window's start and must stay.
        const int refAt = c.head ? c.offset - 3 : c.offset + 40;
        std::string clip;
        for (int i = 0; i < 3; ++i) {
            const int p = refAt + i;
            // Positions outside the window have no reference base, so a filler keeps the index in
            // range.
            const char b = p >= 0 && p < 100 ? ref[(size_t)p] : 'A';
            clip.push_back(c.equal[i] == 'y' ? b : complementOf(b));
        }
        // The last case ends at the window's end: nothing to compare a tail with.
        const int m = !c.head && c.offset + 43 > 100 ? 100 - c.offset : 40;
        const std::string mid = ref.substr((size_t)c.offset, (size_t)m);
        const std::string p = c.head ? clip + mid : mid + clip;
        Cigar cigar;
        if (c.head) cigar.add(3, CIGAR_S);
        cigar.add((uint32_t)m, CIGAR_M);
        if (!c.head) cigar.add(3, CIGAR_S);
        // A copy, because the call updates it: recovering a 3-base head moves 40 to 37, while a
        // recovered tail leaves it alone.
        int offset = c.offset;
        AssemblerBase::recoverDanglingClips(p.data(), (int)p.size(), ref.data(), 100, cigar, offset, false);
        EXPECT_EQ(formatCigar(cigar), c.want) << c.equal << " " << c.offset;
        EXPECT_EQ(offset, c.wantOffset) << c.equal << " " << c.offset;
    }
}

TEST(HaplotypeCigarTest, SoftClipKmerHashesCoverClipsAndKAlignedBases)
{
    const std::string s = window(60);
    GRAPH::ReadSequenceList list(0, 0);
    // Head clip of 5 bases, tail clip of 6, k = 10.
    list.addSequence("a", kSample, s.c_str(), 0, 60, 1, false, 5, 54);
    // Too short to count (not longer than k).
    list.addSequence("b", kSample, s.c_str(), 0, 10, 1, false, 3, 8);
    std::set<unsigned long> got, want;
    AssemblerBase::collectSoftClipKmerHashes(list, 10, got, 0);
    // 5 clipped plus k=10 aligned bases are the first 15.
    AssemblerBase::getKmerHashs(s.c_str(), 15, 10, want);
    // The tail clip starts at 54, so its range begins k bases earlier at 44 and runs 10+6=16 bases
    // to the end. Both calls add to the same set.
    AssemblerBase::getKmerHashs(s.c_str() + 44, 16, 10, want);
    EXPECT_EQ(got, want);
}

}  // namespace haplotypecigartest
