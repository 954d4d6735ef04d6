/*
 * Fits the joint copy-number model of a tumour with two sampling chains, merges neighbouring
 * segments whose posteriors agree and writes the results. fit() brings the site segmentation in
 * line with the current segments, runs both chains and leaves one summary of either kind per
 * segment; mergeSimilarSegments() reads and combines these, so a fit must come before it.
 * writeResults() takes its figures from the chains, not from the combined summaries, so another
 * fit must come between merging and writing. runMergingLoop() keeps to that order: whenever it
 * merges, it ends with a fit.
 */
#include "algo/cnv/ACNVModeller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"
#include "base/thread_coop.h"
#include "algo/cnv/Segments.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("Failed to open file %s: %s\n", "Failed to close file %s: %s\n");

namespace cnv {

ACNVModeller::ACNVModeller(const std::vector<ACNVSegment>& list, AllelicFraction* af, int crSamples, int crBurnIn,
                           int afSamples, int afBurnIn)
    : segments(list),
      allelicFraction(af),
      rng(42),
      copyRatioSamples(crSamples),
      copyRatioBurnIn(crBurnIn),
      alleleFractionSamples(afSamples),
      alleleFractionBurnIn(afBurnIn) {}

void ACNVModeller::fit() {
    // Merging may have changed the joint segments since the last fit, and the allele-fraction
    // chain below starts from this segmentation.
    allelicFraction->snpSegmentation->rebuildFromJoint(segments);
    rng.setSeed(42);
    copyRatio.initialize(segments);
    // The two chains share nothing and each starts from seed 42, so the
    // copy-ratio one runs beside the other (on the pool, when it has threads)
    // with a generator of its own.
    initExponentialTable();
    // Copied before either chain draws, so both start from the same state and the result does not
    // depend on whether they run side by side or in turn.
    JavaUtil::Random copyRatioRng = rng;
    thread_coop* pool = allelicFraction->pool;
    std::future<void> copyRatioChain;
    if (pool && pool->threadCount() > 1)
        copyRatioChain = thread_coop::submit(pool, [this, &copyRatioRng] {
            copyRatio.run(copyRatioRng, copyRatioSamples, copyRatioBurnIn);
        });
    try {
        alleleFraction.initialize(segments, allelicFraction);
        alleleFraction.run(rng, alleleFractionSamples, alleleFractionBurnIn);
    } catch (...) {
        // The task refers to this frame.
        if (copyRatioChain.valid()) copyRatioChain.wait();
        throw;
    }
    // get() also rethrows what the copy-ratio chain threw on the pool, so the summaries below are
    // reached after both chains have succeeded.
    if (copyRatioChain.valid())
        copyRatioChain.get();
    else
        copyRatio.run(copyRatioRng, copyRatioSamples, copyRatioBurnIn);
    copyRatioSummaries = copyRatio.segmentMeanPosteriors(0.05);
    alleleFractionSummaries = alleleFraction.minorFractionPosteriors(0.05);
    ++fits;
}

// A segment is compared with the growing last record, not with its original left neighbour: if A
// and B merge, C is tested against the combined summaries of AB. Both summary vectors must hold
// one entry per segment, as fit() leaves them, and are combined in step with the records to stay
// parallel.
void ACNVModeller::mergeSimilarSegments(double tc, double ta) {
    if (segments.empty()) return;
    std::vector<ACNVSegment> merged{segments[0]};
    std::vector<PosteriorSummary> cr{copyRatioSummaries[0]}, af{alleleFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        ACNVSegment& last = merged.back();
        if (last.contig == segments[i].contig && isSimilarSummary(tc, cr.back(), copyRatioSummaries[i]) &&
            isSimilarSummary(ta, af.back(), alleleFractionSummaries[i])) {
            last = ACNVSegment::merge(last, segments[i]);
            cr.back() = combineSummaries(cr.back(), copyRatioSummaries[i]);
            af.back() = combineSummaries(af.back(), alleleFractionSummaries[i]);
        } else {
            merged.push_back(segments[i]);
            cr.push_back(copyRatioSummaries[i]);
            af.push_back(alleleFractionSummaries[i]);
        }
    }
    segments.swap(merged);
    copyRatioSummaries.swap(cr);
    alleleFractionSummaries.swap(af);
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Starts with a tab because the caller has already written the row's label. Decile k falls under
// the column headed 10 * k, and the ninth ends the line.
void printSummary(FILE* f, const PosteriorSummary& s) {
    fprintf(f, "\t%.8f\t%.8f\t%.8f\t", s.mode(), s.low(), s.high());
    for (int k = 1; k <= 9; ++k) fprintf(f, k < 9 ? "%.8f\t" : "%.8f\n", s.decile(k));
}

void paramHeader(FILE* f) {
    fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi\t", f);
    for (int p = 10; p <= 90; p += 10) fprintf(f, p < 90 ? "Post_%d\t" : "Post_%d\n", p);
}

}  // namespace

// The posteriors are computed before a file is opened, so an exception there leaves nothing on
// disk. Rows pair segments[s] with cr[s] and maf[s], which holds when the last fit saw the current
// segments.
void ACNVModeller::writeResults(const std::string& out, const std::string& sample) const {
    const std::vector<PosteriorSummary> cr = copyRatio.segmentMeanPosteriors(0.05);
    const std::vector<PosteriorSummary> maf = alleleFraction.minorFractionPosteriors(0.05);
    const PosteriorSummary crVariance = copyRatio.variancePosterior(0.05);
    const PosteriorSummary crOutlier = copyRatio.outlierProbabilityPosterior(0.05);
    const PosteriorSummary meanBias = alleleFraction.meanBiasPosterior(0.05);
    const PosteriorSummary biasVariance = alleleFraction.biasVariancePosterior(0.05);
    const PosteriorSummary afOutlier = alleleFraction.outlierProbabilityPosterior(0.05);

    const std::string paths[3] = {out + ".seg", out + ".af.param", out + ".cr.param"};
    std::unique_ptr<FILE, FileCloser> files[3];
    for (int k = 0; k < 3; ++k) {
        files[k].reset(fopen(paths[k].c_str(), "w"));
        if (!files[k]) throw RuntimeError(format_error("Failed to open file %s: %s\n", paths[k].c_str(), strerror(errno)));
        // All three stay registered until all are complete: a failed run
        // leaves none of them.
        registerPartialOutput(paths[k]);
    }

    FILE* f = files[0].get();
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
          "Segment_Mean_Post_Hi\t",
          f);
    for (int p = 10; p <= 90; p += 10) fprintf(f, "Segment_Mean_Post_%d\t", p);
    fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", f);
    for (int p = 10; p <= 90; p += 10) fprintf(f, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", p);
    for (size_t s = 0; s < segments.size(); ++s) {
        const ACNVSegment& r = segments[s];
        fprintf(f, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), r.contig.c_str(), r.start, r.end, r.numTargets,
                r.numSnps);
        fprintf(f, "%.8f\t%.8f\t%.8f\t", cr[s].mode(), cr[s].low(), cr[s].high());
        for (int k = 1; k <= 9; ++k) fprintf(f, "%.8f\t", cr[s].decile(k));
        fprintf(f, "%.8f\t%.8f\t%.8f\t", maf[s].mode(), maf[s].low(), maf[s].high());
        for (int k = 1; k <= 9; ++k) fprintf(f, k < 9 ? "%.8f\t" : "%.8f\n", maf[s].decile(k));
    }

