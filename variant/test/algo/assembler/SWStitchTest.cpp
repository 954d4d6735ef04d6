// Alignment against a kept reference: series of similar alternates aligned
// from both ends and joined, against the full-matrix alignment of each one.
// Where two results differ, both must be optimal alignments (the optimum was
// not unique); a rescoring of the CIGAR checks that.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "D1RegionSet.h"
#include "SWTestUtil.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineOrig.h"
#include "algo/assembler/SWEngineSSE2.h"
#include "algo/assembler/SWEngineSSE4.h"
#include "base/ThreadScratch.h"

// Apart from the file-local names of the other files of a unity batch.
namespace swstitchtest {

using namespace SMITHWATERMAN;

namespace {

using swtest::Outcome;

// Operation 3 of the scalar row engine (the engine tests hold every engine
// to the same results).
Outcome full(const std::string& ref, const std::string& alt, int st, const Parameters& p)
{
    thread_local SWEngineAR e;
    return swtest::run(e, ref, alt, st, p);
}

// The score of the alignment a result describes, by the strategy's rules for
// the ends; INT_MIN when the CIGAR does not fit the two sequences.
int rescore(const std::string& ref, const std::string& alt, const Outcome& o, int st, const Parameters& p)
{
    const detail::PairScorer scorer(p);
    Cigar c = parseCigar(o.cigar);
    long refPos = o.offset, altPos = 0, score = 0;
    const int R = (int)ref.size(), A = (int)alt.size();
    for (uint32_t op : c) {
        const int n = (int)cigarLen(op);
        switch (cigarCode(op)) {
        case CIGAR_M:
            for (int k = 0; k < n; ++k, ++refPos, ++altPos) {
                if (refPos >= R || altPos >= A) return INT_MIN;
                if (refPos >= 0)
                    score += scorer.score(scorer.code((uint8_t)ref[refPos]), scorer.code((uint8_t)alt[altPos]));
            }
            break;
        case CIGAR_I:
            score += p.w_open + (n - 1) * p.w_extend;
            altPos += n;
            break;
        case CIGAR_D:
            score += p.w_open + (n - 1) * p.w_extend;
            refPos += n;
            break;
        case CIGAR_S:
            altPos += n;
            break;
        default:
            return INT_MIN;
        }
    }
    const bool fits = st == OVERHANG_GLOBAL ? refPos == R && altPos == A
                      : st == OVERHANG_EXTEND ? refPos <= R && altPos <= A
                                              : refPos <= R && altPos == A;
    return fits && refPos == o.refEnd ? (int)score : INT_MIN;
}

std::string randomSeq(std::mt19937& rng, int n, const char* letters = "ACGT")
{
    std::string s(n, 'A');
    for (char& ch : s) ch = letters[rng() % strlen(letters)];
    return s;
}

// A few substitutions, insertions and deletions within [from, to).
std::string edit(std::mt19937& rng, std::string s, int from, int to, int edits)
{
    for (int e = 0; e < edits && to > from && !s.empty(); ++e) {
        const size_t at = from + rng() % std::max(1, std::min<int>(to, (int)s.size()) - from);
        if (at >= s.size()) continue;
        switch (rng() % 3) {
        case 0: s[at] = "ACGT"[rng() % 4]; break;
        case 1: s.insert(at, randomSeq(rng, 1 + rng() % 6)); break;
        default: s.erase(at, std::min<size_t>(s.size() - at, 1 + rng() % 6)); break;
        }
    }
    return s.empty() ? std::string("A") : s;
}

const std::string kPad(10, 'N');

// n candidates of a window: the window itself, the window with a variant
// allele applied at site, and copies of both with edits in a middle stretch,
// all padded as the haplotype aligner pads them.
std::vector<std::string> candidates(std::mt19937& rng, const std::string& window, int site, const std::string& refA,
                                    const std::string& altA, int n)
{
    std::string withAlt = window;
    if (site >= 0 && site + refA.size() <= window.size()) withAlt.replace(site, refA.size(), altA);
    std::vector<std::string> v{kPad + window + kPad, kPad + withAlt + kPad};
    const int mid = (int)window.size() / 2, span = std::max(8, (int)window.size() / 6);
    while ((int)v.size() < n) {
        const std::string& base = v.size() % 2 ? withAlt : window;
        v.push_back(kPad + edit(rng, base, std::max(0, mid - span), mid + span, 1 + rng() % 3) + kPad);
    }
    return v;
}

// Where the next alternate's shared suffix starts in this one.
int hintFor(const std::string& a, const std::string* next)
{
    if (!next) return -1;
    size_t k = 0;
    while (k < a.size() && k < next->size() && a[a.size() - 1 - k] == (*next)[next->size() - 1 - k]) ++k;
    return (int)(a.size() - k);
}

struct SeriesTally {
    int aligned = 0, sameAsFull = 0;
    long rows = 0, fullRows = 0;
};

// Aligns the series in the given order against the kept reference and checks
// every result against the full matrix.
void checkSeries(SWEngineAR& e, const std::string& ref, const std::vector<std::string>& alts, int st,
                 const Parameters& p, SeriesTally& tally, const std::string& what)
{
    size_t longest = 0;
    for (const auto& a : alts) longest = std::max(longest, a.size());
    e.setReference(ref.data(), (int)ref.size(), (int)longest, p, (OVERHANG_STRATEGY)st);
    for (size_t k = 0; k < alts.size(); ++k) {
        const std::string& alt = alts[k];
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        const long before = e.stitchedRows();
        e.align(alt.data(), (int)alt.size(), r, hintFor(alt, k + 1 < alts.size() ? &alts[k + 1] : nullptr));
        tally.rows += e.stitchedRows() - before;
        tally.fullRows += (long)alt.size();
        const Outcome got{formatCigar(c), r.score, r.offset, r.refEnd, r.altEnd};
        const Outcome want = full(ref, alt, st, p);
        ++tally.aligned;
        ASSERT_EQ(got.score, want.score) << what << " strategy " << st << " #" << k << "\nref " << ref << "\nalt " << alt
                                         << "\ngot  " << got << "\nwant " << want;
        if (got == want) {
            ++tally.sameAsFull;
            continue;
        }
        // Two different optimal alignments: the optimum is not unique.
        ASSERT_EQ(rescore(ref, alt, got, st, p), want.score)
            << what << " strategy " << st << " #" << k << "\nref " << ref << "\nalt " << alt << "\ngot  " << got
            << "\nwant " << want;
        ASSERT_EQ(rescore(ref, alt, want, st, p), want.score) << "oracle " << want;
    }
}

std::vector<std::unique_ptr<SWEngineAR>> arEngines()
{
    std::vector<std::unique_ptr<SWEngineAR>> v;
    v.emplace_back(new SWEngineAR);
    v.emplace_back(new SWEngineARSSE2);
    if (__builtin_cpu_supports("sse4.1")) v.emplace_back(new SWEngineARSSE4);
    return v;
}

}  // namespace

TEST(SWStitch, RandomSeriesEqualTheFullMatrixInAnyOrder)
{
    std::mt19937 rng(20261218);
    const Parameters params[] = {Parameters(), Parameters(5, -4, -9, -1)};
    auto engines = arEngines();
    SeriesTally sorted, shuffled;
    for (int round = 0; round < 12; ++round) {
        const int len = 40 + rng() % 560;
        const std::string window = randomSeq(rng, len, round % 3 ? "ACGT" : "ACGTN");
        const int n = 16 + rng() % 49;
        const std::string alt = randomSeq(rng, rng() % 3);
        std::vector<std::string> alts = candidates(rng, window, len / 2, window.substr(len / 2, 1), alt, n);
        const std::string ref = kPad + window + kPad;
        const Parameters& p = params[round % 2];
        SWEngineAR& e = *engines[round % engines.size()];
        for (int st = 0; st <= 3; ++st) {
            std::sort(alts.begin(), alts.end());
            checkSeries(e, ref, alts, st, p, sorted, e.name());
            std::shuffle(alts.begin(), alts.end(), rng);
            checkSeries(e, ref, alts, st, p, shuffled, e.name());
        }
    }
    // Unrelated random pairs in both halves: nothing shared, every row new.
    for (int round = 0; round < 60; ++round) {
        const std::string ref = randomSeq(rng, 1 + rng() % 80, "ACGTN");
        std::vector<std::string> alts;
        for (int k = 0; k < 16; ++k) alts.push_back(randomSeq(rng, 1 + rng() % 80, "ACGTN"));
        for (int st = 0; st <= 3; ++st) checkSeries(*engines[0], ref, alts, st, Parameters(5, -4, -9, -1), shuffled, "random");
    }
    printf("sorted: %d aligned, %d as the full matrix, rows %ld of %ld\n", sorted.aligned, sorted.sameAsFull,
           sorted.rows, sorted.fullRows);
    printf("shuffled: %d aligned, %d as the full matrix, rows %ld of %ld\n", shuffled.aligned, shuffled.sameAsFull,
           shuffled.rows, shuffled.fullRows);
    // Sorted neighbours share long prefixes and suffixes: most rows are kept.
    EXPECT_LT(sorted.rows * 3, sorted.fullRows);
    EXPECT_GT(sorted.sameAsFull * 10, sorted.aligned * 9);
}

TEST(SWStitch, D1WindowSeriesEqualTheFullMatrix)
{
    asmtest::D1RegionSet regions(16);
    ASSERT_GE(regions.regions.size(), 20u);
    std::mt19937 rng(7);
    const Parameters& p = haplotypeAlignParameters();
    auto engines = arEngines();
    SeriesTally tally;
    for (size_t k = 0; k < regions.regions.size(); ++k) {
        const asmtest::D1Region& r = regions.regions[k];
        std::vector<std::string> alts = candidates(rng, r.window, (int)(r.site - r.beg), r.refAllele, r.altAllele,
                                                   16 + (int)(k * 7 % 49));
        const std::string ref = kPad + r.window + kPad;
        if (k % 2) std::sort(alts.begin(), alts.end());
        for (int st = 0; st <= 3; ++st) checkSeries(*engines[k % engines.size()], ref, alts, st, p, tally, r.name());
    }
    printf("D1: %d aligned, %d as the full matrix, rows %ld of %ld\n", tally.aligned, tally.sameAsFull, tally.rows,
           tally.fullRows);
}

// The halves share one row store (forward rows from its top, backward rows
// from its bottom): a row of the longest alternate costs two score rows and
// one of traceback bytes, once.
TEST(SWStitch, BothHalvesShareOneRowStore)
{
    const std::string ref = kPad + std::string(300, 'A') + kPad;
    const int R = (int)ref.size();
    const Parameters p;
    const auto bytesFor = [&](int maxAlt) {
        SWEngineAR e;
        e.setReference(ref.data(), R, maxAlt, p, OVERHANG_CLIP);
        return (long)e.stitchedBytes();
    };
    const long perRow = 2 * 4 * (R + 1) + R + 2;
    EXPECT_EQ(bytesFor(800) - bytesFor(400), 400 * perRow);
}

TEST(SWStitch, RowsAreKeptAndLocalNeverStitches)
{
    std::mt19937 rng(11);
    const std::string window = randomSeq(rng, 300);
    const std::string ref = kPad + window + kPad;
    const Parameters p;
    SWEngineAR e;
    e.setReference(ref.data(), (int)ref.size(), 400, p, OVERHANG_CLIP);
    const auto align = [&](const std::string& alt, int hint) {
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        e.align(alt.data(), (int)alt.size(), r, hint);
        return Outcome{formatCigar(c), r.score, r.offset, r.refEnd, r.altEnd};
    };
    const std::string a = kPad + window.substr(0, 150) + "T" + window.substr(151) + kPad;
    const std::string b = kPad + window.substr(0, 150) + "GG" + window.substr(151) + kPad;
    long rows = e.stitchedRows();
    const Outcome first = align(a, hintFor(a, &b));
    EXPECT_EQ(e.stitchedRows() - rows, (long)a.size());
    rows = e.stitchedRows();
    // b shares all but its middle with a: only those rows are new.
    const Outcome second = align(b, -1);
    EXPECT_EQ(e.stitchedRows() - rows, 2);
    EXPECT_EQ(second, full(ref, b, 0, p));
    rows = e.stitchedRows();
    // The same alternate twice: no row recomputed, the same result.
    EXPECT_EQ(align(b, -1), second);
    EXPECT_EQ(e.stitchedRows(), rows);
    EXPECT_EQ(first, full(ref, a, 0, p));

    e.setReference(ref.data(), (int)ref.size(), 400, p, OVERHANG_LOCAL);
    rows = e.stitchedRows();
    SWEngineOrig orig;
    for (const std::string& alt : {a, b, a}) {
        Cigar c, d;
        SWPairwiseAlignmentResult r(&c), s(&d);
        e.align(alt.data(), (int)alt.size(), r, -1);
        orig.align(s, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, OVERHANG_LOCAL);
        EXPECT_EQ(formatCigar(c), formatCigar(d));
        EXPECT_EQ(r.score, s.score);
    }
    EXPECT_EQ(e.stitchedRows(), rows);
}

TEST(SWStitch, BatchOfSixteenAgreesWithOneByOne)
{
    asmtest::D1RegionSet regions(32);
    std::mt19937 rng(5);
    int same = 0, total = 0;
    for (const asmtest::D1Region& r : regions.regions) {
        std::vector<std::string> padded = candidates(rng, r.window, (int)(r.site - r.beg), r.refAllele, r.altAllele, 16);
        std::vector<std::string> seqs;
        for (const std::string& s : padded) seqs.push_back(s.substr(10, s.size() - 20));
        std::vector<std::pair<const char*, size_t>> view;
        for (const std::string& s : seqs) view.emplace_back(s.data(), s.size());
        const std::vector<Cigar> batch = alignHaplotypesToRef(r.window.data(), r.window.size(), view);
        ASSERT_EQ(batch.size(), seqs.size());
        for (size_t k = 0; k < seqs.size(); ++k) {
            Cigar one;
            if (!alignHaplotypeToRef(r.window.data(), r.window.size(), seqs[k].data(), seqs[k].size(), one)) one.clear();
            ++total;
            if (formatCigar(one) == formatCigar(batch[k])) {
                ++same;
                continue;
            }
            // Different placements must describe the same haplotype at the
            // same score (co-optimal), never a worse one.
            const Parameters& p = haplotypeAlignParameters();
            const Outcome a{formatCigar(one), 0, 0, (int)r.window.size(), 0};
            const Outcome b{formatCigar(batch[k]), 0, 0, (int)r.window.size(), 0};
            ASSERT_FALSE(batch[k].empty()) << r.name() << " #" << k;
            EXPECT_EQ(rescore(r.window, seqs[k], b, OVERHANG_GLOBAL, p), rescore(r.window, seqs[k], a, OVERHANG_GLOBAL, p))
                << r.name() << " #" << k << " " << a.cigar << " vs " << b.cigar;
        }
    }
    printf("batch: %d of %d CIGARs as one by one\n", same, total);
    EXPECT_GT(same * 10, total * 9);
}

// A batch's rows lie in the thread's scratch block and go back to it when
// the batch ends, for the region's next heavy step (the pair HMM) to take.
TEST(SWStitch, ABatchGivesItsRowsBackToTheThreadScratchBlock)
{
    std::thread([] {
        std::mt19937 rng(7);
        const std::string window = randomSeq(rng, 300);
        std::vector<std::string> seqs;
        for (int k = 0; k < 16; ++k) {
            std::string s = window;
            s[20 + 15 * k] = s[20 + 15 * k] == 'A' ? 'C' : 'A';
            seqs.push_back(s);
        }
        std::vector<std::pair<const char*, size_t>> view;
        for (const std::string& s : seqs) view.emplace_back(s.data(), s.size());
        const std::vector<Cigar> cigars = alignHaplotypesToRef(window.data(), window.size(), view);
        ASSERT_EQ(cigars.size(), seqs.size());
        EXPECT_EQ(formatCigar(cigars[3]), "300M");
        ScratchLease probe;
        probe.reserve(1);
        // Two score rows of four bytes per cell at the least.
        EXPECT_GE(probe.capacity(), 2 * 4 * window.size() * window.size());
    }).join();
}

// The vector twin fills the kept rows with its own instructions; its results
// must be the scalar engine's to the byte, ties and traceback bits included
// (a co-optimal difference would change the haplotype CIGARs). Reference
// lengths cover every remainder of four columns; the last parameters open a
// gap for less than they extend one, which the vector rows leave to the
// scalar ones.
TEST(SWStitch, VectorRowsAreTheScalarRows)
{
    // The engine under test: a machine without it fails here, never passes untested.
    ASSERT_TRUE(__builtin_cpu_supports("sse4.1")) << "this machine has no SSE4.1";
    std::mt19937 rng(20261220);
    int32_t matrix[25];
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) matrix[a * 5 + b] = a == b && a < 4 ? 3 + a : -2 - (a + b) % 3;
    Parameters withMatrix(1, -1, -6, -2);
    withMatrix.w_matrix = matrix;
    const Parameters params[] = {Parameters(), Parameters(5, -4, -9, -1), Parameters(2, -3, -3, -3), withMatrix,
                                 Parameters(5, -4, -1, -3)};
    SWEngineAR scalar;
    SWEngineARSSE4 vec;
    int compared = 0;
    for (int round = 0; round < 40; ++round) {
        const int len = 1 + rng() % 97 + (round % 4);
        const std::string window = randomSeq(rng, len, round % 2 ? "ACGT" : "ACN");
        const std::string ref = round % 5 == 4 ? window : kPad + window + kPad;
        std::vector<std::string> alts =
            candidates(rng, window, len / 2, window.substr(len / 2, 1), randomSeq(rng, rng() % 3), 8 + rng() % 9);
        for (int k = 0; k < 4; ++k) alts.push_back(randomSeq(rng, 1 + rng() % 40, "ACGN"));
        if (round % 2) std::sort(alts.begin(), alts.end());
        size_t longest = 0;
        for (const auto& a : alts) longest = std::max(longest, a.size());
        const Parameters& p = params[round % 5];
        for (int st = 0; st <= 3; ++st) {
            scalar.setReference(ref.data(), (int)ref.size(), (int)longest, p, (OVERHANG_STRATEGY)st);
            vec.setReference(ref.data(), (int)ref.size(), (int)longest, p, (OVERHANG_STRATEGY)st);
            for (size_t k = 0; k < alts.size(); ++k) {
                const std::string& alt = alts[k];
                const int hint = hintFor(alt, k + 1 < alts.size() ? &alts[k + 1] : nullptr);
                Cigar c1, c2;
                SWPairwiseAlignmentResult r1(&c1), r2(&c2);
                scalar.align(alt.data(), (int)alt.size(), r1, hint);
                vec.align(alt.data(), (int)alt.size(), r2, hint);
                const Outcome a{formatCigar(c1), r1.score, r1.offset, r1.refEnd, r1.altEnd};
                const Outcome b{formatCigar(c2), r2.score, r2.offset, r2.refEnd, r2.altEnd};
                ASSERT_EQ(b, a) << "params " << round % 5 << " strategy " << st << " #" << k << "\nref " << ref
                                << "\nalt " << alt;
                ++compared;
            }
        }
    }
    EXPECT_EQ(vec.stitchedRows(), scalar.stitchedRows());
    EXPECT_GT(compared, 2000);
}

