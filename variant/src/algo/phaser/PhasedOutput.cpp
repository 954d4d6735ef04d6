/*
 * Merges phase blocks with the input VCF records and writes the result to a VCF, with an optional
 * second VCF of block variants and an optional BED of regions. A block first flushes the pending
 * unphased intervals that lie before its extended range, then pairs its variants with input
 * records by position, window by window, and finally moves the remaining intervals past its end.
 * The calls for one contig must come together, because a change of contig finishes the previous
 * one in both writers. finish() comes last: it releases the input and the writers and reports BED
 * write errors.
 */
#include "algo/phaser/PhasedOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFWriter.h"

ERROR_FORMATS("%s: Missing samples in the vcf file. (%s, record %s:%d)\n",
              "%s: Missing valid GT in the vcf file. (%s, record %s:%d)\n",
              "%s: Failed to write to out_bed file %s, %s\n");

namespace PHASER {

namespace {

// Input records are taken a window at a time, so the cache never holds more
// than the records of one window (a long block or unphased range included).
const Locus kWindow = 16384;

// Comparing the length first means start + kWindow is formed only when it lies below end. A range
// [0, 40000) is taken as windows ending at 16384, 32768 and 40000.
inline Locus windowEnd(Locus start, Locus end) { return end - start > kWindow ? start + kWindow : end; }

// The pieces point into the caller's text, so they last only as long as the record does. Empty
// fields are kept, which keeps keys and values aligned by index: "a::b" gives three pieces, and an
// empty text gives one empty piece.
void split(const char* begin, const char* end, std::vector<std::pair<const char*, size_t>>& out) {
    out.clear();
    for (const char* p = begin;;) {
        const char* c = static_cast<const char*>(memchr(p, ':', size_t(end - p)));
        out.emplace_back(p, size_t((c ? c : end) - p));
        if (!c) return;
        p = c + 1;
    }
}

// Works for two-character names only; the length test comes first, so shorter keys are not read
// past their end.
inline bool isKey(const std::pair<const char*, size_t>& k, const char* name) {
    return k.second == 2 && k.first[0] == name[0] && k.first[1] == name[1];
}

}  // namespace

PhasedOutput::PhasedOutput(const std::string& label, std::unique_ptr<VCFCache> input, std::unique_ptr<VCFWriter> out,
                           std::unique_ptr<VCFWriter> ext, FILE* bed, const std::string& bedPath, bool bedTag)
    : label_(label), input_(std::move(input)), out_(std::move(out)), ext_(std::move(ext)), bed_(bed),
      bedPath_(bedPath), bedTag_(bedTag) {}

// bed_ is still set here only when finish() did not get as far as closing it.
PhasedOutput::~PhasedOutput() {
    if (bed_) fclose(bed_);
}

void PhasedOutput::badRecord(const char* fmt, const VCFCache::Event* record) const {
    throw InvalidArgument(format_error(fmt, label_.c_str(), input_->path().c_str(), record->chrom(), record->pos + 1));
}

void PhasedOutput::setContig(const char* contig) {
    if (!currContig_.empty()) {
        if (currContig_ == contig) return;
        out_->finishContig();
        if (ext_) ext_->finishContig();
    }
    out_->beginContig(contig);
    if (ext_) ext_->beginContig(contig);
    currContig_ = contig;
}

// Rebuilds the line from the record, with only its first sample column. An empty ps means
// unphased: the PS key and value are dropped and the input genotype is kept with '/'; without
// force nothing is written. For GT:DP with 0/1:30, gt {1, 0} and ps 501 give GT:DP:PS with
// 1|0:30:501.
void PhasedOutput::writeOutEventWithPhase(VCFWriter* out, const VCFCache::Event* record, const std::string& ps,
                                          const std::vector<int>& gt, bool force) {
    if (ps.empty() && !force) return;
    if (record->ncols < 8) badRecord("%s: Missing samples in the vcf file. (%s, record %s:%d)\n", record);
    std::string& t = text_;
    t.clear();
    t += record->chrom();
    t += '\t';
    t += std::to_string(record->pos + 1);
    t += '\t';
    // ID to INFO, each followed by its separator
    const size_t at = t.size();
    t.append(record->line + record->oid, size_t(record->oformat - record->oid));
    // The columns in the cached line are separated by NUL bytes. The copied range includes the one
    // before FORMAT, so its replacement also supplies the tab that FORMAT needs.
    std::replace(t.begin() + long(at), t.end(), '\0', '\t');

    const char* format = record->format();
    split(format, format + strlen(format), keys_);
    const char* sample = record->samples();
    const char* tab = strchr(sample, '\t');
    split(sample, tab ? tab : sample + strlen(sample), values_);
    int gtKey = -1;
    bool hasPs = false;
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (isKey(keys_[k], "GT") && gtKey < 0) gtKey = int(k);
        if (isKey(keys_[k], "PS")) hasPs = true;
    }
    if (gtKey < 0) badRecord("%s: Missing valid GT in the vcf file. (%s, record %s:%d)\n", record);
    const bool phased = !ps.empty();
    bool first = true;
    for (const auto& k : keys_) {
        if (!phased && isKey(k, "PS")) continue;
        if (!first) t += ':';
        t.append(k.first, k.second);
        first = false;
    }
    if (phased && !hasPs) t += ":PS";
    t += '\t';
    first = true;
    // Walks the keys in the same order and with the same PS rule as the FORMAT loop above, so each
    // value lands under its key. An existing PS is overwritten in place; a new one goes last in
    // both columns.
    for (size_t k = 0; k < keys_.size(); ++k) {
        const bool psKey = isKey(keys_[k], "PS");
        if (!phased && psKey) continue;
        if (!first) t += ':';
        first = false;
        if (int(k) == gtKey) {
            if (phased) {
                for (size_t i = 0; i < gt.size(); ++i) {
                    if (i) t += '|';
                    t += std::to_string(gt[i]);
                }
            } else if (k < values_.size()) {
                // Only the text appended for the genotype is searched, so a '|' in another field
                // stays as it is.
                const size_t from = t.size();
                t.append(values_[k].first, values_[k].second);
                std::replace(t.begin() + long(from), t.end(), '|', '/');
            } else {
                t += '.';
            }
        } else if (phased && psKey) {
            t += ps;
        } else if (k < values_.size()) {
            t.append(values_[k].first, values_[k].second);
        } else {
            // a dropped trailing value keeps its place, so a PS after it
            // stays with its key
            t += '.';
        }
    }
    if (phased && !hasPs) {
        t += ':';
        t += ps;
    }
    t += '\n';
    // The guard is taken after the last badRecord check, so a rejected record has written nothing.
    VCFWriter::RecordGuard guard(out, uint32_t(record->pos), uint32_t(record->end));
    out->output->write(t.data(), t.size());
}

