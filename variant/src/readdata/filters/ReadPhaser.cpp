/*
 * Assigns reads to haplotypes by comparing their bases with the phased variants of a VCF.
 * phaseRead first moves a window of loaded variants over the read, then scores the read against
 * both haplotypes, then filters or tags it. The window lives in slots_, where head_ and count_
 * mark the live part, and it must be brought up to date before computePhase searches it. Windows,
 * scratch vectors and the reused BAM record belong to one phaser, so a phaser serves one read at a
 * time.
 */
#include "readdata/filters/ReadPhaser.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/BAMRead.h"

namespace {
std::atomic<ReadPhaser::Factory> factory{nullptr};

// 10^(min(q, 40)/10) for a base quality q, 0 for 255 (no quality).
struct QualWeights {
    double w[256];
    QualWeights() {
        // Quality 10 weighs 10, quality 20 weighs 100, and from 40 upwards the weight stays at
        // 10000.
        for (int q = 0; q < 255; ++q) w[q] = std::pow(10.0, std::min(q, 40) / 10.0);
        w[255] = 0.0;
    }
};
const QualWeights kWeights;

const int kWindowPad = 1000;
const double kPoorMismatchPerVariant = 10000 * 0.3;

// The value of the first sample's FORMAT key; false without the key.
bool formatValue(const VCFCache::Event* record, const char* key, std::string& out) {
    const size_t n = strlen(key);
    for (VcfFieldIterator it(*record, 0); it.index >= 0; it.next())
        if (size_t(it.keyLength) == n && memcmp(it.key, key, n) == 0) {
            out.assign(it.value, size_t(it.valueLength));
            return true;
        }
    return false;
}

} // namespace

// Fills the object in place and clears its vectors first, so a reused slot keeps its buffers but
// none of its old alleles. On false the contents are partial and must not be used.
bool PhasedVariant::setFromVcfEvt(const VCFCache::Event* record) {
    pos = uint32_t(record->pos);
    ps = -1;
    alleles.clear();
    gt.clear();
    std::string value;
    if (record->ncols < 8 || !formatValue(record, "PS", value)) return false;
    ps = int32_t(strtol(value.c_str(), nullptr, 10));
    std::string genotype;
    if (!formatValue(record, "GT", genotype) || genotype.find('|') == std::string::npos) return false;
    // symbolic alleles never equal a read base
    auto first = [](const char* a) { return *a == '<' ? '\0' : *a; };
    alleles.push_back(first(record->ref()));
    // REF A with ALT "T,<DEL>" gives the letters A, T and 0. For an insertion A to AT both letters
    // are A, so it cannot tell the haplotypes apart.
    const char* alt = record->alt();
    if (strcmp(alt, ".") != 0)
        for (const char* p = alt;; ++p) {
            alleles.push_back(first(p));
            p = strchr(p, ',');
            if (!p) break;
        }
    for (const char* p = genotype.c_str();;) {
        char* e = nullptr;
        const long v = strtol(p, &e, 10);
        // When strtol consumes nothing the piece is no number: ".|1" becomes -1 and 1.
        gt.push_back(e == p ? -1 : int(v));
        const char* sep = strpbrk(p, "|/");
        if (!sep) break;
        p = sep + 1;
    }
    return true;
}

// Records are kept by their start position in [keepFrom, keepTo), so that neighbouring loads do
// not take the same record twice.
void ReadPhaser::load(Locus start, Locus end, bool front, Locus keepFrom, Locus keepTo) {
    records_.clear();
    vcf_->fetch(start, end, records_);
    if (front) {
        // reads going back: rare, so plain inserts will do
        loaded_.clear();
        PhasedVariant v;
        for (const VCFCache::Event* rec : records_)
            if (rec->pos >= 0 && Locus(rec->pos) >= keepFrom && Locus(rec->pos) < keepTo && v.setFromVcfEvt(rec))
                loaded_.push_back(v);
        // Inserting at head_ puts the older positions before the live variants and keeps the order
        // that the binary searches in computePhase need.
        slots_.insert(slots_.begin() + std::ptrdiff_t(head_), loaded_.begin(), loaded_.end());
        count_ += loaded_.size();
        return;
    }
    for (const VCFCache::Event* rec : records_) {
        if (rec->pos < 0 || Locus(rec->pos) < keepFrom || Locus(rec->pos) >= keepTo) continue;
        if (head_ + count_ == slots_.size()) {
            // With head_ 2, count_ 3 and 5 slots, the rotation moves the live three to indexes 0
            // to 2 and leaves two spare slots behind them.
            if (head_ > 0) {
                // the spare slots in front go to the back
                std::rotate(slots_.begin(), slots_.begin() + std::ptrdiff_t(head_), slots_.end());
                head_ = 0;
            } else {
                slots_.emplace_back();
            }
        }
        // The record is parsed straight into the next slot. A rejected one does not raise count_,
        // so the following record overwrites it.
        if (variant(count_).setFromVcfEvt(rec)) ++count_;
    }
}

