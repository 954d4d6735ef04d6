/*
 * Reads CRAM files record by record and encodes records into CRAM containers, both on top of
 * htslib. For reading, CramCodec walks container headers through its own IOHandle and keeps an
 * htslib reader in step with them, so that it can seek to a slice, rewind within it and filter by
 * region. For writing, CramEncoder runs htslib on an in-memory file and hands back the container
 * bytes without the file's header, either for a whole batch (encode) or piece by piece (a Stream
 * filled by put and emptied by take). Streams borrow reference tables from a CramRefShare and
 * return them when destroyed.
 */
#include "readdata/CramCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/cram.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include "readdata/IOHandle.h"

namespace {

// Guards the adding of a clone's counters to its parent's, as clones may be destroyed on different
// threads.
std::mutex g_statsMutex;
// Read once at program start; a nonzero number makes codecs without a parent print their counters
// when destroyed.
const int g_dumpStats = [] {
    const char* v = getenv("cram_dumpstat");
    return v ? (int)strtol(v, nullptr, 10) : 0;
}();

inline htsFile* hts(void* p) { return (htsFile*)p; }
inline bam1_t* rec(void* p) { return (bam1_t*)p; }

bool isRemote(const char* path) {
    for (const char* scheme : {"http://", "https://", "s3://", "oss://", "ftp://"})
        if (strncmp(path, scheme, strlen(scheme)) == 0) return true;
    return false;
}

// Loops because one read may deliver less than asked. Reaching the end of the file is still a
// success with got below n, so callers must look at got; false means a seek or read error.
bool readAll(IOHandle* io, int64_t offset, uint8_t* buf, size_t n, size_t& got) {
    got = 0;
    if (io->seek((off_t)offset, 0) < 0) return false;
    while (got < n) {
        ssize_t r = io->read(buf + got, n - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += (size_t)r;
    }
    return true;
}

}  // namespace

// Looks at the 26-byte file definition only, so a file that passes can still fail in open(). A
// file that can't be opened counts as not CRAM.
bool CramCodec::detect(const char* path) {
    IOHandle* io = IOHandle::open(path, "r");
    if (!io) return false;
    uint8_t buf[26];
    size_t got = 0;
    bool ok = readAll(io, 0, buf, sizeof(buf), got);
    io->close();
    delete io;
    int minor;
    return ok && CramFraming::fileVersion(buf, got, minor) >= 0;
}

CramCodec::CramCodec() {}

// Returns null with the reason in why. The file is opened twice: framingIo_ serves the container
// headers, and htslib's handle serves the SAM header and the check of a reference. What has been
// stored in the codec by the time of a failure is released by its destructor.
CramCodec* CramCodec::open(const char* path, std::string& why) {
    errno = 0;
    if (isRemote(path)) {
        errno = EPROTONOSUPPORT;
        why = "remote CRAM inputs are not supported yet";
        return nullptr;
    }
    std::unique_ptr<CramCodec> c(new CramCodec());
    c->path_ = path;
    c->openPath_ = strncmp(path, "mmap://", 7) == 0 ? path + 7 : path;
    c->framingIo_ = IOHandle::open(path, "r");
    if (!c->framingIo_) {
        why = strerror(errno);
        return nullptr;
    }
    c->fileSize_ = c->framingIo_->size();
    // File definition, then the header container; data containers follow.
    uint8_t buf[1024];
    size_t got;
    if (!readAll(c->framingIo_, 0, buf, sizeof(buf), got)) {
        why = strerror(errno ? errno : EIO);
        return nullptr;
    }
    c->major_ = CramFraming::fileVersion(buf, got, c->minor_);
    CramFraming::Container hc;
    const int h = c->major_ < 0 ? -1 : CramFraming::containerHeader(buf + 26, got - 26, c->major_, hc);
    // The header container must end inside the file. The test is left out when the size is
    // unknown, that is negative.
    if (c->major_ < 2 || h < 0 || (c->fileSize_ >= 0 && 26 + h + (int64_t)hc.length > c->fileSize_)) {
        errno = 0;
        why = c->major_ < 0 ? "not a CRAM file"
              : c->major_ < 2 ? "CRAM version 1 is not supported"
                              : "corrupted or truncated file";
        return nullptr;
    }
    // The data starts after the 26-byte file definition, the header container's own header and its
    // body: with h = 20 and a length of 1000 this is 1046.
    c->firstContainer_ = 26 + h + hc.length;

    hFILE* hf = hopen(c->openPath_.c_str(), "r");
    if (!hf) {
        why = strerror(errno);
        return nullptr;
    }
    htsFile* fp = hts_hopen(hf, c->openPath_.c_str(), "r");
    if (!fp) {
        // hts_hopen takes over the hFILE only on success, so it is closed here; errno is kept
        // aside because closing may change it.
        int e = errno;
        hclose_abruptly(hf);
        errno = e;
        why = "corrupted or invalid header";
        return nullptr;
    }
    c->root_ = fp;
    // htslib may recognise another format in the file, and everything below relies on the CRAM
    // side of the handle.
    sam_hdr_t* hdr = fp->is_cram ? sam_hdr_read(fp) : nullptr;
    if (!hdr) {
        errno = 0;
        why = "corrupted or invalid header";
        return nullptr;
    }
    c->rootHeader_ = hdr;
    const char* text = sam_hdr_str(hdr);
    c->headerText_.assign(text ? text : "", text ? sam_hdr_length(hdr) : 0);
    const int n = sam_hdr_nref(hdr);
    // Names and lengths are copied out so that a clone can carry them without an htslib header of
    // its own.
    for (int i = 0; i < n; ++i) {
        c->refNames_.emplace_back(sam_hdr_tid2name(hdr, i));
        c->refLengths_.push_back(sam_hdr_tid2len(hdr, i));
    }
    return c.release();
}

// A clone adds its counters to its parent instead of printing them, so the parent must outlive its
// clones. The codec at the top then prints the sums for the whole family.
CramCodec::~CramCodec() {
    closeReader();
    for (void* b : records_) bam_destroy1(rec(b));
    if (scratch_) bam_destroy1(rec(scratch_));
    if (rootHeader_) sam_hdr_destroy((sam_hdr_t*)rootHeader_);
    if (root_) hts_close(hts(root_));
    if (framingIo_) {
        framingIo_->close();
        delete framingIo_;
    }
    if (parent_) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        Stats& p = parent_->stats_;
        p.containers += stats_.containers;
        p.slices += stats_.slices;
        p.rewound += stats_.rewound;
        p.records += stats_.records;
        p.skipped += stats_.skipped;
        p.dropped += stats_.dropped;
    } else if (g_dumpStats) {
        fprintf(stderr,
                "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
                (long)stats_.containers, (long)stats_.slices, (long)stats_.rewound, (long)stats_.records,
                (long)stats_.skipped, (long)stats_.dropped, path_.c_str());
    }
}

