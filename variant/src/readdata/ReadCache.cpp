#include "readdata/ReadCache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"

namespace {

// Start-up settings, read once before main.
int envInt(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? (int)strtol(v, nullptr, 10) : dflt;
}
const int g_minFillSize = envInt("MIN_FILL_SIZE", 0);
const int g_minSkipDist = envInt("MIN_SKIP_DIST", 8192);

// A read that covers no reference still occupies its own base.
// An unmapped read covers one base at its place whatever its CIGAR says, as
// in the index: a seek would never find it from farther on.
inline Locus coverEnd(const Read* r) {
    return r->end > r->pos && !(r->flag & BAM_FUNMAP) ? r->end : r->pos + 1;
}

// Free reads kept beyond what the window needs are deleted, so one deep
// region does not pin its memory for the rest of the run.
const size_t kMaxFreeReads = 8192;
// The dead prefix of the cached reads is cut off once it is this long and
// longer than the live part.
const size_t kCompactAt = 1024;

}  // namespace

// Blocks of read slots, aligned to their size so that a read finds its block
// from its address. A walk reuses reads from the free list, so blocks are
// taken only while the window grows; dropping a whole contig's reads frees
// their blocks instead of one object each.
class ReadCache::Slabs {
public:
    Slabs() = default;
    Slabs(const Slabs&) = delete;
    Slabs& operator=(const Slabs&) = delete;
    ~Slabs() {
        if (current_) freeBlock(current_);
        if (spare_) freeBlock(spare_);
    }

    void* take() {
        if (!current_ || current_->used == kSlots) {
            Block* b = spare_;
            spare_ = nullptr;
            if (!b) {
                b = static_cast<Block*>(aligned_alloc(kBlockBytes, kBlockBytes));
                if (!b) throw std::bad_alloc();
                ++blocks_;
            }
            b->used = 0;
            b->live = 0;
            // A full block is freed by its last read.
            current_ = b;
        }
        ++current_->live;
        return slot(current_, current_->used++);
    }
    size_t bytes() const { return blocks_ * kBlockBytes; }
    // A slot whose read was destroyed or never built.
    void give(void* p) {
        Block* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(kBlockBytes - 1));
        if (--b->live > 0) return;
        if (b == current_) {
            b->used = 0;
        } else if (!spare_) {
            spare_ = b;
        } else {
            freeBlock(b);
        }
    }

private:
    struct Block {
        size_t used, live;
    };
    // Small enough that the aligned request stays below the heap's mmap
    // threshold: blocks come from the heap, not a system call each.
    static constexpr size_t kBlockBytes = 32 * 1024;
    static constexpr size_t kHeader = (sizeof(Block) + alignof(BAMRead) - 1) / alignof(BAMRead) * alignof(BAMRead);
    static constexpr size_t kSlotBytes = (sizeof(BAMRead) + alignof(BAMRead) - 1) / alignof(BAMRead) * alignof(BAMRead);
    static constexpr size_t kSlots = (kBlockBytes - kHeader) / kSlotBytes;
    static void* slot(Block* b, size_t i) { return reinterpret_cast<char*>(b) + kHeader + i * kSlotBytes; }
    void freeBlock(Block* b) {
        free(b);
        --blocks_;
    }

    Block* current_ = nullptr;
    Block* spare_ = nullptr;  // one empty block kept against churn at a block edge
    size_t blocks_ = 0;
};

BAMRead* ReadCache::build(bam1_t* record, bool own, const ReadGroup* group, int extra) {
    void* p = slabs_->take();
    try {
        // A new read takes the reader's buffer, which has room for the bases
        // to come, and the reader makes itself another: a copy would fit
        // exactly and be swapped back to a reader that outgrows it.
        return own ? new (p) BAMRead(BAMRead::Adopting(), record, group, extra) : new (p) BAMRead(record, group, extra);
    } catch (...) {
        slabs_->give(p);
        throw;
    }
}

size_t ReadCache::blockBytes() const { return slabs_->bytes(); }

void ReadCache::destroy(BAMRead* r) {
    r->~BAMRead();
    slabs_->give(r);
}

struct ReadCache::Source {
    BAMHandle* handle;
    std::unique_ptr<BAMHandle> owned;  // clones own their handles
    std::unique_ptr<BAMHandle::FetchState> state;

    explicit Source(BAMHandle* h, bool own) : handle(h), owned(own ? h : nullptr), state(h->newFetchState()) {}
};

