/*
 * Encodes alignment records into CRAM containers and writes them in record order, either as a
 * complete file or as a headerless part. CramWriter gathers records into a Batch, flush hands it
 * to a Strand that feeds one encoder stream, and finishOldest writes finished batches from the
 * front of pending_. Several strands can encode at once, but the batches of one strand run one
 * after another. doneBam ends the last stream and must follow the last write. ParallelCramWriter
 * writes the header once, appends the containers of parts in the order they are added, and closes
 * with the end marker and the index.
 */
#include "readdata/CramWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/CRAMImpl.h"
#include "readdata/CramIndexHelper.h"
#include "readdata/CramRef.h"
#include "readdata/CramRefTable.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Unknown option keys: %s\n", "%s: Invalid %s value %s\n",
              "CramWriter: cram output requires reference", "Failed to write to %s: %s\n",
              "Failed to open file %s, %s\n", "Failed to merge tmp file %s, %s\n",
              "CRAM output %s: cannot compute the @SQ M5 checksums: %s\n", "Failed to encode container");

namespace {

const char kOptionName[] = "cram_write_options";

[[noreturn]] void invalid(const char* key, const std::string& value) {
    throw InvalidArgument(format_error("%s: Invalid %s value %s\n", kOptionName, key, value.c_str()));
}

}  // namespace

// Counts the slice header bytes alone, not the index entries or the structures around them.
int64_t CramData::heldBytes() const {
    int64_t n = 0;
    for (const CramContainerData& c : containers)
        for (const CramSliceData& s : c.slices) n += (int64_t)s.header.size();
    return n;
}

CramWriteOptions CramWriteOptions::parse(const std::map<std::string, std::string>& options) {
    // The order matters: the loop below visits the keys in this order, and version must come after
    // compressor because both set useRans. With compressor=rans and version=2.1, useRans ends at
    // 0.
    static const char* const kWrite[] = {"verbose",   "prefix",   "reads_per_slice",     "slices_per_container",
                                         "bases_per_container", "embed_ref", "no_ref", "compressor",
                                         "version",   "multi_ref_per_slice", "compression_level"};
    std::string unknown;
    for (const auto& kv : options) {
        // These keys are accepted as known although kWrite lacks them; of the three, only
        // output_index_file is read in this function.
        bool known = kv.first == "bam_compression" || kv.first == "async_pool_mem" || kv.first == "output_index_file";
        for (const char* k : kWrite) known = known || kv.first == k;
        if (!known) unknown += (unknown.empty() ? "" : ", ") + kv.first;
    }
    if (!unknown.empty()) {
        CRAMImpl::printOptionHelp(true);
        throw InvalidArgument(format_error("%s: Unknown option keys: %s\n", kOptionName, unknown.c_str()));
    }
    CramWriteOptions o;
    CramEncodeSettings& s = o.encode;
    auto number = [&](const char* key, const std::string& v) -> long long {
        // A key given without a value counts as 1, which turns a switch such as embed_ref on.
        const std::string text = v.empty() ? "1" : v;
        char* end = nullptr;
        errno = 0;
        const long long x = strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || errno) invalid(key, v);
        return x;
    };
    for (const char* k : kWrite) {
        auto it = options.find(k);
        if (it == options.end()) continue;
        const std::string& v = it->second;
        const std::string key = k;
        if (key == "compressor") {
            size_t at = 0;
            // Splits at each plus sign, so bzip2+rans sets two flags. gzip is accepted without a
            // flag of its own, and an empty part is refused.
            for (;;) {
                const size_t plus = v.find('+', at);
                const std::string part = v.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
                if (part == "bzip2")
                    s.useBzip2 = 1;
                else if (part == "lzma")
                    s.useLzma = 1;
                else if (part == "rans")
                    s.useRans = 1;
                else if (part != "gzip")
                    invalid("compressor", part);
                if (plus == std::string::npos) break;
                at = plus + 1;
            }
        } else if (key == "version") {
            // The version decides rANS in the end, as the encoder does.
            if (v == "3.0") {
                s.major = 3, s.minor = 0, s.useRans = 1;
            } else if (v == "2.1") {
                s.major = 2, s.minor = 1, s.useRans = 0;
            } else {
                invalid("version", v);
            }
        } else if (key == "prefix" || key == "verbose") {
            // Names are written as given; the encoder's messages stay off.
            if (key == "verbose") number(k, v);
        } else {
            const long long x = number(k, v);
            // Values the encoder cannot work with (an empty slice would never
            // fill) are refused.
            if (key == "reads_per_slice") {
                if (x < 1 || x > 1000000) invalid(k, v);
                s.readsPerSlice = (int)x;
            } else if (key == "slices_per_container") {
                if (x < 1 || x > 10000) invalid(k, v);
                s.slicesPerContainer = (int)x;
            } else if (key == "bases_per_container") {
                if (x < 1) invalid(k, v);
                o.basesPerContainer = x;
            } else if (key == "embed_ref") {
                s.embedRef = x != 0;
            } else if (key == "no_ref") {
                s.noRef = x != 0;
            } else if (key == "multi_ref_per_slice") {
                s.multiRef = x != 0;
            } else if (key == "compression_level") {
                if (x < 0 || x > 9) invalid(k, v);
                s.level = (int)x;
            }
        }
    }
    auto idx = options.find("output_index_file");
    if (idx != options.end()) {
        o.indexFile = idx->second;
        // Kept apart from the name itself, so that an index file given as an empty string still
        // differs from one not given.
        o.hasIndexFile = true;
    }
    return o;
}

