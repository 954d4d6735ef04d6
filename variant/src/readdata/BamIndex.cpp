/*
 * Finds, parses, queries, builds and writes BAI indexes, which map a region of a reference to
 * ranges of virtual offsets in a BAM file. A loaded index goes from file bytes through parse()
 * into one BaiRef per reference, which the query methods read. A new one is built by a
 * BamIndexHelper that gets records in coordinate order, keeps one open chunk and fills either the
 * index itself or arrays of its own, which merge() later joins. finish() must close the last
 * chunk, and the helper must be destroyed before done() saves, since its destructor hands over the
 * count of records without coordinates.
 */
#include "readdata/BamIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/bam1.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Read alignments are out of range for bam index. Skip generating %s\n",
              "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
              "Reads are not sorted: refID %d > refID %d\n",
              "Reads are not sorted: %u > %u on refID %d\n",
              "Failed to find index file %s.bai for %s; create it with \"samtools index %s\"\n",
              "Failed to open %s: %s\n", "Failed to read %s: %s\n", "Failed to write to %s: %s\n",
              "Read %s has refID %d outside the %d references of the index\n");

namespace {

// Start-up switches, read once.
const bool g_disableMaxBin = getenv("disable_bam_max_bin") != nullptr;
// The variable's presence is what counts: debug_bam_index=0 still turns print() on.
const bool g_dumpIndex = getenv("debug_bam_index") != nullptr;

// The smallest bins and the linear windows cover 1 << 14 = 16384 bases; five levels of eightfold
// growth lead to one bin over 1 << 29 bases.
constexpr binning::Scheme kBai(14, 5);

// Bounds-checked little-endian reader over the loaded file.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    // Once a read fails this stays false and makes every later has() and get() fail too, so a
    // caller may read several values and test ok once.
    bool ok = true;
    bool has(size_t n) const { return ok && (size_t)(end - p) >= n; }
    template <typename T> T get() {
        // Too few bytes yield a zero value and leave p where it is.
        if (!has(sizeof(T))) { ok = false; return T(); }
        T v = byteorder::get<T>(p);
        p += sizeof(T);
        return v;
    }
};

// Replaces out with the file's bytes. On failure it returns false with the reason in why; out may
// then hold the part read so far.
bool readWhole(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
    IOHandle* h = IOHandle::open(path.c_str(), "r");
    if (!h) {
        why = strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = h->read(buf, sizeof(buf));
        if (n < 0) {
            // The text is copied out before the handle it came from is closed and deleted.
            why = h->strerror();
            h->close();
            delete h;
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    h->close();
    delete h;
    return true;
}

// An empty file counts as existing; parse() then rejects it for its missing magic.
bool exists(const std::string& path) {
    int64_t n = IOHandle::file_size(path.c_str());
    return n >= 0;
}

}  // namespace

// A null p, or text that doesn't start with a number, gives param 0.
BamIndexBase::BamIndexBase(const std::string& path, const char* p)
    : state(0), builtHere(false), param(p ? (int)strtol(p, nullptr, 10) : 0), path_(path) {}

// For building: one empty BaiRef per reference, and none for a negative count.
BamIndex::BamIndex(const std::string& indexPath, int nRef)
    : BamIndexBase(indexPath, nullptr), nNoCoor(0), nNoCoorKnown(true), noCoorOffset(BaiRef::UNSET),
      refs_(nRef > 0 ? nRef : 0) {}

// For loading: refs_ stays empty until load() fills it, so queryChunks() finds nothing before
// that.
BamIndex::BamIndex(const std::string& indexPath, const char* param)
    : BamIndexBase(indexPath, param), nNoCoor(0), nNoCoorKnown(true), noCoorOffset(BaiRef::UNSET) {}

BamIndex::~BamIndex() {}

int BamIndex::reg2bin(int64_t beg, int64_t end) { return (int)kBai.reg2bin(beg, end); }

// The companion path wins when both candidates exist; the second try replaces the extension, so
// run/a.bam gives run/a.bai.
void BamIndex::load(const char* bamPath) {
    std::string first = companion_path(bamPath, ".bai");
    std::string chosen;
    if (exists(first)) {
        chosen = first;
    } else {
        std::string base(bamPath);
        size_t slash = base.rfind('/');
        size_t dot = base.rfind('.');
        // The dot must lie after the last slash, or a path such as dir.v1/reads would be cut
        // inside its directory name.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            std::string second = base.substr(0, dot) + ".bai";
            if (exists(second)) chosen = second;
        }
    }
    if (chosen.empty())
        throw RuntimeError(format_error(
            "Failed to find index file %s.bai for %s; create it with \"samtools index %s\"\n", bamPath,
            bamPath, bamPath));
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readWhole(chosen, bytes, why)) throw RuntimeError(format_error("Failed to open %s: %s\n", chosen.c_str(), why.c_str()));
    parse(bytes, chosen);
    // The path is taken over after parse() has succeeded, and clearing builtHere keeps done() from
    // writing back an index that was just loaded.
    path_ = chosen;
    builtHere = false;
}

