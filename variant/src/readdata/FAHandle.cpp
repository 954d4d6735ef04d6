/*
 * Serves upper-cased base ranges of a FASTA file by turning contig coordinates into byte offsets
 * with the .fai table. The constructor opens the data, tells BGZF from plain by the first bytes,
 * loads the table and, for BGZF, a map of block starts; copies share these read-only but have
 * their own file, inflater and block cache. A fetch goes through readPlain, or through readBgzf
 * and loadBlock, and both paths reach the file through readAt. The readers report by errno as well
 * as by result: zero means the data ended early, another value is a real error.
 */
#include "readdata/FAHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>

#include <libdeflate.h>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/CramRef.h"
#include "readdata/IOHandle.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Failed to open FASTA file %s: %s\n",
              "FASTA input %s is an index file\n",
              "Failed to open FASTA index %s: %s (create it with: samtools faidx %s)\n",
              "Malformed FASTA index %s at line %d\n",
              "Failed to read FASTA index %s\n",
              "Failed to read BGZF index %s\n",
              "FASTA file %s is gzip-compressed but not BGZF; recompress it with bgzip\n",
              "Failed to seek to contig %s:%u in FASTA file %s: %s\n",
              "Failed to read FASTA file %s: %s\n",
              "Truncated contig %s in FASTA file %s\n");

// Filled while a handle is constructed and held through a pointer to const afterwards, which is
// what lets copies share it. A contig has the same position in entries and names, and byName maps
// to that position.
struct FAHandle::Index {
    struct Entry {
        std::string name;
        uint32_t length;
        uint64_t offset;    // of the first base, uncompressed
        // Bases on a full line, against lineWidth, which is the bytes from one line start to the
        // next; the difference is the line end that fetch skips.
        uint32_t lineBases;
        uint32_t lineWidth;
    };
    std::string path;
    std::string build;
    std::vector<Entry> entries;
    std::vector<std::string> names;
    std::unordered_map<std::string, int> byName;
    bool bgzf = false;
    // BGZF blocks: compressed and uncompressed start of each, plus a final
    // entry for the uncompressed end when it is known (0 otherwise).
    std::vector<uint64_t> coff, uoff;
    // Size of the data file as stored, so compressed for BGZF. It bounds the header walk and
    // stands in for the end of the last mapped block.
    uint64_t csize = 0;

    // The pointer goes into entries, so it holds only while that vector does not grow; callers use
    // it after loading is over.
    const Entry* find(const char* name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : &entries[it->second];
    }
};

