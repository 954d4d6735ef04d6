#ifndef READDATA_VCFSPLITWRITER_H
#define READDATA_VCFSPLITWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/GVCFWriter.h"

// Output split by sample groups: a sites-only main VCF plus one VCF per group
// with the genotype columns of its samples, linked by a running record
// number in INFO (RECID). Shards hold whole records (the clones are plain
// GVCFWriters); each record line is split while its shard is merged, column
// by column, without building records.
class VCFSplitWriter : public GVCFWriter {
public:
    enum { LAST_OF_GROUP = 1 << 30 };

    VCFSplitWriter(const char* label, const GenomeIndex::Param& param);
    ~VCFSplitWriter() override;

    // groups: output path -> 0-based sample columns of that group.
    void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
    using VCFWriter::open;

    void copy(IOHandle* tmp, GenomeIndex::ContigIndex* tci) override;
    void close() override;
    void writeHeader(VCFHeader* header) override;
    void setThreadCoop(thread_coop* pool) override;

    std::vector<std::string> groupPaths;
    std::vector<int32_t> sampleGroups;  // per sample column: group, or -1
    std::vector<VCFWriter*> groups;
    int32_t recordId = 0;

private:
    char* line_ = nullptr;
    size_t cap_ = 0;
};

#endif
