// The SNP segmentation of AllelicFraction: grouping, pseudo-targets and the
// loop of segmentation passes and parameter fits.
#include <algorithm>
#include <cstdio>
#include <map>

#include "algo/Algo.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/TextOut.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("TNcnv: the heterozygous sites of contig %s are not grouped: a second run starts at site %zu\n",
              "TNcnv: no heterozygous sites in the tumour to segment\n",
              "TNcnv: %zu of %zu heterozygous sites have no positive allele-fraction estimate\n",
              "TNcnv: the number of SNP segmentation iterations must be positive (%d)\n");

namespace cnv {

// Builds sites from inputSites with the contigs in text order and the input order kept within a
// contig: chr2, chr2, chr10 becomes chr10, chr2, chr2. contigRuns keeps the contigs in input
// order.
void AllelicFraction::groupSitesByContig() {
    contigRuns.clear();
    std::map<std::string, size_t> firstIndex;
    for (size_t i = 0; i < inputSites.size(); ++i) {
        const std::string& c = inputSites[i].contig;
        if (i > 0 && c == inputSites[i - 1].contig) continue;
        contigRuns.push_back(c);
        // Copying only the first run of a contig would lose the others.
        if (!firstIndex.emplace(c, i).second)
            throw RuntimeError(format_error(
                "TNcnv: the heterozygous sites of contig %s are not grouped: a second run starts at site %zu\n",
                c.c_str(), i + 1));
    }
    sortedContigs = contigRuns;
    std::sort(sortedContigs.begin(), sortedContigs.end());
    // Each contig now has a single run that starts at firstIndex, so the copy can stop at the
    // first site of another contig.
    sites.clear();
    sites.reserve(inputSites.size());
    for (const std::string& c : sortedContigs)
        for (size_t i = firstIndex[c]; i < inputSites.size() && inputSites[i].contig == c; ++i)
            sites.push_back(inputSites[i]);
    dropSiteTerms();
}

// Makes a one-base target per site, so that Segments can treat sites as targets with the same
// indices. Needs the sites grouped by contig.
void AllelicFraction::initialize() {
    siteContigs.clear();
    siteTargetStore.clear();
    siteTargets.clear();
    for (const HetSite& s : sites) {
        if (siteContigs.empty() || siteContigs.back() != s.contig) siteContigs.push_back(s.contig);
        Target t;
        // Targets hold a pointer into siteContigs and siteTargets holds pointers into
        // siteTargetStore, so neither store may move its elements while it grows.
        t.contig = siteContigs.back().c_str();
        t.start = s.pos;
        t.end = s.pos + 1;
        t.strand = 0;
        t.name = s.contig + "_" + std::to_string(s.pos);
        siteTargetStore.push_back(std::move(t));
        siteTargets.push_back(&siteTargetStore.back());
    }
    allelicFractionOptimizer.maxIterations = 1000;
    allelicFractionOptimizer.relativeThreshold = 0.001;
    allelicFractionOptimizer.absoluteThreshold = 0.001;
    dropSiteTerms();
    // Emptied first, so estimateSiteFractions runs without old fractions in the cache.
    siteFractionCache.clear();
    siteFractionCache = estimateSiteFractions(cacheBias);
    // The fixed seed restarts the same sequence on each call.
    mergeTieRandom.setSeed(42);
}

std::string AllelicFraction::dumpPath(const std::string& name) const {
    if (!segmentationDumpDir.empty()) return Algo::tempfile(segmentationDumpDir, name, 0);
    // Beside the output, never in whatever the working directory is.
    const size_t slash = outputPath.rfind('/');
    // An output of out/x.tsv and the name segments give the directory out and the file name
    // x.tsv_segments. For a slash at position 0 the substring would be empty, hence the separate
    // case.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : outputPath.substr(0, slash);
    const std::string base = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
    return Algo::tempfile(dir, base.empty() ? name : base + "_" + name, 0);
}

// One pass: estimates the fractions with the current meanBias, segments their logarithms and
// replaces snpSegmentation.
void AllelicFraction::segmentSnps() {
    std::vector<double> est = estimateSiteFractions(meanBias);
    // Dumped before est is moved into the segment list below.
    if (tncnvDebugLevel != 0) {
        const std::string path = dumpPath("segmentation_signal");
        TextOut out(path.c_str(), nullptr);
        for (size_t i = 0; i < sites.size(); ++i)
            fprintf(out.get(), "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].pos, est[i]);
        out.close();
    }
    // The old result goes before the new one exists and is replaced after segmentAll has returned,
    // so an exception in between leaves no outdated segments.
    snpSegmentation.reset();
    forgetSegmentRanges();
    // Without a source the list starts with an empty signal, which must be filled with one value
    // per site before prepare.
    auto seg = std::make_unique<Segments>(siteTargets, nullptr);
    seg->signal = std::move(est);
    seg->prepare(true, true);
    seg->team = sumTeam();
    // A dropped estimate would shift every later segment off the sites the
    // model indexes with the segment ranges.
    if (seg->count != (int)sites.size())
        throw RuntimeError(
            format_error("TNcnv: %zu of %zu heterozygous sites have no positive allele-fraction estimate\n",
                         sites.size() - seg->count, sites.size()));
    seg->segmentAll();
    snpSegmentation = std::move(seg);
    ++segmentationPasses;
    if (tncnvDebugLevel != 0) {
        const std::string path = dumpPath("segments");
        TextOut out(path.c_str(), nullptr);
        for (const auto& s : snpSegmentation->segments)
            fprintf(out.get(), "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[s->start].pos, sites[s->end - 1].pos,
                    s->numProbes);
        out.close();
    }
}

// Alternates segmentation and parameter fits until a set of breakpoints comes back or maxRounds is
// reached. With maxRounds = 3 and no repeat there are three passes and two fits; with 1 there is
// no fit at all.
void AllelicFraction::runSnpSegmentation(int maxRounds) {
    if (maxRounds < 1)
        throw InvalidArgument(
            format_error("TNcnv: the number of SNP segmentation iterations must be positive (%d)\n", maxRounds));
    // Without sites there are no segments and no breakpoints to compare.
    if (sites.empty()) throw RuntimeError(format_error("TNcnv: no heterozygous sites in the tumour to segment\n"));
    std::vector<std::vector<int>> history;
    int count = 0;
    for (;;) {
        segmentSnps();
        std::vector<int> breakpoints;
        const auto& segs = snpSegmentation->segments;
        // The last end is left out, being the end of the data: segments [0, 40), [40, 90), [90,
        // 120) give 40 and 90.
        for (size_t k = 0; k + 1 < segs.size(); ++k) breakpoints.push_back(segs[k]->end);
        // Compared with all earlier rounds and not just the previous one, so a loop that swings
        // between two segmentations also ends.
        if (std::find(history.begin(), history.end(), breakpoints) != history.end()) {
            // No fit lies between this pass and the one before it; segmentationPasses counts it
            // too.
            segmentSnps();
            break;
        }
        history.push_back(std::move(breakpoints));
        // Tested before the fit, so the parameters are not refitted after the last segmentation.
        if (++count == maxRounds) break;
        estimateParameters();
        ++parameterFits;
    }
    if (tncnvDebugLevel != 0) {
        fprintf(stderr, "SNP segmentation result:\n");
        const auto& segs = snpSegmentation->segments;
        for (size_t k = 0; k < segs.size(); ++k)
            fprintf(stderr, "%zu: %s %u -> %u\n", k, segs[k]->contig.c_str(), siteTargets[segs[k]->start]->start,
                    siteTargets[segs[k]->end - 1]->end);
    }
}

}  // namespace cnv
