#ifndef ALGO_ANNOTATOR_STANDARDANNOTATIONS_H
#define ALGO_ANNOTATOR_STANDARDANNOTATIONS_H

// The definition tables of the standard annotation classes and the raw-data
// accumulator each class keeps per key. The classes themselves hand these
// to their builders.

#include "algo/annotator/Annotator.h"

extern const AnnotationDef kAlleleCountDefs[];
extern const AnnotationDef kCoverageDefs[];
extern const AnnotationDef kGQStatDefs[];
extern const AnnotationDef kInbreedingDefs[];
extern const AnnotationDef kMQZeroDefs[];
extern const AnnotationDef kRankSumDefs[];
extern const AnnotationDef kStrandBiasDefs[];
extern const AnnotationDef kTandemRepeatDefs[];
extern const AnnotationDef kGCContentDefs[];
extern const AnnotationDef kMedianMetricsDefs[];
extern const AnnotationDef kEntropyDefs[];
extern const AnnotationDef kPhaserDefs[];

// A new empty accumulator for `key` of the class whose table is `classDefs`,
// null when that class keeps no raw data for it (or the table is not one of
// the above).
Annotator::RawData* createStandardRawData(const AnnotationDef* classDefs, const char* key);

#endif
