#ifndef ALGO_ONCO_ORIENTATIONCONTEXTS_H
#define ALGO_ONCO_ORIENTATIONCONTEXTS_H

// The vocabulary of read-orientation artefacts: base codes, trinucleotide
// contexts with their reverse-complement folding, single-alt names, the
// twelve states and the per-position summary record. The base codes are
// constant; the name tables are built on first use and only read afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// 'A'/'a' 0, 'C' 1, 'G' 2, 'T' 3, 'N' 4, 'D' 5; every other byte 78.
extern const uint8_t (&baseCode)[256];
// "TGCANN" by code; anything that is not a code complements to 'N'.
char complementBase(char c);
std::string contextReverseComplement(const std::string& text);

// The 64 contexts over A, C, G, T in lexicographic order; the 32 that sort
// before their reverse complement; each of the 64 mapped to its canonical one.
const std::vector<std::string>& allContexts();
const std::vector<std::string>& canonicalContexts();
const std::map<std::string, std::string>& canonicalContextOf();
// context "_" alt "_F1R2"/"_F2R1", per context the alts in A, C, G, T order
// without the middle base, F1R2 first: 384 over allContexts, 192 over
// canonicalContexts.
const std::vector<std::string>& allAltNames();
const std::vector<std::string>& canonicalAltNames();

// Index of a context among allContexts (-1 when a letter is not A, C, G, T,
// lower case included); the index of a single-alt name among allAltNames.
int contextIndex(const char* context);
inline int altNameIndex(int contextIdx, int ref, int alt, bool f1r2) {
    return contextIdx * 6 + (alt - (alt > ref ? 1 : 0)) * 2 + (f1r2 ? 0 : 1);
}

// States: 0-3 F1R2 artefact with alt A, C, G, T; 4-7 F2R1 artefact; then
// hom_ref, germline_het, somatic_het, hom_var.
enum {
    kHomRefState = 8,
    kGermlineHetState = 9,
    kSomaticHetState = 10,
    kHomVarState = 11,
    kNumStates = 12,
    kNoState = 13,  // no artefact state for that letter
};
int f1r2StateIndex(char alt);
int f2r1StateIndex(char alt);

// One reference position, or one row of the alt table (which fills only the
// context, the four summary counts, depth and alt).
struct SiteStats {
    char context[4] = {0, 0, 0, 0};
    int32_t base_count[4] = {0, 0, 0, 0};
    int32_t f1r2_count[4] = {0, 0, 0, 0};
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t ref_f1r2 = 0;
    int32_t alt_f1r2 = 0;
    int32_t depth = 0;
    int32_t indel_count = 0;
    int32_t median_map_qual = 0;
    char alt = 'N';

    // Fills the reference and alt counts, depth and alt from the base counts
    // (nothing for a context with 'N' or a middle letter that is not a base).
    // The median mapping quality is the caller's, as it keeps the qualities.
    void summarize();
    bool isEligible(int minMedianMapQual, float maxIndelRatio) const;
};

// An alt-table row on the reverse-complement strand of its canonical
// context: context, alt base and both F1R2 counts turned over. False (row
// unchanged) when the context is not one of the 64.
bool canonicalizeSite(SiteStats& site);

#endif
