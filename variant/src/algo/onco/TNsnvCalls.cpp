/*
 * Turns the finished calls of the TNsnv engine into output: a tab-separated call-statistics table,
 * VCF header lines and records, and text for debugging. The engine fills a LocusCall for the
 * position and an AlleleCall for the base; the writers here read both and decide nothing about the
 * call beyond reading failure_reasons, where zero means accepted. Site powers and failure reasons
 * must therefore be complete before a writer runs. Positions come in zero-based and are raised by
 * one where text is printed directly.
 */
#include "algo/onco/TNsnvCalls.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/onco/PileupTables.h"
#include "readdata/Read.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

// Entry i names bit i of failure_reasons. The names also serve as VCF FILTER identifiers, so
// changing one changes both the table and the VCF.
const char* const kTNsnvReasonNames[kTNsnvReasons] = {
    "fstar_tumor_lod", "nearby_gap_events", "possible_contamination", "germline_risk",
    "normal_lod", "alt_allele_in_normal", "clustered_read_position", "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals",
    "triallelic_site",
};

// Runs parallel to the names above; addTNsnvHeaderLines pairs the two arrays by index.
const char* const kTNsnvReasonDescriptions[kTNsnvReasons] = {
    "Rejected due to low fstar tumor lod",
    "Rejected due to nearby indels",
    "Rejected due to possible contamination",
    "Rejected due to germline risk",
    "Rejected due to low normal lod",
    "Rejected due to alt allele in normal",
    "Rejected due to clustered read position",
    "Rejected due to strand artifact",
    "Rejected due to too many mapq0 reads in poor_mapping_region",
    "Rejected due to low alternate_allele_mapq in poor_mapping_region",
    "Rejected due to panel_of_normals has the same variant",
    "Rejected due to triallelic site",
};

namespace {

// The order must match the sequence of fprintf calls in writeCallStatsLine. The assertion below
// checks the number of names, not that the values line up with them.
const char* const kColumns[] = {
    "contig", "position", "context", "ref_allele", "alt_allele", "tumor_name", "normal_name", "score", "dbsnp_site",
    "covered", "power", "tumor_power", "normal_power", "normal_power_nsp", "normal_power_wsp", "total_reads",
    "map_Q0_reads", "init_t_lod", "t_lod_fstar", "t_lod_fstar_forward", "t_lod_fstar_reverse", "tumor_f",
    "contaminant_fraction", "contaminant_lod", "t_q20_count", "t_ref_count", "t_alt_count", "t_ref_sum",
    "t_alt_sum", "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count", "normal_best_gt",
    "init_n_lod", "normal_f", "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum", "n_alt_sum",
    "power_to_detect_positive_strand_artifact", "power_to_detect_negative_strand_artifact", "strand_bias_counts",
    "tumor_alt_fpir_median", "tumor_alt_fpir_mad", "tumor_alt_rpir_median", "tumor_alt_rpir_mad",
    "observed_in_normals_count", "failure_reasons", "judgement",
};
static_assert(sizeof kColumns / sizeof kColumns[0] == 51, "the call-statistics table has 51 columns");

typedef unsigned long ulong;

std::string reasonList(uint32_t reasons, char separator) {
    std::string s;
    // Walks from the lowest bit, so the text has a fixed order: 0x9 with a comma gives
    // "fstar_tumor_lod,germline_risk". No bits give an empty string.
    for (int i = 0; i < kTNsnvReasons; ++i)
        if (reasons & (1u << i)) {
            if (!s.empty()) s += separator;
            s += kTNsnvReasonNames[i];
        }
    return s;
}

const char* siteText(uint8_t flags) {
    const bool db = flags & kSiteDbsnp, cosmic = flags & kSiteCosmic;
    return db && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : db ? "DBSNP" : "NOVEL";
}

// A pair of read-position statistics; a negative median means no reads.
void printPir(FILE* out, double median, double mad) {
    // Both branches write two fields, which keeps the later columns in place.
    if (median < 0)
        fputs("n/a\tn/a\t", out);
    else
        fprintf(out, "%.6f\t%.6f\t", median, mad);
}

float ratio(uint64_t num, uint64_t den) { return den == 0 ? 0.0f : float(num) / float(den); }

// log10(10^a + 10^b), exact for far-apart values.
double callsLog10Sum(double a, double b) {
    const double m = std::max(a, b);
    // Keeps two equal infinities from turning into NaN in the subtraction below.
    if (std::isinf(m)) return m;
    return m + std::log10(1 + std::pow(10.0, std::min(a, b) - m));
}

void setSampleRatios(VariantContext& vc, const std::string& sample, uint64_t all, uint64_t bq, uint64_t mapq0,
                     uint64_t clip, uint64_t reads) {
    // The counts are unsigned, so the difference is cut off at 0 and cannot wrap. With 50 elements
    // of which 45 pass the quality test, the ratio is 5 / 50 = 0.100.
    vc.setFormat(sample, "RLOWBQ", "%0.3f", ratio(all >= bq ? all - bq : 0, all));
    vc.setFormat(sample, "RMAPQ0", "%0.3f", ratio(mapq0, bq));
    // The denominators differ: mapq0 elements are set against those passing the base quality test,
    // clipped ones against the depth that also passes mapping quality.
    vc.setFormat(sample, "RSC", "%0.3f", ratio(clip, reads));
}

}  // namespace