void CramWriteOptions::checkOutput(const std::map<std::string, std::string>& options, const FAHandle* reference) {
    const CramWriteOptions o = parse(options);
    if (!reference && !o.encode.noRef)
        throw InvalidArgument(format_error("CramWriter: cram output requires reference"));
}

std::string cramOutputHeader(const std::string& path, const bam_header_t* header, FAHandle* reference,
                             const CramEncodeSettings& s) {
    std::string text(header && header->text ? header->text : "", header && header->text ? header->l_text : 0);
    // Records name their contig by index: the text must list the targets.
    if (text.find("@SQ\t") == std::string::npos && header) {
        std::string sq;
        for (int i = 0; i < header->n_targets; ++i)
            sq += std::string("@SQ\tSN:") + header->target_name[i] + "\tLN:" + std::to_string(header->target_len[i]) +
                  "\n";
        text = sq + text;
    }
    // Leaving here skips the checksums and with them the reading of the reference.
    // CramWriter::open passes a null reference for a part to get exactly this.
    if (s.noRef || !reference) return text;
    CramRefTable table(CramRef::forReference(reference));
    std::string why;
    // load must fill the table before the checksums can be matched to it. It does not set why,
    // hence the fallback text in the message.
    if (table.load(CramRefTable::sqTargets(text)) < 0 || table.addSqChecksums(text, why) < 0)
        throw RuntimeError(format_error("CRAM output %s: cannot compute the @SQ M5 checksums: %s\n", path.c_str(),
                                        why.empty() ? "a contig is missing from the reference" : why.c_str()));
    return text;
}

void writeCramIndex(const std::string& path, int nRef, const CramWriteOptions& o,
                    const std::vector<CramIndexEntry>& entries) {
    // A configured index file wins, even when the path is "-".
    const char* name = o.hasIndexFile ? o.indexFile.c_str() : (path == "-" ? "" : nullptr);
    CramIndexHelper helper(path, nRef, name);
    for (const CramIndexEntry& e : entries) helper.add(e);
    helper.finish();
}

// ---------------------------------------------------------------------------

