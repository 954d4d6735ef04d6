// The feature-graph assembler on a deep amplicon-like region: the reads of
// the deepest D1 region repeated under new names to about 1,000x and
// 10,000x (time should grow at most linearly), against the read-threading
// assembler on the same 1,000x region (k 10 and 25, prune factor 2); then
// soft-clip extension on against off over every D1 region; then the
// allocations of collectLocusFeatures and buildScaffolds at both depths.
// Lines "what ours_s peer_s ratio", then '#' lines.
#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocusFeatures.h"
#include "algo/assembler/ScaffoldGraph.h"
#include "algo/assembler/SoftClipExtension.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

// Multiplies a region's reads into DeepRegion objects and times assemblers on the clips made from
// them, keeping the fastest of kPasses runs. main takes the region with the most reads, works out
// from its single-copy depth how many copies are needed, and hands the same two deep objects first
// to the timing functions and later to the allocation counts. The soft-clip comparison builds its
// own single-copy objects. Ratios and limits are only printed: the exit status is 0 whatever they
// show.
const int kPasses = 3;

// A region's reads, each copied n times under new names; the copies share
// the originals' bases, qualities and CIGARs.
struct DeepRegion {
    // Borrowed: the region set must outlive this object, since depth(), ref() and the copied reads
    // all go back to it.
    const asmtest::D1Region* region;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::string> names;
    std::vector<ReadClip> clips;

    DeepRegion(const asmtest::D1Region& r, int copies) : region(&r)
    {
        names.reserve(r.reads.size() * (size_t)copies);
        for (int c = 0; c < copies; ++c)
            for (const auto& orig : r.reads) {
                Read* copy = new Read(static_cast<const Read&>(*orig));
                copy->bases = orig->getBases();
                copy->quals = orig->getQuals();
                copy->bam = nullptr;
                names.push_back(std::string(orig->name) + "_" + std::to_string(c));
                reads.emplace_back(copy);
            }
        // Name pointers are taken only once the names vector is complete. A short string can keep
        // its characters inside the string object, so a vector that moved its elements would leave
        // earlier pointers dangling.
        for (size_t i = 0; i < reads.size(); ++i) reads[i]->name = names[i].c_str();
        std::list<Read*> list;
        for (const auto& rd : reads) list.push_back(rd.get());
        makeReadClips(r.beg, r.end, 0, list, clips, 0);
    }
    // Mean coverage from the clips rather than from the read count: clip spans adding up to 3,000
    // bases over a 300-base region give 10. The region must not be empty, as its length is the
    // divisor.
    double depth() const
    {
        double bases = 0;
        for (const ReadClip& c : clips) bases += c.eloc - c.sloc;
        return bases / (double)(region->end - region->beg);
    }
    Haplotype ref() const
    {
        const asmtest::D1Region& r = *region;
        return Haplotype(r.window.data(), r.window.size(), GenomeLoc(r.contig.c_str(), r.beg, r.end), true);
    }
};

double featureGraph(const DeepRegion& d, bool extend, size_t* haps = nullptr)
{
    FeatureGraphAssembler::Param p;
    p.fg_extend_softclip = extend;
    const Haplotype ref = d.ref();
    double best = 1e30;
    for (int k = 0; k < kPasses; ++k) {
        AssemblyResultSet result;
        const auto t0 = Clock::now();
        // The assembler is a temporary, so its construction and destruction fall inside the timed
        // span. The result set is made before the clock starts and freed after it is read.
        FeatureGraphAssembler(p, 0).assemble(ref, d.clips, result);
        best = std::min(best, since(t0));
        if (haps) *haps = result.getHaplotypeCount();
    }
    return best;
}

double readThreading(const DeepRegion& d, size_t* haps)
{
    std::vector<int> kmers = {10, 25};
    const Haplotype ref = d.ref();
    double best = 1e30;
    for (int k = 0; k < kPasses; ++k) {
        const auto t0 = Clock::now();
        HCLocalAssembler a;
        a.minBaseQuality = 10;
        // The assembler holds a pointer to kmers, which therefore has to outlive it. Building the
        // read list is part of the measured time; freeing the list, the result and the assembler
        // is not.
        a.kmerSizes = &kmers;
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(d.clips, ref, {}, nullptr, 10));
        a.pruneFactor = 2;
        AssemblyResultSet result;
        a.runLocalAssembly(list.get(), ref, result);
        best = std::min(best, since(t0));
        *haps = result.getHaplotypeCount();
    }
    return best;
}

