/*
 * Grows a phased stretch of events outward from a confident core and turns it into an output
 * block. Reads are phased by their weighted mismatches to the two haplotypes, their bases are
 * tallied per haplotype, and events beyond the core are called from those tallies. The extend
 * method repeats this cycle until neither end moves, update calls all events again and phases the
 * reads over their full span, and generatePhaseBlock derives ranges, region flags and read scores.
 * The half-open range hc_evts to hc_evte marks the core, and the read and event arrays are indexed
 * like the reads and events passed in, so these must stay the same between calls.
 */
#include "algo/phaser/EvtPhaseBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/phaser/ReadVariantTracker.h"
#include "readdata/Read.h"

using PHASER::debugLevel;
using PHASER::ReadEvtThread;
using PHASER::SNPEvent;

namespace {

// The far zone of an extension: beyond it an event needs this depth once
// the end has moved in the step.
const uint32_t kHeadFar = 4000, kTailFar = 4001;
const int32_t kFarDepth = 10;

}  // namespace

// Calls made during a walk past the last heterozygous event lie outside the core, and this returns
// them to unknown.
void EvtPhaseBlock::clearOutsideHc() {
    for (auto& h : haps)
        for (size_t j = 0; j < h.size(); ++j)
            if (int32_t(j) < hc_evts || int32_t(j) >= hc_evte) h[j] = -1;
}

void EvtPhaseBlock::resetReads(size_t n) {
    read_phase.assign(n, 0);
    read_flags.assign(n, 0);
    read_wt.assign(n, 0.0);
}

// Sums, for each haplotype, the weights of the read's bases that disagree with it over the events
// from..to. That range must lie within the read's own events, because basequals is indexed
// relative to iEvt_s.
void EvtPhaseBlock::mismatchWeights(const std::deque<SNPEvent>& events, const ReadEvtThread& read, size_t from,
                                    size_t to, bool final, double& m0, double& m1) const {
    m0 = m1 = 0;
    for (size_t j = from; j < to; ++j) {
        int a0 = haps[0][j], a1 = haps[1][j];
        if (a0 < 0 && a1 < 0) continue;
        if (final && !usable(j)) continue;
        // With one side unknown, both are compared with the known allele. A mismatch then adds the
        // same weight to m0 and m1, which leaves their difference alone but raises the smaller sum
        // that readPhase checks for poor reads.
        if (a0 < 0) a0 = a1;
        if (a1 < 0) a1 = a0;
        const std::pair<uint8_t, uint8_t>& bq = read.basequals[j - read.iEvt_s];
        if (bq.second <= 9) continue;
        const double w = PHASER::qualWeight[bq.second];
        const SNPEvent& ev = events[j];
        if (bq.first != uint8_t(ev.alleleBase(a0))) m0 += w;
        if (bq.first != uint8_t(ev.alleleBase(a1))) m1 += w;
        if (debugLevel >= 8 && bq.first != uint8_t(ev.alleleBase(a0)) && bq.first != uint8_t(ev.alleleBase(a1)))
            fprintf(stderr, "%d/%d ", int(j), int(ev.pos));
    }
}

// Phase 1 means the read fits haplotype 0 better, phase 2 haplotype 1, and 0 is undecided. The
// smaller sum measures how badly the read fits even its better haplotype, and a poor read gets 0
// whatever the difference.
int32_t EvtPhaseBlock::readPhase(double m0, double m1, bool final, int32_t len, size_t nEvents, bool& poor) {
    const double d = std::fabs(m0 - m1), lo = std::min(m0, m1);
    int32_t phase;
    if (!final) {
        // Sums of 500 and 4000 differ by 3500, which is over 1000 and over 3 * 500, so the phase
        // is 1. Sums of 2000 and 5000 differ by 3000, below 3 * 2000, so the read is poor.
        phase = d < 1000 ? 0 : m1 > m0 ? 1 : 2;
        poor = lo > 10000 || d < 3 * lo;
    } else {
        phase = d < 100 ? 0 : m0 < m1 ? 1 : 2;
        // Both limits must be reached. For a length of 10000 and 10 events they are 20000 and
        // 30000, so the read turns poor once its smaller sum is 30000.
        poor = int64_t(lo) >= 2 * int64_t(len) && lo >= double(nEvents) * 10000 * 0.3;
    }
    return poor ? 0 : phase;
}

