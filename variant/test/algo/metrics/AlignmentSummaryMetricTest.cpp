// The alignment summary metric on reads built in memory: the per-base,
// adapter, chimera, bad-cycle and median rules, the pairing categories, and
// the per-read scratch that must not allocate once warm.

#include "algo/metrics/AlignmentStat.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "AllocCounter.h"
#include "MetricsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace alignmentsummarymetrictest {


namespace {

using metricstest::read;
using readstest::RecSpec;

typedef MultiCategroyAlignmentSummaryMetricBuilder::Metric Multi;

// Metrics are given the address of builder.settings, so each test declares its fixture before its
// metrics and thereby keeps the settings alive longer than they are.
struct Fixture {
    // The 100000 is the insert size limit that the Chimeras cases probe from both sides: 100000
    // passes and 100001 counts as a chimera.
    explicit Fixture(bool conversion = false, std::vector<std::string> adapters = AlignmentStat::defaultAdapters())
        : builder(adapters, true, 100000, conversion) {}
    // One read evaluated alone and finalized.
    AlignmentSummaryMetric one(const BAMRead& r, const std::string& window, Locus start) {
        // A new metric for each call, so the counts returned come from this read alone. The window
        // holds reference bases, its first byte being the one at start.
        AlignmentSummaryMetric m(&builder.settings);
        m.handleRead(&r, window, start);
        m.finalize();
        return m;
    }
    AlignmentSummaryMetricBuilder builder;
};

// Qualities, tags and mate fields are left at the RecSpec defaults; a test that depends on them
// sets them afterwards. The default mapq of 60 makes an aligned read count as high quality.
RecSpec spec(int flag, int pos, const std::string& cigar, const std::string& seq, int mapq = 60) {
    RecSpec s;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.seq = seq;
    s.mapq = mapq;
    return s;
}

}  // namespace

// Each case changes one property of a 10-base read at position 100. The last one traces the CIGAR
// walk: 2S is skipped, 3M, 2M and 2M give 7 aligned bases, and 1I and 2D give 2 indels, because
// events are counted and not their lengths.
TEST(AlignmentSummaryMetric, PerBaseRules) {
    // Reference ACGTACGTAC at 100..109.
    const std::string window = "ACGTACGTAC";
    struct Case {
        const char* what;
        int flag;
        const char* cigar;
        const char* seq;
        int mapq;
        bool conversion;
        // mismatchBases and hqErrorBases are the bases eligible for the error counts. They can be
        // lower than the aligned bases: under conversion a C>T on a forward read is neither a
        // match nor a mismatch, which leaves 9 of 10.
        int64_t aligned, hqAligned, mismatches, mismatchBases, hqErrorBases, indels;
        // With a single read the median is that read's own high-quality mismatch count, so it is 0
        // for the mapq 19 case although that read has one mismatch.
        double median;
    } cases[] = {
        {"all match", 0, "10M", "ACGTACGTAC", 60, false, 10, 10, 0, 10, 10, 0, 0},
        {"forward C>T is a mismatch", 0, "10M", "ATGTACGTAC", 60, false, 10, 10, 1, 10, 10, 0, 1},
        {"reverse G>A is a mismatch", 0x10, "10M", "ACATACGTAC", 60, false, 10, 10, 1, 10, 10, 0, 1},
        {"forward C>T under conversion", 0, "10M", "ATGTACGTAC", 60, true, 10, 10, 0, 9, 9, 0, 0},
        {"reverse G>A under conversion", 0x10, "10M", "ACATACGTAC", 60, true, 10, 10, 0, 9, 9, 0, 0},
        {"lower case matches", 0, "10M", "acgtacgtac", 60, false, 10, 10, 0, 10, 10, 0, 0},
        {"N against a base", 0, "10M", "NCGTACGTAC", 60, false, 10, 10, 1, 10, 10, 0, 1},
        {"low mapq: no HQ counts", 0, "10M", "ATGTACGTAC", 19, false, 10, 0, 1, 10, 0, 0, 0},
        {"soft clips, insertion, deletion", 0, "2S3M1I2M2D2M", "TTACGATATA", 60, false, 7, 7, 0, 7, 7, 2, 0},
    };
    for (const Case& c : cases) {
        Fixture f(c.conversion);
        std::unique_ptr<BAMRead> r = read(spec(c.flag, 100, c.cigar, c.seq, c.mapq));
        AlignmentSummaryMetric m = f.one(*r, window, 100);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m.PF_ALIGNED_BASES, c.aligned);
        EXPECT_EQ(m.PF_HQ_ALIGNED_BASES, c.hqAligned);
        EXPECT_EQ(m.mismatches, c.mismatches);
        EXPECT_EQ(m.mismatchBases, c.mismatchBases);
        EXPECT_EQ(m.hqErrorBases, c.hqErrorBases);
        EXPECT_EQ(m.indels, c.indels);
        EXPECT_DOUBLE_EQ(m.PF_HQ_MEDIAN_MISMATCHES, c.median);
    }
}

