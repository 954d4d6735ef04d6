// CIGAR arithmetic, left alignment and the placement of haplotypes on their
// reference window, one by one and in batches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "AllocCounter.h"

namespace {
std::string trimmed(const char* c, int start, int end)
{
    Cigar cigar = parseCigar(c);
    trimCigar(cigar, start, end);
    return formatCigar(cigar);
}

std::string leftAligned(const char* cigar, const std::string& ref, const std::string& read, bool requireRefMatch = false)
{
    Cigar c = parseCigar(cigar), out;
    CigarUtils::leftAlignCigarSequentially(c, ref.data(), ref.size(), read.data(), read.size(), 0, 0, out,
                                           requireRefMatch);
    return formatCigar(out);
}

std::string placed(const std::string& ref, const std::string& seq)
{
    Cigar c;
    if (!alignHaplotypeToRef(ref.data(), ref.size(), seq.data(), seq.size(), c)) return "refused";
    return formatCigar(c);
}

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& ch : s) ch = "ACGT"[rng() % 4];
    return s;
}
}  // namespace

TEST(CigarUtils, TrimCigar)
{
    const struct {
        const char* cigar;
        int start, end;
        const char* expected;
    } cases[] = {
        {"3M2D5M", 3, 8, "2D5M"},
        {"3M2D5M", 0, 3, "3M2D"},
        {"3M2D5M", 1, 6, "2M2D3M"},
        {"4S4M", 4, 8, "4M"},
        {"2S3M1I3M", 1, 7, "1S3M1I1M"},
        {"2M3I2M", 3, 4, "1I"},
        {"5M", 0, 5, "5M"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed(c.cigar, c.start, c.end), c.expected) << c.cigar;
}

TEST(CigarUtilsDeathTest, TrimRefusesReferenceOnlySkips)
{
    EXPECT_DEATH(trimmed("3M2N5M", 0, 8), "0");
}

TEST(CigarUtils, ComposeCigars)
{
    const struct {
        const char* read;
        const char* hap;
        int readStart;
        const char* expected;
        int offset;
    } cases[] = {
        // Inside an M run: the read's own CIGAR, the run's reference offset.
        {"5M", "10M2I20M", 15, "5M", 13},
        // Right after a deletion: folded into the offset, never a leading D.
        {"5M", "5M3D5M", 5, "5M", 8},
        {"6M", "5M3D5M", 2, "3M3D3M", 2},
        // Read bases on haplotype-only bases become insertions.
        {"6M", "3M2I3M", 1, "2M2I2M", 1},
        {"2M1I2M", "3M2I3M", 0, "2M1I1M1I", 0},
        // A read deletion over haplotype-only bases leaves nothing behind.
        {"2M2D2M", "3M2I3M", 1, "2M2M", 1},
        {"2M1D3M", "10M", 2, "2M1D3M", 2},
        {"1S4M", "10M", 3, "1S4M", 3},
        // The haplotype's alignment ends before the read does.
        {"4M2I", "3M", 1, "2M2M2I", 1},
        // readStart beyond the haplotype: a copy of the read.
        {"3M", "2M1D2M", 6, "3M", 7},
    };
    for (const auto& c : cases) {
        Cigar out;
        const int off = composeCigars(parseCigar(c.read), parseCigar(c.hap), out, c.readStart);
        Cigar expected = parseCigar(c.expected);
        EXPECT_EQ(formatCigar(out), formatCigar(expected)) << c.read << " on " << c.hap;
        EXPECT_EQ(off, c.offset) << c.read << " on " << c.hap;
    }
    Cigar out;
    EXPECT_EQ(composeCigars(Cigar(), parseCigar("4M2D4M"), out, 5), 7);
    EXPECT_TRUE(out.empty());
}

TEST(CigarUtils, LeftAlignCigarSequentially)
{
    EXPECT_EQ(leftAligned("4M1D4M", "CAAAATTTT", "CAAATTTT"), "1M1D7M");
    // The whole M run shifts: a leading deletion.
    EXPECT_EQ(leftAligned("4M1D3M", "AAAAATTT", "AAAATTT"), "1D7M");
    // A soft clip stops the shift.
    EXPECT_EQ(leftAligned("2S3M1I3M", "AAAAAA", "TTAAAAAAA"), "2S3M1I3M");
    // Insertions shift on the read; with requireRefMatch the reference must agree.
    EXPECT_EQ(leftAligned("3M2I2M", "GCACA", "GCACACA"), "1M2I4M");
    EXPECT_EQ(leftAligned("3M2I2M", "GTATA", "GCACACA", true), "2M2I3M");
    // Two indels move one after the other, each within its own M run.
    EXPECT_EQ(leftAligned("3M1D3M1I2M", "CAAATTTGG", "CAATTTTGG"), "1M1D2M1I5M");
    EXPECT_EQ(leftAligned("", "ACGT", "ACGT"), "");
    // In place.
    Cigar c = parseCigar("4M1D4M");
    const std::string ref = "CAAAATTTT", read = "CAAATTTT";
    CigarUtils::leftAlignCigarSequentially(c, ref.data(), ref.size(), read.data(), read.size(), 0, 0, c, false);
    EXPECT_EQ(formatCigar(c), "1M1D7M");
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Run for every realigned read: a caller that reuses its result allocates
// nothing once both are grown, and each result is still the read's own.
TEST(CigarUtils, LeftAlignIntoAReusedResultTakesNoAllocation)
{
    const std::string ref = "CAAAATTTTGGCACACAGG", read = "CAAATTTTGGCACACACAGG";
    const Cigar a = parseCigar("4M1D4M2M6M2I2M"), b = parseCigar("9M1I10M");
    Cigar out;
    CigarUtils::leftAlignCigarSequentially(a, ref.data(), ref.size(), read.data(), read.size(), 0, 0, out, false);
    CigarUtils::leftAlignCigarSequentially(a, ref.data(), ref.size(), read.data(), read.size(), 0, 0, out, false);
    long taken = 0;
    std::string texts;
    for (int round = 0; round < 4; ++round) {
        const Cigar& c = round % 2 ? b : a;
        const long before = testutil::allocationCount();
        CigarUtils::leftAlignCigarSequentially(c, ref.data(), ref.size(), read.data(), read.size(), 0, 0, out,
                                               false);
        taken += testutil::allocationCount() - before;
        if (round < 2) texts += formatCigar(out) + " ";
    }
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(texts, leftAligned("4M1D4M2M6M2I2M", ref, read) + " " + leftAligned("9M1I10M", ref, read) + " ");
}
#endif

TEST(CigarUtils, AlignHaplotypeToRef)
{
    std::mt19937 rng(5);
    const std::string left = randomBases(rng, 60), right = randomBases(rng, 60);
    const std::string ref = left + "CAAAAT" + right;
    const struct {
        std::string seq;
        const char* expected;
    } cases[] = {
        {"", "126D"},
        {ref, "126M"},
        // A deletion in a run lands at its leftmost place.
        {left + "CAAAT" + right, "61M1D64M"},
        {left + "CAAAAAAT" + right, "61M2I65M"},
        {left + "CAGAAT" + right, "126M"},
        // Lost ends become deletions covering the window.
        {left + "CAAAAT", "66M60D"},
        {left.substr(0, 30) + right, "30M36D60M"},
    };
    for (const auto& c : cases) EXPECT_EQ(placed(ref, c.seq), c.expected) << c.seq;
    // A late start is a leading deletion thanks to the pads...
    EXPECT_EQ(placed(ref, ref.substr(70)), "70D56M");
    // ...but a long stretch foreign to the window is clipped: no placement.
    EXPECT_EQ(placed(ref, randomBases(rng, 200) + ref), "refused");
}

TEST(CigarUtils, AlignHaplotypeToRefLongDeletion)
{
    std::mt19937 rng(9);
    const std::string a = randomBases(rng, 300), gone = randomBases(rng, 1200), b = randomBases(rng, 300);
    EXPECT_EQ(placed(a + gone + b, a + b), "300M1200D300M");
}

namespace {
// Haplotypes of one window: single substitutions, insertions and deletions.
std::vector<std::string> haplotypes(std::mt19937& rng, const std::string& ref, int n)
{
    std::vector<std::string> v;
    while ((int)v.size() < n) {
        std::string h = ref;
        const size_t at = 20 + rng() % (ref.size() - 40);
        switch (v.size() % 3) {
        case 0: h[at] = h[at] == 'A' ? 'C' : 'A'; break;
        case 1: h.insert(at, randomBases(rng, 1 + rng() % 6)); break;
        default: h.erase(at, 1 + rng() % 6); break;
        }
        v.push_back(h);
    }
    return v;
}
}  // namespace

TEST(CigarUtils, BatchAlignmentMatchesOneByOne)
{
    std::mt19937 rng(13);
    const std::string ref = randomBases(rng, 300);
    for (int n : {15, 16, 40}) {
        const std::vector<std::string> haps = haplotypes(rng, ref, n);
        std::vector<std::pair<const char*, size_t>> seqs;
        for (const auto& h : haps) seqs.emplace_back(h.data(), h.size());
        const std::vector<Cigar> cigars = alignHaplotypesToRef(ref.data(), ref.size(), seqs);
        ASSERT_EQ(cigars.size(), haps.size());
        for (size_t k = 0; k < haps.size(); ++k) EXPECT_EQ(formatCigar(cigars[k]), placed(ref, haps[k])) << n << " " << k;
    }
}

TEST(CigarUtils, BatchResultsDoNotDependOnTheThreadCount)
{
    // Each thread has its own engine: regions spread over 1, 2 or 8 threads
    // must come out the same.
    std::mt19937 rng(29);
    struct Region {
        std::string ref;
        std::vector<std::string> haps;
    };
    std::vector<Region> regions(24);
    for (Region& r : regions) {
        r.ref = randomBases(rng, 200 + rng() % 400);
        r.haps = haplotypes(rng, r.ref, 16 + rng() % 30);
    }
    const auto alignAll = [&](int threads) {
        std::vector<std::vector<std::string>> out(regions.size());
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (size_t k = t; k < regions.size(); k += threads) {
                    std::vector<std::pair<const char*, size_t>> seqs;
                    for (const auto& h : regions[k].haps) seqs.emplace_back(h.data(), h.size());
                    for (const Cigar& c : alignHaplotypesToRef(regions[k].ref.data(), regions[k].ref.size(), seqs))
                        out[k].push_back(formatCigar(c));
                }
            });
        for (auto& th : pool) th.join();
        return out;
    };
    const auto one = alignAll(1);
    EXPECT_EQ(alignAll(2), one);
    EXPECT_EQ(alignAll(8), one);
    for (size_t k = 0; k < regions.size(); ++k)
        for (size_t h = 0; h < one[k].size(); ++h) EXPECT_EQ(one[k][h], placed(regions[k].ref, regions[k].haps[h]));
}