// Each count is checked against the bytes left before memory is taken for it, so a damaged count
// can't cause a huge allocation. A throw midway leaves refs_ partly filled.
void BamIndex::parse(const std::vector<uint8_t>& bytes, const std::string& file) {
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    auto fail = [&]() {
        throw RuntimeError(format_error("Failed to read %s: %s\n", file.c_str(), "corrupted or truncated index"));
    };
    if (!r.has(4) || memcmp(r.p, "BAI\1", 4) != 0) fail();
    r.p += 4;
    int32_t nRef = r.get<int32_t>();
    // Every reference takes at least 8 bytes, so a huge count is damage.
    if (!r.ok || nRef < 0 || (size_t)nRef > (size_t)(r.end - r.p) / 8) fail();
    refs_.assign(nRef, BaiRef());
    for (int i = 0; i < nRef; ++i) {
        BaiRef& ref = refs_[i];
        int32_t nBin = r.get<int32_t>();
        // A bin takes at least 8 bytes, its number and its chunk count, so 100 bytes left allow at
        // most 12 bins.
        if (!r.ok || nBin < 0 || (size_t)nBin > (size_t)(r.end - r.p) / 8) fail();
        ref.bins.reserve(nBin);
        for (int j = 0; j < nBin; ++j) {
            uint32_t bin = r.get<uint32_t>();
            int32_t nChunk = r.get<int32_t>();
            // With 16 bytes per chunk known to be there, the reads of this bin's contents below
            // can't run out.
            if (!r.ok || nChunk < 0 || !r.has((size_t)nChunk * 16)) fail();
            // This bin number is no real bin: its two chunk slots (32 bytes) hold the reference's
            // offset range and read counts. It is kept out of bins so that queries don't take the
            // counts for offsets.
            if (bin == MAX_BIN) {
                if (nChunk != 2) fail();
                ref.offBegin = r.get<uint64_t>();
                ref.offEnd = r.get<uint64_t>();
                ref.nMapped = r.get<uint64_t>();
                ref.nUnmapped = r.get<uint64_t>();
                ref.hasMeta = true;
                continue;
            }
            if (bin > MAX_BIN) fail();
            // A bin number that occurs twice in the file adds to the same list rather than
            // replacing it.
            std::vector<BaiChunk>& chunks = ref.bins[bin];
            for (int k = 0; k < nChunk; ++k) {
                BaiChunk c;
                c.begin = r.get<uint64_t>();
                c.end = r.get<uint64_t>();
                chunks.push_back(c);
            }
        }
        int32_t nIntv = r.get<int32_t>();
        if (!r.ok || nIntv < 0 || !r.has((size_t)nIntv * 8)) fail();
        ref.linear.resize(nIntv);
        for (uint64_t& v : ref.linear) v = r.get<uint64_t>();
    }
    nNoCoor = 0;
    // The trailing count is optional in the file; without it the count stays 0 and nNoCoorKnown
    // tells that from a real 0.
    nNoCoorKnown = r.has(8);
    if (nNoCoorKnown) nNoCoor = r.get<uint64_t>();
    // The file doesn't store this offset, so getNoCoorOffset() has to derive it from the chunk
    // ends.
    noCoorOffset = BaiRef::UNSET;
}

