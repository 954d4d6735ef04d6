/*
 * Builds reads from short specs, records the columns a collector passes on, and makes random reads
 * whose correct observations are known beforehand. A Group turns each ReadSpec into a BAM record
 * with its soft clips; a RecordingTally given to a collector copies the lists it receives, so a
 * test can look at them after the call. randomGroup draws a consensus first and derives reads from
 * it, noting for each base and indel the consensus position where it must be seen. Its specs go
 * through Group like handwritten ones, and its expect table keeps their order.
 */
#ifndef QUANDREL_TEST_ALGO_UMI_UMIOBSTESTUTIL_H
#define QUANDREL_TEST_ALGO_UMI_UMIOBSTESTUTIL_H

// Groups of reads against a given consensus frame, and a tally that keeps
// what the collectors hand over in locus mode, for the observation tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/ColumnCollector.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiConsensusColumns.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace obstest {

// A site table's printed text, for comparing tables whole.
inline std::string printedCounts(const UMI_MODEL::LocusAlleleCount& t) {
    // open_memstream guarantees buf and len only once the stream is flushed or closed, so fclose
    // must come before the string is made. The buffer is malloc memory owned by the caller, hence
    // the free after the copy.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    t.print(f, nullptr);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

struct ReadSpec {
    std::string name;
    int flag, pos;
    std::string cigar, seq;  // seq "": A repeated
    std::vector<std::pair<int, int>> quals = {};  // (offset, quality) overrides of 30
};

// reads, owned and clips run in step: entry i of each belongs to the i-th spec. The raw pointers
// in reads point at records held by owned, so the Group must outlive each use of them.
struct Group {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<BAMRead*> reads;
    SoftClipList clips;

    explicit Group(const std::vector<ReadSpec>& specs) {
        for (const ReadSpec& r : specs) add(r);
    }
    void add(const ReadSpec& r) {
        readstest::RecSpec rs;
        rs.name = r.name;
        rs.flag = r.flag;
        rs.pos = r.pos;
        rs.cigar = r.cigar;
        std::vector<uint32_t> cig = readstest::parseCigar(r.cigar);
        const int qlen = cigar_query_len((int)cig.size(), cig.data());
        // An empty seq is filled to the CIGAR's query length: 5M2I5M gives 12 letters A. A quality
        // override indexes the result directly, so its offset must lie below that length.
        rs.seq = r.seq.empty() ? std::string((size_t)qlen, 'A') : r.seq;
        rs.qual.assign(rs.seq.size(), 30);
        for (const auto& q : r.quals) rs.qual[(size_t)q.first] = (uint8_t)q.second;
        owned.push_back(readstest::makeRead(rs));
        reads.push_back(owned.back().get());
        int h, t;
        owned.back()->getSoftClips(h, t);
        clips.emplace_back(h, t);
    }
};

// The consensus operations of a consensus CIGAR: one per reference-consuming
// or clipped column.
inline std::vector<uint8_t> rawOf(const std::vector<uint32_t>& cigar) {
    // Insertions are left out because they use no reference column: 5M2I5M gives 10 entries, and
    // 4M2D4M gives 10 too, with BAM_CDEL at indexes 4 and 5.
    std::vector<uint8_t> raw;
    for (uint32_t w : cigar)
        if ((w & 0xf) != BAM_CINS) raw.insert(raw.end(), w >> 4, (uint8_t)(w & 0xf));
    return raw;
}

// Keeps the lists a collector hands over in locus mode.
struct RecordingTally : LocusTally {
    int32_t tid = -2;
    int ncols = -1, dim = -1, bqCalls = 0;
    bool isBase = false;
    std::vector<int32_t> refPos;
    std::vector<std::vector<UMI_MODEL::bq_t>> single;
    std::vector<std::vector<UMI_MODEL::DuplexBQ>> duplex;

    void accumSingle(int32_t t, int n, const int32_t* ref, const std::vector<UMI_MODEL::bq_t>* cols, bool base,
                     int d) override {
        keep(t, n, ref, cols, base, d, single);
    }
    void accumDuplex(int32_t t, int n, const int32_t* ref, const std::vector<UMI_MODEL::DuplexBQ>* cols, bool base,
                     int d) override {
        keep(t, n, ref, cols, base, d, duplex);
    }
    // Checks this hand-over against the stored single lists: same column count and, per column,
    // same number of entries. Before a list has arrived ncols is -1 and single is empty, so
    // nothing is compared.
    void accumBQ(const std::vector<UMI_MODEL::bq_t>* cols, int n, bool) override {
        ++bqCalls;
        EXPECT_EQ(n, ncols < 0 ? n : ncols);
        for (int i = 0; i < n; ++i)
            if (i < (int)single.size()) EXPECT_EQ(cols[i].size(), single[(size_t)i].size());
    }

    template <class Col>
    void keep(int32_t t, int n, const int32_t* ref, const Col* cols, bool base, int d, std::vector<Col>& into) {
        // Each call replaces what the last one stored, and single and duplex lists share tid,
        // refPos and the rest, so one tally serves one collector call.
        tid = t;
        ncols = n;
        isBase = base;
        dim = d;
        refPos.assign(ref, ref + n);
        into.assign(cols, cols + n);
    }
};


// A random group around a known consensus, with what each read must show
// at each consensus position, worked out while the read is made.
struct Expected {
    int offset = -1, code = 0, qual = 0;  // base observation (offset -1: none)
    bool indel = false;                   // indel observation
    int value = 0;
};

struct RandomGroup {
    std::vector<uint32_t> cigar;  // the consensus
    std::vector<uint8_t> raw;
    // start and end take in the clips, with end exclusive, so raw has end - start entries. len
    // counts consensus positions, insertions included and deletions not.
    int64_t start = 1000, end = 0;
    int len = 0;
    bool paired = false;
    std::vector<ReadSpec> specs;
    std::vector<std::vector<Expected>> expect;  // per read, per consensus position
};

inline RandomGroup randomGroup(std::mt19937& rng, bool paired) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    RandomGroup g;
    g.paired = paired;
    // One aligned column, or one whole insertion or deletion. r and c are the reference and
    // consensus positions where it starts; a deletion uses no consensus position, so its c is that
    // of the next aligned base.
    struct Unit {
        char op;
        int64_t r;
        int c, len;
    };
    std::vector<Unit> units;
    const int k0 = pick(0, 3), k1 = pick(0, 3);
    int64_t r = g.start;
    int c = 0;
    auto push = [&](char op, int l) {
        g.cigar.push_back((uint32_t)l << 4 | (uint32_t)(op == 'M' ? BAM_CMATCH : op == 'I' ? BAM_CINS
                                                                   : op == 'D' ? BAM_CDEL : BAM_CSOFT_CLIP));
    };
    if (k0) push('S', k0);
    r += k0;
    c += k0;
    const int segments = pick(3, 6);
    for (int s = 0; s < segments; ++s) {
        const int m = pick(5, 9);
        push('M', m);
        for (int j = 0; j < m; ++j) units.push_back({'M', r + j, c + j, 1});
        r += m;
        c += m;
        if (s + 1 == segments) break;
        const int e = pick(0, 2), l = pick(1, 3);
        if (e == 1) {
            push('I', l);
            units.push_back({'I', r, c, l});
            c += l;
        } else if (e == 2) {
            push('D', l);
            units.push_back({'D', r, c, l});
            r += l;
        }
    }
    if (k1) push('S', k1);
    g.end = r + k1;
    g.len = c + k1;
    for (uint32_t w : g.cigar)
        if ((w & 0xf) != BAM_CINS) g.raw.insert(g.raw.end(), w >> 4, (uint8_t)(w & 0xf));
    std::vector<int> ms;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].op == 'M') ms.push_back((int)i);
    const int nreads = paired ? 2 * pick(1, 4) : pick(1, 7);
    const int quals[] = {2, 10, 19, 20, 25, 30, 37, 40};
    for (int k = 0; k < nreads; ++k) {
        // Each read covers M units i0..i1 and stays clear of the ends of the
        // consensus except with its clips.
        const int a = pick(0, (int)ms.size() / 3), b = pick(2 * (int)ms.size() / 3, (int)ms.size() - 1);
        // A read never starts right after a consensus insertion it would lack.
        const int i0 = ms[(size_t)a] + (ms[(size_t)a] > 0 && units[(size_t)ms[(size_t)a] - 1].op == 'I' ? 1 : 0);
        const int i1 = ms[(size_t)b];
        std::string seq, cig;
        std::vector<std::pair<int, int>> q;
        std::vector<Expected> ex((size_t)g.len);
        auto op = [&](char o, int l) { cig += std::to_string(l) + o; };
        // Adds one read base and, when it has a consensus position c, its expected observation; -1
        // marks a base without one. An N is expected to give none, while a low quality is still
        // recorded, as the cutoff is left to the test.
        auto base = [&](int c) {
            const char letter = coin(0.03) ? 'N' : "ACGT"[pick(0, 3)];
            const int qu = quals[pick(0, 7)];
            const int off = (int)seq.size();
            seq += letter;
            if (qu != 30) q.emplace_back(off, qu);
            if (c >= 0 && letter != 'N') {
                ex[(size_t)c].offset = off;
                ex[(size_t)c].code = (int)std::string("ACGT").find(letter);
                ex[(size_t)c].qual = qu;
            }
        };
        auto indel = [&](int c, int v) {
            ex[(size_t)c].indel = true;
            ex[(size_t)c].value = v;
        };
        int h = 0, t = 0;
        if (a == 0 && k0) h = pick(0, k0);
        if (b == (int)ms.size() - 1 && k1) t = pick(0, k1);
        // With k0 = 3 and h = 2 the clip bases fall on consensus positions 1 and 2, right before
        // the first aligned one.
        for (int j = 0; j < h; ++j) base(k0 - h + j);
        if (h) op('S', h);
        int lastEvent = -10;
        bool skipIndel = false;
        for (int i = i0; i <= i1; ++i) {
            const Unit& u = units[(size_t)i];
            // Random events stay away from the read's ends, from consensus indels and from each
            // other, so that two never merge into one length. The range checks come first and keep
            // i - 1 to i + 2 inside units.
            const bool quiet = i > i0 + 1 && i + 2 < i1 && i - lastEvent > 3 && units[(size_t)i - 1].op == 'M' &&
                               units[(size_t)i + 1].op == 'M' && units[(size_t)i + 2].op == 'M';
            if (u.op == 'M') {
                if (quiet && coin(0.06)) {  // the read deletes this column
                    op('D', 1);
                    indel(u.c, -1);
                    lastEvent = i;
                    continue;
                }
                if (quiet && coin(0.06)) {  // extra bases before this column
                    const int l = pick(1, 3);
                    for (int j = 0; j < l; ++j) base(-1);
                    op('I', l);
                    base(u.c);
                    op('M', 1);
                    indel(u.c, l);
                    lastEvent = i;
                    continue;
                }
                base(u.c);
                op('M', 1);
                if (!skipIndel) indel(u.c, 0);
                skipIndel = false;
            } else if (u.op == 'I') {
                if (coin(0.7)) {
                    for (int j = 0; j < u.len; ++j) {
                        base(u.c + j);
                        indel(u.c + j, 0);
                    }
                    op('I', u.len);
                } else {
                    indel(u.c, -u.len);
                    skipIndel = true;  // the base after a missing insertion is not looked at
                }
                lastEvent = i;
            } else {
                if (coin(0.7)) {
                    op('D', u.len);
                } else {
                    for (int j = 0; j < u.len; ++j) base(-1);
                    op('M', u.len);
                    // The value belongs to the position of the next aligned base, whose own 0
                    // would overwrite it if skipIndel were not set.
                    indel(u.c, u.len);
                    skipIndel = true;
                }
                lastEvent = i;
            }
        }
        const int lastC = units[(size_t)i1].c;
        for (int j = 0; j < t; ++j) base(lastC + 1 + j);
        if (t) op('S', t);
        ReadSpec spec;
        spec.name = paired ? "f" + std::to_string(k / 2) : "r" + std::to_string(k);
        // 0x41 and 0x81 are the BAM flags of a first and a second mate, and the two reads of a
        // pair share a name. Unpaired groups use 0x41 with a different name for each read, so no
        // two of them pair up.
        spec.flag = paired ? (k % 2 ? 0x81 : 0x41) : 0x41;
        spec.pos = (int)units[(size_t)i0].r;
        spec.cigar = cig;
        spec.seq = seq;
        spec.quals = q;
        g.specs.push_back(spec);
        g.expect.push_back(ex);
    }
    return g;
}

} // namespace obstest

#endif
