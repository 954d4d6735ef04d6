#ifndef ALGO_ONCO_ORIENTATIONBIASFILES_H
#define ALGO_ONCO_ORIENTATIONBIASFILES_H

// The files of the OrientationBias stage besides the prior table: the alt
// table (text rows of sites with two or more alt reads), the binary partial
// file of a sharded run and the two depth-histogram files.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/HistogramSet.h"
#include "algo/onco/OrientationBiasModel.h"

// The counts of one partial file, or of all of them summed.
struct OrientationCounts {
    std::string sample;
    std::string source;  // the partial file that set sample and max_depth
    int maxDepth = 0;
    OrientationDepthBins bins;
    HistogramSet ref;  // allContexts
    HistogramSet alt;  // allAltNames

    // Zero histograms over depths 1 .. maxDepth.
    void init(const std::string& sampleName, int maxDepth);
};

class OrientationBiasFiles {
public:
    // Cuts a line into fields at tabs and blanks (runs of blanks count once,
    // tabs do not); trailing white space is dropped and the split stops at
    // the first empty field. Returns the number of fields.
    static int splitFields(char* line, std::vector<char*>& fields);

    static bool writeAltHeader(FILE* out, const std::string& sample);
    static bool writeAltRow(FILE* out, const SiteStats& site);

    // The rows of an alt table, folded to canonical contexts (rows of other
    // contexts are left out). The SAMPLE= line must match sample when it is
    // not empty, else it sets it.
    static void loadAltTable(const std::string& path, const std::string& stage, std::string& sample,
                             OrientationBiasModel::AltSites& out);

    // A whole partial file: the counts and the alt table's records. False,
    // with errno set, on a failed write; an unreadable alt table throws.
    static bool writePartial(FILE* out, const OrientationCounts& counts, const std::string& altTable,
                             const std::string& stage);

    // Adds one partial file to the counts (the first one, counts.maxDepth
    // 0, sets sample and bins); every alt record goes to onRecord. A file of
    // another sample or max_depth, a truncated or impossible record, or a
    // name longer than the reader's limit throws, naming the file.
    template <class F>
    static void readPartial(const std::string& path, const std::string& stage, OrientationCounts& counts,
                            F onRecord);

    // A histogram file of one set (htsjdk metrics layout). It stays
    // registered as a partial output: the caller releases it once the whole
    // run has succeeded.
    static void writeHistogramFile(const std::string& path, const std::string& stage, const std::string& sample,
                                   const HistogramSet& set);

    // Largest max_depth: the sets and the histogram files hold 448 counts
    // per depth, and the stage keeps them in memory.
    static const int kMaxDepth = 100000;
    // Longest sample name a partial file may carry.
    static const int kMaxSampleName = 1023;

private:
    struct PartialReader;
    static void readPartialHeader(PartialReader& r, OrientationCounts& counts);
    static bool readPartialRecord(PartialReader& r, SiteStats& site);
    static void closePartial(PartialReader& r);
};

struct OrientationBiasFiles::PartialReader {
    FILE* in = nullptr;
    std::string path;
    std::string stage;
    int64_t left = 0;  // bytes not read yet
    ~PartialReader() {
        if (in) fclose(in);
    }
};

template <class F>
void OrientationBiasFiles::readPartial(const std::string& path, const std::string& stage, OrientationCounts& counts,
                                       F onRecord) {
    PartialReader r;
    r.path = path;
    r.stage = stage;
    readPartialHeader(r, counts);
    SiteStats site;
    while (readPartialRecord(r, site)) onRecord(site);
    closePartial(r);
}

#endif
