/*
 * Reads and writes BAM records over a BGZF stream. open() puts the BGZF layer over the bytes,
 * readHeader() or writeHeader() must then run before records, and firstRecord_ remembers where
 * those begin. bam_read1() decodes and checks one record at a time, while passRecords() steps over
 * records a region fetch would drop without building them. Three flags shape reading:
 * atFirstPending_ postpones the move to the first record, skipPlaced_ filters out placed records
 * and atEnd_ reports an end known from the index; seek() clears all three.
 */
#include "readdata/BAMImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/SeekHints.h"

ERROR_FORMATS("Failed to open %s: %s\n", "Failed to read %s: %s\n", "Failed to write to %s: %s\n");

namespace {

// Largest header text or reference name taken from a file; beyond that the
// length field is damage, not data.
const int64_t kMaxHeaderText = 1LL << 30;
const int32_t kMaxName = 1 << 16;

// Bin of a record as written: unmapped records and records covering no
// reference count as one base.
int recordBin(const bam1_t* b) {
    int64_t pos = b->core.pos;
    int64_t end;
    if ((b->core.flag & BAM_FUNMAP) || b->core.n_cigar == 0) {
        end = pos + 1;
    } else if (b->end > 0) {
        // A positive end was cached by an earlier walk over this record's CIGAR; bam_read1 resets
        // it to 0 for each new record.
        end = b->end;
    } else {
        end = bam1_calc_end(&b->core, bam1_cigar(b));
    }
    // A CIGAR of only insertions or clips ends where it starts. At position 100 it is binned as
    // [100, 101).
    if (end <= pos) end = pos + 1;
    return BamIndex::reg2bin(pos, end);
}

// The checks of bam1_validate that keep the fixed fields inside the record.
// Aux fields are left to the accessors, which bound every field by the data
// length; walking them here cost a fifth of the decoding time.
inline bool layoutOk(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    // The order matters: l_aux is -1 when the fixed fields do not fit the data, and l_qname must
    // be at least 1 before data[l_qname - 1] is read.
    if (c.l_qname < 1 || c.l_qseq < 0 || b->l_aux < 0 || b->data[c.l_qname - 1] != 0) return false;
    const uint8_t* p = b->data + c.l_qname;
    int64_t qlen = 0;
    for (int i = 0; i < c.n_cigar; ++i, p += 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        // The low four bits hold the operation and the rest its length. For 5S95M the query length
        // adds up to 100, which must equal l_qseq; a deletion adds nothing.
        uint32_t op = v & 0xf;
        if (op > BAM_CBACK) return false;
        // M I S = X consume the query.
        if ((0x193 >> op) & 1) qlen += v >> 4;
    }
    // A record may lack its CIGAR or its bases; the lengths are compared only when both are there.
    return c.n_cigar == 0 || c.l_qseq == 0 || qlen == c.l_qseq;
}

}  // namespace

BAMImpl::BAMImpl(const char* path)
    : BAMHandle(path, "BAM"), bgzf_(nullptr), writing_(false), ownHeader_(false), firstRecord_(0),
      skipPlaced_(false), atEnd_(false) {}

// The handle owns io from here on. open() hands it to the BGZF layer.
BAMImpl::BAMImpl(IOHandle* io, const char* path)
    : BAMHandle(io, path, "BAM"), bgzf_(nullptr), writing_(false), ownHeader_(false), firstRecord_(0),
      skipPlaced_(false), atEnd_(false) {}

// The result of close() is lost here, so a writer that must know whether its last blocks reached
// the file calls close() itself first.
BAMImpl::~BAMImpl() {
    close();
    // A stream handed over but never opened is still ours.
    delete io_;
    io_ = nullptr;
}

// A postponed move to the first record is settled first, so the caller gets the stream at the
// position tell() reported.
IOHandle* BAMImpl::stream() {
    settle();
    return bgzf_;
}