void writeExtRecord(VCFWriter* out, const SNPEvent& v, const std::string& ps, const std::vector<int>& gt, bool force) {
    if (ps.empty() && !force) return;
    VCFWriter::RecordGuard guard(out, v.pos, v.pos + 1);
    int g0 = gt.size() > 0 ? gt[0] : -1, g1 = gt.size() > 1 ? gt[1] : -1;
    // A missing allele takes the value of the other haplotype, and two missing ones become the
    // reference: {-1, 1} is written as 1/1 and {-1, -1} as 0/0. Equal alleles get '/' even when a
    // phase set is given.
    if (g0 < 0 && g1 < 0)
        g0 = g1 = 0;
    else if (g0 < 0)
        g0 = g1;
    else if (g1 < 0)
        g1 = g0;
    std::string alts;
    for (char a : v.alts) {
        if (!alts.empty()) alts += ',';
        alts += a;
    }
    // A variant without alternatives repeats its reference base, so the ALT column is not left
    // empty.
    if (alts.empty()) alts += v.ref;
    guard.printf("%s\t%d\t.\t%c\t%s\t.\t.\t.\t", v.chr.c_str(), int(v.pos) + 1, v.ref, alts.c_str());
    if (!ps.empty())
        guard.printf("GT:PS\t%d%c%d:%s\n", g0, g0 == g1 ? '/' : '|', g1, ps.c_str());
    else
        guard.printf("GT\t%d/%d\n", g0, g1);
}

