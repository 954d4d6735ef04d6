#include "readdata/BAMHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "readdata/BAMImpl.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/CRAMImpl.h"
#include "readdata/CramIndex.h"
#include "readdata/CramRef.h"
#include "readdata/POSIXIOHandle.h"
#include "readdata/SeekHints.h"

ERROR_FORMATS("Failed to open %s: %s\n", "Failed to read %s: %s\n", "cram input needs reference",
              "Failed to find index file for %s; create it with \"samtools index %s\"\n",
              "index %s does not match %s (%s); rebuild it with samtools index %s\n");

namespace {

Logger logger("BAMHandle");
// Start-up switch: print the counters of every handle when it is deleted.
const bool g_dumpStats = getenv("BAMCACHE_DUMPSTAT") != nullptr;
std::mutex g_statsMutex;

// End of a record on the reference for region tests: one base for unmapped
// records and records that cover no reference. The CIGAR end it walks is
// kept in the record, so readers of the record need not walk it again.
inline int64_t regionEnd(bam1_t* b) {
    int64_t pos = b->core.pos;
    if ((b->core.flag & BAM_FUNMAP) || b->core.n_cigar == 0) return pos + 1;
    int64_t end = pos;
    // The CIGAR follows the name and need not be 4-byte aligned.
    const unsigned char* cigar = (const unsigned char*)bam1_cigar(b);
    for (int i = 0; i < b->core.n_cigar; ++i) {
        uint32_t w;
        memcpy(&w, cigar + 4 * i, sizeof w);
        // M D N = X consume the reference.
        if ((0x18d >> (w & 0xf)) & 1) end += w >> 4;
    }
    if (end <= pos) return pos + 1;
    if (end <= INT32_MAX) b->end = (int32_t)end;
    return end;
}

}  // namespace

BAMHandle::BAMHandle(const char* path, const char* format)
    : path_(path ? path : ""), format_(format ? format : ""), header_(nullptr), index_(nullptr),
      ownIndex_(false), reference_(nullptr), io_(nullptr), err_(0), statsOut_(&stats_) {}

BAMHandle::BAMHandle(IOHandle* io, const char* path, const char* format) : BAMHandle(path, format) { io_ = io; }

BAMHandle::~BAMHandle() {
    if (ownIndex_) delete index_;
    index_ = nullptr;
    if (statsOut_ != &stats_) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        statsOut_->fetches += stats_.fetches;
        statsOut_->seeks += stats_.seeks;
        statsOut_->blockChanges += stats_.blockChanges;
        statsOut_->records += stats_.records;
    } else if (g_dumpStats) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        logger.info("%s: %lld fetches, %lld seeks, %lld block changes, %lld records", path_.c_str(),
                    (long long)stats_.fetches, (long long)stats_.seeks, (long long)stats_.blockChanges,
                    (long long)stats_.records);
    }
}

void BAMHandle::setIndex(BamIndexBase* index) {
    if (ownIndex_ && index_ != index) delete index_;
    index_ = index;
    ownIndex_ = index != nullptr;
}

int64_t BAMHandle::noCoorCount() const { return index_ ? index_->recordCount() : 0; }

void BAMHandle::setError(int code, const char* text) {
    err_ = code;
    errText_ = text ? text : "";
}

void BAMHandle::shareFrom(BAMHandle* parent) {
    header_ = parent->header_;
    index_ = parent->index_;
    ownIndex_ = false;
    reference_ = parent->reference_;
    statsOut_ = parent->statsOut_;
}

void BAMHandle::releaseReference(FAHandle* reference) { CramRef::drop(reference); }

// Whether a failure at an offset taken from the index is the index's fault:
// no BGZF block starts at its address, or the block there is sound. A block
// header over data that fails to inflate is damage in the file itself.
static bool indexOffsetIsWrong(const std::string& path, uint64_t voffset) {
    IOHandle* raw = IOHandle::open(path.c_str(), "r");
    if (!raw) return false;
    unsigned char h[18] = {0};
    ssize_t got = raw->seek((off_t)(voffset >> 16), 0) < 0 ? -1 : raw->read(h, sizeof(h));
    delete raw;
    const bool header = got == (ssize_t)sizeof(h) && h[0] == 31 && h[1] == 139 && h[2] == 8 && h[3] == 4 &&
                        h[12] == 'B' && h[13] == 'C';
    if (!header) return true;
    BGZFHandle z(IOHandle::open(path.c_str(), "r"));
    return z.seek((off_t)(voffset >> 16 << 16), 0) >= 0;
}

static RuntimeError indexMismatch(const std::string& index, const std::string& bam, const std::string& why) {
    return RuntimeError(format_error("index %s does not match %s (%s); rebuild it with samtools index %s\n",
                                     index.c_str(), bam.c_str(), why.c_str(), bam.c_str()));
}

