#ifndef READDATA_CHUNKFILES_H
#define READDATA_CHUNKFILES_H

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/AsyncReadStream.h"
#include "readdata/BAMImpl.h"
#include "readdata/ReadStream.h"

class thread_coop;

// A chunk file and the virtual offsets that delimit its sorted runs: run i
// is [offsets[i], offsets[i + 1]).
typedef std::pair<std::string, std::vector<uint64_t>> MultiChunkFileInfo;

// A BAM reader limited to one run of a chunk file.
class BamChunkImpl : public BAMImpl {
public:
    explicit BamChunkImpl(const char* path) : BAMImpl(path), begin_(0), end_(~(uint64_t)0) {}
    // Opened for reading with the header read; throws RuntimeError.
    static BamChunkImpl* open(const std::string& path);
    // Positions on a run; throws RuntimeError when the offset is bad.
    void seek(uint64_t begin, uint64_t end);
    // Another reader of the same file on a run, sharing this handle's header
    // (this handle must outlive it).
    BamChunkImpl* clone(uint64_t begin, uint64_t end);
    // 0 once the run's end is reached; a record starting before it is read whole.
    int bam_read1(bam1_t*& b) override;

private:
    uint64_t begin_, end_;
};

// Merges many runs on the pool: groups of runs are merged and read ahead
// by asynchronous streams, with a second level of groups when there are
// many; the top merges what the highest level delivers.
template <class bam_less>
class HierarchicalReadStream : public ReadStream {
public:
    // Orders that carry settings (BamTagLess) are passed in.
    HierarchicalReadStream(const ReadFileHeader* header, const std::vector<BAMHandle*>& handles, thread_coop* pool,
                           const bam_less& order = bam_less());
    ~HierarchicalReadStream() override;
    void close() override { top_->close(); }
    int next(bam1_t*& b) override { return top_->next(b); }
    int next(bam1_t*& b, int& source) override { return top_->next(b, source); }

    size_t firstLevelGroups() const { return first_.size(); }
    size_t secondLevelGroups() const { return second_.size(); }

private:
    AggregateReadStream<bam_less>* top_;
    std::vector<AggregateReadStream<bam_less>*> first_;
    std::vector<AggregateReadStream<bam_less>*> second_;
    std::vector<AsyncReadStream*> topInputs_;
    std::vector<AsyncReadStream*> firstAsync_;
};

// The group count and second-level fan-in: the pool's thread count and 2,
// or the "rs_grp" environment value N[/M] (read once per process).
void hierarchical_groups(thread_coop* pool, int& groups, int& fanIn);

// Throws RuntimeError naming the file when it has fewer than two offsets
// (no run).
void check_chunk_offsets(const MultiChunkFileInfo& info);

// The runs of one chunk file merged into one stream (source 0).
template <class bam_less>
class MultiChunkStream : public ReadStream {
public:
    MultiChunkStream(const MultiChunkFileInfo& info, thread_coop* pool, const bam_less& order = bam_less());
    ~MultiChunkStream() override;
    void close() override { stream_->close(); }
    int next(bam1_t*& b) override { return stream_->next(b); }
    int next(bam1_t*& b, int& source) override {
        source = 0;
        return stream_->next(b);
    }
    bam_header_t* header() override { return handles_[0]->header(); }
    const ReadFileHeader* fileHeader() const { return header_; }

private:
    std::vector<BAMHandle*> handles_;
    ReadFileHeader* header_;
    HierarchicalReadStream<bam_less>* stream_;
};

// Merges the runs of the chunk files into one coordinate-sorted BAM with
// its index; returns the number of records copied. Chunk files are removed
// when remove is set (never while debug_multichunk is set).
int64_t merge_chunkfiles(const std::string& referencePath, const std::vector<MultiChunkFileInfo>& files,
                         const std::string& output, bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove);

// The ".chunks.idx" run list: "path[run] begin end" per line.
bool chunk_index_write(const std::vector<MultiChunkFileInfo>& files, const std::string& path);
bool chunk_index_read(const std::string& path, std::vector<MultiChunkFileInfo>& files);

// ---------------------------------------------------------------------------

template <class bam_less>
HierarchicalReadStream<bam_less>::HierarchicalReadStream(const ReadFileHeader* header,
                                                         const std::vector<BAMHandle*>& handles, thread_coop* pool,
                                                         const bam_less& order) {
    int groups, fanIn;
    hierarchical_groups(pool, groups, fanIn);
    const size_t h = handles.size();
    const size_t s = h ? (h - 1) / groups + 1 : 1;
    std::vector<AsyncReadStream*> level;
    for (int g = 0; g < groups; ++g) {
        const size_t b = g * s, e = std::min(h, (g + 1) * s);
        if (b >= e) continue;
        std::vector<ReadStream*> in;
        for (size_t i = b; i < e; ++i) in.push_back(new BamStream(handles[i], (int)i));
        first_.push_back(new AggregateReadStream<bam_less>(header, in, 0, order));
        level.push_back(new AsyncReadStream(first_.back(), pool));
    }
    if (fanIn > 1 && level.size() > (size_t)fanIn) {
        firstAsync_ = level;
        const size_t k = level.size(), s2 = (k - 1) / fanIn + 1;
        level.clear();
        for (int g = 0; g < fanIn; ++g) {
            const size_t b = g * s2, e = std::min(k, (g + 1) * s2);
            if (b >= e) continue;
            std::vector<ReadStream*> in(firstAsync_.begin() + b, firstAsync_.begin() + e);
            second_.push_back(new AggregateReadStream<bam_less>(header, in, 1, order));
            level.push_back(new AsyncReadStream(second_.back(), pool));
        }
    }
    topInputs_ = level;
    std::vector<ReadStream*> in(level.begin(), level.end());
    top_ = new AggregateReadStream<bam_less>(header, in, 1, order);
}

template <class bam_less>
HierarchicalReadStream<bam_less>::~HierarchicalReadStream() {
    delete top_;
    for (AsyncReadStream* a : topInputs_) delete a;
    for (auto* a : second_) delete a;
    for (AsyncReadStream* a : firstAsync_) delete a;
    for (auto* a : first_) delete a;
}

template <class bam_less>
MultiChunkStream<bam_less>::MultiChunkStream(const MultiChunkFileInfo& info, thread_coop* pool, const bam_less& order)
    : header_(nullptr), stream_(nullptr) {
    check_chunk_offsets(info);
    try {
        BamChunkImpl* first = BamChunkImpl::open(info.first);
        handles_.push_back(first);
        first->seek(info.second[0], info.second[1]);
        for (size_t i = 1; i + 1 < info.second.size(); ++i)
            handles_.push_back(first->clone(info.second[i], info.second[i + 1]));
        std::vector<BAMHandle*> one{first};
        header_ = new ReadFileHeader(one, nullptr, 1);
        stream_ = new HierarchicalReadStream<bam_less>(header_, handles_, pool, order);
    } catch (...) {
        delete header_;
        for (size_t i = handles_.size(); i-- > 0;) delete handles_[i];
        throw;
    }
}

template <class bam_less>
MultiChunkStream<bam_less>::~MultiChunkStream() {
    delete stream_;
    delete header_;
    for (size_t i = handles_.size(); i-- > 0;) delete handles_[i];
}

#endif