int BAMImpl::open(const char* mode) {
    if (bgzf_) close();
    bool write = mode && mode[0] == 'w';
    if (!mode || (mode[0] != 'r' && !write))
        throw RuntimeError(format_error("Failed to open %s: %s\n", path_.c_str(), "invalid mode"));
    // -1 stands for no level given: "w" keeps it, "w6" passes 6.
    int level = -1;
    if (write && mode[1] >= '0' && mode[1] <= '9') level = (int)strtol(mode + 1, nullptr, 10);
    // io_ is cleared at once, since the BGZF layer takes the stream over and the destructor
    // deletes whatever io_ still holds. A handed-over stream thus serves one open; a later one
    // goes by the path.
    IOHandle* inner = io_;
    io_ = nullptr;
    if (!inner) {
        inner = IOHandle::open(path_.c_str(), write ? "w" : "r");
        if (!inner) throw RuntimeError(format_error("Failed to open %s: %s\n", path_.c_str(), strerror(errno)));
    }
    // The single place where the BGZF layer is put over the byte stream.
    BGZFHandle* given = dynamic_cast<BGZFHandle*>(inner);
    // A stream that already is a BGZFHandle is used as it stands, without a second compression
    // layer; the level from the mode then has no effect.
    bgzf_ = given ? given : new BGZFHandle(inner, level);
    writing_ = write;
    skipPlaced_ = false;
    atEnd_ = false;
    atFirstPending_ = false;
    setError(0, "");
    return 0;
}

// Frees only a header that readHeader() built here. One set by setHeader() or shared from a parent
// belongs to someone else and stays attached.
void BAMImpl::dropOwnedHeader() {
    if (ownHeader_ && header_) {
        bam_header_clear(header_);
        free(header_);
    }
    if (ownHeader_) header_ = nullptr;
    ownHeader_ = false;
}

int BAMImpl::close() {
    int r = 0;
    if (bgzf_) {
        // failWrite() takes the error from bgzf_, so it has to run before the delete.
        if (bgzf_->close() < 0) r = failWrite();
        delete bgzf_;
        bgzf_ = nullptr;
    }
    dropOwnedHeader();
    return r;
}

// The copy reads through its own stream, opened by path, but borrows the header, index and
// counters. This handle must therefore stay open, and keep its header and index, for as long as
// the copy is used.
BAMHandle* BAMImpl::clone() {
    std::unique_ptr<BAMImpl> c(new BAMImpl(path_.c_str()));
    c->open("r");
    c->shareFrom(this);
    // With the parent's first record offset the copy can start at the records without parsing the
    // header again.
    c->firstRecord_ = firstRecord_;
    c->rewindToFirstRecord();
    return c.release();
}

void BAMImpl::readAhead(thread_coop* pool, int depth) {
    if (!bgzf_ || writing_) return;
    // Read-ahead starts where the reader is. One still to go back to its
    // first record (a walker's copy, which seeks to its shard first) starts
    // it wherever it reads first: settling here inflated the header's block
    // for nothing on every walker.
    if (atFirstPending_ || settle() == 0) bgzf_->set_prefetch(pool, depth, true);
}

int BAMImpl::setBlockCallback(thread_coop* pool, IOHandle::BlockCallback cb, void* data,
                              IOHandle::MemoryCallback mem) {
    if (settle() < 0) return -1;
    return bgzf_ ? bgzf_->set_async(pool, cb, data, mem) : -1;
}

// Returns false only on a read error. The end of the file gives true with got below n, so callers
// must check got too to tell a clean end (0) from a truncated item.
bool BAMImpl::readExact(void* buf, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        ssize_t r = bgzf_->read((char*)buf + got, n - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += (size_t)r;
    }
    return true;
}

int BAMImpl::failRead(const char* why) {
    int e = bgzf_ ? bgzf_->error() : 0;
    // Damaged content leaves the stream itself without an error code; EIO then makes error()
    // nonzero all the same.
    setError(e ? e : EIO, why);
    return -1;
}

int BAMImpl::failWrite() {
    int e = bgzf_ ? bgzf_->error() : 0;
    setError(e ? e : EIO, bgzf_ ? bgzf_->strerror() : strerror(EIO));
    return -1;
}

