#ifndef ALGO_REALIGN_REALIGNTARGETS_H
#define ALGO_REALIGN_REALIGNTARGETS_H

// Candidate realignment targets: loci of a step marked as indel, insertion or
// point events by known sites and by the reads, turned into events whose
// evidence overlaps.

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/Contig.h"

class Read;
class ReadCache;
class VCFCache;
struct Interval;

namespace realign {

enum { kLocusIndel = 1, kLocusPoint = 2, kLocusInsertion = 4, kLocusKnown = 8 };
enum { kEventPoint = 1, kEventIndel = 2 };
// VCF allele classes.
enum { kAlleleSnp = 1, kAlleleMnp = 2, kAlleleIndel = 3, kAlleleMixed = 4, kAlleleSymbolic = 5 };

struct LocusState {
    int32_t flags = 0;
    int32_t farestPos = -1;  // exclusive end reached by the evidence, -1 for none
};

struct Event {
    struct Loc {
        const char* contig;
        int32_t start;
        int32_t stop;
    };
    Event(const Loc& loc, int32_t farestPos, int32_t type, bool known);
    // Extends this event by a later one whose evidence overlaps it.
    void merge(const Event& e);
    // A target worth cleaning: an indel span below 500 bases.
    bool valid() const { return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500; }

    Loc loc;
    int32_t farestPos;
    int32_t eventStart;
    int32_t eventStop;
    int32_t type;
    std::vector<int32_t> points;
    bool known;
};

// Class of one ALT allele against a REF of refLength bases.
int alleleType(int refLength, const char* alt, int altLength);
// The common class of comma-separated ALT alleles, kAlleleMixed when they differ.
int alleleSetType(int refLength, const char* alts);

// Marks the loci of one step and appends or merges their events.
class TargetCreator {
public:
    struct Inputs {
        const char* contig = nullptr;
        const std::vector<VCFCache*>* known = nullptr;
        ReadCache* reads = nullptr;
        uint32_t readMask = 0;
        bool hasIntervalList = false;
        const std::vector<Interval>* intervals = nullptr;  // the contig's, null when absent
        Locus shardStart = 0, shardEnd = 0;               // debug lines only inside
    };

    // intervalIndex is the cursor into inputs.intervals, kept across steps.
    void createTargets(const Inputs& in, Locus from, Locus to, size_t& intervalIndex, std::vector<Event>& events);

private:
    std::vector<LocusState> loci_;
    std::list<Read*> reads_;
};

} // namespace realign

#endif
