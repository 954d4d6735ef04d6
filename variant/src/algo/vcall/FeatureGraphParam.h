#ifndef ALGO_VCALL_FEATUREGRAPHPARAM_H
#define ALGO_VCALL_FEATUREGRAPHPARAM_H

#include <string>

#include "algo/assembler/FeatureGraphAssembler.h"

// Settings of the feature-graph assembler, handed over whole by pointer by
// the assembly callers.
typedef FeatureGraphAssembler::Param FeatureGraphParam;

// Applies one of the callers' fg_ options other than fg_min_base_qual
// (numbers read leniently, as the options document); false for any other
// option name.
bool setFeatureGraphOption(FeatureGraphParam& p, const std::string& option, const char* arg);

#endif
