/*
 * Accumulates variant evaluation statistics and prints them as tab-separated table cells. For each
 * pair of an evaluated and a comparison record, an update method adds to counters held in the
 * caller's slot; the evaluators themselves stay const, so one object can serve many slots. Later
 * printRow derives rates from those counters and writes one row, whose cells must follow the order
 * given by columns(). A pair without an evaluated record changes nothing. The printing code casts
 * the slot without a check, so it must be given counters of the same evaluator.
 */
#include "algo/vqsr/VariantEvalCounting.h"

namespace vareval {

// Matches the %lu conversions, as uint64_t need not be unsigned long on every platform.
static unsigned long lu(uint64_t v) {
    return (unsigned long)v;
}

// ---- CompOverlap

void CompOverlap::update(Evaluation*& slot, const RecordPair& pair) const {
    if (!pair.eval.record) return;
    uint64_t* c = countersOf<Counters>(slot).v;
    ++c[kEval];
    // A filtered comparison record counts as absent, so the site ends up among the novel ones.
    if (pair.comp.record && !pair.comp.isFiltered()) {
        ++c[kAtComp];
        // The test is directional: the evaluated alleles must be found in the comparison record,
        // which may carry more.
        if (pair.eval.allelesWithin(pair.comp)) ++c[kConcordant];
    }
}

const std::vector<Column>& CompOverlap::columns() const {
    static const std::vector<Column> cols{{"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
                                          {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
    return cols;
}

void CompOverlap::printRow(FILE* out, const Evaluation* e, int) const {
    const uint64_t* c = static_cast<const Counters*>(e)->v;
    // Novel sites are derived, not counted: 200 evaluated with 150 at a comparison site leaves 50.
    // The difference cannot go negative, because kAtComp only grows after kEval. The concordant
    // rate is taken over sites at a comparison record, not over all evaluated ones.
    fprintf(out, "\t%lu\t%lu\t%lu\t%.2f\t%lu\t%.2f", lu(c[kEval]), lu(c[kEval] - c[kAtComp]), lu(c[kAtComp]),
            100.0 * ratio(c[kAtComp], c[kEval]), lu(c[kConcordant]), 100.0 * ratio(c[kConcordant], c[kAtComp]));
}

// ---- CountVariants

void CountVariants::update(Evaluation*& slot, const RecordPair& pair) const {
    const RecordView& r = pair.eval;
    if (!r.record) return;
    uint64_t* c = countersOf<Counters>(slot).v;
    // Genotypes are added for every evaluated record, including reference and symbolic ones.
    c[kNoCalls] += r.gt.noCall;
    c[kHomRef] += r.gt.homRef;
    c[kHomVar] += r.gt.homVar;
    c[kHets] += r.gt.het;
    // Copies of non-reference alleles among the samples: a het carries one, a homVar two. A sum of
    // 1 therefore means a single het and no homVar.
    const int64_t alleles = 2 * (int64_t)r.gt.homVar + r.gt.het;
    ++c[kCalledLoci];
    // typeFlags is a mask compared as a whole, so a record with more than one type bit matches
    // none of the single-type cases and is counted as mixed.
    switch (r.typeFlags) {
    case 0: ++c[kRefLoci]; break;
    case kSnp:
    case kMnp:
        ++c[kVariantLoci];
        ++c[r.typeFlags == kSnp ? kSNPs : kMNPs];
        if (alleles == 1) ++c[kSingletons];
        break;
    case kIndel:
        ++c[kVariantLoci];
        // A simple indel has one ALT sharing its first base with REF, and one side is just that
        // base. A to ATT is an insertion, ATT to A a deletion, and ATT to AG is complex. The
        // length tests come first so that the first bases exist.
        if (r.refLen > 0 && r.altLen > 0 && r.ref[0] == r.alt[0] && r.altCount == 1)
            ++c[r.refLen == 1 ? kInsertions : r.altLen == 1 ? kDeletions : kComplex];
        else
            ++c[kComplex];
        break;
    case kSymbolic: ++c[kSymbolicLoci]; break;
    default:
        ++c[kVariantLoci];
        ++c[kMixed];
        break;
    }
}

const std::vector<Column>& CountVariants::columns() const {
    static const std::vector<Column> cols{
        {"nProcessedLoci", "%d"},     {"nCalledLoci", "%d"},         {"nRefLoci", "%d"},
        {"nVariantLoci", "%d"},       {"variantRate", "%.8f"},       {"variantRatePerBp", "%.8f"},
        {"nSNPs", "%d"},              {"nMNPs", "%d"},               {"nInsertions", "%d"},
        {"nDeletions", "%d"},         {"nComplex", "%d"},            {"nSymbolic", "%d"},
        {"nMixed", "%d"},             {"nNoCalls", "%d"},            {"nHets", "%d"},
        {"nHomRef", "%d"},            {"nHomVar", "%d"},             {"nSingletons", "%d"},
        {"nHomDerived", "%d"},        {"heterozygosity", "%.2e"},    {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"},      {"indelRate", "%.2e"},         {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"}};
    return cols;
}

void CountVariants::printRow(FILE* out, const Evaluation* e, int) const {
    const uint64_t* c = static_cast<const Counters*>(e)->v;
    // Read through the pointer at print time, so the shared total must be complete before any row
    // is printed.
    const uint64_t p = *processed_;
    const double indels = (double)(c[kInsertions] + c[kDeletions] + c[kComplex]);
    // The second rate is the inverse of the first: processed loci per variant. The het and indel
    // pairs below follow the same pattern.
    fprintf(out, "\t%lu\t%lu\t%lu\t%lu\t%.8f\t%.8f", lu(p), lu(c[kCalledLoci]), lu(c[kRefLoci]), lu(c[kVariantLoci]),
            ratio(c[kVariantLoci], p), ratio(p, c[kVariantLoci]));
    for (int k : {kSNPs, kMNPs, kInsertions, kDeletions, kComplex, kSymbolicLoci, kMixed, kNoCalls, kHets, kHomRef,
                  kHomVar, kSingletons, kHomDerived})
        fprintf(out, "\t%lu", lu(c[k]));
    fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(c[kHets], p), ratio(p, c[kHets]),
            ratio(c[kHets], c[kHomVar]), ratio(indels, p), ratio(p, indels), ratio(c[kInsertions], c[kDeletions]));
}

// ---- IndelLengthHistogram

void IndelLengthHistogram::update(Evaluation*& slot, const RecordPair& pair) const {
    // Accepts only simple indels, by the same shape CountVariants uses for insertions and
    // deletions. Multi-allelic and complex ones are left out.
    const RecordView& r = pair.eval;
    if (!r.record || r.typeFlags != kIndel || r.refLen < 1 || r.altLen < 1 || r.ref[0] != r.alt[0] ||
        r.altCount != 1 || (r.refLen != 1 && r.altLen != 1) || r.refLen == r.altLen)
        return;
    const int d = r.altLen - r.refLen;
    // Longer indels are dropped before counting, so they are missing from the total as well and
    // the frequencies refer to lengths up to 10.
    if (d < -10 || d > 10) return;
    int32_t* c = countersOf<Counters>(slot).v;
    // Slots 0 to 20 stand for lengths -10 to +10. Length 0 was excluded above, which leaves slot
    // 10 free to hold the total.
    ++c[d + 10];
    ++c[10];
}

const std::vector<Column>& IndelLengthHistogram::columns() const {
    static const std::vector<Column> cols{{"Length", "%d"}, {"Freq", "%.2f"}};
    return cols;
}

void IndelLengthHistogram::printRow(FILE* out, const Evaluation* e, int row) const {
    const int32_t* c = static_cast<const Counters*>(e)->v;
    // Skips length 0: rows 0 to 9 give -10 to -1, and rows 10 to 19 give 1 to 10.
    const int length = row < 10 ? row - 10 : row - 9;
    fprintf(out, "\t%d\t%.2f", length, ratio(c[length + 10], c[10]));
}

// ---- IndelSummary

static void classifyIndel(int32_t* c, int d) {
    // Sorts one ALT by its length difference d. The 1 to 3 base counters must be adjacent in the
    // enum: d = 2 adds to kIns1 + 1, d = -3 to kDel1 + 2. Lengths 4 to 10 count only in the
    // overall total, and d = 0 counts nowhere.
    if (d > 0) {
        ++c[IndelSummary::kInsertions];
        if (d > 10) ++c[IndelSummary::kLargeInsertions];
        if (d <= 3) ++c[IndelSummary::kIns1 + d - 1];
    } else if (d < 0) {
        ++c[IndelSummary::kDeletions];
        if (d < -10) ++c[IndelSummary::kLargeDeletions];
        if (d >= -3) ++c[IndelSummary::kDel1 - d - 1];
    }
}

void IndelSummary::update(Evaluation*& slot, const RecordPair& pair) const {
    const RecordView& r = pair.eval;
    if (!r.record) return;
    int32_t* c = countersOf<Counters>(slot).v;
    const int het = r.gt.het, homVar = r.gt.homVar;
    const bool singleton = het == 1 && homVar == 0;
    if (r.typeFlags == kSnp) {
        // Counted per ALT allele, while the genotype counters add samples and kIndelSites adds
        // records.
        c[kSNPs] += r.altCount;
        c[kSnpHets] += het;
        c[kSnpHomVars] += homVar;
        if (singleton) ++c[kSingletonSNPs];
    } else if (r.typeFlags == kIndel) {
        ++c[kIndelSites];
        c[kIndelHets] += het;
        c[kIndelHomVars] += homVar;
        if (r.altCount == 1) {
            classifyIndel(c, r.altLen - r.refLen);
        } else {
            ++c[kMultiIndelSites];
            // Each ALT is classified on its own: REF AT with ALT A and ATTT gives one deletion of
            // 1 and one insertion of 2.
            r.forEachAlt([&](const char*, int32_t len) { classifyIndel(c, len - r.refLen); });
        }
        c[kIndels] += r.altCount;
        if (singleton) c[kSingletonIndels] += r.altCount;
        // Any comparison record makes the indel known here, even a filtered one, unlike in
        // CompOverlap.
        if (!pair.comp.record) c[kNovelIndels] += r.altCount;
    }
}

const std::vector<Column>& IndelSummary::columns() const {
    static const std::vector<Column> cols{{"n_SNPs", "%d"},
                                          {"n_singleton_SNPs", "%d"},
                                          {"n_indels", "%d"},
                                          {"n_singleton_indels", "%d"},
                                          {"n_indels_matching_gold_standard", "%d"},
                                          {"gold_standard_matching_rate", "%s"},
                                          {"n_multiallelic_indel_sites", "%s"},
                                          {"percent_of_sites_with_more_than_2_alleles", "%s"},
                                          {"SNP_to_indel_ratio", "%s"},
                                          {"SNP_to_indel_ratio_for_singletons", "%s"},
                                          {"n_novel_indels", "%d"},
                                          {"indel_novelty_rate", "%s"},
                                          {"n_insertions", "%s"},
                                          {"n_deletions", "%s"},
                                          {"insertion_to_deletion_ratio", "%s"},
                                          {"n_large_deletions", "%s"},
                                          {"n_large_insertions", "%s"},
                                          {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                                          {"n_coding_indels_frameshifting", "%s"},
                                          {"n_coding_indels_in_frame", "%s"},
                                          {"frameshift_rate_for_coding_indels", "%s"},
                                          {"SNP_het_to_hom_ratio", "%s"},
                                          {"indel_het_to_hom_ratio", "%s"},
                                          {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                                          {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
    return cols;
}

void IndelSummary::printRow(FILE* out, const Evaluation* e, int) const {
    const int32_t* c = static_cast<const Counters*>(e)->v;
    auto n = [out](int32_t v) { fprintf(out, "\t%d", v); };
    auto f = [out](double v) { fprintf(out, "\t%.2f", v); };
    n(c[kSNPs]);
    n(c[kSingletonSNPs]);
    n(c[kIndels]);
    n(c[kSingletonIndels]);
    n(c[kIndelsGold]);
    f(100.0 * ratio(c[kIndelsGold], c[kIndels]));
    n(c[kMultiIndelSites]);
    // The denominator is indel records, not alleles, since the numerator counts each multi-allelic
    // record once.
    f(100.0 * ratio(c[kMultiIndelSites], c[kIndelSites]));
    f(ratio(c[kSNPs], c[kIndels]));
    f(ratio(c[kSingletonSNPs], c[kSingletonIndels]));
    n(c[kNovelIndels]);
    f(100.0 * ratio(c[kNovelIndels], c[kIndels]));
    n(c[kInsertions]);
    n(c[kDeletions]);
    f(ratio(c[kInsertions], c[kDeletions]));
    n(c[kLargeDeletions]);
    n(c[kLargeInsertions]);
    f(ratio(c[kLargeInsertions], c[kLargeDeletions]));
    n(c[kFrameshifting]);
    n(c[kInFrame]);
    // The cast makes the sum a double, so two large int32_t counters cannot overflow.
    f(100.0 * ratio(c[kFrameshifting], (double)c[kFrameshifting] + c[kInFrame]));
    f(ratio(c[kSnpHets], c[kSnpHomVars]));
    f(ratio(c[kIndelHets], c[kIndelHomVars]));
    // Lengths 1 and 2 together against length 3: 40 and 20 against 30 compares 60 with 30.
    f(ratio((double)c[kIns1] + c[kIns2], c[kIns3]));
    f(ratio((double)c[kDel1] + c[kDel2], c[kDel3]));
}

} // namespace vareval
