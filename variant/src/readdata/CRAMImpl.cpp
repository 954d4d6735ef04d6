/*
 * Presents a CRAM file as a read-only BAMHandle: a CramCodec decodes the records and this class
 * repacks them into the BAM memory layout. open() must come first, since it creates the codec that
 * reading, options, cloning and the reference check rely on. Header ownership is tracked by
 * ownHeader_, because header_ may be built here or lent by a caller. atEnd_ makes reads report the
 * end of the file until the next seek.
 */
#include "readdata/CRAMImpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BamIndex.h"
#include "readdata/CramCodec.h"
#include "readdata/CramRef.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("Failed to open cram file %s: %s\n", "Failed to clone cram file %s: %s\n", "Failed to read %s: %s\n",
              "%s: Unknown option keys: %s\n", "%s: Invalid %s value %s\n",
              "CRAM input %s: contig %s of its header is not in the reference %s\n",
              "CRAM input %s: contig %s has length %lld in its header but %u in the reference %s\n",
              "CRAM input %s: cannot use the reference %s: %s\n");

CRAMImpl::CRAMImpl(const char* path)
    : BAMHandle(path, "CRAM"), codec_(nullptr), clone_(false), ownHeader_(false), atEnd_(false) {}

CRAMImpl::CRAMImpl(IOHandle* io, const char* path)
    : BAMHandle(io, path, "CRAM"), codec_(nullptr), clone_(false), ownHeader_(false), atEnd_(false) {}

CRAMImpl::~CRAMImpl() {
    close();
    delete io_;
    io_ = nullptr;
}

