/*
 * Four evaluators that sort record pairs into counters and print them as report rows. update
 * returns early or skips the count for a pair that does not qualify, and reaches for countersOf
 * only afterwards, so a slot stays null until something is counted. Slots hold raw counts; ratios
 * and rates are worked out in printRow, after any merging. Each printRow writes its values in the
 * order of its columns list, so the two must change together.
 */
#include "algo/vqsr/VariantEvalSummary.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vareval {

// ---- MultiallelicSummary

void MultiallelicSummary::update(Evaluation*& slot, const RecordPair& pair) const {
    const RecordView& r = pair.eval;
    // Only records whose ALT alleles all share one type pass; a mix of SNP and indel has flags 3
    // and is left out.
    if (!r.record || (r.typeFlags != kSnp && r.typeFlags != kIndel)) return;
    int32_t* c = countersOf<Counters>(slot).v;
    const bool snp = r.typeFlags == kSnp;
    ++c[snp ? kSNPs : kIndels];
    // altCount is at least 1 here, since a type bit is set only by an ALT that was counted.
    if (r.altCount == 1) return;
    if (!snp) {
        ++c[kMultiIndels];
        return;
    }
    ++c[kMultiSNPs];
    int alts = 0, matched = 0;
    // Ti and Tv count alleles of multiallelic SNPs, not sites: REF A with ALT G,T adds one to
    // each.
    r.forEachAlt([&](const char* t, int32_t n) {
        ++c[isTransition(r.ref[0], t[0]) ? kTi : kTv];
        ++alts;
        if (pair.comp.record) {
            bool found = false;
            pair.comp.forEachAlt(
                [&](const char* u, int32_t m) { found = found || (m == n && memcmp(t, u, n) == 0); });
            matched += found;
        }
    });
    // ALT G,T against a comp record with only G matches 1 of 2 and is partial; against G,T it is
    // complete. With no match neither counter moves.
    if (pair.comp.record) {
        if (matched == alts)
            ++c[kKnownComplete];
        else if (matched > 0)
            ++c[kKnownPartial];
    }
}

