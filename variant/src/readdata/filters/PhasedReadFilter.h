#ifndef READDATA_PHASEDREADFILTER_H
#define READDATA_PHASEDREADFILTER_H

#include <memory>
#include <string>

#include "readdata/ReadFilter.h"

class ReadPhaser;
class VCFCache;

// Assigns every read to a haplotype of a phased VCF (phased_vcf=FILE) and
// keeps the reads of the haplotypes in phase_select (numbers joined by '+'),
// or, without phase_select or with phase_select=tag:XY, writes the phase
// set into PS and the haplotype into HP (or XY).
class PhasedReadFilter : public ReadFilter {
public:
    explicit PhasedReadFilter(const std::string& name);
    ~PhasedReadFilter() override;
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    int phaseSelect = 0;
    std::string hapTag = "HP";
    bool dbg = false;

private:
    // This copy's phaser.
    bool makePhaser();

    std::unique_ptr<FAHandle> reference_;
    std::unique_ptr<VCFCache> vcf_;
    std::unique_ptr<ReadPhaser> phaser_;
};

#endif