void PhasedOutput::writeUnphasedRegion(const char* contig, Locus start, Locus end) {
    if (start >= end || !contig) return;
    setContig(contig);
    input_->setContig(contig);
    static const std::string none;
    static const std::vector<int> noGt;
    for (Locus ws = start; ws < end;) {
        const Locus we = windowEnd(ws, end);
        input_->advance(ws, we);
        fetched_.clear();
        input_->fetch(ws, we, fetched_);
        // a record that begins before the window was written with the one before
        for (const VCFCache::Event* ev : fetched_)
            if (ev->pos >= int32_t(ws)) writeOutEventWithPhase(out_.get(), ev, none, noGt, true);
        out_->checkOutput();
        ws = we;
    }
}

void PhasedOutput::writeExt(const SNPEvent& variant, const std::string& ps, const std::vector<int>& gt) {
    if (ext_) writeExtRecord(ext_.get(), variant, ps, gt, false);
}

// Handles records that have no usable block variant. In a block with phase set 501, an input call
// of 1/1 becomes 1|1 with PS 501, since its order cannot be wrong; 0/1 is written unphased, as the
// block does not say which haplotype carries the allele.
void PhasedOutput::writeUnmatched(const VCFCache::Event* record, const std::string& ps) {
    static const std::string none;
    std::vector<int>& a = gt_;
    // a homozygous call inside the block joins its phase set
    if (!ps.empty() && event_.setFromVcfEvt(record) && parseGtAlleles(getGtStrFromVcfEvt(record), a) &&
        a.size() == 2 && a[0] == a[1])
        writeOutEventWithPhase(out_.get(), record, ps, a, true);
    else
        writeOutEventWithPhase(out_.get(), record, none, a, true);
}

void PhasedOutput::writeOutPhaseBlock(PhaseBlock& pb) {
    // The queue must hold only intervals of this block's contig, in coordinate order. With [100,
    // 900) pending and a block covering [300, 600), this loop writes [100, 300) and the one at the
    // end leaves [600, 900) for later.
    while (!unphasedRegions.empty()) {
        Interval& r = unphasedRegions.front();
        PHASER_ASSERT(r.contig != nullptr);
        PHASER_ASSERT(strcmp(r.contig, pb.chr) == 0);
        if (r.end <= pb.ext_s) {
            // Copied because pop_front destroys the element that r refers to.
            const Interval w = r;
            unphasedRegions.pop_front();
            writeUnphasedRegion(w.contig, w.start, w.end);
            continue;
        }
        if (r.start < pb.ext_s) {
            writeUnphasedRegion(r.contig, r.start, pb.ext_s);
            r.start = pb.ext_s;
        }
        break;
    }
    setContig(pb.chr);
    input_->setContig(pb.chr);
    static const std::string none;
    const std::string ps = pb.phaseSet();
    const size_t n = pb.variants.size();
    // One buffer shared by all calls of blockGt: the returned reference shows the alleles of the
    // latest variant asked for, with -1 where a haplotype has no entry.
    std::vector<int> bgt(pb.haps.size());
    auto blockGt = [&](size_t i) -> const std::vector<int>& {
        for (size_t k = 0; k < pb.haps.size(); ++k) bgt[k] = i < pb.haps[k].size() ? pb.haps[k][i] : -1;
        return bgt;
    };
    auto inExt = [&](uint32_t p) { return p >= pb.ext_s && p < pb.ext_e; };
    size_t i = 0;
    // Variants before the range have no record to pair with that is written.
    while (i < n && pb.variants[i].pos < pb.ext_s) ++i;
    for (Locus ws = pb.ext_s; ws < pb.ext_e;) {
        const Locus we = windowEnd(ws, pb.ext_e);
        input_->advance(ws, we);
        fetched_.clear();
        input_->fetch(ws, we, fetched_);
        size_t j = 0;
        while (j < fetched_.size() && fetched_[j]->pos < int32_t(ws)) ++j;
        // Two cursors advance in position order, i over the block's variants and j over the
        // window's records. The limit at we holds a variant back until the window that fetches its
        // record; otherwise it would pass as unmatched.
        for (;;) {
            const bool hasV = i < n && pb.variants[i].pos < we;
            const bool hasR = j < fetched_.size();
            if (!hasV && !hasR) break;
            const SNPEvent* v = hasV ? &pb.variants[i] : nullptr;
            const VCFCache::Event* rec = hasR ? fetched_[j] : nullptr;
            if (v && rec && int64_t(v->pos) == rec->pos) {
                const bool poor = pb.variant_tags[i] & kTagPoor;
                const std::vector<int>& g = blockGt(i);
                if (!poor && inExt(v->pos)) writeExt(*v, ps, g);
                if (poor) {
                    writeUnmatched(rec, ps);
                } else {
                    // Allele numbers index the alternatives, so the block's genotype fits the
                    // record only when both lists are equal. With one alternative, alleles 1 and 0
                    // are written as 1|0, while an allele 2 falls back to the unphased input
                    // genotype, as do equal alleles.
                    bool ok = event_.setFromVcfEvt(rec) && event_.alts == v->alts;
                    bool homozygous = true;
                    for (int a : g) {
                        // a missing allele cannot be written as a phased genotype
                        ok = ok && a >= 0 && a <= int(event_.alts.size());
                        homozygous = homozygous && a == g[0];
                    }
                    writeOutEventWithPhase(out_.get(), rec, ok && !homozygous ? ps : none, g, true);
                }
                ++i;
                ++j;
            } else if (v && (!rec || int64_t(v->pos) < rec->pos)) {
                // With no input record at this position there is no line to rewrite, so the
                // variant can appear only in the second VCF.
                if (!(pb.variant_tags[i] & kTagPoor) && inExt(v->pos)) writeExt(*v, ps, blockGt(i));
                ++i;
            } else {
                writeUnmatched(rec, ps);
                ++j;
            }
        }
        out_->checkOutput();
        ws = we;
    }
    while (!unphasedRegions.empty()) {
        Interval& r = unphasedRegions.front();
        // Intervals that end inside the block's range are covered by the records just written; a
        // longer one keeps only its part after the block, so no record is written twice.
        if (r.end > pb.ext_e) {
            r.start = std::max(r.start, pb.ext_e);
            break;
        }
        unphasedRegions.pop_front();
    }
}