// Makes an independent reader of the same file with the same settings, without parsing the header
// again. The clone has its own framing handle and no root_, and it starts without a container
// loaded. On failure the error is recorded in this codec, as there is no clone to ask.
CramCodec* CramCodec::clone() {
    std::unique_ptr<CramCodec> c(new CramCodec());
    c->path_ = path_;
    c->openPath_ = openPath_;
    c->framingIo_ = IOHandle::open(path_.c_str(), "r");
    if (!c->framingIo_) {
        errno_ = errno;
        err_ |= ERR_IO;
        return nullptr;
    }
    c->major_ = major_;
    c->minor_ = minor_;
    c->firstContainer_ = firstContainer_;
    c->fileSize_ = fileSize_;
    c->headerText_ = headerText_;
    c->refNames_ = refNames_;
    c->refLengths_ = refLengths_;
    c->decodeMd_ = decodeMd_;
    c->ignoreMd5_ = ignoreMd5_;
    c->ignoreCrc32_ = ignoreCrc32_;
    c->verbose_ = verbose_;
    c->haveReference_ = haveReference_;
    c->fasta_ = fasta_;
    c->parent_ = this;
    return c.release();
}

// Needs root_, so a clone answers with ERR_USAGE and a reference has to be set before cloning. The
// root handle tries the FASTA first; the path is remembered only if that works, and readers opened
// later load it themselves.
int CramCodec::setReference(const char* fastaPath) {
    if (!root_) return fail(ERR_USAGE);
    if (hts_set_opt(hts(root_), CRAM_OPT_REFERENCE, fastaPath) != 0) return fail(ERR_REFERENCE, errno);
    haveReference_ = true;
    fasta_ = fastaPath;
    closeReader();
    return 0;
}

// Returns -1 for an unknown name without recording an error. Options are applied when a reader is
// opened, so the present one is closed.
int CramCodec::setOption(const std::string& name, int value) {
    if (name == "decode_md")
        decodeMd_ = value;
    else if (name == "ignore_md5")
        ignoreMd5_ = value;
    else if (name == "ignore_crc32")
        ignoreCrc32_ = value;
    else if (name == "verbose")
        verbose_ = value;
    else
        return -1;
    closeReader();
    return 0;
}

// A readerContainer_ of -1 matches no container offset, which makes loadSlice open a new reader.
void CramCodec::closeReader() {
    if (reader_) hts_close(hts(reader_));
    reader_ = nullptr;
    readerContainer_ = -1;
    readerSlice_ = 0;
    readerRec_ = 0;
}

// Opens a new htslib reader with the current options and puts it at the start of a container. The
// returns use a comma: fail() records the error and the expression then yields false.
bool CramCodec::openReader(int64_t containerOffset) {
    closeReader();
    hFILE* hf = hopen(openPath_.c_str(), "r");
    if (!hf) return fail(ERR_IO, errno), false;
    htsFile* fp = hts_hopen(hf, openPath_.c_str(), "r");
    if (!fp) {
        int e = errno;
        hclose_abruptly(hf);
        return fail(ERR_HEADER, e), false;
    }
    // Stored before the options are set, so that on a failure below the next closeReader() or the
    // destructor closes the handle.
    reader_ = fp;
    // The decoder has no switch for block CRC32 alone: the one that skips the
    // reference checksum skips those too.
    if (hts_set_opt(fp, CRAM_OPT_DECODE_MD, decodeMd_) != 0 ||
        hts_set_opt(fp, CRAM_OPT_IGNORE_MD5, (ignoreMd5_ || ignoreCrc32_) ? 1 : 0) != 0 ||
        (verbose_ && hts_set_opt(fp, CRAM_OPT_VERBOSITY, verbose_) != 0))
        return fail(ERR_USAGE), false;
    // Each reader loads the reference stretches its slices need. A table
    // shared between readers keeps only one unused contig: readers on
    // different contigs free each other's and reload a whole contig for
    // nearly every slice.
    if (haveReference_ && hts_set_opt(fp, CRAM_OPT_REFERENCE, fasta_.c_str()) != 0) return fail(ERR_REFERENCE), false;
    if (cram_seek(fp->fp.cram, (off_t)containerOffset, SEEK_SET) != 0) return fail(ERR_IO, errno), false;
    // Recorded only after the seek has worked; until then the position stays at -1 and a
    // half-prepared reader isn't taken for a usable one.
    readerContainer_ = containerOffset;
    readerSlice_ = 0;
    readerRec_ = 0;
    return true;
}

// Error bits add up, while errno_ is that of the latest failure. Returns -1 so that a caller can
// return the call itself.
int CramCodec::fail(int bits, int savedErrno) {
    err_ |= bits;
    errno_ = savedErrno;
    return -1;
}

