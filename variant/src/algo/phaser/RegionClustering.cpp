/*
 * Phases one region by clustering its reads. Neighbouring events are cut into groups, and the
 * reads of each group are clustered into centers, the candidate haplotypes. Each read then becomes
 * a thread through the centers it fits, a graph over the threads yields two paths, and the paths
 * are spliced into two haplotypes with ranges of high confidence. Those ranges are extended and
 * linked from left to right through the reads they share. Blocks, status and paths share one index
 * per group, and haplotypes one per event, so none of them may be filtered or reordered alone.
 */
#include "algo/phaser/RegionClustering.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "algo/phaser/AlleleClustering.h"
#include "algo/phaser/FeatureThreadGraphSplit.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("%s: ploidy %d: Not support yet!\n");

namespace PHASER {

namespace {

TimerStats* const clusteringTimer = TimerStats::lookup("clustering");
TimerStats* const prepareTimer = TimerStats::lookup("cluster_prepare");
TimerStats* const clusterTimer = TimerStats::lookup("cluster_clustering");
TimerStats* const afterTimer = TimerStats::lookup("cluster_after");
TimerStats* const threadTimer = TimerStats::lookup("get_read_thead");
TimerStats* const splitTimer = TimerStats::lookup("graph_split");
TimerStats* const dpTimer = TimerStats::lookup("callDipoldyByDP");

// Minus the mismatches of a read against a center where both know the value.
double centerScore(const AlleleVector& read, const AlleleVector& center) {
    // An unknown allele (-1) on either side costs nothing: read 0 1 -1 against center 0 0 1 scores
    // -1. Zero is the best score, so the maximum marks the center with the fewest mismatches.
    int32_t m = 0;
    for (size_t i = 0; i < read.size() && i < center.size(); ++i)
        if (read[i] >= 0 && center[i] >= 0 && read[i] != center[i]) ++m;
    return -double(m);
}

void debugClusters(const std::deque<SNPEvent>& events, size_t g0, size_t g1, const std::vector<size_t>& valid,
                   const std::vector<AlleleVector>& alleles, const std::vector<AlleleVector>& centers,
                   const std::vector<int32_t>& nearest, const std::vector<int32_t>& distance) {
    fprintf(stderr, "Centers for %d-%d: %d\n", int(events[g0].pos), int(events[g1 - 1].pos) + 1, int(centers.size()));
    for (size_t c = 0; c < centers.size(); ++c) {
        for (int32_t v : centers[c]) fprintf(stderr, "%d ", v);
        fprintf(stderr, " x%d\n", int(std::count(nearest.begin(), nearest.end(), int32_t(c))));
    }
    fprintf(stderr, "Reads : %d\n", int(valid.size()));
    for (size_t k = 0; k < valid.size() && k < nearest.size(); ++k) {
        fprintf(stderr, "R%d %d %d :", int(valid[k]), nearest[k], distance[k]);
        for (int32_t v : alleles[k]) fprintf(stderr, " %d", v);
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "\n");
}

}  // namespace

// Mends two centers that change haplotype part way by trying a crossover at each event and keeping
// it when the summed read distance falls. Centers 0011 and 1100 with reads 0000 and 1111 have
// distance 2 for both reads; crossing over at the third event gives 0000 and 1111 with distance 0.
// Any other number of centers is left as it is.
bool repairSwitchedCenters(const std::vector<AlleleVector>& reads, std::vector<AlleleVector>& centers,
                           std::vector<int32_t>& nearest, std::vector<int32_t>& distance) {
    if (centers.size() != 2 || reads.empty()) return false;
    auto total = [](const std::vector<int32_t>& d) {
        int64_t t = 0;
        for (int32_t x : d) t += x;
        return t;
    };
    const size_t n = centers[0].size();
    int64_t best = total(distance);
    bool changed = false;
    std::vector<AlleleVector> trial;
    std::vector<int32_t> near, dist;
    // An accepted crossover can open the way for another, so passes repeat until one brings no
    // gain. The total is a whole number that falls with each acceptance, which ends the loop.
    for (bool improved = true; improved && best > 0;) {
        improved = false;
        // Starting at 0 would merely exchange the two centers as a whole.
        for (size_t k = 1; k < n; ++k) {
            trial = centers;
            for (size_t i = k; i < n; ++i) std::swap(trial[0][i], trial[1][i]);
            // the centers rebuilt from the reads the swap moves: an event
            // that both centers got wrong at the switch is set right too
            AlleleClustering::assign(reads, trial, near, dist);
            AlleleClustering::updateCenters(reads, trial, near);
            // Rebuilding moved the centers, so the earlier assignment no longer belongs to them;
            // the total and the values handed back must come from this one.
            AlleleClustering::assign(reads, trial, near, dist);
            const int64_t t = total(dist);
            // A tie is refused too, otherwise equal solutions could replace each other without
            // end.
            if (t >= best) continue;
            centers.swap(trial);
            nearest.swap(near);
            distance.swap(dist);
            best = t;
            improved = changed = true;
        }
    }
    return changed;
}

// Appends one block and one status per group of events, groups without reads included, so that
// both lists can be indexed by group number. The groups cover the events in order without holes,
// and evt_s and evt_e are indexes into events.
void buildClusterBlocks(const char* chr, const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads,
                        std::deque<PhaseBlock>& blocks, std::deque<uint8_t>& status) {
    ScopedTimer all(clusteringTimer);
    const size_t n = events.size();
    ClusterParam cp;
    cp.max_centers = 4;
    cp.max_iters = 10;
    std::vector<size_t> valid;
    std::vector<AlleleVector> alleles, centers;
    std::vector<int32_t> nearest, distance;
    size_t lo = 0;  // reads before lo end at or before every later group
    for (size_t g0 = 0; g0 < n;) {
        // The span is measured from the group's first event, not from the previous one, so a chain
        // of close events cannot stretch a group beyond kGroupSpan.
        size_t g1 = g0 + 1;
        while (g1 < n && events[g1].pos <= events[g0].pos + kGroupSpan) ++g1;
        const uint32_t gs = events[g0].pos, ge = events[g1 - 1].pos + 1;
        {
            ScopedTimer t(prepareTimer);
            valid.clear();
            alleles.clear();
            while (lo < reads.size() && reads[lo].end <= gs) ++lo;
            // The break relies on reads in ascending start order. Ends need not ascend, so a read
            // after lo can still stop before this group and is skipped on its own.
            for (size_t r = lo; r < reads.size(); ++r) {
                const ReadEvtThread& rt = reads[r];
                if (rt.start >= ge) break;
                if (rt.end <= gs) continue;
                valid.push_back(r);
                // Events of the group that the read does not cover stay at -1, which keeps all
                // vectors of a group the same length.
                AlleleVector a(g1 - g0, -1);
                for (size_t j = std::max(g0, rt.iEvt_s); j < std::min(g1, rt.iEvt_e); ++j)
                    a[j - g0] = events[j].getAllele(rt.basequals[j - rt.iEvt_s]);
                alleles.push_back(std::move(a));
            }
        }
        {
            ScopedTimer t(clusterTimer);
            if (valid.empty()) {
                centers.assign(1, AlleleVector(g1 - g0, 0));
                nearest.clear();
                distance.clear();
            } else {
                AlleleClustering::cluster(cp, alleles, centers, nearest, distance);
                repairSwitchedCenters(alleles, centers, nearest, distance);
            }
        }
        uint8_t st = 0;
        {
            ScopedTimer t(afterTimer);
            // A read is poor when it is more than one mismatch from its nearest center, and a
            // tenth of such reads makes the group poor: 5 of 40 do, 3 of 40 do not. A group
            // without reads also meets the test, as 0 >= 0.
            const size_t poorReads = size_t(std::count_if(distance.begin(), distance.end(), [](int32_t d) { return d > 1; }));
            const bool poor = centers.size() <= 3 && double(poorReads) >= 0.1 * double(valid.size());
            if (debugLevel & 4) {
                fprintf(stderr, "Region %d-%d, total reads %d, valid reads %d : ", int(gs), int(ge), int(reads.size()),
                        int(valid.size()));
                for (size_t r : valid) fprintf(stderr, " %d", int(r));
                fprintf(stderr, "\nFeatures %d : ", int(g1 - g0));
                for (size_t j = g0; j < g1; ++j) fprintf(stderr, "%d ", int(events[j].pos));
                fprintf(stderr, "\n");
                debugClusters(events, g0, g1, valid, alleles, centers, nearest, distance);
                fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", int(centers.size()), int(poorReads),
                        int(valid.size()), poor ? "PoorRegion" : "");
            }
            // Four centers is the limit set above, and reaching it is treated like a poor fit.
            // Such a group is reduced to one center of unknown alleles instead of being left out,
            // so that it still has a feature for the paths to pass through.
            if (poor || centers.size() > 3) {
                if (centers.empty()) centers.emplace_back();
                centers.resize(1);
                centers[0].assign(g1 - g0, -1);
                st = kClusterPoor | kClusterOneCenter;
            } else if (centers.size() == 1) {
                st = kClusterOneCenter;
            }
        }
        blocks.emplace_back();
        PhaseBlock& pb = blocks.back();
        pb.chr = chr;
        pb.evt_s = int32_t(g0);
        pb.evt_e = int32_t(g1);
        pb.s = gs;
        pb.e = ge;
        for (size_t j = g0; j < g1; ++j) {
            pb.variants.push_back(events[j]);
            pb.variant_tags.push_back(events[j].flags);
        }
        pb.haps = centers;
        // Scored against the final centers, since a poor group has just had its centers replaced;
        // there every read scores 0. The read's name is the key by which buildFeatureThreads finds
        // the scores again.
        for (size_t k = 0; k < valid.size(); ++k) {
            ReadScore& rs = pb.reads[reads[valid[k]].name];
            rs.scores.resize(centers.size());
            for (size_t c = 0; c < centers.size(); ++c) rs.scores[c] = centerScore(alleles[k], centers[c]);
        }
        status.push_back(st);
        if (debugLevel & 8) {
            fprintf(stderr, "PhaseBlock for clustered evts %d-%d\n:", int(g0), int(g1));
            debugoutPhaseBlock(pb, debugLevel);
        }
        g0 = g1;
    }
}

