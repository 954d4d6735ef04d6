#ifndef ALGO_PHASER_VARIANTPHASER_H
#define ALGO_PHASER_VARIANTPHASER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/phaser/BlockJoiner.h"
#include "algo/phaser/PhaseBlock.h"
#include "readdata/VCFHeader.h"

class VCFCache;

namespace PHASER {
class PhasedOutput;
}

// --algo VariantPhaser: phases the heterozygous single-base variants of a
// single-sample VCF from the reads of the run, writes the VCF again with
// phased genotypes and PS, and optionally the block variants (out_ext) and
// the phase regions (out_bed).
class VariantPhaser : public Algo {
public:
    class Engine;
    typedef PHASER::PhaseBlock PhaseBlock;
    typedef PHASER::PhaseRegion PhaseRegion;
    typedef PHASER::PhaseResult Result;

    struct Param {
        uint32_t read_flag_mask = (1u << 2) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 17) | (1u << 18) |
                                  (1u << 20) | (1u << 21);
        // bits a read_flag_mask option cannot change
        uint32_t fixed_flag_mask = (1u << 2) | (1u << 9) | (1u << 17) | (1u << 18) | (1u << 20) | (1u << 21);
        int var_type = 1;  // 1 SNP, 2 INDEL, 3 both
        int ploidy = 2;
        double call_conf = 30.0;
        int buffer_len = 10000;
        int max_region_size = 100000000;
        int max_region_vars = 50000000;
        int min_region_link = 1;
        bool trust_input_gt = false;
        int prune_factor = 3;
        double prune_ratio = 0.15;
        bool write_all = true;
        int min_phase_depth = 0;
        double min_phase_depth_ratio = 0.2;
        double min_phase_relative_ratio = 0.2;
        double max_poor_depth_ratio = 1.0;
        int ignore_del_len = 300;
        std::string out_bed;
        bool output_bed_tag = false;
        int max_depth = 0;
    };

    VariantPhaser(AlgoContext& context, int argc, char** argv);
    ~VariantPhaser() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void getStats(Stats& stats) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // Joins pb1 into pb0 when the shared reads agree (see BlockJoiner).
    bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool diploid, bool keepEarlyReads) const;

    Param param;
    std::string inputPath;
    std::string outputPath;
    std::string extPath;
    std::string commandLine;  // as given; the header stores it redacted
    VCFHeader header;
    // the input, opened by the constructor; engines read their own clones
    std::unique_ptr<VCFCache> inputCache;

private:
    void parseOptions(int argc, char** argv);

    std::unique_ptr<PHASER::PhasedOutput> output_;
    std::unique_ptr<PHASER::BlockJoiner> joiner_;
};

#endif
