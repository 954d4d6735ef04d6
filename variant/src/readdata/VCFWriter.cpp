/*
 * Writes one VCF output while building its index, and joins pieces written elsewhere onto it.
 * Entries of directly written records pass through the cache, which holds them back until
 * asynchronously compressed blocks have a file address. Shards come in through merge and copy,
 * which move bytes and translate offsets; whole indexed files take the same path once appendHeader
 * has compared their headers. The contig being built is held in current, so shards of one contig
 * must arrive one after another.
 */
#include "readdata/VCFWriter.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/LinearIndex.h"
#include "readdata/POSIXIOHandle.h"
#include "readdata/VCFHeader.h"

ERROR_FORMATS("%s: Failed to open output file %s\n", "%s: Failed to write vcf header to file %s, %s\n",
              "%s: Failed to close output file %s, %s\n", "%s: failed to save index for file %s\n",
              "%s: Failed to open temp file %s, %s\n", "%s: Incompatible temp file format\n",
              "%s: Failed to read from temp file, %s\n", "%s: Failed to write to file %s, %s\n",
              "%s: Failed to load index for file %s\n", "%s: Failed to open file %s\n",
              "%s: Inconsistent header in file %s\n");

namespace {

// Lines with this prefix are written but left out of the header digest, so files made by different
// command lines still compare equal.
const char kCommandLine[] = "##QuandrelCommandLine.";

const char* errText(IOHandle* h) { return h && h->error() ? h->strerror() : "I/O error"; }

struct Md5 {
    EVP_MD_CTX* ctx;
    Md5() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::array<unsigned char, 16> digest() {
        std::array<unsigned char, 16> d{};
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, d.data(), &n);
        return d;
    }
};

}  // namespace

// ---- results and the index cache ----

VCFWriter::Result::~Result() { delete ci; }

// Queueing starts only if the handle accepts the pool; otherwise add keeps taking offsets from
// tell.
void VCFWriter::AsyncIndexCache::enable(thread_coop* pool) {
    if (!output_) return;
    if (output_->set_async(pool, &AsyncIndexCache::onBlock, this, nullptr) > 0) {
        pool_ = pool;
        async_ = true;
    }
}

void VCFWriter::AsyncIndexCache::add(uint32_t start, uint32_t end) {
    if (!current_) return;
    if (!async_) {
        current_->add(start, end, output_->tell());
        return;
    }
    q_.push_back(Entry{start, end, output_->tell_virtual()});
}

// Completes the queued entries up to marker a, whose real offset is b. The queue is in write
// order, so the loop stops at the first later marker. With a = 1000 and b = 5000, an entry marked
// 990 becomes 4990.
void VCFWriter::AsyncIndexCache::onBlock(void* data, uint64_t a, uint64_t b) {
    AsyncIndexCache* c = static_cast<AsyncIndexCache*>(data);
    while (!c->q_.empty() && uint64_t(c->q_.front().marker) <= a) {
        const Entry& e = c->q_.front();
        // The block serial inside the marker becomes the block's address.
        if (c->current_) c->current_->add(e.start, e.end, off_t(e.marker + int64_t(b) - int64_t(a)));
        c->q_.pop_front();
    }
}

// onBlock discards entries while current_ is null, so this has to run before the current contig
// index is detached.
void VCFWriter::AsyncIndexCache::flush() {
    if (q_.empty()) return;
    if (output_) output_->tell();
    assert(q_.empty() && "q.empty()");
    q_.clear();
}

VCFWriter::RecordGuard::~RecordGuard() { w_->cache.add(start_, end_); }

ssize_t VCFWriter::RecordGuard::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = w_->output->vprintf(fmt, ap);
    va_end(ap);
    return r;
}

// ---- the writer ----

VCFWriter::VCFWriter(const char* label, const GenomeIndex::Param& p)
    : label(label ? label : ""), param(p), cache(output, current) {
    if (param.format.empty()) param.format = "vcf";
}

VCFWriter::~VCFWriter() {
    // Only after a failure is anything still held here; no index is saved.
    delete current;
    delete output;
    // A clone borrows the index from the writer that made it; opener is borrowed too and is not
    // deleted here.
    if (!isClone) delete index;
}

int64_t VCFWriter::position() { return output ? int64_t(output->tell()) : 0; }

void VCFWriter::throwWriteError() {
    throw RuntimeError(format_error("%s: Failed to write to file %s, %s\n", label.c_str(), path.c_str(),
                                    errText(output)));
}

void VCFWriter::checkOutput() {
    if (output && output->error()) throwWriteError();
}

