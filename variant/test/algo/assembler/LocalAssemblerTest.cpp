#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/LocalAssembler.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

using GRAPH::ReadSequence;
using GRAPH::ReadSequenceList;

namespace {

// The base's operations without an assembly behind them.
struct BareAssembler : AssemblerBase {
    void runLocalAssembly(ReadSequenceList*, const Haplotype&, AssemblyResultSet&) override {}
};

// A read whose bases, qualities and name live in the object.
struct OwnRead : Read {
    std::string seq, nameText;
    std::vector<uint8_t> qv;
    OwnRead(const std::string& s, const std::string& nm, const ReadGroup* group, Locus at)
        : seq(s), nameText(nm), qv(s.size(), 30)
    {
        bases = seq.c_str();
        quals = qv.data();
        len = (int)seq.size();
        name = nameText.c_str();
        rg = group;
        pos = at;
        end = at + (Locus)s.size();
    }
};

// Clip over read offsets [soff, eoff) placed at [sloc, eloc); the read's
// aligned span is [start, end).
ReadClip clipOf(Read* r, int soff, int eoff, Locus sloc, Locus eloc, Locus start, Locus end, int headPad = 0,
                int tailPad = 0)
{
    ReadClip c;
    c.read = r;
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = sloc;
    c.eloc = eloc;
    c.start = start;
    c.end = end;
    c.headPad = (uint8_t)headPad;
    c.tailPad = (uint8_t)tailPad;
    return c;
}

std::string text(const ReadSequence& r) { return std::string(r.bases + r.start, (size_t)(r.stop - r.start)); }

struct Fixture {
    ReadGroup group;
    std::string refText = "ACGTACGGTCAGTTCAGGACTTAGC";
    std::string altText = "ACGTACGGTCAGATCAGGACTTAGC";
    Haplotype ref{refText.c_str(), refText.size(), GenomeLoc("chr1", 100, 125), true};
    Haplotype alt{altText.c_str(), altText.size(), GenomeLoc("chr1", 100, 125)};
    Fixture() { group.sampleName = "S1"; }
};

}  // namespace

