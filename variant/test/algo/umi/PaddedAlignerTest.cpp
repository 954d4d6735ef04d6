// The padded aligner against a full-matrix alignment written here (same
// weights, the pad rules applied by this file's own code), the pad rules
// case by case, the CIGAR scorer, and the common reference's candidate
// rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sstream>
#include <unistd.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/SWEngineAR.h"
#include "algo/umi/PaddedAligner.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

using SMITHWATERMAN::Parameters;

std::vector<uint32_t> cig(const std::string& s) { return readstest::parseCigar(s); }
std::string text(const std::vector<uint32_t>& c) {
    std::string t;
    cigar_text(c.data(), (int)c.size(), t);
    return t;
}

int code(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    case 'Z': return 4;
    default: return 5;
    }
}

// Optimal score of alt against ref by a plain full matrix: overhangs free
// (strategy 0) or local with a floor at 0 (strategy 4).
int fullMatrixScore(const std::string& ref, const std::string& alt, const std::vector<int32_t>& m, int open, int ext,
                    int strategy) {
    const int R = (int)ref.size(), A = (int)alt.size();
    const int NEG = INT_MIN / 4;
    (void)strategy;
    std::vector<std::vector<int>> H(R + 1, std::vector<int>(A + 1, 0)), E = H, F = H;
    for (int i = 0; i <= R; ++i)
        for (int j = 0; j <= A; ++j) E[i][j] = F[i][j] = NEG;
    // Aligning nothing (all clipped) scores 0 under both strategies.
    int best = 0;
    for (int i = 1; i <= R; ++i)
        for (int j = 1; j <= A; ++j) {
            E[i][j] = std::max(H[i][j - 1] + open, E[i][j - 1] + ext);
            F[i][j] = std::max(H[i - 1][j] + open, F[i - 1][j] + ext);
            int h = H[i - 1][j - 1] + m[(size_t)(code(ref[(size_t)i - 1]) * 6 + code(alt[(size_t)j - 1]))];
            h = std::max(h, std::max(E[i][j], F[i][j]));
            if (strategy == 4) h = std::max(h, 0);
            H[i][j] = h;
            if (strategy == 4 || i == R || j == A) best = std::max(best, h);
        }
    return best;
}

// The score of a CIGAR placed at offset (clips free).
int cigarScore(const std::string& ref, const std::string& alt, const std::vector<uint32_t>& c, int offset,
               const std::vector<int32_t>& m, int open, int ext) {
    int s = 0, i = offset, j = 0;
    for (uint32_t w : c) {
        const int op = (int)(w & 0xf), l = (int)(w >> 4);
        if (op == BAM_CMATCH)
            for (int k = 0; k < l; ++k, ++i, ++j)
                s += m[(size_t)(code(ref[(size_t)i]) * 6 + code(alt[(size_t)j]))];
        else if (op == BAM_CINS) {
            s += open + (l - 1) * ext;
            j += l;
        } else if (op == BAM_CDEL) {
            s += open + (l - 1) * ext;
            i += l;
        } else if (op == BAM_CSOFT_CLIP)
            j += l;
    }
    return s;
}

