#ifndef READDATA_READFILEHEADER_H
#define READDATA_READFILEHEADER_H

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/ReadGroup.h"
#include "readdata/bam1.h"

class BAMHandle;
class ReadGroupModifier;

// The merged header of all read inputs: the union of their contigs (in order
// of first appearance), their read groups (by ID, in order of first
// appearance, with the --replace_rg lines in place of the replaced ones), the
// distinct sample names, and their @PG and @CO lines.
class ReadFileHeader {
public:
    // Throws RuntimeError when the inputs disagree on a contig's length.
    // With readGroupsRequired, a record without an RG tag is an error;
    // otherwise it gets no read group.
    ReadFileHeader(const std::vector<BAMHandle*>& inputs, const std::vector<ReadGroupModifier*>* modifiers,
                   int readGroupsRequired);
    ReadFileHeader(const ReadFileHeader&) = delete;
    ReadFileHeader& operator=(const ReadFileHeader&) = delete;
    ~ReadFileHeader();

    // Compares the contigs with the reference's (presence, length, order),
    // printing each problem; negative on failure, 0 when they agree.
    int checkContigs(const std::vector<Contig>& reference, int flags = 0) const;
    // The record's read group; null without an RG tag unless groups are
    // required. Throws RuntimeError for a missing (when required) or unknown RG.
    const ReadGroup* getReadGroup(const bam1_t* record, int source) const;
    // The same, from the record's RG field found already (its type byte, or
    // null when there is none).
    const ReadGroup* getReadGroup(const bam1_t* record, int source, const uint8_t* rgField) const;
    // Rewrites the record's reference and mate reference indexes from the
    // numbering of input source to the merged one.
    void translateTids(bam1_t* record, int source) const;

    const std::vector<Contig>& getContigs() const { return contigs_; }
    // Merged index of a contig, -1 when absent.
    int getContigIndex(const char* name) const;
    // Index of a merged contig in an input's own numbering, -1 when absent.
    int inputTid(int source, int tid) const;
    const std::vector<const ReadGroup*>& getReadGroups() const { return readGroups_; }
    // The @RG line of each group, in the same order, without line ends.
    const std::vector<std::string>& getReadGroupLines() const { return rgLines_; }
    const std::vector<const char*>& getSamples() const { return samples_; }
    // Each input's @PG lines, as in its header.
    const std::vector<std::vector<std::string>>& getProgramLines() const { return pgLines_; }
    const std::vector<std::string>& getCommentLines() const { return coLines_; }
    // The @SQ fields of a merged contig beyond SN and LN, each with its
    // leading tab ("" when none).
    const std::string& getContigExtra(int tid) const { return sqExtra_[tid]; }
    size_t numInputs() const { return paths_.size(); }
    const std::string& inputPath(int source) const { return paths_[source]; }

private:
    const char* keep(const std::string& s);
    void addContig(const char* name, uint32_t length, int source, int inputTid);

    std::deque<std::string> storage_;  // every text the structures point into
    std::vector<Contig> contigs_;
    std::unordered_map<std::string_view, int> contigIndex_;
    std::vector<std::vector<int>> toMerged_;  // per input: input tid -> merged tid
    std::vector<std::vector<int>> toInput_;   // per input: merged tid -> input tid
    std::deque<ReadGroup> groups_;
    std::vector<const ReadGroup*> readGroups_;
    std::vector<std::string> rgLines_;
    std::unordered_map<std::string_view, const ReadGroup*> rgById_;
    // The same groups hashed into open addressing, for the per-record lookup;
    // built once the header is complete and never changed after.
    std::vector<const ReadGroup*> rgSlots_;
    std::vector<const char*> samples_;
    std::vector<std::vector<std::string>> pgLines_;
    std::vector<std::string> coLines_;
    std::vector<std::string> sqExtra_;  // per merged contig
    std::vector<std::string> paths_;
    bool readGroupsRequired_;
};

#endif
