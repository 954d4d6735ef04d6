#ifndef ALGO_PHASER_PHASEDOUTPUT_H
#define ALGO_PHASER_PHASEDOUTPUT_H

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "readdata/Interval.h"
#include "readdata/VCFCache.h"

class VCFWriter;

namespace PHASER {

// The outputs of the phasing stage: the input VCF rewritten record for
// record with phased genotypes inside blocks, the optional extension VCF of
// the block variants and the optional BED file of phase regions. Records
// are streamed from the input a window at a time, so memory does not grow
// with the ranges written.
class PhasedOutput {
public:
    // Takes the input cache, the writers (ext may be null; both opened with
    // their headers written) and the BED stream (may be null).
    PhasedOutput(const std::string& label, std::unique_ptr<VCFCache> input, std::unique_ptr<VCFWriter> out,
                 std::unique_ptr<VCFWriter> ext, FILE* bed, const std::string& bedPath, bool bedTag);
    ~PhasedOutput();
    PhasedOutput(const PhasedOutput&) = delete;
    PhasedOutput& operator=(const PhasedOutput&) = delete;

    // Puts both writers on the contig (the previous one is finished).
    void setContig(const char* contig);
    // Writes the input records that start in [start, end) unphased.
    void writeUnphasedRegion(const char* contig, Locus start, Locus end);
    // Writes the pending ranges up to the block's extended range, then the
    // records of that range phased where the block says so.
    void writeOutPhaseBlock(PhaseBlock& pb);
    // One input record, phased with ps and gt when ps is not empty; with an
    // empty ps only when force is set.
    void writeOutEventWithPhase(VCFWriter* out, const VCFCache::Event* record, const std::string& ps,
                                const std::vector<int>& gt, bool force);
    // One BED line.
    void printBedRegion(const PhaseRegion& region);
    // Whether a region goes to the BED file (with the tag all do, else only
    // the plainly phased ones).
    bool bedWanted(const PhaseRegion& region) const { return bed_ && (bedTag_ || region.flags == kRegionPhased); }
    // Ends the writers (indexes saved) and the BED file; errors name the file.
    void finish();

    // Shard ranges whose input records are not all written yet, in order.
    std::deque<Interval> unphasedRegions;

private:
    void writeExt(const SNPEvent& variant, const std::string& ps, const std::vector<int>& gt);
    void writeUnmatched(const VCFCache::Event* record, const std::string& ps);
    [[noreturn]] void badRecord(const char* what, const VCFCache::Event* record) const;

    std::string label_;
    std::unique_ptr<VCFCache> input_;
    std::unique_ptr<VCFWriter> out_;
    std::unique_ptr<VCFWriter> ext_;
    FILE* bed_;
    std::string bedPath_;
    bool bedTag_;
    std::string currContig_;
    // reused per record
    std::vector<const VCFCache::Event*> fetched_;
    std::string text_;
    std::vector<std::pair<const char*, size_t>> keys_, values_;
    std::vector<int> gt_;
    SNPEvent event_;
};

// The extension record of a block variant: ". REF ALT . . . GT:PS g0|g1:ps"
// ('/' for equal alleles, a missing allele takes the other's value); with an
// empty ps only when force is set, as "GT g0/g1".
void writeExtRecord(VCFWriter* out, const SNPEvent& variant, const std::string& ps, const std::vector<int>& gt,
                    bool force);

}  // namespace PHASER

#endif