// Appends to out the ranges that may hold records overlapping the half-open region [begin, end)
// and returns how many it added. An unknown reference or an empty region adds none. A non-null
// from replaces the linear index as the lower bound.
int BamIndex::queryChunks(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& out,
                          const uint64_t* from) const {
    if (tid < 0 || tid >= (int)refs_.size()) return 0;
    // Clamping lets a caller pass a huge end for "to the end of the reference"; a begin past the
    // limit then makes the region empty.
    if (end > (uint32_t)MAX_POS) end = MAX_POS;
    if (begin >= end) return 0;
    const BaiRef& ref = refs_[tid];
    if (ref.bins.empty()) return 0;

    // Records overlapping the region start at or after the linear-index
    // offset of its first window.
    uint64_t minOff = from ? *from : 0;
    if (!from && !ref.linear.empty()) {
        // For begin 40000 this looks up window 40000 >> 14 = 2. An unset entry gives no bound, so
        // minOff stays 0.
        uint64_t v = binning::linearAt(ref.linear, 0, begin >> kBai.minShift);
        if (v != BaiRef::UNSET) minOff = v;
    }
    // Ranges from earlier calls may already be in out; joining and counting start from here.
    size_t first = out.size();
    // The callback gets a span of bin numbers, both ends included, whose bins can hold records
    // that overlap the region.
    kBai.reg2bins(begin, end, [&](int, uint32_t, uint32_t b, uint32_t e) {
        for (uint32_t k = b; k <= e; ++k) {
            auto it = ref.bins.find(k);
            if (it == ref.bins.end()) continue;
            // With minOff 500, a chunk 100-500 is dropped and a chunk 300-800 becomes 500-800. The
            // cut is sound because the linear index holds offsets at which records start.
            for (const BaiChunk& c : it->second)
                if (c.end > minOff) out.emplace_back(std::max(c.begin, minOff), c.end);
        }
    });
    // Chunks that meet in one block are joined: reading a few foreign
    // records is cheaper than a seek.
    binning::mergeChunks(out, 16, first);
    // Counted after joining, so it can be less than the number of chunks that matched.
    return (int)(out.size() - first);
}

// A negative tid asks for the records without coordinates: one range from where they start, or
// from 0 when that isn't known, with the largest offset as an open end.
int BamIndex::query(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) {
    if (tid < 0) {
        bool exact = false;
        uint64_t off = getNoCoorOffset(exact);
        if (!exact) off = 0;
        chunks.emplace_back(off, ~0ULL);
        return 1;
    }
    return queryChunks(tid, begin, end, chunks);
}

// Uses the offset recorded while building when there is one, else the largest end of the placed
// records. exact is false when the index has no placed records to judge by.
uint64_t BamIndex::getNoCoorOffset(bool& exact) const {
    if (noCoorOffset != BaiRef::UNSET) {
        exact = true;
        return noCoorOffset;
    }
    // The records without coordinates follow the last placed record, whose
    // end is the largest chunk end.
    uint64_t best = 0;
    bool found = false;
    for (const BaiRef& ref : refs_) {
        // offEnd already covers the reference's chunks, so they needn't be scanned.
        if (ref.hasMeta) {
            best = std::max(best, ref.offEnd);
            found = true;
            continue;
        }
        for (const auto& kv : ref.bins)
            for (const BaiChunk& c : kv.second) {
                best = std::max(best, c.end);
                found = true;
            }
    }
    exact = found;
    return found ? best : 0;
}

// A false result leaves both counts 0. It may also mean a reference without reads, since bi_add()
// sets hasMeta with the first record.
bool BamIndex::refCounts(int tid, uint64_t& mapped, uint64_t& unmapped) const {
    mapped = unmapped = 0;
    if (tid < 0 || tid >= (int)refs_.size() || !refs_[tid].hasMeta) return false;
    mapped = refs_[tid].nMapped;
    unmapped = refs_[tid].nUnmapped;
    return true;
}

