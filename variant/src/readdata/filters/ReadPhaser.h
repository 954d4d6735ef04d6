#ifndef READDATA_READPHASER_H
#define READDATA_READPHASER_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/VCFCache.h"
#include "readdata/bam1.h"

class FAHandle;
class Read;

// One phased record of a phased VCF.
struct PhasedVariant {
    uint32_t pos = 0;
    std::vector<char> alleles;  // first letter of REF, then of each ALT
    std::vector<int> gt;        // allele indexes, -1 for a piece that is no number
    int32_t ps = -1;

    // False (not loaded) unless the first sample has a PS key and a phased
    // GT: an unphased het has no haplotype order to decide reads by. A PS
    // that is no number ("." included) is phase set 0.
    bool setFromVcfEvt(const VCFCache::Event* record);
};

// Assigns reads to a haplotype of a phased VCF: the phase set most of the
// read's phased variants belong to, and the haplotype whose alleles the
// read's bases differ from least, weighted by base quality. A factory
// registered with setFactory replaces it (tests).
class ReadPhaser {
public:
    typedef ReadPhaser* (*Factory)(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf,
                                   bool debug);

    // hapTag: the two-character tag of the haplotype in tagging mode.
    ReadPhaser(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug);
    virtual ~ReadPhaser();
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;

    // The read, null to drop it, or a new read in its place (the caller
    // deletes the old one): with phaseSelect != 0 the read is kept when bit
    // (haplotype) is set; with 0 the phase set and haplotype go into tags.
    virtual Read* phaseRead(Read* read);

    // Loads and drops phased variants around the read.
    void updateWindow(const Read* read);
    // The read's phase set (-1 none) and haplotype (0 unassigned, 1, 2).
    void computePhase(const Read* read, int& ps, int& hap);

    // A new phaser from the registered factory, else this one.
    static ReadPhaser* create(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug);
    // Registers the factory (null unregisters); returns the previous one.
    static Factory setFactory(Factory f);

protected:
    // The outcome for a read of phase set ps (-1 none) and haplotype hap
    // (0 unassigned), by phaseSelect as phaseRead describes. In tagging
    // mode an assigned record gets PS:i and the haplotype tag (updated or
    // appended), an unassigned one carrying both loses them; either way as
    // a new BAMRead. Other reads come back as they are.
    Read* applyPhase(Read* read, int32_t ps, int hap) const;

    int phaseSelect_;
    char hapTag_[3];
    FAHandle* reference_;
    VCFCache* vcf_;
    bool debug_;

private:
    void load(Locus start, Locus end, bool front, Locus keepFrom, Locus keepTo);
    PhasedVariant& variant(size_t i) { return slots_[head_ + i]; }

    const char* contig_ = nullptr;
    Locus winStart_ = 0, winEnd_ = 0;
    // The loaded variants with a phase set, in position order: slots_[head_,
    // head_ + count_). Dropped ones stay as spare slots whose buffers the
    // next loads reuse, so a warm window allocates nothing.
    std::vector<PhasedVariant> slots_;
    size_t head_ = 0, count_ = 0;
    // scratch
    std::vector<const VCFCache::Event*> records_;
    std::vector<PhasedVariant> loaded_;
    std::vector<std::pair<uint8_t, uint8_t>> basequals_;
    mutable bam1_t* record_ = nullptr;  // the copy a tagged read is built from
};

#endif