TEST(LocalAssemblerTest, ListWithoutAnchors)
{
    Fixture f;
    BareAssembler a;
    a.minBaseQuality = 10;
    // No clips: one record for the reference, one per given haplotype.
    std::unique_ptr<ReadSequenceList> empty(a.getReadSequenceList({}, f.ref, {&f.alt, &f.alt}, nullptr, 10));
    ASSERT_EQ(empty->size(), 3u);
    EXPECT_EQ(empty->minLength, 10);
    EXPECT_EQ(empty->minBaseQuality, 10);
    const struct {
        const char* name;
        const std::string* bases;
        int count;
        bool isRef;
    } want[] = {{"ref", &f.refText, 1, true}, {"activeAllele", &f.altText, 1000, false},
                {"activeAllele", &f.altText, 1000, false}};
    for (size_t i = 0; i < 3; ++i) {
        const ReadSequence& r = (*empty)[i];
        EXPECT_STREQ(r.name, want[i].name);
        EXPECT_STREQ(r.sample, "XXX_UNNAMED_XXX");
        EXPECT_EQ(r.bases, want[i].bases->c_str()) << "records point at the haplotype, no copy";
        EXPECT_EQ(text(r), *want[i].bases);
        EXPECT_EQ(r.count, want[i].count);
        EXPECT_EQ(r.isRef, want[i].isRef);
        EXPECT_EQ(r.alignedStart, 0);
        EXPECT_EQ(r.alignedEnd, (int)want[i].bases->size());
    }
    EXPECT_EQ(empty->count, 0) << "reference and given haplotypes are not read sequences";

    // Aligned ranges: the read 3S12M2S at 200 (aligned span [200, 212)).
    OwnRead read("TTGACGTACGGTCAGAA", "q1", &f.group, 200);
    struct Case {
        ReadClip clip;
        int alignedStart, alignedEnd;
        std::string bases;
    };
    const Case cases[] = {
        // inside the aligned span: the whole clip is aligned
        {clipOf(&read, 5, 10, 202, 207, 200, 212), 0, 5, "GTACG"},
        // with both soft clips: the range moves inward by their lengths
        {clipOf(&read, 0, 17, 197, 214, 200, 212), 3, 15, read.seq},
        // head soft clip only, part of it
        {clipOf(&read, 1, 8, 198, 205, 200, 212), 2, 7, "TGACGTA"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadSequenceList> list(a.getReadSequenceList({c.clip}, f.ref, {}, nullptr, 4));
        ASSERT_EQ(list->size(), 2u);
        const ReadSequence& r = (*list)[1];
        EXPECT_EQ(text(r), c.bases);
        EXPECT_EQ(r.alignedStart, c.alignedStart) << c.bases;
        EXPECT_EQ(r.alignedEnd, c.alignedEnd) << c.bases;
        EXPECT_STREQ(r.sample, "S1");
        EXPECT_EQ(r.count, 1);
    }

    // A low-quality base splits the clip; segments shorter than minLength go.
    read.qv[9] = 2;
    std::unique_ptr<ReadSequenceList> split(
        a.getReadSequenceList({clipOf(&read, 3, 15, 200, 212, 200, 212)}, f.ref, {}, nullptr, 5));
    std::vector<std::string> got;
    for (size_t i = 1; i < split->size(); ++i) got.push_back(text((*split)[i]));
    EXPECT_EQ(got, (std::vector<std::string>{"ACGTAC", "GTCAG"}));
}

TEST(LocalAssemblerTest, ListWithAnchors)
{
    Fixture f;
    BareAssembler a;
    a.anchorLength = 3;
    OwnRead read("ACGGTCAGTT", "q1", &f.group, 104);
    read.qv[0] = 0;  // below the minimum: splits the padded clip
    const std::vector<ReadClip> clips = {
        clipOf(&read, 0, 10, 104, 114, 104, 114, 2, 1),
        // empty padded range: adds nothing and takes no buffer
        clipOf(&read, 4, 4, 108, 108, 104, 114),
        clipOf(&read, 2, 8, 106, 112, 104, 114),
    };
    a.minBaseQuality = 10;
    std::unique_ptr<ReadSequenceList> list(a.getReadSequenceList(clips, f.ref, {&f.alt}, nullptr, 2));
    ASSERT_EQ(list->size(), 5u);
    const std::string zzz = "ZZZ";
    EXPECT_EQ(text((*list)[0]), zzz + f.refText + zzz);
    EXPECT_TRUE((*list)[0].isRef);
    EXPECT_EQ((*list)[0].alignedEnd, (int)f.refText.size() + 6);
    EXPECT_EQ(text((*list)[1]), zzz + f.altText + zzz);
    EXPECT_EQ((*list)[1].count, 1000);
    // The padded clip is ZZ ACGGTCAGTT Z with the quality-0 'A' cut out.
    EXPECT_EQ(text((*list)[2]), "ZZ");
    EXPECT_EQ(text((*list)[3]), "CGGTCAGTTZ");
    EXPECT_EQ((*list)[3].alignedStart, 0);
    EXPECT_EQ((*list)[3].alignedEnd, 13);
    // An unpadded clip points at the read's own bases.
    EXPECT_EQ((*list)[4].bases, read.bases + 2);
    EXPECT_EQ(text((*list)[4]), "GGTCAG");
    EXPECT_EQ(a.sequenceBuffer.size(), (f.refText.size() + 6) + (f.altText.size() + 6) + 13 + 6);
}

TEST(LocalAssemblerTest, HandleAnchor)
{
    Fixture f;
    BareAssembler a;
    struct Case {
        const char* in;
        const char* out;
        bool start, end;
    };
    const Case cases[] = {
        {"ZZACGTZ", "ACGT", true, true},
        {"ACGT", "ACGT", false, false},
        {"ZACGT", "ACGT", true, false},
        {"ACGTZZ", "ACGT", false, true},
        {"ZZZ", "", true, false},
    };
    std::vector<HaplotypeInfo> paths;
    for (const Case& c : cases) {
        HaplotypeInfo hi;
        hi.bases = c.in;
        hi.is_start = hi.is_end = false;
        paths.push_back(hi);
    }
    a.handleAnchor(f.ref, paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i].bases, cases[i].out) << cases[i].in;
        EXPECT_EQ(paths[i].is_start, cases[i].start) << cases[i].in;
        EXPECT_EQ(paths[i].is_end, cases[i].end) << cases[i].in;
    }
}

