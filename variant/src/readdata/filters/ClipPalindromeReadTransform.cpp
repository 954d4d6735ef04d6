/*
 * Hard-clips the soft clip or insertion at the outer end of a properly paired read when its bases,
 * taken backwards, match the complemented reference at the other end of the fragment. filter first
 * turns reads down on their flags and positions, then gets the reference stretch from
 * referenceBases, counts matches and passes a new CIGAR to buildClippedRead. The reference comes
 * from init or clone; while it is null, reads pass through unchanged. buildClippedRead is a free
 * function that the homopolymer clipper uses too.
 */
#include "readdata/filters/ClipPalindromeReadTransform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("%s: requires reference\n");

namespace {
// Letter -> the letter of its IUPAC complement; letters outside the nt16
// alphabet count as N.
struct ComplementTable {
    char c[256];
    ComplementTable() {
        static const char nt16[] = "=ACMGRSVTWYHKDBN";
        static const char comp[] = "=TGKCYWBASRDMHVN";
        for (int i = 0; i < 256; ++i) c[i] = 'N';
        for (int k = 0; k < 16; ++k) {
            c[(unsigned char)nt16[k]] = comp[k];
            // Both cases of a letter give an upper-case value, so filter only has to raise the
            // read's own base.
            c[(unsigned char)(nt16[k] | 0x20)] = comp[k];
        }
        c[(unsigned char)'='] = '=';
    }
};
const ComplementTable complement;

inline int opOf(uint32_t c) { return c & 0xf; }
inline int lenOf(uint32_t c) { return c >> 4; }
} // namespace

// Copies a read without its first head and last tail bases. The given CIGAR must cover exactly the
// bases left. Position and end are taken over as they are, so the cut bases must not be aligned to
// the reference. scratch is created on first use and overwritten by later calls; the caller
// destroys it. The source read is not deleted here, and a failure throws bad_alloc.
Read* buildClippedRead(const Read* read, bam1_t*& scratch, const uint32_t* cigar, int ncigar,
                       int head, int tail) {
    const bam1_t* b = read->bam;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    int len = read->len;
    const uint8_t* aux = bam1_aux(b);
    int auxLen = (int)(b->data + b->data_len - aux);
    int newAuxLen = auxLen;
    const uint8_t* trimmed = bam1_aux_trim_bibd(aux, auxLen, newAuxLen, head, tail);
    if (!trimmed) throw std::bad_alloc();
    if (!scratch) scratch = bam1_init();
    int rc = scratch ? bam1_build(scratch, bam1_qname(b), b->core.l_qname - 1, b->core.flag, b->core.tid,
                                  b->core.pos, (int)read->end, b->core.qual, ncigar, cigar, b->core.mtid,
                                  b->core.mpos, b->core.isize, len - head - tail, bases + head,
                                  quals + head, newAuxLen, trimmed)
                     : -1;
    // A pointer other than aux is a separate buffer, released before the rc check so that a throw
    // does not leak it.
    if (trimmed != aux) free((void*)trimmed);
    if (rc < 0) throw std::bad_alloc();
    scratch->end = (int32_t)read->end;
    int64_t spare = (int64_t)b->m_data - b->data_len - len;
    BAMRead* clipped = new BAMRead(scratch, read->rg, spare > 0 ? (int)spare : 0);
    clipped->contigs = read->contigs;
    return clipped;
}

ClipPalindromeReadTransform::~ClipPalindromeReadTransform() {
    if (scratch_) bam1_destroy(scratch_);
}