namespace {
std::string selfExe()
{
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return "";
    return std::string(exe, (size_t)len);
}

std::string runChild(const std::string& env, const char* filter, bool stderrOnly)
{
    const std::string cmd = "env -u stitch -u swdbg " + env + " " + selfExe() + " --gtest_filter=" + filter +
                            " --gtest_also_run_disabled_tests" + (stderrOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The child's lines: "S <strategy> <k> <result>" stitched, "F ..." full.
std::map<std::string, std::string> resultLines(const std::string& out, char kind)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 2 && line[0] == kind && line[1] == ' ') {
            const size_t key = line.find(' ', line.find(' ', 2) + 1);
            m[line.substr(2, key - 2)] = line.substr(key + 1);
        }
    return m;
}
}  // namespace

TEST(SWStitch, SwitchesZeroAndTwo)
{
    const std::string off = runChild("stitch=0", "SWStitchChild.DISABLED_Series", false);
    const std::string one = runChild("stitch=1", "SWStitchChild.DISABLED_Series", false);
    const std::string two = runChild("stitch=2", "SWStitchChild.DISABLED_Series", false);
    const auto offS = resultLines(off, 'S'), offF = resultLines(off, 'F');
    ASSERT_GE(offS.size(), 100u) << off;
    // Off: operation 5 is operation 3, to the byte.
    EXPECT_EQ(offS, offF);
    EXPECT_NE(off.find("rows 0\n"), std::string::npos) << off;
    // Two: both halves without reuse, the same results as with reuse.
    const auto oneS = resultLines(one, 'S'), twoS = resultLines(two, 'S');
    ASSERT_EQ(oneS.size(), offS.size());
    int same = 0;
    for (const auto& kv : oneS) same += twoS.at(kv.first) == kv.second;
    EXPECT_GT(same * 10, (int)oneS.size() * 9);
    for (const auto& kv : oneS) {
        // Scores always agree; results only where co-optimal ends exist.
        const std::string a = kv.second, b = twoS.at(kv.first), f = offF.at(kv.first);
        EXPECT_EQ(a.substr(a.find(' ')), f.substr(f.find(' '))) << kv.first;
        EXPECT_EQ(b.substr(b.find(' ')), f.substr(f.find(' '))) << kv.first;
    }
    const std::regex rows("rows ([0-9]+)\n");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(one, m1, rows));
    ASSERT_TRUE(std::regex_search(two, m2, rows));
    EXPECT_LT(std::stol(m1[1]), std::stol(m2[1]));
}