TEST(AlignmentSummaryMetric, WalkStopsAtTheWindowAndNulNeverMatches) {
    Fixture f;
    std::unique_ptr<BAMRead> r = read(spec(0, 100, "10M", "ACGTACGTAC"));
    // A window of 6 bytes, the last two NUL (no reference read there).
    AlignmentSummaryMetric m = f.one(*r, std::string("ACGT\0\0", 6), 100);
    // The 10M block is cut at the end of the window, so the last 4 bases are not counted as
    // aligned.
    EXPECT_EQ(m.PF_ALIGNED_BASES, 6);
    // Read bases 5 and 6, A and C, face the NUL bytes. They still count as aligned, but as
    // mismatches.
    EXPECT_EQ(m.mismatches, 2);
}

TEST(AlignmentSummaryMetric, QualitiesAndReadsWithoutThem) {
    Fixture f;
    RecSpec s = spec(0, 100, "4M", "ACGT");
    // The limit of 20 is inclusive: 20 and 40 count, 19 and 2 do not.
    s.qual = {19, 20, 40, 2};
    AlignmentSummaryMetric m = f.one(*read(s), "ACGT", 100);
    EXPECT_EQ(m.PF_HQ_ALIGNED_Q20_BASES, 2);
    // BAM stores 0xff in the quality bytes when a read has no qualities. Taken as the number 255
    // it would pass the limit of 20, so these bases must count as high-quality aligned bases but
    // not as Q20 bases.
    s.qual = {0xff, 0xff, 0xff, 0xff};
    m = f.one(*read(s), "ACGT", 100);
    EXPECT_EQ(m.PF_HQ_ALIGNED_BASES, 4);
    EXPECT_EQ(m.PF_HQ_ALIGNED_Q20_BASES, 0);
}

TEST(AlignmentSummaryMetric, AdapterKmers) {
    std::vector<std::string> kmers;
    // 17 bases: two windows, each with its reverse complement.
    AlignmentSummaryMetricBuilder::makeKmers({"AAAAAAAAAAAAAAAAC"}, kmers);
    // A 17-base adapter has 17 - 16 + 1 = 2 windows. The list comes back sorted, with the reverse
    // complements mixed in.
    EXPECT_EQ(kmers, (std::vector<std::string>{"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAC", "GTTTTTTTTTTTTTTT",
                                               "TTTTTTTTTTTTTTTT"}));
    // Two Ns in a window: none; one N: kept, complemented to N; short: none.
    AlignmentSummaryMetricBuilder::makeKmers({"ACGTACGTACGTACNN", "ACGTACGTACGTACGN", "ACGT"}, kmers);
    // The k-mers of the first call are gone, so makeKmers replaces the contents of the vector and
    // does not append to it.
    EXPECT_EQ(kmers, (std::vector<std::string>{"ACGTACGTACGTACGN", "NCGTACGTACGTACGT"}));
    // The index adapter of the default list (8 Ns) adds only windows with at most one N.
    AlignmentSummaryMetricBuilder::makeKmers(AlignmentStat::defaultAdapters(), kmers);
    for (const std::string& k : kmers) {
        EXPECT_EQ(k.size(), 16u);
        EXPECT_LE(std::count(k.begin(), k.end(), 'N'), 1) << k;
    }
}