// Adds up the AC values of an INFO string, one per alternate allele: "AN=200;AC=3,2" gives 5. A
// null string or one without AC gives 0, and the first AC entry ends the search.
int observedInNormalsCount(const char* info) {
    if (!info) return 0;
    for (const char* p = info; *p;) {
        const char* end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        // Compared at the start of an entry only, so a key that merely ends in AC does not match.
        if (end - p >= 3 && p[0] == 'A' && p[1] == 'C' && p[2] == '=') {
            long sum = 0;
            for (const char* v = p + 3; v < end;) {
                sum += strtol(v, nullptr, 10);
                // The search for a comma is bounded by the end of this entry; otherwise a list in
                // a later entry would be added in.
                const char* comma = static_cast<const char*>(memchr(v, ',', size_t(end - v)));
                if (!comma) break;
                v = comma + 1;
            }
            return int(sum);
        }
        p = *end ? end + 1 : end;
    }
    return 0;
}

// Gives three bases on either side of the position, with an x in the middle for the position
// itself. Places before the contig start become '-', places outside the reference window at hand
// become 'N'. Position 1 in a window starting at 0 thus begins with "--" and the first base.
std::string referenceContext(uint32_t position, const char* refBases, uint32_t refStart, uint32_t refLength) {
    std::string s(7, 'x');
    for (int k = -3; k <= 3; ++k) {
        if (k == 0) continue;
        // Widened and signed, since an unsigned position less 3 would wrap near the contig start.
        const int64_t p = int64_t(position) + k;
        char c;
        if (p < 0)
            c = '-';
        else if (p < int64_t(refStart) || p >= int64_t(refStart) + refLength)
            c = 'N';
        else
            c = refBases[p - refStart];
        s[k + 3] = c;
    }
    return s;
}

void writeCallStatsHeader(FILE* out, const std::string& stage) {
    fprintf(out, "##quandel %s\n", stage.c_str());
    for (size_t i = 0; i < sizeof kColumns / sizeof kColumns[0]; ++i) {
        if (i) fputc('\t', out);
        fputs(kColumns[i], out);
    }
    fputc('\n', out);
}