// Expects the stream at the start of the file. The new header is built aside and replaces the
// current one only when complete, so a failed read leaves header_ as it was.
int BAMImpl::readHeader() {
    if (!bgzf_) return failRead("not open");
    atFirstPending_ = false;
    size_t got;
    uint8_t buf[8];
    if (!readExact(buf, 8, got)) return failRead(bgzf_->strerror());
    // Fewer than 4 bytes cannot hold the magic, so such a file is not BAM at all; 4 to 7 bytes
    // with the right magic are a truncated one.
    if (got < 4 || memcmp(buf, "BAM\1", 4) != 0) return failRead("not a BAM file");
    if (got < 8) return failRead("corrupted or truncated header");
    int32_t lText = byteorder::get<int32_t>(buf + 4);
    if (lText < 0 || lText > kMaxHeaderText) return failRead("corrupted header: bad text length");

    std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> h(
        (bam_header_t*)calloc(1, sizeof(bam_header_t)), [](bam_header_t* p) {
            bam_header_clear(p);
            free(p);
        });
    if (!h) return failRead("out of memory");
    // Grown while read, so a damaged length cannot ask for memory the file
    // does not hold.
    std::string text;
    while ((int64_t)text.size() < lText) {
        // Steps of at most 1 MiB: a text of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        size_t step = std::min<size_t>(lText - text.size(), 1 << 20);
        size_t old = text.size();
        text.resize(old + step);
        if (!readExact(&text[old], step, got)) return failRead(bgzf_->strerror());
        if (got < step) return failRead("corrupted or truncated header");
    }
    // The text in the file need not end in a zero byte, so one is added; l_text does not count it.
    h->text = (char*)malloc(text.size() + 1);
    if (!h->text) return failRead("out of memory");
    memcpy(h->text, text.data(), text.size());
    h->text[text.size()] = 0;
    h->l_text = (uint32_t)text.size();

    if (!readExact(buf, 4, got)) return failRead(bgzf_->strerror());
    if (got < 4) return failRead("corrupted or truncated header");
    int32_t nRef = byteorder::get<int32_t>(buf);
    if (nRef < 0) return failRead("corrupted header: bad reference count");
    // The count is unproven until the entries are read, so these grow entry by entry. The names
    // belong to this function until they move into the header, and every failure before that must
    // call freeNames().
    std::vector<char*> names;
    std::vector<uint32_t> lens;
    auto freeNames = [&]() {
        for (char* n : names) free(n);
    };
    for (int32_t i = 0; i < nRef; ++i) {
        if (!readExact(buf, 4, got) || got < 4) {
            freeNames();
            return failRead("corrupted or truncated header");
        }
        int32_t lName = byteorder::get<int32_t>(buf);
        if (lName < 1 || lName > kMaxName) {
            freeNames();
            return failRead("corrupted header: bad reference name length");
        }
        // The stored length counts the closing zero: "chr1" has 5. The extra byte, zeroed below,
        // keeps strlen inside the buffer even when the file's own zero is missing.
        char* name = (char*)malloc(lName + 1);
        if (!name) {
            freeNames();
            return failRead("out of memory");
        }
        names.push_back(name);
        if (!readExact(name, lName, got) || got < (size_t)lName || !readExact(buf, 4, got) || got < 4) {
            freeNames();
            return failRead("corrupted or truncated header");
        }
        name[lName] = 0;
        if (name[lName - 1] != 0 || strlen(name) == 0) {
            freeNames();
            return failRead("corrupted header: bad reference name");
        }
        int32_t len = byteorder::get<int32_t>(buf);
        if (len < 0) {
            freeNames();
            return failRead("corrupted header: bad reference length");
        }
        lens.push_back((uint32_t)len);
    }
    // malloc(0) may return null, which would pass for a lack of memory in a file without
    // references; hence at least one slot.
    h->target_name = (char**)malloc(sizeof(char*) * (nRef ? nRef : 1));
    h->target_len = (uint32_t*)malloc(sizeof(uint32_t) * (nRef ? nRef : 1));
    if (!h->target_name || !h->target_len) {
        freeNames();
        return failRead("out of memory");
    }
    for (int32_t i = 0; i < nRef; ++i) {
        h->target_name[i] = names[i];
        h->target_len[i] = lens[i];
    }
    // Set last, so that the header never counts a slot whose name is not filled in yet.
    h->n_targets = nRef;

    dropOwnedHeader();
    header_ = h.release();
    ownHeader_ = true;
    firstRecord_ = tell();
    return 0;
}

// The current header is detached while readHeader() runs, because that would free an owned one on
// success. The freshly read copy is dropped and the old pointer restored, so clones and callers
// holding it are not left dangling. firstRecord_ is refreshed on the way.
int BAMImpl::rereadHeader() {
    bam_header_t* keep = header_;
    bool keepOwn = ownHeader_;
    header_ = nullptr;
    ownHeader_ = false;
    if (tell() != 0 && seek(0) < 0) {
        header_ = keep;
        ownHeader_ = keepOwn;
        return -1;
    }
    int r = readHeader();
    dropOwnedHeader();
    header_ = keep;
    ownHeader_ = keepOwn;
    return r;
}

