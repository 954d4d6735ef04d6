#ifndef ALGO_PHMM_INDELQUALMODEL_H
#define ALGO_PHMM_INDELQUALMODEL_H

#include <cstdint>
#include <vector>

// A PCR indel error model: caps the gap-open qualities of a read position
// from the tandem repeat that follows it. Never raises a quality.
class IndelQualModel {
public:
    virtual ~IndelQualModel() = default;
    virtual void capQuals(const uint8_t* unit, int unitLength, int repeatCount, uint8_t& insQual,
                          uint8_t& delQual) const = 0;
};

// Caps by repeat count alone, from a PCR error rate chosen by keyword
// (1 hostile, 2 aggressive, 3 conservative).
class OriginalIndelQualModel : public IndelQualModel {
public:
    void init(double pcrErrorRate);
    void capQuals(const uint8_t* unit, int unitLength, int repeatCount, uint8_t& insQual,
                  uint8_t& delQual) const override;

    std::vector<uint8_t> qualByRepeatCount;  // 21 entries, counts 0..20
};

#endif
