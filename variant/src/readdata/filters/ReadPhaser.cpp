#include "readdata/filters/ReadPhaser.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "readdata/BAMRead.h"

namespace {
std::atomic<ReadPhaser::Factory> factory{nullptr};

struct BamFree {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
} // namespace

ReadPhaser::ReadPhaser(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug)
    : phaseSelect_(phaseSelect), reference_(reference), vcf_(vcf), debug_(debug) {
    hapTag_[0] = hapTag && hapTag[0] ? hapTag[0] : 'H';
    hapTag_[1] = hapTag && hapTag[0] && hapTag[1] ? hapTag[1] : 'P';
    hapTag_[2] = 0;
}

ReadPhaser* ReadPhaser::create(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug) {
    Factory f = factory.load();
    return f ? f(phaseSelect, hapTag, reference, vcf, debug) : nullptr;
}

ReadPhaser::Factory ReadPhaser::setFactory(Factory f) { return factory.exchange(f); }

Read* ReadPhaser::applyPhase(Read* read, int32_t ps, int hap) const {
    if (!read) return nullptr;
    if (phaseSelect_) return (hap >= 0 && hap < 32 && (phaseSelect_ >> hap & 1)) ? read : nullptr;
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br || !br->bam) return read;
    const bool assigned = hap != 0 && ps != -1;
    if (!assigned && !(bam1_aux_get(br->bam, "PS") && bam1_aux_get(br->bam, hapTag_))) return read;
    std::unique_ptr<bam1_t, BamFree> tmp(bam1_dup(br->bam));
    if (!tmp) throw std::bad_alloc();
    if (assigned) {
        const int32_t h = hap;
        bam1_aux_update(tmp.get(), "PS", 'i', 4, &ps);
        bam1_aux_update(tmp.get(), hapTag_, 'i', 4, &h);
    } else {
        bam1_aux_del(tmp.get(), bam1_aux_get(tmp.get(), "PS"));
        bam1_aux_del(tmp.get(), bam1_aux_get(tmp.get(), hapTag_));
    }
    BAMRead* out = new BAMRead(tmp.get(), read->rg, 0);
    out->index = read->index;
    return out;
}