TEST(LocalAssemblerTest, EvaluateHaps)
{
    Fixture f;
    BareAssembler a;
    ReadSequenceList list(1, 0);
    // Record counts 1 (ref), then reads: "GTCAGT" only in ref, "GTCAGA" only
    // in alt, "ACGTAC" in both, "TTTTTT" in none.
    const char* reads[] = {"GTCAGT", "GTCAGT", "GTCAGA", "ACGTAC", "TTTTTT"};
    list.addSequence("ref", "x", f.refText.c_str(), 0, (int)f.refText.size(), 1, true, 0, 25);
    for (const char* r : reads) list.addSequence("r", "x", r, 0, 6, 1, false, 0, 6);

    std::vector<AssemblerBase::HapCoverInfo> out;
    // ref contains itself and 3 reads; alt 2 reads.
    a.evaluateHaps(list, {f.refText.c_str(), f.altText.c_str()}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].hapIndex, 0);
    EXPECT_EQ(out[0].o_cover, 4);
    EXPECT_EQ(out[0].o_distinct, 3);
    EXPECT_EQ(out[0].p_distinct, 4) << "takes the shared read once alt is removed";
    EXPECT_EQ(out[0].p_cover, 4);
    EXPECT_EQ(out[1].hapIndex, 1);
    EXPECT_EQ(out[1].o_cover, 2);
    EXPECT_EQ(out[1].o_distinct, 1);
    EXPECT_EQ(out[1].p_distinct, 1);
    EXPECT_EQ(out[1].p_cover, 5);

    // One haplotype: p_distinct and p_cover equal o_distinct.
    a.evaluateHaps(list, {f.altText.c_str()}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].o_distinct, 2);
    EXPECT_EQ(out[0].p_distinct, 2);
    EXPECT_EQ(out[0].p_cover, 2);

    // Two identical haplotypes: nothing distinct; the lower index goes first
    // and so comes last, the other takes every shared count.
    a.evaluateHaps(list, {f.refText.c_str(), f.refText.c_str()}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].hapIndex, 1);
    EXPECT_EQ(out[0].o_distinct, 0);
    EXPECT_EQ(out[0].p_distinct, 4);
    EXPECT_EQ(out[1].hapIndex, 0);
    EXPECT_EQ(out[1].o_distinct, 0);
    EXPECT_EQ(out[1].p_distinct, 0);
    EXPECT_EQ(out[1].p_cover, 4);

    // A sequence occurring twice in one haplotype counts once; a sequence
    // longer than a haplotype is in none of them.
    ReadSequenceList rep(1, 0);
    const std::string longer = f.refText + "A";
    rep.addSequence("r", "x", "ACG", 0, 3, 2, false, 0, 3);
    rep.addSequence("r", "x", longer.c_str(), 0, (int)longer.size(), 5, false, 0, 26);
    a.evaluateHaps(rep, {f.refText.c_str()}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].o_cover, 2);
}