void PhasedOutput::printBedRegion(const PhaseRegion& region) {
    if (!bed_) return;
    // Regions are one-based and BED is zero-based, so both bounds drop by one: [101, 201) prints
    // as 100 and 200. Flags 5 give the tag PHASED,PHASEBIAS.
    fprintf(bed_, "%s\t%d\t%d", region.contig, int(region.start) - 1, int(region.end) - 1);
    if (bedTag_) {
        fprintf(bed_, "\t%s%s%s%s%s\n", region.flags & kRegionPhased ? "PHASED" : "UNPHASED",
                region.flags & kRegionLowCov ? ",LOWCOV" : "", region.flags & kRegionPhaseBias ? ",PHASEBIAS" : "",
                region.flags & kRegionPoor ? ",POOR" : "", region.flags & kRegionExtLowCov ? ",EXT_LOWCOV" : "");
    } else {
        fputc('\n', bed_);
    }
}

void PhasedOutput::finish() {
    input_.reset();
    for (VCFWriter* w : {out_.get(), ext_.get()}) {
        if (!w) continue;
        if (!currContig_.empty()) w->finishContig();
        w->close();
    }
    currContig_.clear();
    out_.reset();
    ext_.reset();
    if (bed_) {
        FILE* f = bed_;
        // Cleared before the close, so that the destructor does not close the file again after the
        // throw below.
        bed_ = nullptr;
        const bool bad = fflush(f) != 0 || ferror(f);
        // Saved now because fclose may change errno. The close stands first in the condition, so
        // it runs even when the flush has failed.
        const int err = errno;
        if (fclose(f) != 0 || bad)
            throw RuntimeError(format_error("%s: Failed to write to out_bed file %s, %s\n", label_.c_str(),
                                            bedPath_.c_str(), strerror(bad ? err : errno)));
    }
}

}  // namespace PHASER