// References without metadata add nothing, so for an index that lacks it the sum is too low.
int64_t BamIndex::recordCount() const {
    int64_t n = (int64_t)nNoCoor;
    for (const BaiRef& ref : refs_)
        if (ref.hasMeta) n += (int64_t)(ref.nMapped + ref.nUnmapped);
    return n;
}

void BamIndex::print(FILE* out) const {
    if (!g_dumpIndex || !out) return;
    fprintf(out, "index %s: %zu references, %llu without coordinates\n", path_.c_str(), refs_.size(),
            (unsigned long long)nNoCoor);
    for (size_t i = 0; i < refs_.size(); ++i) {
        const BaiRef& r = refs_[i];
        size_t nChunk = 0;
        for (const auto& kv : r.bins) nChunk += kv.second.size();
        fprintf(out, "ref %zu: %zu bins %zu chunks %zu windows mapped %llu unmapped %llu\n", i, r.bins.size(),
                nChunk, r.linear.size(), (unsigned long long)r.nMapped, (unsigned long long)r.nUnmapped);
    }
}

// Builds the whole file in memory and writes it in one call, in the layout parse() reads.
void BamIndex::save() {
    std::string s;
    s.append("BAI\1", 4);
    byteorder::append<int32_t>(s, (int32_t)refs_.size());
    std::vector<uint32_t> keys;
    for (const BaiRef& r : refs_) {
        keys.clear();
        for (const auto& kv : r.bins) keys.push_back(kv.first);
        // Sorting makes the bytes independent of the order in which the map yields its bins.
        std::sort(keys.begin(), keys.end());
        // The metadata entry counts as a bin; leaving it out would make a reader lose its place
        // after this reference.
        byteorder::append<int32_t>(s, (int32_t)(keys.size() + (r.hasMeta ? 1 : 0)));
        for (uint32_t k : keys) {
            const std::vector<BaiChunk>& chunks = r.bins.at(k);
            byteorder::append<uint32_t>(s, k);
            byteorder::append<int32_t>(s, (int32_t)chunks.size());
            for (const BaiChunk& c : chunks) {
                byteorder::append<uint64_t>(s, c.begin);
                byteorder::append<uint64_t>(s, c.end);
            }
        }
        if (r.hasMeta) {
            byteorder::append<uint32_t>(s, MAX_BIN);
            // Two chunks of 16 bytes stand for the four 8-byte values that follow; parse() rejects
            // any other count here.
            byteorder::append<int32_t>(s, 2);
            byteorder::append<uint64_t>(s, r.offBegin);
            byteorder::append<uint64_t>(s, r.offEnd);
            byteorder::append<uint64_t>(s, r.nMapped);
            byteorder::append<uint64_t>(s, r.nUnmapped);
        }
        byteorder::append<int32_t>(s, (int32_t)r.linear.size());
        // The file has no mark for an unset window; 0 serves, as it sets no lower bound in
        // queryChunks().
        for (uint64_t v : r.linear) byteorder::append<uint64_t>(s, v == BaiRef::UNSET ? 0 : v);
    }
    byteorder::append<uint64_t>(s, nNoCoor);

    IOHandle* h = IOHandle::open(path_.c_str(), "w");
    if (!h) throw RuntimeError(format_error("Failed to open %s: %s\n", path_.c_str(), strerror(errno)));
    bool ok = h->write(s.data(), s.size()) == (ssize_t)s.size();
    std::string why = ok ? "" : h->strerror();
    // A failing close counts as a failed write, but the reason of an earlier write error is kept.
    if (h->close() < 0 && ok) {
        ok = false;
        why = h->strerror();
    }
    delete h;
    if (!ok) throw RuntimeError(format_error("Failed to write to %s: %s\n", path_.c_str(), why.c_str()));
}