TEST(CigarUtils, SixteenSequencesKeepTheReferenceFifteenDoNot)
{
    // The orig engine dumps what reaches it: the one-by-one path sends simple
    // haplotypes through the prefix shortcut, the batch path through the engine.
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = '\0';
    for (int n : {15, 16}) {
        const std::string cmd = "swimpl=orig swcap=1000 BATCH_CHILD_N=" + std::to_string(n) + " " + exe +
                                " --gtest_filter=CigarUtilsBatchChild.* --gtest_also_run_disabled_tests 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_TRUE(f);
        std::string out;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
        ASSERT_EQ(pclose(f), 0) << out;
        size_t refs = 0, seqsDumped = 0;
        for (size_t p = out.find("\n>"); p != std::string::npos; p = out.find("\n>", p + 1)) {
            refs += out.compare(p + 2, 4, "ref ") == 0;
            seqsDumped += out.compare(p + 2, 3, "seq") == 0;
        }
        EXPECT_EQ(refs, n == 16 ? 1u : 0u) << out;
        EXPECT_EQ(seqsDumped, n == 16 ? 16u : 0u) << out;
    }
}

TEST(CigarUtilsBatchChild, DISABLED_Align)
{
    std::mt19937 rng(13);
    const std::string ref = randomBases(rng, 200);
    std::vector<std::string> haps;
    const char* n = getenv("BATCH_CHILD_N");
    ASSERT_TRUE(n);
    for (int k = 0; k < atoi(n); ++k) {
        std::string h = ref;
        h[50 + k] = h[50 + k] == 'A' ? 'C' : 'A';
        haps.push_back(h);
    }
    std::vector<std::pair<const char*, size_t>> seqs;
    for (const auto& h : haps) seqs.emplace_back(h.data(), h.size());
    printf("\n");
    const std::vector<Cigar> cigars = alignHaplotypesToRef(ref.data(), ref.size(), seqs);
    for (const Cigar& c : cigars) EXPECT_EQ(formatCigar(c), "200M");
    fflush(stdout);
}