void EvtPhaseBlock::phaseRead(const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads, size_t r,
                              size_t from, size_t to, bool final) {
    PHASER_ASSERT(from < to);
    const ReadEvtThread& rt = reads[r];
    double m0, m1;
    mismatchWeights(events, rt, from, to, final, m0, m1);
    bool poor;
    const int32_t phase = readPhase(m0, m1, final, rt.len, rt.iEvt_e - rt.iEvt_s, poor);
    // The flag is only added here and lasts until resetReads, so a read found poor in one step of
    // extend is left out of the later ones.
    if (poor) read_flags[r] |= kReadPoor;
    PHASER_ASSERT((phase >= 0) && (phase < 3));
    read_phase[r] = phase;
    read_wt[r] = std::fabs(m0 - m1);
    if (debugLevel >= 4)
        fprintf(stderr, " R%d %s mismatch %f %f%s %d %s \n", int(r), rt.name, m0, m1,
                final ? "final phase_ret" : " phase_ret", phase, poor ? "POOR_READ_POST" : "");
}

// Rebuilds the per-event sums from scratch. A phased read votes on its whole event span, including
// events outside the range it was phased on, and this is what gives the extension walks evidence
// beyond the core.
void EvtPhaseBlock::tally(size_t n, const std::vector<ReadEvtThread>& reads) {
    for (int h = 0; h < 2; ++h) {
        depth[h].assign(n, 0);
        tot_wt[h].assign(n, 0.0);
        for (auto& b : base_wt[h]) b.assign(n, 0.0);
    }
    for (size_t r = 0; r < reads.size(); ++r) {
        const int32_t p = read_phase[r];
        if (p == 0) continue;
        const ReadEvtThread& rt = reads[r];
        // Phases 1 and 2 map to haplotypes 0 and 1. The vote weighs as much as the read's mismatch
        // difference, so clearly phased reads count for more.
        const size_t h = size_t(p - 1);
        const double w = read_wt[r];
        for (size_t j = rt.iEvt_s; j < rt.iEvt_e && j < n; ++j) {
            base_wt[h][PHASER::baseSymbol[rt.basequals[j - rt.iEvt_s].first]][j] += w;
            tot_wt[h][j] += w;
            ++depth[h][j];
        }
    }
}

// Gathers the tallies of one event into local arrays for callFromEvidence. The haplotypes are only
// read here, for the debug output, and storing the alleles is left to the caller.
uint8_t EvtPhaseBlock::callEvent(const std::deque<SNPEvent>& events, size_t j, int& a0, int& a1) const {
    double bw[2][5], tw[2];
    for (int h = 0; h < 2; ++h) {
        for (int s = 0; s < 5; ++s) bw[h][s] = base_wt[h][s][j];
        tw[h] = tot_wt[h][j];
    }
    const uint8_t flags = events[j].callFromEvidence(bw, tw, a0, a1);
    if (debugLevel >= 4) {
        int b0 = 0, b1 = 0;
        for (int s = 1; s < 5; ++s) {
            if (bw[0][s] > bw[0][b0]) b0 = s;
            if (bw[1][s] > bw[1][b1]) b1 = s;
        }
        fprintf(stderr, "E%d %d exp %d/%d depth %d ", int(j), int(events[j].pos), haps[0][j], haps[1][j],
                depth[0][j] + depth[1][j]);
        fprintf(stderr, "evidence %f/%f err %f/%f tot_wt  %s %s ", bw[0][b0], bw[1][b1], tw[0] - bw[0][b0],
                tw[1] - bw[1][b1], flags & kEvtPoor ? "P" : "", flags & kEvtBias ? "B" : "");
        const bool mismatch = (haps[0][j] >= 0 && haps[0][j] != a0) || (haps[1][j] >= 0 && haps[1][j] != a1);
        fprintf(stderr, "called %d/%d %s %s %s\n", a0, a1, flags & kEvtPoor ? "POOR" : "",
                flags & kEvtBias ? "BIAS" : "", mismatch ? "MISMATCH" : "");
    }
    return flags;
}

