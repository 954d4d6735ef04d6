/*
 * Derives small per-site INFO values from the annotation context and writes them with setInfo.
 * Allele counts and genotype-quality values come from the calls and their ploidies, so those must
 * be filled before annotate runs; the read-based values come from the pileup or the clips. No
 * result is kept between sites, and values whose input is absent are mostly left out rather than
 * written as zero.
 */
#include "algo/annotator/SiteStatAnnotators.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/AnnotationReads.h"
#include "base/MathUtils.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/RealignedRead.h"
#include "readdata/VariantContext.h"

namespace {

// A sample without likelihood data adds no chromosomes.
int ploidyOf(const AnnotationContext& c, size_t s) {
    return c.gls && s < c.gls->size() ? (*c.gls)[s].ploidy : 0;
}

}  // namespace

void AlleleCountAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (!c.alts || c.alts->empty() || !c.samples || c.samples->empty()) return;
    int an = 0;
    for (size_t s = 0; s < c.calls.size(); ++s)
        if (!c.calls[s].empty()) an += ploidyOf(c, s);
    // With no called chromosome the frequencies would divide by zero, so nothing is written.
    if (an == 0) return;
    const bool mle = c.alleleCounts && !c.alleleCounts->mleac.empty();
    for (size_t i = 0; i < c.alts->size(); ++i) {
        if ((*c.alts)[i].length == 0) continue;
        int ac = 0;
        // A call holds a count per allele with REF first, hence i + 1. Two diploid calls {1,1} and
        // {0,2} give AC 3, AN 4 and AF 0.75.
        for (const auto& call : c.calls)
            if (i + 1 < call.size()) ac += call[i + 1];
        setInfo(vc, "AC", "%d", ac);
        setInfo(vc, "AF", "%.3g", double(ac) / an);
        if (mle) {
            int m = i < c.alleleCounts->mleac.size() ? c.alleleCounts->mleac[i] : 0;
            setInfo(vc, "MLEAC", "%d", m);
            // The count is not tied to the called chromosomes, so the ratio is capped at 1.
            setInfo(vc, "MLEAF", "%.3g", std::min(1.0, double(m) / an));
        }
    }
    setInfo(vc, "AN", "%d", an);
}

void GQStatAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    int ncc = 0, ccc = 0;
    for (size_t s = 0; s < c.calls.size(); ++s) {
        if (c.calls[s].empty()) ++ncc;
        else ccc += ploidyOf(c, s);
    }
    // Samples past the calls (none filled) are no-calls too.
    if (c.samples && c.samples->size() > c.calls.size()) ncc += int(c.samples->size() - c.calls.size());
    setInfo(vc, "CCC", "%d", ccc);
    setInfo(vc, "NCC", "%d", ncc);
    // NaN marks a statistic that has no value.
    if (!std::isnan(c.gqMean)) setInfo(vc, "GQ_MEAN", "%.2f", c.gqMean);
    if (!std::isnan(c.gqStdDev)) setInfo(vc, "GQ_STDDEV", "%.2f", c.gqStdDev);
}

void MQZeroAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    int counted = 0, zero = 0;
    if ((c.variantType == 0 || c.variantType == Allele::SNP) && c.pileup) {
        for (const Read* r : *c.pileup) {
            // The break relies on the pileup being sorted by start position.
            if (int64_t(r->pos) > c.pos) break;
            if (int64_t(r->end) <= c.pos) continue;
            Locus wb, we;
            annot::usableSpan(*r, wb, we);
            // The usable span can be shorter than the alignment, so the site is tested against it
            // as well.
            if (int64_t(wb) > c.pos || int64_t(we) <= c.pos) continue;
            ++counted;
            zero += r->mapq == 0;
        }
    } else if (c.clips) {
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const double* row = annot::likelihoodRow(c, i);
            if (row && annot::positiveNaN(row[0])) continue;
            const Read* r = (*c.clips)[i].read;
            ++counted;
            zero += r && r->mapq == 0;
        }
    } else {
        return;
    }
    // A site with counted reads but none at MAPQ 0 gets an explicit 0.
    if (counted) setInfo(vc, "MQ0", "%d", zero);
}

void GCContentAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    int at = 0, gc = 0;
    if (c.refBases)
        for (char b : *c.refBases) {
            at += b == 'A' || b == 'T';
            gc += b == 'C' || b == 'G';
        }
    // Other letters count on neither side: "GGCAN" gives 3 of 4, 75.00.
    setInfo(vc, "GC", "%.2f", gc > 0 ? gc * 100.0 / (gc + at) : 0.0);
}

void EntropyAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (!c.clips || c.pileup) return;
    // Kept per thread to reuse its memory; it must be cleared for each site.
    thread_local std::vector<int> perHap;
    perHap.clear();
    int n = 0;
    for (size_t i = 0; i < c.clips->size(); ++i) {
        const ReadClip& clip = (*c.clips)[i];
        if (!(int64_t(clip.sloc) <= c.pos && c.pos < int64_t(clip.eloc))) continue;
        const double* row = annot::likelihoodRow(c, i);
        if (row && annot::negativeNaN(row[0])) continue;
        ++n;
        const RealignedRead* rr = dynamic_cast<const RealignedRead*>(clip.read);
        if (rr && rr->hapIndex >= 0) {
            if (perHap.size() < size_t(rr->hapIndex) + 1) perHap.resize(size_t(rr->hapIndex) + 1, 0);
            ++perHap[size_t(rr->hapIndex)];
        }
    }
    // No counted read: 0/0, no value.
    if (n == 0) return;
    // Log10 of the number of ways to split the reads over the haplotypes, per read: 4 reads split
    // 2 and 2 give log10(6) / 4 = 0.19. Reads without a haplotype count in n only.
    double e = log10_factorial(n);
    for (int k : perHap) e -= log10_factorial(k);
    setInfo(vc, "Entropy", "%.2f", e / n);
}
