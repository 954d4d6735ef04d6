#ifndef ALGO_UMI_UMIDATUM_H
#define ALGO_UMI_UMIDATUM_H

// Training data of the UMI error models: one datum per UMI group.

#include <cstdint>
#include <string>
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
