#ifndef ALGO_ASSEMBLER_HAPLOTYPEINFO_H
#define ALGO_ASSEMBLER_HAPLOTYPEINFO_H

#include <string>

// One path read off an assembly graph: its bases, its score (which the
// haplotype made from it keeps) and where it sits in the reference window.
// A path with both is_start and is_end is anchored at both window ends.
struct HaplotypeInfo {
    double score = 0;
    std::string bases;
    bool isRef = false;
    bool is_start = true;
    bool is_end = true;
};

#endif
