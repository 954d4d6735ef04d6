/*
 * Gathers sequences as half-open ranges over the caller's base arrays, cutting reads wherever a
 * base is N or of low quality. Read segments also update running totals that addSequence leaves
 * alone. The length table behind getBaseFraction is built on demand and then kept, so the list
 * must be complete before the first query.
 */
#include "algo/assembler/ReadSequenceList.h"

#include "algo/assembler/BaseCode.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

namespace GRAPH {

const char* const defaultSampleName = "XXX_UNNAMED_XXX";

void ReadSequenceList::addSequence(const char* name, const char* sample, const char* bases, int start, int stop,
                                   int count, bool isRef, int alignedStart, int alignedEnd)
{
    records_.push_back(ReadSequence{sample, name, bases, start, stop, alignedStart, alignedEnd, count, isRef});
}

void ReadSequenceList::addReadSegments(const Read& read, const char* bases, const uint8_t* quals, int len,
                                       int alignedStart, int alignedEnd)
{
    const char* sample = read.rg ? read.rg->sampleName : nullptr;
    // Both sides are compared as signed chars, so a quality byte of 255 reads as -1 and fails a
    // threshold of 0.
    const signed char minQual = (signed char)minBaseQuality;
    int j = 0;
    while (j < len) {
        while (j < len && (bases[j] == BaseLetter::N || (signed char)quals[j] < minQual)) ++j;
        const int b = j;
        while (j < len && bases[j] != BaseLetter::N && (signed char)quals[j] >= minQual) ++j;
        const int n = j - b;
        // The run is empty when the skipping loop reached len; minLength may be 0, so this needs
        // its own test.
        if (n == 0 || n < minLength) continue;
        records_.push_back(ReadSequence{sample, read.name, bases, b, j, alignedStart, alignedEnd, 1, false});
        totalBases += n;
        ++count;
        if (n > maxLength) maxLength = n;
    }
}

void ReadSequenceList::addRead(const Read& read, int s, int e, const uint8_t* quals, int alignedStart, int alignedEnd)
{
    const char* bases = read.getBases();
    // Offsets shift with the pointers: for s = 10 an alignedStart of 12 becomes 2.
    addReadSegments(read, bases + s, quals + s, e - s, alignedStart - s, alignedEnd - s);
}

double ReadSequenceList::getBaseFraction(unsigned L) const
{
    if (records_.empty()) return 0;
    if (baseFractionTable_.empty()) {
        int32_t m = 0;
        for (const ReadSequence& r : records_)
            if (!r.isRef && r.stop - r.start > m) m = r.stop - r.start;
        if (m > 0) {
            std::vector<int64_t> n((size_t)m + 1, 0);
            for (const ReadSequence& r : records_)
                if (!r.isRef) ++n[(size_t)(r.stop - r.start)];
            baseFractionTable_.assign((size_t)m + 1, 0.0);
            double sum = 0;
            for (int32_t i = 1; i <= m; ++i) {
                // Weighted by bases: lengths 2, 2 and 6 give sums 4 and 10, so L = 2 to 5 yields
                // 0.4.
                sum += (double)i * (double)n[(size_t)i];
                baseFractionTable_[(size_t)i] = sum;
            }
            for (int32_t i = 1; i <= m; ++i) baseFractionTable_[(size_t)i] /= sum;
        }
    }
    // The table stays empty when only reference records exist, which also yields 1.
    if ((size_t)L + 1 < baseFractionTable_.size()) return baseFractionTable_[L];
    return 1;
}

}  // namespace GRAPH
