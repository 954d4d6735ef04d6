#ifndef READDATA_VCFSORTER_H
#define READDATA_VCFSORTER_H

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;
class VCFHeader;
class thread_coop;
namespace vcfsort {
class ContigOrder;
}

// Sorts VCF data lines of any order into one coordinate-sorted VCF. Lines go
// to spill files in the temporary directory, by contig group (the contigs in
// order, spread over the groups), a new file whenever one reaches the line
// limit; close() sorts each spill file into a run and merges the runs group
// by group, so memory stays near one spill file of lines.
class VcfSorter {
public:
    VcfSorter(const char* label, const std::vector<Contig>& contigs, const char* out, size_t linesPerSpill,
              int groups);
    ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    // Takes ownership; dropped at close.
    void setHeader(VCFHeader* header);
    void setThreadCoop(thread_coop* pool) { pool_ = pool; }
    void setTempDir(const char* dir) { tmpdir_ = dir ? dir : ""; }

    // Data lines of the stream; '#' lines, lines without a tab and lines of
    // contigs not in the list are dropped silently.
    void addStream(FILE* in);
    void addHandle(IOHandle* in);
    // One data line (a trailing line end allowed).
    void addLine(const char* line, size_t len);
    // Writes the sorted output.
    void close();

private:
    struct Spill {
        std::string path;
        size_t lines = 0;
    };
    struct Group {
        std::vector<Spill> files;
        FILE* open = nullptr;
    };
    void addLocked(const char* line, size_t len);
    void closeSpill(Group& g);

    std::string label_;
    std::string out_;
    std::string tmpdir_;
    size_t linesPerSpill_;
    std::unique_ptr<vcfsort::ContigOrder> order_;
    std::vector<int> groupOf_;  // contig index -> group
    std::vector<Group> groups_;
    std::unique_ptr<VCFHeader> header_;
    thread_coop* pool_ = nullptr;
    std::mutex mutex_;
    bool closed_ = false;
};

// Sorts the records of unsorted VCF-text files into one coordinate-ordered
// VCF at out (contig order from the list). With a null header, the header of
// the first input is used.
void sortVcfFiles(const char* label, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* out, const char* tmpdir, const VCFHeader* header, thread_coop* pool);

#endif