int BAMImpl::writeHeader() {
    if (!bgzf_ || !header_) {
        setError(EINVAL, "no header to write");
        return -1;
    }
    std::string s;
    s.append("BAM\1", 4);
    uint32_t lText = header_->text ? header_->l_text : 0;
    byteorder::append<int32_t>(s, (int32_t)lText);
    if (lText) s.append(header_->text, lText);
    byteorder::append<int32_t>(s, header_->n_targets);
    for (int32_t i = 0; i < header_->n_targets; ++i) {
        const char* name = header_->target_name[i];
        // The terminating zero is counted and written with the name, as readHeader() demands.
        int32_t l = (int32_t)strlen(name) + 1;
        byteorder::append<int32_t>(s, l);
        s.append(name, l);
        byteorder::append<int32_t>(s, (int32_t)header_->target_len[i]);
    }
    if (bgzf_->write(s.data(), s.size()) != (ssize_t)s.size()) return failWrite();
    // Records start in a block of their own, so the header can be copied
    // without touching them.
    if (bgzf_->flush() < 0) return failWrite();
    firstRecord_ = tell();
    return 0;
}

// With an exact index offset the reader goes straight to the unplaced records. Without one it
// starts at the first record and leaves it to bam_read1() to drop the placed ones.
int BAMImpl::seekNoCoor() {
    if (!bgzf_) return failRead("not open");
    BamIndex* bai = dynamic_cast<BamIndex*>(index_);
    bool exact = false;
    uint64_t off = bai ? bai->getNoCoorOffset(exact) : 0;
    // exact can be true only if bai was there to set it, so bai is not null here.
    if (exact && bai->nNoCoorKnown && bai->nNoCoor == 0) {
        // The index knows there are none; its offset may lie past the end.
        skipPlaced_ = false;
        atEnd_ = true;
        return 0;
    }
    if (seek(exact ? (int64_t)off : firstRecord_) < 0) return -1;
    // Must follow the seek, which clears skipPlaced_.
    skipPlaced_ = !exact;
    return 0;
}