// Several bits may be set; the first one tested here decides the text. An I/O error without an
// errno means the data ended early or didn't parse.
std::string CramCodec::errorText() const {
    if (err_ & ERR_IO) return errno_ ? strerror(errno_) : "corrupted or truncated file";
    if (err_ & ERR_HEADER) return "corrupted or invalid header";
    if (err_ & ERR_LIB) return "lib error";
    if (err_ & ERR_MEMORY) return "out of memory";
    if (err_ & ERR_USAGE) return "usage error";
    if (err_ & ERR_REFERENCE) return "missing reference";
    if (err_ & ERR_OTHER) return "cram error";
    return errno_ ? strerror(errno_) : "cram read error";
}

// Reads a container's header and slice list, not its records. False has two meanings: with err_
// set it is a failure, without it the file has ended, so callers must look at err_. The old state
// is dropped first, so a failed load leaves no container marked valid.
bool CramCodec::loadContainer(int64_t offset) {
    contValid_ = false;
    slice_ = -1;
    count_ = next_ = decoded_ = 0;
    const int r = CramFraming::readContainer(framingIo_, offset, major_, fileSize_, cont_);
    if (r == 0) return false;
    if (r == -2) return fail(ERR_IO), false;
    // Records are counted and decoded slice by slice, so a container that claims records but lists
    // no slice can't be read.
    if (r < 0 || (cont_.nRecords > 0 && cont_.slices.empty())) return fail(ERR_OTHER), false;
    ++stats_.containers;
    contValid_ = true;
    return true;
}

// Decodes one record and moves the reader position along with it. The reader must be inside cont_,
// because the slice sizes come from there.
bool CramCodec::decodeNext(void* into) {
    htsFile* fp = hts(reader_);
    errno = 0;
    const int r = sam_read1(fp, cram_fd_get_header(fp->fp.cram), rec(into));
    // A result of -1 is the decoder's end of file. It is an error here, since the container header
    // promised another record.
    if (r < 0) return fail(r == -1 ? ERR_IO : ERR_OTHER, errno), false;
    // With slices of 3 and 2 records, the third record moves the position to slice 1, record 0,
    // and the fifth moves it to the start of the next container.
    if (++readerRec_ == cont_.slices[(size_t)readerSlice_].nRecords) {
        readerRec_ = 0;
        if (++readerSlice_ == (int)cont_.slices.size()) {
            readerContainer_ = cont_.end();
            readerSlice_ = 0;
        }
    }
    return true;
}

// The decoder has no way to jump within a container, so unwanted records are decoded into one
// scratch record that is overwritten each time.
bool CramCodec::skipRecords(int count) {
    if (count <= 0) return true;
    if (!scratch_ && !(scratch_ = bam_init1())) return fail(ERR_MEMORY), false;
    for (int i = 0; i < count; ++i)
        if (!decodeNext(scratch_)) return false;
    return true;
}

// Makes records_[0..i] valid for the current slice: with decoded_ at 2 and i at 4 it decodes
// records 2, 3 and 4. i must be below count_. The bam1_t objects are reused from slice to slice,
// so records_ may be longer than decoded_, and entries past decoded_ are leftovers.
bool CramCodec::decodeUpTo(size_t i) {
    while (decoded_ <= i) {
        if (decoded_ == records_.size()) {
            bam1_t* b = bam_init1();
            if (!b) return fail(ERR_MEMORY), false;
            records_.push_back(b);
        }
        if (!decodeNext(records_[decoded_])) return false;
        ++decoded_;
    }
    return true;
}

// Records are decoded as they are read, each while the decoder's output is
// still in cache; those of the current slice are kept for a rewind.
bool CramCodec::loadSlice(int i) {
    // Moves the decoder to the start of slice i of cont_ and sets count_; the records themselves
    // come later through decodeUpTo. Until the move has worked, slice_ is -1 and count_ is 0, so a
    // failure leaves no slice marked as current.
    count_ = next_ = decoded_ = 0;
    slice_ = -1;
    if (reader_ && readerContainer_ != cont_.offset && readerSlice_ == 0 && readerRec_ == 0) {
        // Between containers the decoder holds no records, so a seek moves
        // it (keeping its reference stretch and open files); inside one it
        // would go on with the records held.
        if (cram_seek(hts(reader_)->fp.cram, (off_t)cont_.offset, SEEK_SET) != 0) return fail(ERR_IO, errno), false;
        readerContainer_ = cont_.offset;
    }
    // The decoder only goes forward inside a container. To get from slice 2 back to slice 1, the
    // reader is opened again at the container's start and slice 0 is passed over.
    if (!reader_ || readerContainer_ != cont_.offset || readerSlice_ > i || (readerSlice_ == i && readerRec_ > 0)) {
        if (!openReader(cont_.offset)) return false;
    }
    // What is left of the slice being read is passed over too.
    while (readerSlice_ < i) {
        // If 40 of a slice's 100 records were read, the other 60 are skipped. decodeNext steps
        // readerSlice_ at the slice's last record, which lets this loop end.
        const int n = cont_.slices[(size_t)readerSlice_].nRecords - readerRec_;
        if (n <= 0) {  // a slice without records gives the decoder nothing to read
            ++readerSlice_;
            readerRec_ = 0;
            continue;
        }
        if (!skipRecords(n)) return false;
        stats_.skipped += n;
    }
    const int n = cont_.slices[(size_t)i].nRecords;
    if (records_.size() < (size_t)n) records_.reserve((size_t)n);
    ++stats_.slices;
    stats_.records += n;
    slice_ = i;
    count_ = (size_t)n;
    return true;
}