// A read counts when its first 16 bases match an adapter k-mer with at most one mismatch. The
// third case shows that bases after those 16 do not matter: it has one changed base and a GGGG
// tail.
TEST(AlignmentSummaryMetric, AdapterReads) {
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    struct Case {
        std::string seq;
        int flag;
        int64_t adapters;
    } cases[] = {
        {adapter.substr(0, 15), 0x4, 0},                   // 15 bases: never
        {adapter.substr(0, 16), 0x4, 1},                   // exact
        {"T" + adapter.substr(1, 15) + "GGGG", 0x4, 1},    // one mismatch
        {"TT" + adapter.substr(2, 14), 0x4, 0},            // two mismatches
        {adapter.substr(0, 16), 0x4 | 0x200, 0},           // failed: not a PF read
        {adapter.substr(0, 16), 0, 0},                     // aligned reads are not looked at
    };
    for (const Case& c : cases) {
        Fixture f;
        // An aligned read gets a CIGAR covering its whole sequence, such as 16M, while an unmapped
        // one gets "*" on the next line.
        RecSpec s = spec(c.flag, 100, (c.flag & 4) ? "" : std::to_string(c.seq.size()) + "M", c.seq);
        if (c.flag & 4) s.cigar = "*";
        std::unique_ptr<BAMRead> r = read(s);
        // The window is as long as the read, so the walk over the aligned case has a reference
        // byte for each base. Its mismatches have no bearing on the adapter count.
        AlignmentSummaryMetric m = f.one(*r, std::string(c.seq.size(), 'A'), 100);
        EXPECT_EQ(m.adapterReads, c.adapters) << c.seq;
    }
    // An adapter list given as '' leaves none.
    Fixture none(false, {});
    RecSpec s = spec(0x4, 100, "*", adapter.substr(0, 16));
    EXPECT_EQ(none.one(*read(s), "", 100).adapterReads, 0);
}

// A read must first be a candidate; then one sign of a chimera is enough. The mapq limit of 20
// applies to unpaired reads, and to both mates when an MQ tag is present; a paired read without
// that tag is a candidate even at mapq 0.
TEST(AlignmentSummaryMetric, Chimeras) {
    struct Case {
        const char* what;
        // The two reverse cases turn on mpos. The read covers 100 to 109, so a mate starting at
        // 110 lies wholly beyond it and makes a chimera, while a mate at 105 overlaps it and does
        // not.
        int flag, mapq, mtid, mpos, isize;
        std::vector<std::string> tags;
        int64_t candidates, chimeras;
    } cases[] = {
        {"proper pair, insert 100000", 0x1 | 0x20, 60, 0, 200, 100000, {}, 1, 0},
        {"insert 100001", 0x1 | 0x20, 60, 0, 200, 100001, {}, 1, 1},
        {"insert -100001", 0x1 | 0x20, 60, 0, 200, -100001, {}, 1, 1},
        {"other contig", 0x1 | 0x20, 60, 1, 200, 0, {}, 1, 1},
        {"same strand", 0x1, 60, 0, 200, 200, {}, 1, 1},
        {"supplementary alignment", 0x1 | 0x20, 60, 0, 200, 200, {"SA:Z:c1,5,+,10M,60,0;"}, 1, 1},
        {"forward read, negative insert", 0x1 | 0x20, 60, 0, 50, -60, {}, 1, 1},
        {"reverse read ending at the mate", 0x1 | 0x10, 60, 0, 110, -10, {}, 1, 1},
        {"reverse read past the mate", 0x1 | 0x10, 60, 0, 105, -10, {}, 1, 0},
        {"no MQ tag, mapq 0", 0x1 | 0x20, 0, 0, 200, 100001, {}, 1, 1},
        {"MQ tag, own mapq 19", 0x1 | 0x20, 19, 0, 200, 100001, {"MQ:i:60"}, 0, 0},
        {"MQ tag 19", 0x1 | 0x20, 60, 0, 200, 100001, {"MQ:i:19"}, 0, 0},
        {"MQ tag, both 20", 0x1 | 0x20, 20, 0, 200, 100001, {"MQ:i:20"}, 1, 1},
        {"mate unmapped, SA", 0x1 | 0x8, 20, 0, 100, 0, {"SA:Z:x"}, 1, 1},
        {"unpaired, mapq 19", 0, 19, -1, -1, 0, {"SA:Z:x"}, 0, 0},
        {"unpaired, mapq 20", 0, 20, -1, -1, 0, {}, 1, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Position, CIGAR and bases are the same in all cases, so the outcome depends on the flag,
        // mapq, mate fields and tags alone.
        RecSpec s = spec(c.flag, 100, "10M", "ACGTACGTAC", c.mapq);
        s.mtid = c.mtid;
        s.mpos = c.mpos;
        s.isize = c.isize;
        AlignmentSummaryMetric m = f.one(*read(s, c.tags), "ACGTACGTAC", 100);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m.chimeraCandidates, c.candidates);
        EXPECT_EQ(m.chimeras, c.chimeras);
    }
}

