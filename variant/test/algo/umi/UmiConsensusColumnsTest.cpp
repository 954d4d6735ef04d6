/*
 * Checks how a group of reads becomes a consensus alignment and how tandem repeats are marked on
 * it. Small groups built in memory are counted column by column over a half-open reference window,
 * the counts become one operation per column while the window is trimmed, and those operations
 * together with the chosen insertions become a CIGAR. The steps run in that order because each
 * takes the results of the one before. Other tests hand made-up input straight to the trimming,
 * building and repeat functions. The last test builds families from real alignments and compares
 * their consensus with samtools.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

using readstest::RecSpec;

// One read to build. The position is 0-based, so it has to be raised by one wherever the read is
// written as SAM text.
struct ReadSpec {
    std::string name;
    int flag;
    int pos;
    std::string cigar;
    std::string seq = "";    // default: ACGT repeated
    std::string weight = ""; // XZ tag text, none when empty
};

// A group of reads built in memory, with the soft clips of each.
struct Group {
    // Owns the reads that the array below points to. The pointers stay valid when a Group is
    // moved, as happens when a vector of groups grows, because the reads themselves live on the
    // heap.
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
    // Parallel to reads: entry i holds the head and tail clip lengths of read i, so both lists
    // have to be filled in the same pass.
    SoftClipList clips;

    explicit Group(const std::vector<ReadSpec>& specs) {
        for (const ReadSpec& r : specs) {
            RecSpec s;
            s.name = r.name;
            s.flag = r.flag;
            s.pos = r.pos;
            s.cigar = r.cigar;
            s.seq = r.seq;
            readstest::BamPtr b = readstest::makeRecord(s);
            // The length passed for a Z tag includes the terminating zero byte, hence the + 1.
            if (!r.weight.empty()) bam1_aux_append(b.get(), "XZ", 'Z', (int)r.weight.size() + 1, r.weight.c_str());
            owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
            reads.push_back(owned.back().get());
            int head, tail;
            owned.back()->getSoftClips(head, tail);
            clips.emplace_back(head, tail);
        }
    }
};

std::string cigarText(const std::vector<uint32_t>& cigar) { return cigar_array_to_string((int)cigar.size(), cigar.data()); }

// The group's consensus over [start, end): its trimmed window and CIGAR.
struct Consensus {
    // Half-open window. It goes in as the range asked for and comes back narrowed, since the
    // calling step trims undecided or uncovered ends in place.
    int64_t start, end;
    // One byte per reference column of the trimmed window, holding a BAM operation number: 0 for
    // M, 2 for D, 4 for S. Insertions use no reference column, so they are kept apart in chosen.
    std::vector<uint8_t> rawCigar;
    InsertionSet chosen;
    std::vector<uint32_t> cigar;
};

// Runs counting, calling and building in turn. The builder has to get the window as the caller
// left it, because rawCigar starts at the trimmed start and not at the start passed in.
Consensus consensusOf(const Group& g, int64_t start, int64_t end) {
    std::vector<ColumnCount> cols;
    InsertionSupportMap ins;
    g.reads.countColumns(g.clips, start, end, cols, ins);
    Consensus c{start, end, {}, {}, {}};
    call_consensus_ops(g.reads, cols, ins, c.start, c.end, c.rawCigar, c.chosen);
    build_consensus_cigar(c.rawCigar, c.chosen, c.start, c.end, c.cigar);
    return c;
}

// Flags alternate between read 1 (0x41) and read 2 (0x81). With sameName every copy is called "p",
// so two copies look like the mates of one pair; otherwise names restart at r0 on each call, and
// joined lists can repeat a name.
std::vector<ReadSpec> copies(int n, const std::string& cigar, int pos = 100, bool sameName = false) {
    std::vector<ReadSpec> v;
    for (int i = 0; i < n; ++i) v.push_back({sameName ? "p" : "r" + std::to_string(i), i % 2 ? 0x81 : 0x41, pos, cigar});
    return v;
}

std::vector<ReadSpec> concat(std::vector<ReadSpec> a, const std::vector<ReadSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counting adds a read's weight, not 1, to the columns it covers. Column 101 shows it: a gives 1,
// b gives 3 and c gives 1, which makes 5.
TEST(UmiConsensusColumnsTest, CountsWeighMatchesDeletionsClipsAndInsertions) {
    Group g({{"a", 0x41, 100, "2S3M1D2M2I1M"}, {"b", 0x81, 101, "4M", "", "3"}, {"c", 0x41, 99, "1M1I2M1S", "", "0"}});
    std::vector<ColumnCount> cols;
    InsertionSupportMap ins;
    ins[{500, 1}] = {9, 9};  // counts add to what the map holds
    g.reads.countColumns(g.clips, 98, 108, cols, ins);
    ASSERT_EQ(cols.size(), 10u);
    // Columns 98..107: a clips 98-99, M 100-102, D 103, M 104-105, I at 106, M 106;
    // b (weight 3) M 101-104; c (weight "0" counts as 1) M 99, I at 100, M 100-101, clip 102.
    const uint32_t match[] = {0, 1, 2, 5, 4, 3, 4, 1, 1, 0};
    const uint32_t del[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const uint32_t clip[] = {1, 1, 0, 0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(cols[(size_t)i].match, match[i]) << 98 + i;
        EXPECT_EQ(cols[(size_t)i].deletion, del[i]) << 98 + i;
        EXPECT_EQ(cols[(size_t)i].clip, clip[i]) << 98 + i;
    }
    // Checked before the lookups below, because operator[] would add a missing key and hide a
    // wrong count.
    ASSERT_EQ(ins.size(), 3u);
    // An insertion is keyed by the reference position of the base that follows it and by its
    // length: the 2I of read a comes after column 105, so its key is {106, 2}. Flag 0x41 puts it
    // under read1Count.
    EXPECT_EQ(ins[(InsertionKey{106, 2})].read1Count, 1u);
    EXPECT_EQ(ins[(InsertionKey{100, 1})].read1Count, 1u);
    EXPECT_EQ(ins[(InsertionKey{500, 1})].otherCount, 9u);
}

// The weight is the number at the front of the tag text, so "12abc" gives 12. Once the tag name is
// changed to one the read lacks, the weight falls back to 1.
TEST(UmiConsensusColumnsTest, WeightTagIsConfigurable) {
    Group g({{"a", 0x41, 100, "4M", "", "12abc"}});
    EXPECT_EQ(g.reads.weight(g.reads[0]), 12u);
    g.reads.setWeightTag("YZ");
    EXPECT_EQ(g.reads.weight(g.reads[0]), 1u);
}

TEST(UmiConsensusColumnsTest, ConsensusOperations) {
    struct Case {
        const char* what;
        std::vector<ReadSpec> reads;
        int64_t start, end;
        // The window expected after trimming. It equals the input window except where an end
        // column is undecided or has no reads.
        int64_t startAfter, endAfter;
        const char* cigar;
    };
    // The rows sit at the edges of the rules. An insertion held by 3 of 6 reads is written and one
    // held by 2 of 6 is not, but two reads with 2I and one with 1I add up to 3, and the shorter 1I
    // is written. In the inner clip row, columns 105 to 109 hold three clips against two matches
    // and still become M, and columns 110 and 111 are kept on 2 of 5 reads.
    const Case cases[] = {
        {"four reads all M", copies(4, "10M"), 100, 110, 100, 110, "10M"},
        {"a tie goes to M", concat(copies(2, "5M1D4M"), copies(2, "10M")), 100, 110, 100, 110, "10M"},
        {"deletion majority", concat(copies(3, "5M1D4M"), copies(2, "10M")), 100, 110, 100, 110, "5M1D4M"},
        {"pair mode decides a column of 2 of 8", concat(copies(2, "12M", 100, true), copies(6, "10M")), 100, 112,
         100, 112, "12M"},
        {"without pair mode it is undecided and trimmed", concat(copies(2, "12M"), copies(6, "10M")), 100, 112, 100,
         110, "10M"},
        {"insertion 3 of 6", concat(copies(3, "5M2I5M"), copies(3, "10M")), 100, 110, 100, 110, "5M2I5M"},
        {"insertion 2 of 6", concat(copies(2, "5M2I5M"), copies(4, "10M")), 100, 110, 100, 110, "10M"},
        {"2 of 6 moves to a shorter one", concat(concat(copies(2, "5M2I5M"), copies(1, "5M1I5M")), copies(3, "10M")),
         100, 110, 100, 110, "5M1I5M"},
        {"leading clips stay clips", copies(4, "2S8M", 102), 100, 110, 100, 110, "2S8M"},
        {"an inner clip column follows its match", concat(copies(3, "5M5S"), copies(2, "12M")), 100, 112, 100, 112,
         "12M"},
        {"an uncovered end is trimmed", copies(4, "6M", 102), 100, 110, 102, 108, "6M"},
    };
    for (const Case& c : cases) {
        Group g(c.reads);
        Consensus k = consensusOf(g, c.start, c.end);
        EXPECT_EQ(k.start, c.startAfter) << c.what;
        EXPECT_EQ(k.end, c.endAfter) << c.what;
        // The operations have to shrink together with the window, one byte per remaining column;
        // otherwise the builder would place them on the wrong positions.
        EXPECT_EQ((int64_t)k.rawCigar.size(), k.end - k.start) << c.what;
        EXPECT_EQ(cigarText(k.cigar), c.cigar) << c.what;
    }
}

// Column counts are set by hand here, so the group does not have to agree with them. Columns 100
// and 101 hold deletions alone and are cut from the front.
TEST(UmiConsensusColumnsTest, LeadingDeletionsAreTrimmed) {
    std::vector<ColumnCount> cols(8);
    cols[0].deletion = cols[1].deletion = 4;
    for (size_t i = 2; i < 8; ++i) cols[i].match = 4;
    // Five deletions against four matches make column 105 a deletion. It lies inside the window,
    // so trimming has to leave it.
    cols[5].deletion = 5;
    Group g(copies(4, "10M"));
    InsertionSupportMap ins;
    int64_t start = 100, end = 108;
    std::vector<uint8_t> raw;
    InsertionSet chosen;
    call_consensus_ops(g.reads, cols, ins, start, end, raw, chosen);
    EXPECT_EQ(start, 102);
    EXPECT_EQ(end, 108);
    // Index 3 is column 105, counted from the new start 102.
    EXPECT_EQ(raw, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0}));
    std::vector<uint32_t> cigar;
    build_consensus_cigar(raw, chosen, start, end, cigar);
    EXPECT_EQ(cigarText(cigar), "3M1D2M");
}

TEST(UmiConsensusColumnsTest, TrimAndBuild) {
    struct Case {
        std::vector<uint8_t> raw;
        // The operation to strip from both ends. Equal values between other operations stay: {0,
        // 2, 0} is unchanged for 2, while {2, 2, 2} loses everything and ends as the empty window
        // [10, 10).
        uint8_t value;
        int64_t start, end;
        std::vector<uint8_t> rawAfter;
        int64_t startAfter, endAfter;
    };
    const Case cases[] = {
        {{255, 0, 2, 255}, 255, 10, 14, {0, 2}, 11, 13},
        {{2, 2, 2}, 2, 10, 13, {}, 10, 10},
        {{0, 2, 0}, 2, 10, 13, {0, 2, 0}, 10, 13},
    };
    for (const Case& c : cases) {
        // Trimming edits the vector and both bounds in place, so it works on copies of the
        // constant case.
        std::vector<uint8_t> raw = c.raw;
        int64_t start = c.start, end = c.end;
        trim_consensus_ops(start, end, raw, c.value);
        EXPECT_EQ(raw, c.rawAfter);
        EXPECT_EQ(std::make_pair(start, end), std::make_pair(c.startAfter, c.endAfter));
    }
    std::vector<uint8_t> raw{0, 0, 0};
    std::vector<uint32_t> cigar;
    // The window starts at 10 and the insertion sits before column 11, so one M is written, then
    // 2I, then the M of columns 11 and 12.
    build_consensus_cigar(raw, InsertionSet{{11, 2}}, 10, 13, cigar);
    EXPECT_EQ(cigarText(cigar), "1M2I2M");
    cigar.clear();
    // Of several chosen at one position the shortest is written.
    build_consensus_cigar({4, 0, 0, 2, 0}, InsertionSet{{11, 3}, {11, 1}, {13, 2}}, 10, 15, cigar);
    // Column 10 gives 1S, the 1I comes before column 11, columns 11 and 12 give 2M, the 2I comes
    // before column 13, and columns 13 and 14 give 1D and 1M. An insertion may thus stand next to
    // a clip or a deletion.
    EXPECT_EQ(cigarText(cigar), "1S1I2M2I1D1M");
    struct Built {
        std::vector<uint8_t> raw;
        InsertionSet chosen;
        int64_t start, end;
        const char* cigar;
    };
    // In the first row {12, 2} and {14, 1} split five M columns into 2, 2 and 1. In the second,
    // {13, 4} lies at the exclusive end and is left out. The last rows show that both limits
    // count: end 12 cuts four operations down to 2M, while end 20 with three operations stops
    // after 2M1D.
    const Built built[] = {
        // Insertions before the window are not written; two inside are.
        {{0, 0, 0, 0, 0}, {{5, 1}, {12, 2}, {14, 1}}, 10, 15, "2M2I2M1I1M"},
        {{0, 0, 0}, {{1, 1}, {13, 4}}, 10, 13, "3M"},
        // A clipped window that begins before 0.
        {{4, 4, 0, 0}, {{1, 1}}, -2, 2, "2S1M1I1M"},
        // No insertion: runs alone, cut at the window's end.
        {{4, 4, 0, 0, 2, 0}, {}, 10, 16, "2S2M1D1M"},
        {{0, 0, 2, 2}, {}, 10, 12, "2M"},
        {{0, 0, 2}, {}, 10, 20, "2M1D"},
        {{0, 0}, {}, 10, 10, ""},
    };
    for (const Built& b : built) {
        cigar.clear();
        build_consensus_cigar(b.raw, b.chosen, b.start, b.end, cigar);
        EXPECT_EQ(cigarText(cigar), b.cigar) << b.start;
    }
}

// Rotations of a unit share one category, since a repeat can be read from any of its bases. The
// listed values agree with taking the unit as base-4 digits A=1, C=2, G=3, T=4 and keeping the
// smallest rotation: CA gives 9 and AC gives 6, so both are 6. A unit with N gives 0.
TEST(UmiConsensusColumnsTest, RepeatCategories) {
    struct Case {
        const char* unit;
        int category;
    };
    const Case cases[] = {{"A", 1}, {"T", 4}, {"N", 0}, {"CA", 6}, {"AC", 6}, {"TT", 20}, {"GT", 16},
                          {"ACG", 27}, {"CGA", 27}, {"GAC", 27}, {"ANA", 0}, {"AAA", 21}, {"TTT", 84}};
    for (const Case& c : cases)
        EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory(c.unit, (int)strlen(c.unit)), c.category) << c.unit;
    // Units of 1 to 3 bases are accepted above; lengths 4 and 0 have to throw instead of returning
    // a number.
    EXPECT_THROW(UMI_RepeatingPatternCategory::getCategory("ACGT", 4), RuntimeError);
    EXPECT_THROW(UMI_RepeatingPatternCategory::getCategory("", 0), RuntimeError);
}

TEST(UmiConsensusColumnsTest, TandemRepeatScan) {
    struct Case {
        const char* seq;
        // minSpan is the shortest run in bases that gets marked, and k is the unit length. Ten
        // bases of AC pass at minSpan 10 and fail at 12.
        int minSpan, k;
        int marked;
        std::vector<uint8_t> marks;
    };
    const std::vector<uint8_t> none(10, 0);
    // A run of A is left alone at k 2, because its unit is really one base long, and is marked at
    // k 1. In the GAC row three full copies cover 9 bases and the following GA continues the unit,
    // which makes 11 marked bases before the T.
    const Case cases[] = {
        {"ACACACACAC", 10, 2, 10, std::vector<uint8_t>(10, 6)},
        {"ACACACACAC", 12, 2, 0, none},
        {"AAAAAAAA", 5, 2, 0, std::vector<uint8_t>(8, 0)},
        {"AAAAAAAA", 5, 1, 8, std::vector<uint8_t>(8, 1)},
        // The bases after the last full copy that continue the unit are marked too.
        {"GACGACGACGAT", 7, 3, 11, {27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 0}},
        // A second copy ending at the end of the sequence opens a run.
        {"TTGAGA", 3, 2, 4, {0, 0, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        const int n = (int)strlen(c.seq);
        std::vector<uint8_t> marks((size_t)n, 0);
        EXPECT_EQ(scan_tandem_repeats(c.seq, n, marks.data(), c.minSpan, c.k), c.marked) << c.seq << " " << c.k;
        EXPECT_EQ(marks, c.marks) << c.seq << " " << c.k;
    }
    // Shorter units first; set bytes keep their value.
    const char* seq = "AAAAAACACACACA";
    std::vector<uint8_t> marks(14, 0);
    // Units of one base mark the first six A with 1. The AC run found next begins at the sixth A,
    // which keeps its 1, so eight more bases get 6 and the total is 14.
    EXPECT_EQ(mark_tandem_repeats(seq, 14, marks.data(), 5, 2), 14);
    EXPECT_EQ(marks, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 6, 6, 6, 6, 6, 6, 6, 6}));
}

TEST(UmiConsensusColumnsTest, RepeatMarksOfAGroup) {
    // Reads sharing one alignment: marks on read offsets.
    Group same({{"a", 0x41, 100, "10M", "GGACACACAC"}, {"b", 0x81, 100, "10M", "TTTTTCGTCG"}});
    std::vector<uint8_t> marks;
    EXPECT_EQ(same.reads.markRepeats(marks, 5, 2), 10);
    // Read b has T at offsets 0 to 4 and read a has the AC repeat at 2 to 9. At offsets 0 and 1
    // the mark of b alone is enough; where the two overlap, 6 is expected over 4. The CGTCG tail
    // of b gets no mark, as units stop at 2 bases here.
    EXPECT_EQ(marks, (std::vector<uint8_t>{4, 4, 6, 6, 6, 6, 6, 6, 6, 6}));

    // Projected through the consensus alignment: an insertion and clips.
    Group g({{"a", 0x41, 100, "3M2I5M", "ACACACACAC"},
             {"b", 0x81, 100, "3M2I5M", "ACACACACAC"},
             {"c", 0x41, 100, "3M2I5M", "GATTCAGCTA"}});
    Consensus k = consensusOf(g, 100, 108);
    ASSERT_EQ(cigarText(k.cigar), "3M2I5M");
    std::vector<unsigned char> cm;
    // The marks run over 10 consensus bases, the 8 reference columns plus the 2 inserted ones. Two
    // of the three reads carry the repeat, which is enough to mark every base although read c has
    // none.
    EXPECT_EQ(mark_reads_common_repeating(g.reads, g.clips, k.start, k.end, 10, k.rawCigar, k.cigar, cm, 10, 2), 10);
    EXPECT_EQ(cm, std::vector<unsigned char>(10, 6));

    Group clipped({{"a", 0x41, 102, "4S6M", "AAAAAACGTC"}, {"b", 0x81, 102, "4S6M", "AAAAAACGTC"}});
    k = consensusOf(clipped, 98, 108);
    ASSERT_EQ(cigarText(k.cigar), "4S6M");
    EXPECT_EQ(mark_reads_common_repeating(clipped.reads, clipped.clips, k.start, k.end, 10, k.rawCigar, k.cigar, cm,
                                          5, 1),
              6);
    // The run of six A crosses from the four clipped bases into the first two aligned ones, so
    // clipped bases count toward the span and are marked too.
    EXPECT_EQ(cm, (std::vector<unsigned char>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
}

// A seed read of D1 with an indel well inside its aligned part.
struct Seed {
    int tid, pos;
    std::string cigar, seq;
};

// Walks the BAM in file order and keeps up to want reads. If the file can't be opened the list
// stays empty, and the caller's check on the number of seeds fails the test.
std::vector<Seed> indelSeeds(int want) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create((std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam").c_str(), nullptr, 0));
    std::vector<Seed> seeds;
    bam1_t* b = nullptr;
    int lastTid = -1, lastPos = -100000;
    while (h && (int)seeds.size() < want && h->bam_read1(b) > 0) {
        // Skips unmapped, secondary, supplementary and duplicate records.
        if (b->core.flag & (0x4 | 0x100 | 0x800 | 0x400)) continue;
        // Keeps seeds on one contig at least 2000 bases apart, so that reads of neighbouring
        // families are not piled onto the same columns when samtools reads them all from one BAM.
        if (b->core.tid == lastTid && b->core.pos < lastPos + 2000) continue;
        const uint32_t* c = bam1_cigar(b);
        const int n = b->core.n_cigar;
        bool indel = false, plain = true;
        int firstM = -1, lastM = -1;
        for (int i = 0; i < n; ++i) {
            const int op = (int)(c[i] & 0xf);
            indel |= op == BAM_CINS || op == BAM_CDEL;
            plain &= op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CSOFT_CLIP;
            if (op == BAM_CMATCH) {
                if (firstM < 0) firstM = i;
                lastM = i;
            }
        }
        // An indel has to have M on both sides. A CIGAR with an insertion next to a deletion or to
        // a clip is rejected.
        for (int i = 0; i < n; ++i) {
            const int op = (int)(c[i] & 0xf);
            if ((op == BAM_CINS || op == BAM_CDEL) &&
                (i == 0 || i + 1 == n || (c[i - 1] & 0xf) != BAM_CMATCH || (c[i + 1] & 0xf) != BAM_CMATCH))
                plain = false;
        }
        // The outer M runs need at least 12 bases. That keeps the seed's own indels away from the
        // ends and leaves variantOf room to split the first run.
        if (!indel || !plain || firstM < 0 || (c[firstM] >> 4) < 12 || (c[lastM] >> 4) < 12) continue;
        Seed s{b->core.tid, (int)b->core.pos, cigar_array_to_string(n, c), std::string((size_t)b->core.l_qseq, ' ')};
        nt16_decode(b->core.l_qseq, bam1_seq(b), &s.seq[0]);
        seeds.push_back(s);
        lastTid = s.tid;
        lastPos = s.pos;
    }
    bam1_destroy(b);
    return seeds;
}

// The seed with one more event in the middle of its first M run: a 1-base
// deletion (bases shift left) or a 2-base insertion.
ReadSpec variantOf(const Seed& s, const std::string& name, bool deletion) {
    std::vector<uint32_t> c = readstest::parseCigar(s.cigar);
    std::string seq = s.seq, cig;
    // Offset in the read of the operation at hand, needed to edit the bases at the same place as
    // the CIGAR.
    int q = 0;
    bool done = false;
    for (uint32_t w : c) {
        const int op = (int)(w & 0xf), l = (int)(w >> 4);
        if (op == BAM_CMATCH && !done) {
            const int h = l / 2;
            if (deletion) {
                // The three parts still span l reference bases: 12M becomes 6M1D5M, while the read
                // loses one base. The 2-base insertion turns the same run into 6M2I6M and
                // lengthens the read by two.
                cig += std::to_string(h) + "M1D" + std::to_string(l - h - 1) + "M";
                seq.erase((size_t)(q + h), 1);
            } else {
                cig += std::to_string(h) + "M2I" + std::to_string(l - h) + "M";
                seq.insert((size_t)(q + h), "GT");
                q += 2;
            }
            done = true;
        } else {
            cig += std::to_string(l) + "MIDNSHP=XB"[op];
        }
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP) q += l;
    }
    return {name, 0, s.pos, cig, seq};
}

TEST(UmiConsensusColumnsTest, ConsensusMatchesSamtoolsOnFamiliesFromD1) {
    const std::string d1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
    const std::vector<Seed> seeds = indelSeeds(24);
    ASSERT_GE(seeds.size(), 12u);
    std::vector<std::string> contigs;
    // The SAM text starts with the header of D1, so contig names and their order match the tid
    // values of the seeds.
    std::string sam = testutil::peer("samtools view -H " + testutil::shellQuote(d1));
    for (const std::string& l : testutil::lines(sam))
        if (l.rfind("@SQ\t", 0) == 0) contigs.push_back(l.substr(l.find("SN:") + 3, l.find('\t', l.find("SN:")) - l.find("SN:") - 3));
    // Half the families are copies of their seed; the others add one read
    // with an extra deletion and one with an extra insertion, so every
    // column keeps a clear majority.
    std::vector<Group> families;
    for (size_t f = 0; f < seeds.size(); ++f) {
        const Seed& s = seeds[f];
        std::vector<ReadSpec> specs;
        for (int k = 0; k < 5; ++k) specs.push_back({"f" + std::to_string(f) + "c" + std::to_string(k), 0, s.pos, s.cigar, s.seq});
        // In odd families each extra event is carried by one read of seven, too few to change the
        // consensus away from the seed.
        if (f % 2) {
            specs.push_back(variantOf(s, "f" + std::to_string(f) + "d", true));
            specs.push_back(variantOf(s, "f" + std::to_string(f) + "i", false));
        }
        families.emplace_back(specs);
        // ReadSpec has no contig, so it is set on the finished reads to match the SAM lines
        // written below.
        for (auto& r : families.back().owned) r->tid = s.tid;
        for (const ReadSpec& r : specs)
            sam += r.name + "\t0\t" + contigs[(size_t)s.tid] + "\t" + std::to_string(r.pos + 1) + "\t60\t" + r.cigar +
                   "\t*\t0\t0\t" + r.seq + "\t" + std::string(r.seq.size(), '?') + "\n";
    }
    testutil::TempDir dir("umicons");
    testutil::writeFile(dir / "fam.sam", sam);
    // The region queries below need a coordinate-sorted file with an index.
    testutil::peer("samtools sort -o " + testutil::shellQuote(dir / "fam.bam") + " " +
                       testutil::shellQuote(dir / "fam.sam") + " && samtools index " + testutil::shellQuote(dir / "fam.bam"),
                   true);
    int withEvents = 0;
    for (size_t f = 0; f < seeds.size(); ++f) {
        const Seed& s = seeds[f];
        UMI_MODEL::DatumWithReads d(nullptr, families[f].reads);
        d.prepare();
        const std::string ours = cigarText(d.cigar);
        // The seed's alignment wins in every family.
        EXPECT_EQ(ours, s.cigar) << "family " << f;
        // Our consensus laid out as the peer prints it: the seed's bases on
        // M columns and chosen insertions, '*' on deleted columns; clip
        // columns lie outside the peer's region.
        std::string want;
        // r is the reference position and q the offset in the seed's bases; first and last will
        // enclose the M and D columns, which is the region to ask samtools for.
        int64_t r = d.start, first = -1, last = -1;
        int q = 0;
        for (uint32_t w : d.cigar) {
            const int op = (int)(w & 0xf), l = (int)(w >> 4);
            if (op == BAM_CMATCH || op == BAM_CINS) want += s.seq.substr((size_t)q, (size_t)l);
            if (op == BAM_CDEL) want += std::string((size_t)l, '*');
            if (op == BAM_CMATCH || op == BAM_CDEL) {
                if (first < 0) first = r;
                last = r + l - 1;
            }
            // Soft clips move r as well, because the window keeps a column for each clipped base:
            // a seed 2S8M has d.start two before its first aligned base.
            if (op != BAM_CINS) r += l;
            if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP) q += l;
        }
        // samtools regions are 1-based and include both ends, so first and last are each raised by
        // one.
        const std::string region = contigs[(size_t)s.tid] + ":" + std::to_string(first + 1) + "-" + std::to_string(last + 1);
        // The answer is FASTA and may be wrapped, so the sequence lines are joined and the header
        // line is dropped.
        std::string got;
        for (const std::string& l : testutil::lines(testutil::peer(
                 "samtools consensus -m simple -a --show-ins yes --show-del yes -r " + region + " " +
                 testutil::shellQuote(dir / "fam.bam"))))
            if (!l.empty() && l[0] != '>') got += l;
        EXPECT_EQ(got, want) << "family " << f << " " << region << " " << ours;
        withEvents += ours.find_first_of("ID") != std::string::npos;
    }
    // Every seed has an indel, so each family's consensus has to show one; this guards against a
    // comparison made of plain matches.
    EXPECT_EQ(withEvents, (int)seeds.size());
}

} // namespace