struct CramWriter::Strand {
    // Used by the batch being encoded only.
    std::unique_ptr<CramEncoder::Stream> stream;
    // A stream may close a container batches after it received the records, so their places wait
    // here in record order until a slice claims them from the front.
    std::deque<std::array<int32_t, 3>> waiting;  // tid, pos, end of records not yet in a container
    // Stays set once an encode fails, so that later batches of the same strand fail too instead of
    // being written after a gap.
    bool failed = false;

    // Guards queue and active only. The stream, waiting and failed belong to whichever thread has
    // set active, or to the writer itself when there is no pool.
    std::mutex mutex;
    std::deque<Batch*> queue;
    bool active = false;  // a thread runs the queue

    // Encodes the queued batches in order unless another thread is at it;
    // false when it ran none.
    bool run();
};

// The records between two flushes and what became of them. pending_ owns the batch while the
// strand's queue holds a bare pointer, so it must live until its promise is set.
struct CramWriter::Batch {
    std::vector<uint8_t> bytes;
    std::vector<CramCodec::Record> recs;      // name/rest hold offsets into bytes
    std::vector<std::array<int32_t, 3>> pos;  // tid, pos, end (inclusive)
    size_t count = 0;                         // records, also those put straight into the stream
    int64_t bases = 0;
    bool finish = false;
    std::shared_ptr<Strand> strand;
    // Borrowed from the writer, which is why CramWriter::open drains before it replaces encoder_.
    const CramEncoder* encoder = nullptr;
    int major = 3;
    std::vector<CramContainerData> containers;
    std::string why;
    int result = 0;
    std::promise<void> promise;
    std::future<void> done;

    // Gives the records to the stream and takes the containers it
    // closed meanwhile (those of earlier batches too), with their index lines.
    void encode() {
        static TimerStats* timer = TimerStats::lookup("cram::encode_container");
        ScopedTimer scoped(timer);
        Strand& w = *strand;
        // Only now has bytes stopped growing, so the offsets can become real pointers. Without a
        // pool recs is empty and this loop does nothing.
        for (CramCodec::Record& r : recs) {
            r.name = bytes.data() + (size_t)r.name;
            r.rest = bytes.data() + (size_t)r.rest;
        }
        bool ok = !w.failed;
        if (!ok) why = "an earlier container failed";
        if (ok && !w.stream) {
            // The stream is opened by the first batch that needs it, with the contig of its first
            // record, or -1 when the batch brings none.
            w.stream.reset(encoder->openStream(recs.empty() ? -1 : recs[0].tid, why));
            ok = w.stream != nullptr;
        }
        std::vector<uint8_t> out;
        // Each step runs only if the one before it succeeded, so why keeps the message of the
        // first failure. The containers taken may end before this batch's last record, whose place
        // then stays in waiting.
        ok = ok && w.stream->put(recs.data(), recs.size(), why) >= 0 && w.stream->take(out, finish, why) >= 0 &&
             CramContainer::parse(out.data(), out.size(), major, containers, why);
        if (finish || !ok) w.stream.reset();
        // The records live on in the containers; the batch keeps their places
        // only, so a full window holds encoded data and not both.
        std::vector<uint8_t>().swap(bytes);
        std::vector<CramCodec::Record>().swap(recs);
        std::deque<std::array<int32_t, 3>>& q = w.waiting;
        // The places must be queued before the slices are walked, since the containers just taken
        // can already hold records of this batch.
        q.insert(q.end(), pos.begin(), pos.end());
        std::vector<std::array<int32_t, 3>>().swap(pos);
        if (!ok) {
            w.failed = true;
            result = -1;
            return;
        }
        // Index lines: from the slice headers, or from the records of a slice
        // that holds several contigs.
        for (CramContainerData& c : containers) {
            for (size_t i = 0; i < c.slices.size(); ++i) {
                const CramSliceData& s = c.slices[i];
                // The cast also catches a negative count, which turns into a huge one and is
                // refused before the erase below.
                if ((size_t)s.nRecords > q.size()) {
                    why = "the encoder wrote records it was not given";
                    w.failed = true;
                    result = -1;
                    return;
                }
                if (s.refId >= 0) {
                    // The slice start is 1-based and the entry 0-based: a start of 101 is stored
                    // as 100.
                    c.entries.push_back(CramEntryProto{s.refId, s.start - 1, s.span, (int)i});
                } else if (s.refId == -1) {
                    c.entries.push_back(CramEntryProto{-1, -1, 1, (int)i});
                } else {
                    // One entry is made for each run of equal contigs. Records (0,100,149),
                    // (0,120,199) and (1,5,54) give contig 0 from 100 with span 100, and contig 1
                    // from 5 with span 50.
                    size_t k = 0;
                    const size_t last = (size_t)s.nRecords;
                    while (k < last) {
                        const int32_t tid = q[k][0];
                        const int32_t first = q[k][1];
                        int32_t end = q[k][2];
                        while (k < last && q[k][0] == tid) end = std::max(end, q[k++][2]);
                        if (tid < 0)
                            c.entries.push_back(CramEntryProto{-1, -1, 1, (int)i});
                        else
                            c.entries.push_back(CramEntryProto{tid, first, end - first + 1, (int)i});
                    }
                }
                // Drops the places of this slice so that the next one starts at the front of the
                // queue.
                q.erase(q.begin(), q.begin() + s.nRecords);
            }
        }
        // After the stream has ended, every record must have been claimed by a slice; a place left
        // over means that the output lacks it.
        if (finish && !q.empty()) {
            why = "the encoder lost records";
            w.failed = true;
            result = -1;
        }
    }
};

