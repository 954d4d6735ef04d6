/*
 * Moves a read onto a consensus, judges whether a set of such moves is worthwhile, and builds the
 * output record. updateRead writes newStart and cigar, finalizeUpdate decides whether they apply,
 * and getBam encodes them together with NM and mappingQuality. Those two fields must be settled
 * before getBam, which keeps the record it built until finalizeUpdate drops it or a caller
 * detaches it. An empty cigar is the shared signal for keeping the read's own alignment. Positions
 * are 0-based, and leftMostIndex is the contig position of window offset 0.
 */
#include "algo/rewrite/RealignRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/rewrite/RealignConsensus.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace realign {

namespace {

inline int readOpOf(uint32_t e) { return e & 0xf; }
inline int readLenOf(uint32_t e) { return (int)(e >> 4); }
inline uint32_t readElement(int len, int op) { return (uint32_t)len << 4 | (uint32_t)op; }
inline bool readAligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
inline bool clip(int op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }

} // namespace

// quals_ is shifted by clipStart but bases_ is not: base i of the aligned part is bases_[clipStart
// + i], its quality quals_[i]. Only a pointer to the read is kept, so the read must outlive this
// object.
AlignedRead::AlignedRead(Read* r, int cs, int ce)
    : read(r), clipStart(cs), clipEnd(ce), mappingQuality(r->mapq) {
    alignedLen_ = std::max(0, r->len - cs - ce);
    bases_ = r->getBases();
    quals_ = r->getQuals() + cs;
    codes_.resize(alignedLen_);
    for (int i = 0; i < alignedLen_; ++i) codes_[i] = baseCodes[(uint8_t)bases_[cs + i]];
}

AlignedRead::~AlignedRead() {
    if (record) bam1_destroy(record);
}

int32_t AlignedRead::position() const { return (int32_t)read->pos; }

bool AlignedRead::duplicate() const { return read->flag & BAM_FDUP; }

void AlignedRead::initCigar() {
    cigar.clear();
    int i = 0;
    while (i < read->ncigar && clip(readOpOf(read->cigar[i]))) ++i;
    while (i < read->ncigar && !clip(readOpOf(read->cigar[i]))) cigar.push_back(read->cigar[i++]);
}

// The read's leading clips, the core, and the clips after the read's own
// core. Hard clips are kept too, so the record still says what was cut.
void AlignedRead::setCigar(const std::vector<uint32_t>& core) {
    // Built aside and swapped in at the end, so core may be the cigar member itself. A read of
    // 5S40M3S with the core 20M2I18M becomes 5S20M2I18M3S.
    std::vector<uint32_t> out;
    out.reserve(core.size() + 4);
    int i = 0;
    while (i < read->ncigar && clip(readOpOf(read->cigar[i]))) out.push_back(read->cigar[i++]);
    while (i < read->ncigar && !clip(readOpOf(read->cigar[i]))) ++i;
    out.insert(out.end(), core.begin(), core.end());
    while (i < read->ncigar && clip(readOpOf(read->cigar[i]))) out.push_back(read->cigar[i++]);
    cigar.swap(out);
}

bool AlignedRead::finalizeUpdate(int maxPosMove) {
    if (record) {
        bam1_destroy(record);
        record = nullptr;
    }
    if (cigar.empty()) return false;
    // Clips take part in this comparison, so cigar should have been through setCigar. An equal
    // CIGAR is refused whatever newStart says.
    if ((int)cigar.size() == read->ncigar && std::equal(cigar.begin(), cigar.end(), read->cigar)) return false;
    if (newStart == -1) {
        newStart = position();
        return true;
    }
    // From position 1000 with maxPosMove 10, a newStart of 1010 passes and 1011 does not.
    return std::abs((int64_t)newStart - position()) <= maxPosMove;
}

void AlignedRead::computeNM(const std::string& window, int leftMostIndex) {
    const int64_t w = (int64_t)window.size();
    // o is an offset in the window and q one in the whole read, soft clips included, because
    // setCigar puts the clips back and bases_ starts at the read's first base.
    int64_t o = (int64_t)start() - leftMostIndex;
    int64_t q = 0;
    int32_t nm = 0;
    const size_t n = cigar.size();
    for (size_t i = 0; i < n; ++i) {
        const int op = readOpOf(cigar[i]), len = readLenOf(cigar[i]);
        if (readAligned(op)) {
            for (int k = 0; k < len; ++k) {
                if (o + k < 0 || o + k >= w || q + k >= read->len) continue;
                // As samtools calmd counts: N never matches.
                const char a = bases_[q + k], b = window[o + k];
                if (a != b || a == 'N') ++nm;
            }
            o += len;
            q += len;
        } else if (op == BAM_CINS) {
            nm += len;
            q += len;
        } else if (op == BAM_CDEL) {
            // A deletion at either end of the CIGAR adds nothing to NM but still moves the window
            // offset.
            if (i != 0 && i + 1 != n) nm += len;
            o += len;
        } else if (op == BAM_CSOFT_CLIP) {
            q += len;
        }
    }
    NM = nm;
}

