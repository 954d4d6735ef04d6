#ifndef ALGO_UMI_UMIDATUM_H
#define ALGO_UMI_UMIDATUM_H

// Training data of the UMI error models: one datum per UMI group.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiParam.h"

class BAMRead;

namespace UMI_MODEL {

class LocusAlleleCount;
class UMIBaseErrorModel;
class UMIIndelErrorModel;

class Datum {
public:
    virtual ~Datum() = default;
    virtual int size() const = 0;
    virtual void prepare() = 0;
    // 1 first of pair, 2 second of pair, 0 otherwise (of the first read).
    virtual int readFlag() const = 0;
};

// The reads of one group (not owned) and, once prepared, their consensus
// frame: window, clips, consensus operations and CIGAR, repeat marks.
class DatumWithReads : public Datum {
public:
    // reads must not be empty; weightTag is the tag that weighs the reads.
    DatumWithReads(const UMIModelParam* param, const std::vector<BAMRead*>& reads,
                   const std::string& weightTag = "XZ");
    int size() const override { return (int)reads.size(); }
    // Builds the consensus frame once; later calls do nothing.
    void prepare() override;
    int readFlag() const override { return flag; }

    const UMIModelParam* param;
    ReadArray reads;
    int32_t flag = 0;
    int64_t start = 0, end = 0;
    SoftClipList clips;
    std::vector<unsigned char> rawCigar;
    std::vector<uint32_t> cigar;
    InsertionSupportMap insertions;
    InsertionSet chosen;
    std::vector<unsigned char> repMask;
    int32_t consensusLen = 0;
};

// The frames of the groups two neighbouring training steps both build (those
// across their boundary): whichever step prepares one first leaves it for
// the other, which takes it instead of building it again. A frame depends
// only on its reads (same objects, same order, which both steps keep alive)
// and the model's repeat settings, the same for every step of one walker.
class SharedFrames {
public:
    // Copies a left frame of the same reads into item; false when there is
    // none (or the other step has taken it already).
    bool take(DatumWithReads& item);
    // Leaves a copy of the prepared item's frame.
    void put(const DatumWithReads& item);

private:
    static uint64_t keyOf(const DatumWithReads& item);
    static bool sameReads(const uint32_t* frame, const DatumWithReads& item);
    // The tasks of a step reach its boundary groups together: one lock for
    // all had them sleeping on it. Frames are packed into one block per
    // stripe, freed with the table: each frame's own block, freed by the
    // taking thread, went back to the putting thread's heap under its lock.
    struct Entry {
        uint64_t key;
        uint32_t at, size;
        bool taken;
    };
    struct Stripe {
        std::mutex mutex;
        std::vector<uint32_t> words;
        std::vector<Entry> entries;
    };
    static constexpr size_t kStripes = 32;
    Stripe stripes_[kStripes];
};

// The frames a training step shares with the step before it and the one
// after it (either may be null).
struct StepFrames {
    SharedFrames* before = nullptr;
    SharedFrames* after = nullptr;
};

// A group whose reads share one 5' position and CIGAR: its indel
// observations all agree, so only its size, length and repeat marks matter
// and no read is kept.
class DatumDummy : public Datum {
public:
    int size() const override { return n; }
    void prepare() override {}
    int readFlag() const override { return flag; }

    int32_t n = 0;
    int32_t flag = 0;
    int64_t observationCount = 0;
    int64_t totalLength = 0;
    std::vector<unsigned char> repMask;  // empty when no offset is marked
};

// Adds what reads (the datum's reads or one strand of them, with their
// clips) show over the prepared datum's frame to the site tallies of
// target: base observations through base, indel observations through
// indel; a null model skips its kind.
void collect_datum_counts(const UMIBaseErrorModel* base, const UMIIndelErrorModel* indel, int minBaseQual,
                          const DatumWithReads& item, const std::vector<BAMRead*>& reads, const SoftClipList& clips,
                          LocusAlleleCount& target);

} // namespace UMI_MODEL

#endif
