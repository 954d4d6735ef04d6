#ifndef ALGO_VCALL_REFCONFIDENCE_H
#define ALGO_VCALL_REFCONFIDENCE_H

// The haplotype caller's reference confidence: the indel-informativeness
// test and the debug dump of a region's clips.

#include <cstdio>
#include <vector>

#include "algo/vcall/IndelInformative.h"

struct ReadClip;

// The debug dump of a region's clips: name, start, bases and qualities.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);

#endif