// Describes a read as the list of groups it overlaps and the center it fits in each. A feature is
// named by the position of the group's first event and the center number, and the threads use the
// same pair, so both have to be built from the same blocks.
void buildFeatureThreads(const std::deque<PhaseBlock>& blocks, const std::vector<ReadEvtThread>& reads,
                         std::vector<Feature>& features, std::vector<FeatureThread>& threads) {
    features.clear();
    for (const PhaseBlock& pb : blocks)
        for (size_t c = 0; c < pb.haps.size(); ++c) features.emplace_back(int32_t(pb.variants[0].pos), int32_t(c));
    ScopedTimer t(threadTimer);
    threads.assign(reads.size(), FeatureThread());
    for (size_t r = 0; r < reads.size(); ++r) {
        const ReadEvtThread& rt = reads[r];
        FeatureThread& ft = threads[r];
        ft.name = rt.name;
        // blocks are in position order: the first one ending after the read's start
        auto it = std::upper_bound(blocks.begin(), blocks.end(), rt.start,
                                   [](uint32_t p, const PhaseBlock& pb) { return p < pb.e; });
        for (; it != blocks.end() && it->s < rt.end; ++it) {
            // -1 stands for a read that does not decide between centers. Scores 0 and -2 give
            // center 0, while -1, -1 and -3 tie and give -1. The entry is added either way, so the
            // thread still shows that the read crosses the group.
            int32_t c = -1;
            auto e = it->reads.find(rt.name);
            if (e != it->reads.end() && !e->second.scores.empty()) {
                const std::vector<double>& sc = e->second.scores;
                const size_t best = size_t(std::max_element(sc.begin(), sc.end()) - sc.begin());
                if (std::count(sc.begin(), sc.end(), sc[best]) == 1) c = int32_t(best);
            }
            ft.features.emplace_back(int32_t(it->variants[0].pos), c);
        }
    }
}