// The pad rules, written out separately from the aligner's.
int padRules(std::vector<uint32_t> c, int pad, int side, int qlen, int rlen, std::vector<uint32_t>& out, int& offset) {
    auto op = [](uint32_t w) { return (int)(w & 0xf); };
    auto len = [](uint32_t w) { return (int)(w >> 4); };
    auto lone = [&]() {
        if (qlen == rlen && qlen <= 2) {
            out = {(uint32_t)qlen << 4};
            offset = 0;
            return 0;
        }
        return -1;
    };
    if (pad == 0) {
        if (c.empty()) return -1;
        out = c;
        if (c.size() == 1 && op(c[0]) == BAM_CSOFT_CLIP) return lone();
        return 0;
    }
    if (side == 0) std::reverse(c.begin(), c.end());
    // Now the pad is at the back in every case.
    if (!c.empty() && op(c[0]) == BAM_CDEL) c.erase(c.begin());
    if (!c.empty() && op(c[0]) == BAM_CINS) c[0] = (uint32_t)len(c[0]) << 4 | BAM_CSOFT_CLIP;
    std::vector<uint32_t> aside;
    if (!c.empty() && op(c.back()) == BAM_CSOFT_CLIP && len(c.back()) < pad) {
        aside.push_back(c.back());
        c.pop_back();
    }
    if (c.empty() || op(c.back()) != BAM_CMATCH || len(c.back()) < pad) return -1;
    if (len(c.back()) == pad)
        c.pop_back();
    else
        c.back() -= (uint32_t)pad << 4;
    if (c.empty()) return -1;
    if (c.size() == 1 && op(c[0]) == BAM_CSOFT_CLIP) {
        out = c;
        return lone();
    }
    c.insert(c.end(), aside.begin(), aside.end());
    if (side == 0) std::reverse(c.begin(), c.end());
    out = c;
    return 0;
}

std::string padded(const std::string& s, int pad, int side) {
    char ch = 'N';
    if (pad > 999) {
        ch = 'Z';
        pad = 1;
    }
    const std::string p((size_t)pad, ch);
    return side ? s + p : p + s;
}

TEST(PaddedAligner, RandomPairsMatchAFullMatrixAndThePadRules) {
    std::mt19937 rng(73);
    const std::vector<int32_t> m1 = make_weight_matrix(1, -2, 1), m2 = make_weight_matrix(2, -8, 2);
    Parameters p1, p2;
    set_weight_parameters(p1, m1, -6, -1);
    set_weight_parameters(p2, m2, -12, -2);
    PaddedAligner a0(0, &p1), a4(4, &p1);
    // The same weights in their three forms (plain without Z, light
    // anchors checked and redone) must give the same alignments.
    const AlignWeights w1(1, -2, 1, -6, -1), w2(2, -8, 2, -12, -2);
    PaddedAligner b0(0, nullptr), b4(4, nullptr);
    int succeeded = 0, cases = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const bool second = iter % 2;
        const Parameters& p = second ? p2 : p1;
        const std::vector<int32_t>& m = second ? m2 : m1;
        std::string ref;
        const int rl = 1 + (int)(rng() % (iter % 10 == 0 ? 300 : 40));
        for (int i = 0; i < rl; ++i) ref += "ACGTN"[rng() % (i % 9 == 8 ? 5 : 4)];
        // The query: a piece of ref with substitutions and indels.
        const int a = (int)(rng() % (unsigned)rl), b = a + (int)(rng() % (unsigned)(rl - a)) + 1;
        std::string q;
        for (int i = a; i < b; ++i) {
            const unsigned u = rng() % 20;
            if (u == 0) continue;
            if (u == 1) q += "ACGT"[rng() % 4];
            q += u == 2 ? "ACGT"[rng() % 4] : ref[(size_t)i];
        }
        if (rng() % 4 == 0) q = "GGT" + q;
        if (q.empty()) q = "A";
        const int pads[] = {0, 0, 3, 12, 10000};
        const int pad = pads[rng() % 5];
        const int side = (int)(rng() % 2);
        PaddedAligner& al = rng() % 2 ? a4 : a0;
        al.setParameters(&p);
        const int got = al.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), pad, side);
        PaddedAligner& bl = al.strategy() == 4 ? b4 : b0;
        bl.setWeights(second ? &w2 : &w1);
        const int viaWeights = bl.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), pad, side);
        const std::string pr = padded(ref, pad, side), pq = padded(q, pad, side);
        const int strategy = (int)al.strategy();
        const int opt = fullMatrixScore(pr, pq, m, p.w_open, p.w_extend, strategy);
        SCOPED_TRACE(ref + " / " + q + " pad " + std::to_string(pad) + " side " + std::to_string(side) +
                     " strategy " + std::to_string(strategy));
        const std::vector<uint32_t> raw(al.rawCigar().begin(), al.rawCigar().end());
        ASSERT_EQ(al.rawResult().score, opt);
        EXPECT_EQ(viaWeights, got);
        EXPECT_EQ(bl.rawResult().score, opt);
        EXPECT_EQ(bl.rawResult().offset, al.rawResult().offset);
        EXPECT_EQ(text(std::vector<uint32_t>(bl.rawCigar().begin(), bl.rawCigar().end())),
                  text(std::vector<uint32_t>(al.rawCigar().begin(), al.rawCigar().end())));
        if (!raw.empty() && !(raw.size() == 1 && (raw[0] & 0xf) == BAM_CSOFT_CLIP))
            ASSERT_EQ(cigarScore(pr, pq, raw, al.rawResult().offset, m, p.w_open, p.w_extend), opt) << text(raw);
        std::vector<uint32_t> want;
        int offset = al.rawResult().offset;
        const int stripPad = pad > 999 ? 1 : pad;
        const int rule = padRules(raw, stripPad, side, (int)q.size(), (int)ref.size(), want, offset);
        ++cases;
        ASSERT_EQ(got, rule == 0 ? 0 : -1) << text(raw);
        if (got != 0) continue;
        ++succeeded;
        EXPECT_EQ(text(al.cigar()), text(want)) << text(raw);
        EXPECT_EQ(al.offset(), offset);
        EXPECT_EQ(al.span(), cigar_ref_len((int)want.size(), want.data()));
    }
    EXPECT_GT(succeeded, cases / 2);
}