namespace {

// evaluateHaps as first defined: a dense haplotype x sequence cover table,
// every removal walking all sequences. Small inputs only.
std::vector<AssemblerBase::HapCoverInfo> evaluateHapsDense(const ReadSequenceList& list,
                                                           const std::vector<std::string>& haps)
{
    const size_t nH = haps.size(), nR = list.size();
    std::vector<std::vector<int>> cover(nH, std::vector<int>(nR, 0));
    std::vector<int> count(nR, 0), oCover(nH, 0), distinct(nH, 0);
    for (size_t r = 0; r < nR; ++r) {
        const std::string q(list[r].bases + list[r].start, (size_t)(list[r].stop - list[r].start));
        for (size_t h = 0; h < nH; ++h)
            if (haps[h].find(q) != std::string::npos) {
                cover[h][r] = list[r].count;
                oCover[h] += list[r].count;
                ++count[r];
            }
    }
    for (size_t r = 0; r < nR; ++r)
        for (size_t h = 0; h < nH; ++h)
            if (count[r] == 1) distinct[h] += cover[h][r];
    const std::vector<int> oDistinct = distinct;
    std::vector<bool> removed(nH, false);
    std::vector<AssemblerBase::HapCoverInfo> rows;
    for (size_t i = 0; i < nH; ++i) {
        int w = -1;
        for (size_t h = 0; h < nH; ++h)
            if (!removed[h] && (w < 0 || distinct[h] < distinct[(size_t)w] ||
                                (distinct[h] == distinct[(size_t)w] && oCover[h] < oCover[(size_t)w])))
                w = (int)h;
        removed[(size_t)w] = true;
        rows.push_back({w, oCover[(size_t)w], oDistinct[(size_t)w], distinct[(size_t)w], 0});
        for (size_t r = 0; r < nR; ++r) {
            if (!cover[(size_t)w][r] && haps[(size_t)w].find(std::string(list[r].bases + list[r].start,
                                                                           (size_t)(list[r].stop - list[r].start))) ==
                                            std::string::npos)
                continue;
            if (--count[r] != 1) continue;
            for (size_t h = 0; h < nH; ++h)
                if (!removed[h] && haps[h].find(std::string(list[r].bases + list[r].start,
                                                            (size_t)(list[r].stop - list[r].start))) !=
                                       std::string::npos) {
                    distinct[h] += cover[h][r];
                    break;
                }
        }
    }
    std::reverse(rows.begin(), rows.end());
    int sum = 0;
    for (auto& row : rows) row.p_cover = sum += row.p_distinct;
    return rows;
}

}  // namespace

// Random small inputs over a two-letter alphabet (much containment, equal
// sequences, repeats inside a haplotype, equal haplotypes, an empty
// sequence, bytes only the haplotypes use): the same rows as the dense
// definition.
TEST(LocalAssemblerTest, EvaluateHapsMatchesDenseDefinition)
{
    std::mt19937 rng(3);
    BareAssembler a;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> haps((size_t)(1 + rng() % 12));
        for (std::string& h : haps) {
            h.resize(4 + rng() % 20);
            for (char& c : h) c = "ACNG"[rng() % (round % 2 ? 2 : 4)];
        }
        if (haps.size() > 2 && rng() % 3 == 0) haps[1] = haps[0];
        std::vector<std::string> seqs((size_t)(rng() % 25));
        for (std::string& q : seqs) {
            const std::string& h = haps[rng() % haps.size()];
            const size_t len = rng() % 7;
            if (rng() % 4 == 0) {
                q.resize(len);
                for (char& c : q) c = "AC"[rng() % 2];
            } else {
                const size_t at = rng() % h.size();
                q = h.substr(at, len);
            }
        }
        ReadSequenceList list(1, 0);
        for (const std::string& q : seqs)
            list.addSequence("r", "x", q.c_str(), 0, (int)q.size(), 1 + (int)(rng() % 3), false, 0, (int)q.size());
        std::vector<const char*> ptrs;
        for (const std::string& h : haps) ptrs.push_back(h.c_str());
        std::vector<AssemblerBase::HapCoverInfo> got;
        a.evaluateHaps(list, ptrs, got);
        const std::vector<AssemblerBase::HapCoverInfo> want = evaluateHapsDense(list, haps);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const auto &g = got[i], &w = want[i];
            EXPECT_EQ(std::make_tuple(g.hapIndex, g.o_cover, g.o_distinct, g.p_distinct, g.p_cover),
                      std::make_tuple(w.hapIndex, w.o_cover, w.o_distinct, w.p_distinct, w.p_cover))
                << "round " << round << " row " << i;
        }
    }
}

