#ifndef TEST_ALGO_CNV_ALLELICHARNESS_H
#define TEST_ALGO_CNV_ALLELICHARNESS_H

// The allelic segmentation steps of the tumour-normal stage run on files:
// a tumour het file, a CNV segment file and its tangent-normalised table.
// Used by the tests and the bench; the listings go to stderr when
// cnv::tncnvDebugLevel is set.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CnvTextFiles.h"
#include "base/Exception.h"

namespace allelic {

struct HarnessRun {
    cnv::TargetWeightTable table;
    std::vector<double> column;
    std::unique_ptr<cnv::Segments> cnv;
    cnv::AllelicFraction af;
    std::vector<cnv::ACNVSegment> records;

    // One line per record: contig, start, end, targets, sites.
    std::string listing() const {
        std::string s;
        char buf[256];
        for (size_t k = 0; k < records.size(); ++k) {
            const cnv::ACNVSegment& r = records[k];
            snprintf(buf, sizeof buf, "%zu\t%s\t%u\t%u\t%d\t%d\n", k, r.contig.c_str(), r.start, r.end, r.numTargets,
                     r.numSnps);
            s += buf;
        }
        return s;
    }
};

inline std::unique_ptr<HarnessRun> runHarness(const std::string& het, const std::string& seg, const std::string& tn,
                                              const std::string& sample, const std::string& out, int maxRounds = 25,
                                              int minWidth = 3) {
    auto run = std::make_unique<HarnessRun>();
    run->table = cnv::readTargetWeights(tn.c_str(), true);
    const cnv::TargetWeightMatrix& m = *run->table.matrix;
    int col = -1;
    for (size_t j = 0; j < m.sampleNames.size(); ++j)
        if (sample == m.sampleNames[j]) col = (int)j;
    if (col < 0) throw InvalidArgument("harness: sample " + sample + " not in " + tn);
    run->column = m.getColumn(col);
    run->cnv = cnv::Segments::readResultFile(sample, seg.c_str(), m.targets, run->column.data());
    run->cnv->mergeNeutralSegments();
    cnv::AllelicFraction& af = run->af;
    af.outputPath = out;
    af.inputSites = cnv::readHetSites(het.c_str());
    af.groupSitesByContig();
    af.initialize();
    af.runSnpSegmentation(maxRounds);
    run->records = cnv::mergeSnpAndCnvSegments(af, *run->cnv);
    for (cnv::ACNVSegment& r : run->records) r.refreshBounds();
    run->records = cnv::mergeSmallSegments(af, run->records, minWidth);
    return run;
}

}  // namespace allelic

#endif
