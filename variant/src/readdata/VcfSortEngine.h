#ifndef READDATA_VCFSORTENGINE_H
#define READDATA_VCFSORTENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/Contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

// The external sort of VCF text lines behind every sorting entry point:
// lines are gathered in memory, sorted by (contig index in a given list,
// POS, line bytes) and written as sorted runs to temporary files; the runs
// are then merged k-way into a VCFWriter chosen by the output's name. The
// line-bytes tie-break makes the output independent of spill and thread
// order.
namespace vcfsort {

// One sorted run: a byte range of a temporary file.
struct Run {
    std::string path;
    int64_t begin = 0;
    int64_t end = -1;  // -1: to the end of the file
};

// Contig name -> its index in the given list.
class ContigOrder {
public:
    explicit ContigOrder(const std::vector<Contig>& contigs);
    explicit ContigOrder(const std::vector<std::string>& names);
    // -1 for a contig not in the list.
    int find(const char* name, size_t len) const;
    const std::string& name(int i) const { return names_[size_t(i)]; }
    size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> index_;
    mutable std::string key_;
};

// Lines held in one arena with their keys; sorted and written as one run.
class RunBuffer {
public:
    // len without the line end.
    void add(int contig, int32_t pos, const char* line, size_t len);
    size_t lines() const { return keys_.size(); }
    // Memory held: text plus keys.
    size_t bytes() const { return text_.size() + keys_.size() * sizeof(Key); }
    bool empty() const { return keys_.empty(); }
    // Takes over a block of '\n'-separated lines (raw gets the old text
    // storage); lines of contigs not in order get index -1.
    void adopt(std::vector<char>& raw, const class ContigOrder& order);
    // Sorts and appends the lines to fd (each with '\n'); false on a write
    // error (errno set). The buffer is emptied, its memory kept.
    bool writeRun(int fd);
    void release();
    // Hands the (emptied) text storage back for the next adopt().
    void giveBack(std::vector<char>& raw) { text_.clear(); raw.swap(text_); text_.clear(); }

private:
    struct Key {
        int32_t contig;
        int32_t pos;
        uint64_t off;
        uint32_t len;
    };
    std::vector<char> text_;
    std::vector<Key> keys_;
    std::vector<char> out_;
};

// Parses CHROM and POS of a data line: false for a line without both.
bool lineKey(const char* line, size_t len, const char*& chrom, size_t& chromLen, int32_t& pos);

// The output: a VCFWriter for the output's name, its contigs indexed as
// they come.
class SortedOutput {
public:
    SortedOutput(const char* label, const char* path, const VCFHeader* header, thread_coop* pool);
    ~SortedOutput();
    void write(const std::string& contig, int32_t pos, const char* line, size_t len);
    void close();

private:
    std::unique_ptr<VCFWriter> w_;
    std::string contig_;
    bool open_ = false;
};

// Merges sorted runs into out, in (contig index, POS, line bytes) order.
// Lines of contigs not in the list are dropped. Throws RuntimeError
// "%s: Cannot not open file %s, %s" when a run cannot be opened.
void mergeRuns(const char* label, const ContigOrder& order, const std::vector<Run>& runs, SortedOutput& out);

// Unique temporary file names in dir.
std::string tempName(const std::string& dir, const std::string& base);

}  // namespace vcfsort

#endif
