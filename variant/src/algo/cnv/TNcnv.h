#ifndef ALGO_CNV_TNCNV_H
#define ALGO_CNV_TNCNV_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetSite.h"
#include "readdata/IntervalList.h"

namespace cnv {
class Segments;
struct TargetWeightTable;
}

// The allelic copy-number stage of a tumour against its matched normal. The
// traversal counts the alleles of both samples at every target position and
// keeps the normal's heterozygous sites with the tumour's counts there
// (TNcnv::Engine); close writes them as the het pileup files, segments the
// tumour's sites, joins them with its CNV segments, fits the allelic model
// with its merging passes and writes the result files. Without read input
// the tumour's sites come from a het pileup file instead.
class TNcnv : public Algo {
public:
    TNcnv(AlgoContext& context, int argc, char** argv);
    ~TNcnv() override;

    class Engine;
    class Result;
    typedef std::vector<IntervalList::Target> TargetVector;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    void printParameters(FILE* out) const;
    // The contig's targets in position order, null when it has none.
    const TargetVector* findContigTargets(const char* contig) const;

    // The last column of that sample, -1 when none.
    static int findSampleColumn(const std::vector<const char*>& samples, const std::string& sample);
    // The table's targets grouped by contig in the order of `contigs`;
    // contigs the list lacks are dropped. A contig whose targets do not stand
    // together in the table is refused, naming it and the file.
    static std::vector<const IntervalList::Target*> orderTargets(const std::vector<const IntervalList::Target*>& table,
                                                                 const std::vector<Contig>& contigs,
                                                                 const std::string& stage, const std::string& path);

    std::string normalHetPath() const { return outputPath + "_normal.het"; }
    std::string tumorHetPath() const { return outputPath + "_tumor.het"; }

    std::string outputPath;
    std::string tumorHet;  // --tumor_het, used only without read input
    std::string tanNormalPath;
    std::string cnvPath;
    std::map<std::string, TargetVector> contigTargets;
    std::vector<const IntervalList::Target*> orderedTargets;
    uint32_t readFlagMask = 0x4 | 0x100 | 0x200 | 0x400 | 0x800 | 0x20000 | 0x200000;
    // Unmapped, QC-failed and malformed reads never count.
    static constexpr uint32_t kLockedFlagBits = 0x4 | 0x200 | 0x20000 | 0x200000;
    bool noReadInput = false;
    std::string tumorSample;
    std::string normalSample;
    std::vector<cnv::HetSite> normalHetSites;
    std::vector<cnv::HetSite> tumorHetSites;
    int minMapQual = 30;
    int minBaseQual = 20;
    int minRawReads = 15;
    double pThresh = 0.05;
    // Per read group of the merged header: 1 normal, 2 tumour, 0 neither.
    std::vector<int8_t> readGroupSide;

    std::unique_ptr<cnv::TargetWeightTable> tangentNormal;
    std::vector<double> tumorValues;  // the tumour's column, in orderedTargets order
    std::unique_ptr<cnv::Segments> cnvSegments;
    bool noMergeNeutral = false;
    int maxSnpIter = 25;
    int minSnpWidth = 3;
    int numCopyRatioSamples = 100;
    int numCopyRatioBurnin = 50;
    int numAlleleFractionSamples = 200;
    int numAlleleFractionBurnin = 100;
    double copyRatioThresh = 2.0;
    double alleleFractionThresh = 2.0;
    int segmentMergingIter = 2;
    int resampleAfterIterations = 1;
    cnv::AllelicFraction allelicFraction;
    const cnv::Segments* snpSegments = nullptr;
    // Model fits of the last close (tests read it).
    int modelFits = 0;

private:
    void parseOptions(int argc, char** argv);
    void checkOptions(int argc, char** argv);
    void loadTangentNormal(const char* path);
    void setUpSamples();
    // Both files complete, or neither left looking so.
    void writeHetFiles();
    void modelAllelicCopyNumber();
};

#endif