void ReadPhaser::updateWindow(const Read* read) {
    const char* contig = read->getContigName();
    // Names are compared by address, not by text: another pointer empties the window and starts it
    // again at 0.
    if (contig != contig_) {
        vcf_->setContig(contig);
        head_ = count_ = 0;
        winStart_ = winEnd_ = 0;
        contig_ = contig;
    }
    if (!contig) return;
    const Locus p = read->pos, q = read->end;
    // The end moves only when the read reaches it. With a window of 4000 to 6150, a read at 5200
    // to 5350 loads nothing and moves the start to 4200; a read ending at 6150 extends the window
    // to 7150.
    const Locus newEnd = winEnd_ > q ? winEnd_ : q + kWindowPad;
    const Locus newStart = p < winStart_ ? p : std::max(winStart_, p > Locus(kWindowPad) ? p - kWindowPad : 0);
    vcf_->advance(newStart, newEnd);
    if (winStart_ < newStart)
        while (count_ > 0 && variant(0).pos < newStart) {
            // Dropping only moves head_ on, so the slot and its buffers stay available to load.
            ++head_;
            --count_;
        }
    if (count_ == 0) head_ = 0;
    // Each record is taken once: what starts before the old window at the
    // front, what starts at or after its end at the back.
    if (newStart < winStart_) load(newStart, winStart_, true, newStart, winStart_);
    if (winEnd_ < newEnd) load(winEnd_, newEnd, false, winEnd_, newEnd);
    winStart_ = newStart;
    winEnd_ = newEnd;
}

void ReadPhaser::computePhase(const Read* read, int& ps, int& hap) {
    ps = -1;
    hap = 0;
    if ((read->flag & BAM_FUNMAP) || (read->status & (Read::MALFORMED_NCIGAR | Read::BADCIGAR | Read::NCIGAR))) return;
    const auto first = slots_.begin() + std::ptrdiff_t(head_), last = first + std::ptrdiff_t(count_);
    auto before = [](const PhasedVariant& v, Locus pos) { return v.pos < pos; };
    // Variants s up to but not including e start within [pos, end) of the read. Both searches rely
    // on the position order that load keeps.
    const size_t s = size_t(std::lower_bound(first, last, read->pos, before) - first);
    const size_t e = size_t(std::lower_bound(first, last, read->end, before) - first);
    if (s >= e) return;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    basequals_.clear();
    for (size_t i = s; i < e; ++i) {
        const int off = read->offsetAt(variant(i).pos);
        // A negative offset gives no base to compare. N at quality 10 just passes the threshold
        // below and adds 10 to each haplotype whose allele is not N.
        if (off < 0)
            basequals_.emplace_back(uint8_t('N'), uint8_t(10));
        else
            basequals_.emplace_back(uint8_t(bases[off]), quals ? quals[off] : uint8_t(0xff));
    }
    // the phase set of the longest run of variants (the first on a tie)
    int valid = 0;
    // For phase sets 5, 5, 7, 5 the longest run has length 2 and picks set 5. Scoring then uses
    // every variant of set 5, including the one outside the run.
    for (size_t i = s; i < e;) {
        size_t j = i;
        while (j < e && variant(j).ps == variant(i).ps) ++j;
        if (int(j - i) > valid) {
            valid = int(j - i);
            ps = variant(i).ps;
        }
        i = j;
    }
    double m1 = 0, m2 = 0;
    for (size_t i = s; i < e; ++i) {
        const PhasedVariant& v = variant(i);
        const std::pair<uint8_t, uint8_t>& bq = basequals_[i - s];
        if (ps == -1 || v.ps != ps || bq.second < 10 || v.gt.size() < 2) continue;
        const int n = int(v.alleles.size());
        const bool ua = v.gt[0] >= 0 && v.gt[0] < n, ub = v.gt[1] >= 0 && v.gt[1] < n;
        // If only one allele index is usable, it stands for both haplotypes; if neither is, both
        // take REF. Either way the difference between m1 and m2 does not change.
        const int a1 = ua ? v.gt[0] : ub ? v.gt[1] : 0, a2 = ub ? v.gt[1] : a1;
        const char h1 = v.alleles[size_t(a1)], h2 = v.alleles[size_t(a2)];
        const double w = kWeights.w[bq.second];
        if (uint8_t(h1) != bq.first) m1 += w;
        if (uint8_t(h2) != bq.first) m2 += w;
        if (debug_)
            fprintf(stderr, "%d/%d/%c%s/%c%s ", int(i), int(v.pos), h1, uint8_t(h1) == bq.first ? "*" : "", h2,
                    uint8_t(h2) == bq.first ? "*" : "");
    }
    // One mismatch at quality 20 is enough to decide, while at quality 10 it takes ten. Closer
    // scores leave the read unassigned.
    if (std::fabs(m1 - m2) >= 100) hap = m1 < m2 ? 1 : 2;
    const double m = std::min(m1, m2);
    // Even the better haplotype fits badly. For 150 bases and a run of 3 variants the limits are
    // 300 and 9000, so one quality 40 mismatch against both haplotypes, 10000, is poor.
    const bool poor = int64_t(m) >= 2 * int64_t(read->len) && m >= valid * kPoorMismatchPerVariant;
    if (debug_)
        fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read->name, valid,
                m1, m2, ps, hap, poor ? 't' : 'f');
    if (poor) hap = 0;
}