bool CramWriter::Strand::run() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One runner at a time keeps the batches in order and lets encode use the stream without a
        // lock.
        if (active || queue.empty()) return false;
        active = true;
    }
    for (;;) {
        Batch* b;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The empty test and the clearing of active share one lock. Otherwise a batch queued
            // between them could find active still set, and its task would return without anyone
            // left to encode it.
            if (queue.empty()) {
                active = false;
                return true;
            }
            b = queue.front();
            queue.pop_front();
        }
        // An exception must not skip the promise below, or finishOldest would wait forever for
        // this batch.
        try {
            b->encode();
        } catch (std::exception& e) {
            b->why = e.what();
            b->result = -1;
            failed = true;
        }
        // The owner may destroy the batch as soon as the promise is set, so b must not be touched
        // after this.
        b->promise.set_value();
    }
}

CramWriter::CramWriter(const std::string& path_, FAHandle* reference,
                       const std::map<std::string, std::string>& options_)
    : ReadWriter(path_, options_), reference_(reference), opts_(CramWriteOptions::parse(options_)) {}

CramWriter::~CramWriter() {
    try {
        // Tasks in the pool may still point to batches owned here, so they have to finish before
        // the members go. This waits for queued batches only; records still being gathered are
        // flushed by doneBam.
        drain();
    } catch (...) {
    }
    closeOutput();
}

// Ignores the result of the close, so it serves for cleanup; doneBam closes the output itself
// where a failure must be reported.
void CramWriter::closeOutput() {
    if (out_) {
        out_->close();
        delete out_;
        out_ = nullptr;
    }
}

int CramWriter::fail(int code, const std::string& text) {
    errCode = code;
    errText = text;
    return -1;
}

