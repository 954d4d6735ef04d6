#ifndef ALGO_ANNOTATOR_PHASER_H
#define ALGO_ANNOTATOR_PHASER_H

// Read-backed phasing of the calls of one active region: calls carried by
// the same (or complementary) candidate haplotypes are physically phased
// and get the FORMAT values PGT, PID and, when asked, PS. The values come
// from the haplotype sets alone; PhaserAnnotator only declares the keys.

#include <cstdint>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "readdata/Allele.h"

class VariantContext;

class Phaser {
public:
    virtual ~Phaser() {}
    // One call, right after it was appended to the region's calls: alts its
    // ALT alleles, alleleHaps[0] the haplotypes carrying REF, alleleHaps[i]
    // those carrying alts[i - 1].
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) = 0;
    // Groups the added calls and writes the sample's values into the calls.
    virtual void phase(const char* sample) = 0;
};

// The historical grouping, kept as callers' outputs depend on it: a call
// whose haplotype set is empty (on every non-reference haplotype, or on
// none) links with every other call, and PGT is written whatever the
// call's genotype.
class BuggyPhaser : public Phaser {
public:
    // refHaplotype -1: none among the candidates.
    BuggyPhaser(int numHaplotypes, int refHaplotype, std::vector<VariantContext>* calls)
        : numHaplotypes_(numHaplotypes), refHaplotype_(refHaplotype), calls_(calls) {}

    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void phase(const char* sample) override;
    virtual void setWritePS(bool on) { writePS_ = on; }

private:
    int32_t numHaplotypes_;
    int32_t refHaplotype_;
    std::vector<VariantContext>* calls_;
    std::vector<bool> scratch_;
    std::vector<std::vector<bool>> haplotypeSets_;
    std::vector<int32_t> callRefs_;  // +-(index in calls + 1), sign = orientation
    bool writePS_ = false;
};

// Declares PGT and PID; the values are the phaser's.
class PhaserAnnotator : public Annotator {
public:
    void annotate(VariantContext&, const AnnotationContext&) const override {}
    static RawData* createRawData(const char* key);
};

#endif
