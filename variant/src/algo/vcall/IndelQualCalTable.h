#ifndef ALGO_PHMM_INDELQUALCALTABLE_H
#define ALGO_PHMM_INDELQUALCALTABLE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/IndelQualModel.h"

// Caps by repeat unit and count, loaded from a PCR indel model file: lines of
// unit, repeat length, insertion cap and deletion cap. A line for a unit
// sets the caps of every count above the unit's list up to its length, so
// the lines of one unit come in increasing length.
class IndelQualCalTable : public IndelQualModel {
public:
    // RuntimeError when the file cannot be read; a malformed line gets one
    // message on standard error and is skipped.
    explicit IndelQualCalTable(const std::string& path);
    void capQuals(const uint8_t* unit, int unitLength, int repeatCount, uint8_t& insQual,
                  uint8_t& delQual) const override;

    // Longest repeat length a line may give (a unit's list is allocated up to it).
    static constexpr unsigned MAX_REPEAT_LENGTH = 1u << 20;

    std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> table;
};

#endif