void CramWriter::open(const char* path_, bam_header_t* header, int writeHeader_, int writeIndex_) {
    // A writer can be opened again: the batches of the previous output are written to it before it
    // is closed and its encoder replaced.
    drain();
    closeOutput();
    if (!reference_ && !opts_.encode.noRef)
        throw InvalidArgument(format_error("CramWriter: cram output requires reference"));
    writeHeader = writeHeader_;
    writeIndex = writeIndex_;
    currentPath = path_ ? path_ : path;
    nRef_ = header ? header->n_targets : 0;
    const std::string text = writeHeader ? cramOutputHeader(currentPath, header, reference_, opts_.encode)
                                         : cramOutputHeader(currentPath, header, nullptr, opts_.encode);
    std::string why;
    encoder_.reset(CramEncoder::create(text, reference_ ? reference_->path() : nullptr, opts_.encode, why));
    if (!encoder_) throw RuntimeError(format_error("Failed to write to %s: %s\n", currentPath.c_str(), why.c_str()));
    if (writeHeader && writeIndex) {
        std::string crai, bai;
        CramIndexHelper::choosePaths(currentPath, opts_.hasIndexFile ? opts_.indexFile.c_str() : nullptr, crai, bai);
    }
    errno = 0;
    out_ = IOHandle::open(currentPath.c_str(), "w");
    if (!out_)
        throw RuntimeError(format_error("Failed to open file %s, %s\n", currentPath.c_str(), strerror(errno)));
    pos_ = counter_ = 0;
    entries_.clear();
    strand_.reset();
    streamCount_ = 0;
    learn_ = encoder_->learningRecords();
    // A non-null part_ marks a part: finishOldest then writes container bodies only, and doneBam
    // hands the collected containers over instead of writing an end marker and an index.
    part_.reset(writeHeader ? nullptr : new CramData());
    // Differs from -1, the contig of unplaced records, so that such a record also counts as a
    // change when it comes first.
    lastTid_ = -2;
    if (writeHeader) {
        const int major = opts_.encode.major;
        std::vector<uint8_t> bytes = CramContainer::fileDefinition(major, opts_.encode.minor, currentPath);
        const std::vector<uint8_t> hc = CramContainer::headerContainer(major, text);
        bytes.insert(bytes.end(), hc.begin(), hc.end());
        errno = 0;
        // A short write may leave errno at 0, and EIO is reported then.
        if (out_->write(bytes.data(), bytes.size()) != (ssize_t)bytes.size())
            throw RuntimeError(format_error("Failed to write to %s: %s\n", currentPath.c_str(),
                                            strerror(errno ? errno : EIO)));
        pos_ = (int64_t)bytes.size();
    }
}

void CramWriter::setThreads(thread_coop* pool) {
    // Batches in flight were submitted to the old pool and are waited for through it.
    drain();
    pool_ = pool && pool->threadCount() > 0 ? pool : nullptr;
}

int CramWriter::write(bam1_t* b) {
    if (!out_) return fail(8, "usage error");
    // The length includes the terminating zero byte, so a length of 1 is an empty name.
    if (b->core.l_qname < 2) return fail(64, "output empty query name");
    if (b->core.tid != lastTid_) {
        // Unless slices may mix contigs, a batch ends where the contig changes. The stream itself
        // goes on, since this flush does not finish it.
        if (!opts_.encode.multiRef && flush() < 0) return -1;
        lastTid_ = b->core.tid;
    }
    if (!current_) {
        current_.reset(new Batch());
        // Sized by the largest batch so far, to spare repeated growth.
        current_->pos.reserve(lastCount_);
        if (pool_) {
            current_->bytes.reserve(lastBytes_);
            current_->recs.reserve(lastCount_);
        }
    }
    Batch& t = *current_;
    const bam1_core_t& c = b->core;
    CramCodec::Record r;
    r.tid = c.tid;
    r.pos = c.pos;
    r.bin = c.bin;
    r.mapq = c.qual;
    r.flag = c.flag;
    r.nCigar = c.n_cigar;
    r.lSeq = c.l_qseq;
    r.mtid = c.mtid;
    r.mpos = c.mpos;
    r.isize = c.isize;
    r.lName = c.l_qname;
    r.lRest = b->data_len - c.l_qname;
    if (pool_) {
        // Encoding happens after this call returns, so the record's data is copied. The pointer
        // fields carry offsets until encode, because growing bytes can move its storage.
        r.name = (const uint8_t*)(uintptr_t)t.bytes.size();
        r.rest = (const uint8_t*)(uintptr_t)(t.bytes.size() + c.l_qname);
        t.bytes.insert(t.bytes.end(), b->data, b->data + b->data_len);
        t.recs.push_back(r);
    } else if (putNow(r, b) < 0) {
        return -1;
    }
    ++t.count;
    const int32_t end = c.tid >= 0 ? (int32_t)bam1_calc_end(b, bam1_cigar(b)) - 1 : c.pos;
    // The end is at least the start, so a record that covers no reference bases still gets a span
    // of 1.
    t.pos.push_back({c.tid, c.pos, end < c.pos ? c.pos : end});
    t.bases += c.l_qseq;
    // A full container the encoder closes itself; one cut by its bases only
    // when the stream ends there.
    const int64_t full = (int64_t)opts_.encode.readsPerSlice * opts_.encode.slicesPerContainer;
    // Counts across batches, unlike count. With learn_ at 1000, the flushes below come after
    // records 1000 and 2000 of the stream.
    ++streamCount_;
    // So are the short containers a stream starts with.
    if (learn_ > 0 && (streamCount_ == learn_ || streamCount_ == 2 * learn_)) return flush();
    if ((int64_t)t.count >= full) return flush();
    if (t.bases >= opts_.basesPerContainer) return flush(true);
    return 0;
}