// One aligner called again and again over a few references and reads
// (copies among them, pads, sides and weights mixed) gives what a fresh
// aligner gives for each call, and takes earlier results for the repeats.
TEST(PaddedAligner, RepeatedCallsGiveWhatAFreshAlignerGives) {
    std::mt19937 rng(731);
    auto bases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    // Two references of one length a base apart, and a longer one.
    std::vector<std::string> refs = {bases(120)};
    refs.push_back(refs[0]);
    refs[1][60] = refs[1][60] == 'A' ? 'C' : 'A';
    refs.push_back(refs[0] + bases(30));
    // A read, the same less its last base, one with a deletion, one with
    // bases from elsewhere in front.
    std::vector<std::string> reads = {refs[0].substr(10, 70)};
    reads[0][30] = reads[0][30] == 'T' ? 'G' : 'T';
    reads.push_back(reads[0].substr(0, 69));
    reads.push_back(refs[0].substr(30, 25) + refs[0].substr(60, 50));
    reads.push_back("GGGTTT" + refs[0].substr(50, 60));
    const AlignWeights w1(1, -2, 1, -6, -1), w2(2, -8, 2, -12, -2);
    TimerStats* reused = TimerStats::lookup("umi_padded_sw_reused");
    const uint64_t reusedBefore = reused->calls();
    uint64_t repeats = 0;
    // 4 reads x 4 pads x 2 sides x 2 weights: every key stays remembered
    // until the reference bases change.
    const int pads[] = {0, 3, 12, 10000};
    for (unsigned strategy : {0u, 4u}) {
        PaddedAligner kept(strategy, nullptr);
        std::set<std::string> seen;
        const std::string* last = nullptr;
        for (int call = 0; call < 400; ++call) {
            const std::string& ref = refs[call < 240 ? (call / 60) % 2 : rng() % 3];
            const std::string& q = reads[rng() % reads.size()];
            const int pad = pads[rng() % 4], side = (int)(rng() % 2);
            const AlignWeights* w = rng() % 3 ? &w1 : &w2;
            if (!last || *last != ref) seen.clear();
            last = &ref;
            repeats += !seen.insert(q + " " + std::to_string(pad) + " " + std::to_string(side) + (w == &w1 ? "a" : "b"))
                            .second;
            kept.setWeights(w);
            PaddedAligner fresh(strategy, nullptr);
            fresh.setWeights(w);
            SCOPED_TRACE(std::to_string(call) + " " + q + " pad " + std::to_string(pad) + " side " +
                         std::to_string(side));
            ASSERT_EQ(kept.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), pad, side),
                      fresh.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), pad, side));
            EXPECT_EQ(text(kept.cigar()), text(fresh.cigar()));
            EXPECT_EQ(kept.offset(), fresh.offset());
            EXPECT_EQ(kept.span(), fresh.span());
            EXPECT_EQ(kept.rawResult().score, fresh.rawResult().score);
            EXPECT_EQ(kept.rawResult().offset, fresh.rawResult().offset);
            EXPECT_EQ(kept.rawResult().refEnd, fresh.rawResult().refEnd);
            EXPECT_EQ(kept.rawResult().altEnd, fresh.rawResult().altEnd);
            EXPECT_EQ(text(std::vector<uint32_t>(kept.rawCigar().begin(), kept.rawCigar().end())),
                      text(std::vector<uint32_t>(fresh.rawCigar().begin(), fresh.rawCigar().end())));
        }
    }
    EXPECT_GT(repeats, 100u);
    EXPECT_EQ(reused->calls() - reusedBefore, repeats);
}

