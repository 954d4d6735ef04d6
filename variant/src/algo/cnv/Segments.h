#ifndef ALGO_CNV_SEGMENTS_H
#define ALGO_CNV_SEGMENTS_H

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Segment.h"
#include "readdata/IntervalList.h"

namespace cnv {

class WorkTeam;

struct ACNVSegment;

// One sample's per-target signal with its targets, the segmentation
// parameters and the segments found: prepared once (log2, contig runs,
// smoothing of single-target outliers, robust noise), segmented contig by
// contig, its splits optionally undone, its segments called and written to
// or read from the segment file.
class Segments {
public:
    using Target = IntervalList::Target;
    struct ContigRun {
        std::string name;
        int count;
    };

    // signal is a copy of source's first targets.size() values when source
    // is given; otherwise the caller fills signal before prepare.
    Segments(const std::vector<const Target*>& targets, const double* source);
    virtual ~Segments();
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    // undoSD is truncated to an integer.
    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);
    void prepare(bool smooth, bool toLog2);
    // Base-2 logarithms; values that are not above 0 are dropped with their
    // targets.
    void toLog2();
    void smoothOutliers();
    // Noise from the neighbouring differences of the signal, the largest
    // trimmed away; a negative trim means the list's.
    double trimmedSD(double trim) const;
    void segmentAll();
    // Helpers for the permutation tests, null for one thread; the segments
    // are the same either way.
    WorkTeam* team = nullptr;

    void prune(std::vector<std::unique_ptr<Segment>>& segs);
    void sdUndo(std::vector<std::unique_ptr<Segment>>& segs);
    // Gain +1, loss -1 or 0 against a threshold from the segments whose
    // mean log2 ratio lies below neutralBound.
    void callSegments(double neutralBound, double sdFactor);
    void mergeNeutralSegments();
    // On a site list: one segment per joint segment, over its site range (a
    // joint segment without sites gives a segment [-1, -1) without values).
    void rebuildFromJoint(const std::vector<ACNVSegment>& joint);

    // The segment file: contigs in contigOrder, the others left out.
    void writeResultFile(const char* path, const char* sample, const std::vector<std::string>& contigOrder) const;
    // A list over targets and source filled from a segment file of sample.
    static std::unique_ptr<Segments> readResultFile(const std::string& sample, const char* path,
                                                    const std::vector<const Target*>& targets,
                                                    const double* source);

    int count;
    std::vector<const Target*> targets;
    const double* source;
    std::vector<double> signal;
    std::string name = "CNV";
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string pMethod = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
    int outlierSDScale = 4;
    int smoothSDScale = 2;
    int smoothRegion = 10;
    // Set by prepare.
    double trimmedSDValue = 0;
    std::string undoSplits;
    std::vector<std::unique_ptr<Segment>> segments;
    std::vector<ContigRun> contigRuns;

private:
    // Segment k takes the end of segment k + d; the ones between go.
    void mergeRange(std::vector<std::unique_ptr<Segment>>& segs, size_t k, size_t d);
};

}  // namespace cnv

#endif