// Without a pool the batch is encoded on this thread anyway: its records go
// into the stream as they come, in the same order, without a copy.
int CramWriter::putNow(CramCodec::Record& r, const bam1_t* b) {
    if (!strand_) strand_ = std::make_shared<Strand>();
    Strand& w = *strand_;
    std::string why;
    if (!w.failed && !w.stream) w.stream.reset(encoder_->openStream(r.tid, why));
    r.name = b->data;
    r.rest = b->data + r.lName;
    if (w.failed || !w.stream || w.stream->put(r, why) < 0) {
        // The failure is kept in the strand, so later records are refused as well rather than put
        // into a new stream.
        w.failed = true;
        w.stream.reset();
        return fail(512, "Failed to encode container: " + (why.empty() ? std::string("an earlier container failed") : why));
    }
    return 0;
}

int CramWriter::flush(bool finish) {
    if (!current_ || current_->count == 0) {
        // Nothing new, but the stream may hold an open container.
        if (!finish || !strand_) return 0;
        // An empty batch carries the finish request, so the open container comes out in its proper
        // place in pending_.
        current_.reset(new Batch());
    }
    std::unique_ptr<Batch> b = std::move(current_);
    lastBytes_ = std::max(lastBytes_, b->bytes.size());
    lastCount_ = std::max(lastCount_, b->count);
    if (!strand_) strand_ = std::make_shared<Strand>();
    b->finish = finish;
    b->strand = strand_;
    b->encoder = encoder_.get();
    b->major = opts_.encode.major;
    std::shared_ptr<Strand> st = strand_;
    if (finish) {
        // The next batch gets a strand of its own and can be encoded while this one is still
        // running. The learning count starts again with it.
        strand_.reset();
        streamCount_ = 0;
    }
    Batch* raw = b.get();
    b->done = b->promise.get_future();
    // The order of pending_ is the order in the file, whichever strand finishes first.
    pending_.push_back(std::move(b));
    if (!pool_) {
        raw->encode();
        raw->promise.set_value();
        return finishOldest();
    }
    {
        // The batch is queued before its task is submitted, since a task that ran earlier would
        // find nothing and return.
        std::lock_guard<std::mutex> lock(st->mutex);
        st->queue.push_back(raw);
    }
    // A task per batch: whichever thread comes first runs the queue (the
    // writer's own thread too, while it waits); the others return at once.
    // The task keeps the strand; it touches batches only while queued.
    thread_coop::submit(pool_, [st] { st->run(); });
    // Limits how many batches are held in memory: past the window, the caller waits for the oldest
    // and writes it.
    while ((int)pending_.size() > windowFor(pool_->threadCount()))
        if (finishOldest() < 0) return -1;
    return 0;
}