// Whether the vector engines keep a problem in their 16-bit lanes.
struct LaneProbe : SMITHWATERMAN::SWEngineAR {
    static bool fits(const Parameters& p, int refLen, int altLen) { return fitsSixteenBits(p, refLen, altLen); }
};

// Light anchors that leave the 16-bit lanes send every Z-padded alignment
// to the 32-bit rows (the same results at several times the cost).
TEST(PaddedAligner, LightAnchorsStayInTheSixteenBitLanes) {
    struct Row {
        int match, mismatch, other, open, extend;
    };
    const Row rows[] = {{1, -2, 1, -6, -1}, {2, -8, 2, -12, -1}, {2, -8, 2, -12, -2}};
    for (const Row& r : rows) {
        const AlignWeights w(r.match, r.mismatch, r.other, r.open, r.extend);
        SCOPED_TRACE(r.open);
        EXPECT_TRUE(LaneProbe::fits(w.pLight, 1000, 600));
        EXPECT_TRUE(LaneProbe::fits(w.pPlain, 1000, 600));
        EXPECT_FALSE(LaneProbe::fits(w.pFull, 1000, 600));
    }
}

TEST(PaddedAligner, PadRulesCaseByCase) {
    struct Case {
        const char* cigar;
        int pad, side, qlen, rlen;
        int result;
        const char* out;
        int offset;
    } cases[] = {
        // Pad at the end: the pad's M shortened or removed, the far edge
        // loses a deletion and turns an insertion into a clip.
        {"20M", 5, 1, 15, 15, 0, "15M", 7},
        {"15M5M", 5, 1, 15, 15, 0, "15M", 7},
        {"2D3I10M", 4, 1, 9, 9, 0, "3S6M", 7},
        {"3I10M", 4, 1, 9, 9, 0, "3S6M", 7},
        // A clip shorter than the pad is set aside and put back.
        {"10M2S", 5, 1, 7, 9, 0, "5M2S", 7},
        // Beside the pad an insertion, deletion or a clip as long as the pad: refused.
        {"10M2I", 5, 1, 7, 9, -2, "", 7},
        {"10M3D", 5, 1, 7, 9, -2, "", 7},
        {"10M5S", 5, 1, 10, 9, -2, "", 7},
        // An M shorter than the pad.
        {"10M3M2S", 5, 1, 10, 9, -1, "", 7},
        {"8I3M2S", 5, 1, 8, 9, -1, "", 7},
        // Pad at the start, mirrored.
        {"20M", 5, 0, 15, 15, 0, "15M", 7},
        {"10M3I2D", 4, 0, 9, 9, 0, "6M3S", 7},
        {"2S10M", 5, 0, 7, 9, 0, "2S5M", 7},
        {"2I10M", 5, 0, 7, 9, -2, "", 7},
        // Nothing left, or only a clip: one M for one or two bases.
        {"5M", 5, 1, 1, 1, -2, "", 7},
        {"5M2S", 5, 0, 2, 2, 0, "2M", 0},
        {"5M3S", 5, 0, 3, 3, -1, "", 7},
        // A Z pad is one base.
        {"11M", 10000, 1, 10, 10, 0, "10M", 7},
        // Without pad: a lone clip is a match for up to two bases.
        {"2S", 0, 1, 2, 2, 0, "2M", 0},
        {"3S", 0, 1, 3, 3, -1, "", 7},
        {"1S2M", 0, 1, 3, 3, 0, "1S2M", 7},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> v = cig(c.cigar);
        int offset = 7;
        const int r = strip_pad(v, offset, c.pad, c.side, c.qlen, c.rlen);
        EXPECT_EQ(r, c.result) << c.cigar << " pad " << c.pad << " side " << c.side;
        if (r == 0 && c.result == 0) {
            EXPECT_EQ(text(v), c.out) << c.cigar;
            EXPECT_EQ(offset, c.offset) << c.cigar;
        }
    }
}

