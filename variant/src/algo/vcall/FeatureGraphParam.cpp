#include "algo/vcall/FeatureGraphParam.h"

#include <cstdlib>

bool FeatureGraphParam::setOption(const std::string& o, const char* arg) {
    const int32_t i = int32_t(strtol(arg, nullptr, 10));
    const double d = strtod(arg, nullptr);
    if (o == "fg_min_depth") minDepth = i;
    else if (o == "fg_min_indel_support") minIndelSupport = i;
    else if (o == "fg_min_indel_ratio") minIndelRatio = d;
    else if (o == "fg_min_snp_support") minSnpSupport = i;
    else if (o == "fg_min_snp_ratio") minSnpRatio = d;
    else if (o == "fg_min_scaffold_support") minScaffoldSupport = i;
    else if (o == "fg_max_haplotype") maxHaplotype = i;
    else if (o == "fg_extend_softclip") extendSoftclip = i == 1;
    else if (o == "fg_extend_softclip_thresh") extendSoftclipThresh = i;
    else return false;
    return true;
}