bool ClipPalindromeReadTransform::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    bool ok = true;
    for (const auto& kv : items) {
        if (kv.first == "min_palindrome_size")
            ok &= readfilter::readInt(name, kv.first, kv.second, 2, 2147483647, minPalindromeSize);
        else if (kv.first == "min_match_fraction")
            ok &= readfilter::readDouble(name, kv.first, kv.second, 0, 1, minMatchFraction);
        else {
            readfilter::unknownOption(name, kv.first);
            ok = false;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    reference_ = reference;
    return true;
}

ReadTransform* ClipPalindromeReadTransform::clone(FAHandle* reference) const {
    ClipPalindromeReadTransform* c = new ClipPalindromeReadTransform(name);
    c->minMatchFraction = minMatchFraction;
    c->minPalindromeSize = minPalindromeSize;
    c->reference_ = reference;
    return c;
}

// Returns the bases of [start, end), or null when they cannot be had; start must not be negative.
// The last stretch fetched is kept: after [1000, 1020), a call for [1005, 1015) gets the buffer
// plus 5 without a fetch. The pointer holds only until the next call, which may refill the buffer.
const char* ClipPalindromeReadTransform::referenceBases(const char* contig, int64_t start, int64_t end) {
    if (start >= end || !reference_ || !contig) return nullptr;
    if (contig != winContig_) {
        winContig_ = contig;
        winContigLen_ = reference_->contigLength(contig);
        winStart_ = winEnd_ = 0;
    }
    if (end > (int64_t)winContigLen_) return nullptr;
    if (winStart_ < winEnd_ && start >= winStart_ && end <= winEnd_)
        return winBases_.data() + (start - winStart_);
    winBases_.resize(end - start);
    int n = reference_->fetch(contig, (Locus)start, (Locus)end, winBases_.data());
    if (n != end - start) {
        // The buffer has been overwritten by now, so the old window must not match a later call.
        winStart_ = winEnd_ = 0;
        return nullptr;
    }
    winStart_ = (uint32_t)start;
    winEnd_ = (uint32_t)end;
    return winBases_.data();
}

Read* ClipPalindromeReadTransform::filter(Read* read) {
    const uint16_t f = read->flag;
    if ((f & (BAM_FPAIRED | BAM_FPROPER_PAIR)) != (BAM_FPAIRED | BAM_FPROPER_PAIR)) return read;
    if (f & (BAM_FUNMAP | BAM_FMUNMAP)) return read;
    if (read->isize == 0) return read;
    const bool reverse = f & BAM_FREVERSE;
    if (reverse == bool(f & BAM_FMREVERSE)) return read;
    if (reverse ? !((int64_t)read->end > (int64_t)read->mpos + 1)
                : !((int64_t)read->pos <= (int64_t)read->mpos + read->isize))
        return read;
    if (read->ncigar < 1) return read;
    const bool fromFront = read->isize > 0;
    const int ci = fromFront ? 0 : read->ncigar - 1;
    const uint32_t op = read->cigar[ci];
    // Only the outermost operation counts, so a read with a hard clip outside its soft clip also
    // leaves here.
    if (opOf(op) != BAM_CSOFT_CLIP && opOf(op) != BAM_CINS) return read;
    const int clip = lenOf(op);
    // The match must run past the clip into minPalindromeSize more bases, as far as the read has
    // them. An empty read leaves below, which keeps g from being a zero divisor.
    const int64_t g = std::min<int64_t>(read->len, (int64_t)clip + minPalindromeSize);
    if (g <= 0) return read;
    const int64_t base = reverse ? (int64_t)read->mpos - 1 : (int64_t)read->pos + std::llabs(read->isize);
    // Forward read at pos 1000 with isize 200 and g 15: base is 1200 and the stretch is [1185,
    // 1200). Read base 14 is then compared with 1185, and base 0 with 1199.
    const int64_t start = fromFront ? base - g : base + 1;
    const int64_t end = start + g;
    if (start < 0) return read;
    if (fromFront ? start < (int64_t)read->pos : (int64_t)read->end < end) return read;
    // Checked late: nearly every read has left by now, and the cast was most of
    // what the filter cost them.
    if (!read->bam || !dynamic_cast<BAMRead*>(read)) return read;
    const char* ref = referenceBases(read->getContigName(), start, end);
    if (!ref) return read;

    const char* bases = read->getBases();
    int64_t i = fromFront ? g - 1 : read->len - 1;
    int64_t count = 0;
    for (int64_t k = 0; k < g; ++k, --i) {
        char c = bases[i];
        if (c >= 'a' && c <= 'z') c -= 32;
        if (c == complement.c[(unsigned char)ref[k]]) ++count;
    }
    if ((double)count / (double)g < minMatchFraction) return read;

    cigar_.assign(read->cigar, read->cigar + read->ncigar);
    // 10S90M becomes 10H90M and 10 bases go; the further bases compared above stay in the read.
    cigar_[ci] = (uint32_t)clip << 4 | BAM_CHARD_CLIP;
    return buildClippedRead(read, scratch_, cigar_.data(), (int)cigar_.size(), fromFront ? clip : 0,
                            fromFront ? 0 : clip);
}

void ClipPalindromeReadTransform::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n", n);
    fprintf(stderr, "\n");
}