// Makes records_[next_] available and returns 1, or returns 0 at the end of the file and -1 on an
// error. It goes on to the next slice, then to the next container, passing over empty ones.
// Nothing is consumed: the caller advances next_.
int CramCodec::ensureRecord() {
    // A loop rather than a single test, because a slice just loaded may hold no records.
    while (next_ >= count_) {
        if (atEnd_) return 0;
        if (contValid_ && slice_ + 1 < (int)cont_.slices.size()) {
            if (!loadSlice(slice_ + 1)) return -1;
            continue;
        }
        int64_t at = contValid_ ? cont_.end() : firstContainer_;
        // The container left behind counts as well, so a read that continues from the closing
        // empty container still ends normally.
        bool sawEmpty = contValid_ && cont_.empty();
        for (;;) {
            if (!loadContainer(at)) {
                if (err_) return -1;
                // Files of version 3 end with an empty container: without it
                // the file was cut at a container boundary.
                if (major_ >= 3 && !sawEmpty) return fail(ERR_IO);
                atEnd_ = true;
                return 0;
            }
            if (!cont_.empty()) break;
            sawEmpty = true;
            at = cont_.end();
        }
        if (!loadSlice(0)) return -1;
    }
    // A record is decoded only when it is asked for; after a rewind next_ is below decoded_ and
    // the kept record is served.
    if (next_ >= decoded_ && !decodeUpTo(next_)) return -1;
    return 1;
}

// A negative tid is stored as -2, and read() filters only while rangeTid_ is 0 or more, so it
// switches the filter off.
void CramCodec::setRange(int tid, int64_t begin, int64_t end) {
    rangeTid_ = tid < 0 ? -2 : tid;
    rangeBegin_ = begin;
    rangeEnd_ = end;
}

// The name and rest pointers lead into records_[i]; they hold until that bam1_t is decoded into
// again or destroyed.
void CramCodec::fillRecord(Record& r, size_t i) const {
    const bam1_t* b = rec(records_[i]);
    const bam1_core_t& c = b->core;
    r.tid = c.tid;
    r.pos = (int32_t)c.pos;
    r.bin = c.bin;
    r.mapq = c.qual;
    r.flag = c.flag;
    r.nCigar = c.n_cigar;
    r.lSeq = c.l_qseq;
    r.mtid = c.mtid;
    r.mpos = (int32_t)c.mpos;
    r.isize = (int32_t)c.isize;
    r.name = b->data;
    // htslib pads the name with extra NULs to align what follows. "read1" takes 6 bytes with its
    // NUL and is padded to 8 with l_extranul = 2, so lName is 8 - 2 = 6, while rest starts after
    // all 8.
    r.lName = (int)c.l_qname - (int)c.l_extranul;
    r.rest = b->data + c.l_qname;
    r.lRest = b->l_data - (int)c.l_qname;
}

// Returns 1 with a record, 0 at the end of the file or of the region's contig, and -1 on an error.
// The region filter relies on records being sorted by contig.
int CramCodec::read(Record& r) {
    for (;;) {
        const int s = ensureRecord();
        if (s <= 0) return s;
        const bam1_t* b = rec(records_[next_]);
        if (rangeTid_ >= 0) {
            const int tid = b->core.tid;
            // Records of earlier contigs are passed over. A later contig, or an unplaced record
            // with tid -1, ends the region without advancing next_, so the same record is the
            // first one seen by the next call.
            if (tid != rangeTid_) {
                if (tid >= 0 && tid < rangeTid_) {
                    ++next_;
                    ++stats_.skipped;
                    continue;
                }
                return 0;  // a later reference: left for the next region
            }
            // bam_endpos is the position after the last aligned base. A read at 100 with 50
            // aligned bases ends at 150: it is skipped for a region starting at 150 and kept for
            // one starting at 149.
            if (bam_endpos(b) <= rangeBegin_) {
                ++next_;
                ++stats_.skipped;
                continue;
            }
        }
        fillRecord(r, next_++);
        return 1;
    }
}

// The result names a slice, not a record: for slice 2 of the container at 1046 it is 1046 << 16 |
// 2. A seek to a value taken in the middle of a slice therefore starts again at the slice's first
// record. Before the first read it gives the first data container.
int64_t CramCodec::tell() const {
    if (!contValid_) return firstContainer_ << 16;
    if (slice_ < 0) return cont_.offset << 16;
    return cont_.offset << 16 | (int64_t)(next_ < count_ ? slice_ : slice_ + 1);
}

// The low 16 bits are taken as the number of the slice, not as a landmark, hence the flags of 0.
int CramCodec::seek(uint64_t voffset) {
    return seekToSlice((int64_t)(voffset >> 16), (int)(voffset & 0xffff), 0);
}

