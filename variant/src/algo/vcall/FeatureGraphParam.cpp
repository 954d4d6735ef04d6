/*
 * Sets one field of the assembler settings from an option name and its text, and reports whether
 * the name was known.
 */
#include "algo/vcall/FeatureGraphParam.h"

#include <cstdlib>

bool setFeatureGraphOption(FeatureGraphParam& p, const std::string& o, const char* arg) {
    // Parsing stops at the first character that does not fit: 12x gives 12, abc gives 0.
    const int32_t i = int32_t(strtol(arg, nullptr, 10));
    const double d = strtod(arg, nullptr);
    if (o == "fg_min_depth") p.fg_min_depth = i;
    else if (o == "fg_min_indel_support") p.fg_min_indel_support = i;
    else if (o == "fg_min_indel_ratio") p.fg_min_indel_ratio = d;
    else if (o == "fg_min_snp_support") p.fg_min_snp_support = i;
    else if (o == "fg_min_snp_ratio") p.fg_min_snp_ratio = d;
    else if (o == "fg_min_scaffold_support") p.fg_min_scaffold_support = i;
    else if (o == "fg_max_haplotype") p.fg_max_haplotype = i;
    else if (o == "fg_extend_softclip") p.fg_extend_softclip = i == 1;
    else if (o == "fg_extend_softclip_thresh") p.fg_extend_softclip_thresh = i;
    else return false;
    return true;
}
