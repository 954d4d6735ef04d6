/*
 * Stitches the phasing results of consecutive shards together and passes finished pieces to the
 * output. At most one block is held back in tailBlock_, because the head block of a later shard
 * may still join it through shared reads. The merge method records the shard's range, tries that
 * join, writes what is settled and puts the new tail block in the held place. BED regions queue up
 * in bedRegions_ until they lie far enough from the shard's end, and close flushes what remains.
 * Shards must arrive in order, since ranges are only ever extended or added at the back.
 */
#include "algo/phaser/BlockJoiner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/phaser/PhasedOutput.h"
#include "base/MathUtils.h"

namespace PHASER {

namespace {

void printBlockRef(const char* label, const PhaseBlock* pb) {
    if (pb)
        fprintf(stderr, "%s%s:%d-%d", label, pb->chr, int(pb->s), int(pb->e));
    else
        fprintf(stderr, "%sNULL", label);
}

}  // namespace

BlockJoiner::~BlockJoiner() = default;

// The front range must belong to the block's contig, so this has to run before writeRanges empties
// the list and before a new contig's range is added.
void BlockJoiner::writePending() {
    if (!tailBlock_) return;
    const std::deque<Interval>& ranges = out_.unphasedRegions;
    PHASER_ASSERT(!ranges.empty());
    PHASER_ASSERT(strcmp(ranges.front().contig, tailBlock_->chr) == 0);
    out_.setContig(tailBlock_->chr);
    out_.writeOutPhaseBlock(*tailBlock_);
    tailBlock_.reset();
}

void BlockJoiner::writeRanges() {
    for (const Interval& r : out_.unphasedRegions)
        if (r.contig && r.start < r.end) {
            out_.setContig(r.contig);
            out_.writeUnphasedRegion(r.contig, r.start, r.end);
        }
    out_.unphasedRegions.clear();
}

void BlockJoiner::printBed(const PhaseRegion& r) {
    if (out_.bedWanted(r)) out_.printBedRegion(r);
}

void BlockJoiner::merge(const Shard& shard, PhaseResult* result) {
    // Ownership is taken at once, so the result is freed on each way out.
    std::unique_ptr<PhaseResult> r(result);
    std::deque<Interval>& ranges = out_.unphasedRegions;
    if (ranges.empty()) {
        ranges.emplace_back(shard.contig, shard.start, shard.end);
    } else if (strcmp(ranges.back().contig, shard.contig) == 0) {
        // Overlapping or touching shards share one range: 0-100 followed by 90-200 becomes 0-200,
        // while 150-200 would start a range of its own.
        if (shard.start <= ranges.back().end)
            ranges.back().end = std::max(ranges.back().end, shard.end);
        else
            ranges.emplace_back(shard.contig, shard.start, shard.end);
    } else {
        // A new contig: nothing of the last one can change any more.
        writePending();
        writeRanges();
        ranges.emplace_back(shard.contig, shard.start, shard.end);
    }
    // A shard without a result still counts in the ranges, and the held block stays pending.
    if (!r) return;
    if (debugLevel > 1) {
        fprintf(stderr, "Merge shard %s:%d-%d, ", shard.contig, int(shard.start), int(shard.end));
        printBlockRef("currTailBlock ", tailBlock_.get());
        printBlockRef(" r->headBlock ", r->headBlock);
        printBlockRef(" r->tailBlock ", r->tailBlock);
        fprintf(stderr, " unphased %d : ", int(ranges.size()));
        for (const Interval& i : ranges) fprintf(stderr, "%s:%d-%d ", i.contig, int(i.start), int(i.end));
        fputc('\n', stderr);
        fflush(stderr);
    }
    if (r->headBlock) {
        std::unique_ptr<PhaseBlock> head(r->headBlock);
        r->headBlock = nullptr;
        if (!tailBlock_) {
            tailBlock_ = std::move(head);
            if (r->tailBlock) writePending();
        } else if (!mergePhaseBlocks(*tailBlock_, *head, true, false)) {
            // Both blocks are still needed here, so the clipping comes before the held one is
            // written and replaced.
            clipRegionsBetweenBlocks(*tailBlock_, *head, bedRegions_, r->regions);
            writePending();
            tailBlock_ = std::move(head);
        }
    }
    // A separate tail block means the held block cannot be the one that meets the next shard, so
    // it is finished.
    if (r->tailBlock) writePending();
    if (!r->blocks.empty()) {
        writePending();
        out_.setContig(r->blocks.front().chr);
        for (PhaseBlock& pb : r->blocks) out_.writeOutPhaseBlock(pb);
    }
    if (r->tailBlock) {
        writePending();
        tailBlock_.reset(r->tailBlock);
        r->tailBlock = nullptr;
    }
    for (const PhaseRegion& pr : r->regions) appendPhaseRegion(bedRegions_, pr);
    // The subtraction is unsigned, hence the guard against wrapping below 0. With a shard end of
    // 50000 and a buffer of 10000, a region ending at 40000 is printed and one ending at 40001
    // waits, along with all behind it.
    const uint32_t bound = shard.end > uint32_t(param_.bufferLen) ? shard.end - uint32_t(param_.bufferLen) : 0;
    while (!bedRegions_.empty()) {
        const PhaseRegion& pr = bedRegions_.front();
        // the next shard's head block may still cut these
        if (strcmp(pr.contig, shard.contig) == 0 && pr.end > bound) break;
        printBed(pr);
        bedRegions_.pop_front();
    }
}

bool BlockJoiner::mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool diploid, bool keepEarlyReads) const {
    if (debugLevel > 1) {
        fputs("pb0 : ", stderr);
        debugoutPhaseBlock(pb0, debugLevel);
        fputs("pb1 : ", stderr);
        debugoutPhaseBlock(pb1, debugLevel);
    }
    if (strcmp(pb0.chr, pb1.chr) != 0) return false;
    // No read of pb0 reaches pb1, so there is nothing to link them.
    if (pb1.s >= pb0.re) {
        fixPhaseBlockExt(pb0, pb1);
        return false;
    }
    fixPhaseBlockExt(pb0, pb1);
    // Blocks exist for two haplotypes only; any other ploidy never joins.
    if (!diploid || param_.ploidy != 2) return false;
    PHASER_ASSERT((pb0.haps.size() == 2) && (pb1.haps.size() == 2));
    double conf0 = 0, conf1 = 0;
    for (const auto& rd : pb0.reads) {
        auto other = pb1.reads.find(rd.first);
        if (other == pb1.reads.end()) continue;
        const std::vector<double>& a = rd.second.scores;
        const std::vector<double>& b = other->second.scores;
        PHASER_ASSERT(a.size() >= 2 && b.size() >= 2);
        // conf0 gathers the evidence for keeping the haplotype order of pb1, conf1 for swapping
        // it. Only reads present in both blocks contribute.
        conf0 += log10_add(a[0] + b[0], a[1] + b[1]);
        conf1 += log10_add(a[0] + b[1], a[1] + b[0]);
    }
    if (debugLevel > 1) fprintf(stderr, "conf : %f %f\n", conf0, conf1);
    // With callConf at 30 the two sums must differ by at least 3. Without shared reads both are 0,
    // so any positive callConf refuses the join.
    if (param_.callConf > std::fabs(conf0 - conf1) * 10) return false;
    // From here on, haplotype x of pb1 continues haplotype 0 of pb0, and 1 - x continues haplotype
    // 1. The read scores below must be crossed in the same way.
    const size_t x = conf1 > conf0 ? 1 : 0;
    PhaseBlock c;
    c.chr = pb0.chr;
    c.s = pb0.s;
    c.e = pb1.e;
    c.rs = pb0.rs;
    c.re = pb1.re;
    c.ext_s = pb0.ext_s;
    c.ext_e = pb1.ext_e;
    c.variants = pb0.variants;
    c.variants.insert(c.variants.end(), pb1.variants.begin(), pb1.variants.end());
    c.variant_tags = pb0.variant_tags;
    c.variant_tags.insert(c.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
    c.haps.resize(2);
    c.haps[0] = pb0.haps[0];
    c.haps[0].insert(c.haps[0].end(), pb1.haps[x].begin(), pb1.haps[x].end());
    c.haps[1] = pb0.haps[1];
    c.haps[1].insert(c.haps[1].end(), pb1.haps[1 - x].begin(), pb1.haps[1 - x].end());
    PHASER_ASSERT(c.variants.size() == c.haps[0].size());
    PHASER_ASSERT(c.variants.size() == c.haps[1].size());
    std::vector<const std::string*> names;
    names.reserve(pb0.reads.size() + pb1.reads.size());
    for (const auto& rd : pb0.reads) names.push_back(&rd.first);
    for (const auto& rd : pb1.reads)
        if (!pb0.reads.count(rd.first)) names.push_back(&rd.first);
    // The pointers refer to keys inside both read maps, which must stay unchanged until the loop
    // is done. Sorting makes the insertion order independent of which block a read came from.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : names) {
        ReadScore rs;
        rs.scores.assign(2, 0.0);
        auto a = pb0.reads.find(*name);
        if (a != pb0.reads.end()) {
            rs.start = a->second.start;
            rs.end = a->second.end;
            rs.scores[0] += a->second.scores[0];
            rs.scores[1] += a->second.scores[1];
        }
        auto b = pb1.reads.find(*name);
        if (b != pb1.reads.end()) {
            // For a read in both blocks, the positions from pb1 replace those from pb0, while the
            // scores add up.
            rs.start = b->second.start;
            rs.end = b->second.end;
            rs.scores[0] += b->second.scores[x];
            rs.scores[1] += b->second.scores[1 - x];
        }
        // a read that ends inside the block can link to no later block
        if (uint32_t(rs.end) > c.e || (keepEarlyReads && uint32_t(rs.start) < c.s)) c.reads.emplace(*name, rs);
    }
    if (debugLevel > 1) {
        fputs("CombinedPb : ", stderr);
        debugoutPhaseBlock(c, debugLevel);
    }
    std::swap(pb0, c);
    return true;
}

// The held block goes out before the ranges are written and cleared, and finish comes last, once
// the queued BED regions have been handed over.
void BlockJoiner::close() {
    if (tailBlock_) {
        out_.setContig(tailBlock_->chr);
        out_.writeOutPhaseBlock(*tailBlock_);
        tailBlock_.reset();
    }
    writeRanges();
    for (const PhaseRegion& r : bedRegions_) printBed(r);
    bedRegions_.clear();
    out_.finish();
}

}  // namespace PHASER