TEST(LocalAssemblerTest, KmerHashes)
{
    const std::string s = "ACGTTGCAACGT";
    std::set<unsigned long> got;
    AssemblerBase::getKmerHashs(s.c_str(), 5, 5, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got.begin(), (unsigned long)kmerHash(s.c_str(), 5));
    got.clear();
    AssemblerBase::getKmerHashs(s.c_str(), (int)s.size(), 4, got);
    std::set<unsigned long> want;
    for (size_t i = 0; i + 4 <= s.size(); ++i) want.insert((unsigned long)kmerHash(s.c_str() + i, 4));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 8u) << "ACGT occurs twice";
    got.clear();
    AssemblerBase::getKmerHashs("G", 1, 1, got);
    EXPECT_EQ(got, (std::set<unsigned long>{(unsigned long)'G'}));
}

namespace {

// Reads of 10 bases starting at the given positions, names r0, r1, ...
struct ReadPile {
    ReadGroup group;
    std::vector<std::unique_ptr<OwnRead>> reads;
    std::vector<ReadClip> clips;
    void add(Locus at, const std::string& name = "")
    {
        reads.push_back(std::make_unique<OwnRead>(
            "ACGTACGTAC", name.empty() ? "r" + std::to_string(reads.size()) : name, &group, at));
        clips.push_back(clipOf(reads.back().get(), 0, 10, at, at + 10, at, at + 10));
    }
};

std::vector<std::string> names(const std::vector<ReadClip>& clips)
{
    std::vector<std::string> out;
    for (const ReadClip& c : clips) out.push_back(c.read->name);
    return out;
}

int maxDepth(const std::vector<ReadClip>& clips, Locus at)
{
    int d = 0;
    for (const ReadClip& c : clips) d += c.sloc <= at && at < c.eloc;
    return d;
}

}  // namespace

TEST(LocalAssemblerTest, DownSampleByDepth)
{
    const GenomeLoc region("chr1", 0, 40);
    ReadPile few;
    for (Locus p : {0, 2, 4, 30}) few.add(p);
    std::vector<ReadClip> out;
    // At most the target: all kept. Above it, but no position deeper: all kept.
    AssemblerBase::downSample(few.clips, out, region, 4, false);
    EXPECT_EQ(names(out), names(few.clips));
    out.clear();
    AssemblerBase::downSample(few.clips, out, region, 3, false);
    EXPECT_EQ(names(out), names(few.clips));

    // 20 reads stacked at 5 and two lone reads at 25: depth capped near 5,
    // lone reads always kept, equal selections on every call.
    ReadPile pile;
    for (int i = 0; i < 20; ++i) pile.add(5);
    pile.add(25);
    pile.add(28);
    std::vector<bool> keep1, keep2;
    AssemblerBase::downSample2(pile.clips, keep1, region, 5, false);
    AssemblerBase::downSample2(pile.clips, keep2, region, 5, false);
    EXPECT_EQ(keep1, keep2);
    ASSERT_EQ(keep1.size(), pile.clips.size());
    out.clear();
    AssemblerBase::downSample(pile.clips, out, region, 5, false);
    EXPECT_EQ(maxDepth(out, 7), 5);
    EXPECT_TRUE(keep1[20] && keep1[21]);

    // Mates (same name) are kept in pairs.
    ReadPile mates;
    for (int i = 0; i < 10; ++i) {
        mates.add(5, "m" + std::to_string(i));
        mates.add(12, "m" + std::to_string(i));
    }
    std::vector<bool> keep;
    AssemblerBase::downSample2(mates.clips, keep, region, 3, true);
    int kept = 0;
    for (size_t i = 0; i < keep.size(); i += 2) {
        EXPECT_EQ(keep[i], keep[i + 1]) << mates.clips[i].read->name;
        kept += keep[i];
    }
    EXPECT_GE(kept, 3);
    EXPECT_LT(kept, 10);
}

