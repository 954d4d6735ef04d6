#ifndef READDATA_READPHASER_H
#define READDATA_READPHASER_H

#include <cstdint>

class FAHandle;
class Read;
class VCFCache;

// Assigns reads to a haplotype of a phased VCF. The phasing engine derives
// from this and registers its factory at start-up; until one is registered,
// create() returns null.
class ReadPhaser {
public:
    typedef ReadPhaser* (*Factory)(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf,
                                   bool debug);

    // hapTag: the two-character tag of the haplotype in tagging mode.
    ReadPhaser(int phaseSelect, const char* hapTag, FAHandle* reference, VCFCache* vcf, bool debug);
    virtual ~ReadPhaser() {}
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;

    // The read, null to drop it, or a new read in its place (the caller
    // deletes the old one): with phaseSelect != 0 the read is kept when bit
    // (haplotype) is set; with 0 the phase set and haplotype go into tags.
    virtual Read* phaseRead(Read* read) = 0;

    // A new phaser from the registered factory; null when none is.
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
};

#endif
