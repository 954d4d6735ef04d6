#ifndef READDATA_VCFLINERECORDHELPER_H
#define READDATA_VCFLINERECORDHELPER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/VcfSortEngine.h"

class VCFHeader;
class thread_coop;

// Text lines keyed by (contig index, position) gathered within a memory
// limit: whenever the held text reaches it, the lines are sorted and
// appended as one run to the helper's temporary part file.
class VcfLineRecordHelper {
public:
    typedef std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> PartMap;

    VcfLineRecordHelper(const char* label, const char* baseName, const char* tmpdir, size_t memLimit);
    ~VcfLineRecordHelper();
    VcfLineRecordHelper(const VcfLineRecordHelper&) = delete;
    VcfLineRecordHelper& operator=(const VcfLineRecordHelper&) = delete;

    // Stores a copy of the line (a trailing line end is dropped).
    void add(int contig, int position, const char* line, int length);
    // Writes what is held as the last run and closes the part file.
    void close();
    // Part file -> [begin, end) byte ranges of its sorted runs.
    const PartMap& parts() const { return parts_; }

private:
    void spill();

    std::string label_;
    std::string path_;
    size_t memLimit_;
    int fd_ = -1;
    int64_t offset_ = 0;
    vcfsort::RunBuffer buf_;
    PartMap parts_;
};

// K-way merge of sorted runs into one VCF at out (compressed and indexed by
// its name), ordered by contig (dictionary order), position and line text.
void mergeVcfFiles(const char* label, const std::vector<Contig>& dict, const VcfLineRecordHelper::PartMap& parts,
                   const char* out, VCFHeader* header, int workers, thread_coop* pool);

// The same over coordinate-sorted VCF text parts, each taken whole. With 0
// workers and no pool it works on the calling thread only.
void mergeVcfFileList(const char* label, const std::vector<Contig>& contigs, const std::vector<std::string>& parts,
                      const char* out, VCFHeader* header, int workers, thread_coop* pool);

#endif
