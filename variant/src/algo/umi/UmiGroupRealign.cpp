/*
 * Decides how a read pair group is realigned and checks a merged record against its reads.
 * Preparation projects clipped ends first and runs the pair realignment only if some mates still
 * disagree on indels. Both steps append their new reads to one owned list, and a stored boundary
 * tells the two kinds apart.
 */
#include "algo/umi/UmiGroupRealign.h"

#include <cstdio>
#include <string>

#include "algo/assembler/Cigar.h"
#include "algo/umi/UmiClipProjection.h"
#include "algo/umi/UmiPairRealign.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

int count_agreeing_pairs(const UmiReadPairs& pairs) {
    int n = 0;
    for (const auto& p : pairs) n += mate_indels_agree(p.first, p.second);
    return n;
}

void GroupRealignment::clear() {
    for (BAMRead* r : reads_) give_back_read_copy(r);
    reads_.clear();
    projected_ = 0;
    changed_ = false;
}

// Reads below projected_ stay owned here; afterwards realigned() is false, while changed() keeps
// its value.
void GroupRealignment::dropRealigned() {
    for (size_t i = projected_; i < reads_.size(); ++i) give_back_read_copy(reads_[i]);
    reads_.resize(projected_);
}

// The window is set before the early return, so it is valid even for a group with a missing mate.
// Earlier reads and changed_ carry over, so reuse for another group needs clear() first.
void GroupRealignment::prepare(const UMIParam& p, std::pair<int64_t, int64_t>& span, UmiReadPairs& pairs) {
    window_ = span;
    // Only whole pairs are realigned.
    for (const auto& pr : pairs)
        if (!pr.first || !pr.second) return;
    if (project_clipped_pairs(p, span, pairs, reads_)) window_ = span;
    projected_ = reads_.size();
    if (count_agreeing_pairs(pairs) < (int)pairs.size()) changed_ = realign_pair_consensus(p, span, pairs, reads_) != 0;
}

bool merged_record_holds(const bam1_t* b, const std::pair<int64_t, int64_t>& window, const UmiReadPairs& pairs) {
    int lead, trail;
    bam_get_soft_clips(b, lead, trail);
    const uint32_t* c = bam1_cigar(b);
    int64_t ref = b->core.pos;
    std::vector<std::pair<int64_t, int>> dels;
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const int op = (int)(c[i] & 0xf), l = (int)(c[i] >> 4);
        if (op == BAM_CDEL) dels.push_back({ref, l});
        if (consumesRef((uint32_t)op)) ref += l;
    }
    // ref now stands one past the last aligned base, so the window end is exclusive: pos 100 with
    // 5S50M3S spans 95 to 153.
    if ((int64_t)b->core.pos - lead != window.first || ref + trail != window.second) return false;
    auto shown = [&](const Read* r, int64_t pos, int len) {
        if (!r) return false;
        int64_t x = r->pos;
        for (int i = 0; i < r->ncigar; ++i) {
            const int op = (int)(r->cigar[i] & 0xf), l = (int)(r->cigar[i] >> 4);
            if (op == BAM_CDEL && x == pos && l == len) return true;
            if (consumesRef((uint32_t)op))
                x += l;
        }
        return false;
    };
    // Start and length must both match: 10M2D5M at pos 100 shows only the deletion (110, 2).
    // Without deletions the span alone decides.
    for (const auto& d : dels) {
        bool found = false;
        for (const auto& p : pairs) found = found || shown(p.first, d.first, d.second) || shown(p.second, d.first, d.second);
        if (!found) return false;
    }
    return true;
}

void print_updated_record(const bam1_t* b, bool failed) {
    const std::string c = cigar_to_string(b);
    fprintf(stderr, "%s %d %d %s (updated%s)\n", bam1_qname(b), b->core.tid, b->core.pos + 1, c.c_str(),
            failed ? "*" : "");
}