// One event of an extension walk: false when the walk stops there. A
// biased call stops it (also when it is poor as well); a poor one is passed.
bool EvtPhaseBlock::callInWalk(const std::deque<SNPEvent>& events, size_t i, bool& het) {
    // Set first, so that the biased and the poor exit both report no heterozygous call. Neither of
    // them touches the haplotypes.
    het = false;
    int a0, a1;
    const uint8_t flags = callEvent(events, i, a0, a1);
    if (flags & kEvtBias) return false;
    if (flags & kEvtPoor) return true;
    haps[0][i] = a0;
    haps[1][i] = a1;
    het = a0 != a1;
    return true;
}

// Walks from the core towards ext_evts. Homozygous calls are stored on the way, but only a
// heterozygous one moves the boundary, so the core grows just to the last event that tells the
// haplotypes apart.
bool EvtPhaseBlock::extendHead(const std::deque<SNPEvent>& events) {
    if (hc_evts - 1 < ext_evts) return false;
    const uint32_t startPos = events[size_t(hc_evts)].pos;
    bool moved = false;
    for (int32_t i = hc_evts - 1; i >= ext_evts; --i) {
        const int32_t d = depth[0][size_t(i)] + depth[1][size_t(i)];
        if (d <= 1) break;
        // The distance is taken from where the step began, not from the moved boundary. With a
        // start at 20000, an event at 15999 is far and one at 16000 is not.
        if (moved && events[size_t(i)].pos + kHeadFar < startPos && d < kFarDepth) break;
        bool het;
        if (!callInWalk(events, size_t(i), het)) break;
        if (het) {
            hc_evts = i;
            moved = true;
        }
    }
    if (moved && debugLevel >= 4) fprintf(stderr, "ext_head to %d\n", hc_evts);
    return moved;
}

// Mirrors extendHead towards ext_evte. Since hc_evte is exclusive, the boundary lands one past the
// heterozygous event.
bool EvtPhaseBlock::extendTail(const std::deque<SNPEvent>& events) {
    if (hc_evte >= ext_evte) return false;
    const uint32_t lastPos = events[size_t(hc_evte - 1)].pos;
    bool moved = false;
    for (int32_t i = hc_evte; i < ext_evte; ++i) {
        const int32_t d = depth[0][size_t(i)] + depth[1][size_t(i)];
        if (d <= 1) break;
        // With the last core event at 20000, an event at 24001 is still near and one at 24002
        // needs the larger depth.
        if (moved && events[size_t(i)].pos > lastPos + kTailFar && d < kFarDepth) break;
        bool het;
        if (!callInWalk(events, size_t(i), het)) break;
        if (het) {
            hc_evte = i + 1;
            moved = true;
        }
    }
    if (moved && debugLevel >= 4) fprintf(stderr, "ext_tail to %d\n", hc_evte);
    return moved;
}

