#ifndef ALGO_DEDUP_MARKDUPLICATES_H
#define ALGO_DEDUP_MARKDUPLICATES_H

// Duplicate marking of one step: the window's reads are paired by name or
// through the score-info records of far mates, keyed, sorted and cut into
// duplicate groups whose last record is kept; optical duplicates are counted
// per group, per-library counters kept and, on request, mate fields fixed.

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/Histogram.h"

class MateInfoBase;
struct MateInfo;
struct AlgoContext;
struct ReadGroup;
struct bam1_t;
class UmiContext;

// Read -> (fixed flag, fixed template length).
typedef std::map<Read*, std::pair<int32_t, int32_t>> MateFixMap;
// A vector, not a deque: cleared, it keeps its room for the next window.
typedef std::vector<std::pair<bam1_t*, const ReadGroup*>> PassThroughQueue;

// The duplicates found are appended to dups, each once; the lists of a
// window are kept per thread and reused, so a warm step allocates nothing per
// read (dups and mateFix aside). With a UMI context (UMI mode) nothing goes
// to dups: the duplicate groups are split by UMI, and the records to write
// for [countStart, stepEnd) (group survivors, flagged duplicates, and the
// reads the mask leaves out of grouping) are appended to passThrough.
void markDuplicates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
                    int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask,
                    std::vector<Read*>& dups, const std::vector<int32_t>& rgLibrary,
                    std::vector<LibraryDupStat>& stats, int32_t opticalDist, std::vector<Histogram>& opticalHist,
                    MateFixMap* mateFix, UmiContext* umi = nullptr, PassThroughQueue* passThrough = nullptr);

// As above, the duplicates added to a set.
void markDuplicates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
                    int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask,
                    std::set<Read*>& dups, const std::vector<int32_t>& rgLibrary, std::vector<LibraryDupStat>& stats,
                    int32_t opticalDist, std::vector<Histogram>& opticalHist, MateFixMap* mateFix,
                    UmiContext* umi = nullptr, PassThroughQueue* passThrough = nullptr);

void fixMates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
              int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask, MateFixMap& mateFix);

void fixPairMates(MateFixMap& mateFix, Read* a, Read* b, int32_t countStart, int32_t stepStart, int32_t stepEnd);

void fixMateFromInfo(MateFixMap& mateFix, Read* r, int32_t mateFlag, int32_t mateEnd, int32_t countStart,
                     int32_t stepStart, int32_t stepEnd);

// (record or null, whether a lookup was made); fills in the record's mate
// end on first use.
std::pair<MateInfo*, bool> lookupMateInfo(const DedupParams& params, MateInfoBase* mateInfo, const Read* r);

// Optical duplicates of the run of n records starting at first; 0 unless
// the run's first read lies in the counting window.
int32_t countOpticalDuplicates(const PairInfo* first, size_t n, int32_t countStart, int32_t stepStart,
                               int32_t stepEnd, int32_t opticalDist);

#endif
