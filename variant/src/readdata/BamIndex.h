#ifndef READDATA_BAMINDEX_H
#define READDATA_BAMINDEX_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/Binning.h"

// A (begin, end) pair of virtual offsets: block address << 16 | offset in the
// uncompressed block.
typedef std::pair<uint64_t, uint64_t> VOffsetRange;

// The index of a read file: answers which stretches of the file may hold the
// records of a region.
class BamIndexBase {
public:
    BamIndexBase(const std::string& path, const char* param);
    virtual void done() = 0;
    virtual ~BamIndexBase() {}
    // Chunks to read for reference tid over [begin, end), appended to `chunks`
    // sorted and merged; tid < 0: the stretch of the records without
    // coordinates (end -1 = to the end of the file). Returns the count added.
    virtual int query(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) = 0;
    // As query(), from the bins alone, for a reader at offset `from` that
    // has handed out what the region needs before it: the chunks start there
    // at the earliest. -1 where the index cannot tell.
    virtual int queryFrom(int tid, uint32_t begin, uint32_t end, uint64_t from, std::vector<VOffsetRange>& chunks) {
        return -1;
    }
    // Reads the index records: per reference mapped + unmapped, plus the
    // records without coordinates.
    virtual int64_t recordCount() const { return 0; }

    const std::string& path() const { return path_; }

    enum { STATE_OUT_OF_RANGE = -2 };
    int state;          // STATE_OUT_OF_RANGE: a record lies beyond the bins
    bool builtHere;     // an index built here is saved by done()
    int param;

protected:
    std::string path_;
};

struct BaiChunk {
    uint64_t begin, end;
};

namespace binning {
template <> struct ChunkBounds<BaiChunk> {
    static uint64_t& begin(BaiChunk& c) { return c.begin; }
    static uint64_t& end(BaiChunk& c) { return c.end; }
    static uint64_t begin(const BaiChunk& c) { return c.begin; }
    static uint64_t end(const BaiChunk& c) { return c.end; }
};
}  // namespace binning

// The index data of one reference.
struct BaiRef {
    std::unordered_map<uint32_t, std::vector<BaiChunk>> bins;
    std::vector<uint64_t> linear;   // by 16 kb window; UNSET when no record
    // The pseudo-bin: first and end offsets of the reference's records and
    // its mapped / unmapped counts.
    uint64_t offBegin = 0, offEnd = 0;
    uint64_t nMapped = 0, nUnmapped = 0;
    bool hasMeta = false;

    static constexpr uint64_t UNSET = ~0ULL;
};

// A .bai index.
class BamIndex : public BamIndexBase {
public:
    // For building: nRef empty references. For loading: nRef 0, then load().
    BamIndex(const std::string& indexPath, int nRef);
    BamIndex(const std::string& indexPath, const char* param);
    ~BamIndex() override;

    enum { MAX_BIN = 37450, MAX_POS = 1 << 29 };

    // Loads bamPath + ".bai", else bamPath without its extension + ".bai".
    // Throws RuntimeError when neither exists (naming the BAM and how to
    // index it) or when the file is damaged.
    void load(const char* bamPath);
    // from: the lowest offset, in place of the linear index's.
    int queryChunks(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks,
                    const uint64_t* from = nullptr) const;
    int query(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) override;
    int queryFrom(int tid, uint32_t begin, uint32_t end, uint64_t from, std::vector<VOffsetRange>& chunks) override {
        return queryChunks(tid, begin, end, chunks, &from);
    }
    // Where the records without coordinates start; exact is false when the
    // index cannot tell (the caller then scans from the first record).
    uint64_t getNoCoorOffset(bool& exact) const;
    void print(FILE* out) const;
    // Writes the index to its path; throws RuntimeError on failure.
    void save();
    void done() override;
    int64_t recordCount() const override;

    int nRef() const { return (int)refs_.size(); }
    BaiRef& ref(int tid) { return refs_[tid]; }
    const BaiRef& ref(int tid) const { return refs_[tid]; }
    // Mapped and unmapped counts of a reference from its pseudo-bin.
    bool refCounts(int tid, uint64_t& mapped, uint64_t& unmapped) const;

    uint64_t nNoCoor;           // records without coordinates
    bool nNoCoorKnown;          // false for a file without the trailing count
    uint64_t noCoorOffset;      // first of them, BaiRef::UNSET when unknown

    static int reg2bin(int64_t begin, int64_t end);

private:
    void parse(const std::vector<uint8_t>& bytes, const std::string& file);
    std::vector<BaiRef> refs_;
};

// Builds bins and linear index of a run of references, either into a
// BamIndex or into arrays of its own (a part builder whose offsets are
// shifted when it is merged into the file's builder).
class BamIndexHelper {
public:
    // Bound to an index: references [firstTid, firstTid + index->nRef()).
    BamIndexHelper(BamIndex* index, uint64_t startOffset);
    // Part builder over its own arrays starting at firstTid, its first linear
    // window at firstWindow * 16384.
    BamIndexHelper(int firstTid, int nRef, uint32_t firstWindow);
    ~BamIndexHelper();

    // Adds a record in coordinate order (tid < 0: no coordinates). 0, or -2
    // for a position beyond the bins. Throws RuntimeError for unsorted input.
    int bi_add(int tid, uint32_t begin, uint32_t end, int flag, uint64_t voffset, const char* name);
    // Adds a finished part builder's data to reference tid with offsets + shift.
    void merge(const BamIndexHelper* part, int tid, uint64_t shift, int flag);
    // Closes the open chunk at offset; partial 0 also completes the index.
    void finish(uint64_t offset, int partial);

    int firstTid() const { return firstTid_; }
    int nRef() const { return (int)nRef_; }
    uint64_t noCoorCount() const { return nNoCoor_; }
    uint64_t noCoorOffset() const { return noCoorOff_; }
    const BaiRef* refData(int tid) const;
    bool outOfRange() const { return outOfRange_; }

private:
    BaiRef* refAt(int tid);
    void closeChunk(uint64_t offset);
    void setLinear(BaiRef& r, int tid, uint32_t begin, uint32_t end, uint64_t off);

    BamIndex* index_;
    int firstTid_;
    int nRef_;
    bool ownArrays_;
    std::vector<BaiRef> own_;
    // Open chunk.
    int curTid_;
    uint32_t curBin_;
    uint64_t chunkBegin_;
    bool chunkOpen_;
    uint32_t lastPos_;
    uint32_t firstPos_;
    bool anyRecord_;
    uint32_t firstWindow_;
    uint64_t nNoCoor_;
    uint64_t noCoorOff_;
    uint64_t* noCoorSink_;
    bool outOfRange_;
};

#endif