namespace {

const uint8_t kBgzfMagic[4] = {0x1f, 0x8b, 0x08, 0x04};

// A table instead of toupper keeps the result free of the locale and changes only a to z; other
// bytes pass through as they are. Index it with an unsigned byte, since a plain char may be
// negative.
struct UpperTable {
    char t[256];
    UpperTable() {
        for (int i = 0; i < 256; ++i) t[i] = (char)((i >= 'a' && i <= 'z') ? i - 32 : i);
    }
};
const UpperTable kUpper;

bool faEndsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

[[noreturn]] void fail(const char* text) { throw RuntimeError(text); }

// Total size of the BGZF block whose header is at buf (at least 18 bytes),
// 0 when it is not a BGZF header.
uint32_t bgzfBlockSize(const uint8_t* buf, size_t n) {
    // The fourth magic byte is the gzip flag for an extra field, so after a match the field length
    // at offset 10 is known to be present.
    if (n < 18 || memcmp(buf, kBgzfMagic, 4) != 0) return 0;
    uint16_t xlen = byteorder::le16(buf + 10);
    // The extra field starts at byte 12. If it runs past the bytes given, the answer is 0, so a
    // caller has to pass enough of the block to cover it.
    size_t p = 12, end = 12 + (size_t)xlen;
    if (end > n) return 0;
    while (p + 4 <= end) {
        uint16_t slen = byteorder::le16(buf + p + 2);
        // The BC subfield stores the block size less one, which lets 16 bits express 65536. A
        // stored 27 means a block of 28 bytes.
        if (buf[p] == 'B' && buf[p + 1] == 'C' && slen == 2 && p + 6 <= end)
            return (uint32_t)byteorder::le16(buf + p + 4) + 1;
        p += 4 + slen;
    }
    return 0;
}

// Takes a name and four numbers from each line and ignores further columns. The name ends at the
// first tab, so it may contain spaces.
void loadFai(FAHandle::Index& idx, const std::string& faiPath) {
    std::unique_ptr<IOHandle> f(IOHandle::open(faiPath.c_str(), "r"));
    if (!f) fail(format_error("Failed to open FASTA index %s: %s (create it with: samtools faidx %s)\n",
                              faiPath.c_str(), strerror(errno), idx.path.c_str()));
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    bool bad = false;
    // Zero ends the file and a negative length is a read error. Both that and a malformed line are
    // reported only after the loop, because fail throws and the line buffer must be freed first.
    while ((len = IOHandle::getline(f.get(), &line, &cap)) > 0) {
        ++lineNo;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
        // A blank line is skipped but has been counted, so the number in the error message still
        // matches the file.
        if (len == 0) continue;
        char* tab = strchr(line, '\t');
        if (!tab) { bad = true; break; }
        *tab = 0;
        char* p = tab + 1;
        char* e;
        unsigned long long v[4];
        for (int i = 0; i < 4; ++i) {
            // strtoull signals overflow only through errno, which it does not clear on success.
            errno = 0;
            v[i] = strtoull(p, &e, 10);
            if (e == p || errno || (*e != '\t' && *e != 0)) { bad = true; break; }
            // At the end of the line p stays on the terminator, so a missing column makes the next
            // strtoull consume nothing and the line counts as malformed.
            p = *e ? e + 1 : e;
        }
        // Lengths must fit 32 bits and names must be unique. The line sizes are checked only when
        // the contig has bases; an empty contig may have zeros there, since fetch returns before
        // dividing by them.
        if (bad || v[0] > 0xffffffffULL || (v[0] > 0 && (v[2] == 0 || v[3] < v[2])) ||
            idx.byName.count(line)) {
            bad = true;
            break;
        }
        idx.byName.emplace(line, (int)idx.entries.size());
        idx.entries.push_back({line, (uint32_t)v[0], v[1], (uint32_t)v[2], (uint32_t)v[3]});
        idx.names.push_back(line);
    }
    free(line);
    if (len < 0) fail(format_error("Failed to read FASTA index %s\n", faiPath.c_str()));
    if (bad) fail(format_error("Malformed FASTA index %s at line %d\n", faiPath.c_str(), lineNo));
}

void loadGzi(FAHandle::Index& idx, const std::string& gziPath) {
    std::unique_ptr<IOHandle> f(IOHandle::open(gziPath.c_str(), "r"));
    // A missing .gzi is no error: the map stays empty, which tells the constructor to scan the
    // blocks instead. A .gzi that opens but is damaged does throw.
    if (!f) return;
    uint64_t n = 0;
    bool ok = f->read(&n, 8) == 8 && n < (1ULL << 40);
    // The .gzi leaves out the first block, which starts at 0 in both streams, so it is put in by
    // hand. A file with 2 pairs gives 3 entries.
    idx.coff.assign(1, 0);
    idx.uoff.assign(1, 0);
    for (uint64_t i = 0; ok && i < n; ++i) {
        uint64_t pair[2];
        // Compressed starts must grow strictly, but uncompressed ones may repeat because an empty
        // block adds no bytes. This order is what the binary search in readBgzf relies on.
        ok = f->read(pair, 16) == 16 && pair[0] > idx.coff.back() && pair[1] >= idx.uoff.back();
        idx.coff.push_back(pair[0]);
        idx.uoff.push_back(pair[1]);
    }
    if (!ok) fail(format_error("Failed to read BGZF index %s\n", gziPath.c_str()));
}

// Builds the block map by walking the block headers: two small reads per block.
void scanBlocks(FAHandle::Index& idx, const std::function<ssize_t(void*, size_t, uint64_t)>& pread) {
    idx.coff.clear();
    idx.uoff.clear();
    uint64_t c = 0, u = 0;
    uint8_t hdr[64];
    while (c < idx.csize) {
        ssize_t n = pread(hdr, std::min<uint64_t>(sizeof hdr, idx.csize - c), c);
        uint32_t bs = n > 0 ? bgzfBlockSize(hdr, n) : 0;
        uint8_t tail[4];
        // 26 bytes is the least a block can take: 12 of fixed header, 6 of BC subfield and 8 of
        // trailer. The last four bytes of the trailer hold the uncompressed size, which is why
        // only they are read.
        if (bs < 26 || c + bs > idx.csize || pread(tail, 4, c + bs - 4) != 4)
            fail(format_error("Failed to read FASTA file %s: %s\n", idx.path.c_str(), "corrupt BGZF block"));
        idx.coff.push_back(c);
        idx.uoff.push_back(u);
        u += byteorder::le32(tail);
        c += bs;
    }
}

// Matches without regard to case and returns the spelling of the list. The first name in list
// order wins, not the first in the header: "NCBI36 hg18" gives hg18.
const char* guessBuild(const std::string& header) {
    static const char* const kBuilds[] = {"GRCh38", "GRCh37", "hg38", "hg19", "hg18", "NCBI36",
                                          "b37", "GRCm39", "GRCm38", "mm10", "mm9"};
    std::string low(header);
    for (char& ch : low) ch = (char)tolower((unsigned char)ch);
    for (const char* b : kBuilds) {
        std::string lb(b);
        for (char& ch : lb) ch = (char)tolower((unsigned char)ch);
        if (low.find(lb) != std::string::npos) return b;
    }
    return nullptr;
}

}  // namespace