// An index from an earlier state of the file (reads added after it was
// built) or from another file makes region reads skip records without a
// word. What one seek can show is checked here: the index may name no more
// contigs than the header, and its last indexed record must end where the
// records it does not cover (those without coordinates) begin.
static void checkIndexMatches(BAMImpl* h, const BamIndex& index) {
    const std::string& bam = h->path();
    const std::string& bai = index.path();
    struct stat sb, si;
    if (stat(bam.c_str(), &sb) == 0 && stat(bai.c_str(), &si) == 0 && si.st_mtime < sb.st_mtime)
        logger.warn("The index file is older than the data file: %s (for %s)", bai.c_str(), bam.c_str());
    const int nTargets = h->header() ? h->header()->n_targets : 0;
    if (index.nRef() > nTargets)
        throw indexMismatch(bai, bam, "the index has " + std::to_string(index.nRef()) + " contigs, the file " +
                                          std::to_string(nTargets));
    bool exact = false;
    uint64_t last = index.getNoCoorOffset(exact);
    if (!exact) last = (uint64_t)h->firstRecordOffset();
    const int64_t size = IOHandle::file_size(bam.c_str());
    if (size >= 0 && (int64_t)(last >> 16) > size)
        throw indexMismatch(bai, bam, "its last indexed read lies past the end of the file");
    bam1_t* b = nullptr;
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> guard(nullptr, bam1_destroy);
    const int r = h->seek((int64_t)last) < 0 ? -1 : h->bam_read1(b);
    guard.reset(b);
    if (r < 0) {
        if (!indexOffsetIsWrong(bam, last))
            throw RuntimeError(format_error("Failed to read %s: %s\n", bam.c_str(), h->errorText()));
        throw indexMismatch(bai, bam, "no record starts where its last indexed read ends");
    }
    if (r > 0 && b->core.tid >= 0) {
        const char* contig = b->core.tid < nTargets ? h->header()->target_name[b->core.tid] : "?";
        throw indexMismatch(bai, bam, std::string("the file has reads on ") + contig +
                                          " past the last indexed read, starting with " + bam1_qname(b));
    }
    // Block 0 is read again only by a reader that reads on from there.
    h->rewindToFirstRecord();
}

