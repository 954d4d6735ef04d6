#ifndef ALGO_VQSR_VARIANTEVALRECORD_H
#define ALGO_VQSR_VARIANTEVALRECORD_H

// How the evaluation stage sees one VCF record: a few fields parsed from the
// cached line text (never a full record), the genotype classes read from the
// raw sample columns, and the allele comparisons that pair records.

#include <cstdint>
#include <cstring>
#include <vector>

#include "readdata/VCFCache.h"

namespace vareval {

enum TypeBit { kSnp = 1, kIndel = 2, kMnp = 4, kSymbolic = 8 };
enum GenotypeClass { kGtUnparsed = -1, kGtNoCall = 0, kGtHomRef = 1, kGtHomVar = 2, kGtHet = 3 };

struct AlleleText {
    const char* text;
    int32_t len;
};

// Genotype classes of a record's samples, counted once when the view is built.
struct GenotypeTally {
    int32_t classes = 0;  // number of classes (1 for a record without samples)
    int32_t noCall = 0, homRef = 0, homVar = 0, het = 0;
    bool hasSamples = false;
};

struct RecordView {
    const VCFCache::Event* record = nullptr;  // null: this side of a pair is empty
    int32_t track = -1;
    int32_t typeFlags = 0;  // OR of TypeBit over the ALT alleles
    int32_t altCount = 0;   // ALT alleles other than "."
    const char* ref = "";
    int32_t refLen = 0;
    const char* alt = "";  // first ALT; a symbolic one as its one-character code
    int32_t altLen = 0;
    GenotypeTally gt;

    RecordView() {}
    RecordView(const VCFCache::Event* event, int32_t track);

    // REF, then every ALT allele in column order (symbolic ones as codes).
    void alleles(std::vector<AlleleText>& out) const;
    // Calls f(text, len) for every ALT allele as alleles() lists them.
    template <class F>
    void forEachAlt(F f) const;
    // Every allele of this record is one of the other's (REF and ALT may be
    // exchanged).
    bool allelesWithin(const RecordView& other) const;
    // 0 no match, 1 loose, 2 exact (same REF and first ALT).
    int matchQuality(const RecordView& other) const;
    bool isFiltered() const;
};

struct RecordPair {
    RecordView eval;
    RecordView comp;
};

// One class per sample column; a record without samples gives {-1}.
std::vector<int> genotypeClasses(const VCFCache::Event& event);
// Calls f(sampleIndex, class) for every sample column; returns the count (0
// when the record has no sample columns).
template <class F>
int forEachGenotypeClass(const VCFCache::Event& event, F f);
int genotypeClassAt(const char* column);

// Upper-case A<->G and C<->T only.
inline bool isTransition(char a, char b) {
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

// The allele as stored in a view: a symbolic one (more than two characters
// in angle brackets) becomes its one-character code.
AlleleText storedAllele(const char* text, int32_t len);
inline bool isSymbolicText(const char* text, int32_t len) {
    return len > 2 && text[0] == '<' && text[len - 1] == '>';
}

template <class F>
void RecordView::forEachAlt(F f) const {
    if (!record) return;
    const char* p = record->alt();
    const char* end = p + strlen(p);
    for (;;) {
        const char* c = p;
        while (c < end && *c != ',') ++c;
        // An empty allele (",,") takes the rest of the column.
        const int32_t len = c == p ? (int32_t)(end - p) : (int32_t)(c - p);
        const AlleleText a = storedAllele(p, len);
        f(a.text, a.len);
        if (c >= end) break;
        p = c + 1;
    }
}

template <class F>
int forEachGenotypeClass(const VCFCache::Event& event, F f) {
    const char* p = event.samples();
    if (!*p) return 0;
    int i = 0;
    for (;;) {
        f(i++, genotypeClassAt(p));
        while (*p && *p != '\t') ++p;
        if (!*p) break;
        ++p;
    }
    return i;
}

} // namespace vareval

#endif