// Splices the centers chosen by the two paths into two haplotypes over all events, and collects
// the event ranges between groups marked kClusterAlike. Groups of 2, 3 and 4 events with the
// second marked give the ranges [0, 2) and [5, 9), with -1 at events 2 to 4.
void highConfidenceRanges(const std::deque<PhaseBlock>& blocks, const std::deque<uint8_t>& status,
                          const std::vector<std::vector<Feature>>& paths, std::vector<std::vector<int>>& haps,
                          std::vector<std::pair<int32_t, int32_t>>& ranges) {
    PHASER_ASSERT(paths.size() == 2);
    PHASER_ASSERT(paths[0].size() == paths[1].size());
    PHASER_ASSERT(paths[0].size() == blocks.size());
    haps.assign(2, std::vector<int>());
    ranges.clear();
    int32_t open = -1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const PhaseBlock& pb = blocks[i];
        int32_t c0 = paths[0][i].allele, c1 = paths[1][i].allele;
        // A path without a center here takes the other path's. With neither known both take center
        // 0, which exists because buildClusterBlocks leaves at least one center in a poor group.
        if (c0 < 0 && c1 < 0) c0 = c1 = 0;
        else if (c0 < 0) c0 = c1;
        else if (c1 < 0) c1 = c0;
        const size_t len = size_t(pb.evt_e - pb.evt_s);
        // Unknown alleles are still inserted for a marked group, because the length of haps serves
        // as the event index for the range borders.
        if (status[i] & kClusterAlike) {
            if (open >= 0 && i > 0) ranges.emplace_back(open, int32_t(haps[0].size()));
            open = -1;
            haps[0].insert(haps[0].end(), len, -1);
            haps[1].insert(haps[1].end(), len, -1);
            continue;
        }
        // A poor group does not end a range; its unknown alleles simply lie inside it.
        if (open < 0) open = int32_t(haps[0].size());
        PHASER_ASSERT(size_t(c0) < pb.haps.size() && size_t(c1) < pb.haps.size());
        haps[0].insert(haps[0].end(), pb.haps[size_t(c0)].begin(), pb.haps[size_t(c0)].end());
        haps[1].insert(haps[1].end(), pb.haps[size_t(c1)].begin(), pb.haps[size_t(c1)].end());
    }
    if (open >= 0) ranges.emplace_back(open, int32_t(haps[0].size()));
}