static BAMHandle* openBam(BAMImpl* raw, int withIndex) {
    std::unique_ptr<BAMImpl> h(raw);
    h->open("r");
    if (h->readHeader() < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", h->path().c_str(), h->errorText()));
    if (withIndex) {
        std::unique_ptr<BamIndex> index(new BamIndex(h->path(), "0"));
        index->load(h->path().c_str());
        checkIndexMatches(h.get(), *index);
        h->setIndex(index.release());
    }
    return h.release();
}

static BAMHandle* openCram(CRAMImpl* raw, FAHandle* reference, int withIndex) {
    std::unique_ptr<CRAMImpl> h(raw);
    if (withIndex && !reference) throw InvalidArgument(format_error("cram input needs reference"));
    h->open("r");
    if (h->readHeader() < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", h->path().c_str(), h->errorText()));
    h->setReference(reference);
    if (withIndex) h->setIndex(new CramIndex(h->path()));
    return h.release();
}

BAMHandle* BAMHandle::create(const char* path, FAHandle* reference, int withIndex) {
    std::unique_ptr<IOHandle> io(IOHandle::open(path, "r"));
    if (!io) throw RuntimeError(format_error("Failed to open %s: %s\n", path, strerror(errno)));
    char magic[4];
    size_t got = 0;
    while (got < sizeof(magic)) {
        ssize_t n = io->read(magic + got, sizeof(magic) - got);
        if (n <= 0) break;
        got += n;
    }
    const bool cram = got == 4 && memcmp(magic, "CRAM", 4) == 0;
    // A remote BAM is read on from the stream its magic came from: a
    // connection and a buffer's request fewer. A local file costs less to
    // open again than to read on through the small buffer the magic filled;
    // a short or failed read opens anew, so that the header read meets it.
    const bool reuse = !cram && got == 4 && io->error() == 0 && !dynamic_cast<POSIXIOHandle*>(io.get()) &&
                       io->seek(0, 0) == 0;
    if (!reuse) {
        io->close();
        io.reset();
    }
    if (cram) return openCram(new CRAMImpl(path), reference, withIndex);
    BAMHandle* h = openBam(reuse ? new BAMImpl(io.release(), path) : new BAMImpl(path), withIndex);
    h->setReference(reference);
    return h;
}

BAMHandle* BAMHandle::create(IOHandle* io, const char* path, const char* format, FAHandle* reference,
                             int withIndex) {
    if (format && strcasecmp(format, "CRAM") == 0) return openCram(new CRAMImpl(io, path), reference, withIndex);
    BAMHandle* h = openBam(new BAMImpl(io, path), withIndex);
    h->setReference(reference);
    return h;
}

// ---------------------------------------------------------------------------

BAMHandle::FetchState::FetchState(BAMHandle* h)
    : handle(h), current(nullptr), last(nullptr), hasLast(false), tid(-1), begin(0), end(0), chunk(0),
      active(false), started(false), readOn(false), canContinue(false), afterSeek(false) {}

BAMHandle::FetchState::~FetchState() {
    if (current) bam1_destroy(current);
    if (last) bam1_destroy(last);
}

// Offsets come from the index: a sound file has a record at each of them.
RuntimeError BAMHandle::FetchState::indexMismatchAt(uint64_t voffset, const char* what) const {
    if (!indexOffsetIsWrong(handle->path_, voffset))
        return RuntimeError(format_error("Failed to read %s: %s\n", handle->path_.c_str(), "corrupted or truncated"));
    char why[200];
    snprintf(why, sizeof(why), "%s at its offset %llu:%llu", what, (unsigned long long)(voffset >> 16),
             (unsigned long long)(voffset & 0xffff));
    const std::string index = handle->index_ ? handle->index_->path() : handle->path_ + handle->indexSuffix();
    return indexMismatch(index, handle->path_, why);
}

void BAMHandle::FetchState::seek(uint64_t voffset) {
    int64_t before = handle->tell();
    ++handle->stats_.seeks;
    if (handle->seek((int64_t)voffset) < 0) throw indexMismatchAt(voffset, "no data block");
    seekedTo = voffset;
    if ((before >> 16) != (int64_t)(voffset >> 16)) ++handle->stats_.blockChanges;
    afterSeek = true;
}

void BAMHandle::FetchState::fetch(int t, uint32_t b, uint32_t e) {
    ++handle->stats_.fetches;
    dropBefore = -1;
    dropEndingBy = INT64_MIN;
    endRegion();
    noteFirst = false;
    chunks.clear();
    chunk = 0;
    if (t < 0) {
        // Batches of unplaced records read on from where the last one stopped.
        if (!started || tid >= 0) {
            if (handle->seekNoCoor() < 0)
                throw RuntimeError(
                    format_error("Failed to read %s: %s\n", handle->path_.c_str(), "corrupted or truncated"));
            hasLast = false;
        }
        tid = -1;
        begin = end = 0;
        started = active = readOn = true;
        return;
    }
    if (started && canContinue && t == tid && b == end) {
        begin = b;
        end = e;
        active = readOn = true;
        canContinue = false;
        if (atChunksEnd && handle->isBAM() && handle->index_) continueByIndex();
        return;
    }
    atChunksEnd = false;
    skipBefore = started && soughtOnward && t == tid && b == end ? (int64_t)b : -1;
    soughtOnward = skipBefore >= 0;
    tid = t;
    begin = b;
    end = e;
    started = true;
    hasLast = false;
    readOn = false;
    canContinue = false;
    if (!handle->index_)
        throw RuntimeError(format_error("Failed to find index file for %s; create it with \"samtools index %s\"\n",
                                        handle->path_.c_str(), handle->path_.c_str()));
    handle->index_->query(t, b, e, chunks);
    noteFirst = false;
    if (SeekHints* hints = handle->isBAM() ? SeekHints::shared() : nullptr) {
        hintFile = handle->hintFile();
        if (hintFile) {
            // Nothing that reaches b lies before the hint: the chunks start
            // there at the earliest, as they do at the index's own bound.
            const uint64_t at = hints->lookup(hintFile, t, b);
            size_t k = 0;
            while (k < chunks.size() && chunks[k].second <= at) ++k;
            chunks.erase(chunks.begin(), chunks.begin() + k);
            if (!chunks.empty() && chunks[0].first < at) chunks[0].first = at;
            hinting = noteFirst = true;
            seenEnd = b;
            lastFrom = -1;
        }
    }
    active = !chunks.empty();
    if (seam) {
        seam = false;
        handle->keepSeam(false);
    }
    if (active) {
        // A region past a contig's first base: what lies before its first
        // record, the worker on the region before reads at its end. At a
        // later contig's start, that worker reads on to the first record.
        if ((b > 0 || t > 0) && handle->isBAM()) {
            seam = true;
            handle->keepSeam(true);
        }
        seek(chunks[0].first);
    }
}

// The last region stopped at its chunks' end, which may lie far behind the
// next region's records (a shard past a deep pile stops in the pile and read
// on through the rest of it). Every record of the region at or past the
// reader's offset lies in its bins' chunks from there; what comes before was
// read already, so nothing is lost to a linear index that ends short.
void BAMHandle::FetchState::continueByIndex() {
    const uint64_t at = (uint64_t)handle->tell();
    chunks.clear();
    chunk = 0;
    if (handle->index_->queryFrom(tid, begin, end, at, chunks) < 0) {
        chunks.clear();
        return;
    }
    atChunksEnd = false;
    readOn = false;
    if (chunks.empty()) {
        active = false;
        canContinue = atChunksEnd = true;
        return;
    }
    if (chunks[0].first > at) {
        seek(chunks[0].first);
        soughtOnward = true;
    }
}

bool BAMHandle::FetchState::readOne(bam1_t*& b) {
    int r = handle->bam_read1(b);
    if (r < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", handle->path_.c_str(), handle->errorText()));
    return r > 0;
}

bam1_t* BAMHandle::FetchState::next() {
    for (;;) {
        if (!active) return nullptr;
        bool firstAfterSeek = false;
        if (hasLast) {
            std::swap(current, last);
            hasLast = false;
        } else {
            if (!readOn) {
                uint64_t at = (uint64_t)handle->tell();
                while (chunk < chunks.size() && at >= chunks[chunk].second) {
                    if (++chunk < chunks.size() && chunks[chunk].first > at) {
                        seek(chunks[chunk].first);
                        at = chunks[chunk].first;
                    }
                }
                if (chunk >= chunks.size()) {
                    endRegion();
                    active = false;
                    // Records between the last chunk and the next region's
                    // start are all read on, so an adjacent region may continue.
                    canContinue = atChunksEnd = true;
                    return nullptr;
                }
            }
            firstAfterSeek = afterSeek;
            afterSeek = false;
            // Records read through on the way to the region cost most of a
            // walk over small intervals far apart; the chunk's end is
            // checked again before each record, as reading would.
            if (!firstAfterSeek && tid >= 0 &&
                handle->passRecords(*this, readOn ? UINT64_MAX : chunks[chunk].second) > 0)
                continue;
            // A CRAM slice may start with records of an earlier contig, which
            // the CRAM reader passes over itself.
            if (hinting) currentAt = (uint64_t)handle->tell();
            if (firstAfterSeek && tid >= 0 && handle->isBAM()) {
                int r = handle->bam_read1(current);
                // A chunk starts at a record of its own contig.
                if (r < 0) throw indexMismatchAt(seekedTo, handle->errorText());
                if (r == 0 || current->core.tid != tid) throw indexMismatchAt(seekedTo, "no read of the contig");
            } else if (!readOne(current)) {
                endRegion();
                active = false;
                canContinue = true;
                return nullptr;
            }
        }
        const bam1_core_t& c = current->core;
        if (seam && (c.tid != tid || c.pos >= (int64_t)begin + (begin > 0 ? seamReach : 0))) {
            seam = false;
            handle->keepSeam(false);
        }
        if (tid < 0) {
            if (c.tid >= 0) continue;  // placed records ahead of the unplaced ones
            return current;
        }
        bool past;
        if (c.tid == tid)
            past = c.pos >= 0 && (uint32_t)c.pos >= end;
        else if (c.tid >= 0 && c.tid < tid)
            continue;
        else
            past = true;
        if (past) {
            endRegion();
            std::swap(current, last);
            hasLast = true;
            active = false;
            // A seek may have jumped over records that belong to the next
            // region: only a record reached by reading on proves it did not.
            canContinue = !firstAfterSeek;
            return nullptr;
        }
        const int64_t reach = regionEnd(current);
        if (reach <= (int64_t)begin) continue;
        if (hinting) {
            if (noteFirst) {
                noteFirst = false;
                SeekHints::shared()->note(hintFile, tid, begin, currentAt);
            }
            // What reaches past every earlier record's end lies from here on.
            lastAt = currentAt;
            lastFrom = seenEnd;
            seenEnd = std::max(seenEnd, reach);
        }
        if (c.pos < skipBefore) continue;
        return current;
    }
}

void BAMHandle::FetchState::endRegion() {
    if (seam) {
        seam = false;
        handle->keepSeam(false);
    }
    if (!hinting) return;
    hinting = false;
    if (lastFrom >= 0)
        SeekHints::shared()->note(hintFile, tid, (uint32_t)std::min<int64_t>(lastFrom, UINT32_MAX), lastAt);
}

bool BAMHandle::FetchState::hintedPast(int t, uint32_t b) {
    SeekHints* hints = SeekHints::shared();
    if (!hints || !started || t != tid || !handle->isBAM()) return false;
    const uint64_t file = handle->hintFile();
    if (!file) return false;
    return hints->lookup(file, t, b) >> 16 > (uint64_t)handle->tell() >> 16;
}