// Does nothing for a loaded index. After a successful save builtHere is cleared, so a second call
// doesn't write again; if save() throws, it stays set.
void BamIndex::done() {
    if (state == STATE_OUT_OF_RANGE) {
        fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path_.c_str());
        return;
    }
    if (builtHere) {
        save();
        builtHere = false;
    }
}

// ---------------------------------------------------------------------------

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t startOffset)
    : index_(index), firstTid_(0), nRef_(index->nRef()), ownArrays_(false), curTid_(-1), curBin_(0),
      chunkBegin_(startOffset), chunkOpen_(false), lastPos_(0), firstPos_(0), anyRecord_(false),
      firstWindow_(0), nNoCoor_(0), noCoorOff_(BaiRef::UNSET), noCoorSink_(&index->nNoCoor),
      outOfRange_(false) {
    // Marks the index as one that done() has to write.
    index->builtHere = true;
}

// Builds a part on its own, to be merged later. firstWindow is a position, not a window number:
// 100000 >> 14 = 6 makes the first reference's linear array start at window 6, which saves the
// empty windows before it.
BamIndexHelper::BamIndexHelper(int firstTid, int nRef, uint32_t firstWindow)
    : index_(nullptr), firstTid_(firstTid), nRef_(nRef), ownArrays_(true), own_(nRef > 0 ? nRef : 0),
      curTid_(-1), curBin_(0), chunkBegin_(0), chunkOpen_(false), lastPos_(0), firstPos_(0),
      anyRecord_(false), firstWindow_(firstWindow >> 14), nNoCoor_(0), noCoorOff_(BaiRef::UNSET),
      noCoorSink_(nullptr), outOfRange_(false) {}

// The count and offset of records without coordinates reach the index here, so the index must
// outlive the helper. An offset the index already has is kept.
BamIndexHelper::~BamIndexHelper() {
    if (noCoorSink_) *noCoorSink_ += nNoCoor_;
    if (index_ && nNoCoor_ && index_->noCoorOffset == BaiRef::UNSET) index_->noCoorOffset = noCoorOff_;
}

// With own arrays a tid past the end grows them, which may move the elements and void earlier
// pointers. Callers hold a pointer across closeChunk() because curTid_ is then not above the tid
// they asked for, so nothing grows. In an index the number of references is fixed and a tid beyond
// it gives null.
BaiRef* BamIndexHelper::refAt(int tid) {
    int i = tid - firstTid_;
    if (i < 0) return nullptr;
    if (ownArrays_) {
        if (i >= (int)own_.size()) {
            own_.resize(i + 1);
            nRef_ = i + 1;
        }
        return &own_[i];
    }
    if (i >= nRef_) return nullptr;
    return &index_->ref(tid);
}

// Unlike refAt() this doesn't grow the arrays: a reference not reached yet gives null.
const BaiRef* BamIndexHelper::refData(int tid) const {
    int i = tid - firstTid_;
    if (i < 0 || i >= nRef_) return nullptr;
    return ownArrays_ ? &own_[i] : &index_->ref(tid);
}

// offset is where the last record of the chunk ends, which is where the next one starts. It files
// the chunk under curTid_ and curBin_, so callers must call it before changing either. Without an
// open chunk it does nothing.
void BamIndexHelper::closeChunk(uint64_t offset) {
    if (!chunkOpen_) return;
    chunkOpen_ = false;
    BaiRef* r = refAt(curTid_);
    binning::appendChunk(r->bins[curBin_], chunkBegin_, offset, 16);
    r->offEnd = offset;
}

// A record at [16000, 33000) touches windows 0 to 32999 >> 14 = 2, and each that is still unset
// gets its offset. As records come in file order, the first to touch a window has the lowest
// offset. end must be above begin, or end - 1 would be wrong.
void BamIndexHelper::setLinear(BaiRef& r, int tid, uint32_t begin, uint32_t end, uint64_t off) {
    uint32_t base = tid == firstTid_ ? firstWindow_ : 0;
    uint32_t w0 = begin >> 14, w1 = (end - 1) >> 14;
    // A record may start before the part's first window; the windows before it have no slot in the
    // array and are left out.
    if (w0 < base) w0 = base;
    if (w1 < w0) return;
    if (r.linear.size() < w1 - base + 1) r.linear.resize(w1 - base + 1, BaiRef::UNSET);
    for (uint32_t w = w0; w <= w1; ++w)
        if (r.linear[w - base] == BaiRef::UNSET) r.linear[w - base] = off;
}