ReadCache::ReadCache(std::vector<BAMHandle*>& inputs, std::vector<ReadGroupModifier*>& modifiers)
    : readsTaken(0), head_(0), slabs_(new Slabs), built_(0), maxSpan_(0), tid_(-1), contig_{nullptr, 0, 0},
      windowStart_(0), cachedEnd_(0),
      releasedTo_(0), fresh_(true), noCoor_(false), noCoorInput_(0), minFill_(g_minFillSize),
      minSkip_(g_minSkipDist) {
    header_ = std::make_shared<ReadFileHeader>(inputs, &modifiers, 0);
    for (BAMHandle* h : inputs) sources_.emplace_back(new Source(h, false));
    for (ReadGroupModifier* m : modifiers)
        if (m) rawFilters_.push_back(m->clone(nullptr));
}

ReadCache::ReadCache(const ReadCache& parent, FAHandle* reference)
    : readsTaken(0), header_(parent.header_), head_(0), slabs_(new Slabs), built_(0), maxSpan_(0), tid_(-1),
      contig_{nullptr, 0, 0}, windowStart_(0),
      cachedEnd_(0), releasedTo_(0), fresh_(true), noCoor_(false), noCoorInput_(0), minFill_(parent.minFill_),
      minSkip_(parent.minSkip_) {
    for (const auto& s : parent.sources_) sources_.emplace_back(new Source(s->handle->clone(), true));
    for (ReadFilter* f : parent.filters_) filters_.push_back(f->clone(reference));
    for (RawReadFilter* f : parent.rawFilters_) rawFilters_.push_back(f->clone(nullptr));
}

ReadCache::~ReadCache() {
    clear();
    for (BAMRead* r : pool_) destroy(r);
    for (ReadFilter* f : filters_) delete f;
    for (RawReadFilter* f : rawFilters_) delete f;
    sources_.clear();  // fetch states go before the handles they read
}

ReadCache* ReadCache::clone(FAHandle* reference) { return new ReadCache(*this, reference); }

void ReadCache::recycle(const Slot& s) {
    if (!s.pooled)
        delete s.read;
    else if (pool_.size() < kMaxFreeReads)
        pool_.push_back(static_cast<BAMRead*>(s.read));
    else
        destroy(static_cast<BAMRead*>(s.read));
}

void ReadCache::drop(std::vector<Slot>& reads) {
    for (const Slot& s : reads) recycle(s);
    reads.clear();
}

void ReadCache::clear() {
    for (size_t i = head_; i < reads_.size(); ++i) recycle(reads_[i]);
    reads_.clear();
    drop(ahead_);
    head_ = 0;
    maxSpan_ = 0;
    ++generation_;
}

void ReadCache::setReadFilters(std::vector<ReadFilter*>& filters) {
    for (ReadFilter* f : filters_) delete f;
    filters_.swap(filters);
    filters.clear();
}

void ReadCache::finishFilters() {
    for (ReadFilter* f : filters_) f->finish();
}

void ReadCache::addRawFilter(RawReadFilter* filter) {
    if (filter) rawFilters_.push_back(filter);
}

void ReadCache::readAhead(thread_coop* pool, int depth) {
    for (const auto& s : sources_) s->handle->readAhead(pool, depth);
}

int64_t ReadCache::countNoCoorReads() {
    int64_t n = 0;
    for (const auto& s : sources_) n += s->handle->noCoorCount();
    return n;
}

const Contig* ReadCache::setContig(const char* name) {
    int tid = header_->getContigIndex(name);
    if (tid < 0) {
        clear();
        tid_ = -1;
        fresh_ = true;
        return nullptr;
    }
    if (tid != tid_ || noCoor_) {
        clear();
        tid_ = tid;
        contig_ = header_->getContigs()[tid];
        windowStart_ = cachedEnd_ = releasedTo_ = 0;
        fresh_ = true;
        noCoor_ = false;
        noCoorInput_ = 0;
    }
    return &header_->getContigs()[tid_];
}

bool ReadCache::take(bam1_t* record, int input) {
    // The reader's own buffer, which the next record is decoded into anyway;
    // a raw filter's replacement is left alone.
    bam1_t* const given = record;
    for (RawReadFilter* f : rawFilters_) {
        record = f->filter(record, input);
        if (!record) return false;
    }
    header_->translateTids(record, input);
    bool noPg;
    const uint8_t* tag = bam1_aux_get_noting(record, "RG", "PG", noPg);
    // Records mostly come in runs of one read group: the last one found is
    // checked before the header's table.
    const ReadGroup* rg;
    if (tag && *tag == 'Z' && lastGroup_ && strcmp(lastGroup_->id, (const char*)tag + 1) == 0) {
        rg = lastGroup_;
    } else {
        rg = header_->getReadGroup(record, input, tag);
        lastGroup_ = rg;
    }
    int extra = 0;
    for (ReadFilter* f : filters_) extra += f->extraSize(rg, record);
    Slot cur{nullptr, true};
    if (!pool_.empty()) {
        BAMRead* r = pool_.back();
        pool_.pop_back();
        cur.read = r;
        try {
            if (record == given)
                r->adopt(record, rg, extra);
            else
                r->reset(record, rg, extra);
        } catch (...) {
            recycle(cur);
            throw;
        }
    } else {
        cur.read = build(record, record == given, rg, extra);
        ++built_;
    }
    // Saves the writers a second walk over the tags.
    if (noPg) static_cast<BAMRead*>(cur.read)->noteNoPg();
    cur.read->index = input;
    // Reads without a read group still name their contigs.
    const std::vector<Contig>* contigs = &header_->getContigs();
    cur.read->contigs = contigs;
    try {
        for (ReadFilter* f : filters_) {
            Read* r = f->filter(cur.read);
            if (r == cur.read) continue;
            // Filters never delete their argument: a replaced or dropped
            // read is ours to free.
            recycle(cur);
            if (!r) return false;
            cur = Slot{r, false};
            r->index = input;
            r->contigs = contigs;
        }
        batch_.push_back(cur);
    } catch (...) {
        recycle(cur);
        throw;
    }
    ++readsTaken;
    return true;
}

