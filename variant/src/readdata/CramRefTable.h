#ifndef READDATA_CRAMREFTABLE_H
#define READDATA_CRAMREFTABLE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CramRef;

// The contigs a CRAM header names, bound to a reference cache: fetches by
// target index, and the M5 checksums that @SQ lines without one receive.
class CramRefTable {
public:
    explicit CramRefTable(CramRef* handle = nullptr) : handle_(handle) {}

    // Targets (name, length) in header order; an empty list leaves the table
    // as it is. -1 for a target without a name.
    int load(const std::vector<std::pair<std::string, int64_t>>& targets);
    // Targets of the @SQ lines of a SAM header text.
    static std::vector<std::pair<std::string, int64_t>> sqTargets(const std::string& headerText);

    // Bases [start, end] (1-based, inclusive) of target index through the
    // given cache (null: the table's). whole: from the contig loaded whole,
    // asking the cache only when end passes what was loaded before. Null for
    // an index outside the table or a failed fetch.
    char* fetch(CramRef* handle, int index, int start, int end, int whole);
    void release(CramRef* handle, char* p);

    // Adds M5 to every @SQ line of headerText that lacks one, 16 groups of
    // contigs of about equal length in parallel. 0, or -1 with `why` set.
    int addSqChecksums(std::string& headerText, std::string& why);
    // Target indexes cut into at most 16 groups of about equal total length.
    static std::vector<std::vector<int>> groups(const std::vector<int64_t>& lengths);

    int count() const { return (int)entries_.size(); }
    CramRef* handle() const { return handle_; }
    int64_t wholeCalls() const { return wholeCalls_; }

private:
    // 32 lower-case hex digits, or empty when a fetch failed.
    std::string md5(CramRef* handle, int index);

    CramRef* handle_;
    std::vector<std::pair<std::string, int64_t>> entries_;
    char* wholePtr_ = nullptr;
    int wholeIndex_ = -1;
    int wholeLoaded_ = 0;
    int64_t wholeCalls_ = 0;
};

#endif