FAHandle::FAHandle(const char* path)
    : fd_(-1), inflater_(nullptr) {
    auto idx = std::make_shared<Index>();
    idx->path = path ? path : "";
    if (faEndsWith(idx->path, ".fai") || faEndsWith(idx->path, ".gzi"))
        fail(format_error("FASTA input %s is an index file\n", idx->path.c_str()));
    openData(idx->path);
    try {
        // Moving the descriptor to the end does no harm, as later local reads are pread calls with
        // their own offset.
        int64_t sz = io_ ? io_->size() : (int64_t)lseek(fd_, 0, SEEK_END);
        idx->csize = sz > 0 ? (uint64_t)sz : 0;
        uint8_t head[64];
        ssize_t n = readAt(head, std::min<uint64_t>(sizeof head, idx->csize), 0);
        // Ordinary gzip has no independent blocks to start inflating from, so it is refused here
        // instead of failing at the first fetch.
        if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
            if (bgzfBlockSize(head, n) == 0)
                fail(format_error("FASTA file %s is gzip-compressed but not BGZF; recompress it with bgzip\n",
                                  idx->path.c_str()));
            idx->bgzf = true;
        }
        loadFai(*idx, companion_path(idx->path, ".fai"));
        if (idx->bgzf) {
            loadGzi(*idx, companion_path(idx->path, ".gzi"));
            if (idx->coff.empty())
                scanBlocks(*idx, [this](void* b, size_t k, uint64_t at) { return readAt(b, k, at); });
            inflater_ = libdeflate_alloc_decompressor();
        }
        // Must come before the header read below, since readBgzf takes the block map from index_;
        // for the same reason the inflater is already allocated.
        index_ = idx;
        // The build name comes from the first header line.
        char line[4096];
        if (!idx->entries.empty()) {
            // What precedes the first base of the first contig is normally its header line, so
            // that offset limits the read. A failed read only leaves the build unknown.
            uint64_t first = idx->entries[0].offset;
            size_t want = (size_t)std::min<uint64_t>(first, sizeof line - 1);
            if (want > 0 && (idx->bgzf ? readBgzf(0, want, line) : readPlain(0, want, line))) {
                line[want] = 0;
                line[strcspn(line, "\r\n")] = 0;
                if (const char* b = guessBuild(line)) idx->build = b;
            }
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so what was acquired so far is
        // released here. openData stays outside the try because it leaves nothing open when it
        // throws.
        if (inflater_) libdeflate_free_decompressor((libdeflate_decompressor*)inflater_);
        if (fd_ >= 0) ::close(fd_);
        delete io_;
        throw;
    }
}

// Opens the file again by path without parsing the index. The copy starts with an empty block
// cache and its own decompressor, because a libdeflate decompressor cannot serve two threads at
// once.
FAHandle::FAHandle(const FAHandle& other)
    : index_(other.index_), fd_(-1), inflater_(nullptr) {
    openData(index_->path);
    if (index_->bgzf) inflater_ = libdeflate_alloc_decompressor();
}

FAHandle::~FAHandle() {
    // A later handle at the same address must not inherit this one's cache.
    CramRef::drop(this);
    if (inflater_) libdeflate_free_decompressor((libdeflate_decompressor*)inflater_);
    if (fd_ >= 0) ::close(fd_);
    delete io_;
}

