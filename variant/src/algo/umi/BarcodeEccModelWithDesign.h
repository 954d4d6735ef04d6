#ifndef ALGO_UMI_BARCODEECCMODELWITHDESIGN_H
#define ALGO_UMI_BARCODEECCMODELWITHDESIGN_H

// UMIs corrected against a design list: every design barcode and each of
// its one-base variants map to the design barcode.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModel.h"

// NUL-terminated barcode -> the text it is corrected to.
typedef std::unordered_map<const char*, const char*, CStrHash, CStrEqual> BarcodeCorrectionMap;

class BarcodeECCModelWithDesign : public BarcodeECCModelBase {
public:
    explicit BarcodeECCModelWithDesign(const std::string& tag) : BarcodeECCModelBase(tag), map_(1) {}

    const char* lookup(const char* text) const override;
    // "A-B-d": each half looked up on its own; buffer (at least as long as
    // text) gets the corrected value with its suffix. A value with one '-'
    // has its head corrected, one without '-' is looked up whole.
    const char* lookupComposite(const char* text, char* buffer) const override;

    // Adds text (copied) as a design barcode or variant standing for design.
    const char* add(const char* text, const char* design);
    const BarcodeCorrectionMap& map() const { return map_; }

private:
    SmallStringStore store_;
    BarcodeCorrectionMap map_;
};

// Maps the barcodes and their one-base variants (A, C, G, T, N at each
// position); a variant of two design barcodes goes to the earlier one. False
// when two barcodes of equal length are closer than Hamming distance 2.
bool build_design_map(BarcodeECCModelWithDesign& model, const std::vector<const char*>& barcodes);
// counted ascending by count: the barcodes above the largest jump of the
// square roots of the counts are the design list.
bool select_design_barcodes(BarcodeECCModelWithDesign& model,
                            const std::vector<std::pair<int64_t, const char*>>& counted);

#endif