void VCFWriter::open(const char* p) {
    // The cache refers to the output and current members themselves and so follows the new handle,
    // but asynchronous mode has to be enabled again after open.
    cache.reset();
    if (strcmp(p, "-") == 0) {
        assert(!isClone && "!is_clone");
        // A duplicate descriptor, so that closing it leaves the process's own standard output
        // open.
        output = new POSIXIOHandle(::dup(1), 1);
        if (output->error()) {
            delete output;
            output = nullptr;
            throw RuntimeError(format_error("%s: Failed to open output file %s\n", label.c_str(), p));
        }
        path = "-";
        if (!isClone) {
            delete index;
            index = new LinearIndex(param);
        }
        return;
    }
    output = opener ? opener->create(p, "w") : IOHandle::open_maybe_bgzf(p, "w");
    if (!output) throw RuntimeError(format_error("%s: Failed to open output file %s\n", label.c_str(), p));
    path = p;
    if (!isClone) {
        delete index;
        // The output's own name decides the index kind; stale index files of
        // an earlier run are removed so that no reader picks them up.
        index = GenomeIndex::createForOutput(p, param);
    }
}

void VCFWriter::writeHeader(VCFHeader* header) {
    header->write(output);
    if (output->error())
        throw RuntimeError(format_error("%s: Failed to write vcf header to file %s, %s\n", label.c_str(),
                                        path.c_str(), errText(output)));
    // The index learns the contig lengths (a long contig needs CSI binning).
    if (!isClone && index && index->total() == 0 && index->contigs().empty()) {
        std::map<std::string, std::vector<Contig>> groups = header->getContigs();
        if (groups.size() == 1) index->setContigs(groups.begin()->second);
    }
}

void VCFWriter::setThreadCoop(thread_coop* pool) { cache.enable(pool); }

void VCFWriter::startContig(const char* name) {
    current = index->newContigIndex(name);
    // Index entries carry the offset after their record, so the beginning of the first record has
    // to be noted here.
    current->setStart(position());
}

// The flush comes first because queued entries still belong to this contig. Clearing current makes
// a second call do nothing.
void VCFWriter::finishContig() {
    cache.flush();
    if (!current) return;
    GenomeIndex::ContigIndex* ci = current;
    current = nullptr;
    if (ci->count > 0 || param.noOptimize) {
        ci->done();
        index->addContigIndex(ci);
    } else {
        delete ci;
    }
}

void VCFWriter::beginContig(const char* contig) {
    delete current;
    current = nullptr;
    startContig(contig);
}

// Unlike finishContig, this keeps an index without records: merge needs its name to move on to the
// next contig. Ownership passes to result, whose earlier index is deleted.
void VCFWriter::endContig(Result* result) {
    cache.flush();
    if (!current) return;
    current->done();
    delete result->ci;
    result->ci = current;
    current = nullptr;
}

// The order matters: the last contig is registered while the output still has a position, the
// queue is drained, and the error state is read before closing. The index is saved after the
// output has closed without error; standard output gets no index file. On failure the handle is
// released and its pointer cleared before the throw, so the destructor does not free it twice.
void VCFWriter::close() {
    if (output) {
        if (!isClone) merge(static_cast<Result*>(nullptr), nullptr);
        cache.flush();
        int err = output->error();
        int r = output->close();
        if (r < 0 || err) {
            std::string text = format_error("%s: Failed to close output file %s, %s\n", label.c_str(),
                                            path.c_str(), errText(output));
            delete output;
            output = nullptr;
            if (!isClone) {
                delete index;
                index = nullptr;
            }
            throw RuntimeError(text);
        }
        delete output;
        output = nullptr;
    }
    cache.reset();
    if (!isClone && index) {
        bool ok = path == "-" || index->save(path.c_str());
        delete index;
        index = nullptr;
        if (!ok) throw RuntimeError(format_error("%s: failed to save index for file %s\n", label.c_str(), path.c_str()));
    }
}

// The clone keeps plain pointers to this writer's handle and index. Make it after open, and do not
// use it once close or merge(path) has deleted or replaced them.
VCFWriter* VCFWriter::clone() {
    VCFWriter* w = new VCFWriter(label.c_str(), param);
    w->isClone = true;
    w->opener = output;
    w->index = index;
    return w;
}