TEST(SWStitch, DebugTraceOnlyWhenSet)
{
    EXPECT_EQ(runChild("", "SWStitchChild.DISABLED_Trace", true).find("> "), std::string::npos);
    const std::string out = runChild("swdbg=1", "SWStitchChild.DISABLED_Trace", true);
    const std::regex crossing("^> +[0-9]+ +-?[0-9]+ [0-9] -?[0-9]+$"), chosen("^< +[0-9]+ +-?[0-9]+ [0-9] -?[0-9]+$"),
        end("^\\* +-?[0-9]+, *-?[0-9]+ [0-9]$"), step("^  +[0-9]+, *[0-9]+ [0-9] [.MID]\\|[.I]\\|[.D]$");
    int n[4] = {0, 0, 0, 0};
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        n[0] += std::regex_match(line, crossing);
        n[1] += std::regex_match(line, chosen);
        n[2] += std::regex_match(line, end);
        n[3] += std::regex_match(line, step);
    }
    EXPECT_GT(n[0], 0) << out;
    EXPECT_EQ(n[1], 2) << out;
    EXPECT_EQ(n[2], 2) << out;
    EXPECT_GT(n[3], 20) << out;
}

TEST(SWStitchChild, DISABLED_Series)
{
    std::mt19937 rng(3);
    SWEngineAR e;
    long rows = 0;
    for (int round = 0; round < 8; ++round) {
        const std::string window = randomSeq(rng, 60 + rng() % 200);
        std::vector<std::string> alts = candidates(rng, window, -1, "", "", 16);
        std::sort(alts.begin(), alts.end());
        const std::string ref = kPad + window + kPad;
        size_t longest = 0;
        for (const auto& a : alts) longest = std::max(longest, a.size());
        const Parameters p;
        for (int st = 0; st <= 3; ++st) {
            e.setReference(ref.data(), (int)ref.size(), (int)longest, p, (OVERHANG_STRATEGY)st);
            for (size_t k = 0; k < alts.size(); ++k) {
                Cigar c;
                SWPairwiseAlignmentResult r(&c);
                const long before = e.stitchedRows();
                e.align(alts[k].data(), (int)alts[k].size(), r, hintFor(alts[k], k + 1 < alts.size() ? &alts[k + 1] : nullptr));
                rows += e.stitchedRows() - before;
                printf("S %d.%d %zu %s %d %d %d %d\n", round, st, k, formatCigar(c).c_str(), r.score, r.offset, r.refEnd,
                       r.altEnd);
                const Outcome f = full(ref, alts[k], st, p);
                printf("F %d.%d %zu %s %d %d %d %d\n", round, st, k, f.cigar.c_str(), f.score, f.offset, f.refEnd,
                       f.altEnd);
            }
        }
    }
    printf("rows %ld\n", rows);
    fflush(stdout);
}

TEST(SWStitchChild, DISABLED_Trace)
{
    const std::string window = "ACGTACGTTTGACCAGGATTACAGGCATGAGCCACCGCGCCCGGCC";
    const std::string ref = kPad + window + kPad;
    const std::string a = kPad + window.substr(0, 20) + "T" + window.substr(21) + kPad;
    const std::string b = kPad + window.substr(0, 20) + "GGG" + window.substr(21) + kPad;
    SWEngineAR e;
    const Parameters p;
    e.setReference(ref.data(), (int)ref.size(), 80, p, OVERHANG_CLIP);
    for (const std::string* alt : {&a, &b}) {
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        e.align(alt->data(), (int)alt->size(), r, alt == &a ? hintFor(a, &b) : -1);
    }
    fflush(stderr);
}

}  // namespace swstitchtest
