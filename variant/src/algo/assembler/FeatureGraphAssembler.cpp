/*
 * Turns what the clips show over one reference window into candidate haplotypes, and can also test
 * whether a window is simple enough to resolve without conflict. Both paths collect features per
 * position, then filter them into multi and single tables; each step fills tables that the next
 * one reads, so their order is fixed. The number of multi positions decides how assembly goes on:
 * one haplotype, one per allele, or scaffolds grouped into colours. Candidates gather in a local
 * result set and reach the caller's only after sorting. The test path stops at the scaffolds and
 * records counts instead of haplotypes.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureHaplotype.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/LocusFeatures.h"
#include "algo/assembler/ScaffoldGraph.h"
#include "algo/assembler/SoftClipExtension.h"

namespace {

// Scores equal in their first six decimals tie; one too large for the
// 32-bit key counts as the smallest.
int32_t scoreKey(double score)
{
    // Truncation is toward zero, so 1.2345678 becomes 1234567. A score of 3000 would need
    // 3000000000, beyond the key's range, and so sorts behind the scores that fit.
    const double v = std::trunc(score * 1000000.0);
    // Written as a negated range test so that NaN fails it too; converting NaN or an out-of-range
    // double to an integer is undefined.
    if (!(v >= (double)INT32_MIN && v <= (double)INT32_MAX)) return INT32_MIN;
    return (int32_t)v;
}

// The window of ref; an inverted one is empty.
void windowOf(const Haplotype& ref, Locus& start, Locus& end)
{
    // A negative start is raised to 0 before the conversion to Locus.
    start = (Locus)std::max(ref.loc.start, 0);
    end = ref.loc.stop > ref.loc.start ? (Locus)ref.loc.stop : start;
}

// The per-position tables of one region.
struct RegionFeatures {
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softClips;
    // Entry i belongs to locus start + i. In assemble it is filled only when soft clips are
    // extended.
    std::vector<LocusSoftClipInfo> infos;
    // The filter's output, and the tables haplotypes are built from. A scaffold holds one allele
    // index per entry of multi, in the same order.
    std::vector<LocusFeatureSet> multi, single;
};

}  // namespace

bool FeatureGraphAssembler::haplotypeBefore(const Haplotype* a, const Haplotype* b)
{
    if (a->isRef != b->isRef) return a->isRef;
    const int32_t sa = scoreKey(a->score), sb = scoreKey(b->score);
    if (sa != sb) return sa > sb;
    if (a->len != b->len) return a->len < b->len;
    // The lengths are equal here, so the comparison stays within both sequences.
    return memcmp(a->bases, b->bases, a->len) < 0;
}

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& result)
{
    const Param& p = *param;
    const bool dump = (debugFlags & 4) != 0;
    const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
    Locus start, end;
    windowOf(ref, start, end);
    const uint8_t* rb = (const uint8_t*)ref.bases;

    // Collects the candidates apart from result, so that sorting does not touch what the caller
    // already had there.
    AssemblyResultSet local;
    local.add(&ref);
    RegionFeatures t;
    collectLocusFeatures(start, end, clips, rb, t.features, t.softClips, p.fg_min_base_qual, p.fg_extend_softclip,
                         p.minClipLength, p.minMapQual);
    if (p.fg_extend_softclip)
        handleSoftClips(start, end, rb, t.softClips, t.features, t.infos, p.fg_extend_softclip_thresh);
    filterLocusFeatures(t.features, t.multi, t.single, p);
    if (dump) {
        for (size_t i = 0; i < t.infos.size(); ++i)
            printSoftClipInfo(stderr, contig, start + (Locus)i, t.infos[i], true);
        for (const LocusFeatureSet& s : t.multi) printLocusFeatureSet(stderr, "Features", contig, s);
        for (const LocusFeatureSet& s : t.single) printLocusFeatureSet(stderr, "Single Features", contig, s);
    }

    const Interval window(contig, start, end);
    std::vector<std::unique_ptr<Haplotype>> made;
    size_t scaffoldCount = 0;
    // Without a multi position there is nothing to choose between, so one haplotype with an empty
    // scaffold carries the single features.
    if (t.multi.empty()) {
        made.emplace_back(createHaplotype(t.multi, FeatureSetScaffold(), t.single, window, rb, p.realignHaplotype));
    } else if (t.multi.size() == 1) {
        // With one position no linking is needed: each allele k becomes a scaffold of length one
        // holding k. Three alleles give three haplotypes.
        for (size_t k = 0; k < t.multi[0].features.size(); ++k)
            made.emplace_back(createHaplotype(t.multi, FeatureSetScaffold(1, (int)k), t.single, window, rb,
                                              p.realignHaplotype));
    } else {
        ScaffoldMap scaffolds;
        buildScaffolds(start, end, clips, p.fg_min_base_qual, t.multi, t.infos, scaffolds, p.fg_min_scaffold_support,
                       p.fg_extend_softclip, p.minClipLength, p.minMapQual);
        // Kept outside the branch because the log line below needs it after the map is gone.
        scaffoldCount = scaffolds.size();
        if (dump)
            for (const auto& kv : scaffolds)
                fprintf(stderr, "%s(%d)\n", scaffoldToString(kv.first, t.multi).c_str(), kv.second);
        const std::vector<ScaffoldGraph_Vertex> vertices = scaffoldVertices(scaffolds);
        std::vector<ScaffoldWithScore> colours;
        colorScaffolds(t.multi, vertices, p.fg_max_haplotype, colours);
        // Printed before default alleles are applied, so the table shows the colours as the
        // colouring left them.
        if (debugFlags != 0) printColorCoverage(stderr, contig, t.multi, vertices, colours);
        applyDefaultAlleles(t.multi, colours);
        for (const ScaffoldWithScore& c : colours) {
            made.emplace_back(createHaplotype(t.multi, c.scaffold, t.single, window, rb, p.realignHaplotype));
            // The score comes from the colour; the two simpler branches above assign none here.
            made.back()->score = c.score;
        }
    }
    for (auto& h : made) {
        h->loc = GenomeLoc(ref.loc.contigName, (int32_t)start, (int32_t)end);
        if (dump) fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
        // Frees the haplotype but keeps its slot, so made.size() still gives the right count for
        // the log line below.
        h.reset();
    }
    if (t.multi.size() >= 2 && dump)
        featureGraphAssemblerLogger.info("%lu features, %lu scaffolds, %lu colors", (unsigned long)t.multi.size(),
                                         (unsigned long)scaffoldCount, (unsigned long)made.size());

    if (dump) fprintf(stderr, "total haplotype: %d \n", (int)local.getHaplotypeCount());
    // These pointers refer to haplotypes owned by local, which must outlive the loop that hands
    // them to result.
    std::vector<const Haplotype*> order;
    for (const auto& h : local.getHaplotypeList()) order.push_back(h.get());
    // Stable, so haplotypes that tie on every criterion keep the order in which local lists them.
    std::stable_sort(order.begin(), order.end(), haplotypeBefore);
    for (const Haplotype* h : order) result.add(h);
    if (dump) {
        fprintf(stderr, "select %d haplotypes\n", (int)result.getHaplotypeCount());
        int k = 0;
        for (const auto& h : result.getHaplotypeList()) fprintf(stderr, "haplotype %d : %s \n", k++, h->toString(true).c_str());
    }
}

// Counts a region once as tested and once under exactly one outcome, so this method adds as much
// to tested as to the four outcomes together. The counters accumulate across calls, and failed is
// appended to.
void FeatureGraphAssembler::testRegion(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                       FeatureGraphTestCounts& regions, FeatureGraphTestCounts& bases,
                                       FeatureGraphTestCounts& observations, std::vector<Interval>& failed)
{
    const Param& p = *param;
    const bool msg = debugFlags > 0;
    const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
    Locus start, end;
    windowOf(ref, start, end);
    const uint8_t* rb = (const uint8_t*)ref.bases;
    RegionFeatures t;
    collectLocusFeatures(start, end, clips, rb, t.features, t.softClips, p.fg_min_base_qual, p.fg_extend_softclip,
                         p.minClipLength, p.minMapQual);
    handleSoftClips(start, end, rb, t.softClips, t.features, t.infos, p.fg_extend_softclip_thresh);
    uint64_t obs = 0;
    // Summed before filtering, so observations at positions the filter drops are included.
    for (const LocusFeatureSet& s : t.features) obs += (uint64_t)s.count;
    const uint64_t len = end - start;
    // Adds to the same field in all three records: a window of 300 bases with 40 observations adds
    // 1, 300 and 40.
    auto tally = [&](uint64_t FeatureGraphTestCounts::*field) {
        regions.*field += 1;
        bases.*field += len;
        observations.*field += obs;
    };
    tally(&FeatureGraphTestCounts::tested);
    filterLocusFeatures(t.features, t.multi, t.single, p);
    if (t.multi.empty()) {
        tally(&FeatureGraphTestCounts::withoutMultiAllelic);
        return;
    }
    if (msg) {
        for (size_t i = 0; i < t.infos.size(); ++i)
            printSoftClipInfo(stderr, contig, start + (Locus)i, t.infos[i], false);
        for (const LocusFeatureSet& s : t.multi) printLocusFeatureSet(stderr, "Features", contig, s);
        for (const LocusFeatureSet& s : t.single) printLocusFeatureSet(stderr, "Features", contig, s);
    }
    ScaffoldMap scaffolds;
    buildScaffolds(start, end, clips, p.fg_min_base_qual, t.multi, t.infos, scaffolds, p.fg_min_scaffold_support,
                   p.fg_extend_softclip, p.minClipLength, p.minMapQual);
    if (msg)
        for (const auto& kv : scaffolds)
            fprintf(stderr, "%s(%d)\n", scaffoldToString(kv.first, t.multi).c_str(), kv.second);
    for (const LocusFeatureSet& s : t.multi) {
        // The first position with three or more alleles settles the outcome, so such a region is
        // not also checked for conflicts.
        if (s.features.size() <= 2) continue;
        if (msg) fprintf(stderr, "NOT PASS TEST : feature size > 2 at %s:%u\n", contig, (unsigned)s.locus);
        tally(&FeatureGraphTestCounts::tooManyAlleles);
        failed.emplace_back(ref.loc.contigName, start, end);
        return;
    }
    // Compares each unordered pair once and stops at the first conflict. Scaffolds (0, 1) and (0,
    // 0) conflict, agreeing at the first position and differing at the second; (0, 0) and (1, 1)
    // do not, as they differ throughout.
    for (auto a = scaffolds.begin(); a != scaffolds.end(); ++a) {
        for (auto b = std::next(a); b != scaffolds.end(); ++b) {
            bool agree = false, differ = false;
            for (size_t i = 0; i < a->first.size(); ++i) {
                const int x = a->first[i], y = b->first[i];
                // A negative index means the scaffold has no allele there, which counts neither
                // way: (0, -1) and (0, 1) only agree.
                if (x < 0 || y < 0) continue;
                (x == y ? agree : differ) = true;
            }
            if (!agree || !differ) continue;
            if (msg)
                fprintf(stderr, "NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                        scaffoldToString(a->first, t.multi).c_str(), scaffoldToString(b->first, t.multi).c_str());
            tally(&FeatureGraphTestCounts::conflicting);
            failed.emplace_back(ref.loc.contigName, start, end);
            return;
        }
    }
    if (msg) fputs("PASS TEST\n", stderr);
    tally(&FeatureGraphTestCounts::passed);
}