void writeCallStatsLine(FILE* out, const TNsnvOutputSettings& s, const char* contig, uint32_t position,
                        const std::string& context, const LocusCall& l, const AlleleCall& a) {
    // A null file means this output is switched off.
    if (!out) return;
    // Clamped to 0..9 so that the lookup stays inside the ten genotypes whatever the field holds;
    // gt then supplies the two letters printed below.
    const char* gt = PileupTables::diploidGenotypes[std::min<int64_t>(std::max<int64_t>(a.normal_best_gt, 0), 9)];
    // The position is printed one-based. The score column is a constant 0, and a missing normal
    // sample shows as "none".
    fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t", contig, int(position + 1), context.c_str(),
            l.ref_allele, a.alt_allele, s.tumorName.c_str(), s.normalName.empty() ? "none" : s.normalName.c_str(), 0,
            siteText(l.site_flags), l.site_flags & kSiteCovered ? "COVERED" : "UNCOVERED");
    fprintf(out, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t", l.power, l.tumor_power, l.normal_power,
            l.normal_power_nsp, l.normal_power_wsp, ulong(l.total_reads), ulong(l.map_Q0_reads));
    fprintf(out, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", a.init_t_lod, a.t_lod_fstar, a.t_lod_fstar_forward,
            a.t_lod_fstar_reverse, a.tumor_f, s.contaminationFrac, a.contaminant_lod);
    fprintf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%c%c\t", ulong(l.t_q20_count), ulong(a.t_ref_count),
            ulong(a.t_alt_count), ulong(a.t_ref_sum), ulong(a.t_alt_sum), a.t_ref_max_mapq, a.t_alt_max_mapq,
            l.t_ins_count, l.t_del_count, gt[0], gt[1]);
    fprintf(out, "%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t", a.init_n_lod, a.normal_f, ulong(l.n_q20_count),
            ulong(a.n_ref_count), ulong(a.n_alt_count), ulong(a.n_ref_sum), ulong(a.n_alt_sum));
    fprintf(out, "%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t", a.power_to_detect_positive_strand_artifact,
            a.power_to_detect_negative_strand_artifact, ulong(a.strand_bias_counts[0]),
            ulong(a.strand_bias_counts[1]), ulong(a.strand_bias_counts[2]), ulong(a.strand_bias_counts[3]));
    printPir(out, a.tumor_alt_fpir_median, a.tumor_alt_fpir_mad);
    printPir(out, a.tumor_alt_rpir_median, a.tumor_alt_rpir_mad);
    // Without a panel event the count is 0. An accepted call has an empty reason column followed
    // by KEEP, so readers must not merge adjacent tabs.
    fprintf(out, "%d\t%s\t%s\n", l.pon_event ? observedInNormalsCount(l.pon_event->info()) : 0,
            reasonList(a.failure_reasons, ',').c_str(), a.failure_reasons ? "REJECT" : "KEEP");
}

