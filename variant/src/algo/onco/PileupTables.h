#ifndef ALGO_ONCO_PILEUPTABLES_H
#define ALGO_ONCO_PILEUPTABLES_H

// The per-stage lookup tables of the pileup somatic caller (base codes,
// quality to error, reference-only read likelihoods), the diploid genotype
// models with an adjustable allele fraction, the pileup element, and the
// resolution of mates that both cover a position.

#include <cstdint>
#include <cstring>
#include <vector>

#include "readdata/ReadNameSlots.h"

class Read;

// Built by a stage for its own min_base_qual: two stages of one run never
// see each other's quality cut.
struct PileupTables {
    static const char indexBase[5];               // "ACGT"
    static const char diploidGenotypes[10][2];    // AA AC CC AG CG GG AT CT GT TT
    enum { kQualities = 257 };

    uint8_t baseIndex[256];                        // A C G T -> 0..3, other bytes 4
    double qualErrorProb[kQualities];
    double log10OtherBaseProb[kQualities];
    int qualPass[kQualities];
    int qualIsQ20[kQualities];
    double refLikelihood[4][4][4][kQualities];     // [ref][alt][base][qual]

    void build(int minBaseQual);
};

// Log10 likelihood of observing base b at quality q for each true base, with
// a per-base substitution rate x.
void baseLikelihoods(int b, int q, double out[4], double x);

class DiploidLikelihoodModel {
public:
    virtual void accumulate(int ref, int base, int qual, double gl[10]) const = 0;
    virtual ~DiploidLikelihoodModel() {}
};

// Heterozygous genotypes that hold the reference expect the other allele in
// a fraction f of the reads.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double alleleFraction, double substitutionRate);
    void accumulate(int ref, int base, int qual, double gl[10]) const override;

    double firstWeight[4][10];
    double secondWeight[4][10];
    double substitutionRate;
};

// The same increments looked up; 41,120 doubles.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void init(double alleleFraction, double substitutionRate);
    void accumulate(int ref, int base, int qual, double gl[10]) const override {
        const double* c = cache[ref][base][qual];
        for (int k = 0; k < 10; ++k) gl[k] += c[k];
    }

    double cache[4][4][PileupTables::kQualities][10];
};

// One read's observation at a position (kept by value in pileups).
struct PileupElement {
    enum : uint32_t {
        Tumor = 0x1, Forward = 0x2, Reverse = 0x4, Kept = 0x8, QualOk = 0x10, MapqOk = 0x20, CleanRead = 0x40,
        Base = 0x80, NearDeletion = 0x100, NearInsertion = 0x200
    };
    uint32_t flags = 0;
    double errorProb = 0;
    const Read* read = nullptr;
    uint8_t base = 0;
    uint8_t qual = 0;
};

// Keeps one element per read name (the Kept bit); reusable across positions
// so that its name table keeps its slots.
class MateOverlapResolver {
public:
    // keepOne: a pair that disagrees keeps its element whose base is not
    // `base`; otherwise both are dropped.
    void resolve(std::vector<PileupElement>& elements, uint8_t base, bool keepOne);

private:
    ReadNameSlots<size_t> seen_;
};

// Whether any of the n packed CIGAR operations is an insertion or deletion.
bool cigarHasIndel(int n, const uint32_t* cigar);

#endif