// Adds one record that starts at voffset. Returns 0, or -2 for a position BAI can't hold, and
// throws when the records are out of order or the reference is unknown.
int BamIndexHelper::bi_add(int tid, uint32_t begin, uint32_t end, int flag, uint64_t voffset, const char* name) {
    if (tid < 0) {
        closeChunk(voffset);
        // The first such record marks where the unplaced tail of the file starts.
        if (nNoCoor_ == 0) noCoorOff_ = voffset;
        ++nNoCoor_;
        return 0;
    }
    // A placed read without length counts as one base. For the largest begin the sum wraps to 0,
    // but the range check below still catches that begin.
    if (end <= begin) end = begin + 1;
    if (begin >= (uint32_t)BamIndex::MAX_POS || end > (uint32_t)BamIndex::MAX_POS) {
        fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                name ? name : "", tid, begin, end);
        // The record is left out and the caller may go on, but the state set here makes done()
        // skip the file.
        outOfRange_ = true;
        if (index_) index_->state = BamIndexBase::STATE_OUT_OF_RANGE;
        return -2;
    }
    // Records without coordinates must come last, so a placed one after them breaks the order.
    if (nNoCoor_ > 0) throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d\n", -1, tid));
    if (anyRecord_ && tid < curTid_)
        throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d\n", curTid_, tid));
    BaiRef* r = refAt(tid);
    if (!r)
        throw RuntimeError(format_error("Read %s has refID %d outside the %d references of the index\n",
                                        name ? name : "", tid, nRef_));
    uint32_t bin = (uint32_t)BamIndex::reg2bin(begin, end);
    if (!anyRecord_ || tid != curTid_) {
        // Closed before curTid_ changes, so the chunk goes to the reference it belongs to.
        closeChunk(voffset);
        if (!anyRecord_) firstPos_ = begin;
        anyRecord_ = true;
        curTid_ = tid;
    } else if (begin < lastPos_) {
        throw RuntimeError(format_error("Reads are not sorted: %u > %u on refID %d\n", lastPos_, begin, tid));
    } else if (chunkOpen_ && bin != curBin_) {
        closeChunk(voffset);
    }
    // Neighbouring records of one bin share a chunk: records at offsets 100 and 200 in one bin and
    // at 300 in another give the chunk 100-300, then a new one from 300.
    if (!chunkOpen_) {
        chunkOpen_ = true;
        curBin_ = bin;
        chunkBegin_ = voffset;
    }
    if (!r->hasMeta) {
        r->hasMeta = true;
        r->offBegin = voffset;
    }
    lastPos_ = begin;
    // SAM flag 4 marks an unmapped read; one that has a position is counted under its reference.
    if (flag & 4)
        ++r->nUnmapped;
    else
        ++r->nMapped;
    setLinear(*r, tid, begin, end, voffset);
    return 0;
}

