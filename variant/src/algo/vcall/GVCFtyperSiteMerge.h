#ifndef ALGO_VCALL_GVCFTYPERSITEMERGE_H
#define ALGO_VCALL_GVCFTYPERSITEMERGE_H

// The allele half of the joint genotyper's per-site merge: the records of
// all inputs at one position become one REF and one ALT list that every
// input's ALTs map into (breakend alleles joined where their assembled
// haplotypes agree), cut to the ALT limit, and the common suffix that REF
// and the ALTs can lose. Alleles point into the input lines, the reference
// window or the merge's scratch: a site is finished before the next one.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/Allele.h"
#include "readdata/Contig.h"
#include "readdata/VCFCache.h"

// Settings every engine of the joint genotyper reads.
struct GVCFtyperParam {
    int32_t maxAltAlleles = 100;  // 0: no limit
    int32_t minBndOverlap = 20;   // bases two breakend haplotypes must share to join
    bool uniquifySamples = false;
    bool modelInputs = false;     // every input carries model likelihoods
};

// One input's record at the current position. Allele::flags is the merged
// number after the mapping: m >= 1 merged ALT m, 0 the input's <NON_REF>,
// -1 a spanning deletion, -2 does not apply here.
struct InputRecord {
    const VCFCache::Event* event = nullptr;
    const char* ref = nullptr;
    int32_t refLen = 0;
    std::vector<Allele> alts;

    // The same event again only clears the mapping; null empties the record.
    void set(const VCFCache::Event* e);
};

// The spanning-deletion allele "*".
bool isSpanDelAllele(const Allele& a);

// Alleles of a GT value: the pieces between '/' and '|' ("." alone is one).
int32_t gtPloidy(const char* gt, const char* end);

// Index of a key (whole name) among a record's ':'-separated FORMAT keys, or -1.
int formatKeyIndex(const char* keys, const char* key);
// The next sample of a record's tab-joined sample text: [sample, end), and
// s moves past it. False when s is at the text's end.
bool nextSample(const char*& s, const char*& sample, const char*& end);
// Subfield k of one sample's ':'-separated text [p, end); empty when absent.
void sampleSubfield(const char* p, const char* end, int k, const char*& value, const char*& valueEnd);
// The comma-separated integers of a PL value [pl, plEnd) into out; anything
// else throws RuntimeError naming contig, 1-based position and sample.
void readPLValues(const char* pl, const char* plEnd, std::vector<int32_t>& out, const char* contig, Locus pos,
                  const char* sample);

enum { kAltMapNonRef = 0, kAltMapSpanDel = -1, kAltMapNone = -2 };

class GVCFtyperSiteMerge {
public:
    enum Outcome { kDropped = 0, kMerged = 1, kNonRefOnly = 2 };

    // samples: the output sample names; sampleIndex: per input, the output
    // column of each of its sample columns (-1: none).
    GVCFtyperSiteMerge(const GVCFtyperParam* param, const std::vector<std::vector<int32_t>>* sampleIndex,
                       const std::vector<std::string>* samples, int emitMode);

    // Merges the alleles of the inputs at pos; refBases hold the window
    // [refStart, refEnd). Corrupt genotype data throws RuntimeError naming
    // the contig, the 1-based position and the sample.
    Outcome mergeAlleles(const char* contig, Locus pos, std::vector<InputRecord>& inputs, Locus refStart,
                         Locus refEnd, const char* refBases);

    // Bases the site REF and the regular ALTs can lose at their end; -1 when
    // no ALT with bases other than "*" is left (the site is not written).
    int trimLength() const;
    // The BNDHAP value (one item per ALT with bases); false and out empty
    // when no kept ALT has a haplotype.
    bool bndHapValue(std::string& out) const;
    // Cuts n bases off the site REF and every regular ALT.
    void applyTrim(int n);

    // The haplotype text of merged ALT i (0-based), or null.
    const std::string* bndHap(size_t i) const { return i < bndCount_ ? &bndHaps_[i] : nullptr; }
    size_t bndCount() const { return bndCount_; }

    Allele siteRef;
    std::vector<Allele> mergedAlleles;
    bool snpLike = false;
    int32_t refMaxLen = 0;  // longest REF among the records beginning at the site

private:
    struct Candidate {
        uint32_t input, alt, order;
    };
    void mergeBreakends(Locus pos, std::vector<InputRecord>& inputs);
    bool joinBreakend(Allele& a, const char* hap, size_t hapLen);
    void applyAltLimit(const char* contig, Locus pos, std::vector<InputRecord>& inputs);
    void scoreInput(const char* contig, Locus pos, size_t input, const InputRecord& rec);

    const GVCFtyperParam* param_;
    const std::vector<std::vector<int32_t>>* sampleIndex_;
    const std::vector<std::string>* samples_;
    int emitMode_;

    std::vector<std::string> bndHaps_;  // the first bndCount_ are in use
    size_t bndCount_ = 0;
    std::vector<char> refScratch_;
    std::vector<Candidate> candidates_;
    std::vector<int64_t> scores_;  // by merged number
    std::vector<int64_t> sorted_;
    std::vector<int32_t> renumber_;
    std::vector<uint8_t> carried_;
    std::vector<int32_t> genotype_;
    std::vector<int32_t> bestGenotype_;
    std::vector<int32_t> pls_;
    std::string hapScratch_;
};

#endif
