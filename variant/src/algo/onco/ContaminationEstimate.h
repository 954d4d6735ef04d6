#ifndef ALGO_ONCO_CONTAMINATIONESTIMATE_H
#define ALGO_ONCO_CONTAMINATIONESTIMATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/KernelSegmentation.h"

// Base counts of one sample at one population SNV site.
struct ContaminationPileupRecord {
    std::string contig;
    uint32_t position = 0;  // 0-based
    double allele_frequency = 0;
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t other_alt_count = 0;  // neither REF, ALT nor N
    int32_t depth = 0;            // set by the depth filter
    int32_t filtered_count = 0;   // low mapping quality or a deletion; memory only

    bool hasCoverage() const {
        return int64_t(ref_count) + alt_count + other_alt_count + filtered_count != 0;
    }
};

// Sets every record's depth and keeps those strictly between
// max(medianFactor x median, minDepth) and meanFactor x mean, where mean and
// median are taken over the depths above minDepth (none: the list empties).
void filterContaminationRecordsByDepth(std::vector<ContaminationPileupRecord>& records, int minDepth,
                                       double meanFactor = 3.0, double medianFactor = 0.5);

// Cuts each contig's heterozygous-looking records into stretches of like
// minor-allele fraction.
class ContaminationSegmentation : public KernelSegmentation<ContaminationPileupRecord> {
public:
    ContaminationSegmentation();
    // Gaussian kernel of the two folded alt fractions.
    double kernel(const ContaminationPileupRecord& a, const ContaminationPileupRecord& b) const override;
    // Fills recordSegments from records in genome order.
    void segment(const std::vector<ContaminationPileupRecord>& records);

    double minHetFraction = 0.1;
    double maxHetFraction = 0.9;
    double kernelVariance = 0.025;
    // Per segment all records of its contig from its first to its last
    // heterozygous-looking record.
    std::vector<std::vector<ContaminationPileupRecord>> recordSegments;
};

// Per-sample model: segment minor-allele fractions and a contamination
// level fitted in turn, then the final estimate measured on a sample's
// homozygous sites.
class ContaminationEstimate {
public:
    explicit ContaminationEstimate(const std::vector<ContaminationPileupRecord>& records);

    // Segmentation and alternating fit; only for a model with records.
    void fit();
    // Sets contamination and error of this (measuring) model from the
    // records of measured; nothing when either has no records.
    void computeContamination(const ContaminationEstimate& measured);

    // The four genotype terms prior x binomial: hom-REF, het with ALT minor,
    // het with REF minor, hom-ALT.
    void genotypeLikelihoods(const ContaminationPileupRecord& r, double c, double m, double out[4]) const;
    double genotypePosterior(const ContaminationPileupRecord& r, int genotype, double c, double m) const;
    double segmentLogLikelihood(const std::vector<ContaminationPileupRecord>& segment, double c, double m) const;
    double totalLogLikelihood(double c, const std::vector<int>& segmentIndexes) const;
    double fitMinorAlleleFraction(const std::vector<ContaminationPileupRecord>& segment) const;
    double estimateContamination() const;
    // The segments estimateContamination fits: those whose fraction lies above
    // the highest threshold 0.4, 0.36, ... that more than a quarter exceed.
    std::vector<int> selectSegments() const;
    std::vector<std::vector<int>> selectSites(int genotype, double threshold) const;
    std::vector<int> matchSites(const std::vector<std::vector<int>>& sites, const ContaminationEstimate& measured) const;

    const std::vector<std::vector<ContaminationPileupRecord>>& segments() const {
        return segmentation.recordSegments;
    }

    std::vector<ContaminationPileupRecord> records;
    double errorRate;
    int fitIterations = 3;
    std::vector<double> startContaminations = {0.02, 0.05, 0.1, 0.2};
    ContaminationSegmentation segmentation;
    std::vector<double> minorAlleleFractions;
    double contamination = 0;
    double error = 1;

private:
    // What the likelihood of one record needs besides c and m.
    struct SiteTerms {
        int n, k;  // REF + ALT reads, ALT reads
        double f;
        double lnPriorHomRef, lnPriorHet, lnPriorHomAlt;
        double lnCoeff;  // ln of n choose k
    };
    // A segment's sites as their distinct terms: sites alike in depth, ALT
    // reads and frequency have one value per evaluation, and the distinct
    // frequencies one set of logarithms.
    struct SiteTable {
        std::vector<SiteTerms> terms;  // distinct (n, k, f)
        std::vector<uint32_t> freq;    // per distinct term, its entry of freqs
        std::vector<double> freqs;     // distinct f
        std::vector<uint32_t> site;    // per site in order, its entry of terms
    };
    SiteTerms siteTerms(const ContaminationPileupRecord& r) const;
    SiteTable siteTable(const std::vector<ContaminationPileupRecord>& segment) const;
    // ln of the four terms, without the binomial coefficient.
    void logTerms(const SiteTerms& s, double c, double m, double out[4]) const;
    double logLikelihood(const std::vector<SiteTerms>& sites, double c, double m) const;
    // The same sum, in site order, of the same values.
    double logLikelihood(const SiteTable& table, double c, double m) const;
    double fitMinorAlleleFraction(size_t segment) const;

    std::vector<SiteTable> segmentTerms_;  // per segment, set by fit
    // logLikelihood scratch
    mutable std::vector<double> logs_, values_;
};

#endif
