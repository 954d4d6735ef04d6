#ifndef ALGO_CNV_CNV_H
#define ALGO_CNV_CNV_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "readdata/IntervalList.h"

#include "algo/cnv/PanelOfNormals.h"

namespace cnv {
class TargetWeightMatrix;
struct TargetWeightTable;
}

// The read-depth copy-number stage: counts reads per target and sample, then
// builds a panel of normals (--create_pon), calls samples against one
// (--pon), or writes the read-count table only (--create_coverage).
class CNV : public Algo {
public:
    CNV(AlgoContext& context, int argc, char** argv);
    ~CNV() override;

    class Engine;
    class Result;
    // One contig's targets sorted by start, with the matrix row of each.
    struct ContigTargets {
        std::vector<IntervalList::Target> targets;
        std::vector<int> rows;
    };

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;
    // A read counts once, in the step holding its start, and counts are sums.
    bool shardCutsFree() const override { return true; }

    void printParameters(FILE* out) const;
    // The contig's targets, null when it has none.
    const ContigTargets* findContigTargets(const char* contig) const;

    std::string outputPath;
    std::string targetWeights;  // read-count table written at close
    std::string targetPath;
    std::string ponPath;
    std::string coveragePath;
    uint32_t readFlagMask = 0x4 | 0x200 | 0x400 | 0x20000 | 0x200000;
    // Unmapped, QC-failed and malformed reads never count.
    static constexpr uint32_t kLockedFlagBits = 0x4 | 0x200 | 0x20000 | 0x200000;
    bool createPON = false;
    bool createCoverage = false;
    bool noReadInput = false;
    bool noQc = false;
    bool dumpPon = false;

    int targetPadding = 250;
    int targetMinSplit = 500;
    double minMedianTargetPercentile = 25;
    double maxZeroSamplePercentile = 2;
    double maxZeroTargetPercentile = 5;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int numEigenSamples = -1;
    double alpha = 0.01;
    int nperm = 10000;
    int minTargetPerSegment = 2;
    int kmax = 25;
    int nmin = 200;
    double trim = 0.025;
    std::string undoSplits;
    double undoPrune = 0.05;
    int undoSD = 3;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2.0;
    int debug = 0;

    std::unique_ptr<IntervalList> targetIntervals;

    std::vector<const IntervalList::Target*> targetList;
    std::map<std::string, ContigTargets> contigTargets;
    // targetList points into the coverage table's targets, not contigTargets.
    bool tableTargets = false;
    std::vector<const char*> sampleList;
    std::map<std::string, int> sampleIndex;
    // Column of each read group of the merged header, by its index.
    std::vector<int> readGroupColumn;
    size_t numSamples = 0;
    size_t numTargets = 0;
    // Read counts, a row of numSamples per target, filled by merge when
    // the table is all the run writes: its rows need no allocation each.
    std::vector<double> counts;
    // The counted matrix (made by the first merge), or the coverage
    // table's in a run without reads.
    cnv::TargetWeightMatrix* countMatrix = nullptr;
    std::unique_ptr<cnv::TargetWeightMatrix> ownCounts;
    std::unique_ptr<cnv::TargetWeightTable> coverageInput;
    // Loaded at set-up (--pon) or built at close (--create_pon).
    std::unique_ptr<cnv::PanelOfNormals> panel;
    // A panel whose matrices are still being read (calling from reads).
    std::unique_ptr<cnv::PanelOfNormals::Loading> panelLoading;
    std::unique_ptr<cnv::TargetWeightMatrix> qcMatrix;
    std::thread nameCheck_;
    std::exception_ptr nameError_;

private:
    void loadTargets();
    // Refuses an empty or repeated target name, in row order.
    void checkNames() const;
    // Waits for the names checked while the reads are counted; throws
    // what the check found.
    void finishNameCheck();
    void indexTableTargets();
    void setUpSamples();
    void buildCountMatrix();
    bool tableOnly() const { return createCoverage && !coverageInput && !noReadInput; }
    void loadPanel();
    // Each column divided by its total; a column without reads is refused.
    void normalizeColumns();
    void createPanel();
    void callAgainstPanel(cnv::TargetWeightMatrix* sampleMatrix);
    void parseOptions(int argc, char** argv);
    void checkOptions(int argc, char** argv);
};

#endif