Read* ReadPhaser::phaseRead(Read* read) {
    if (!read) return nullptr;
    updateWindow(read);
    int ps = -1, hap = 0;
    computePhase(read, ps, hap);
    return applyPhase(read, ps, hap);
}

ReadPhaser::ReadPhaser(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug)
    : phaseSelect_(phaseSelect), reference_(reference), vcf_(vcf), debug_(debug) {
    // A null or empty tag becomes HP, and a single character is completed with P.
    hapTag_[0] = hapTag && hapTag[0] ? hapTag[0] : 'H';
    hapTag_[1] = hapTag && hapTag[0] && hapTag[1] ? hapTag[1] : 'P';
    hapTag_[2] = 0;
}

ReadPhaser::~ReadPhaser() {
    if (record_) bam1_destroy(record_);
}

ReadPhaser* ReadPhaser::create(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug) {
    Factory f = factory.load();
    return f ? f(phaseSelect, hapTag, reference, vcf, debug) : new ReadPhaser(phaseSelect, hapTag, reference, vcf, debug);
}

ReadPhaser::Factory ReadPhaser::setFactory(Factory f) { return factory.exchange(f); }

Read* ReadPhaser::applyPhase(Read* read, int32_t ps, int hap) const {
    if (!read) return nullptr;
    // The mask 6 keeps haplotypes 1 and 2, while 1 keeps only unassigned reads. The range test
    // keeps the shift defined.
    if (phaseSelect_) return (hap >= 0 && hap < 32 && (phaseSelect_ >> hap & 1)) ? read : nullptr;
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br || !br->bam) return read;
    const bool assigned = hap != 0 && ps != -1;
    // An unassigned read needs a copy only when both tags are there to be removed.
    if (!assigned && !(bam1_aux_get(br->bam, "PS") && bam1_aux_get(br->bam, hapTag_))) return read;
    // one copy record for the phaser's life: its buffer grows to the
    // longest record and is reused
    if (!record_ && !(record_ = bam1_init())) throw std::bad_alloc();
    if (!bam1_copy(record_, br->bam)) throw std::bad_alloc();
    bam1_t* tmp = record_;
    if (assigned) {
        const int32_t h = hap;
        bam1_aux_update(tmp, "PS", 'i', 4, &ps);
        bam1_aux_update(tmp, hapTag_, 'i', 4, &h);
    } else {
        bam1_aux_del(tmp, bam1_aux_get(tmp, "PS"));
        // Looked up again after the first deletion, since removing PS can move the bytes behind
        // it.
        bam1_aux_del(tmp, bam1_aux_get(tmp, hapTag_));
    }
    BAMRead* out = new BAMRead(tmp, read->rg, 0);
    out->index = read->index;
    return out;
}