// Moves to a slice of the container at offset. With bit 0 of flags set, slice is the byte offset
// found among the container's landmarks; otherwise it is the slice's number.
int CramCodec::seekToSlice(int64_t offset, int slice, int flags) {
    atEnd_ = false;
    // An index that cannot tell where its records start gives 0.
    if (offset < firstContainer_) {
        offset = firstContainer_;
        slice = 0;
        flags = 0;
    }
    // Counts the records of the slice being left that nobody read.
    if (slice_ >= 0) stats_.dropped += (int64_t)(count_ - next_);
    if (!contValid_ || cont_.offset != offset) {
        // Offsets come from an index: a container must start there.
        if (!loadContainer(offset)) return err_ ? -1 : fail(ERR_IO);
        // An empty container has no slice to load; the seek succeeds and the next read reports the
        // end.
        if (cont_.empty()) {
            atEnd_ = true;
            return 0;
        }
    }
    if (flags & 1) {
        const auto& l = cont_.landmarks;
        // With landmarks {200, 5200}, a slice value of 5200 becomes slice number 1.
        const auto it = std::find(l.begin(), l.end(), slice);
        if (it == l.end()) {
            fprintf(stderr,
                    "slice offset within container does not match to numbers in landmarks: container offset %lld, "
                    "slice offset %d\n",
                    (long long)offset, slice);
            return fail(ERR_USAGE);
        }
        slice = (int)(it - l.begin());
    } else if (slice < 0) {
        return fail(ERR_USAGE);
    }
    const int n = (int)cont_.slices.size();
    if (slice >= n) {
        fprintf(stderr, "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                (long)offset, slice, n, n - 1);
        slice = n - 1;
    }
    // The slice is already loaded, so going back to its first record is enough; the records
    // decoded so far are served again. After a container load slice_ is -1, so this can't match a
    // slice of the previous container.
    if (slice == slice_) {
        ++stats_.rewound;
        next_ = 0;
        return 0;
    }
    return loadSlice(slice) ? 0 : -1;
}

// Reads on from the current position until a record without a contig is next, and leaves it
// unread. Returns 0 both when one is found and when the file ends first, -1 on an error. It goes
// through ensureRecord, so the region filter doesn't apply.
int CramCodec::skipToUnplaced() {
    for (;;) {
        const int s = ensureRecord();
        if (s <= 0) return s;
        if (rec(records_[next_])->core.tid < 0) return 0;
        ++next_;
    }
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Lines of the header the encoder sees: every @SQ line carries an M5, so the
// writer never reads whole contigs to compute one per batch (the output's
// own header gets the real checksums).
std::string encoderHeader(const std::string& text) {
    // Blank lines are dropped and the last line gets a newline if it had none.
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (line.compare(0, 3, "@SQ") == 0 && line.find("\tM5:") == std::string::npos)
            line += "\tM5:00000000000000000000000000000000";
        if (!line.empty()) out += line + "\n";
        at = nl + 1;
    }
    return out;
}

// Fills b from r and writes it to the encoder. The same b is used for many records, so its data
// may be borrowed from one call and its own at the next; the memory policy flag keeps track of
// which. Returns false with the reason in why.
bool putRecord(htsFile* fp, sam_hdr_t* h, bam1_t* b, const CramCodec::Record& r, std::string& why) {
    // lName includes the name's terminating NUL, as l_qname does.
    const size_t len = (size_t)r.lName + (size_t)r.lRest;
    // The writer copies the record into its container: data laid out whole
    // is lent to it rather than copied twice.
    const bool lent = r.rest == r.name + r.lName;
    if (lent) {
        // The first loan frees the buffer b owned, since its pointer is about to be overwritten.
        // The flag then keeps htslib from freeing or growing the caller's memory.
        if (!(bam_get_mempolicy(b) & BAM_USER_OWNS_DATA)) {
            free(b->data);
            bam_set_mempolicy(b, bam_get_mempolicy(b) | BAM_USER_OWNS_DATA);
        }
        b->data = const_cast<uint8_t*>(r.name);
        b->m_data = len;
    } else {
        // b still points at memory lent for an earlier record. The pointer is cleared so that the
        // realloc below starts a new buffer instead of touching the caller's.
        if (bam_get_mempolicy(b) & BAM_USER_OWNS_DATA) {
            b->data = nullptr;
            b->m_data = 0;
            bam_set_mempolicy(b, bam_get_mempolicy(b) & ~BAM_USER_OWNS_DATA);
        }
        if ((size_t)b->m_data < len) {
            uint8_t* d = (uint8_t*)realloc(b->data, len);
            if (!d) {
                why = "out of memory";
                return false;
            }
            b->data = d;
            b->m_data = len;
        }
        memcpy(b->data, r.name, (size_t)r.lName);
        if (r.lRest) memcpy(b->data + r.lName, r.rest, (size_t)r.lRest);
    }
    b->l_data = (int)len;
    bam1_core_t& c = b->core;
    c.tid = r.tid;
    c.pos = r.pos;
    c.bin = r.bin;
    c.qual = r.mapq;
    c.l_qname = (uint16_t)r.lName;
    // The name is laid out without padding here, so the rest begins right after lName bytes in
    // both branches.
    c.l_extranul = 0;
    c.flag = r.flag;
    c.n_cigar = r.nCigar;
    c.l_qseq = r.lSeq;
    c.mtid = r.mtid;
    c.mpos = r.mpos;
    c.isize = r.isize;
    if (sam_write1(fp, h, b) < 0) {
        why = "failed to encode a record";
        return false;
    }
    return true;
}

// Uses pread because the descriptor is a duplicate of the encoder's and shares its file offset. A
// read that ends early counts as a failure.
bool readWhole(int fd, std::vector<uint8_t>& buf) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    buf.resize((size_t)st.st_size);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = pread(fd, buf.data() + got, buf.size() - got, (off_t)got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

}  // namespace

// Reference tables of the encoder, lent to one stream at a time: a stream
// loads its contigs into the table it borrowed, and the contig a table last
// held stays loaded for the next stream that borrows it. A table is never
// used by two streams at once (one shared that way can free a contig under a
// stream still encoding against it).
class CramRefShare {
public:
    struct Table {
        htsFile* owner = nullptr;  // an encoder that never gets records; holds the table
        int readFd = -1;
        int tid = -1;  // the contig it last held
        // The share's clock at the last release; the smallest value marks the table unused
        // longest.
        uint64_t used = 0;
    };

    // Only idle tables are left to destroy: a stream with a borrowed table also holds the share,
    // so the share can't go away before the table is back.
    ~CramRefShare() {
        for (Table* t : idle_) destroy(t);
    }

    // A table for a stream whose first records are on tid (one that holds
    // tid if there is one, else the one unused longest, else a new one).
    Table* lease(const CramEncoder& e, int tid, std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An index of idle_.size() means none chosen yet. With idle tables (tid 3, used 5),
            // (tid 7, used 2) and (tid 3, used 9), a request for tid 3 takes the first, and one
            // for tid 4 takes the second.
            size_t best = idle_.size();
            for (size_t i = 0; i < idle_.size(); ++i) {
                const Table* t = idle_[i];
                if (best == idle_.size() || (t->tid == tid) > (idle_[best]->tid == tid) ||
                    ((t->tid == tid) == (idle_[best]->tid == tid) && t->used < idle_[best]->used))
                    best = i;
            }
            if (best < idle_.size()) {
                Table* t = idle_[best];
                idle_.erase(idle_.begin() + (ptrdiff_t)best);
                return t;
            }
        }
        // Built outside the lock, so that other streams can borrow or return tables meanwhile.
        std::unique_ptr<Table> t(new Table());
        t->owner = hts(e.open(t->readFd, why));
        // On failure open() has closed what it opened and set readFd to -1, so the plain delete of
        // the unique_ptr is enough.
        if (!t->owner) return nullptr;
        sam_hdr_t* h = sam_hdr_parse(e.headerText_.size(), e.headerText_.c_str());
        const bool ok = h && sam_hdr_write(t->owner, h) == 0;
        if (h) sam_hdr_destroy(h);
        if (!ok) {
            why = "cannot encode the header";
            // Table has no destructor that closes its handles, so it is taken out of the
            // unique_ptr and given to destroy().
            destroy(t.release());
            return nullptr;
        }
        return t.release();
    }

    // A negative lastTid means no contig was recorded, and the table keeps the one noted before.
    void release(Table* t, int lastTid) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastTid >= 0) t->tid = lastTid;
        t->used = ++clock_;
        idle_.push_back(t);
    }

    // One share per key for the whole process. The map holds weak pointers, so a share lives as
    // long as some encoder, stream or keepReferences() result holds it; expired entries are
    // removed on each call.
    static std::shared_ptr<CramRefShare> forKey(const std::string& key) {
        static std::mutex m;
        static std::map<std::string, std::weak_ptr<CramRefShare>> shares;
        std::lock_guard<std::mutex> lock(m);
        for (auto it = shares.begin(); it != shares.end();) it = it->second.expired() ? shares.erase(it) : ++it;
        std::weak_ptr<CramRefShare>& w = shares[key];
        std::shared_ptr<CramRefShare> s = w.lock();
        if (!s) {
            s = std::make_shared<CramRefShare>();
            w = s;
        }
        return s;
    }

    // The fasta and the @SQ names and lengths, in order.
    static std::string keyOf(const std::string& headerText, const std::string& fasta) {
        // For fasta "ref.fa" and a line with SN:chr1, LN:1000 and an M5 field, the key is
        // "ref.fa", a newline, then "SN:chr1" and "LN:1000" each followed by a tab. Leaving out M5
        // matters: create() passes a header with added M5 fields and keepReferences() the caller's
        // own text, and both must reach the same share.
        std::string key = fasta;
        size_t at = 0;
        while (at < headerText.size()) {
            size_t nl = headerText.find('\n', at);
            if (nl == std::string::npos) nl = headerText.size();
            if (headerText.compare(at, 4, "@SQ\t") == 0) {
                key += '\n';
                size_t f = at;
                while (f < nl) {
                    size_t tab = headerText.find('\t', f);
                    if (tab == std::string::npos || tab > nl) tab = nl;
                    if (headerText.compare(f, 3, "SN:") == 0 || headerText.compare(f, 3, "LN:") == 0)
                        key.append(headerText, f, tab - f).push_back('\t');
                    f = tab + 1;
                }
            }
            at = nl + 1;
        }
        return key;
    }