bam1_t* AlignedRead::getBam(bool detach) {
    if (!record) {
        const bam1_t* src = read->bam;
        // Without a new CIGAR the output is a plain copy: newStart, mappingQuality and NM are not
        // applied.
        if (cigar.empty()) {
            record = bam1_dup(src);
            if (!record) throw std::bad_alloc();
        } else {
            record = bam1_init();
            if (!record) throw std::bad_alloc();
            bam1_core_t& c = record->core;
            c = src->core;
            c.n_cigar = (uint16_t)cigar.size();
            if (newStart != -1) {
                c.pos = newStart;
                c.bin = (uint16_t)bam_reg2bin(c.pos, bam1_calc_end(&c, cigar.data()));
            }
            c.qual = (uint8_t)mappingQuality;
            // rest runs from the packed bases to the end of the tags. Only the CIGAR in front of
            // it changes size, so name, new CIGAR and this block are laid end to end. l_qname and
            // n_cigar must be set by now, as bam1_seq(record) derives its offset from them.
            const uint8_t* rest = bam1_seq(src);
            const int64_t restLen = src->data + src->data_len - rest;
            const int64_t total = src->core.l_qname + 4 * (int64_t)cigar.size() + restLen;
            if (bam1_reserve(record, total) < 0) throw std::bad_alloc();
            memcpy(record->data, src->data, src->core.l_qname);
            memcpy(record->data + c.l_qname, cigar.data(), 4 * cigar.size());
            memcpy(bam1_seq(record), rest, restLen);
            record->data_len = (int32_t)total;
            record->l_aux = src->l_aux;

            const std::string oc = cigar_array_to_string(read->ncigar, read->cigar);
            bam1_aux_del(record, bam1_aux_get(record, "OC"));
            bam1_aux_append(record, "OC", 'Z', (int)oc.size() + 1, oc.c_str());
            if (src->core.pos != c.pos) {
                const int32_t op = src->core.pos + 1;
                bam1_aux_del(record, bam1_aux_get(record, "OP"));
                bam1_aux_append(record, "OP", 'i', 4, &op);
            }
            // MD describes mismatches under the old alignment and would contradict the new CIGAR.
            bam1_aux_del(record, bam1_aux_get(record, "MD"));
            // NM is refreshed only if the record already had one, in one byte up to 255 and in
            // four beyond.
            if (uint8_t* nm = bam1_aux_get(record, "NM")) {
                bam1_aux_del(record, nm);
                if (NM >= 0 && NM <= 255) {
                    const uint8_t v = (uint8_t)NM;
                    bam1_aux_append(record, "NM", 'C', 1, &v);
                } else {
                    bam1_aux_append(record, "NM", 'i', 4, &NM);
                }
            }
            record->end = (int32_t)bam1_calc_end(record, bam1_cigar(record));
        }
    }
    bam1_t* b = record;
    if (detach) record = nullptr;
    return b;
}