// Waits for the oldest container in flight and writes it.
int CramWriter::finishOldest() {
    // Callers make sure that pending_ is not empty.
    std::unique_ptr<Batch> b = std::move(pending_.front());
    pending_.pop_front();
    if (b->done.valid()) {
        // Its own stream first: other tasks could keep this thread long.
        const std::shared_ptr<Strand> st = b->strand;
        // While it waits, this thread runs the batch's own strand or helps the pool, so work goes
        // on even when the workers are busy. It sleeps briefly only when there was nothing to run.
        while (b->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (st && st->run()) continue;
            if (!pool_ || !pool_->helpOne()) b->done.wait_for(std::chrono::milliseconds(1));
        }
        b->done.get();
    }
    if (b->result < 0) return fail(512, "Failed to encode container: " + b->why);
    for (CramContainerData& c : b->containers) {
        errno = 0;
        const int r = part_ ? CramContainer::writeBody(out_, pos_, c)
                            : CramContainer::write(out_, pos_, counter_, opts_.encode.major, c, nullptr, entries_);
        if (r < 0) return errno ? fail(errno, strerror(errno)) : fail(256, "Failed to flush container");
        // The container is moved out only after its body has been written, and keeps what
        // ParallelCramWriter::add needs to join it later.
        if (part_) part_->containers.push_back(std::move(c));
    }
    return 0;
}