// Appends a part built by another helper; parts must come in file order. tid is the number that
// the part's first reference gets here, and shift is added to each of its offsets. The block
// address sits above the low 16 bits, so a part that follows 1000 compressed bytes needs a shift
// of 1000 << 16.
void BamIndexHelper::merge(const BamIndexHelper* part, int tid, uint64_t shift, int flag) {
    if (!part) return;
    if (part->anyRecord_) {
        if (nNoCoor_ > 0) throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d\n", -1, tid));
        for (int i = 0; i < part->nRef_; ++i) {
            const BaiRef& src = part->own_.empty() ? part->index_->ref(part->firstTid_ + i) : part->own_[i];
            // hasMeta is the sign that a reference has records, so the part must still have it
            // when merged.
            if (!src.hasMeta) continue;
            int target = tid + i;
            if (anyRecord_ && target < curTid_)
                throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d\n", curTid_, target));
            if (anyRecord_ && target == curTid_ && i == 0 && part->firstPos_ < lastPos_)
                throw RuntimeError(
                    format_error("Reads are not sorted: %u > %u on refID %d\n", lastPos_, part->firstPos_, target));
            BaiRef* dst = refAt(target);
            if (!dst)
                throw RuntimeError(format_error("Read %s has refID %d outside the %d references of the index\n", "",
                                                target, nRef_));
            // Ends this helper's own open chunk where the part begins; a chunk still open in the
            // part isn't seen, so finish() must have been called on it.
            closeChunk(src.offBegin + shift);
            for (const auto& kv : src.bins) {
                std::vector<BaiChunk>& d = dst->bins[kv.first];
                // A chunk that continues across the seam of two parts joins.
                for (const BaiChunk& c : kv.second) binning::appendChunk(d, c.begin + shift, c.end + shift, 16);
            }
            // The two arrays may start at different windows: with a part based at window 6, its
            // entry 2 is window 8, which goes to entry 8 here when this helper starts at 0.
            uint32_t srcBase = i == 0 ? part->firstWindow_ : 0;
            uint32_t dstBase = target == firstTid_ ? firstWindow_ : 0;
            for (size_t j = 0; j < src.linear.size(); ++j) {
                if (src.linear[j] == BaiRef::UNSET) continue;
                uint32_t w = srcBase + (uint32_t)j;
                if (w < dstBase) continue;
                size_t k = w - dstBase;
                if (dst->linear.size() <= k) dst->linear.resize(k + 1, BaiRef::UNSET);
                // A window that an earlier part has set keeps its value, which is the lower
                // offset.
                if (dst->linear[k] == BaiRef::UNSET) dst->linear[k] = src.linear[j] + shift;
            }
            if (!dst->hasMeta) {
                dst->hasMeta = true;
                dst->offBegin = src.offBegin + shift;
            }
            dst->offEnd = std::max(dst->offEnd, src.offEnd + shift);
            dst->nMapped += src.nMapped;
            dst->nUnmapped += src.nUnmapped;
            if (!anyRecord_) firstPos_ = part->firstPos_;
            anyRecord_ = true;
            curTid_ = target;
        }
        // The next record or part is checked against the end of this one.
        lastPos_ = part->lastPos_;
    }
    if (part->nNoCoor_ > 0) {
        uint64_t off = part->noCoorOff_ + shift;
        // Needed for a part without placed records, where the loop above has closed nothing.
        closeChunk(off);
        if (nNoCoor_ == 0) noCoorOff_ = off;
        nNoCoor_ += part->nNoCoor_;
    }
    if (part->outOfRange_) {
        outOfRange_ = true;
        if (index_) index_->state = BamIndexBase::STATE_OUT_OF_RANGE;
    }
}

// offset is the end of the last record. Pass a non-zero partial for a helper that will be merged:
// its unset windows must stay unset, or the filled-in values would pass for real offsets and block
// those of later parts.
void BamIndexHelper::finish(uint64_t offset, int partial) {
    closeChunk(offset);
    if (partial) return;
    int n = ownArrays_ ? (int)own_.size() : nRef_;
    for (int i = 0; i < n; ++i) {
        BaiRef& r = ownArrays_ ? own_[i] : index_->ref(firstTid_ + i);
        // Empty windows take the offset of the window before: still a lower
        // bound of every record that overlaps them.
        uint64_t prev = 0;
        // Unset, 500, unset, 900 becomes 0, 500, 500, 900.
        for (uint64_t& v : r.linear) {
            if (v == BaiRef::UNSET)
                v = prev;
            else
                prev = v;
        }
        // Without hasMeta, save() leaves out the metadata bin and refCounts() returns false.
        if (g_disableMaxBin) r.hasMeta = false;
    }
}