TEST(PaddedAligner, ZPadAnchorsBothEndsAndShortSequences) {
    const std::vector<int32_t> m = make_weight_matrix(1, -2, 1);
    EXPECT_EQ(m[4 * 6 + 4], 10000);
    EXPECT_EQ(m[0 * 6 + 4], -10000);
    EXPECT_EQ(m[5 * 6 + 4], -10000);
    EXPECT_EQ(m[0 * 6 + 5], 0);
    EXPECT_EQ(m[5 * 6 + 5], 1);
    EXPECT_EQ(m[1 * 6 + 1], 1);
    EXPECT_EQ(m[1 * 6 + 2], -2);
    Parameters p;
    set_weight_parameters(p, m, -6, -1);
    PaddedAligner a(4, &p);
    const std::string ref = "TTTTTTTTTTACGTACGGACCATTGA", q = "ACGTACGGACCATTGA";
    // The Z pad at the end of both pulls the local alignment to the end.
    ASSERT_EQ(a.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), 1000, 1), 0);
    EXPECT_EQ(text(std::vector<uint32_t>(a.rawCigar().begin(), a.rawCigar().end())), "17M");
    EXPECT_EQ(text(a.cigar()), "16M");
    EXPECT_EQ(a.offset(), 10);
    EXPECT_EQ(a.span(), 16);
    // A 999 pad stays N: 999 more columns.
    ASSERT_EQ(a.align(ref.data(), (int)ref.size(), q.data(), (int)q.size(), 999, 1), 0);
    EXPECT_EQ(text(std::vector<uint32_t>(a.rawCigar().begin(), a.rawCigar().end())), "1015M");
    // Two bases that only align as a clip come back as one M; three fail.
    PaddedAligner l(4, &p);
    EXPECT_EQ(l.align("AC", 2, "GT", 2, 0, 0), 0);
    EXPECT_EQ(text(l.cigar()), "2M");
    EXPECT_EQ(l.offset(), 0);
    EXPECT_EQ(l.align("ACA", 3, "GTG", 3, 0, 0), -1);
    EXPECT_EQ(l.align("", 0, "GT", 2, 0, 0), -1);
    EXPECT_EQ(l.align("AC", 2, "", 0, 0, 0), -1);
}

