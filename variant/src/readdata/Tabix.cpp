/*
 * Maps regions of a contig to ranges of file offsets, through nested bins and a linear list of
 * offsets per window, and reads and writes these as TBI or CSI files. A contig index grows by add
 * in position order, or by merging another one; save shrinks it with optimize and writes it out.
 * load reads the names and then one section per name, in the same order. In lazy mode load keeps
 * just counts and file positions, and getContigIndex and releaseContigIndex bring bins in and drop
 * them, under a mutex and a count of users.
 */
#include "readdata/Tabix.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Contig %s too long\n", "Locus %u out of range\n",
              "Failed to open tabix file %s: %s\n", "Failed to load header from tabix file %s: %s\n",
              "File %s is not a tabix file\n", "Failed to load indices from tabix file %s: %s\n",
              "Failed to load trailer from tabix file %s: %s\n",
              "Failed to create tabix file %s: %s\n", "Failed to save header to tabix file %s: %s\n",
              "Failed to save indices to tabix file %s: %s\n",
              "Failed to save trailer to tabix file %s: %s\n", "Failed to write to file %s: %s\n",
              "Warning: outdated index file %s\n", "Failed to reload index for %s from file %s, %s\n");

namespace {

const int64_t MARK = INT64_MIN;  // top bit of a bin's loffset

template <class T> void put(std::string& out, T v) { byteorder::append(out, v); }

bool endsWith(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The process-wide header template, fixed at the first construction.
const Tabix::Header& headerTemplate() {
    // The variable is type[:min_shift[:depth]]: "2:12:6" gives CSI with 12 and 6, and "2::6" keeps
    // 14 because an empty field converts nothing. A type other than 2, a negative shift or a depth
    // below 1 leaves the default header.
    static const Tabix::Header t = [] {
        Tabix::Header h;
        const char* v = getenv("VCF_INDEX_TYPE");
        if (!v) return h;
        char* e;
        long type = strtol(v, &e, 10);
        if (type != 2) return h;
        long minShift = 14, depth = 5;
        if (*e == ':') {
            const char* s = e + 1;
            long x = strtol(s, &e, 10);
            if (e != s) minShift = x;
            if (*e == ':') {
                s = e + 1;
                x = strtol(s, &e, 10);
                if (e != s) depth = x;
            }
        }
        if (minShift >= 0 && depth > 0) {
            h.magic = Tabix::MAGIC_CSI;
            h.min_shift = int32_t(minShift);
            h.depth = int32_t(depth);
        }
        return h;
    }();
    return t;
}

}  // namespace

// ---- contig index ----

Tabix::Index::Index(const char* name, int32_t minShift, int32_t depth)
    : ContigIndex(name),
      refcnt(0),
      firstWindow(0),
      min_shift(minShift),
      lastShift(minShift + 3 * depth),
      filePos(-1),
      cachedBin_(UINT32_MAX) {}

// Adds one record covering [s, e). offset is where the record ends in the file; where it starts is
// the endOffset left by the record before, so starts must not go backwards and endOffset may
// change only after the chunk and the windows have used it.
void Tabix::Index::add(uint32_t s, uint32_t e, off_t offset) {
    assert(s >= pos && s < e && "s >= pos && s < e");
    // The last position, e - 1, has to fit the top bin. With a shift of 14 and depth 5 the limit
    // is 2^29, so an e of 536870912 is taken and 536870913 throws.
    if (((uint64_t(e) - 1) >> lastShift) != 0)
        throw RuntimeError(format_error("Locus %u out of range\n", e));
    int64_t w = int64_t((uint64_t(e) - 1) >> min_shift);
    // linear[0] stands for window firstWindow, so a contig whose records start late stores no
    // leading entries. Windows not reached before get this record's start: after a record at
    // 40000-40100 (window 2), one at 70000-70100 fills windows 3 and 4 with its own start offset.
    if (linear.empty()) firstWindow = int32_t(s >> min_shift);
    while (w - firstWindow >= int64_t(linear.size())) linear.push_back(endOffset);
    uint32_t b = scheme().reg2bin(s, e);
    // The record before went to the same bin, so the two are adjacent in the file and the last
    // chunk just grows.
    if (b == cachedBin_) {
        bins[b].chunks.back().second = offset;
    } else {
        bins[b].chunks.emplace_back(endOffset, offset);
        cachedBin_ = b;
    }
    ++count;
    endOffset = offset;
    pos = s;
}

// Takes the first n records, those that end at or before offset, out of the index. Offsets rise
// along linear and along a bin's chunks, so the first loop can stop early and only a bin's first
// remaining chunk can begin before offset and need trimming.
void Tabix::Index::skip(int n, off_t offset) {
    count -= uint32_t(n);
    for (int64_t& x : linear) {
        if (x >= offset) break;
        x = offset;
    }
    for (auto& kv : bins) {
        auto& ch = kv.second.chunks;
        if (ch.empty()) continue;
        ch.erase(std::remove_if(ch.begin(), ch.end(), [offset](const Chunk& c) { return c.second <= offset; }),
                 ch.end());
        if (!ch.empty() && ch.front().first < offset) ch.front().first = offset;
    }
    startOffset = offset;
}

// Appends the index of a later stretch of the same contig, with its offsets translated through the
// map. An index without records changes nothing. The chunks go behind those already in each bin,
// so parts have to be merged in file order.
void Tabix::Index::add(const ContigIndex& o, const BlockMap& map) {
    const Index* other = dynamic_cast<const Index*>(&o);
    assert(other && "merging contig indexes of different kinds");
    if (other->count == 0) return;
    count += other->count;
    // A contig loaded from CSI has no linear index: rebuild it from the bins.
    std::vector<int64_t> olin;
    int64_t ofirst = other->firstWindow;
    if (!other->linear.empty()) {
        olin = other->linear;
    } else {
        // By first window of a bin, the bin's loffset. Bins of different levels can begin at the
        // same window and must then agree on the offset.
        std::map<int64_t, int64_t> firsts;
        const binning::Scheme sc = scheme();
        for (const auto& kv : other->bins) {
            uint32_t t = sc.levelStart(sc.level(kv.first));
            (void)t;
            assert(kv.first >= t && kv.first <= (t << 3) && "bin >= bo && bin <= bo << 3");
            int64_t fw = sc.firstWindow(kv.first);
            int64_t lo = kv.second.loffset & ~MARK;
            auto pib = firsts.emplace(fw, lo);
            (void)pib;
            assert((pib.second || pib.first->second == lo) && "intvs[intv-cis] == kv.second.loffset");
        }
        if (!firsts.empty()) {
            ofirst = firsts.begin()->first;
            int64_t last = other->startOffset;
            // A window where no bin begins, or whose offset is 0, repeats the one before it:
            // offsets 100 at window 2 and 300 at window 5 become 100, 100, 100, 300.
            for (int64_t w = ofirst; w <= firsts.rbegin()->first; ++w) {
                auto it = firsts.find(w);
                int64_t v = it != firsts.end() && it->second > 0 ? it->second : last;
                assert(last <= v && "last <= o");
                olin.push_back(v);
                last = v;
            }
        }
    }
    if (!olin.empty()) {
        if (linear.empty()) firstWindow = int32_t(ofirst);
        int64_t lastWindow = ofirst + int64_t(olin.size()) - 1;
        // Windows this index already has keep their offsets, since its own records come first in
        // the file. Windows between its end and the other's first one take the other's first
        // offset: with an end at window 4 and a start at window 7, windows 5 and 6 do.
        for (int64_t w = firstWindow + int64_t(linear.size()); w <= lastWindow; ++w) {
            int64_t v = w < ofirst ? olin.front() : olin[size_t(w - ofirst)];
            linear.push_back(translate(*other, map, v));
        }
    }
    off_t newEnd = translate(*other, map, other->endOffset);
    for (const auto& kv : other->bins) {
        if (kv.second.chunks.empty()) continue;
        Bin& b = bins[kv.first];
        for (const Chunk& c : kv.second.chunks)
            b.chunks.emplace_back(translate(*other, map, c.first), translate(*other, map, c.second));
    }
    endOffset = newEnd;
    pos = std::max(pos, other->pos);
    cachedBin_ = bins.empty() ? UINT32_MAX : bins.rbegin()->first;
}

// Moves the chunks of bins that span little of the file into their parents, then joins chunks
// within a bin. Bit 0 of flags says that offsets are virtual (block address in the upper bits, 16
// bits within the block); bit 1 gives up the joining if chunks of the contig overlap.
void Tabix::Index::optimize(int64_t minDist, int flags) {
    bool virt = flags & 1;
    unsigned mshift = virt ? 16 : 0;
    bool moved = false;
    const binning::Scheme sc = scheme();
    // Deepest level first: a parent that has taken in chunks is itself measured when its own level
    // comes, so chunks can climb several levels in one call.
    for (int l = sc.depth; l >= 0; --l) {
        uint32_t t = sc.levelStart(l);
        uint32_t tEnd = sc.levelStart(l + 1);
        for (auto it = bins.lower_bound(t); it != bins.end() && it->first < tEnd;) {
            Bin& b = it->second;
            if (b.chunks.empty()) {
                it = bins.erase(it);
                continue;
            }
            // For virtual offsets this is the distance between block addresses, in compressed
            // bytes. A bin from block 1000 to block 50000 spans 49000 and moves up at a minDist of
            // 65536; a minDist of 0 moves nothing. Bin 0 has no parent and stays.
            int64_t span = virt ? (b.chunks.back().second >> 16) - (b.chunks.front().first >> 16)
                                : b.chunks.back().second - b.chunks.front().first;
            if (span < minDist && it->first != 0) {
                Bin& parent = bins[sc.parent(it->first)];
                parent.chunks.insert(parent.chunks.end(), b.chunks.begin(), b.chunks.end());
                binning::mergeChunks(parent.chunks, mshift);
                parent.loffset |= MARK;
                moved = true;
                it = bins.erase(it);
                continue;
            }
            // Without a linear index, as after loading CSI, there is nothing to derive loffset
            // from and the stored one stays.
            if (!linear.empty()) {
                b.loffset = (b.loffset & MARK) | binning::linearAt(linear, firstWindow, sc.firstWindow(it->first));
            }
            ++it;
        }
    }
    // The chunks of the whole contig in file order, to tell whether another bin's chunk lies
    // between two of one bin. Left empty, which turns joining off, for plain offsets or when the
    // overlap check fails.
    std::vector<Chunk> all;
    if (virt) {
        for (auto& kv : bins) all.insert(all.end(), kv.second.chunks.begin(), kv.second.chunks.end());
        std::sort(all.begin(), all.end());
        if (flags & 2) {
            for (size_t i = 1; i < all.size(); ++i)
                if (all[i].first < all[i - 1].second) {
                    all.clear();
                    break;
                }
        }
    }
    for (auto& kv : bins) {
        Bin& b = kv.second;
        b.loffset &= ~MARK;
        if (all.empty() || b.chunks.size() < 2) {
            if (moved) b.chunks.shrink_to_fit();
            continue;
        }
        // Chunks of a bin with no other bin's chunk between them are joined.
        auto it = std::lower_bound(all.begin(), all.end(), b.chunks[0]);
        assert(it != all.end() && *it == b.chunks[0]);
        size_t n = 1;
        // it follows the bin's current chunk through the sorted list. With [10,20) and [30,40)
        // here, the two become [10,40) if they are neighbours in the list, and stay apart if
        // another bin holds [22,28).
        for (size_t i = 1; i < b.chunks.size(); ++i) {
            auto next = it + 1;
            if (next != all.end() && *next == b.chunks[i]) {
                b.chunks[n - 1].second = b.chunks[i].second;
                it = next;
            } else {
                it = std::find(next, all.end(), b.chunks[i]);
                assert(it != all.end());
                b.chunks[n++] = b.chunks[i];
            }
        }
        b.chunks.resize(n);
        b.chunks.shrink_to_fit();
    }
    // The bin used last may be gone or its chunks joined, so the next add has to open a new chunk.
    cachedBin_ = UINT32_MAX;
}

// Appends to out the file ranges that can hold records meeting [start, end), and tells whether
// there are any. They are candidates: a bin covers more than the region, so the reader still has
// to compare positions. An end past the top bin is cut back, and a start past it finds nothing.
bool Tabix::Index::query(uint32_t start, uint32_t end, std::vector<Chunk>& out) const {
    if (end <= start || bins.empty()) return false;
    uint64_t maxPos = 1ULL << lastShift;
    uint64_t beg = start, fin = std::min<uint64_t>(end, maxPos);
    if (beg >= fin) return false;
    // No record that reaches the start's window begins before this offset.
    int64_t m = linear.empty() ? 0 : binning::linearAt(linear, firstWindow, int64_t(beg >> min_shift));
    std::vector<Chunk> found;
    scheme().reg2bins(beg, fin, [&](int, uint32_t t, uint32_t b0, uint32_t b1) {
        // reg2bins calls this level by level with the level's first bin t and the range b0 to b1
        // to collect; bins without records are simply absent from the map.
        for (auto it = bins.lower_bound(b0); it != bins.end() && it->first <= b1; ++it)
            found.insert(found.end(), it->second.chunks.begin(), it->second.chunks.end());
        if (linear.empty()) {
            // A CSI contig: the nearest bin at or before the start on each
            // level raises the minimum offset.
            auto it = bins.upper_bound(b0);
            // upper_bound less one step is the last bin numbered at or below b0. It may belong to
            // the level above, which the comparison with t rules out.
            if (it != bins.begin()) {
                --it;
                if (it->first >= t) m = std::max<int64_t>(m, it->second.loffset & ~MARK);
            }
        }
    });
    if (m > 0)
        for (Chunk& c : found) {
            // Both ends are raised, so a range wholly before the minimum turns empty and not
            // inverted: with m at 500, [100,300) becomes [500,500) and [400,900) becomes
            // [500,900).
            c.first = std::max<off_t>(c.first, m);
            c.second = std::max<off_t>(c.second, m);
        }
    binning::mergeChunks(found, 0);
    out.insert(out.end(), found.begin(), found.end());
    return !found.empty();
}

// ---- the index ----

Tabix::Tabix(const Param& param) : GenomeIndex(param), header_(headerTemplate()), lazy_(false) {
    // At 0 optimize moves no chunks to parent bins, since no span is below it.
    header_.minMarkerDist = param.noOptimize ? 0 : 0x10000;
}

Tabix::~Tabix() {
    if (kept_) kept_->close();
}

GenomeIndex* Tabix::clone() const {
    Tabix* c = new Tabix(param_);
    // This call may alter the clone's shift and depth, so the header is copied after it. n_no_coor
    // is a count of data, not a setting, and stays the clone's own.
    c->setContigs(contigs_);
    uint64_t noCoor = c->header_.n_no_coor;
    c->header_ = header_;
    c->header_.n_no_coor = noCoor;
    return c;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) {
    return new Index(name, header_.min_shift, header_.depth);
}

void Tabix::setContigs(const std::vector<Contig>& contigs) {
    // Shift and depth are fixed once contig indexes exist, as their bin numbers depend on them.
    if (map_.empty()) {
        const Contig* longest = nullptr;
        for (const Contig& c : contigs)
            if (c.length != 0xFFFFFFFFu && (!longest || c.length > longest->length)) longest = &c;
        if (longest) {
            // i becomes the smallest power of two that holds the longest contig. For a length of
            // 600000000 that is 30, more than the 14 + 3 * 5 = 29 bits of TBI, so the index turns
            // to CSI with depth (30 - 14 + 2) / 3 = 6, rounded up to cover it.
            int i = header_.min_shift;
            while (i < 64 && (1ULL << i) < longest->length) ++i;
            if (i > 31) throw RuntimeError(format_error("Contig %s too long\n", longest->name));
            if (header_.min_shift + 3 * header_.depth < i) {
                header_.magic = MAGIC_CSI;
                header_.depth = (i - header_.min_shift + 2) / 3;
            }
        }
    }
    GenomeIndex::setContigs(contigs);
}

namespace {

// A short read without a stream error means that the data ended early.
const char* streamError(BGZFHandle& z) { return z.error() ? z.strerror() : "file truncated"; }

bool readBytes(BGZFHandle& z, void* buf, size_t n) { return z.read(buf, n) == ssize_t(n); }

template <class T> bool readNum(BGZFHandle& z, T& v) {
    unsigned char b[sizeof(T)];
    if (!readBytes(z, b, sizeof b)) return false;
    v = byteorder::get<T>(b);
    return true;
}

// One contig section at the stream's position into ci (whose bins and linear
// index are empty). Bins from the meta bin number on are dropped; the kept
// ones move the contig's start and end offsets and add their chunks to its
// record count. TBI: leading linear offsets equal to the first are folded.
bool readSection(BGZFHandle& z, Tabix::Index& ci, bool csi, uint32_t metaBin) {
    int32_t nBin;
    if (!readNum(z, nBin) || nBin < 0) return false;
    ci.firstWindow = 0;
    unsigned char c16[16];
    for (int32_t k = 0; k < nBin; ++k) {
        uint32_t bin;
        uint64_t lo = 0;
        int32_t nChunk;
        if (!readNum(z, bin) || (csi && !readNum(z, lo)) || !readNum(z, nChunk) || nChunk < 0) return false;
        if (bin >= metaBin) {
            // Dropped chunks still have to be read, or the next bin would be taken from the middle
            // of them.
            for (int32_t c = 0; c < nChunk; ++c)
                if (!readBytes(z, c16, 16)) return false;
            continue;
        }
        Tabix::Bin& b = ci.bins[bin];
        b.loffset = int64_t(lo);
        // The reservation is capped because the count comes from the file: a damaged one runs into
        // the end of the data before it can claim gigabytes.
        b.chunks.reserve(size_t(std::min(nChunk, 4096)));
        for (int32_t c = 0; c < nChunk; ++c) {
            if (!readBytes(z, c16, 16)) return false;
            b.chunks.emplace_back(off_t(byteorder::get<uint64_t>(c16)), off_t(byteorder::get<uint64_t>(c16 + 8)));
        }
        if (nChunk > 0) {
            // Works from the INT64_MAX and 0 that load sets. On a lazy reload the values are
            // already there and come out the same.
            ci.startOffset = std::min<off_t>(ci.startOffset, b.chunks.front().first);
            ci.endOffset = std::max<off_t>(ci.endOffset, b.chunks.back().second);
        }
        ci.count += uint32_t(nChunk);
    }
    if (csi) return true;
    int32_t nIntv;
    if (!readNum(z, nIntv) || nIntv < 0) return false;
    std::vector<int64_t>& v = ci.linear;
    v.reserve(size_t(std::min(nIntv, 1 << 20)));
    for (int32_t i = 0; i < nIntv; ++i) {
        uint64_t x;
        if (!readNum(z, x)) return false;
        v.push_back(int64_t(x));
    }
    size_t lead = 0;
    while (lead + 1 < v.size() && v[lead + 1] == v[0]) ++lead;
    // Offsets 100, 100, 100, 250, 300 leave 100, 250, 300 with firstWindow 2, the form that add
    // builds.
    ci.firstWindow = int32_t(lead);
    v.erase(v.begin(), v.begin() + ptrdiff_t(lead));
    v.shrink_to_fit();
    return true;
}

// A failed save leaves no index file that readers would take for whole;
// a device or other special file is left alone.
void removeIfRegular(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

}  // namespace

// Lazy users hold plain pointers to the index, so they must have released it by now.
Tabix::Index::~Index() { assert(refcnt == 0 && "refcnt == 0"); }

void Tabix::Index::freeData() {
    // Swapping with a temporary gives the memory back, where clearing the vector would keep its
    // capacity. Count, offsets and filePos stay, which is what a reload needs.
    std::map<uint32_t, Bin>().swap(bins);
    std::vector<int64_t>().swap(linear);
    firstWindow = -1;
    cachedBin_ = UINT32_MAX;
}

bool Tabix::load(const char* path) {
    std::string ipath = companion_path(path, ".tbi");
    // want follows the suffix of the file finally chosen, and a file whose magic number is of the
    // other kind is refused below.
    int32_t want = MAGIC_TBI;
    std::unique_ptr<IOHandle> h = takeFound(ipath);
    if (!h) {
        const std::string csi = companion_path(path, ".csi");
        h = takeFound(csi);
        if (h) {
            ipath = csi;
            want = MAGIC_CSI;
        }
    }
    if (!h) h.reset(IOHandle::open(ipath.c_str(), "r"));
    if (!h) {
        ipath = companion_path(path, ".csi");
        want = MAGIC_CSI;
        h.reset(IOHandle::open(ipath.c_str(), "r"));
    }
    const char* ip = ipath.c_str();
    if (!h) {
        fputs(format_error("Failed to open tabix file %s: %s\n", ip, strerror(errno)), stderr);
        return false;
    }
    // Time and size are asked for here because the handle passes to the stream two lines on.
    int64_t indexTime = h->mtime();
    int64_t indexSize = h->size();
    BGZFHandle z(h.release());
    z.expectSize(indexSize);
    auto fail = [&](const char* fmt) {
        fputs(format_error(fmt, ip, streamError(z)), stderr);
        z.close();
        return false;
    };

    // Read into a local header, so header_ keeps its values until the whole index has been read.
    Header hd;
    int32_t l_aux = 0;
    bool ok = readNum(z, hd.magic);
    if (ok && hd.magic == MAGIC_TBI) {
        // TBI does not store shift and depth; the format fixes them.
        hd.min_shift = 14;
        hd.depth = 5;
        ok = readNum(z, hd.n_ref) && readNum(z, hd.format) && readNum(z, hd.col_seq) && readNum(z, hd.col_beg) &&
             readNum(z, hd.col_end) && readNum(z, hd.meta) && readNum(z, hd.skip) && readNum(z, hd.l_nm) &&
             hd.l_nm >= 0;
    } else if (ok && hd.magic == MAGIC_CSI) {
        // The auxiliary data begins with seven 4-byte fields, format to l_nm, hence at least 28
        // bytes, and the names must fit in what remains. The limit of 62 keeps 1 << lastShift
        // within 64 bits.
        ok = readNum(z, hd.min_shift) && readNum(z, hd.depth) && readNum(z, l_aux) && l_aux >= 28 &&
             readNum(z, hd.format) && readNum(z, hd.col_seq) && readNum(z, hd.col_beg) && readNum(z, hd.col_end) &&
             readNum(z, hd.meta) && readNum(z, hd.skip) && readNum(z, hd.l_nm) && hd.l_nm >= 0 &&
             hd.l_nm <= l_aux - 28 && hd.min_shift >= 0 && hd.depth > 0 && hd.min_shift + 3 * hd.depth <= 62;
    } else {
        ok = false;
    }
    if (!ok) return fail("Failed to load header from tabix file %s: %s\n");
    if (hd.magic != want) {
        fputs(format_error("File %s is not a tabix file\n", ip), stderr);
        z.close();
        return false;
    }
    bool csi = hd.magic == MAGIC_CSI;
    // Names, then for CSI the rest of the auxiliary data, then n_ref.
    std::string names(size_t(hd.l_nm), '\0');
    std::string auxRest(csi ? size_t(l_aux - 28 - hd.l_nm) : 0, '\0');
    bool iok = readBytes(z, &names[0], names.size()) && readBytes(z, &auxRest[0], auxRest.size()) &&
               (!csi || readNum(z, hd.n_ref)) && hd.n_ref >= 0;
    // One entry per name, in the order of the sections that follow; null where the name was listed
    // before, since its section still takes up room in the stream.
    std::vector<Index*> order;
    if (iok) {
        // The names must fill l_nm exactly and give n_ref contigs.
        const char* p = names.data();
        const char* e = p + names.size();
        while (p < e) {
            const char* nul = static_cast<const char*>(memchr(p, 0, size_t(e - p)));
            if (!nul) {
                iok = false;
                break;
            }
            Index* ci = new Index(p, hd.min_shift, hd.depth);
            // Extremes that the first chunk replaces through min and max.
            ci->startOffset = INT64_MAX;
            ci->endOffset = 0;
            auto pib = map_.emplace(ci->name, nullptr);
            if (pib.first->second) {
                delete ci;  // a contig listed twice: the first wins
                order.push_back(nullptr);
            } else {
                // A name that is already in the map without an index is a contig known from before
                // and is not added to contigs_ again. A new one borrows its name text from the
                // map's key.
                pib.first->second = ci;
                if (pib.second) contigs_.push_back(Contig{pib.first->first.c_str(), 0, 0});
                order.push_back(ci);
            }
            p = nul + 1;
        }
        if (int32_t(order.size()) != hd.n_ref) iok = false;
    }
    if (!iok) return fail("Failed to load indices from tabix file %s: %s\n");

    // Lazy mode needs its own stream for the reloads; without one the index
    // is loaded whole.
    bool lazy = param_.lazyLoad && indexSize > LAZY_MIN_FILE && !z.isPlainGzip();
    std::unique_ptr<BGZFHandle> kept;
    if (lazy) {
        IOHandle* k = IOHandle::open(ip, "r");
        if (k)
            kept.reset(new BGZFHandle(k));
        else
            lazy = false;
    }
    uint32_t metaBin = binning::Scheme(hd.min_shift, hd.depth).metaBin();
    // Takes the sections of repeated names and is emptied after each, as readSection expects no
    // bins.
    Index scratch("", hd.min_shift, hd.depth);
    for (Index* listed : order) {
        Index* ci = listed ? listed : &scratch;
        // Must be noted before the section is read: it is where getContigIndex seeks to.
        ci->filePos = z.tell_virtual();
        if (!readSection(z, *ci, csi, metaBin)) {
            scratch.freeData();
            return fail("Failed to load indices from tabix file %s: %s\n");
        }
        // Counts and offsets stay; the bins come back when the contig is used.
        if (ci == &scratch || lazy) ci->freeData();
    }
    for (Index* ci : order)
        if (ci) total_ += ci->count;
    uint64_t noCoor;
    // The final count may be missing: data that simply ends here is accepted, and only a stream
    // error fails the load.
    if (readNum(z, noCoor))
        hd.n_no_coor = noCoor;
    else if (z.error())
        return fail("Failed to load trailer from tabix file %s: %s\n");
    z.close();
    // This setting is not stored in the file, so it is carried over from the current header.
    hd.minMarkerDist = header_.minMarkerDist;
    header_ = hd;
    if (lazy) {
        lazy_ = true;
        indexPath_ = ipath;
        kept_ = std::move(kept);
    }
    // Same rule as for ".idx": a data file changed after its index was made
    // gets a warning, and the load goes on.
    int64_t size, t;
    dataFileStat(path, size, t);
    if (t >= 0 && indexTime >= 0 && t > indexTime) fprintf(stderr, "Warning: outdated index file %s\n", ip);
    return true;
}

// In lazy mode a returned index counts as in use until releaseContigIndex is called for it. The
// first user reads the bins and later ones share them. The lock is held through the read because
// there is a single stream with a single position.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
    ContigIndex* c = GenomeIndex::getContigIndex(name);
    if (!lazy_ || !c) return c;
    Index* ci = static_cast<Index*>(c);
    std::lock_guard<std::mutex> lock(lazyMutex_);
    if (ci->refcnt++ > 0 || ci->loaded()) return ci;
    uint32_t count = ci->count;
    // readSection adds to the count, so it starts from 0 here; the saved value returns if the read
    // fails.
    ci->count = 0;
    if (kept_->seek(ci->filePos, 0) < 0 || !readSection(*kept_, *ci, isCsi(), ci->scheme().metaBin())) {
        std::string why = streamError(*kept_);
        // A seek past the end is the file's fault, not the caller's.
        int64_t size = kept_->inner() ? kept_->inner()->size() : -1;
        if (size >= 0 && (ci->filePos >> 16) >= size) why = "file truncated";
        ci->freeData();
        ci->count = count;
        // The caller gets an exception and no pointer, so it will not release; the count must not
        // keep its share.
        ci->refcnt = 0;
        throw RuntimeError(format_error("Failed to reload index for %s from file %s, %s\n", ci->name.c_str(),
                                        indexPath_.c_str(), why.c_str()));
    }
    // Moves up bins spanning less than 256 KiB of compressed data, with the overlap check on. This
    // happens anew on each reload, since freeData drops the result.
    if (param_.coarse && !isCsi()) ci->optimize(0x40000, 3);
    return ci;
}

void Tabix::releaseContigIndex(ContigIndex* c) {
    if (!lazy_ || !c) return;
    Index* ci = static_cast<Index*>(c);
    std::lock_guard<std::mutex> lock(lazyMutex_);
    assert(ci->refcnt > 0 && "refcnt > 0");
    // With the last user gone the bins go too, so a pointer kept beyond its release finds an empty
    // index. Ranges that query handed out are copies and stay valid.
    if (--ci->refcnt == 0) ci->freeData();
}

bool Tabix::save(const char* path) {
    bool csi = header_.magic == MAGIC_CSI;
    std::string ipath = std::string(path) + (csi ? ".csi" : ".tbi");
    std::string other = std::string(path) + (csi ? ".tbi" : ".csi");
    const char* ip = ipath.c_str();
    // load prefers ".tbi", so one left from an earlier save would hide a new ".csi".
    if (fileExists(other)) unlink(other.c_str());

    std::string fmt = param_.format;
    // Without a set format the file name decides: "dir/a.gff.gz" gives "gff", and a name without a
    // dot gives "vcf". A format not in the table leaves the header's columns as they are.
    if (fmt.empty()) {
        const char* base = strrchr(path, '/');
        std::string b = base ? base + 1 : path;
        if (b.size() >= 3 && b.compare(b.size() - 3, 3, ".gz") == 0) b.resize(b.size() - 3);
        size_t dot = b.rfind('.');
        fmt = dot == std::string::npos ? "vcf" : b.substr(dot + 1);
    }
    struct Conf { const char* name; int32_t format, seq, beg, end, meta; };
    static const Conf confs[] = {{"sam", 1, 3, 4, 4, '@'}, {"vcf", 2, 1, 2, 2, '#'},
                                 {"bed", 0x10000, 1, 2, 3, '#'}, {"gff", 0, 1, 4, 5, '#'}};
    for (const Conf& c : confs) {
        if (strcasecmp(c.name, fmt.c_str()) != 0) continue;
        header_.format = c.format;
        header_.col_seq = c.seq;
        header_.col_beg = c.beg;
        header_.col_end = c.end;
        header_.meta = c.meta;
    }
    std::string names;
    std::vector<Index*> list;
    for (const Contig& c : contigs_) {
        auto it = map_.find(c.name);
        // Contigs without an index are left out of both lists, so names and sections stay in step
        // and n_ref counts just these.
        if (it == map_.end() || !it->second) continue;
        list.push_back(static_cast<Index*>(it->second));
        names.append(c.name, strlen(c.name) + 1);
    }
    header_.n_ref = int32_t(list.size());
    header_.l_nm = int32_t(names.size());
    int flags = endsWith(path, ".gz") ? 1 : 0;
    // Works on the index in memory, so later queries see the moved and joined chunks as well.
    for (Index* ci : list) ci->optimize(header_.minMarkerDist, flags);

    std::string out;
    put(out, header_.magic);
    if (csi) {
        put(out, header_.min_shift);
        put(out, header_.depth);
        // Length of the auxiliary data: the seven fields from format to l_nm and the names, with
        // nothing after them.
        put(out, int32_t(header_.l_nm + 28));
    } else {
        // A TBI reader assumes these two values, and the file has no place to say otherwise.
        assert(header_.min_shift == 14 && "header.min_shift == 14");
        assert(header_.depth == 5 && "header.depth == 5");
        put(out, header_.n_ref);
    }
    put(out, header_.format);
    put(out, header_.col_seq);
    put(out, header_.col_beg);
    put(out, header_.col_end);
    put(out, header_.meta);
    put(out, header_.skip);
    put(out, header_.l_nm);
    out += names;
    // CSI has the number of contigs after the names, TBI before the format.
    if (csi) put(out, header_.n_ref);

    std::unique_ptr<IOHandle> raw(IOHandle::open(ip, "w"));
    if (!raw) {
        fputs(format_error("Failed to create tabix file %s: %s\n", ip, strerror(errno)), stderr);
        return false;
    }
    BGZFHandle z(raw.release());
    auto fail = [&](const char* fmt) {
        fputs(format_error(fmt, ip, streamError(z)), stderr);
        z.close();
        removeIfRegular(ip);
        return false;
    };
    auto write = [&z](const std::string& bytes) { return z.write(bytes.data(), bytes.size()) == ssize_t(bytes.size()); };
    if (!write(out)) return fail("Failed to save header to tabix file %s: %s\n");
    for (Index* ci : list) {
        out.clear();
        int32_t nBin = 0;
        // Counted by the same test as the loop below, as a reader takes exactly this many bins.
        for (const auto& kv : ci->bins) nBin += !kv.second.chunks.empty();
        put(out, nBin);
        for (const auto& kv : ci->bins) {
            if (kv.second.chunks.empty()) continue;
            put(out, kv.first);
            if (csi) put(out, uint64_t(kv.second.loffset & ~MARK));
            put(out, int32_t(kv.second.chunks.size()));
            for (const Chunk& c : kv.second.chunks) {
                put(out, uint64_t(c.first));
                put(out, uint64_t(c.second));
            }
        }
        if (!csi) {
            // Unfolds the leading windows: firstWindow 2 with offsets 100 and 250 is written as
            // 100, 100, 100, 250.
            int32_t nIntv = ci->linear.empty() ? 0 : int32_t(ci->linear.size()) + ci->firstWindow;
            put(out, nIntv);
            for (int32_t i = 0; i < nIntv; ++i)
                put(out, uint64_t(ci->linear[size_t(std::max(i - ci->firstWindow, 0))]));
        }
        if (!write(out)) return fail("Failed to save indices to tabix file %s: %s\n");
    }
    out.clear();
    put(out, header_.n_no_coor);
    if (!write(out)) return fail("Failed to save trailer to tabix file %s: %s\n");
    // Closing writes out what is still buffered, so a full disk may show up only here, and the
    // file is removed as for a failed write.
    if (z.close() < 0) {
        fputs(format_error("Failed to write to file %s: %s\n", ip, streamError(z)), stderr);
        removeIfRegular(ip);
        return false;
    }
    return true;
}