// Lets the reads phased in both blocks vote on whether their haplotypes run the same way round. A
// vote weighs the smaller of the read's two weights: 30 in one block and 10 in the other add 10,
// to keep for the same side and to flip for opposite sides. A read with phase 0 in either block
// does not vote.
void linkWeights(const EvtPhaseBlock& combined, const EvtPhaseBlock& b, double& keep, double& flip) {
    keep = flip = 0;
    for (size_t r = 0; r < combined.read_phase.size() && r < b.read_phase.size(); ++r) {
        if (combined.read_phase[r] == 0 || b.read_phase[r] == 0) continue;
        const double w = std::min(combined.read_wt[r], b.read_wt[r]);
        (combined.read_phase[r] == b.read_phase[r] ? keep : flip) += w;
    }
}

// Appends b, the next block to the right, to c and returns whether the link is poor. The steps
// depend on their order: c is turned to b's orientation first, the ends at a poor seam are cleared
// next, and only then can alleles and reads be compared and merged.
bool linkBlock(EvtPhaseBlock& c, EvtPhaseBlock& b, bool* flipped, int index) {
    double keep, flip;
    linkWeights(c, b, keep, flip);
    double conflict = flip;
    const bool doFlip = flip > keep;
    if (doFlip) {
        std::swap(c.haps[0], c.haps[1]);
        for (int32_t& p : c.read_phase)
            if (p != 0) p = 3 - p;
        conflict = keep;
    }
    // A keep of 4 against a flip of 100 is below the limit of 5 and links well, while 10 is poor.
    // Without shared reads both weights are 0 and the link counts as poor as well.
    const bool poor = conflict >= 0.05 * std::max(keep, flip);
    if (debugLevel >= 2)
        fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", index, keep, flip, doFlip ? "FLIP" : "KEEP",
                poor ? "POOR" : "");
    if (flipped) *flipped = doFlip;
    if (poor) {
        // Pulls the two ends at the seam back to each block's own range, so that nothing either
        // block holds across the seam enters the merge.
        c.hc_evte = c.evte;
        b.hc_evts = b.evts;
        c.clearOutsideHc();
        b.clearOutsideHc();
    }
    for (int32_t j = b.hc_evts; j < b.hc_evte; ++j) {
        const size_t k = size_t(j);
        if (b.haps[0][k] == -1) continue;
        if (c.haps[0][k] == -1) {
            c.haps[0][k] = b.haps[0][k];
            c.haps[1][k] = b.haps[1][k];
        } else if (c.haps[0][k] != b.haps[0][k] || c.haps[1][k] != b.haps[1][k]) {
            // Two blocks that disagree on an event leave it unknown on both haplotypes: 0 and 1
            // against 1 and 0 become -1 and -1.
            c.haps[0][k] = c.haps[1][k] = -1;
        }
    }
    for (size_t r = 0; r < b.read_phase.size() && r < c.read_phase.size(); ++r) {
        if (b.read_phase[r] == 0) continue;
        if (c.read_phase[r] == 0) {
            c.read_phase[r] = b.read_phase[r];
            c.read_wt[r] = b.read_wt[r];
        } else if (c.read_phase[r] == b.read_phase[r]) {
            c.read_wt[r] = std::max(c.read_wt[r], b.read_wt[r]);
        } else {
            // A read on opposite sides in the two blocks becomes unphased, so it casts no vote
            // when the next block is linked.
            c.read_phase[r] = 0;
        }
    }
    // The right borders become those of b and the left ones stay, so the seam of the next link
    // lies at the end of b.
    c.evte = b.evte;
    c.ext_evte = b.ext_evte;
    c.hc_evte = b.hc_evte;
    return poor;
}

}  // namespace PHASER