// The record's buffer is reused from call to call. Its fields are overwritten before they are
// checked, so after a negative return the contents of b must not be used.
int BAMImpl::bam_read1(bam1_t*& b) {
    if (!bgzf_) return failRead("not open");
    if (!b) {
        b = bam1_init();
        if (!b) return failRead("out of memory");
    }
    if (atEnd_) return 0;
    if (settle() < 0) return -1;
    for (;;) {
        uint8_t hbuf[36];
        const uint8_t* h = hbuf;
        size_t got;
        // The record's start offset, kept for the error messages.
        int64_t at = bgzf_->seek(0, 1);
        // A record within the block being read is taken from it in place.
        size_t avail;
        const uint8_t* in = bgzf_->inBlock(&avail);
        if (avail >= sizeof(hbuf)) {
            // h now points into the block itself, so the fixed fields must be copied out before
            // readExact() below may load another block.
            h = in;
            bgzf_->passInBlock(sizeof(hbuf));
            avail -= sizeof(hbuf);
        } else {
            // The header came through hbuf, so the block pointer in no longer matches the
            // position; with avail at 0 the data of the record goes through readExact() too.
            avail = 0;
            if (!readExact(hbuf, sizeof(hbuf), got)) return failRead(bgzf_->strerror());
            // An end exactly between two records is the regular end of the file.
            if (got == 0) return 0;
            if (got < sizeof(hbuf)) {
                char why[160];
                snprintf(why, sizeof(why), "truncated record at offset %lld", (long long)at);
                return failRead(why);
            }
        }
        char why[160];
        // The size leaves out its own 4 bytes: 232 means 32 bytes of fixed fields and 200 of data,
        // and the call returns 236.
        int32_t blockSize = byteorder::get<int32_t>(h);
        if (blockSize < 32) {
            snprintf(why, sizeof(why), "corrupted record at offset %lld: block size %d", (long long)at, blockSize);
            return failRead(why);
        }
        bam1_core_t& c = b->core;
        c.tid = byteorder::get<int32_t>(h + 4);
        c.pos = byteorder::get<int32_t>(h + 8);
        c.l_qname = h[12];
        c.qual = h[13];
        c.bin = byteorder::le16(h + 14);
        c.n_cigar = byteorder::le16(h + 16);
        c.flag = byteorder::le16(h + 18);
        c.l_qseq = byteorder::get<int32_t>(h + 20);
        c.mtid = byteorder::get<int32_t>(h + 24);
        c.mpos = byteorder::get<int32_t>(h + 28);
        c.isize = byteorder::get<int32_t>(h + 32);
        int32_t dataLen = blockSize - 32;
        // Room for the decoded bases too lets a cached read take the buffer
        // over instead of copying the record; the slack keeps buffers that
        // pass between reader and cache from growing at every longer record.
        const int64_t room = (int64_t)dataLen + (c.l_qseq > 0 ? c.l_qseq : 0);
        // With 200 bytes of data and 100 bases the room is 300, so a buffer of 250 is replaced by
        // one of 337. The old contents are not needed, hence free and malloc rather than realloc.
        // If the room exceeds 32 bits, just the data must fit.
        if (b->m_data < dataLen || (b->m_data < room && room <= 0x7fffffff)) {
            int64_t cap = room <= 0x7fffffff ? std::min<int64_t>(room + room / 8, 0x7fffffff) : dataLen;
            free(b->data);
            b->data = (uint8_t*)malloc((size_t)cap);
            b->m_data = b->data ? (int32_t)cap : 0;
            if (!b->data) return failRead("out of memory");
        }
        if (avail >= (size_t)dataLen) {
            memcpy(b->data, in + sizeof(hbuf), (size_t)dataLen);
            bgzf_->passInBlock((size_t)dataLen);
        } else if (!readExact(b->data, dataLen, got)) {
            return failRead(bgzf_->strerror());
        } else if (got < (size_t)dataLen) {
            snprintf(why, sizeof(why), "truncated record at offset %lld", (long long)at);
            return failRead(why);
        }
        b->data_len = dataLen;
        // Forgets the end cached for the previous record in this buffer, which region tests and
        // recordBin() would otherwise take for this one's.
        b->end = 0;
        // Name, 4 bytes per CIGAR operation, two bases per byte rounded up, one quality per base.
        // A name of 10, 2 operations and 101 bases take 10 + 8 + 51 + 101 = 170, so 200 bytes of
        // data leave 30 for aux fields. Summed in 64 bits, so damaged lengths cannot wrap; a sum
        // beyond the data gives -1, which layoutOk() refuses.
        int64_t fixed = (int64_t)c.l_qname + 4LL * c.n_cigar + ((int64_t)c.l_qseq + 1) / 2 + c.l_qseq;
        b->l_aux = fixed <= dataLen ? (int32_t)(dataLen - fixed) : -1;
        // layoutOk() is the quick test for every record. Only when it fails does bam1_validate()
        // run, to name the reason, and the record is refused only if it gives one.
        const char* bad = nullptr;
        int32_t nRef = header_ ? header_->n_targets : INT32_MAX;
        if (c.tid < -1 || c.tid >= nRef || c.mtid < -1 || c.mtid >= nRef)
            bad = "reference index out of range";
        else if (c.pos < -1 || c.mpos < -1)
            bad = "negative position";
        else if (!layoutOk(b))
            bam1_validate(b, &bad);
        if (bad) {
            snprintf(why, sizeof(why), "corrupted record at offset %lld: %s", (long long)at, bad);
            return failRead(why);
        }
        ++stats_.records;
        // Placed records are passed over but still counted. The first unplaced one ends the
        // filter, and what follows is handed out unfiltered.
        if (skipPlaced_) {
            if (c.tid >= 0) continue;
            skipPlaced_ = false;
        }
        return 36 + dataLen;
    }
}