// Each input's run of the batch is sorted: merges them stably, earlier
// inputs first, through a kept scratch vector.
void ReadCache::mergeRuns() {
    size_t done = runs_.empty() ? 0 : runs_[0];
    auto less = [](const Slot& a, const Slot& b) { return a.read->pos < b.read->pos; };
    for (size_t k = 1; k < runs_.size(); ++k) {
        size_t to = runs_[k];
        if (done > 0 && to > done && less(batch_[done], batch_[done - 1])) {
            merged_.clear();
            std::merge(batch_.begin(), batch_.begin() + done, batch_.begin() + done, batch_.begin() + to,
                       std::back_inserter(merged_), less);
            std::copy(merged_.begin(), merged_.end(), batch_.begin());
        }
        done = to;
    }
}

// Reads the records of [from, to) of every input, keeping those that start
// at or after minPos, and appends them to the cache in position order.
void ReadCache::fill(Locus from, Locus to, Locus minPos, Locus dropBy) {
    // A gap read through instead of sought holds records the window has
    // already passed: building them cost a worker that walks every eighth
    // small interval as much as reading the whole contig. Filters may move
    // a read or count what they see, so with filters every record is built.
    const bool passOver = dropBy > 0 && filters_.empty();
    batch_.clear();
    runs_.clear();
    auto less = [](const Slot& a, const Slot& b) { return a.read->pos < b.read->pos; };
    if (!ahead_.empty()) {
        batch_.swap(ahead_);
        runs_.push_back(batch_.size());
    }
    try {
        for (size_t i = 0; i < sources_.size(); ++i) {
            int itid = header_->inputTid((int)i, tid_);
            if (itid < 0) continue;
            BAMHandle::FetchState* fs = sources_[i]->state.get();
            fs->seamReach = seamReach_;
            if (passOver && fs->hintedPast(itid, dropBy)) {
                // The records this would pass over lie behind a seek.
                fs->fetch(itid, dropBy, to);
                fs->dropAlso(minPos, INT64_MIN);
            } else {
                fs->fetch(itid, from, to);
                fs->dropAlso(minPos, passOver ? (int64_t)dropBy : INT64_MIN);
            }
            const size_t first = batch_.size();
            while (bam1_t* b = fs->next()) {
                if (b->core.pos < 0 || (Locus)b->core.pos < minPos) continue;  // cached already
                if (passOver) {
                    const Locus pos = (Locus)b->core.pos;
                    const Locus end = (b->core.flag & BAM_FUNMAP) ? pos + 1
                                      : b->end                     ? (Locus)b->end
                                                                   : bam1_calc_end(b, bam1_cigar(b));
                    if ((end > pos ? end : pos + 1) <= dropBy) continue;
                }
                take(b, (int)i);
            }
            // Transforms that clip a read's start move it forward.
            if (!std::is_sorted(batch_.begin() + first, batch_.end(), less))
                std::stable_sort(batch_.begin() + first, batch_.end(), less);
            runs_.push_back(batch_.size());
        }
    } catch (...) {
        drop(batch_);
        throw;
    }
    mergeRuns();
    for (const Slot& s : batch_) {
        if (s.read->pos >= to) {
            ahead_.push_back(s);
            continue;
        }
        Locus span = coverEnd(s.read) - s.read->pos;
        if (span > maxSpan_) maxSpan_ = span;
        reads_.push_back(s);
        taken_ = true;
    }
    batch_.clear();
}