void CRAMImpl::printOptionHelp(bool write) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write) {
        fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        fprintf(stderr, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

int CRAMImpl::open(const char* mode) {
    if (!mode || mode[0] != 'r')
        throw RuntimeError(format_error("Failed to open cram file %s: %s\n", path_.c_str(),
                                        "CRAM output is not supported in this build"));
    std::string why;
    // Streams given by the caller are not read through: the decoder opens
    // the file by its path.
    codec_ = CramCodec::open(path_.c_str(), why);
    if (!codec_)
        throw RuntimeError(format_error("Failed to open cram file %s: %s\n", path_.c_str(),
                                        why.empty() ? "corrupted or truncated file" : why.c_str()));
    return 0;
}

// Leaves a borrowed header in place and only frees one that readHeader built.
void CRAMImpl::freeOwnedHeader() {
    if (ownHeader_ && header_) {
        bam_header_clear(header_);
        free(header_);
    }
    if (ownHeader_) header_ = nullptr;
    ownHeader_ = false;
}

int CRAMImpl::close() {
    refHandle_ = nullptr;
    // The codec is released once, whatever its close reports.
    delete codec_;
    codec_ = nullptr;
    freeOwnedHeader();
    return 0;
}

// Checks each contig of the CRAM header against the reference by name and length before the codec
// gets the reference. Further contigs in the reference do no harm. Without an open codec only the
// handles are stored.
void CRAMImpl::setReference(FAHandle* ref) {
    reference_ = ref;
    refHandle_ = ref ? CramRef::forReference(ref) : nullptr;
    if (!ref || !codec_) return;
    for (int i = 0; i < codec_->nRef(); ++i) {
        const std::string& name = codec_->refName(i);
        if (ref->contigIndex(name.c_str()) < 0)
            throw RuntimeError(format_error("CRAM input %s: contig %s of its header is not in the reference %s\n",
                                            path_.c_str(), name.c_str(), ref->path()));
        const uint32_t len = ref->contigLength(name.c_str());
        if ((int64_t)len != codec_->refLength(i))
            throw RuntimeError(
                format_error("CRAM input %s: contig %s has length %lld in its header but %u in the reference %s\n",
                             path_.c_str(), name.c_str(), (long long)codec_->refLength(i), len, ref->path()));
    }
    if (codec_->setReference(ref->path()) < 0)
        throw RuntimeError(format_error("CRAM input %s: cannot use the reference %s: %s\n", path_.c_str(),
                                        ref->path(), codec_->errorText().c_str()));
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    static const char* const kRead[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
    const char* optionName = "cram_read_options";
    std::string unknown;
    for (const auto& kv : options) {
        // These two keys are accepted but have no effect here.
        bool known = kv.first == "bam_compression" || kv.first == "async_pool_mem";
        for (const char* k : kRead) known = known || kv.first == k;
        if (!known) unknown += (unknown.empty() ? "" : ", ") + kv.first;
    }
    // All unknown keys are reported together, before any option has reached the codec.
    if (!unknown.empty()) {
        printOptionHelp(false);
        throw InvalidArgument(format_error("%s: Unknown option keys: %s\n", optionName, unknown.c_str()));
    }
    for (const char* k : kRead) {
        auto it = options.find(k);
        if (it == options.end()) continue;
        const std::string& v = it->second;
        // An empty value means 1, and text that is not a number becomes 0: "decode_md=" switches
        // the option on, "decode_md=no" off.
        const int value = (int)strtol(v.empty() ? "1" : v.c_str(), nullptr, 10);
        if (!codec_ || codec_->setOption(k, value) < 0)
            throw InvalidArgument(format_error("%s: Invalid %s value %s\n", optionName, k, v.c_str()));
    }
    return true;
}

// The copy gets its own codec, so it is not opened through open(). Until release() the unique_ptr
// deletes it if a step throws.
BAMHandle* CRAMImpl::clone() {
    if (!codec_) throw RuntimeError(format_error("Failed to clone cram file %s: %s\n", path_.c_str(), "not open"));
    std::unique_ptr<CRAMImpl> c(new CRAMImpl(path_.c_str()));
    c->codec_ = codec_->clone();
    if (!c->codec_)
        throw RuntimeError(format_error("Failed to clone cram file %s: %s\n", path_.c_str(), codec_->errorText().c_str()));
    c->shareFrom(this);
    c->refHandle_ = refHandle_;
    c->clone_ = true;
    return c.release();
}

void CRAMImpl::failRead() { setError(codec_ ? codec_->errorBits() : 8, codec_ ? codec_->errorText().c_str() : "usage error"); }

// Builds a complete new header first and replaces header_ only at the end, so a failure leaves the
// current header untouched.
int CRAMImpl::readHeader() {
    if (!codec_) {
        setError(8, "usage error");
        return -1;
    }
    std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> h(
        (bam_header_t*)calloc(1, sizeof(bam_header_t)), [](bam_header_t* p) {
            bam_header_clear(p);
            free(p);
        });
    if (!h) {
        setError(16, "out of memory");
        return -1;
    }
    const std::string& text = codec_->headerText();
    h->text = (char*)malloc(text.size() + 1);
    const int n = codec_->nRef();
    // One entry more than needed, so that a file without contigs does not ask for zero bytes,
    // where a null result would look like a lack of memory.
    h->target_name = (char**)calloc((size_t)n + 1, sizeof(char*));
    h->target_len = (uint32_t*)calloc((size_t)n + 1, sizeof(uint32_t));
    if (!h->text || !h->target_name || !h->target_len) {
        setError(16, "out of memory");
        return -1;
    }
    memcpy(h->text, text.data(), text.size());
    h->text[text.size()] = 0;
    h->l_text = (uint32_t)text.size();
    for (int i = 0; i < n; ++i) {
        h->target_name[i] = strdup(codec_->refName(i).c_str());
        if (!h->target_name[i]) {
            setError(16, "out of memory");
            return -1;
        }
        h->target_len[i] = (uint32_t)codec_->refLength(i);
        // Raised one by one, so that on an early return the header counts only entries that have
        // been filled.
        h->n_targets = i + 1;
    }
    freeOwnedHeader();
    header_ = h.release();
    ownHeader_ = true;
    return 0;
}

int CRAMImpl::writeHeader() {
    setError(32, "cram write error");
    return -1;
}

// Reads the header again only for its result. The current header is set aside first, because
// readHeader would otherwise free it while callers may still hold the pointer; the new copy is
// then thrown away.
int CRAMImpl::rereadHeader() {
    bam_header_t* kept = header_;
    const bool owned = ownHeader_;
    header_ = nullptr;
    ownHeader_ = false;
    const int r = readHeader();
    freeOwnedHeader();
    header_ = kept;
    ownHeader_ = owned;
    return r;
}

// The header stays the caller's: ownHeader_ is false after the call above, so it will not be freed
// here.
void CRAMImpl::setHeader(bam_header_t* header) {
    freeOwnedHeader();
    header_ = header;
}

// Positions the handle at the reads without coordinates. With no index, or none of its chunks for
// them, atEnd_ is set and the following reads return 0; a negative query result is passed on to
// the caller.
int CRAMImpl::seekNoCoor() {
    if (!index_) {
        atEnd_ = true;
        return 0;
    }
    std::vector<VOffsetRange> chunks;
    const int n = index_->query(-1, 0, 0, chunks);
    if (n <= 0 || chunks.empty()) {
        atEnd_ = true;
        return n < 0 ? n : 0;
    }
    ++stats_.seeks;
    ++stats_.blockChanges;
    // The seek comes first because it clears atEnd_; the codec then gets the unplaced range and
    // skips any placed records before it.
    if (seek((int64_t)chunks[0].first) < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", path_.c_str(), codec_->errorText().c_str()));
    codec_->setRange(-1, 0, 0);
    if (codec_->skipToUnplaced() < 0) {
        failRead();
        return -1;
    }
    return 0;
}

// Returns a positive constant for a record, 0 at the end and -1 on error. A null b is allocated
// here and is then the caller's, while an existing record has its buffer reused.
int CRAMImpl::bam_read1(bam1_t*& b) {
    if (atEnd_) return 0;
    if (!codec_) {
        setError(8, "usage error");
        return -1;
    }
    if (!b && !(b = bam1_init())) {
        setError(16, "out of memory");
        return -1;
    }
    CramCodec::Record r;
    const int got = codec_->read(r);
    if (got == 0) return 0;
    if (got < 0) {
        failRead();
        return -1;
    }
    // The classic layout has one byte for the name length and two for the
    // CIGAR count.
    if (r.lName < 2 || r.lName > 255 || r.nCigar > 0xffff || r.lRest < 0) {
        setError(64, "record does not fit the BAM record layout");
        return -1;
    }
    const int64_t len = (int64_t)r.lName + r.lRest;
    if (bam1_reserve(b, len) < 0) {
        setError(16, "out of memory");
        return -1;
    }
    memcpy(b->data, r.name, (size_t)r.lName);
    b->data[r.lName - 1] = 0;
    if (r.lRest) memcpy(b->data + r.lName, r.rest, (size_t)r.lRest);
    bam1_core_t& c = b->core;
    c.tid = r.tid;
    c.pos = r.pos;
    c.bin = r.bin;
    c.qual = r.mapq;
    c.l_qname = (uint8_t)r.lName;
    c.flag = r.flag;
    c.n_cigar = (uint16_t)r.nCigar;
    c.l_qseq = r.lSeq;
    c.mtid = r.mtid;
    c.mpos = r.mpos;
    c.isize = r.isize;
    b->data_len = (int32_t)len;
    // The auxiliary data is what remains after the name, 4 bytes per CIGAR operation, one quality
    // byte per base and two bases per sequence byte. With a name of 5, one operation, 10 bases and
    // 35 bytes in total, that is 35 - 4 - 5 - 10 - 5 = 11. A negative result means the lengths
    // contradict each other, and the record is rejected.
    b->l_aux = (int32_t)(len - 4 * (int64_t)r.nCigar - r.lName - r.lSeq - (r.lSeq + 1) / 2);
    b->end = 0;
    if (b->l_aux < 0) {
        setError(64, "record does not fit the BAM record layout");
        return -1;
    }
    ++stats_.records;
    return (int)sizeof(bam1_t);
}

int CRAMImpl::write(const bam1_t*) {
    setError(32, "cram write error");
    return -1;
}

int CRAMImpl::flush() { return 0; }

int64_t CRAMImpl::tell() { return codec_ ? codec_->tell() : 0; }

// Clears atEnd_ even when the seek fails, so reading can go on after seekNoCoor found nothing.
int CRAMImpl::seek(int64_t voffset) {
    atEnd_ = false;
    if (!codec_) return -1;
    const int r = codec_->seek((uint64_t)voffset);
    if (r < 0) failRead();
    return r;
}

// The codec learns the new range before the base class starts the fetch, so it does not work with
// the range of the previous one.
void CRAMImpl::FetchState::fetch(int t, uint32_t b, uint32_t e) {
    CRAMImpl* h = static_cast<CRAMImpl*>(handle);
    if (h->codec_) h->codec_->setRange(t, b, e);
    BAMHandle::FetchState::fetch(t, b, e);
}

void CRAMImpl::FetchState::seek(uint64_t voffset) {
    CRAMImpl* h = static_cast<CRAMImpl*>(handle);
    // Taken before the seek, since the position is needed to tell whether the block changes. Only
    // the bits above the low 16 count: from 0x50010 to 0x5ffff is no change, to 0x60000 is one.
    const int64_t before = h->tell();
    ++h->stats_.seeks;
    if (h->seek((int64_t)voffset) < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", h->path_.c_str(), h->errorText()));
    seekedTo = voffset;
    if ((before >> 16) != (int64_t)(voffset >> 16)) ++h->stats_.blockChanges;
    afterSeek = true;
}