// f is where the indel starts, b and l where the read starts and ends on the consensus; the
// branches sort out which part of the read meets the indel. Take 40M5I60M at offset 0,
// leftMostIndex 1000 and 30 aligned bases: b = 20 gives 20M5I5M from 1020, and b = 42 gives 3I27M
// from 1040. Only the first two consensus elements are examined.
bool updateRead(const Consensus& cons, int leftMostIndex, AlignedRead& read, int b) {
    if (cons.cigar.size() < 2) return false;
    const uint32_t c0 = cons.cigar[0], c1 = cons.cigar[1];
    uint32_t indel;
    int lead;
    if (readOpOf(c0) == BAM_CINS) {
        if (readOpOf(c1) != BAM_CMATCH) return false;
        indel = c0;
        lead = 0;
    } else if (readOpOf(c0) == BAM_CMATCH) {
        if (readOpOf(c1) != BAM_CINS && readOpOf(c1) != BAM_CDEL) return false;
        indel = c1;
        lead = readLenOf(c0);
    } else {
        return false;
    }
    const bool insertion = readOpOf(indel) == BAM_CINS;
    const int m = readLenOf(indel);
    const int f = cons.positionOnReference + lead;
    const int h = read.alignedLen();
    const int l = b + h;
    std::vector<uint32_t> core;
    if (b < f) {
        read.newStart = leftMostIndex + b;
        // The read ends before the indel and needs no gap; the cleared cigar makes finalizeUpdate
        // report nothing to apply.
        if (l <= f) {
            read.cigar.clear();
            return true;
        }
        core.push_back(readElement(f - b, BAM_CMATCH));
        if (insertion) {
            if (l < f + m) {
                core.push_back(readElement(l - f, BAM_CINS));
                read.setCigar(core);
                return true;
            }
            core.push_back(readElement(m, BAM_CINS));
        } else {
            core.push_back(readElement(m, BAM_CDEL));
        }
    } else {
        if (!insertion) {
            read.cigar.clear();
            return true;
        }
        if (l < f + m) {
            core.push_back(readElement(h, BAM_CINS));
            read.setCigar(core);
            return true;
        }
        if (b >= f + m) {
            read.cigar.clear();
            return true;
        }
        read.newStart = leftMostIndex + f;
        core.push_back(readElement(f + m - b, BAM_CINS));
    }
    // A deletion uses up no read bases. The test below avoids a 0M element when the read ends with
    // the insertion.
    int used = 0;
    for (uint32_t e : core)
        if (readOpOf(e) != BAM_CDEL) used += readLenOf(e);
    if (h - used > 0) core.push_back(readElement(h - used, BAM_CMATCH));
    read.setCigar(core);
    return true;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int leftMostIndex,
                            FILE* debug) {
    const int64_t w = (int64_t)window.size();
    if (w == 0) {
        if (debug) fprintf(debug, "nOrgMismatch=0 nCleanedMismatch=0 reduce?t\n");
        return true;
    }
    std::vector<uint64_t> priorMis(w), priorTot(w), cleanMis(w), cleanTot(w);
    for (const AlignedRead* ar : reads) {
        const Read& r = *ar->read;
        int alignedElements = 0;
        for (int i = 0; i < r.ncigar; ++i) alignedElements += readAligned(readOpOf(r.cigar[i]));
        // The first pass lays bases down without gaps from position(), which does not fit a read
        // whose own CIGAR already has several aligned parts.
        if (alignedElements > 1) continue;
        const char* bases = ar->bases() + ar->clipStart;
        const uint8_t* quals = ar->quals();
        const int h = ar->alignedLen();
        for (int i = 0; i < h; ++i) {
            const int64_t o = (int64_t)ar->position() - leftMostIndex + i;
            if (o < 0) continue;
            if (o >= w) break;
            priorTot[o] += quals[i];
            if (window[o] != bases[i]) priorMis[o] += quals[i];
        }
        // Clips fall through both branches of this walk without moving q, because bases and quals
        // already start after the leading clip.
        const uint32_t* cig = ar->cigar.empty() ? r.cigar : ar->cigar.data();
        const int n = ar->cigar.empty() ? r.ncigar : (int)ar->cigar.size();
        int64_t o = (int64_t)ar->start() - leftMostIndex;
        int q = 0;
        for (int i = 0; i < n && o < w; ++i) {
            const int op = readOpOf(cig[i]), len = readLenOf(cig[i]);
            if (readAligned(op)) {
                for (int k = 0; k < len && o < w && q < h; ++k, ++o, ++q) {
                    if (o < 0) continue;
                    cleanTot[o] += quals[q];
                    if (window[o] != bases[q]) cleanMis[o] += quals[q];
                }
            } else if (op == BAM_CINS) {
                q += len;
            } else if (op == BAM_CDEL) {
                o += len;
            }
        }
    }
    int nOrg = 0, nCleaned = 0;
    for (int64_t o = 0; o < w; ++o) {
        if (cleanMis[o] == priorMis[o]) continue;
        // A column mismatched before if over 15% of its quality did, and still does if its new
        // share exceeds a quarter of the old one. With 60 of 200 before (30%), 20 of 200 still
        // counts and 10 of 200 does not. Multiplying crosswise avoids dividing by a zero total.
        if ((double)priorMis[o] > 0.15 * (double)priorTot[o]) {
            ++nOrg;
            if ((double)cleanMis[o] * (double)priorTot[o] > 0.25 * (double)priorMis[o] * (double)cleanTot[o])
                ++nCleaned;
        } else if ((double)cleanMis[o] > 0.15 * (double)cleanTot[o]) {
            ++nCleaned;
        }
    }
    // If no changed column mismatched before, the result is true whatever nCleaned is.
    const bool reduces = nOrg == 0 || nCleaned < nOrg;
    if (debug) fprintf(debug, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduces ? 't' : 'f');
    return reduces;
}

void printAlignedRead(FILE* out, const AlignedRead& r) {
    fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t%s\t", r.start() + 1,
            r.mismatchScore, r.alignedScore, r.mappingQuality, r.read->name);
    fwrite(r.bases(), 1, r.read->len, out);
    fputc('\t', out);
    const uint8_t* q = r.read->getQuals();
    for (int i = 0; i < r.read->len; ++i) fputc(q[i] + 33, out);
    fputc('\t', out);
    if (r.cigar.empty())
        fputs(r.read->getCigarString().c_str(), out);
    else
        fputs(cigar_array_to_string((int)r.cigar.size(), r.cigar.data()).c_str(), out);
    fputc('\n', out);
}

} // namespace realign