void VCFWriter::copy(IOHandle* tmp, GenomeIndex::ContigIndex* tci) {
    cache.flush();
    // Where the first copied byte will land, needed when the copy reports no block map. If the
    // shard's range starts at 100 and the output stands at 5000, the map becomes {100: 5000}.
    int64_t before = position();
    BlockMap map;
    int r = output->copy(tmp, tci->startOffset, tci->endOffset, map);
    if (r == -1) throw RuntimeError(format_error("%s: Incompatible temp file format\n", label.c_str()));
    if (r == -2)
        throw RuntimeError(format_error("%s: Failed to read from temp file, %s\n", label.c_str(), errText(tmp)));
    if (r < 0) throwWriteError();
    // A byte copy fills no map: the range landed where the output stood.
    if (map.empty()) map[tci->startOffset] = before;
    current->add(*tci, map);
}

// A matching contig name appends to current; a different one finishes it and starts the next, so
// shards chr1, chr1, chr2 use two contig indexes. A shard with no records still switches the
// contig but copies nothing, so tmp may be null for it.
void VCFWriter::merge(Result* result, IOHandle* tmp) {
    GenomeIndex::ContigIndex* tci = result ? result->ci : nullptr;
    if (current && tci && current->name == tci->name) {
        if (tci->count > 0) copy(tmp, tci);
        return;
    }
    finishContig();
    if (!tci) return;
    startContig(tci->name.c_str());
    if (tci->count > 0) copy(tmp, tci);
}

void VCFWriter::mergeTempFile(Result* result, const char* p) {
    if (!p || !*p) {
        // A shard that wrote nothing made no file: only its contig moves on.
        if (result && result->ci && result->ci->count > 0)
            throw RuntimeError(format_error("%s: Failed to open temp file %s, %s\n", label.c_str(), "(none)",
                                            "records without a file"));
        merge(result, nullptr);
        return;
    }
    std::unique_ptr<IOHandle> h(output->create(p, "r"));
    if (!h)
        throw RuntimeError(format_error("%s: Failed to open temp file %s, %s\n", label.c_str(), p, strerror(errno)));
    merge(result, h.get());
}

int64_t VCFWriter::appendHeader(IOHandle* in, const char* file, bool writeLines, bool fgqbEnds) {
    Md5 md5;
    char* buf = nullptr;
    size_t cap = 0;
    // getline has to consume the first line that is not a header to recognise it, so the position
    // is noted after each accepted line and not at the end of the loop.
    int64_t after = in->tell();
    for (;;) {
        ssize_t n = IOHandle::getline(in, &buf, &cap, '\n');
        if (n <= 0 || buf[0] != '#') break;
        if (fgqbEnds && n >= 6 && memcmp(buf, "#FGQB\t", 6) == 0) break;
        if (writeLines) output->write(buf, size_t(n));
        if (strncmp(buf, kCommandLine, sizeof(kCommandLine) - 1) != 0) md5.update(buf, size_t(n));
        after = in->tell();
    }
    free(buf);
    std::array<unsigned char, 16> d = md5.digest();
    if (headerDigests.empty())
        headerDigests.push_back(d);
    else if (headerDigests.front() != d)
        throw RuntimeError(format_error("%s: Inconsistent header in file %s\n", label.c_str(), file));
    if (writeLines) checkOutput();
    return after;
}

namespace {

// Hands a borrowed contig index to merge() without giving it away.
struct BorrowedResult : VCFWriter::Result {
    explicit BorrowedResult(GenomeIndex::ContigIndex* c) { ci = c; }
    // Runs before the base destructor, which deletes ci and here finds null.
    ~BorrowedResult() override { ci = nullptr; }
};

}  // namespace

// The position at entry decides whether this file supplies the output's header. An input whose
// index total is 0 is passed over before it is opened. The last contig stays open on return, so a
// following file that starts with it continues its index.
void VCFWriter::merge(const char* p) {
    int64_t pos = position();
    std::unique_ptr<GenomeIndex> h(index->clone());
    if (!h->load(p)) throw RuntimeError(format_error("%s: Failed to load index for file %s\n", label.c_str(), p));
    if (h->total() == 0) return;
    if (index->total() == 0) {
        delete index;
        index = h->clone();
    }
    std::unique_ptr<IOHandle> in(output->create(p, "r"));
    if (!in) throw RuntimeError(format_error("%s: Failed to open file %s\n", label.c_str(), p));
    int64_t body = appendHeader(in.get(), p, pos == 0, false);
    // appendHeader may have read one line past the header, so the handle is set back to the end of
    // the header.
    in->seek(body, 0);
    std::vector<std::string> names;
    for (const Contig& c : h->contigs()) names.emplace_back(c.name);
    for (const std::string& name : names) {
        GenomeIndex::ContigIndex* ci = h->getContigIndex(name.c_str());
        if (!ci) continue;
        if (ci->count > 0) {
            BorrowedResult r(ci);
            merge(&r, in.get());
        }
        h->releaseContigIndex(ci);
    }
}
