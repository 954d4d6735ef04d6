#ifndef ALGO_VQSR_VARIANTEVALCOUNTING_H
#define ALGO_VQSR_VARIANTEVALCOUNTING_H

// The evaluator interface of the evaluation report and its four counting
// tables: CompOverlap, CountVariants, IndelLengthHistogram, IndelSummary.
// An evaluator keeps no counts: each state slot it counts into holds one of
// its Counters objects, made on the first count.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vqsr/VariantEvalRecord.h"

namespace vareval {

class Evaluation {
public:
    virtual ~Evaluation() {}
};

struct Column {
    const char* name;
    const char* format;  // shown in the table's format line
};

class Evaluator {
public:
    virtual ~Evaluator() {}
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts one pair; makes the slot's object when the pair qualifies.
    virtual void update(Evaluation*& slot, const RecordPair& pair) const = 0;
    // Adds from's counts into into (both non-null); may exchange the two.
    virtual void merge(Evaluation*& into, Evaluation*& from) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual int rowsPerState() const { return 1; }
    // The row's values, each after a tab.
    virtual void printRow(FILE* out, const Evaluation* e, int row) const = 0;
};

// Counters of N fixed fields merged field by field.
template <class T, int N>
struct FixedCounters : public Evaluation {
    T v[N] = {};
};

template <class C>
C& countersOf(Evaluation*& slot) {
    if (!slot) slot = new C();
    return *static_cast<C*>(slot);
}

template <class C>
void addCounters(Evaluation* into, const Evaluation* from) {
    C& a = *static_cast<C*>(into);
    const C& b = *static_cast<const C*>(from);
    for (size_t i = 0; i < sizeof a.v / sizeof a.v[0]; ++i) a.v[i] += b.v[i];
}

// a / max(b, 1) as doubles.
inline double ratio(double a, double b) {
    return a / (b == 0 ? 1.0 : b);
}

class CompOverlap : public Evaluator {
public:
    enum { kEval, kAtComp, kConcordant, kFields };
    typedef FixedCounters<uint64_t, kFields> Counters;
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;
};

class CountVariants : public Evaluator {
public:
    enum {
        kCalledLoci, kRefLoci, kVariantLoci, kSNPs, kMNPs, kInsertions, kDeletions, kSymbolicLoci, kMixed, kComplex,
        kNoCalls, kHets, kHomRef, kHomVar, kSingletons, kHomDerived, kFields
    };
    typedef FixedCounters<uint64_t, kFields> Counters;
    explicit CountVariants(const uint64_t* processedLoci) : processed_(processedLoci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;

private:
    const uint64_t* processed_;
};

class IndelLengthHistogram : public Evaluator {
public:
    // Index d + 10 for the length difference d; index 10 (d = 0) the total.
    typedef FixedCounters<int32_t, 21> Counters;
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    int rowsPerState() const override { return 20; }
    void printRow(FILE* out, const Evaluation* e, int row) const override;
};

class IndelSummary : public Evaluator {
public:
    enum {
        kSNPs, kSingletonSNPs, kIndels, kSingletonIndels, kIndelsGold, kIndelSites, kMultiIndelSites, kNovelIndels,
        kInsertions, kDeletions, kLargeDeletions, kLargeInsertions, kFrameshifting, kInFrame, kSnpHets, kSnpHomVars,
        kIndelHets, kIndelHomVars, kIns1, kIns2, kIns3, kDel1, kDel2, kDel3, kFields
    };
    typedef FixedCounters<int32_t, kFields> Counters;
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    void update(Evaluation*& slot, const RecordPair& pair) const override;
    void merge(Evaluation*& into, Evaluation*& from) const override { addCounters<Counters>(into, from); }
    const std::vector<Column>& columns() const override;
    void printRow(FILE* out, const Evaluation* e, int row) const override;
};

} // namespace vareval

#endif