private:
    static void destroy(Table* t) {
        if (t->owner) hts_close(t->owner);
        if (t->readFd >= 0) ::close(t->readFd);
        delete t;
    }

    // Guards idle_ and clock_. A borrowed table is outside idle_ and belongs to its stream until
    // release().
    std::mutex mutex_;
    std::vector<Table*> idle_;
    uint64_t clock_ = 0;
};

// The result is an opaque hold on the share: while the caller keeps it, idle tables and their
// loaded contigs survive between encoders. Null without a FASTA.
std::shared_ptr<void> CramEncoder::keepReferences(const std::string& headerText, const char* fasta) {
    if (!fasta || !*fasta) return nullptr;
    return CramRefShare::forKey(CramRefShare::keyOf(headerText, fasta));
}

// Starts an htslib CRAM writer on an anonymous memory file. The writer owns one descriptor and
// readFd is a second one on the same file, so the output can still be read after the writer is
// closed. On success the caller must close both; on failure null is returned and readFd is -1.
void* CramEncoder::open(int& readFd, std::string& why, void** hfile, bool withReference) const {
    readFd = -1;
    int fd = memfd_create("cram-encode", MFD_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return nullptr;
    }
    readFd = dup(fd);
    hFILE* hf = readFd < 0 ? nullptr : hdopen(fd, "w");
    if (!hf) {
        why = strerror(errno);
        ::close(fd);
        if (readFd >= 0) ::close(readFd);
        readFd = -1;
        return nullptr;
    }
    htsFile* fp = hts_hopen(hf, "cram-encode", "wc");
    if (!fp) {
        why = "cannot start the CRAM encoder";
        // Closing the hFILE also closes the descriptor it took over, which leaves only readFd.
        if (hclose(hf) != 0) {}
        ::close(readFd);
        readFd = -1;
        return nullptr;
    }
    const CramEncodeSettings& s = settings_;
    char version[16];
    snprintf(version, sizeof(version), "%d.%d", s.major, s.minor);
    // The chain stops at the first option htslib refuses. A negative useRans picks by version, on
    // from version 3 and off before it, and a negative level leaves htslib's default.
    bool ok = hts_set_opt(fp, CRAM_OPT_VERSION, version) == 0 &&
              hts_set_opt(fp, CRAM_OPT_SEQS_PER_SLICE, s.readsPerSlice) == 0 &&
              hts_set_opt(fp, CRAM_OPT_SLICES_PER_CONTAINER, s.slicesPerContainer) == 0 &&
              hts_set_opt(fp, CRAM_OPT_EMBED_REF, s.embedRef) == 0 && hts_set_opt(fp, CRAM_OPT_NO_REF, s.noRef) == 0 &&
              hts_set_opt(fp, CRAM_OPT_MULTI_SEQ_PER_SLICE, s.multiRef) == 0 &&
              hts_set_opt(fp, CRAM_OPT_USE_BZIP2, s.useBzip2) == 0 &&
              hts_set_opt(fp, CRAM_OPT_USE_LZMA, s.useLzma) == 0 &&
              hts_set_opt(fp, CRAM_OPT_USE_RANS, s.useRans >= 0 ? s.useRans : (s.major >= 3 ? 1 : 0)) == 0 &&
              (s.level < 0 || hts_set_opt(fp, HTS_OPT_COMPRESSION_LEVEL, s.level) == 0);
    // Every batch reads its reference through the FASTA index itself: a
    // reference table shared between handles (CRAM_OPT_SHARED_REF) is freed
    // under the feet of another handle when batches of different contigs
    // are encoded at once (heap corruption in about one run of five).
    if (ok && root_ && haveReference_ && withReference)
        ok = hts_set_opt(fp, CRAM_OPT_REFERENCE, fasta_.c_str()) == 0;
    if (!ok) {
        why = "invalid CRAM encoder settings";
        hts_close(fp);
        ::close(readFd);
        readFd = -1;
        return nullptr;
    }
    if (hfile) *hfile = hf;
    return fp;
}

