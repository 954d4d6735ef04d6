/*
 * Runs one Smith-Waterman alignment and packs its CIGAR text, score and positions into a plain
 * value, so that a test can compare results with == and read all the fields when gtest prints a
 * mismatch.
 */
#ifndef TEST_ALGO_ASSEMBLER_SWTESTUTIL_H
#define TEST_ALGO_ASSEMBLER_SWTESTUTIL_H

// An alignment result as the Smith-Waterman tests compare it.
#include <ostream>
#include <string>

#include "algo/assembler/SmithWaterman.h"

namespace swtest {

struct Outcome {
    std::string cigar;
    int score, offset, refEnd, altEnd;
    bool operator==(const Outcome& o) const
    {
        return cigar == o.cigar && score == o.score && offset == o.offset && refEnd == o.refEnd && altEnd == o.altEnd;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.cigar << " score=" << o.score << " offset=" << o.offset << " refEnd=" << o.refEnd
              << " altEnd=" << o.altEnd;
}

// Operation 3 of an engine.
inline Outcome run(SMITHWATERMAN::SWEngine& e, const std::string& ref, const std::string& alt, int st,
                   const SMITHWATERMAN::Parameters& p = SMITHWATERMAN::Parameters())
{
    Cigar c;
    // The result reaches c through this pointer, so c must outlive r; its text is taken only after
    // align has run.
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&c);
    e.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, (SMITHWATERMAN::OVERHANG_STRATEGY)st);
    return {formatCigar(c), r.score, r.offset, r.refEnd, r.altEnd};
}

}  // namespace swtest

#endif
