#ifndef ALGO_UMI_UMIPARAM_H
#define ALGO_UMI_UMIPARAM_H

// The option blocks of UMI consensus: one for simplex and one for duplex
// consensus, each holding the error-model settings copied into every model.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class IntervalList;
namespace UMI_MODEL {
struct DuplexCount;
class UMIErrorModel;
class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;
}

struct UMIModelParam {
    int err_model_mode = 3;  // bit 0: base model, bit 1: indel model
    int debug = 0;
    int indel_err_cutoff = 10;
    int rep_len_thresh = 10;
    int max_rep_unit_len = 0;
    int err_model_train_min_base_qual = 10;
    int locus_min_depth = 1000;
    int locus_max_sites = 1000000;
    double locus_max_delta = 1.0;
    int err_model_train_mode = 1;
    int indel_err_model_train_mode = 2;
    int64_t err_model_train_data_size = 2000000;
    int64_t err_model_min_train_data_size = 100;
    int64_t indel_err_model_train_data_size = 10000000;
    int64_t indel_err_model_min_train_data_size = 1000;
    double indel_err_ext = 0.1;
    std::shared_ptr<std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>> training_intervals;
    int max_repeat_unit_size = 2;
    int min_repeat_count = 4;
    int max_repeat_count = 100;
    int repeat_min_map_qual = 20;
    int repeat_min_group_count = 100;
    double repeat_min_decay = 1.5;
    std::string repeat_detail;
    std::string repeat_model;
};

// Smith-Waterman scores of the soft-clip consensus.
struct UmiSwScores {
    int match = 1, mismatch = -4, gapOpen = -6, gapExtend = -1;
};

struct UMIParam {
    int mode = 2;
    int duplex = -1;  // 0 or 1 once the consensus is set up
    int debug = 0;
    int output_overlapped_pairs = 0;
    int duplex_umi_protocol = 0;
    int use_repeat_model = 0;
    int tag_stat = 0;
    std::string read_group;
    std::string read_name_prefix = "UMI-";
    std::map<std::string, std::string> read_group_fields;
    std::set<std::string> copy_tags = {"BD", "BI", "MI", "RX", "XR", "XZ"};
    std::string umi_tag = "XR";
    std::string mi_tag = "MI";
    std::string group_size_tag = "XZ";
    std::string save_model, load_model, save_indel_model, load_indel_model, save_duplex_model, load_duplex_model,
        save_duplex_indel_model, load_duplex_indel_model;
    std::shared_ptr<IntervalList> training_intervals;
    std::string training_region;
    int region_padding = 0;
    int min_map_qual = 0;
    int min_base_qual = 0;
    int min_consensus_base_qual = 40;
    bool cap_base_qual = true;
    int pre_umi_error_rate = 255;
    int post_umi_error_rate = 255;
    double pre_error_prob = 0;
    double post_error_prob = 0;
    double pre_error_keep = 0;
    int ins_error_qual = 255;
    int del_error_qual = 255;
    double ins_error_prob = 0;
    double del_error_prob = 0;
    double max_base_error_rate = 0.1;
    int max_edit_dist = 1;
    int min_reads = 1;
    int duplex_per_strand_min_reads = 1;
    int duplex_training_per_strand_min_reads = 2;
    int max_hamming_dist = 5;
    int coord_cmp_tol = 0;
    int edit_dist_tol = -1;
    int softclip_consensus_mode = 0;
    int local_realign_nonoverlap = 1;
    UMIModelParam model;
    int sorted_output = 1;
    std::shared_ptr<UmiSwScores> softclip_consensus_sw_param = std::make_shared<UmiSwScores>();

    UMIParam() { prepare(); }
    // Recomputes the probabilities from the Phred rates; pads and merges the
    // training intervals.
    void prepare();
    // The duplex models from the strand comparison of the training, their
    // rates corrected by what the fitted simplex rates (when given) explain;
    // a model not made is left null.
    void makeDuplexModels(const UMI_MODEL::DuplexCount& counts, const UMI_MODEL::UMIBaseErrorModelByBigData* base,
                          const UMI_MODEL::UMIIndelErrorModelByBigData* indel,
                          std::unique_ptr<UMI_MODEL::UMIErrorModel>& duplexBase,
                          std::unique_ptr<UMI_MODEL::UMIErrorModel>& duplexIndel) const;
};

#endif
