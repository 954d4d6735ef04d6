#ifndef ALGO_VCALL_FEATUREGRAPHPARAM_H
#define ALGO_VCALL_FEATUREGRAPHPARAM_H

#include <cstdint>
#include <string>

// Settings of the feature-graph assembler, handed over whole by pointer by
// the assembly callers.
struct FeatureGraphParam {
    int32_t minKmer = 10;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 15;
    int32_t minDepth = 0;
    int32_t minIndelSupport = 2;
    double minIndelRatio = 0.01;
    int32_t minSnpSupport = 2;
    double minSnpRatio = 0.01;
    int32_t minScaffoldSupport = 0;
    int32_t maxHaplotype = 128;
    bool useScaffolds = true;
    bool extendSoftclip = false;
    int32_t extendSoftclipThresh = -10;

    // Applies one of the callers' fg_ options other than fg_min_base_qual
    // (numbers read leniently, as the options document); false for any other
    // option name.
    bool setOption(const std::string& option, const char* arg);
};

#endif