// Only records wholly in the current block, which pass every check that
// bam_read1 makes, are passed over: anything else is left to bam_read1, so
// errors and the records handed out stay as they were.
int BAMImpl::passRecords(FetchState& state, uint64_t below) {
    // In these states the stream's position is not yet the one to read from, or bam_read1() has
    // its own rule for the next record.
    if (!bgzf_ || writing_ || atEnd_ || skipPlaced_ || atFirstPending_) return 0;
    const int32_t nRef = header_ ? header_->n_targets : INT32_MAX;
    int passed = 0;
    for (;;) {
        size_t avail;
        const uint8_t* h = bgzf_->inBlock(&avail);
        // The position is that of the next record's start, so one that begins before the limit and
        // ends past it may still be passed.
        if (avail < 36 || (uint64_t)bgzf_->tell_virtual() >= below) break;
        const int32_t blockSize = byteorder::get<int32_t>(h);
        if (blockSize < 32 || (size_t)blockSize + 4 > avail) break;
        const int32_t tid = byteorder::get<int32_t>(h + 4), pos = byteorder::get<int32_t>(h + 8);
        // A record of the region starting at or past every bound is kept
        // whatever its CIGAR: reading sequentially, nearly every record.
        if (tid == state.tid && pos >= 0 && (uint32_t)pos >= state.begin && pos >= state.dropBefore &&
            (int64_t)pos + 1 > state.dropEndingBy)
            break;
        const int32_t mtid = byteorder::get<int32_t>(h + 24), mpos = byteorder::get<int32_t>(h + 28);
        // An unplaced record or one on a later contig ends the region, and FetchState::next() must
        // see it to keep it for the region that follows. Invalid indexes and positions are left
        // for bam_read1() to report.
        if (tid < 0 || tid > state.tid || tid >= nRef || mtid < -1 || mtid >= nRef || pos < -1 || mpos < -1) break;
        const int lName = h[12];
        const int nCigar = byteorder::le16(h + 16);
        const uint16_t flag = byteorder::le16(h + 18);
        const int32_t lSeq = byteorder::get<int32_t>(h + 20);
        const int64_t dataLen = blockSize - 32;
        if (lName < 1 || lSeq < 0 || (int64_t)lName + 4LL * nCigar + ((int64_t)lSeq + 1) / 2 + lSeq > dataLen)
            break;
        const uint8_t* d = h + 36;
        if (d[lName - 1] != 0) break;
        // qlen counts bases of the read and rlen bases of the reference: 10S50M5D40M gives 100 and
        // 95.
        int64_t qlen = 0, rlen = 0;
        bool bad = false;
        for (int i = 0; i < nCigar; ++i) {
            uint32_t v;
            memcpy(&v, d + lName + 4 * i, 4);
            const uint32_t op = v & 0xf;
            if (op > BAM_CBACK) bad = true;
            if ((0x193 >> op) & 1) qlen += v >> 4;
            if ((0x18d >> op) & 1) rlen += v >> 4;
        }
        if (bad || (nCigar && lSeq && qlen != lSeq)) break;
        // A record of an earlier contig has passed the checks and needs no region test; it is
        // always passed over.
        if (tid == state.tid) {
            if (pos >= 0 && (uint32_t)pos >= state.end) break;
            // The region's own end rule, and the caller's (a wrapping
            // 32-bit CIGAR end, as the caller computes it).
            const int64_t regionEnd = (flag & BAM_FUNMAP) || nCigar == 0 || rlen == 0 ? pos + 1 : pos + rlen;
            // e32 is not above pos when rlen is 0 or when the sum wrapped; both cases count as one
            // base.
            const uint32_t e32 = (uint32_t)pos + (uint32_t)rlen;
            const int64_t dropEnd = e32 > (uint32_t)pos && !(flag & BAM_FUNMAP) ? (int64_t)e32 : (int64_t)pos + 1;
            const bool inRegion = regionEnd > (int64_t)state.begin;
            // The first record of a region read for a hint is looked at.
            if (inRegion && state.noteFirst) break;
            // For a region from 1000, a record at 900 covering 95 bases ends at 995 and is
            // dropped. One at 950 ends at 1045, overlaps, and is dropped only if the caller's own
            // bounds exclude it.
            const bool drop = !inRegion || pos < state.dropBefore || dropEnd <= state.dropEndingBy;
            if (!drop) break;
            // A passed record still counts towards the farthest end. Otherwise the region's last
            // hint would claim that nothing earlier reaches as far as this record does.
            if (inRegion && state.hinting) state.seenEnd = std::max(state.seenEnd, regionEnd);
        }
        // The reader moves only after all tests, so each break above leaves it at the start of the
        // record that bam_read1() reads next.
        bgzf_->passInBlock((size_t)blockSize + 4);
        ++stats_.records;
        ++passed;
    }
    return passed;
}