// Builds the encoder and proves its settings, reference and header on root_ before any records
// arrive. Null with the reason in why on failure; the unique_ptr then closes what was opened.
CramEncoder* CramEncoder::create(const std::string& headerText, const char* fasta, const CramEncodeSettings& s,
                                 std::string& why) {
    std::unique_ptr<CramEncoder> e(new CramEncoder());
    e->headerText_ = encoderHeader(headerText);
    // Must come before open(), which reads settings_.
    e->settings_ = s;
    int fd;
    htsFile* fp = hts(e->open(fd, why));
    if (!fp) return nullptr;
    e->root_ = fp;
    e->rootFd_ = fd;
    if (fasta && *fasta) {
        if (hts_set_opt(fp, CRAM_OPT_REFERENCE, fasta) != 0) {
            why = std::string("cannot use the reference ") + fasta;
            return nullptr;
        }
        e->haveReference_ = true;
        e->fasta_ = fasta;
        e->share_ = CramRefShare::forKey(CramRefShare::keyOf(e->headerText_, fasta));
    }
    sam_hdr_t* h = sam_hdr_parse(e->headerText_.size(), e->headerText_.c_str());
    const bool ok = h && sam_hdr_write(fp, h) == 0;
    if (h) sam_hdr_destroy(h);
    if (!ok) {
        why = "cannot encode the header";
        return nullptr;
    }
    return e.release();
}

CramEncoder::~CramEncoder() {
    if (root_) hts_close(hts(root_));
    if (rootFd_ >= 0) ::close(rootFd_);
}

// Encodes one batch with a writer of its own and appends the containers to out. On failure it
// returns -1 and leaves out as it was, because the bytes are added as the last step.
int CramEncoder::encode(const CramCodec::Record* recs, size_t n, std::vector<uint8_t>& out,
                        std::string& why) const {
    int readFd;
    htsFile* fp = hts(open(readFd, why));
    if (!fp) return -1;
    sam_hdr_t* h = sam_hdr_parse(headerText_.size(), headerText_.c_str());
    bam1_t* b = bam_init1();
    bool ok = h && b && sam_hdr_write(fp, h) == 0;
    if (!ok) why = "cannot encode the header";
    for (size_t i = 0; ok && i < n; ++i) ok = putRecord(fp, h, b, recs[i], why);
    if (b) bam_destroy1(b);
    // Closing writes out the last, partly filled container, so it has to come before readWhole,
    // and its result has to be checked.
    if (hts_close(fp) != 0 && ok) {
        why = "failed to encode a container";
        ok = false;
    }
    if (h) sam_hdr_destroy(h);
    std::vector<uint8_t> all;
    if (ok && !readWhole(readFd, all)) {
        why = strerror(errno ? errno : EIO);
        ok = false;
    }
    ::close(readFd);
    if (!ok) return -1;
    // File definition and header container first.
    int minor;
    CramFraming::Container hc;
    const int major = CramFraming::fileVersion(all.data(), all.size(), minor);
    const int hs = major < 0 ? -1 : CramFraming::containerHeader(all.data() + 26, all.size() - 26, major, hc);
    if (hs < 0 || 26 + (size_t)hs + (size_t)hc.length > all.size()) {
        why = "the encoder wrote no CRAM header";
        return -1;
    }
    out.insert(out.end(), all.begin() + 26 + hs + hc.length, all.end());
    return 0;
}

// The number of records in each of the short containers at the start of a stream; 0 means there
// are none. With one slice per container, a single reference per slice and 10000 reads per slice
// it is 1000; below 1000 reads per slice there are none.
int CramEncoder::learningRecords() const {
    const CramEncodeSettings& s = settings_;
    if (s.slicesPerContainer != 1 || s.multiRef || s.readsPerSlice < 1000) return 0;
    return s.readsPerSlice / 10;
}

