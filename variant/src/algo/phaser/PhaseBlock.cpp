/*
 * Keeps phase blocks and phasing regions consistent where neighbours meet. Two consecutive blocks
 * of a contig first get disjoint extended ranges, then both are trimmed with their tags and
 * haplotypes in step, while the region lists around them are cut to the span of the blocks' reads.
 * A failed check throws through assertFail, so no caller goes on with a broken block.
 */
#include "algo/phaser/PhaseBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("VariantPhaser: internal error in %s: `%s' does not hold\n");

namespace PHASER {

void assertFail(const char* expr, const char* func) {
    throw RuntimeError(format_error("VariantPhaser: internal error in %s: `%s' does not hold\n", func, expr));
}

PhaseResult::~PhaseResult() {
    delete headBlock;
    delete tailBlock;
}

void PhaseBlock::check() const {
    PHASER_ASSERT(s < e);
    PHASER_ASSERT(rs <= s);
    PHASER_ASSERT(re >= e);
    PHASER_ASSERT(ext_s <= s);
    PHASER_ASSERT(ext_e >= e);
}

std::string PhaseBlock::phaseSet() const { return variants.empty() ? std::string() : std::to_string(s + 1); }

void PhaseBlock::trimToExt() {
    const size_t n = variants.size();
    size_t j = 0;
    while (j < n && variants[j].pos < ext_s) ++j;
    size_t i = j < n ? j + 1 : n;
    while (i < n && variants[i].pos < ext_e) ++i;
    if (j == 0 && i == n) return;
    // The tail goes first, so that index j still names the same element when the front is cut. The
    // clamps cover a vector shorter than variants.
    auto keep = [j, i](auto& v) {
        v.erase(v.begin() + std::min(i, v.size()), v.end());
        v.erase(v.begin(), v.begin() + std::min(j, v.size()));
    };
    keep(variants);
    keep(variant_tags);
    for (auto& h : haps) keep(h);
}

void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1) {
    if (strcmp(pb0.chr, pb1.chr) != 0) return;
    PHASER_ASSERT(pb0.e <= pb1.s);
    // As pb0.e <= pb1.s, lowering ext_e to pb1.s cannot cut into pb0's phased range. With ext_e
    // 500, pb1.s 450 and pb1.ext_s 300, both bounds become 450; with ext_e 400 only ext_s moves,
    // to 400.
    if (pb1.s < pb0.ext_e) pb0.ext_e = pb1.s;
    if (pb1.ext_s < pb0.ext_e) pb1.ext_s = pb0.ext_e;
    pb0.trimToExt();
    pb1.trimToExt();
    // Blocks that lost all their variants have nothing left to order.
    if (!pb0.variants.empty() && !pb1.variants.empty())
        PHASER_ASSERT(pb0.variants.back().pos < pb1.variants.front().pos);
}

void clipRegionsBetweenBlocks(const PhaseBlock& pb0, const PhaseBlock& pb1, PhaseRegionList& a, PhaseRegionList& b) {
    if (strcmp(pb0.chr, pb1.chr) != 0) return;
    // Both lists must be in coordinate order, as each scan stops at the first region it keeps.
    // With pb1.rs 1000, [1100, 1300) is dropped and [900, 1200) becomes [900, 1000).
    while (!a.empty()) {
        PhaseRegion& r = a.back();
        if (r.start < pb1.rs) {
            r.end = std::min(r.end, pb1.rs);
            break;
        }
        a.pop_back();
    }
    while (!b.empty()) {
        PhaseRegion& r = b.front();
        if (r.end > pb0.re) {
            r.start = std::max(r.start, pb0.re);
            break;
        }
        b.pop_front();
    }
}

void appendPhaseRegion(PhaseRegionList& list, PhaseRegion r) {
    if (!list.empty()) {
        PhaseRegion& last = list.back();
        if (strcmp(last.contig, r.contig) == 0 && last.end >= r.start) {
            if (last.end >= r.end) return;
            // The region already listed wins the overlap: after [100, 200), a new [150, 250)
            // shrinks to [200, 250), which extends the last one to [100, 250) if the flags are
            // equal and is appended otherwise.
            r.start = last.end;
            if (r.flags == last.flags) {
                last.end = r.end;
                return;
            }
        }
    }
    list.push_back(r);
}

void debugoutPhaseBlock(const PhaseBlock& pb, int level) {
    // Checked at every level; writing the bound as i + 1 < size keeps an empty block from wrapping
    // the unsigned count.
    for (size_t i = 0; i + 1 < pb.variants.size(); ++i) PHASER_ASSERT(pb.variants[i].pos < pb.variants[i + 1].pos);
    PHASER_ASSERT(pb.variant_tags.size() == pb.variants.size());
    fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d\n", pb.chr, int(pb.s), int(pb.e), int(pb.re),
            int(pb.ext_s), int(pb.ext_e), int(pb.variants.size()), int(pb.haps.size()), int(pb.reads.size()));
    if (level >= 2) {
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            fprintf(stderr, "%d%s%s", int(pb.variants[i].pos), pb.variant_tags[i] & kTagPoor ? "P" : "",
                    pb.variant_tags[i] & kTagBias ? "B" : "");
            for (const auto& h : pb.haps) fprintf(stderr, "/%d", i < h.size() ? h[i] : -1);
            fputc('\t', stderr);
        }
        fputc('\n', stderr);
    }
    if (level >= 3) {
        for (const auto& r : pb.reads) {
            fprintf(stderr, "%s\t%d-%d\t", r.first.c_str(), r.second.start, r.second.end);
            for (double s : r.second.scores) fprintf(stderr, "%f ", s);
            fputc('\n', stderr);
        }
    }
}

}  // namespace PHASER
