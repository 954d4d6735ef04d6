/*
 * Writes alignment records to a BAM stream and gathers an index entry for each as it goes. A
 * writer starts with open(), which goes straight to the stream, or with openPart(), which holds
 * records in memory until they outgrow one block and then spills them to a file. Index entries
 * wait in batches before they reach a builder; with a thread pool they first queue under
 * provisional offsets until the block callback supplies the real ones. doneBam() must end the run:
 * it closes the stream, then either saves the finished index or leaves a part's index data for a
 * later merge.
 */
#include "readdata/BamWriter.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BAMImpl.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/POSIXIOHandle.h"
#include "readdata/bam1.h"

ERROR_FORMATS("Failed to write to %s: %s\n", "Failed to create bam index, contig length out of range\n",
              "Failed to add read to bam index\n");

BamIndexData::~BamIndexData() {
    delete builder;
}

// A part arrives either as a finished builder or as raw records, and shift moves both to their
// place in the file. For a part whose first block lands at byte 1000, shift is 1000 << 16 =
// 65536000, so a record at offset 50 gets 65536050.
void mergeIndexData(BamIndexHelper* builder, BamIndexData* data, uint64_t shift) {
    if (!builder || !data) return;
    if (data->builder) {
        builder->merge(data->builder, data->builder->firstTid(), shift, 1);
        return;
    }
    for (const BamIndexRecord& r : data->records) {
        if (builder->bi_add(r.tid, (uint32_t)r.beg, (uint32_t)r.end, r.flag, (uint64_t)r.offset + shift, nullptr) == -2)
            throw RuntimeError(format_error("Failed to add read to bam index\n"));
    }
}

void bam_open_for_write(const std::string& path, bam_header_t* header, int writeHeader, int level,
                        BAMHandle*& handle, const std::string& indexPath, BamIndex*& index,
                        BamIndexHelper*& builder, int writeIndex, IOHandle* io) {
    handle = nullptr;
    index = nullptr;
    builder = nullptr;
    // An index left from an earlier run must not describe the new file
    // should this one fail before its own index is saved.
    if (writeHeader && writeIndex && header && !indexPath.empty()) ::unlink(indexPath.c_str());
    BAMImpl* h;
    if (io)
        h = new BAMImpl(io, path.c_str());
    else if (path == "-")
        h = new BAMImpl(new POSIXIOHandle(1, 1), path.c_str());
    else
        h = new BAMImpl(path.c_str());
    // Handed to the caller before anything below can throw, so the caller's cleanup frees it.
    handle = h;
    char mode[16] = "w";
    // A negative level leaves the plain mode "w"; level 6 gives "w6".
    if (level >= 0) snprintf(mode, sizeof(mode), "w%d", level);
    h->open(mode);
    if (!writeHeader || !header) return;
    h->setHeader(header);
    int r = h->writeHeader();
    h->setHeader(nullptr);
    if (r < 0) throw RuntimeError(format_error("Failed to write to %s: %s\n", path.c_str(), h->errorText()));
    if (!writeIndex) return;
    if (!bam_header_fits_index(header))
        throw RuntimeError(format_error("Failed to create bam index, contig length out of range\n"));
    index = new BamIndex(indexPath, header->n_targets);
    // The builder starts at the offset just after the header, where the first record goes.
    builder = new BamIndexHelper(index, (uint64_t)h->tell());
}

BamWriter::BamWriter(const std::string& path_, const std::map<std::string, std::string>& options_)
    : ReadWriter(path_, options_), handle_(nullptr), header_(nullptr), index_(nullptr), fileBuilder_(nullptr),
      pool_(nullptr), asyncHead_(0), inMemory_(false), heldPool_(nullptr) {
    recordData_.records.reserve(INDEX_BATCH);
}

// The builder points into the index, so it goes first. A part builder is freed by recordData_
// itself.
BamWriter::~BamWriter() {
    // An unfinished file keeps no index: drop the builders unsaved.
    delete fileBuilder_;
    delete index_;
    delete handle_;
}

void BamWriter::open(const char* path_, bam_header_t* header, int writeHeader_, int writeIndex_) {
    reset(path_ ? path_ : path.c_str(), header, writeHeader_, writeIndex_);
    bam_open_for_write(currentPath, header, writeHeader, level, handle_, indexPath_, index_, fileBuilder_,
                       writeIndex);
}

// Creates no file yet: makePath is called only if the part spills. The mode fields are set after
// reset(), which clears them.
void BamWriter::openPart(bam_header_t* header, const std::function<std::string()>& makePath) {
    reset("", header, 0, 1);
    inMemory_ = true;
    makePart_ = makePath;
}