// Operator-new calls of one collectLocusFeatures and one buildScaffolds.
void countAllocations(const DeepRegion& d, long& collect, long& scaffolds)
{
    const asmtest::D1Region& r = *d.region;
    const uint8_t* ref = (const uint8_t*)r.window.data();
    std::vector<LocusFeatureSet> features, multi, single;
    std::vector<LocusSoftClip> softClips;
    const FeatureGraphAssembler::Param p;
    long a0 = gAllocs.load();
    collectLocusFeatures(r.beg, r.end, d.clips, ref, features, softClips, p.fg_min_base_qual, false, p.minClipLength,
                         p.minMapQual);
    collect = gAllocs.load() - a0;
    filterLocusFeatures(features, multi, single, p);
    ScaffoldMap map;
    // The count restarts here so that filtering and the construction of the map are left out of
    // the scaffold figure. Filtering still has to run first, because it fills multi.
    a0 = gAllocs.load();
    buildScaffolds(r.beg, r.end, d.clips, p.fg_min_base_qual, multi, {}, map, 0, false, p.minClipLength, p.minMapQual);
    scaffolds = gAllocs.load() - a0;
}

}  // namespace

int main()
{
    const asmtest::D1RegionSet set(1, QUANDREL_SHARED_DATA);
    // The deepest region stands for an amplicon.
    const asmtest::D1Region* deepest = &set.regions[0];
    // Needs a set with at least one region. Depth is judged by number of reads, and a tie keeps
    // the earlier region.
    for (const asmtest::D1Region& r : set.regions)
        if (r.reads.size() > deepest->reads.size()) deepest = &r;
    const double depth1 = DeepRegion(*deepest, 1).depth();
    // Rounds to the nearest whole number of copies: a depth of 45 gives 22 copies, about 990x. The
    // floor of 1 matters when the region is already deeper than 2,000x, where rounding would give
    // 0.
    const int copies = std::max(1, (int)(1000.0 / depth1 + 0.5));
    const DeepRegion d1k(*deepest, copies), d10k(*deepest, copies * 10);

    size_t fgHaps = 0, rtHaps = 0;
    const double t1k = featureGraph(d1k, false, &fgHaps), t10k = featureGraph(d10k, false);
    printf("fg_10000x_vs_1000x %.3f %.3f %.2f\n", t10k, t1k, t10k / t1k);
    const double rt = readThreading(d1k, &rtHaps);
    printf("fg_vs_readthreading_1000x %.3f %.3f %.2f\n", t1k, rt, t1k / rt);
    printf("# region %s: %zu reads, depth %.0fx; %d copies give %.0fx (%zu clips) and %.0fx (%zu clips); limit "
           "10,000x <= 12 x 1,000x\n",
           deepest->name().c_str(), deepest->reads.size(), depth1, copies, d1k.depth(), d1k.clips.size(),
           d10k.depth(), d10k.clips.size());
    printf("# haplotypes at 1,000x (reference included): feature graph %zu, read threading %zu\n", fgHaps, rtHaps);

    double on = 0, off = 0;
    size_t clips = 0;
    for (const asmtest::D1Region& r : set.regions) {
        // Copies and clips are made once per region, outside the timing, and both settings then
        // run on the same object.
        const DeepRegion d(r, 1);
        clips += d.clips.size();
        off += featureGraph(d, false);
        on += featureGraph(d, true);
    }
    printf("fg_softclip_on_vs_off %.3f %.3f %.2f\n", on, off, on / off);
    printf("# %zu D1 regions, %zu clips, best of %d per region; limit 2\n", set.regions.size(), clips, kPasses);

    long c1k, s1k, c10k, s10k;
    countAllocations(d1k, c1k, s1k);
    countAllocations(d10k, c10k, s10k);
    printf("# allocations at 1,000x / 10,000x: collectLocusFeatures %ld / %ld, buildScaffolds %ld / %ld (equal: "
           "nothing per read)\n",
           c1k, c10k, s1k, s10k);
    return 0;
}