TEST(LocalAssemblerTest, DownSampleByStart)
{
    ReadPile pile;
    for (int i = 0; i < 12; ++i) pile.add(2);
    for (int i = 0; i < 4; ++i) pile.add(3);
    pile.add(4);
    std::vector<ReadClip> out;
    int median = -1;
    // factor 1 keeps everything and leaves the median alone
    AssemblerBase::downSampleByStart(pile.clips, out, GenomeLoc("chr1", 0, 5), 1, &median, {0, 20}, false);
    EXPECT_EQ(names(out), names(pile.clips));
    EXPECT_EQ(median, -1);

    // factor 2: target 8 over the start bins 2, 3, 4; the one-read bin is
    // below the share, so the other two share 7 (3 each).
    AssemblerBase::downSampleByStart(pile.clips, out, GenomeLoc("chr1", 0, 5), 2, &median, {0, 20}, false);
    std::map<Locus, int> perStart;
    for (const ReadClip& c : out) ++perStart[c.start];
    EXPECT_EQ(perStart, (std::map<Locus, int>{{2, 3}, {3, 3}, {4, 1}}));
    // coverage over [0, 20): 3 at 2, 6 at 3, 7 at 4..11, 4, 1, then zeros
    EXPECT_EQ(median, 4);
    std::vector<ReadClip> again;
    AssemblerBase::downSampleByStart(pile.clips, again, GenomeLoc("chr1", 0, 5), 2, &median, {0, 20}, false);
    EXPECT_EQ(names(again), names(out));

    // More start bins than wanted reads: every bin still gives one read
    // rather than the region losing them all.
    AssemblerBase::downSampleByStart(pile.clips, out, GenomeLoc("chr1", 0, 40), 2, &median, {0, 20}, false);
    perStart.clear();
    for (const ReadClip& c : out) ++perStart[c.start];
    EXPECT_EQ(perStart, (std::map<Locus, int>{{2, 1}, {3, 1}, {4, 1}}));

    // One bin: all reads start at the region's last base; the quota is the target.
    ReadPile late;
    for (int i = 0; i < 9; ++i) late.add(19);
    AssemblerBase::downSampleByStart(late.clips, out, GenomeLoc("chr1", 0, 20), 3, &median, {19, 20}, false);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(median, 3);

    // Mates: both reads of a kept name come back, in input order.
    ReadPile mates;
    for (int i = 0; i < 6; ++i) mates.add(3, "m" + std::to_string(i));
    for (int i = 0; i < 6; ++i) mates.add(9, "m" + std::to_string(i));
    AssemblerBase::downSampleByStart(mates.clips, out, GenomeLoc("chr1", 0, 10), 4, &median, {0, 20}, true);
    ASSERT_EQ(out.size() % 2, 0u);
    ASSERT_FALSE(out.empty());
    const size_t half = out.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        EXPECT_EQ(out[i].start, 3);
        EXPECT_EQ(out[i + half].start, 9);
        EXPECT_STREQ(out[i].read->name, out[i + half].read->name);
    }
}

TEST(LocalAssemblerTest, AppendCigarOpMergesEqualCodes)
{
    const struct {
        const char* before;
        int n, op;
        const char* after;
    } cases[] = {
        {"5S", 3, CIGAR_S, "8S"},
        {"5M", 3, CIGAR_S, "5M3S"},
        {"", 4, CIGAR_S, "4S"},
        {"2S5M", 1, CIGAR_M, "2S6M"},
    };
    for (const auto& c : cases) {
        Cigar cigar = parseCigar(c.before);
        AssemblerBase::appendCigarOp(cigar, c.n, c.op);
        EXPECT_EQ(formatCigar(cigar), c.after) << c.before;
    }
}
