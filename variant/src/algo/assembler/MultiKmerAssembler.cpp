/*
 * Assembles one region's reads into candidate haplotypes on a k-mer graph whose k grows one step
 * at a time. Each attempt first settles k and the prune factor from a binomial allele-loss model,
 * then builds and prunes a k-mer graph, condenses it to a path graph and raises k until loops,
 * long indels and excess paths are gone or a length limit is met. The surviving paths are cut down
 * by read evidence and aligned to the reference. Estimation writes minKmerSize, pruneFactor and
 * maxKmerSize on the object and the later stages read them, so it must run first. A failed attempt
 * may repeat with a higher missing rate.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphDump.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraphFixup.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraph.h"
#include "base/TimerStats.h"

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"

ERROR_FORMATS("kmer size list: smallest kmer size %d must be below the read length %g of the pruning model\n",
              "kmer_missing_rate %g must be a number above 1.1e-16\n",
              "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");

namespace {

using GRAPH::KmerPathGraph;
using GRAPH::SeqKmerGraph;

// Timer names carry their quote characters.
#define MK_TIMER(var, name)                                                      \
    static TimerStats* const var##Stats = TimerStats::lookup("\"" name "\""); \
    ScopedTimer var(var##Stats)

// Bit of debugFlags that turns on the step-by-step text on standard error; a test must mask with
// it, since other bits may be set as well.
constexpr int TRACE = 4;
// Above this many haplotype-by-read comparisons selection is skipped.
constexpr uint64_t kMaxSelectionWork = 99999999;

// True for a vertex that can be folded into the middle of a path: one way in, one way out. The
// reference source and sink are excluded whatever their degree, so they always survive as vertices
// of the path graph and can be looked up there after conversion.
bool isPathVertex(const SeqKmerGraph& g, SeqKmerGraph::Vertex v)
{
    const int idx = g[v].kmerIdx;
    return g.in_degree(v) == 1 && g.out_degree(v) == 1 && idx != g.refSourceKmerIdx && idx != g.refSinkKmerIdx;
}

// log10 P(X < c) for X binomial over n trials at 10^lp, summed from i = 0
// upwards; a single term for c <= 1.
double log10TailBelow(int n, int c, double lp)
{
    // Starting from the i = 0 term keeps the sum away from log10(0), which is minus infinity. With
    // c = 3 the terms are i = 0, 1 and 2.
    double s = log10_binomial_prob(n, 0, lp);
    for (int i = 1; i < c; ++i) s = log10_add(s, log10_binomial_prob(n, i, lp));
    return s;
}

}  // namespace

void MultiKmerAssembler::PruneParam::estimate(int kmerSize, int pruneFactor, PruneParam& param, int avgBQ, double af,
                                              double missingRate, double readLength)
{
    // Both searches below are unbounded; refuse what they cannot finish on.
    if (!(missingRate > 1.1e-16))
        throw InvalidArgument(format_error("kmer_missing_rate %g must be a number above 1.1e-16\n", missingRate));
    if (!(kmerSize < readLength))
        throw InvalidArgument(format_error(
            "kmer size list: smallest kmer size %d must be below the read length %g of the pruning model\n",
            kmerSize, readLength));

    param.af = af;
    param.missingRate = missingRate;
    param.log10MissingRate = std::log10(missingRate);
    param.avgBQ = avgBQ;
    param.log10BaseErrorRate = -avgBQ / 10.0;
    param.baseErrorRate = std::pow(10.0, -avgBQ / 10.0);

    // Chance that a read shows the allele and also holds the whole k-mer. It needs kmerSize <
    // readLength, or the logarithm would be of zero or a negative number.
    const double lp = std::log10(af * (readLength - kmerSize) / readLength);
    // The search climbs in steps of 5 from the larger of 10 and pruneFactor, so the result may lie
    // up to 4 above the exact threshold and is never below 10.
    param.minDepth = pruneFactor > 10 ? pruneFactor : 10;
    while (log10TailBelow(param.minDepth, pruneFactor, lp) >= param.log10MissingRate) param.minDepth += 5;

    // Climbs in steps of 0.2 until the normal CDF passes 1 - missingRate. For a rate of 1e-9 it
    // stops near 6.0: the upper tail is about 3.3e-9 at 5.8 and 9.9e-10 at 6.0.
    param.zScore = 3.0;
    while (!(0.5 * std::erfc(-param.zScore / std::sqrt(2.0)) > 1.0 - missingRate)) param.zScore += 0.2;
}

// Turns the per-read chance of a usable k-mer into a binomial tail over the reads left after the
// list's base fraction for k is taken off. raiseKmerSize compares the result with
// log10MissingRate, so a larger value means a riskier k.
double MultiKmerAssembler::log10MissProb(int depth, int readLen, int count, int k,
                                         const GRAPH::ReadSequenceList& list) const
{
    double lp = std::log10(std::pow(1.0 - pruneParam.baseErrorRate, k) * pruneParam.af);
    // A k that does not fit in the read would give log10 of zero or less; adding -10 instead
    // scales the chance by 1e-10, which makes such a k practically useless without producing a
    // NaN.
    if (estimateMode != 2) lp += k < readLen ? std::log10((double)(readLen - k) / readLen) : -10.0;
    const double f = list.getBaseFraction((unsigned)k);
    const double n = (1.0 - f) * depth;
    // log10(1): fewer usable reads than count means certain loss, so no caller accepts this k.
    if (count > n) return 0.0;
    return log10TailBelow((int)n, count, lp);
}

// Works in two stages on the object's own fields: first the largest affordable k, then the largest
// prune factor affordable at that k. The second stage is reached only when k was raised all the
// way to the length bound.
void MultiKmerAssembler::estimateByDepth(int avgReadLen)
{
    const double L = avgReadLen;
    const double af = pruneParam.af;
    // The bound is tested before the step, so k may end at or just past it. With reads of 150
    // bases it is 90, and a start at 10 can climb 15, 20 and so on up to 90.
    while (0.6 * L > minKmerSize) {
        const int k = minKmerSize + 5;
        const double lp = std::log10((L - k) * af / L);
        // The first unaffordable k ends the whole estimate: minKmerSize keeps the last accepted
        // value and pruneFactor is left as it was, because there is no slack to spend on pruning.
        if (log10TailBelow(dp, pruneFactor, lp) > pruneParam.log10MissingRate) return;
        minKmerSize = k;
    }

    // Per-read support chance at the final k; lambda is then the expected number of supporting
    // reads.
    const double x = (L - minKmerSize) * af / L;
    const double lambda = dp * x;
    int n = 0;
    if (lambda < 100) {
        // First i at which the Poisson CDF reaches missingRate, scaled by e^lambda.
        const double M = pruneParam.missingRate / std::exp(-lambda);
        // M <= 1 means that seeing no supporting read at all is already as likely as missingRate,
        // so n stays 0. Example with lambda 30 and rate 1e-9: M is about 10686, the partial sums
        // run 31, 481, 4981, 38731, and the fourth reaches M, giving n = 4.
        if (M > 1) {
            double term = 1, sum = 1;
            for (int i = 1;; ++i) {
                term *= lambda / i;
                const double next = sum + term;
                // A sum that stops growing cannot reach M (a rate of 1 or more).
                if (next >= M || next == sum) {
                    n = i;
                    break;
                }
                sum = next;
            }
        }
    } else {
        // Normal approximation with the binomial variance lambda * (1 - x), moved zScore
        // deviations below the mean. With dp 1000, x 0.2 and zScore 6 this is 200 - 6 * sqrt(160),
        // about 124.
        n = (int)(lambda - pruneParam.zScore * std::sqrt((1 - x) * lambda));
    }
    // The cap applies to the estimate only: a pruneFactor already above maxPruneFactor is not
    // lowered.
    if (n > maxPruneFactor) n = maxPruneFactor;
    if (n > pruneFactor) pruneFactor = n;
}

// Tests k + 5 before taking it, so kmerSize always holds a value that was accepted or the one
// passed in, and it never passes kLimit. From 10 with a limit of 23 it can reach 20 at most. A
// depth below pf leaves it unchanged.
void MultiKmerAssembler::raiseKmerSize(int depth, int readLen, int kLimit, int& kmerSize, int pf,
                                       const GRAPH::ReadSequenceList& list) const
{
    if (depth < pf) return;
    while (kmerSize + 5 <= kLimit && log10MissProb(depth, readLen, pf, kmerSize + 5, list) <= pruneParam.log10MissingRate)
        kmerSize += 5;
}

// Finds the smallest count c at which the chance of c or fewer supporting reads reaches
// missingRate, so asking for c reads loses the allele less often than that. The count is worked
// out at the incoming k, and only then is k raised under the resulting pf.
void MultiKmerAssembler::estimateByReads(int depth, int avgReadLen, int kLimit, int& kmerSize, int& pf,
                                         const GRAPH::ReadSequenceList& list) const
{
    const int k = kmerSize;
    double lp = std::log10(std::pow(1.0 - pruneParam.baseErrorRate, k) * pruneParam.af);
    if (estimateMode != 2) lp += k < avgReadLen ? std::log10((double)(avgReadLen - k) / avgReadLen) : -10.0;
    const double f = list.getBaseFraction((unsigned)k);
    const int e = (int)(depth * (1.0 - f));

    // One read is the floor. It stands when no read is usable, or when the chance of zero support
    // already reaches the missing rate.
    int c = 1;
    double s = e > 0 ? log10_binomial_prob(e, 0, lp) : 0.0;
    if (e > 0 && s < pruneParam.log10MissingRate) {
        // Kept only if rounding or a large rate stops the sum from ever reaching the threshold.
        // Example with 110 usable reads, support chance 0.2 and rate 1e-9: the cumulative chances
        // are 2.2e-11, 6.2e-10 and 8.8e-9 for 0, 1 and 2 reads, so c = 2.
        c = e;
        for (int i = 1; i <= e; ++i) {
            s = log10_add(s, log10_binomial_prob(e, i, lp));
            if (s >= pruneParam.log10MissingRate) {
                c = i;
                break;
            }
        }
    }
    if (c < pf) pf = c;
    raiseKmerSize(depth, avgReadLen, kLimit, kmerSize, pf, list);
}

// Each row gives the k reached for every fixed prune factor, then the pair that estimateByReads
// picks when it starts from maxPf. lengthBound serves both as read length and as k limit, and the
// current pruneParam and estimateMode shape the numbers.
void MultiKmerAssembler::printPruneTable(int firstDp, int lastDp, int startK, int lengthBound, int maxPf) const
{
    // A list built with no reads stands in for a region's reads, so the table needs only the
    // model's parameters.
    const GRAPH::ReadSequenceList empty(0, 0);
    fprintf(stderr, "Af %f AvgBQ %d MissingRate %f\n", pruneParam.af, pruneParam.avgBQ, pruneParam.missingRate);
    fprintf(stderr, "Dp");
    for (int pf = 1; pf <= maxPf; ++pf) fprintf(stderr, "\tPf=%d", pf);
    fprintf(stderr, "\tpf,K\n");
    for (int d = firstDp; d <= lastDp; ++d) {
        fprintf(stderr, "%d", d);
        for (int pf = 1; pf <= maxPf; ++pf) {
            int k = startK;
            raiseKmerSize(d, lengthBound, lengthBound, k, pf, empty);
            fprintf(stderr, "\t%d", k);
        }
        int k = startK, pf = maxPf;
        estimateByReads(d, lengthBound, lengthBound, k, pf, empty);
        fprintf(stderr, "\t%d,%d\n", pf, k);
    }
}

bool MultiKmerAssembler::runLocalAssemblyByTrace(const std::vector<ReadClip>&, const GRAPH::ReadSequenceList&,
                                                 const Haplotype&, AssemblyResultSet&)
{
    throw InvalidArgument(format_error("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!"));
}

void MultiKmerAssembler::runLocalAssembly(GRAPH::ReadSequenceList* list, const Haplotype& ref,
                                          AssemblyResultSet& result)
{
    const int avgReadLen = list->count > 0 ? (int)(list->totalBases / list->count) : 0;
    const int regionSize = ref.loc.stop - ref.loc.start;
    // Estimation overwrites pruneFactor, so each attempt must start again from the caller's value.
    // minKmerSize is not restored: a repeat continues from the k already reached.
    const int callerPruneFactor = pruneFactor;
    std::unique_ptr<KmerPathAssemblyResult> r;
    for (;;) {
        pruneFactor = callerPruneFactor;
        {
            MK_TIMER(t, "estimateParameter");
            if (estimateMode <= 0) {
                // Below minDepth, or with a prune factor not under the depth, the configured k and
                // prune factor are used as they are.
                if (pruneParam.minDepth <= dp && pruneFactor < dp) estimateByDepth(avgReadLen);
                maxKmerSize = std::min(list->maxLength, regionSize);
            } else {
                estimateByReads(dp, avgReadLen, std::min(regionSize, avgReadLen), minKmerSize, pruneFactor, *list);
                maxKmerSize = regionSize;
            }
        }
        if (debugFlags & TRACE)
            fprintf(stderr,
                    "MultiKmerAssembler::runLocalAssembly_ dp=%d af=%f avgReadLen=%d minKmerSize=%d pruneFactor=%d "
                    "maxHapCnt=%d\n",
                    dp, pruneParam.af, avgReadLen, minKmerSize, pruneFactor, maxHapCnt);
        // The path limit applies only while pruning is at its weakest and the missing rate can
        // still grow. Otherwise -1 makes this attempt the last one.
        const int retry = maxInitHapCnt > 0 && pruneFactor == 1 && pruneParam.missingRate < 0.05 ? maxInitHapCnt : -1;
        {
            MK_TIMER(t, "assemble");
            r = assembleKmerPathGraph(*list, ref, retry);
        }
        if (retry == -1 || r->status != AssemblyResult::FAILED) break;
        // Raising the rate lets estimation choose a larger k or prune factor. It also ensures an
        // end: from 1e-9 the rate reaches 0.1 after eight increases, where the 0.05 test turns the
        // limit off. The raised rate stays in pruneParam afterwards.
        pruneParam.missingRate *= 10;
        pruneParam.log10MissingRate = std::log10(pruneParam.missingRate);
        r.reset();
    }
    // The reference goes in first and whatever the status, so a failed region still yields it.
    result.add(&ref);
    if (r->status == AssemblyResult::VARIATION_FOUND) {
        {
            MK_TIMER(t, "findHaplotype");
            findHaplotype(*r, ref, result, *list);
        }
        if (debugFlags != 0)
            fprintf(stderr,
                    "#%s regionSize %d dp %d af %f avgReadLen %d minKmerSize %d pruneFactor %d maxHapCnt %d "
                    "initHapCnt %d finalK %d graphHapCnt %d finalHapCnt %d\n",
                    ref.loc.toString().c_str(), regionSize, dp, pruneParam.af, avgReadLen, minKmerSize, pruneFactor,
                    maxHapCnt, r->initHapCnt, r->graph->k, (int)r->graph->countPaths(),
                    (int)result.getHaplotypeCount());
    }
}

// Every early return leaves status at its default FAILED. Only raiseKmerSizes can set
// VARIATION_FOUND.
std::unique_ptr<KmerPathAssemblyResult> MultiKmerAssembler::assembleKmerPathGraph(const GRAPH::ReadSequenceList& list,
                                                                                  const Haplotype& ref, int retry)
{
    auto r = std::make_unique<KmerPathAssemblyResult>();
    const int k = minKmerSize;
    // A reference shorter than k cannot be threaded: reference only.
    if (k < 1 || k > (int64_t)ref.len) return r;

    const std::string P = ref.loc.toString();
    GraphDumpSettings dump;
    dump.dumpGraphs = debugGraphs;
    dump.debugFlags = debugFlags;
    dump.pruneFactor = pruneFactor;

    // Declared outside the block because it outlives the k-mer factory, builder and k-mer graph,
    // which are needed only up to the conversion.
    auto cur = std::make_unique<KmerPathGraph>();
    {
        KMerFactory factory;
        IdFactory ids;
        GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, true, false, (char)true, 1, false);
        std::unique_ptr<SeqKmerGraph> graph;
        {
            MK_TIMER(t, "assemble_kg_build_prepare");
            builder.buildKmerCaches();
        }
        {
            MK_TIMER(t, "assemble_buildGraph");
            graph.reset(builder.rethreadGraph(ids, debugFlags));
        }
        if (dump.active())
            dumpGraph(dump, *graph, dumpFileName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", P, k).c_str());

        int nonPath = 0;
        {
            MK_TIMER(t, "assemble_kg_op1");
            if (pruneFactor > 0) {
                // Edges start white and markSupportedChains is expected to blacken the ones to
                // keep, so a colour left over from before would decide wrongly what is dropped.
                for (SeqKmerGraph::Edge e : graph->edges()) e->color = GRAPH::COLOR_WHITE;
                graph->markSupportedChains(pruneFactor);
                // Edges are collected before removal so that the graph is not changed while its
                // edge list is being walked.
                std::vector<SeqKmerGraph::Edge> drop;
                for (SeqKmerGraph::Edge e : graph->edges())
                    if (e->color != GRAPH::COLOR_BLACK) drop.push_back(e);
                for (SeqKmerGraph::Edge e : drop) graph->remove_edge(e);
                graph->removeSingletonOrphanVertices();
            }
            for (SeqKmerGraph::Vertex v : graph->vertices()) nonPath += !isPathVertex(*graph, v);
            if (dump.active())
                dumpGraph(dump, *graph,
                          dumpFileName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", P, k, pruneFactor,
                                       nonPath)
                              .c_str());
        }
        // Each such vertex becomes a path graph vertex, so this bounds the cost of everything that
        // follows. The graph and the extra list stay null.
        if (nonPath > maxNonPathVertexNum) {
            hcAssemblerLogger.warn("failed to assemble %s due to big non_path_vertex_num %d\n", P.c_str(), nonPath);
            return r;
        }
        // Nothing is left to anchor a path, as with an emptied graph; the conversion asserts at
        // least one such vertex.
        if (nonPath == 0) return r;
        {
            MK_TIMER(t, "assemble_convert_kmergarph");
            convertKmerGraphToKmerPathGraph(factory, *graph, *cur, builder);
        }
        if (dump.active()) {
            fputs("Converted ", stderr);
            cur->print(stderr);
        }
    }
    r->extra = std::make_unique<std::vector<HaplotypeInfo>>();
    const uint64_t paths = cur->countPaths();
    // Clamped, since the path count is 64-bit and can exceed what initHapCnt holds.
    r->initHapCnt = paths > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)paths;
    // Too many paths at the first k: the status stays FAILED, which makes runLocalAssembly try
    // again with a higher missing rate.
    if (retry >= 1 && paths > (uint64_t)retry) {
        r->graph = std::move(cur);
        return r;
    }
    auto spare = std::make_unique<KmerPathGraph>();
    raiseKmerSizes(cur, spare, ref, *r);
    return r;
}

// A state machine over two graphs. RAISE builds the graph for k + 1 from cur into spare and swaps
// them, so cur is the newest graph in every other step. Loops and long indels force further raises
// until k reaches the reference length; after that, path count or topChange decides when to stop.
void MultiKmerAssembler::raiseKmerSizes(std::unique_ptr<KmerPathGraph>& cur, std::unique_ptr<KmerPathGraph>& spare,
                                        const Haplotype& ref, KmerPathAssemblyResult& r)
{
    const bool trace = debugFlags & TRACE;
    const bool dump = debugGraphs || trace;
    const int64_t refLen = (int64_t)ref.len;
    int k = cur->k;
    bool checkLoops = true, longIndel = false, hasLoop = false, simpleConnect = false, repeatAtOnce = false;
    int topChg = 0;
    enum Step { LOOPS, INDELS, LONG_INDEL, NO_INDEL, PATH_COUNT, RAISE, AT_REF_LENGTH };
    Step step = LOOPS;
    // The argument matters: pass cur before a raise, but spare right after one, while the newest
    // graph has not been swapped in yet.
    auto finish = [&](std::unique_ptr<KmerPathGraph>& g) {
        r.status = AssemblyResult::VARIATION_FOUND;
        r.graph = std::move(g);
    };
    for (;;) {
        switch (step) {
        case LOOPS:
            if (checkLoops) {
                hasLoop = cur->markLoops();
                // Once a graph is free of loops the flag stays false, and later, larger k are not
                // searched for loops again.
                checkLoops = hasLoop;
                if (hasLoop) {
                    if (trace) fputs("Graph has loop\n", stderr);
                    step = longIndel ? LONG_INDEL : NO_INDEL;
                } else {
                    step = INDELS;
                }
            } else if (longIndel) {
                step = INDELS;
            } else if (k >= refLen) {
                return finish(cur);
            } else {
                simpleConnect = true;
                step = PATH_COUNT;
            }
            break;
        case INDELS:
            longIndel = cur->checkPathLengths(longIndelTolerance);
            step = longIndel ? LONG_INDEL : NO_INDEL;
            break;
        case LONG_INDEL:
            if (trace) fputs("Graph has long indel\n", stderr);
            if (k >= refLen) {
                step = AT_REF_LENGTH;
                break;
            }
            longIndel = true;
            simpleConnect = false;
            // Skips the size and topChange exits after the raise, because this graph may not be
            // accepted yet; only the reference length ends such a run.
            repeatAtOnce = true;
            step = RAISE;
            break;
        case NO_INDEL:
            if (k >= refLen) {
                step = AT_REF_LENGTH;
                break;
            }
            simpleConnect = !hasLoop;
            if (hasLoop) {
                longIndel = false;
                repeatAtOnce = true;
                step = RAISE;
            } else {
                step = PATH_COUNT;
            }
            break;
        case PATH_COUNT:
            // In read mode a graph with few enough paths is final at once. In depth mode k keeps
            // rising until a stop in RAISE or the reference length.
            if (estimateMode > 0) {
                const uint64_t n = cur->countPaths();
                if (n <= (uint64_t)maxHapCnt) return finish(cur);
                if (trace) fprintf(stderr, "Graph has %u haps, too complex\n", (unsigned)n);
            }
            checkLoops = false;
            longIndel = false;
            repeatAtOnce = false;
            step = RAISE;
            break;
        case RAISE: {
            {
                static TimerStats* const fixupStats = TimerStats::lookup("\"assemble_kp_fixup\"");
                ++k;
                fixupKmerPathGraph(*cur, *spare, *r.extra, maxKmerSize / 3 <= k, dump, simpleConnect, pruneParam,
                                   checkLoops, fixupStats);
            }
            step = LOOPS;
            // While k has not passed the last topChg the shape is not expected to change, so the
            // scan is skipped. If topChg is 40, the next scan happens at k = 41.
            if (repeatAtOnce || maxKmerSize <= 0 || topChg >= k) {
                std::swap(cur, spare);
                break;
            }
            if (maxKmerSize < k) return finish(spare);
            topChg = topChange(*spare);
            if (trace) fprintf(stderr, "next_kmersize_top_change is %d\n", topChg);
            // No further change is due within maxKmerSize, so more raising would only cost time.
            if (topChg >= maxKmerSize) return finish(spare);
            std::swap(cur, spare);
            break;
        }
        case AT_REF_LENGTH:
            spare.reset();
            // With loops gone, a long indel that remains at reference length is accepted. With
            // loops still present the graph is handed over but the status stays FAILED.
            if (!checkLoops) return finish(cur);
            if (trace) fputs("Failed to assemble, still has loop!\n", stderr);
            r.graph = std::move(cur);
            return;
        }
    }
}

// Looks for tangles, places where at least two ways in meet at least two ways out. Edges marked
// not_valid are still stored in the graph, so they must be left out of the degrees.
int MultiKmerAssembler::topChange(const KmerPathGraph& g) const
{
    auto degree = [&](const std::vector<int32_t>& edges) {
        int n = 0;
        for (int32_t e : edges) n += !g.paths[(size_t)e].not_valid;
        return n;
    };
    // A single tangled vertex is only k bases long, so the very next k can already split it.
    for (const GRAPH::KmerPathVertex& v : g.kmers)
        if (!v.not_valid && degree(v.inEdges) >= 2 && degree(v.outEdges) >= 2) return g.k;
    int t = maxKmerSize;
    for (const GRAPH::KmerPath& p : g.paths) {
        if (p.not_valid) continue;
        // A path shared between a merge and a fork is resolved once k exceeds its sequence length,
        // so the shortest one sets the answer. Without any, the result is maxKmerSize, which tells
        // the caller to stop.
        if (degree(g.kmers[(size_t)p.start_kmer_id].inEdges) >= 2 && degree(g.kmers[(size_t)p.end_kmer_id].outEdges) >= 2)
            t = std::min(t, (int)p.seq.size());
    }
    return t;
}

void MultiKmerAssembler::convertKmerGraphToKmerPathGraph(KMerFactory& factory, SeqKmerGraph& kg, KmerPathGraph& pg,
                                                         GRAPH::ReadSequenceKmerGraphBuilder& builder)
{
    // Maps a k-mer index to its path graph vertex; -1 marks k-mers that get none. All vertices are
    // numbered before any path is added, because a path may end at a vertex that comes later.
    std::vector<int32_t> idOf((size_t)factory.size(), -1);
    std::vector<SeqKmerGraph::Vertex> vertexOf;
    for (SeqKmerGraph::Vertex v : kg.vertices()) {
        if (isPathVertex(kg, v)) continue;
        ASM_ASSERT(kg[v].kmerIdx >= 0 && kg[v].kmerIdx < (int)idOf.size());
        idOf[(size_t)kg[v].kmerIdx] = (int32_t)vertexOf.size();
        vertexOf.push_back(v);
    }
    const int non_path_vertex_num = (int)vertexOf.size();
    ASM_ASSERT(non_path_vertex_num > 0);

    const int k = kg.kmerSize;
    pg.reset(k);
    for (int i = 0; i < non_path_vertex_num; ++i) pg.addVertex(kg[vertexOf[(size_t)i]].isRef);
    // Vertex i owns records i (reference) and n + i (reads), whatever order
    // a recycled pool hands them out in.
    const size_t nRecords = (size_t)(2 * non_path_vertex_num);
    for (size_t i = 0; i < nRecords; ++i) pg.allocThreadingInfo(k);
    for (size_t i = 0; i < nRecords; ++i) {
        pg.threadingInfos[i].occurrences.clear();
        pg.threadingInfos[i].k = k;
    }
    for (int i = 0; i < non_path_vertex_num; ++i) {
        // A k-mer outside the reference has no reference record, shown by -1, though its slot i
        // still exists.
        pg.kmers[(size_t)i].refKmer = pg.kmers[(size_t)i].isRef ? i : -1;
        pg.kmers[(size_t)i].readKmer = non_path_vertex_num + i;
    }

    std::string seq;
    for (int i = 0; i < non_path_vertex_num; ++i) {
        const SeqKmerGraph::Vertex u = vertexOf[(size_t)i];
        for (const auto& a : kg.out_edges(u)) {
            const KMer* km = kg[u].kmer;
            // The path starts with the whole first k-mer and gains one base per further vertex.
            // With k = 3, ACG, CGT, GTA becomes ACGTA.
            seq.assign(km->bases, (size_t)km->len);
            SeqKmerGraph::Vertex w = a.other;
            seq.push_back(kg[w].kmer->bases[kg[w].kmer->len - 1]);
            // The walk ends because it starts outside the run: coming back to a path vertex would
            // need a second edge into it. It stops on a numbered vertex, so idOf is not -1 in
            // addPath.
            while (isPathVertex(kg, w)) {
                w = kg.out_edges(w)[0].other;
                seq.push_back(kg[w].kmer->bases[kg[w].kmer->len - 1]);
            }
            pg.addPath(i, idOf[(size_t)kg[w].kmerIdx], seq, kg[a.edge].isRef);
        }
    }

    // Must come after the records are cleared and every vertex is numbered, since it fills them
    // through idOf.
    builder.indexKmerOccurrences(idOf, pg.threadingInfos, non_path_vertex_num);

    if (kg.refSourceKmerIdx >= 0) pg.ref_source = idOf[(size_t)kg.refSourceKmerIdx];
    if (kg.refSinkKmerIdx >= 0) pg.ref_sink = idOf[(size_t)kg.refSinkKmerIdx];
    ASM_ASSERT(pg.ref_source >= 0);
    ASM_ASSERT(pg.ref_sink >= 0);
    // Needs both reference ends set, hence after the asserts.
    pg.set_refidx_start_end();
}

void MultiKmerAssembler::findHaplotype(KmerPathAssemblyResult& r, const Haplotype& ref, AssemblyResultSet& result,
                                       const GRAPH::ReadSequenceList& list)
{
    if (ref.len == 0) {
        hcAssemblerLogger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    // Enumerating paths is exponential in the branches: count first.
    const uint64_t paths = r.graph->countPaths();
    if (paths > kMaxCandidatePaths) {
        hcAssemblerLogger.warn("skip haplotypes of %s: %llu graph paths exceed the limit of %llu",
                               ref.loc.toString().c_str(), (unsigned long long)paths,
                               (unsigned long long)kMaxCandidatePaths);
        return;
    }
    std::vector<HaplotypeInfo> cands;
    r.graph->collectSourcePaths(cands, (debugFlags & TRACE) != 0);
    // Isolated k-mer haplotypes join the graph's paths here and compete with them for the
    // maxHapCnt places.
    if (r.extra) cands.insert(cands.end(), r.extra->begin(), r.extra->end());

    if ((int64_t)cands.size() > maxHapCnt) {
        const uint64_t R = list.size(), H = cands.size();
        // When selection is skipped every candidate goes on to alignment, even above maxHapCnt.
        // For example, 1000 candidates against 100000 reads is 1e8 comparisons, just over the
        // limit.
        if (H * R > kMaxSelectionWork) {
            hcAssemblerLogger.warn("skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                                   ref.loc.toString().c_str(), (unsigned long)R, (unsigned long)H);
        } else {
            MK_TIMER(t, "selectHaplotype");
            std::vector<const char*> bases;
            bases.reserve(cands.size());
            // These pointers refer to strings inside cands, so cands must stay untouched until
            // evaluateHaps returns.
            for (const HaplotypeInfo& h : cands) bases.push_back(h.bases.c_str());
            std::vector<HapCoverInfo> rows;
            evaluateHaps(list, bases, rows);
            std::vector<HaplotypeInfo> kept;
            // Rows are taken in the order evaluateHaps leaves them, so that order decides which
            // candidates survive.
            for (size_t i = 0; i < rows.size() && (int64_t)kept.size() < maxHapCnt; ++i)
                kept.push_back(std::move(cands[(size_t)rows[i].hapIndex]));
            cands.swap(kept);
        }
    }
    if (anchorLength != 0) handleAnchor(ref, cands);
    MK_TIMER(t, "assemble_computecigar");
    if (coalignHap)
        computeCigarIterative(cands, result, ref, debugFlags);
    else
        computeCigar(list, cands, result, ref, minKmerSize, realignInnerClips, endKmerLimit, pruneFactor, debugFlags);
}
