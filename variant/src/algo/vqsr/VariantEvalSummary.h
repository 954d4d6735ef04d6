/*
 * Declares four evaluators that keep no counts of their own: update counts a record pair into the
 * Evaluation behind a slot, merge adds one slot's counts to another's, and printRow writes one
 * report row from a slot. Since these methods are const and the slots come from the caller, one
 * evaluator object can serve many slots. Three of them count in fixed arrays indexed by an enum,
 * while VariantSummary uses a list whose length depends on the number of samples.
 */
#ifndef ALGO_VQSR_VARIANTEVALSUMMARY_H
#define ALGO_VQSR_VARIANTEVALSUMMARY_H

// The summary tables of the evaluation report: MultiallelicSummary,
// TiTvVariantEvaluator, ValidationReport and VariantSummary.

#include <array>
#include <cstdint>
#include <vector>

#include "algo/vqsr/VariantEvalCounting.h"

namespace vareval {

class MultiallelicSummary : public Evaluator {
public:
    // kFields stays last: its value, 8 here, is the size of Counters, so a new counter goes before
    // it.
    enum { kSNPs, kMultiSNPs, kIndels, kMultiIndels, kTi, kTv, kKnownPartial, kKnownComplete, kFields };
    typedef FixedCounters<int32_t, kFields> Counters;
    explicit MultiallelicSummary(const uint64_t* processedLoci) : processed_(processedLoci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;

private:
    // A pointer rather than a value, because the total still grows while shards are merged. The
    // counter must outlive this object.
    const uint64_t* processed_;
};

class TiTvVariantEvaluator : public Evaluator {
public:
    enum { kTi, kTv, kTiInComp, kTvInComp, kTiDerived, kTvDerived, kFields };
    typedef FixedCounters<uint64_t, kFields> Counters;
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;
};

class ValidationReport : public Evaluator {
public:
    // The numeric values index the 4 by 4 matrix below, so their order matters: comparison kPoly
    // (3) with evaluation kFiltered (1) is cell 3 * 4 + 1 = 13.
    enum Status { kNoCall, kFiltered, kMono, kPoly };
    // m[comp status * 4 + eval status]
    typedef FixedCounters<int32_t, 16> Counters;
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;
    static int status(const RecordView& side);
};

class VariantSummary : public Evaluator {
public:
    enum Kind { kSnpKind, kIndelKind, kSvKind };
    enum Field { kCount, kKnown, kTi, kTv, kDp };
    // One cell per Field enumerator; adding a field means raising the 5 as well.
    typedef std::array<int32_t, 5> Entry;
    // Three entries (SNP, indel, SV) per group: group 0 all samples, group
    // g >= 1 sample column g - 1.
    struct Counters : public Evaluation {
        std::vector<Entry> entries;
        // Nine entries give 9 / 3 - 1 = 2 samples. The cast comes before the arithmetic, so an
        // empty list gives -1 instead of wrapping around.
        int samples() const { return (int)entries.size() / 3 - 1; }
    };
    explicit VariantSummary(const uint64_t* processedLoci) : processed_(processedLoci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    // The longer list receives: the two slots are exchanged when into is shorter.
    void merge(Evaluation*& into, Evaluation*& from) const override;
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;

private:
    const uint64_t* processed_;
};

} // namespace vareval

#endif