void CramWriter::drain() {
    int r = 0;
    // Goes on after a failure, so that no queued batch is left behind, and throws once at the end.
    while (!pending_.empty())
        if (finishOldest() < 0) r = -1;
    if (r < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s\n", currentPath.c_str(), errText.c_str()));
}

int CramWriter::doneBam() {
    if (!out_) return 0;
    int r = flush(true);
    // Batches in flight are waited for even when the flush failed, because tasks may still use
    // them.
    while (!pending_.empty())
        if (finishOldest() < 0) r = -1;
    if (r < 0) {
        closeOutput();
        return -1;
    }
    if (!part_) {
        const std::vector<uint8_t> eof = CramContainer::eofContainer(opts_.encode.major);
        errno = 0;
        if (out_->write(eof.data(), eof.size()) != (ssize_t)eof.size()) {
            fail(errno ? errno : 256, errno ? strerror(errno) : "Failed to flush container");
            closeOutput();
            return -1;
        }
    }
    errno = 0;
    const int c = out_->close();
    delete out_;
    out_ = nullptr;
    if (c < 0) return fail(errno ? errno : 32, errno ? strerror(errno) : "cram write error");
    if (part_) {
        delete indexData;
        // Ownership passes to indexData, and any earlier data there is deleted first.
        indexData = part_.release();
        return 0;
    }
    if (writeIndex) {
        try {
            // The index is written only once the file has been closed without an error.
            writeCramIndex(currentPath, nRef_, opts_, entries_);
        } catch (Exception& e) {
            return fail(32, e.what());
        }
    }
    entries_.clear();
    return 0;
}

// ---------------------------------------------------------------------------

ParallelCramWriter::ParallelCramWriter(const std::string& path_, FAHandle* reference,
                                       const std::map<std::string, std::string>& options_)
    : ParallelReadWriter(path_, options_), reference_(reference), opts_(CramWriteOptions::parse(options_)) {}

ParallelCramWriter::~ParallelCramWriter() {
    try {
        close();
    } catch (Exception&) {
    }
    // After a failure close returns early and leaves the output open, so it is closed here.
    if (out_) {
        out_->close();
        delete out_;
        out_ = nullptr;
    }
    waitForFileRemovals();  // the parts it was handed, also after a failure
}

void ParallelCramWriter::open(bam_header_t* header) {
    if (!reference_ && !opts_.encode.noRef)
        throw InvalidArgument(format_error("CramWriter: cram output requires reference"));
    {
        std::string crai, bai;
        CramIndexHelper::choosePaths(path, opts_.hasIndexFile ? opts_.indexFile.c_str() : nullptr, crai, bai);
    }
    nRef_ = header ? header->n_targets : 0;
    const std::string text = cramOutputHeader(path, header, reference_, opts_.encode);
    // The parts' encoders find the contigs earlier parts loaded.
    if (reference_ && !opts_.encode.noRef) refs_ = CramEncoder::keepReferences(text, reference_->path());
    errno = 0;
    out_ = IOHandle::open(path.c_str(), "w");
    if (!out_) {
        // Turns later calls of close into no-ops and reduces add to removing its part.
        failed_ = true;
        throw InvalidArgument(format_error("Failed to open file %s, %s\n", path.c_str(), strerror(errno)));
    }
    const int major = opts_.encode.major;
    std::vector<uint8_t> bytes = CramContainer::fileDefinition(major, opts_.encode.minor, path);
    const std::vector<uint8_t> hc = CramContainer::headerContainer(major, text);
    bytes.insert(bytes.end(), hc.begin(), hc.end());
    errno = 0;
    if (out_->write(bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        failed_ = true;
        throw RuntimeError(format_error("Failed to write to %s: %s\n", path.c_str(), strerror(errno ? errno : EIO)));
    }
    pos_ = (int64_t)bytes.size();
}

void ParallelCramWriter::add(Result* part) {
    // The cost of joining a part: its containers re-framed, blocks copied.
    static TimerStats* timer = TimerStats::lookup("ParallelCramWriter::add");
    ScopedTimer scoped(timer);
    std::unique_ptr<Result> owned(part);
    // A part is ours once handed over: removed whether it could be appended or not.
    struct Remove {
        // Refers to the string inside the part. As this object is declared after owned and before
        // in, the file handle goes first and the path still exists when it is used.
        const std::string& path;
        ~Remove() {
            if (!path.empty()) removeFileLater(path);
        }
    } remove{part->partPath};
    if (failed_ || !out_) return;
    CramData* data = dynamic_cast<CramData*>(part->data);
    if (!data || data->containers.empty()) return;
    errno = 0;
    std::unique_ptr<IOHandle> in(IOHandle::open(part->partPath.c_str(), "r"));
    if (!in) {
        failed_ = true;
        throw InvalidArgument(format_error("Failed to open file %s, %s\n", part->partPath.c_str(), strerror(errno)));
    }
    for (const CramContainerData& c : data->containers) {
        errno = 0;
        // Position, counter and entries are shared by the parts, so parts must be added in the
        // order their records should have in the file.
        if (CramContainer::write(out_, pos_, counter_, opts_.encode.major, c, in.get(), entries_) < 0) {
            failed_ = true;
            // Saved first, because closing the part can change errno.
            const int e = errno ? errno : EIO;
            in->close();
            throw InvalidArgument(format_error("Failed to merge tmp file %s, %s\n", part->partPath.c_str(), strerror(e)));
        }
    }
    in->close();
}

void ParallelCramWriter::close() {
    // A second call does nothing, since out_ is null after the first. After a failure the file
    // gets no end marker and no index.
    if (failed_ || !out_) return;
    // The output is complete and closed before any index names it.
    const std::vector<uint8_t> eof = CramContainer::eofContainer(opts_.encode.major);
    errno = 0;
    bool ok = out_->write(eof.data(), eof.size()) == (ssize_t)eof.size();
    // Kept because the close below resets errno; if the write failed, its error is the one
    // reported.
    int e = errno;
    errno = 0;
    const int c = out_->close();
    if (ok && c < 0) e = errno;
    ok = ok && c >= 0;
    delete out_;
    out_ = nullptr;
    if (!ok) {
        failed_ = true;
        throw RuntimeError(format_error("Failed to write to %s: %s\n", path.c_str(), strerror(e ? e : EIO)));
    }
    writeCramIndex(path, nRef_, opts_, entries_);
    entries_.clear();
    waitForFileRemovals();
}