void BamWriter::reset(const char* path_, bam_header_t* header, int writeHeader_, int writeIndex_) {
    delete fileBuilder_;
    fileBuilder_ = nullptr;
    delete index_;
    index_ = nullptr;
    delete handle_;
    handle_ = nullptr;
    writeHeader = writeHeader_;
    writeIndex = writeIndex_;
    header_ = header;
    currentPath = path_;
    indexPath_ = currentPath + ".bai";
    // Only a file with its own header takes the index path from the options.
    if (writeHeader && writeIndex) {
        auto it = options.find("output_index_file");
        if (it != options.end()) indexPath_ = it->second;
    }
    pool_ = nullptr;
    errCode = 0;
    errText.clear();
    recordData_.records.clear();
    asyncBIData_.clear();
    asyncHead_ = 0;
    delete recordData_.builder;
    recordData_.builder = nullptr;
    inMemory_ = false;
    held_.clear();
    makePart_ = nullptr;
    heldPool_ = nullptr;
}

// A part still in memory has no stream to attach to, so the pool is kept for spill(). Once pool_
// is set, record offsets count as provisional.
void BamWriter::setThreads(thread_coop* pool) {
    if (inMemory_) {
        heldPool_ = pool;
        return;
    }
    if (!handle_) return;
    handle_->setBlockCallback(pool, &BamWriter::onBlockWritten, this, &BamWriter::asyncPoolMem);
    pool_ = pool;
}

int64_t BamWriter::asyncPoolMem(void* data, int64_t query) {
    if (query) return 0;
    const BamWriter* w = (const BamWriter*)data;
    auto it = w->options.find("async_pool_mem");
    if (it == w->options.end()) return 0;
    // A bad value falls back to the stream layer's own slot count rather
    // than throwing from inside the stream.
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(it->second.c_str(), &end, 10);
    if (errno || end == it->second.c_str() || v < 0) return 0;
    return (int64_t)v;
}

void BamWriter::onBlockWritten(void* data, uint64_t uoffset, uint64_t coffset) {
    BamWriter* w = (BamWriter*)data;
    if (w->writeIndex) w->translateAsyncRecords(uoffset, coffset);
}

// Both arguments mark the same point, in provisional and in real offsets, and each entry keeps its
// distance to it: with 1000 and 400, an entry at 980 becomes 380. The queue must be in ascending
// order, since the loop stops at the first entry beyond the point.
void BamWriter::translateAsyncRecords(uint64_t provisionalEnd, uint64_t realEnd) {
    std::vector<BamIndexRecord>& q = recordData_.records;
    while (asyncHead_ < asyncBIData_.size() && (uint64_t)asyncBIData_[asyncHead_].offset <= provisionalEnd) {
        BamIndexRecord r = asyncBIData_[asyncHead_++];
        r.offset = (int64_t)(realEnd + (uint64_t)r.offset - provisionalEnd);
        q.push_back(r);
    }
    if (asyncHead_ == asyncBIData_.size()) {
        asyncBIData_.clear();
        asyncHead_ = 0;
    } else if (asyncHead_ >= 4096 && asyncHead_ * 2 >= asyncBIData_.size()) {
        // Dropping the used front only once it is at least half the queue means no more entries
        // are moved than were consumed: head 5000 of 9000 is cut, head 5000 of 12000 waits.
        asyncBIData_.erase(asyncBIData_.begin(), asyncBIData_.begin() + asyncHead_);
        asyncHead_ = 0;
    }
    if (q.size() >= INDEX_BATCH) flushIndexRecords(-1);
}

// Must run before the record is written, because the current position is taken as the record's
// start.
void BamWriter::addIndexRecord(int32_t tid, int32_t beg, int32_t end, int32_t flag) {
    if (pool_) {
        int64_t off = static_cast<BAMImpl*>(handle_)->stream()->tell_virtual();
        asyncBIData_.push_back(BamIndexRecord{tid, beg, end, flag, off});
        return;
    }
    recordData_.records.push_back(BamIndexRecord{tid, beg, end, flag, handle_->tell()});
    if (recordData_.records.size() >= INDEX_BATCH) flushIndexRecords(-1);
}

// A positive endOffset also closes the part builder's last chunk; batches in mid-file pass -1 to
// leave it open. The file's builder is finished in doneBam() instead.
void BamWriter::flushIndexRecords(int64_t endOffset) {
    if (!writeIndex) return;
    std::vector<BamIndexRecord>& q = recordData_.records;
    BamIndexHelper* target = fileBuilder_ ? fileBuilder_ : recordData_.builder;
    if (!target) {
        // A part without records gets no builder, and merging it adds nothing.
        if (q.empty()) return;
        recordData_.builder = new BamIndexHelper(q[0].tid, 1, (uint32_t)(q[0].beg < 0 ? 0 : q[0].beg));
        target = recordData_.builder;
    }
    for (const BamIndexRecord& r : q) {
        if (target->bi_add(r.tid, (uint32_t)r.beg, (uint32_t)r.end, r.flag, (uint64_t)r.offset, nullptr) == -2)
            throw RuntimeError(format_error("Failed to add read to bam index\n"));
    }
    q.clear();
    if (endOffset > 0 && target == recordData_.builder) target->finish((uint64_t)endOffset, 1);
}

// The end the index gives a record.
static int32_t indexEnd(bam1_t* b) {
    // An end of 0 counts as not set. Without a CIGAR the record covers one base: pos 99 gives 100,
    // pos -1 gives 0.
    if (b->end) return b->end;
    if (b->core.n_cigar) return (int32_t)bam1_calc_end(b, bam1_cigar(b));
    return b->core.pos + 1;
}