void EvtPhaseBlock::extend(const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads,
                           const std::vector<std::vector<int>>& given) {
    const size_t n = events.size();
    PHASER_ASSERT(given.size() == 2 && given[0].size() == n && given[1].size() == n);
    PHASER_ASSERT(0 <= evts && evts < evte && size_t(evte) <= n);
    for (int h = 0; h < 2; ++h) {
        // Alleles given outside evts..evte are ignored. Those events start as unknown and have to
        // be called from the reads.
        haps[h].assign(n, -1);
        std::copy(given[h].begin() + evts, given[h].begin() + evte, haps[h].begin() + evts);
    }
    evt_flags.assign(n, 0);
    resetReads(reads.size());
    hc_evts = evts;
    hc_evte = evte;
    if (debugLevel >= 4)
        fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range %d/%d-%d/%d\n", evts, int(events[size_t(evts)].pos),
                evte, int(events[size_t(evte - 1)].pos), ext_evts, ext_evts < int32_t(n) ? int(events[size_t(ext_evts)].pos) : -1,
                ext_evte, ext_evte > 0 ? int(events[size_t(ext_evte - 1)].pos) : -1);
    // Each further step needs an end that moved by at least one event towards its ext bound, so
    // the loop comes to an end.
    for (int step = 0;; ++step) {
        if (debugLevel >= 4)
            fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", step, hc_evts, hc_evte,
                    int(events[size_t(hc_evts)].pos), int(events[size_t(hc_evte - 1)].pos) + 1);
        for (size_t r = 0; r < reads.size(); ++r) {
            const ReadEvtThread& rt = reads[r];
            const int32_t s = int32_t(rt.iEvt_s), e = int32_t(rt.iEvt_e);
            // This overlap test also makes the clipped range below non-empty, which phaseRead
            // asserts.
            if (!(s < hc_evte && std::max(hc_evts, s) < e)) continue;
            if (read_flags[r] & (kReadPoor | kReadSettled)) continue;
            // A read wholly inside the core is phased one last time. The core only grows and the
            // walks write only outside it, so a later pass would give the same result.
            if (s >= hc_evts && e <= hc_evte) read_flags[r] |= kReadSettled;
            phaseRead(events, reads, r, size_t(std::max(hc_evts, s)), size_t(std::min(hc_evte, e)), false);
        }
        tally(n, reads);
        // Both ends work from the same tally. What one end gains reaches the reads, and through
        // them the other end, only in the next step.
        const bool head = extendHead(events);
        const bool tail = extendTail(events);
        if (!head && !tail) break;
    }
    if (debugLevel >= 4) {
        fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", hc_evts, hc_evte, int(events[size_t(hc_evts)].pos),
                int(events[size_t(hc_evte - 1)].pos) + 1);
        for (size_t r = 0; r < reads.size(); ++r)
            if (read_phase[r] != 0)
                fprintf(stderr, "R%d phase_ret %d wt %f %s\n", int(r), read_phase[r], read_wt[r],
                        read_flags[r] & kReadSettled ? "" : "*");
    }
}

// Works in two passes: reads phased on the core give the evidence for calling all events again,
// then each read is phased once more against the new calls over its full span.
void EvtPhaseBlock::update(const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads) {
    const size_t n = events.size();
    resetReads(reads.size());
    evt_flags.assign(n, 0);
    for (size_t r = 0; r < reads.size(); ++r) {
        const int32_t s = int32_t(reads[r].iEvt_s), e = int32_t(reads[r].iEvt_e);
        if (!(s < hc_evte && std::max(hc_evts, s) < e)) continue;
        phaseRead(events, reads, r, size_t(std::max(hc_evts, s)), size_t(std::min(hc_evte, e)), false);
    }
    tally(n, reads);
    for (size_t j = 0; j < n; ++j) {
        if (depth[0][j] + depth[1][j] < 2) {
            evt_flags[j] = kEvtLowDepth | kEvtPoor;
            // Fewer than two phased reads are not enough for a call, so an earlier allele is wiped
            // as well.
            haps[0][j] = haps[1][j] = -1;
            continue;
        }
        int a0, a1;
        evt_flags[j] = uint8_t(evt_flags[j] + callEvent(events, j, a0, a1));
        haps[0][j] = a0;
        haps[1][j] = a1;
    }
    // Clears the first pass, including its poor flags, so that each read is judged anew by the
    // final limits and only on usable events.
    resetReads(reads.size());
    for (size_t r = 0; r < reads.size(); ++r)
        if (reads[r].iEvt_s < reads[r].iEvt_e) phaseRead(events, reads, r, reads[r].iEvt_s, reads[r].iEvt_e, true);
    // The core may end only on usable heterozygous events. If there are none, the start runs to n
    // and the end to 0, a range that generatePhaseBlock does not accept.
    auto skip = [&](int32_t j) { return !usable(size_t(j)) || haps[0][size_t(j)] == haps[1][size_t(j)]; };
    while (hc_evts < int32_t(n) && skip(hc_evts)) ++hc_evts;
    while (hc_evte > 0 && skip(hc_evte - 1)) --hc_evte;
}