    f = files[1].get();
    paramHeader(f);
    fputs("MEAN_BIAS", f);
    printSummary(f, meanBias);
    fputs("BIAS_VARIANCE", f);
    printSummary(f, biasVariance);
    fputs("OUTLIER_PROBABILITY", f);
    printSummary(f, afOutlier);

    f = files[2].get();
    paramHeader(f);
    fputs("VARIANCE", f);
    printSummary(f, crVariance);
    fputs("OUTLIER_PROBABILITY", f);
    printSummary(f, crOutlier);

    // Buffered output can fail as late as fclose(), so its result counts as much as the stream's
    // error flag. The flag carries no errno, hence EIO. release() gives the file up first, so that
    // the deleter does not close it a second time.
    for (int k = 0; k < 3; ++k) {
        bool bad = ferror(files[k].get());
        int err = bad ? EIO : 0;
        if (fclose(files[k].release()) != 0) {
            bad = true;
            err = errno;
        }
        if (bad) throw RuntimeError(format_error("Failed to close file %s: %s\n", paths[k].c_str(), strerror(err)));
    }
    // Released after the loop, since a failed close of the third file must still find the first
    // two registered.
    for (const std::string& p : paths) releasePartialOutput(p);
}

int runMergingLoop(int maxPasses, int refitEvery, const std::function<size_t()>& count,
                   const std::function<void()>& merge, const std::function<void()>& fit, bool debug) {
    // With maxPasses 10, refitEvery 2 and counts 40, 30, 25, 25, pass 1 merges, pass 2 merges and
    // refits, and pass 3 leaves the count at 25, so the final fit runs and 3 is returned. With
    // maxPasses 0 neither merge nor fit runs and the initial fit stands.
    if (maxPasses <= 0) return 0;
    for (int i = 1;; ++i) {
        const size_t before = count();
        merge();
        const size_t after = count();
        if (debug)
            fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i, before,
                    after);
        // An unchanged count means that nothing merged. The fit is still needed: with refits
        // switched off or not yet due, the chains describe the segments from before earlier
        // passes.
        if (after == before) {
            if (debug) fputs("Number of segments have converged. \nPerforming final model fitting.\n", stderr);
            fit();
            return i;
        }
        if (i == maxPasses) {
            if (debug) fputs("Performing final model fitting.\n", stderr);
            fit();
            return i;
        }
        if (refitEvery != 0 && i % refitEvery == 0) fit();
    }
}

}  // namespace cnv