// Returns 1 when the record is held, 0 when the part has moved to its file and the record still
// has to be written there, -1 on failure.
int BamWriter::hold(bam1_t* b) {
    const size_t n = 36 + (size_t)b->data_len;
    uint8_t core[36];
    // A record that does not fit, or that the file writer must refuse with
    // its own message, moves the part to its file.
    if (held_.size() + n > BGZFHandle::BLOCK_DATA || BAMImpl::encodeCore(b, core)) return spill();
    if (writeIndex)
        recordData_.records.push_back(
            BamIndexRecord{b->core.tid, b->core.pos, indexEnd(b), b->core.flag, (int64_t)held_.size()});
    held_.append((const char*)core, sizeof(core));
    held_.append((const char*)b->data, (size_t)b->data_len);
    return 1;
}

int BamWriter::spill() {
    // Cleared first, so that setThreads() below attaches the pool to the new stream instead of
    // storing it again.
    inMemory_ = false;
    currentPath = makePart_();
    makePart_ = nullptr;
    indexPath_ = currentPath + ".bai";
    bam_open_for_write(currentPath, header_, 0, level, handle_, indexPath_, index_, fileBuilder_, writeIndex);
    // The held bytes open the file's first block, so their offsets stand,
    // as provisional ones too when blocks are compressed on the pool.
    if (heldPool_) {
        setThreads(heldPool_);
        // Queued before the held bytes are written, so the block callback finds these entries to
        // translate.
        asyncBIData_.swap(recordData_.records);
        asyncHead_ = 0;
    }
    IOHandle* stream = static_cast<BAMImpl*>(handle_)->stream();
    if (!held_.empty() && stream->write(held_.data(), held_.size()) != (ssize_t)held_.size()) {
        errCode = stream->error();
        errText = stream->strerror();
        return -1;
    }
    held_.clear();
    return 0;
}

int BamWriter::write(bam1_t* b) {
    if (inMemory_) {
        int r = hold(b);
        // On 0 the same record falls through to the file path below.
        if (r != 0) return r > 0 ? 0 : -1;
    }
    // Comes before the index entry, so that the offset recorded is where the record really starts.
    static_cast<BAMImpl*>(handle_)->reserveBlock(36 + (size_t)b->data_len);
    if (writeIndex) addIndexRecord(b->core.tid, b->core.pos, indexEnd(b), b->core.flag);
    if (handle_->write(b) < 0) {
        errCode = handle_->error();
        errText = handle_->errorText();
        return -1;
    }
    return 0;
}

// The part goes to the parallel writer whole, in memory.
int BamWriter::doneHeld() {
    BamIndexData* d = new BamIndexData;
    d->inMemory = true;
    d->held.assign(held_.data(), held_.size());
    // No builder is made here; offsets stay relative to the start of the held bytes, and
    // mergeIndexData() adds the shift.
    d->records.assign(recordData_.records.begin(), recordData_.records.end());
    delete indexData;
    indexData = d;
    recordData_.records.clear();
    held_.clear();
    inMemory_ = false;
    makePart_ = nullptr;
    return 0;
}

int BamWriter::doneBam() {
    if (inMemory_) return doneHeld();
    // With no stream open there is nothing to finish, so a repeated call returns 0.
    if (!handle_) return 0;
    int64_t end = 0;
    // The end is read after the flush, when all data is out, and before the close, which ends the
    // stream.
    if (handle_->flush() < 0 || (end = handle_->tell()) < 0 || handle_->close() < 0) {
        errCode = handle_->error();
        errText = handle_->errorText();
        if (errText.empty()) errText = strerror(errCode ? errCode : EIO);
        return -1;
    }
    delete handle_;
    handle_ = nullptr;
    // With the stream closed, every block must have reported back; an entry still queued would be
    // missing from the index.
    assert(asyncHead_ == asyncBIData_.size());
    flushIndexRecords(end);
    if (!writeIndex) return 0;
    if (!writeHeader) {
        // Every record went to the part builder.
        BamIndexData* d = new BamIndexData;
        d->builder = recordData_.builder;
        // The builder now belongs to the new data; clearing the pointer prevents a second delete.
        recordData_.builder = nullptr;
        delete indexData;
        indexData = d;
        return 0;
    }
    if (fileBuilder_) {
        mergeIndexData(fileBuilder_, &recordData_, 0);
        // Clears the in-block part of the offset and steps over the 28-byte BGZF end-of-file
        // block: block address 5000 becomes 5028.
        fileBuilder_->finish(((uint64_t)end & ~(uint64_t)0xffff) + ((uint64_t)28 << 16), 0);
        delete fileBuilder_;
        fileBuilder_ = nullptr;
    }
    if (index_) {
        BamIndex* idx = index_;
        index_ = nullptr;
        // Frees the index even if saving it throws, while index_ is already null for the
        // destructor.
        std::unique_ptr<BamIndex> guard(idx);
        idx->done();
    }
    return 0;
}