TEST(AlignmentSummaryMetric, BadCyclesAtEightyPercent) {
    // n reads of which k have a no-call at cycle 1 (unmapped reads count
    // their no-calls over the whole read).
    auto badCycles = [](int n, int k) {
        Fixture f;
        AlignmentSummaryMetric total(&f.builder.settings);
        for (int i = 0; i < n; i++) {
            RecSpec s = spec(0x4, 100, "*", i < k ? "NACGT" : "AACGT");
            // The read is a temporary destroyed at the end of this statement, so handleRead must
            // take what it needs during the call and keep no pointer to the read.
            total.handleRead(read(s).get(), "", 100);
        }
        total.finalize();
        return total.BAD_CYCLES;
    };
    // 4 of 5 is exactly 80 percent and already counts as bad, so the limit is inclusive. The 80
    // and 79 of 100 below pin the same limit one read apart.
    EXPECT_EQ(badCycles(5, 4), 1);
    EXPECT_EQ(badCycles(100, 80), 1);
    EXPECT_EQ(badCycles(100, 79), 0);
    // Reverse reads: the last stored base is cycle 1.
    Fixture f;
    AlignmentSummaryMetric m = f.one(*read(spec(0x4 | 0x10, 100, "*", "ACGN")), "", 100);
    // cycleCounts is indexed by the cycle number itself, counted from 1, so cycle 1 needs a size
    // of at least 2. The assertion guards the access that follows.
    ASSERT_GE(m.cycleCounts.size(), 2u);
    EXPECT_EQ(m.cycleCounts[1], 1);
}

TEST(AlignmentSummaryMetric, MedianOfMismatches) {
    Fixture f;
    AlignmentSummaryMetric total(&f.builder.settings);
    // 1 and 4 high-quality mismatches.
    total.handleRead(read(spec(0, 100, "8M", "TCGTACGT")).get(), "ACGTACGT", 100);
    total.handleRead(read(spec(0, 100, "8M", "TTTAACGT")).get(), "ACGTACGT", 100);
    // A copy is finalized so that the running total can go on taking reads before its own
    // finalize.
    AlignmentSummaryMetric two = total;
    two.finalize();
    // The two counts are 1 and 4; with an even number of reads the median is the mean of the
    // middle two, (1 + 4) / 2 = 2.5.
    EXPECT_DOUBLE_EQ(two.PF_HQ_MEDIAN_MISMATCHES, 2.5);
    // 1 + 4 mismatches over 2 x 8 high-quality bases.
    EXPECT_DOUBLE_EQ(two.PF_HQ_ERROR_RATE, 5.0 / 16);
    // A low-mapq read adds a 0 and pulls the median down.
    total.handleRead(read(spec(0, 100, "8M", "TTTAACGT", 5)).get(), "ACGTACGT", 100);
    total.finalize();
    // The values are now 0, 1 and 4. The low-mapq read has 4 mismatches, but none of them is a
    // high-quality one, so it enters as 0.
    EXPECT_DOUBLE_EQ(total.PF_HQ_MEDIAN_MISMATCHES, 1);
}