// Opens a writer that accepts records over several calls. tid is the contig of the first records
// and guides the choice of a reference table. On failure the Stream's destructor closes what was
// opened and gives the table back.
CramEncoder::Stream* CramEncoder::openStream(int tid, std::string& why) const {
    std::unique_ptr<Stream> st(new Stream());
    st->major_ = settings_.major;
    st->learn_ = learningRecords();
    // What the writer makes of the records per slice when the bases limit
    // is not set.
    st->basesPerSlice_ = settings_.readsPerSlice * 500;
    if (share_) {
        st->share_ = share_;
        st->table_ = share_->lease(*this, tid, why);
        if (!st->table_) return nullptr;
    }
    // With a borrowed table the writer doesn't load the reference itself; the table is attached
    // below.
    st->fp_ = open(st->readFd_, why, &st->hf_, !st->table_);
    if (!st->fp_) return nullptr;
    if (st->table_ &&
        hts_set_opt(hts(st->fp_), CRAM_OPT_SHARED_REF, cram_get_refs(((CramRefShare::Table*)st->table_)->owner)) != 0) {
        why = "cannot share the reference";
        return nullptr;
    }
    sam_hdr_t* h = sam_hdr_parse(headerText_.size(), headerText_.c_str());
    st->header_ = h;
    st->rec_ = bam_init1();
    if (!h || !st->rec_ || sam_hdr_write(hts(st->fp_), h) != 0) {
        why = "cannot encode the header";
        return nullptr;
    }
    return st.release();
}

CramEncoder::Stream::~Stream() {
    // fp_ is null if take() has already finished the stream.
    if (fp_) hts_close(hts(fp_));
    if (rec_) bam_destroy1(rec(rec_));
    if (header_) sam_hdr_destroy((sam_hdr_t*)header_);
    if (readFd_ >= 0) ::close(readFd_);
    // The table outlives the handles that used it.
    if (table_) share_->release((CramRefShare::Table*)table_, lastTid_);
}

// Encodes records in order, and what has become a whole container can then be fetched with take().
// Returns -1 with the reason in why, also after the stream was finished.
int CramEncoder::Stream::put(const CramCodec::Record* recs, size_t n, std::string& why) {
    if (!fp_) {
        why = "the encoder was closed";
        return -1;
    }
    htsFile* fp = hts(fp_);
    for (size_t i = 0; i < n; ++i) {
        // A short container ends where the writer finds the bases limit
        // reached before the next record: a limit of one base, for that
        // record only.
        const bool cut = learn_ > 0 && (count_ == learn_ || count_ == 2 * (int64_t)learn_);
        if (cut && hts_set_opt(fp, CRAM_OPT_BASES_PER_SLICE, 1) != 0) {
            why = "invalid CRAM encoder settings";
            return -1;
        }
        if (!putRecord(fp, (sam_hdr_t*)header_, rec(rec_), recs[i], why)) return -1;
        if (cut && hts_set_opt(fp, CRAM_OPT_BASES_PER_SLICE, basesPerSlice_) != 0) {
            why = "invalid CRAM encoder settings";
            return -1;
        }
        ++count_;
    }
    // Tells the share which contig the table holds when the stream gives it back.
    if (n) lastTid_ = recs[n - 1].tid;
    return 0;
}

int CramEncoder::Stream::put(const CramCodec::Record& r, std::string& why) {
    return put(&r, 1, why);
}

// Appends to out the bytes the writer has produced since the last call. Without finish, records of
// a container still being filled stay in the encoder. With finish the writer is closed, which
// writes the rest, and later calls to put or take fail.
int CramEncoder::Stream::take(std::vector<uint8_t>& out, bool finish, std::string& why) {
    if (!fp_) {
        why = "the encoder was closed";
        return -1;
    }
    bool ok;
    if (finish) {
        ok = hts_close(hts(fp_)) == 0;
        // The handle is gone after hts_close even when that reports an error, so the destructor
        // must not close it again.
        fp_ = nullptr;
    } else {
        // Only moves htslib's buffered bytes into the memory file; it doesn't end the current
        // container.
        ok = hflush((hFILE*)hf_) == 0;
    }
    if (!ok) {
        why = "failed to encode a container";
        return -1;
    }
    struct stat st;
    if (fstat(readFd_, &st) != 0) {
        why = strerror(errno);
        return -1;
    }
    // Between records the writer has handed over whole containers only.
    const size_t start = out.size();
    out.resize(start + (size_t)(st.st_size - readAt_));
    size_t got = 0;
    while (got < out.size() - start) {
        // Reads at an explicit offset, because readFd shares its file position with the descriptor
        // the writer appends through.
        const ssize_t r = pread(readFd_, out.data() + start + got, out.size() - start - got, (off_t)(readAt_ + got));
        if (r <= 0) {
            why = strerror(r < 0 ? errno : EIO);
            return -1;
        }
        got += (size_t)r;
    }
    // The pages read are given back; the file keeps its size.
    const int64_t page = 4096, from = readAt_ / page * page, to = st.st_size / page * page;
    readAt_ = st.st_size;
    // The result is ignored on purpose: if punching fails the output is still right and only
    // memory is kept longer.
    if (to > from && fallocate(readFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {}
    // Done once, on the first bytes that arrive, which must hold the whole header. Only what this
    // call added is cut, so bytes the caller already had in out stay.
    if (!headerSeen_ && out.size() > start) {
        // File definition and header container first.
        int minor;
        CramFraming::Container hc;
        const uint8_t* p = out.data() + start;
        const size_t n = out.size() - start;
        const int major = CramFraming::fileVersion(p, n, minor);
        const int hs = major < 0 ? -1 : CramFraming::containerHeader(p + 26, n - 26, major, hc);
        if (hs < 0 || 26 + (size_t)hs + (size_t)hc.length > n) {
            why = "the encoder wrote no CRAM header";
            return -1;
        }
        out.erase(out.begin() + (ptrdiff_t)start, out.begin() + (ptrdiff_t)(start + 26 + (size_t)hs + hc.length));
        headerSeen_ = true;
    }
    return 0;
}