const std::vector<Column>& MultiallelicSummary::columns() const {
    // printRow carries its own formats: SNPNoveltyRate is listed as %s here and printed with %.2f
    // there.
    static const std::vector<Column> cols{
        {"nProcessedLoci", "%d"},         {"nSNPs", "%d"},       {"nMultiSNPs", "%d"},
        {"processedMultiSnpRatio", "%.5f"}, {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"},
        {"nMultiIndels", "%d"},           {"processedMultiIndelRatio", "%.5f"}, {"variantMultiIndelRatio", "%.3f"},
        {"nTi", "%d"},                    {"nTv", "%d"},         {"TiTvRatio", "%.2f"},
        {"knownSNPsPartial", "%d"},       {"knownSNPsComplete", "%d"}, {"SNPNoveltyRate", "%s"}};
    return cols;
}

// ratio divides by 1 when the denominator is 0. The novelty rate with 1 partial and 2 complete out
// of 4 multiallelic SNPs is 100 - 75 = 25.00; with no multiallelic SNPs it is 100.00.
void MultiallelicSummary::printRow(FILE* out, const Evaluation* e, int) const {
    const int32_t* c = static_cast<const Counters*>(e)->v;
    const uint64_t p = *processed_;
    fprintf(out, "\t%lu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", (unsigned long)p,
            c[kSNPs], c[kMultiSNPs], ratio(c[kMultiSNPs], p), ratio(c[kMultiSNPs], c[kSNPs]), c[kIndels],
            c[kMultiIndels], ratio(c[kMultiIndels], p), ratio(c[kMultiIndels], c[kIndels]), c[kTi], c[kTv],
            ratio(c[kTi], c[kTv]), c[kKnownPartial], c[kKnownComplete],
            100.0 - 100.0 * ratio((double)c[kKnownPartial] + c[kKnownComplete], c[kMultiSNPs]));
}

// ---- TiTvVariantEvaluator

void TiTvVariantEvaluator::update(Evaluation*& slot, const RecordPair& pair) const {
    // The two sides are counted independently, so one matched pair can raise both an eval and a
    // comp counter. Requiring a single ALT makes the first characters of REF and ALT the whole
    // alleles.
    const RecordView& ev = pair.eval;
    const RecordView& cp = pair.comp;
    if (ev.record && ev.typeFlags == kSnp && ev.altCount == 1)
        ++countersOf<Counters>(slot).v[isTransition(ev.ref[0], ev.alt[0]) ? kTi : kTv];
    if (cp.record && cp.typeFlags == kSnp && cp.altCount == 1)
        ++countersOf<Counters>(slot).v[isTransition(cp.ref[0], cp.alt[0]) ? kTiInComp : kTvInComp];
}

const std::vector<Column>& TiTvVariantEvaluator::columns() const {
    static const std::vector<Column> cols{{"nTi", "%d"},        {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
                                          {"nTiInComp", "%d"},  {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
                                          {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
    return cols;
}

void TiTvVariantEvaluator::printRow(FILE* out, const Evaluation* e, int) const {
    const uint64_t* c = static_cast<const Counters*>(e)->v;
    fprintf(out, "\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f", (unsigned long)c[kTi], (unsigned long)c[kTv],
            ratio(c[kTi], c[kTv]), (unsigned long)c[kTiInComp], (unsigned long)c[kTvInComp],
            ratio(c[kTiInComp], c[kTvInComp]), (unsigned long)c[kTiDerived], (unsigned long)c[kTvDerived],
            ratio(c[kTiDerived], c[kTvDerived]));
}

// ---- ValidationReport

int ValidationReport::status(const RecordView& side) {
    // The order of the tests matters: a filtered record stays filtered whatever its genotypes. A
    // record with samples but no het or hom-var among them is monomorphic; one without samples
    // counts as polymorphic.
    if (!side.record || side.typeFlags == 0) return kNoCall;
    if (side.isFiltered()) return kFiltered;
    if (side.gt.hasSamples && side.gt.homVar == 0 && side.gt.het == 0) return kMono;
    return kPoly;
}

void ValidationReport::update(Evaluation*& slot, const RecordPair& pair) const {
    // Pairs without a comp record are ignored. The counters form a 4 by 4 table with the comp
    // status as row and the eval status as column, the layout that at() in printRow reads; a
    // missing eval record falls into the no-call column.
    if (!pair.comp.record) return;
    ++countersOf<Counters>(slot).v[status(pair.comp) * 4 + status(pair.eval)];
}

const std::vector<Column>& ValidationReport::columns() const {
    static const std::vector<Column> cols{
        {"nComp", "%d"},  {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"}, {"TN", "%d"},
        {"sensitivity", "%.2f"}, {"specificity", "%.2f"}, {"PPV", "%.2f"}, {"FDR", "%.2f"},
        {"CompMonoEvalNoCall", "%d"}, {"CompMonoEvalFiltered", "%d"}, {"CompMonoEvalMono", "%d"},
        {"CompMonoEvalPoly", "%d"}, {"CompPolyEvalNoCall", "%d"}, {"CompPolyEvalFiltered", "%d"},
        {"CompPolyEvalMono", "%d"}, {"CompPolyEvalPoly", "%d"}, {"CompFiltered", "%d"},
        {"nDifferentAlleleSites", "%d"}};
    return cols;
}

// A comp record that is no-call or filtered enters the total but none of the four classes, so TP +
// FP + FN + TN can be less than nComp. An eval record that is absent, filtered or monomorphic is a
// negative. 8 true positives and 2 false negatives give a sensitivity of 80.00; with an empty
// denominator the rates print 100, and FDR 0.
void ValidationReport::printRow(FILE* out, const Evaluation* e, int) const {
    const int32_t* m = static_cast<const Counters*>(e)->v;
    auto at = [m](int c, int ev) { return m[c * 4 + ev]; };
    int total = 0;
    for (int i = 0; i < 16; ++i) total += m[i];
    const int tp = at(kPoly, kPoly), fp = at(kMono, kPoly);
    const int fn = at(kPoly, kNoCall) + at(kPoly, kFiltered) + at(kPoly, kMono);
    const int tn = at(kMono, kNoCall) + at(kMono, kFiltered) + at(kMono, kMono);
    const double sensitivity = tp + fn == 0 ? 100.0 : 100.0 * tp / (tp + fn);
    const double specificity = tn + fp == 0 ? 100.0 : 100.0 * tn / (tn + fp);
    const double ppv = tp + fp == 0 ? 100.0 : 100.0 * tp / (tp + fp);
    const double fdr = tp + fp == 0 ? 0.0 : 100.0 - 100.0 * tp / (tp + fp);
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn, sensitivity, specificity, ppv,
            fdr);
    // The column names follow this loop, so the status constants must keep the order no-call,
    // filtered, monomorphic, polymorphic.
    for (int c : {kMono, kPoly})
        for (int ev = 0; ev < 4; ++ev) fprintf(out, "\t%d", at(c, ev));
    fprintf(out, "\t%d\t%d", at(kFiltered, 0) + at(kFiltered, 1) + at(kFiltered, 2) + at(kFiltered, 3), 0);
}

// ---- VariantSummary

void VariantSummary::update(Evaluation*& slot, const RecordPair& pair) const {
    const RecordView& r = pair.eval;
    if (!r.record || (r.typeFlags != kSnp && r.typeFlags != kIndel && r.typeFlags != kSymbolic)) return;
    int kind = r.typeFlags == kSnp ? kSnpKind : kSvKind;
    // One ALT whose length differs from REF by more than 50 makes the whole record structural: a
    // difference of 50 is still an indel, 51 is not. Symbolic records already have kSvKind.
    if (r.typeFlags == kIndel) {
        bool sv = false;
        if (r.altCount == 1)
            sv = abs(r.altLen - r.refLen) > 50;
        else
            r.forEachAlt([&](const char*, int32_t n) { sv = sv || abs(n - r.refLen) > 50; });
        kind = sv ? kSvKind : kIndelKind;
    }
    // 1 for a transition, 0 for a transversion, -1 for records that take no part in Ti/Tv; a
    // multiallelic SNP is thus counted without entering the ratio.
    const int b = r.typeFlags == kSnp && r.altCount == 1 ? (int)isTransition(r.ref[0], r.alt[0]) : -1;
    // Entries lie in groups of three, one per kind: group 0 for the records as a whole, group s +
    // 1 for sample s. Two samples need 3 * (2 + 1) = 9 entries.
    Counters& c = countersOf<Counters>(slot);
    // A record with more samples than seen so far widens the list; the
    // counts so far stay in their groups.
    const size_t need = 3 * (size_t)(r.gt.classes + 1);
    if (c.entries.size() < need) c.entries.resize(need, Entry{});
    // Taken only after the resize, which may move the entries and would leave an earlier reference
    // dangling.
    Entry& all = c.entries[kind];
    ++all[kCount];
    if (pair.comp.record) ++all[kKnown];
    if (strstr(r.record->info(), "DP=")) ++all[kDp];
    if (b >= 0) {
        all[kTi] += b;
        all[kTv] += 1 - b;
    }
    // Without a het or hom-var sample no per-sample group would change, so the sample columns are
    // not read again.
    if (r.gt.homVar + r.gt.het == 0) return;
    const bool formatDp = strstr(r.record->format(), "DP") != nullptr;
    // The view's tally has only totals, so the columns are parsed again to learn which sample
    // carries the variant. kDp goes up by one per record and holds no depth.
    forEachGenotypeClass(*r.record, [&](int s, int cls) {
        if (cls != kGtHomVar && cls != kGtHet) return;
        Entry& e = c.entries[3 * (s + 1) + kind];
        ++e[kCount];
        if (formatDp) ++e[kDp];
        if (b >= 0) {
            e[kTi] += b;
            e[kTv] += 1 - b;
        }
    });
}

void VariantSummary::merge(Evaluation*& into, Evaluation*& from) const {
    // The longer list must receive the sums, or the loop below would write past its end. Only the
    // pointers are exchanged: the caller sees both changed and must dispose of whichever object
    // from then names.
    if (static_cast<Counters*>(into)->entries.size() < static_cast<Counters*>(from)->entries.size())
        std::swap(into, from);
    std::vector<Entry>& a = static_cast<Counters*>(into)->entries;
    const std::vector<Entry>& b = static_cast<const Counters*>(from)->entries;
    for (size_t i = 0; i < b.size(); ++i)
        for (int k = 0; k < 5; ++k) a[i][k] += b[i][k];
}

const std::vector<Column>& VariantSummary::columns() const {
    static const std::vector<Column> cols{
        {"nSamples", "%d"},           {"nProcessedLoci", "%d"},    {"nSNPs", "%d"},
        {"TiTvRatio", "%.2f"},        {"SNPNoveltyRate", "%s"},    {"nSNPsPerSample", "%d"},
        {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
        {"IndelNoveltyRate", "%s"},   {"nIndelsPerSample", "%d"},  {"IndelDPPerSample", "%.1f"},
        {"nSVs", "%d"},               {"SVNoveltyRate", "%s"},     {"nSVsPerSample", "%d"}};
    return cols;
}

void VariantSummary::printRow(FILE* out, const Evaluation* e, int) const {
    const Counters& c = *static_cast<const Counters*>(e);
    const int samples = c.samples();
    const int divisor = samples > 0 ? samples : 1;
    // 6 known out of 8 records give 25.00; no records at all give 100.00.
    auto novelty = [](const Entry& x) { return 100.0 - 100.0 * ratio(x[kKnown], x[kCount]); };
    // The mean is truncated to an integer: counts 3 and 4 over two samples give 7 / 2 = 3.
    // perSampleDp keeps the fraction.
    auto perSampleCount = [&](int kind) {
        int64_t sum = 0;
        for (int s = 1; s <= samples; ++s) sum += c.entries[3 * s + kind][kCount];
        return (int)(sum / divisor);
    };
    auto perSampleDp = [&](int kind) {
        double sum = 0;
        for (int s = 1; s <= samples; ++s) sum += c.entries[3 * s + kind][kDp];
        return sum / divisor;
    };
    double titv = 0;
    // Averages the samples' own ratios instead of pooling counts: 4/2 and 3/3 give (2 + 1) / 2 =
    // 1.50, where pooling would give 7/5 = 1.40. The index 3 * s adds no kind, so it reads SNPs
    // only while kSnpKind is 0.
    for (int s = 1; s <= samples; ++s) titv += ratio(c.entries[3 * s][kTi], c.entries[3 * s][kTv]);
    const Entry& snp = c.entries[kSnpKind];
    const Entry& indel = c.entries[kIndelKind];
    const Entry& sv = c.entries[kSvKind];
    fprintf(out, "\t%d\t%lu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", samples,
            (unsigned long)*processed_, snp[kCount], ratio(snp[kTi], snp[kTv]), novelty(snp), perSampleCount(kSnpKind),
            titv / divisor, perSampleDp(kSnpKind), indel[kCount], novelty(indel), perSampleCount(kIndelKind),
            perSampleDp(kIndelKind), sv[kCount], novelty(sv), perSampleCount(kSvKind));
}

} // namespace vareval