TEST(AlignmentSummaryMetric, ReadKinds) {
    Fixture f;
    AlignmentSummaryMetric m(&f.builder.settings);
    // Secondary (0x100) and supplementary (0x800) records are left out even of TOTAL_READS, so a
    // read with several alignments is not counted again.
    m.handleRead(read(spec(0x100, 100, "4M", "ACGT")).get(), "ACGT", 100);
    m.handleRead(read(spec(0x800, 100, "4M", "ACGT")).get(), "ACGT", 100);
    EXPECT_EQ(m.TOTAL_READS, 0);
    // Every read failed: PF values stay 0, the length still counts.
    m.handleRead(read(spec(0x200, 100, "4M", "ACGT")).get(), "ACGT", 100);
    m.handleRead(read(spec(0x204, 100, "*", "ACGTAC")).get(), "ACGT", 100);
    m.finalize();
    EXPECT_EQ(m.TOTAL_READS, 2);
    EXPECT_EQ(m.PF_READS, 0);
    EXPECT_EQ(m.PCT_PF_READS, 0);
    // With no PF reads the divisor is zero, and the result must be 0 and not NaN, which would fail
    // this comparison.
    EXPECT_EQ(m.PCT_ADAPTER, 0);
    // The failed reads have 4 and 6 bases, so the mean is 10 / 2 = 5.
    EXPECT_DOUBLE_EQ(m.MEAN_READ_LENGTH, 5);

    AlignmentSummaryMetric n(&f.builder.settings);
    // An XN tag of 1 marks a noise read; the next read shows that a value of 2 does not.
    n.handleRead(read(spec(0x4, 100, "*", "ACGT"), {"XN:i:1"}).get(), "ACGT", 100);
    n.handleRead(read(spec(0x1 | 0x40 | 0x20, 100, "4M", "ACGT"), {"XN:i:2"}).get(), "ACGT", 100);
    // This read is aligned but its mate is unmapped (0x8), so it adds to PF_READS_ALIGNED and not
    // to READS_ALIGNED_IN_PAIRS. It is also the one reverse read, which makes the strand balance 1
    // of 2.
    n.handleRead(read(spec(0x1 | 0x8 | 0x10, 100, "4M", "ACGT")).get(), "ACGT", 100);
    n.finalize();
    EXPECT_EQ(n.PF_NOISE_READS, 1);
    EXPECT_EQ(n.PF_READS_ALIGNED, 2);
    EXPECT_EQ(n.READS_ALIGNED_IN_PAIRS, 1);
    EXPECT_DOUBLE_EQ(n.STRAND_BALANCE, 0.5);
    // The noise read stays in the divisor: 2 aligned out of 3 PF reads.
    EXPECT_DOUBLE_EQ(n.PCT_PF_READS_ALIGNED, 2.0 / 3);
}

namespace {
// Category names of the rows, in output order.
std::vector<std::string> rowNames(const Multi& m) {
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    std::vector<std::string> names;
    for (const std::string& row : lines.at(0)) names.push_back(row.substr(0, row.find('\t')));
    return names;
}
}  // namespace

