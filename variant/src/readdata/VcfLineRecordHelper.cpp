/*
 * Collects VCF lines in memory, spills them as sorted runs into one temporary file, and merges
 * such runs into a finished VCF. Each spill records the byte range it appended, and the merge
 * functions turn those ranges, or whole files, into run lists for the shared merge engine. close()
 * has to come before the ranges are merged, because the destructor closes the descriptor without
 * writing what is still held.
 */
#include "readdata/VcfLineRecordHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Cannot not open file %s, %s", "%s: Failed to write to file %s: %s\n");

VcfLineRecordHelper::VcfLineRecordHelper(const char* label, const char* baseName, const char* tmpdir,
                                         size_t memLimit)
    : label_(label ? label : ""),
      path_(vcfsort::tempName(tmpdir ? tmpdir : "", baseName ? baseName : "vcflines")),
      memLimit_(memLimit) {}

VcfLineRecordHelper::~VcfLineRecordHelper() {
    if (fd_ >= 0) ::close(fd_);
}

// The merge parses CHROM and POS from the text again, so contig and position must agree with the
// line and with the merge dictionary; otherwise the run is out of order.
void VcfLineRecordHelper::add(int contig, int position, const char* line, int length) {
    size_t n = length > 0 ? size_t(length) : 0;
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    buf_.add(contig, position, line, n);
    if (buf_.bytes() >= memLimit_) spill();
}

void VcfLineRecordHelper::spill() {
    if (buf_.empty()) return;
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd_ < 0)
            throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label_.c_str(), path_.c_str(),
                                            strerror(errno)));
    }
    if (!buf_.writeRun(fd_))
        throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", label_.c_str(), path_.c_str(),
                                        strerror(errno)));
    off_t end = lseek(fd_, 0, SEEK_CUR);
    // The file position after a write ends one run and starts the next: runs of 300 and 200 bytes
    // give [0, 300) and [300, 500).
    parts_[path_].emplace_back(offset_, int64_t(end));
    offset_ = end;
}

void VcfLineRecordHelper::close() {
    spill();
    buf_.release();
    if (fd_ >= 0) {
        int r = ::close(fd_);
        // Cleared before the result is checked, so the destructor does not close the descriptor
        // again after a throw.
        fd_ = -1;
        if (r < 0)
            throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", label_.c_str(), path_.c_str(),
                                            strerror(errno)));
    }
}

void mergeVcfFiles(const char* label, const std::vector<Contig>& dict, const VcfLineRecordHelper::PartMap& parts,
                   const char* out, VCFHeader* header, int, thread_coop* pool) {
    std::vector<vcfsort::Run> runs;
    for (const auto& kv : parts)
        for (const auto& range : kv.second) runs.push_back(vcfsort::Run{kv.first, range.first, range.second});
    vcfsort::ContigOrder order(dict);
    vcfsort::SortedOutput o(label, out, header, pool);
    vcfsort::mergeRuns(label, order, runs, o);
    o.close();
}

void mergeVcfFileList(const char* label, const std::vector<Contig>& contigs, const std::vector<std::string>& parts,
                      const char* out, VCFHeader* header, int, thread_coop* pool) {
    std::vector<vcfsort::Run> runs;
    for (const std::string& p : parts) runs.push_back(vcfsort::Run{p, 0, -1});
    vcfsort::ContigOrder order(contigs);
    vcfsort::SortedOutput o(label, out, header, pool);
    vcfsort::mergeRuns(label, order, runs, o);
    o.close();
}