// Sets either io_ or fd_, never both; readAt picks its way of reading by whether io_ is null.
void FAHandle::openData(const std::string& path) {
    // Remote references go through the byte-stream factory; local ones keep
    // positioned reads on their own descriptor.
    if (is_remote_path(path.c_str())) {
        io_ = IOHandle::open(path.c_str(), "r");
        if (!io_) fail(format_error("Failed to open FASTA file %s: %s\n", path.c_str(), strerror(errno)));
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(format_error("Failed to open FASTA file %s: %s\n", path.c_str(), strerror(errno)));
}

// May return fewer bytes than asked, as read does; readPlain loops for the rest.
ssize_t FAHandle::readAt(void* buf, size_t n, uint64_t offset) {
    if (!io_) return pread(fd_, buf, n, (off_t)offset);
    if (io_->seek((off_t)offset, 0) < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t r = io_->read(buf, n);
    // EIO stands in when the handle gives no code, because fetch would take an errno of 0 for a
    // truncated file.
    if (r < 0) errno = io_->error() ? io_->error() : EIO;
    return r;
}

const char* FAHandle::path() const { return index_->path.c_str(); }
const char* FAHandle::build() const { return index_->build.empty() ? nullptr : index_->build.c_str(); }
const std::vector<std::string>& FAHandle::contigNames() const { return index_->names; }

int FAHandle::contigIndex(const char* name) const {
    auto it = index_->byName.find(name);
    return it == index_->byName.end() ? -1 : it->second;
}

// An empty contig also gives 0; use contigIndex to tell it from an absent one.
uint32_t FAHandle::contigLength(const char* name) const {
    const Index::Entry* e = index_->find(name);
    return e ? e->length : 0;
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const {
    for (const Index::Entry& e : index_->entries) {
        // The position counts what contigs already held, so it equals the .fai order only when the
        // caller passes an empty vector.
        index[e.name] = (int)contigs.size();
        contigs.push_back(Contig{e.name.c_str(), 0, e.length});
    }
}

// Repeats short and interrupted reads until n bytes have arrived or the file ends.
bool FAHandle::readPlain(uint64_t offset, size_t n, char* buf) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = readAt(buf + got, n - got, offset + got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += (size_t)r;
    }
    if (got < n) errno = 0;  // short file: truncated, not an I/O error
    return got == n;
}

// A small least-recently-used cache. The returned bytes stay valid only until a later call reuses
// their slot, so readBgzf copies from a block before it asks for the next.
const std::vector<char>* FAHandle::loadBlock(size_t b) {
    Slot* slot = &slots_[0];
    for (Slot& s : slots_) {
        if (s.block == (long)b) {
            s.used = ++uses_;
            return &s.bytes;
        }
        // Unused slots have used at 0, below any stamp given out, so they are filled before a
        // loaded block is evicted.
        if (s.used < slot->used) slot = &s;
    }
    const Index& idx = *index_;
    uint64_t c = idx.coff[b];
    uint64_t cend = b + 1 < idx.coff.size() ? idx.coff[b + 1] : idx.csize;
    // A start at or past the end means the map does not fit this file, for example a .gzi made for
    // other data.
    if (cend <= c) {
        errno = EINVAL;
        return nullptr;
    }
    // Without a following entry the block is followed by others (the EOF
    // block at least); a BGZF block never exceeds 64 KiB.
    cblock_.resize((size_t)std::min<uint64_t>(cend - c, 65536));
    if (!readPlain(c, cblock_.size(), cblock_.data())) return nullptr;
    const uint8_t* p = (const uint8_t*)cblock_.data();
    uint32_t bs = bgzfBlockSize(p, cblock_.size());
    // A size of 0 means no BGZF header was found; one above the bytes read means the block is cut
    // off.
    if (bs > cblock_.size() || bs < 26) {
        errno = EINVAL;
        return nullptr;
    }
    size_t hlen = 12 + byteorder::le16(p + 10);
    uint32_t isize = byteorder::le32(p + bs - 4);
    // The slot is disowned before its bytes are overwritten, so a failed inflate cannot leave it
    // answering for its former block.
    slot->block = -1;
    slot->used = 0;
    // Keeps a real buffer behind data() even for an empty block; the true size is set again after
    // inflating.
    slot->bytes.resize(isize > 0 ? isize : 1);
    size_t actual = 0;
    // The deflate data lies between the header and the 8-byte trailer: a block of 1000 bytes with
    // an 18-byte header has 974. The output must match the stored size exactly.
    if (libdeflate_deflate_decompress((libdeflate_decompressor*)inflater_, p + hlen, bs - hlen - 8,
                                      slot->bytes.data(), isize, &actual) != LIBDEFLATE_SUCCESS ||
        actual != isize) {
        errno = EINVAL;
        return nullptr;
    }
    slot->bytes.resize(isize);
    slot->block = (long)b;
    slot->used = ++uses_;
    return &slot->bytes;
}

bool FAHandle::readBgzf(uint64_t offset, size_t n, char* buf) {
    const Index& idx = *index_;
    // Finds the last block that starts at or before the offset. With starts 0, 65280 and 130560,
    // offset 70000 gives index 2, stepped back to block 1, 4720 bytes in. Among equal starts it
    // lands on the last, passing over empty blocks.
    size_t b = std::upper_bound(idx.uoff.begin(), idx.uoff.end(), offset) - idx.uoff.begin();
    if (b == 0) return false;
    --b;
    uint64_t pos = offset;
    size_t got = 0;
    while (got < n) {
        if (b >= idx.coff.size()) {
            errno = 0;  // ran off the end of the file
            return false;
        }
        const std::vector<char>* block = loadBlock(b);
        if (!block) return false;
        uint64_t start = idx.uoff[b];
        if (pos < start || pos - start >= block->size()) {
            // The wanted byte lies before this block when the previous one inflated to less than
            // the map promised, so map and data disagree.
            if (pos < start) { errno = EINVAL; return false; }
            ++b;  // empty block or offset in the next one
            continue;
        }
        size_t k = std::min<size_t>(n - got, block->size() - (size_t)(pos - start));
        memcpy(buf + got, block->data() + (pos - start), k);
        got += k;
        pos += k;
        ++b;
    }
    return true;
}

int FAHandle::fetch(const char* contig, Locus begin, Locus end, char* out) {
    const Index& idx = *index_;
    const Index::Entry* e = contig ? idx.find(contig) : nullptr;
    if (!e) {
        fputs(format_error("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig ? contig : "(null)",
                           begin, idx.path.c_str(), "no such contig in the index"),
              stderr);
        return -1;
    }
    if (end > e->length) end = e->length;
    // Besides empty ranges this catches contigs of length 0, whose line size may be zero in the
    // divisions below.
    if (begin >= end) return 0;
    uint32_t lb = e->lineBases, lw = e->lineWidth;
    // Whole lines count with their line ends. With offset 6, 60 bases in 61 bytes and the range
    // 130 to 200, first is 6 + 2*61 + 10 = 138 and last is 6 + 3*61 + 19 = 208, so 71 bytes are
    // read for 70 bases.
    uint64_t first = e->offset + (uint64_t)(begin / lb) * lw + begin % lb;
    uint64_t last = e->offset + (uint64_t)((end - 1) / lb) * lw + (end - 1) % lb;
    size_t n = (size_t)(last - first + 1);
    // The buffer only grows and is reused, so its size may exceed n and says nothing about this
    // request.
    if (raw_.size() < n) raw_.resize(n);
    bool ok = idx.bgzf ? readBgzf(first, n, raw_.data()) : readPlain(first, n, raw_.data());
    if (!ok) {
        if (errno == 0)
            fputs(format_error("Truncated contig %s in FASTA file %s\n", contig, idx.path.c_str()), stderr);
        else
            fputs(format_error("Failed to read FASTA file %s: %s\n", idx.path.c_str(), strerror(errno)), stderr);
        return -1;
    }
    // Copy line by line, dropping the line ends.
    const char* src = raw_.data();
    const char* table = kUpper.t;
    uint32_t col = begin % lb;
    uint32_t left = end - begin;
    char* dst = out;
    while (left > 0) {
        // The first piece may start inside a line. In the example above it takes 50 bases from
        // column 10, skips one byte, then takes the other 20.
        uint32_t k = std::min(lb - col, left);
        for (uint32_t i = 0; i < k; ++i) dst[i] = table[(uint8_t)src[i]];
        dst += k;
        src += k;
        left -= k;
        // The bytes read stop at the last base, so no line end follows the final piece.
        if (left > 0) src += lw - lb;
        col = 0;
    }
    return (int)(end - begin);
}