// The paired rows depend on the first-of-pair reads: two second-of-pair reads alone give just an
// UNPAIRED row. That row is also the fallback when there are no reads, so the output is not left
// without rows.
TEST(MultiCategroyReadMetric, Rows) {
    typedef std::vector<std::string> Names;
    struct Case {
        const char* what;
        std::vector<int> flags;
        Names rows;
    } cases[] = {
        {"no read", {}, {"UNPAIRED"}},
        {"unpaired only", {0, 0}, {"UNPAIRED"}},
        {"paired only", {0x41, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {"both", {0x41, 0, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        {"second of pair only", {0x81, 0x81}, {"UNPAIRED"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        Multi m(&f.builder.settings);
        for (int flag : c.flags) m.handleRead(read(spec(flag, 100, "4M", "ACGT")).get(), "ACGT", 100);
        m.finalize();
        EXPECT_EQ(rowNames(m), c.rows) << c.what;
    }
    // A paired read with neither first nor second bit is a second read; the
    // header starts with the category column; each read counts once.
    Fixture f;
    Multi m(&f.builder.settings);
    m.handleRead(read(spec(0x41, 100, "4M", "ACGT")).get(), "ACGT", 100);
    m.handleRead(read(spec(0x1, 100, "4M", "ACGT")).get(), "ACGT", 100);
    m.handleRead(read(spec(0, 100, "4M", "ACGT")).get(), "ACGT", 100);
    EXPECT_EQ(m.category(Multi::SECOND_OF_PAIR).TOTAL_READS, 1);
    EXPECT_EQ(m.category(Multi::PAIR).TOTAL_READS, 2);
    // PAIR repeats the reads of the first and second categories, so adding up all categories would
    // give 5 here and not 3.
    EXPECT_EQ(m.getReadCount(), 3);
    std::vector<std::string> titles;
    m.getTitles(titles);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].rfind("CATEGORY\tTOTAL_READS\tPF_READS\t", 0), 0u);
    // Merging adds category by category.
    Multi total(&f.builder.settings);
    // The source is merged before any finalize call, while it still holds plain counts. The rates
    // are worked out once, on the merged total.
    total.merge(&m);
    total.merge(&m);
    // m holds 2 paired reads and is merged twice, so 2 + 2 = 4.
    EXPECT_EQ(total.category(Multi::PAIR).TOTAL_READS, 4);
    total.finalize();
    std::vector<std::vector<std::string>> lines;
    total.getTextOutputs(lines);
    // The one first-of-pair read of 4 bases counts twice after the merges, which gives 2 reads, 8
    // aligned bases and a mean length of 4.
    EXPECT_EQ(lines.at(0).at(0),
              "FIRST_OF_PAIR\t2\t2\t1.000000\t0\t2\t1.000000\t8\t2\t8\t8\t0.000000\t0.000000\t0.000000\t"
              "0.000000\t4.000000\t2\t1.000000\t0\t1.000000\t1.000000\t0.000000");
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Built just when allocations are counted. The reads are created beforehand, so the count covers
// handleRead alone.
TEST(MultiCategroyReadMetric, ScratchAllocatesNothingOnceWarm) {
    Fixture f;
    Multi m(&f.builder.settings);
    std::vector<std::unique_ptr<BAMRead>> reads;
    const char* seqs[] = {"NCGTTCGTNN", "ACGTACGTAC", "TTTTTTTTTT"};
    // The mix varies strand, first or second of pair, no-calls, mismatches and mapq, and the CIGAR
    // has an insertion and a deletion. It consumes 10 reference bases, which fit in the 12-base
    // window.
    for (int i = 0; i < 30; i++)
        reads.push_back(read(spec(i % 2 ? 0x41 : 0x91, 100, "3M1I2M1D4M", seqs[i % 3], i % 4 ? 60 : 3)));
    // The warm-up pass shows the metric each read once, so its buffers can grow to their final
    // size before the count is taken.
    for (auto& r : reads) m.handleRead(r.get(), "ACGTACGTACGT", 100);
    const long before = testutil::allocationCount();
    for (int round = 0; round < 100; round++)
        for (auto& r : reads) m.handleRead(r.get(), "ACGTACGTACGT", 100);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
    // One warm-up pass plus 100 rounds make 101 passes over 30 reads, which shows that the
    // measured rounds really counted their reads.
    EXPECT_EQ(m.getReadCount(), 30 * 101);
}
#endif

}  // namespace alignmentsummarymetrictest