uint64_t BAMImpl::hintFile() {
    if (!bgzf_ || writing_ || !SeekHints::shared()) return 0;
    bgzf_->shareBlocks();
    return bgzf_->sharedFile();
}

void BAMImpl::keepSeam(bool on) {
    if (bgzf_ && !writing_) bgzf_->keepSeam(on);
}

int BAMImpl::write(const bam1_t* b) {
    if (!bgzf_) {
        setError(EBADF, "not open");
        return -1;
    }
    uint8_t h[36];
    // Checked before the first byte goes out, so a refused record leaves the output unchanged.
    if (const char* bad = encodeCore(b, h)) {
        setError(64, bad);
        return -1;
    }
    if (bgzf_->write(h, sizeof(h)) != (ssize_t)sizeof(h)) return failWrite();
    if (b->data_len && bgzf_->write(b->data, b->data_len) != (ssize_t)b->data_len) return failWrite();
    return 36 + b->data_len;
}

// Fills the 36 bytes in the layout bam_read1() decodes; h must have room for them. Returns null on
// success, else the reason.
const char* BAMImpl::encodeCore(const bam1_t* b, uint8_t* h) {
    // The length counts the closing zero, so 1 is an empty name.
    if (b->core.l_qname < 2) return "output empty query name";
    const bam1_core_t& c = b->core;
    byteorder::put<int32_t>(h, 32 + b->data_len);
    byteorder::put<int32_t>(h + 4, c.tid);
    byteorder::put<int32_t>(h + 8, c.pos);
    h[12] = c.l_qname;
    h[13] = c.qual;
    // Computed anew rather than taken from c.bin, so it matches the position and CIGAR being
    // written.
    byteorder::put<uint16_t>(h + 14, (uint16_t)recordBin(b));
    byteorder::put<uint16_t>(h + 16, c.n_cigar);
    byteorder::put<uint16_t>(h + 18, c.flag);
    byteorder::put<int32_t>(h + 20, c.l_qseq);
    byteorder::put<int32_t>(h + 24, c.mtid);
    byteorder::put<int32_t>(h + 28, c.mpos);
    byteorder::put<int32_t>(h + 32, c.isize);
    return nullptr;
}

// Takes a record already encoded, from its reference index on; len covers the 32 fixed bytes and
// the data. Nothing in it is checked and its bin is written as given.
int BAMImpl::writeRecord(const uint8_t* data, uint32_t len) {
    if (!bgzf_) {
        setError(EBADF, "not open");
        return -1;
    }
    uint8_t h[4];
    byteorder::put<int32_t>(h, (int32_t)len);
    if (bgzf_->write(h, 4) != 4) return failWrite();
    if (len && bgzf_->write(data, len) != (ssize_t)len) return failWrite();
    return (int)(4 + len);
}

// Unlike the write methods, this one throws on failure instead of returning -1.
int BAMImpl::reserveBlock(size_t size) {
    if (bgzf_ && bgzf_->reserve(size) < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s\n", path_.c_str(), bgzf_->strerror()));
    return 0;
}

int64_t BAMImpl::tell() {
    if (!bgzf_) return -1;
    // While the move to the first record is pending, the stream still stands elsewhere; callers
    // are told where the next read will start.
    return atFirstPending_ ? firstRecord_ : (int64_t)bgzf_->seek(0, 1);
}

int BAMImpl::seek(int64_t voffset) {
    if (!bgzf_) return failRead("not open");
    // Readers that seek by the index may read blocks other workers read.
    bgzf_->shareBlocks();
    skipPlaced_ = false;
    atEnd_ = false;
    // A postponed move left standing would override this seek at the next read.
    atFirstPending_ = false;
    if (bgzf_->seek((off_t)voffset, 0) < 0) return failRead("corrupted or truncated");
    return 0;
}

int BAMImpl::flush() {
    if (!bgzf_) return 0;
    if (bgzf_->flush() < 0) return failWrite();
    return 0;
}

void BAMImpl::setHeader(bam_header_t* header) {
    // Setting the same header again must not free it, and it stays owned if it was. A different
    // one, or null, first releases an owned header; the new one is not owned.
    if (header_ != header) dropOwnedHeader();
    header_ = header;
}
