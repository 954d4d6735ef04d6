#ifndef READDATA_READSTREAM_H
#define READDATA_READSTREAM_H

#include <cstdlib>
#include <exception>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/bam1.h"

class BAMHandle;

// The pull interface over BAM records. The caller owns the record it passes
// (null: the stream allocates one with calloc); streams may swap its data
// buffer or whole structure with records they hold, so the caller hands the
// same record back on the next call and keeps no pointer into its data.
class ReadStream {
public:
    // A cursor over one input: the input's current record and its source.
    class FetchState {
    public:
        explicit FetchState(ReadStream* s = nullptr) : stream(s), record(nullptr), source(-2) {
            if (stream) advance();
        }
        virtual ~FetchState() { freeRecord(); }
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual void reset() {
            freeRecord();
            stream = nullptr;
        }
        virtual bool fetch() { return stream && stream->next(record, source) != 0; }
        virtual void advance() {
            if (!fetch()) reset();
        }
        ReadStream* stream;
        bam1_t* record;
        int source;

    private:
        void freeRecord() {
            if (record) bam1_destroy(record);
            record = nullptr;
        }
    };
    typedef FetchState* iterator;

    virtual ~ReadStream() {}
    virtual void close() = 0;
    virtual int readHeader() { return 0; }
    virtual bam_header_t* header() { return nullptr; }
    // 1 with a record stored in b, 0 at the end.
    virtual int next(bam1_t*& b) = 0;
    virtual int next(bam1_t*& b, int& source) = 0;

    // A zeroed heap record for a null pointer.
    static void ensure(bam1_t*& b) {
        if (!b) b = (bam1_t*)calloc(1, sizeof(bam1_t));
    }
};

// Record orders for a max-heap: true when a is delivered after b.
class BamLess {
public:
    virtual ~BamLess() {}
    virtual bool operator()(const bam1_t* a, const bam1_t* b) const = 0;
};

// Coordinate order: reference (unplaced last), position, strand, name, and
// the remaining fields and bytes as tie breakers.
class BamCoordLess : public BamLess {
public:
    bool operator()(const bam1_t* a, const bam1_t* b) const override { return bam1_compare(a, b, 2) > 0; }
};

// Order by the string value of one aux tag (Z or H; a tag of another type
// counts as absent): records without it first, then the values byte-wise,
// equal values by read name, READ1 before READ2.
class BamTagLess : public BamLess {
public:
    explicit BamTagLess(const char tag[2]) : tag_{tag[0], tag[1]} {}
    bool operator()(const bam1_t* a, const bam1_t* b) const override;

private:
    char tag_[2];
};

// Cursor order: exhausted cursors sink below every cursor with a record.
template <class bam_less>
struct read_stream_iterator_cmp {
    explicit read_stream_iterator_cmp(const bam_less& order) : less(order) {}
    bool operator()(const ReadStream::iterator a, const ReadStream::iterator b) const {
        if (a->record) return b->record ? less(a->record, b->record) : false;
        return b->record != nullptr;
    }
    bam_less less;
};

// The stream over one read-file handle (not owned), reporting one source.
class BamStream : public ReadStream {
public:
    BamStream(BAMHandle* handle, int source) : handle_(handle), source_(source) {}
    void close() override {}
    int readHeader() override;
    bam_header_t* header() override;
    // Throws RuntimeError on a read error; drops the record's PG tag.
    int next(bam1_t*& b) override;
    int next(bam1_t*& b, int& source) override {
        source = source_;
        return next(b);
    }

private:
    BAMHandle* handle_;
    int source_;
};

// K-way merge of streams under an order; renumbers contigs into the merged
// header for inputs whose own header has a different contig count. Orders
// that carry settings (BamTagLess) are passed in.
template <class bam_less>
class AggregateReadStream : public ReadStream {
public:
    typedef std::priority_queue<iterator, std::vector<iterator>, read_stream_iterator_cmp<bam_less>> Heap;

    AggregateReadStream(const ReadFileHeader* merged, const std::vector<ReadStream*>& inputs, int borrowed,
                        const bam_less& order = bam_less())
        : merged_(merged), inputs_(inputs), borrowed_(borrowed), translations_(0),
          heap_(new Heap(read_stream_iterator_cmp<bam_less>(order))) {
        const size_t nContigs = merged ? merged->getContigs().size() : 0;
        for (ReadStream* in : inputs_) {
            FetchState* c = new FetchState(in);
            states_.push_back(c);
            bam_header_t* h = in->header();
            if (h && merged && (size_t)h->n_targets != nContigs) ++translations_;
        }
        for (FetchState* c : states_)
            if (c->record) {
                built_.push_back(c);
                heap_->push(c);
            }
    }
    ~AggregateReadStream() override {
        if (!borrowed_)
            for (ReadStream* in : inputs_) delete in;
        heap_.reset();
        for (FetchState* c : states_) delete c;
    }
    // Every input is closed; the first failure is rethrown afterwards.
    void close() override {
        std::exception_ptr first;
        for (ReadStream* in : inputs_) {
            try {
                in->close();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }
    int next(bam1_t*& b) override {
        int source;
        return next(b, source);
    }
    int next(bam1_t*& b, int& source) override {
        if (heap_->empty()) return 0;
        ensure(b);
        FetchState* top = heap_->top();
        source = top->source;
        std::swap(*b, *top->record);
        if (translations_) merged_->translateTids(b, source);
        heap_->pop();
        top->advance();
        if (top->record) heap_->push(top);
        return 1;
    }
    // The source of the record the next call delivers; -2 when exhausted.
    virtual int nextSource() { return heap_->empty() ? -2 : heap_->top()->source; }

private:
    const ReadFileHeader* merged_;
    std::vector<ReadStream*> inputs_;
    std::vector<FetchState*> states_;
    int borrowed_;
    int translations_;
    std::vector<FetchState*> built_;
    std::shared_ptr<Heap> heap_;
};

#endif