void addTNsnvHeaderLines(VCFHeader& h, const TNsnvOutputSettings& s) {
    h.addItem("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
    h.addItem("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
    // Reason names are declared only with moreInfo because fillVcfRecord puts them into FILTER
    // only then; otherwise a rejected record says just REJECT.
    if (s.moreInfo)
        for (int i = 0; i < kTNsnvReasons; ++i)
            h.addItem("FILTER", kTNsnvReasonNames[i], "Description",
                      ("\"" + std::string(kTNsnvReasonDescriptions[i]) + "\"").c_str(), nullptr);
    if (s.moreInfo) {
        h.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        h.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        h.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    h.addStandardFormat("AD");
    h.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    h.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    h.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    for (const char* k : {"GQ", "GT", "PL"}) h.addStandardFormat(k);
    h.addFormat("SS", "1", "Integer",
                "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                "4=post-transcriptional modification,5=unknown\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    h.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    h.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    h.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (s.moreInfo) {
        h.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        h.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // The tumour sample is added first and the normal only if it has a name, the same test by
    // which fillVcfRecord decides whether to fill its fields.
    h.addSample(s.tumorName.c_str());
    if (!s.normalName.empty()) h.addSample(s.normalName.c_str());
}

// Turns the LOD margins a (tumour) and b (normal) into a Phred-scaled value. With x = 10^-a and y
// = 10^-b, p is (x + y) / (1 + x + y), or x / (1 + x) without a normal. Margins of 3 and 3 give
// about 27.0, and 3 alone about 30.0, so the weaker margin dominates.
double tnsnvQual(double a, double b, bool hasNormal) {
    // -10 log10 p in log space, so that large LODs give large finite values.
    double lp;
    if (!hasNormal)
        lp = -a - callsLog10Sum(0, -a);
    else
        lp = callsLog10Sum(-a, -b) - callsLog10Sum(callsLog10Sum(-a, 0), -b);
    return -10 * lp;
}

void fillVcfRecord(VariantContext& vc, const TNsnvOutputSettings& s, const char* contig, uint32_t position,
                   const LocusCall& l, const AlleleCall& a) {
    // Cleared first, so that no field of an earlier call survives in a reused record; several
    // fields below are set only under conditions.
    vc.clear();
    vc.CHROM = contig;
    // Zero-based start with END one past it, a span of one base.
    vc.POS = int32_t(position);
    vc.END = int32_t(position + 1);
    vc.setAlleles(&l.ref_allele, 1, &a.alt_allele, 1);
    if (l.site_flags & kSiteDbsnp) {
        vc.setInfoFlag("DB", true);
        if (l.dbsnp_id) vc.ID = l.dbsnp_id;
    }
    const bool accepted = a.failure_reasons == 0;
    // One entry keeps the reasons in bit order.
    if (accepted)
        vc.FILTER.insert("PASS");
    else
        vc.FILTER.insert(s.moreInfo ? reasonList(a.failure_reasons, ';') : std::string("REJECT"));
    // The somatic marks, here and in the SS fields below, are given to accepted calls only; a
    // rejected record keeps its counts but makes no such claim.
    if (accepted) {
        vc.addInfo("VT", "%s", "SNP");
        vc.setInfoFlag("SOMATIC", true);
    }
    const std::string& t = s.tumorName;
    // The genotypes are fixed, 0/1 for the tumour and 0/0 for the normal, and do not follow
    // normal_best_gt.
    vc.setFormat(t, "GT", "%s", "0/1");
    vc.setFormat(t, "AD", "%lu,%lu", ulong(a.t_ref_count), ulong(a.t_alt_count));
    vc.setFormat(t, "FA", "%0.3f", a.tumor_f);
    vc.setFormat(t, "DP", "%lu", ulong(a.t_dp));
    // The check avoids a division by zero, and the average is an integer division: a sum of 100
    // over 3 bases gives 33.
    if (a.t_alt_count > 0) vc.setFormat(t, "BQ", "%lu", ulong(a.t_alt_sum / a.t_alt_count));
    const bool hasNormal = !s.normalName.empty();
    const std::string& n = s.normalName;
    if (hasNormal) {
        vc.setFormat(n, "GT", "%s", "0/0");
        vc.setFormat(n, "AD", "%lu,%lu", ulong(a.n_ref_count), ulong(a.n_alt_count));
        // This fraction was lifted to a configured minimum by the engine, so FA can be above 0
        // while AD shows no alternate reads.
        vc.setFormat(n, "FA", "%0.3f", a.normal_f);
        vc.setFormat(n, "DP", "%lu", ulong(l.normal_depth));
        vc.setFormat(n, "BQ", "%s", ".");
    }
    if (accepted) {
        vc.setFormat(t, "SS", "%d", 2);
        if (hasNormal) vc.setFormat(n, "SS", "%d", 0);
    }
    if (s.moreInfo) {
        setSampleRatios(vc, t, l.t_all_count, l.t_bq_count, l.t_mapq0_count, l.t_clip_count, l.t_read_count);
        if (hasNormal)
            setSampleRatios(vc, n, l.n_all_count, l.n_bq_count, l.n_mapq0_count, l.n_clip_count, l.n_read_count);
        vc.addInfo("NLOD", "%.2f", a.init_n_lod);
        vc.addInfo("TLOD", "%.2f", a.t_lod_fstar);
        // QUAL takes the margins over the thresholds, while NLOD and TLOD above show the scores
        // themselves. Without moreInfo it is not set here.
        vc.QUAL = tnsnvQual(a.qual_t_lod, a.qual_n_lod, hasNormal);
    }
}

// Starts a wiggle block of one value per base; that format counts positions from 1.
void writeBlockHeader(FILE* out, const char* contig, uint32_t position) {
    fprintf(out, "fixedStep chrom=%s start=%d step=1\n", contig, int(position + 1));
}

// Prints a read as one tab-separated line in the manner of SAM, for comparison by eye with an
// alignment viewer.
void dumpRead(FILE* out, const Read* r, const char* contig) {
    static const char kOps[] = "MIDNSHP=X";
    std::string cigar;
    for (int i = 0; i < r->ncigar; ++i) {
        // A packed element holds the length above the low four bits and the operation in them:
        // 1600 is 100 << 4 with operation 0, printed as 100M. Codes past the table print as '?'.
        cigar += std::to_string(r->cigar[i] >> 4);
        const unsigned op = r->cigar[i] & 0xf;
        cigar += op < 9 ? kOps[op] : '?';
    }
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    // Starts as quality 0 throughout, so a read without qualities still gets text of the right
    // length; a negative length is taken as 0.
    std::string qualText(size_t(std::max(r->len, 0)), '!');
    for (int i = 0; i < r->len && quals; ++i) qualText[i] = char(quals[i] + 33);
    fprintf(out, "%s\t%d\t%s\t%d\t", r->name ? r->name : "*", r->flag, contig, int(r->pos + 1));
    fprintf(out, "%d\t%s\t", r->mapq, cigar.c_str());
    fprintf(out, "%s\t%d\t%d\t", contig, r->mpos + 1, r->isize);
    // Bases are printed by length and not up to a terminator; a read without bases leaves the
    // field empty.
    fprintf(out, "%.*s\t%s\n", bases ? r->len : 0, bases ? bases : "", qualText.c_str());
}
