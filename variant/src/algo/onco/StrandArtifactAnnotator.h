#ifndef ALGO_ONCO_STRANDARTIFACTANNOTATOR_H
#define ALGO_ONCO_STRANDARTIFACTANNOTATOR_H

// TNhaplotyper2's strand-artefact annotation (FORMAT SA_POST_PROB and
// SA_MAP_AF of the tumour): the posterior of three hypotheses about the
// tumour's alternate reads (an artefact raising the alternate fraction on
// the forward strand only, on the reverse strand only, or none) and the MAP
// allele fraction under each, the unknown fractions integrated by
// Gauss-Legendre quadrature. Its builder lives with the stage's other
// annotators; the stage does not select its keys by default.

#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/Allele.h"

struct ReadClip;

class StrandArtifactAnnotator : public Annotator {
public:
    // Gauss-Legendre rules on [-1, 1], one table per thread (made on the
    // thread's first use, freed when it ends), each order computed the first
    // time it is asked for and kept.
    class Gauss_Legendre {
    public:
        enum { kMaxOrder = 100 };
        static Gauss_Legendre& instance();
        // The n nodes in increasing order, and their weights; 1 <= n <= 100.
        const std::vector<double>& get_abscissa(size_t n);
        const std::vector<double>& get_weight(size_t n);

    private:
        Gauss_Legendre() : abscissa_weights(kMaxOrder) {}
        void compute_abscissa_weight(size_t n);

        // Entry n - 1: the nodes and weights of order n, empty until needed.
        std::vector<std::pair<std::vector<double>, std::vector<double>>> abscissa_weights;
    };

    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    static RawData* createRawData(const char* key) { return newMedianRawData(key); }

    // Appends SA_POST_PROB (when the hypotheses' total is positive) and
    // SA_MAP_AF for sampleName from the reads of read-group sample
    // sampleIndex. matrix: per read a row of 1 + alts.size() log10
    // likelihoods; the record's TLOD picks the alternate allele.
    static void computeStrandArtifact(VariantContext& vc, const std::vector<ReadClip>& reads, const double* matrix,
                                      const std::vector<Allele>& alts, int sampleIndex, const std::string& sampleName);
};

#endif