TEST(PaddedAligner, ScoreFromTheCigar) {
    const std::vector<int32_t> m = make_weight_matrix(2, -8, 2);
    struct Case {
        const char* ref;
        const char* query;
        int offset;
        const char* cigar;
        bool matrix;
        int score, matches, mismatches, lead, trail;
    } cases[] = {
        {"ACGTACGT", "ACGTACGT", 0, "8M", false, 8, 8, 0, 0, 0},
        {"ACGTACGT", "ACGAACGT", 0, "8M", false, 5, 7, 1, 0, 0},
        {"ACGTACGT", "TACGTACGT", 0, "1S8M", false, 8, 8, 0, 1, 0},
        // A clip at the end, an insertion of 2 (-6 -1) and a deletion of 3 (-6 -2).
        {"ACGTACGTAC", "ACGGGTACGTGG", 0, "3M2I5M2S", false, 8 - 7, 8, 0, 0, 2},
        {"ACGTTTTACGT", "ACGTACGT", 0, "4M3D4M", false, 8 - 8, 8, 0, 0, 0},
        {"GGACGTACGT", "ACGTACGT", 2, "8M", false, 8, 8, 0, 0, 0},
        // The matrix gives match and mismatch.
        {"ACGTACGT", "ACGAACGT", 0, "8M", true, 14 - 8, 7, 1, 0, 0},
        // A reference skip compares without moving the query.
        {"ACGTACGT", "ACGT", 0, "2M2N2M", false, 2 - 4 + 2 * 1 - 0, 4, 2, 0, 0},
    };
    for (const Case& c : cases) {
        ScoreParams sp;
        if (c.matrix) sp.matrix = m.data();
        AlignmentScore s;
        const std::vector<uint32_t> v = cig(c.cigar);
        const int got = score_alignment(sp, c.ref, (int)strlen(c.ref), c.query, (int)strlen(c.query), c.offset,
                                        v.data(), (int)v.size(), s);
        // The score again from the counts and the gaps of the CIGAR.
        int gaps = 0;
        for (uint32_t w : v)
            if ((w & 0xf) == BAM_CINS || (w & 0xf) == BAM_CDEL) gaps += -6 - (int)((w >> 4) - 1);
        const int match = c.matrix ? 2 : 1, mismatch = c.matrix ? -8 : -2;
        EXPECT_EQ(got, s.matches * match + s.mismatches * mismatch + gaps) << c.cigar;
        EXPECT_EQ(s.score, got);
        EXPECT_EQ(s.matches, c.matches) << c.cigar;
        EXPECT_EQ(s.mismatches, c.mismatches) << c.cigar;
        EXPECT_EQ(s.leadClip, c.lead) << c.cigar;
        EXPECT_EQ(s.trailClip, c.trail) << c.cigar;
        if (std::string(c.cigar) != "2M2N2M") EXPECT_EQ(got, c.score) << c.cigar;
    }
}

}  // namespace

namespace {

// dbg_sw is read once per process: the dump runs in a child process.
TEST(PaddedAligner, UnstrippablePadsAreDumpedOnlyUnderTheSwitch) {
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = '\0';
    for (const char* env : {"", "dbg_sw=1 "}) {
        const std::string cmd = std::string(env) + exe +
                                " --gtest_filter=PaddedAlignerDumpChild.* --gtest_also_run_disabled_tests 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_TRUE(f);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
        EXPECT_NE(out.find("[       OK ]"), std::string::npos) << out;
        std::vector<std::string> dump;
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l))
            if (l.compare(0, 8, "dbg_sw: ") == 0) dump.push_back(l);
        if (!*env) {
            EXPECT_TRUE(dump.empty()) << out;
            continue;
        }
        // One dump of four lines: the pad sits beside a clip longer than it.
        ASSERT_EQ(dump.size(), 4u) << out;
        EXPECT_EQ(dump[0], "dbg_sw: >ref1 4 0,0,-6,-1 1024");
        EXPECT_EQ(dump[1], "dbg_sw: ACGTTGCAACGTNNN");
        EXPECT_EQ(dump[2].compare(0, 19, "dbg_sw: >seq1 8M9S "), 0) << dump[2];
        EXPECT_EQ(dump[3], "dbg_sw: ACGTTGCAGGGGGGNNN");
    }
}

TEST(PaddedAlignerDumpChild, DISABLED_Dump) {
    const std::vector<int32_t> m = make_weight_matrix(1, -2, 1);
    Parameters p;
    set_weight_parameters(p, m, -6, -1);
    PaddedAligner a(4, &p);
    EXPECT_EQ(a.align("ACGTTGCAACGT", 12, "ACGTTGCAGGGGGG", 14, 3, 1), -1);
    // A pad that strips fine is not dumped.
    EXPECT_EQ(a.align("ACGTTGCAACGT", 12, "ACGTTGCAACGT", 12, 3, 1), 0);
}

}  // namespace
