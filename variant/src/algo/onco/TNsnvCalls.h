#ifndef ALGO_ONCO_TNSNVCALLS_H
#define ALGO_ONCO_TNSNVCALLS_H

// The per-position record of the pileup somatic caller, its per-candidate
// statistics, and the text of every output that prints them: the VCF
// header and records, the call-statistics table, the coverage and power
// tracks and the debug read lines.

#include <cstdint>
#include <cstdio>
#include <string>

#include "readdata/VCFCache.h"

class Read;
class VCFHeader;
class VariantContext;

enum TNsnvSiteFlag : uint8_t {
    kSiteDbsnp = 1, kSiteCosmic = 2, kSitePon = 4, kSiteCovered = 8, kSiteTouched = 16
};

// Rejection reasons, in printing order.
enum { kTNsnvReasons = 12 };
extern const char* const kTNsnvReasonNames[kTNsnvReasons];
extern const char* const kTNsnvReasonDescriptions[kTNsnvReasons];

struct LocusRecord {
    uint32_t position = 0;  // 0-based
    uint32_t debug = 0;
    char ref_allele = 'N';
    uint64_t t_base_count[4] = {0, 0, 0, 0};
    const char* dbsnp_id = nullptr;
    const VCFCache::Event* pon_event = nullptr;
    int32_t t_del_count = 0, t_ins_count = 0;
    uint64_t normal_depth = 0, tumor_depth = 0;
    uint64_t t_read_count = 0, n_read_count = 0;
    uint64_t t_q20_count = 0, n_q20_count = 0;
    uint64_t t_pileup_size = 0, n_pileup_size = 0;
    uint64_t t_all_count = 0, n_all_count = 0;
    uint64_t t_bq_count = 0, n_bq_count = 0;
    uint64_t t_mapq0_count = 0, n_mapq0_count = 0;
    uint64_t t_clip_count = 0, n_clip_count = 0;
    double init_f[4] = {0, 0, 0, 0};
    double init_lod[4] = {0, 0, 0, 0};
    int32_t allele_status[4] = {0, 0, 0, 0};
    uint8_t site_flags = 0;
};

struct AlleleCall {
    int32_t status = 0;  // 0: a candidate (only those are printed)
    uint32_t failure_reasons = 0;
    double tumor_f = 0;
    double init_t_lod = 0;
    double t_lod_fstar = 0;
    double qual_t_lod = 0;
    double contaminant_lod = 0;
    uint64_t t_dp = 0;
    uint64_t t_alt_count = 0, t_ref_count = 0;
    uint64_t t_alt_sum = 0, t_ref_sum = 0;
    double tumor_alt_fpir_median = 0, tumor_alt_fpir_mad = 0;
    double tumor_alt_rpir_median = 0, tumor_alt_rpir_mad = 0;
    uint8_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
    char alt_allele = 'N';
    double tumor_f_forward = 0;
    double t_lod_fstar_forward = 0;
    double tumor_f_reverse = 0;
    double t_lod_fstar_reverse = 0;
    double power_to_detect_positive_strand_artifact = 0;
    double power_to_detect_negative_strand_artifact = 0;
    uint64_t strand_bias_counts[4] = {0, 0, 0, 0};
    uint64_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
    double normal_f = 0;
    double init_n_lod = 0;
    double qual_n_lod = 0;
    int64_t normal_best_gt = 0;  // 0..9, the diploid genotype index
};

struct LocusCall : LocusRecord {
    AlleleCall alleles[5];  // by base index; the fifth is spare room
    uint64_t total_reads = 0;
    uint64_t map_Q0_reads = 0;
    double normal_power = 0;
    double normal_power_nsp = 0;
    double normal_power_wsp = 0;
    double tumor_power = 0;
    double power = 0;
};

// What the outputs print besides the record.
struct TNsnvOutputSettings {
    std::string stage;
    std::string tumorName;
    std::string normalName;  // empty: tumour only
    bool moreInfo = false;
    double contaminationFrac = 0;
};

// The panel-of-normals count: the sum of every value of the INFO key AC.
int observedInNormalsCount(const char* info);

// Seven characters around position: three bases before, 'x', three after;
// '-' before the contig start, 'N' outside [refStart, refStart + refLength).
std::string referenceContext(uint32_t position, const char* refBases, uint32_t refStart, uint32_t refLength);

// "##quandel <stage>" and the 51 column names.
void writeCallStatsHeader(FILE* out, const std::string& stage);
// One call-statistics line; a null stream writes nothing.
void writeCallStatsLine(FILE* out, const TNsnvOutputSettings& s, const char* contig, uint32_t position,
                        const std::string& context, const LocusCall& locus, const AlleleCall& call);

// The FILTER, FORMAT and INFO lines and the sample columns.
void addTNsnvHeaderLines(VCFHeader& header, const TNsnvOutputSettings& s);
// The record of one reported allele (the record is cleared first).
void fillVcfRecord(VariantContext& vc, const TNsnvOutputSettings& s, const char* contig, uint32_t position,
                   const LocusCall& locus, const AlleleCall& call);
double tnsnvQual(double tumorLod, double normalLod, bool hasNormal);

// "fixedStep chrom=%s start=%d step=1" with the 1-based start.
void writeBlockHeader(FILE* out, const char* contig, uint32_t position);
void dumpRead(FILE* out, const Read* read, const char* contig);

#endif
