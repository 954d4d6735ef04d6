#ifndef ALGO_VARCAL_VARIANTDATUM_H
#define ALGO_VARCAL_VARIANTDATUM_H

#include <cstdint>

#include "algo/vqsr/Datum.h"

// One input call of the recalibration: where it is, what kind it is and how
// the training resources label it. Millions are held at once, so the flags
// are bits and the fields are packed.
struct VariantDatum : Datum {
    int32_t pos = 0;      // 0-based
    int32_t refLen = 0;
    int32_t contig = -1;  // index in the reference's contig list
    int16_t cc = 0;       // consensus sources that matched
    int16_t numAlts = 0;
    int8_t varType = 0;   // allele-type mask: 1 SNP, 2 INDEL, 4 MNP
    bool known : 1;
    bool truth : 1;
    bool training : 1;
    bool bad : 1;
    bool ti : 1;       // a single-ALT SNP that is a transition
    bool snp : 1;      // exactly one ALT allele, a SNP
    bool outlier : 1;
    bool aggre : 1;    // from --aggregate_data: trained on, never scored or written
    double qual = 0.0;

    VariantDatum()
        : known(false), truth(false), training(false), bad(false), ti(false), snp(false), outlier(false),
          aggre(false) {}
};

#endif