void EvtPhaseBlock::generatePhaseBlock(const VariantPhaser::Param& param, const char* chr,
                                       const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads,
                                       const PHASER::ReadVariantTracker& tracker, VariantPhaser::PhaseBlock& block,
                                       std::deque<VariantPhaser::PhaseRegion>& regions) const {
    // The core must not be empty, because its first and last events give the block its start and
    // end.
    PHASER_ASSERT(hc_evts < hc_evte);
    const size_t n = events.size();
    regions.clear();
    block.chr = chr;
    block.s = events[size_t(hc_evts)].pos;
    block.e = events[size_t(hc_evte - 1)].pos + 1;

    // per-base counters of poor reads and of reads of each phase
    uint32_t w0 = block.s, w1 = block.e;
    if (!reads.empty()) {
        // The counters have to cover all reads, poor ones included, since they are indexed by the
        // distance from w0.
        w0 = reads[0].start;
        w1 = reads[0].end;
        for (const ReadEvtThread& rt : reads) {
            w0 = std::min(w0, rt.start);
            w1 = std::max(w1, rt.end);
        }
    }
    const size_t wn = w1 > w0 ? size_t(w1 - w0) : 0;
    std::vector<int32_t> count[4];  // poor, phase 0, 1, 2
    for (auto& c : count) c.assign(wn, 0);
    for (size_t r = 0; r < reads.size(); ++r) {
        const ReadEvtThread& rt = reads[r];
        std::vector<int32_t>& c = count[(read_flags[r] & kReadPoor) ? 0 : size_t(read_phase[r]) + 1];
        Read::AlignIter it;
        rt.read->initAlignIter(it, rt.start, rt.end, Read::SNP | Read::DEL);
        while (rt.read->nextAlignIter(it)) {
            // A deletion is measured with its clipped parts added. For a limit of 50, a visible
            // piece of 30 with a head clip of 25 makes 55 and is not counted as coverage. A
            // negative limit turns the test off.
            if (it.op == 'D' && param.ignore_del_len >= 0 &&
                int64_t(it.headClip) + int64_t(it.rend - it.rbeg) + it.tailClip > int64_t(param.ignore_del_len))
                continue;
            for (Locus p = it.rbeg; p < it.rend; ++p) ++c[p - w0];
        }
    }

    // Poor reads widen neither the read range nor the event range of the block.
    bool any = false;
    size_t first = 0, last = 0;
    block.rs = block.re = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        if (read_flags[r] & kReadPoor) continue;
        const ReadEvtThread& rt = reads[r];
        if (!any) {
            block.rs = rt.start;
            block.re = rt.end;
            first = rt.iEvt_s;
            last = rt.iEvt_e;
            any = true;
            continue;
        }
        block.rs = std::min(block.rs, rt.start);
        block.re = std::max(block.re, rt.end);
        first = std::min(first, rt.iEvt_s);
        last = std::max(last, rt.iEvt_e);
    }
    last = std::min(last, n);
    while (first < last && !usable(first)) ++first;
    while (last > first && !usable(last - 1)) --last;

    // The extended range stops short of the nearest events left out on either side, and does not
    // go past the reads. With such an event at 999, it starts at 1000 if the reads begin at 800,
    // but at 1200 if they begin there.
    block.ext_s = first > 0 ? events[first - 1].pos + 1 : block.rs;
    block.ext_e = last == n ? block.re : std::min(block.re, events[last].pos);
    block.ext_s = std::max(block.ext_s, block.rs);
    block.s = std::max(block.s, block.ext_s);
    block.e = std::min(block.e, block.ext_e);

    const Locus t0 = tracker.getStart(), t1 = tracker.getEnd();
    for (uint32_t p = block.ext_s; p < block.ext_e; ++p) {
        const bool inWindow = p >= w0 && p < w1;
        const int32_t c1 = inWindow ? count[2][p - w0] : 0, c2 = inWindow ? count[3][p - w0] : 0;
        const int32_t poor = inWindow ? count[0][p - w0] : 0;
        uint8_t flags = 0;
        if (c1 + c2 > 0) flags |= PHASER::kRegionPhased;
        // Flags a base where one phase is far weaker than the other. For a ratio of 0.25, counts
        // of 4 and 20 give 5 > 4 and set the flag, while 5 and 20 do not. Two zero counts do not
        // set it either.
        if (c2 * param.min_phase_relative_ratio > c1 || c1 * param.min_phase_relative_ratio > c2)
            flags |= PHASER::kRegionPhaseBias;
        // The tracker has no depth outside its own window, so the ratio tests cannot be made there
        // and a separate flag is set.
        if (p < t0 || p >= t1) {
            flags |= PHASER::kRegionExtLowCov;
        } else {
            const double d = tracker.depth[p - t0];
            if (c1 < d * param.min_phase_depth_ratio || c2 < d * param.min_phase_depth_ratio ||
                std::min(c1, c2) < param.min_phase_depth)
                flags |= PHASER::kRegionLowCov;
            if (poor > d * param.max_poor_depth_ratio) flags |= PHASER::kRegionPoor;
        }
        PHASER::PhaseRegion region;
        region.contig = chr;
        // Positions shift up by one here: p = 99 gives a region from 100 to 101.
        region.start = p + 1;
        region.end = p + 2;
        region.flags = flags;
        PHASER::appendPhaseRegion(regions, region);
    }

    block.haps.assign(2, std::vector<int32_t>());
    block.variants.clear();
    block.variant_tags.clear();
    // The output covers the trimmed event range of the reads, which can be wider than the core.
    // Variants, tags and both haplotypes must stay equally long, as BlockJoiner asserts when it
    // joins blocks.
    for (size_t k = first; k < last; ++k) {
        block.variants.push_back(events[k]);
        block.variants.back().flags |= evt_flags[k];
        block.haps[0].push_back(haps[0][k]);
        block.haps[1].push_back(haps[1][k]);
        block.variant_tags.push_back(evt_flags[k]);
    }

    for (size_t r = 0; r < reads.size(); ++r) {
        if (read_flags[r] & kReadPoor) continue;
        const ReadEvtThread& rt = reads[r];
        // Entries are keyed by read name, which is how BlockJoiner finds the reads two blocks
        // share. Threads with the same name add to one score, and the last one sets the positions.
        PHASER::ReadScore& score = block.reads[rt.name];
        score.start = int32_t(rt.start);
        score.end = int32_t(rt.end);
        score.scores.resize(2, 0.0);
        for (size_t j = rt.iEvt_s; j < rt.iEvt_e && j < n; ++j) {
            if (!usable(j)) continue;
            int a0 = haps[0][j], a1 = haps[1][j];
            if (a0 < 0) a0 = a1;
            if (a1 < 0) a1 = a0;
            // With both alleles unknown, the read is compared with allele 0 on both sides, so the
            // two scores change alike.
            if (a0 < 0) a0 = a1 = 0;
            const std::pair<uint8_t, uint8_t>& bq = rt.basequals[j - rt.iEvt_s];
            if (bq.second <= 9) continue;
            // Each mismatch costs one point regardless of its quality weight. A read with 1
            // mismatch to haplotype 0 and 4 to haplotype 1 ends with -1 and -4.
            if (bq.first != uint8_t(events[j].alleleBase(a0))) score.scores[0] -= 1;
            if (bq.first != uint8_t(events[j].alleleBase(a1))) score.scores[1] -= 1;
        }
    }
}

// The size checks allow printing before the haplotypes or event flags are filled. Reads without a
// phase are left out.
void EvtPhaseBlock::debugPrint(std::ostream& out) const {
    char buf[128];
    snprintf(buf, sizeof buf, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", evts, evte, ext_evts, ext_evte, hc_evts, hc_evte);
    out << buf << "Evts: ";
    for (int32_t j = hc_evts; j < hc_evte && size_t(j) < haps[0].size(); ++j) {
        const uint8_t f = size_t(j) < evt_flags.size() ? evt_flags[size_t(j)] : 0;
        snprintf(buf, sizeof buf, "%d:%d/%d%s%s ", j, haps[0][size_t(j)], haps[1][size_t(j)], f & kEvtPoor ? "P" : "",
                 f & kEvtBias ? "B" : "");
        out << buf;
    }
    out << "\nReads: ";
    for (size_t r = 0; r < read_phase.size(); ++r)
        if (read_phase[r] != 0) {
            snprintf(buf, sizeof buf, "%d:%d ", int(r), read_phase[r]);
            out << buf;
        }
    out << "\n";
}