void ReadCache::load(Locus begin, Locus end) {
    if (tid_ < 0 || noCoor_) return;
    if (begin < windowStart_) {
        clear();
        fresh_ = true;
    }
    windowStart_ = begin;
    if (!fresh_) release(begin);
    if (end <= begin) end = begin;
    if (!fresh_ && end <= cachedEnd_) {
        seamReach_ = 0;
        return;
    }

    Locus base = fresh_ ? begin : cachedEnd_;
    uint64_t target = std::max<uint64_t>(end, (uint64_t)base + (minFill_ > 0 ? minFill_ : 0));
    // Extra fill stops at the contig end; a requested end beyond it stays.
    if (target > end && target > contig_.length) target = std::max<uint64_t>(end, contig_.length);
    if (target > 0xffffffffULL) target = 0xffffffffULL;
    Locus to = (Locus)target;

    if (fresh_) {
        fill(begin, to, 0);
        fresh_ = false;
    } else if ((uint64_t)begin > (uint64_t)cachedEnd_ + (uint64_t)(minSkip_ > 0 ? minSkip_ : 0)) {
        // Far ahead: seek to the new start instead of reading the gap.
        fill(begin, to, cachedEnd_);
    } else {
        fill(cachedEnd_, to, cachedEnd_, begin);
    }
    cachedEnd_ = to;
    // Later loads of the stretch seek only within it.
    seamReach_ = 0;
}

// Frees the reads that end at or before start; the survivors that begin
// before it (long reads) keep their order at the front.
void ReadCache::release(Locus start) {
    // The reads kept by the last call all reach past start: until the window
    // moves or takes reads, another call would only walk them again (as every
    // step does while a stage holds the window back).
    if (start == releasedTo_ && !taken_) return;
    taken_ = false;
    releasedTo_ = start;
    size_t n = head_, kept = 0;
    while (n < reads_.size() && reads_[n].read->pos < start) {
        if (coverEnd(reads_[n].read) <= start) {
            recycle(reads_[n]);
        } else {
            reads_[head_ + kept++] = reads_[n];
        }
        ++n;
    }
    if (kept == n - head_) return;
    // Shift the kept ones up to the first surviving slot.
    for (size_t k = kept; k-- > 0;) reads_[n - kept + k] = reads_[head_ + k];
    head_ = n - kept;
    if (head_ >= kCompactAt && head_ >= reads_.size() - head_) {
        reads_.erase(reads_.begin(), reads_.begin() + head_);
        head_ = 0;
    }
}

void ReadCache::append(std::list<Read*>& out, Read* r) {
    if (spareNodes_.empty()) {
        out.push_back(r);
    } else {
        spareNodes_.front() = r;
        out.splice(out.end(), spareNodes_, spareNodes_.begin());
    }
}

int ReadCache::fetch(Locus begin, Locus end, uint32_t excludeFlags, std::list<Read*>& out) {
    if (noCoor_) return 0;
    release(windowStart_);
    if (head_ == reads_.size() || begin >= end) return 0;
    if (!fresh_ && (begin >= cachedEnd_ || end <= windowStart_)) return 0;
    // No read starting before begin - maxSpan_ can reach begin.
    Locus from = begin > maxSpan_ ? begin - maxSpan_ : 0;
    auto it = std::lower_bound(reads_.begin() + head_, reads_.end(), from,
                               [](const Slot& s, Locus p) { return s.read->pos < p; });
    int count = 0;
    for (; it != reads_.end() && it->read->pos < end; ++it) {
        Read* r = it->read;
        if (coverEnd(r) <= begin || (r->extendedFlag() & excludeFlags)) continue;
        append(out, r);
        ++count;
    }
    return count;
}

int ReadCache::fetchAll(uint32_t excludeFlags, std::list<Read*>& out) {
    int count = 0;
    for (size_t i = head_; i < reads_.size(); ++i) {
        Read* r = reads_[i].read;
        if (r->extendedFlag() & excludeFlags) continue;
        append(out, r);
        ++count;
    }
    return count;
}

int ReadCache::loadNoCoor(int max) {
    clear();
    if (!noCoor_) {
        noCoor_ = true;
        noCoorInput_ = 0;
        tid_ = -1;
        windowStart_ = cachedEnd_ = releasedTo_ = 0;
        fresh_ = true;
    }
    batch_.clear();
    try {
        while ((int)batch_.size() < max && noCoorInput_ < sources_.size()) {
            BAMHandle::FetchState* fs = sources_[noCoorInput_]->state.get();
            fs->fetch(-1, 0, 0);
            bam1_t* b = nullptr;
            while ((int)batch_.size() < max && (b = fs->next()) != nullptr) take(b, (int)noCoorInput_);
            if (!b) ++noCoorInput_;  // this input has no more
        }
    } catch (...) {
        drop(batch_);
        throw;
    }
    for (const Slot& s : batch_) reads_.push_back(s);
    if (!batch_.empty()) taken_ = true;
    int n = (int)batch_.size();
    batch_.clear();
    return n;
}