using namespace PHASER;

// Runs the whole clustering path for one region and appends one block with its region list to the
// engine, or nothing when no usable range remains. phaseEvts must not be empty and must be in
// position order, since its first and last entries set the span of the fetch; the events phased
// come from the tracker's window within [start, end).
void VariantPhaser::Engine::execRegionByClustering(std::vector<SNPEvent>& phaseEvts, Locus start, Locus end) {
    PHASER_ASSERT(!phaseEvts.empty());
    const uint32_t firstPos = phaseEvts.front().pos, lastPos = phaseEvts.back().pos;
    const char* chr = context->shard.contig;
    ReadCache* cache = context->readCache;
    std::list<Read*>& fetched = regionReads_;
    // Reads of the previous region go back before new ones are fetched. The threads built below
    // hold pointers into the fetched reads, so they must not be used after this point of the next
    // call.
    cache->giveBack(fetched);
    cache->fetch(firstPos, lastPos + 1, param_->read_flag_mask, fetched);

    std::deque<SNPEvent> events;
    std::vector<unsigned int> totLocus;
    // Events have to be in ascending order, both for the break and for the binary searches of
    // getReadEvtThread over totLocus.
    for (const SNPEvent& ev : readVariantTracker.events) {
        if (ev.pos < start) continue;
        if (ev.pos >= end) break;
        events.push_back(ev);
        totLocus.push_back(ev.pos);
    }
    // A read keeps its place in this vector from here on; the feature threads are built with the
    // same index.
    std::vector<ReadEvtThread> reads(fetched.size());
    {
        size_t r = 0;
        for (const Read* read : fetched) getReadEvtThread(read, totLocus, reads[r++]);
    }
    if (debugLevel >= 3) {
        for (size_t r = 0; r < reads.size(); ++r) {
            const ReadEvtThread& rt = reads[r];
            // The sum and the mask are traced only; no read is dropped because of them.
            double sum = 0;
            fprintf(stderr, "R%d %s (%d,%d) ", int(r), rt.name, int(rt.iEvt_s), int(rt.iEvt_e));
            for (size_t j = rt.iEvt_s; j < rt.iEvt_e; ++j) {
                const std::pair<uint8_t, uint8_t>& bq = rt.basequals[j - rt.iEvt_s];
                if (events[j].flags != 0 || bq.first == uint8_t(events[j].ref)) continue;
                sum += qualWeight[bq.second];
                fprintf(stderr, " %d/%d/%d/%c/%c", int(j), int(events[j].pos), int(bq.second), events[j].ref, bq.first);
            }
            fprintf(stderr, " mismatch %f readlen %d mask %d\n", sum, rt.len, sum > 2.0 * rt.len ? 1 : 0);
        }
    }
    if (events.empty()) return;

    std::deque<PhaseBlock> blocks;
    std::deque<uint8_t> status;
    buildClusterBlocks(chr, events, reads, blocks, status);
    std::vector<Feature> features;
    std::vector<FeatureThread> threads;
    buildFeatureThreads(blocks, reads, features, threads);
    if (debugLevel & 4) {
        fprintf(stderr, "Features : %d\n", int(features.size()));
        for (const Feature& f : features) fprintf(stderr, "%d_%d ", f.locus, f.allele);
        fprintf(stderr, "\nReadThreds : %d\n", int(threads.size()));
        for (size_t r = 0; r < threads.size(); ++r) {
            fprintf(stderr, "R%d %s :", int(r), threads[r].name.c_str());
            for (const Feature& f : threads[r].features) fprintf(stderr, " %d/%d", f.locus, f.allele);
            fprintf(stderr, "\n");
        }
    }

    char splitName[64];
    snprintf(splitName, sizeof splitName, "A%d_%d", int(firstPos), int(lastPos + 1));
    const bool dot = (debugLevel & 4) != 0;
    FeatureThreadGraphSplit split(&features, &threads, param_->prune_factor, param_->prune_ratio, dot, splitName);
    auto writeDot = [&](const char* stage) {
        if (!dot) return;
        std::ofstream out(std::string("split_") + splitName + "_" + stage + ".dot");
        if (out) split.writeDot(out);
    };
    {
        ScopedTimer t(splitTimer);
        split.initFtGraph();
        split.indexReadFeatures();
        writeDot("init");
        // Pruning reads the current graph while filling another, so the old one may be replaced
        // only after the call.
        std::unique_ptr<FeatureThreadGraph> pruned(new FeatureThreadGraph);
        split.graph->prune(param_->prune_factor, *pruned, param_->prune_ratio);
        split.graph = std::move(pruned);
        writeDot("prune");
        split.splitByReadThread();
        writeDot("done");
    }
    // The path search below and highConfidenceRanges work with exactly two paths, so another
    // ploidy stops here.
    if (param_->ploidy != 2) {
        fprintf(stderr, "Not support yet!\n");
        throw RuntimeError(format_error("%s: ploidy %d: Not support yet!\n", algo->name.c_str(), param_->ploidy));
    }
    std::vector<std::vector<Feature>> paths;
    std::vector<unsigned char> flags;
    std::vector<std::set<int32_t>> readSets;
    bool ok;
    {
        ScopedTimer t(dpTimer);
        ok = split.callDipoldyByDP(paths, flags, readSets);
    }
    // Adding sets the mark because buildClusterBlocks gives no group kClusterAlike.
    // highConfidenceRanges ends its ranges at these groups, so this has to come before it.
    for (size_t i = 0; i < flags.size() && i < status.size(); ++i)
        if (flags[i]) status[i] = uint8_t(status[i] + kClusterAlike);
    if (!ok) return;
    if (debugLevel != 0) {
        // one write, so that the line of another worker never lands inside it
        std::string line;
        char buf[32];
        for (size_t i = 0; i < blocks.size(); ++i) {
            // One token per group: the path search's flag, P for a poor group, # for more than one
            // center and * where the two paths take different centers, as in "0#*".
            snprintf(buf, sizeof buf, "%d%s%s%s ", int(i < flags.size() ? flags[i] : 0),
                     status[i] & kClusterPoor ? "P" : "", status[i] & kClusterOneCenter ? "" : "#",
                     paths[0][i].allele != paths[1][i].allele ? "*" : "");
            line += buf;
        }
        fprintf(stderr, "%s\n", line.c_str());
    }

    std::vector<std::vector<int>> haps;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    highConfidenceRanges(blocks, status, paths, haps, ranges);
    blocks.clear();
    if (debugLevel >= 2) fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", int(events.size()), int(ranges.size()));
    if (ranges.empty()) return;
    std::vector<EvtPhaseBlock> ebs(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) {
        EvtPhaseBlock& eb = ebs[k];
        eb.evts = ranges[k].first;
        eb.evte = ranges[k].second;
        // A range may be extended through the gaps beside it up to its neighbours. With 9 events,
        // the ranges [0, 2) and [5, 9) get the limits [0, 5) and [2, 9), so both can reach the
        // events between them.
        eb.ext_evts = k == 0 ? 0 : ranges[k - 1].second;
        eb.ext_evte = k + 1 == ranges.size() ? int32_t(events.size()) : ranges[k + 1].first;
        eb.extend(events, reads, haps);
    }
    EvtPhaseBlock combined = ebs[0];
    // linkBlock takes any allele of the combined block other than -1 as known, so what lies
    // outside the high-confidence range has to be gone before the first link.
    combined.clearOutsideHc();
    if (debugLevel >= 2) {
        fprintf(stderr, "Init combinedBlock:\n");
        combined.debugPrint(std::cerr);
    }
    // Blocks must be linked in position order, because linkBlock takes over the right borders of
    // the block it adds.
    for (size_t k = 1; k < ebs.size(); ++k) {
        if (debugLevel >= 2) {
            fprintf(stderr, "Link %d Block:\n", int(k));
            ebs[k].debugPrint(std::cerr);
        }
        linkBlock(combined, ebs[k], nullptr, int(k));
        if (debugLevel >= 2) {
            fprintf(stderr, "CombinedBlock %d:\n", int(k));
            combined.debugPrint(std::cerr);
        }
    }
    ebs.clear();
    if (combined.hc_evts >= combined.hc_evte) return;
    combined.update(events, reads);
    if (debugLevel >= 2) {
        fprintf(stderr, "CombinedBlock after final update:\n");
        combined.debugPrint(std::cerr);
    }
    // Tested again because the update can change the range.
    if (combined.hc_evts >= combined.hc_evte) return;
    // The local blocks hold the cluster groups and hide the engine's list, hence this->. Both
    // engine lists grow together, so a block and its regions share an index.
    this->blocks.emplace_back();
    blockRegions.emplace_back();
    PhaseBlock& pb = this->blocks.back();
    PhaseRegionList& regions = blockRegions.back();
    combined.generatePhaseBlock(*param_, chr, events, reads, readVariantTracker, pb, regions);
    // Clips the block to the span from the region's first to its last event. This can leave it
    // empty, which is tested below.
    pb.s = std::max(pb.s, firstPos);
    pb.e = std::min(pb.e, lastPos + 1);
    if (debugLevel != 0) {
        fprintf(stderr, "PhaseBlock for %d-%d  \n", int(firstPos), int(lastPos + 1));
        debugoutPhaseBlock(pb, debugLevel);
    }
    if (debugLevel >= 2) {
        fprintf(stderr, "PhaseBlock beds %d:\n", int(regions.size()));
        for (const PhaseRegion& r : regions)
            fprintf(stderr, "%s:%d-%d %s %s %s %s %s\n", r.contig, int(r.start), int(r.end),
                    r.flags & kRegionPhased ? "Phased" : "", r.flags & kRegionLowCov ? "Lowcov" : "",
                    r.flags & kRegionPhaseBias ? "Bias" : "", r.flags & kRegionPoor ? "Poor" : "",
                    r.flags & kRegionExtLowCov ? "ExtLowcov" : "");
    }
    if (pb.s < pb.e) {
        pb.check();
        return;
    }
    if (debugLevel != 0) fprintf(stderr, "Invalid block\n");
    // Both lists shrink together, otherwise later blocks would be paired with the wrong regions.
    this->blocks.pop_back();
    blockRegions.pop_back();
}
