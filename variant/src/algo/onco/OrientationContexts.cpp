/*
 * Supplies the base codes, context names and strand folding that the orientation model is built
 * on. A context and its reverse complement describe the same site read from either strand, so 64
 * contexts fold to 32 canonical ones. The name lists are built together on first use and then only
 * read. For a site, summarize comes first, as it sets the fields that isEligible tests and
 * canonicalizeSite flips.
 */
#include "algo/onco/OrientationContexts.h"

#include <cstring>

namespace {

struct OrientationCodes {
    uint8_t code[256];
};

// Codes 0 to 5 follow the order of the letters, in either case; other bytes get 78. Tests such as
// k < 4 for a real base depend on this order.
constexpr OrientationCodes makeOrientationCodes() {
    OrientationCodes t{};
    for (uint8_t& c : t.code) c = 78;
    const char letters[] = "ACGTND";
    for (int i = 0; i < 6; ++i) {
        t.code[(unsigned char)letters[i]] = (uint8_t)i;
        t.code[(unsigned char)letters[i] | 0x20] = (uint8_t)i;
    }
    return t;
}

constexpr OrientationCodes kOrientationCodes = makeOrientationCodes();

// The name tables are wanted by the orientation stages only: built on first
// use (a static local, so readers on worker threads find them complete).
struct Tables {
    std::vector<std::string> all, canonical, allAlt, canonicalAlt;
    std::map<std::string, std::string> canonicalOf;

    Tables() {
        static const char bases[] = "ACGT";
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c) all.push_back(std::string{bases[a], bases[b], bases[c]});
        for (const std::string& x : all) {
            std::string rc(x.rbegin(), x.rend());
            for (char& c : rc) c = "TGCA"[kOrientationCodes.code[(unsigned char)c]];
            // The alphabetically smaller of the pair is canonical: TTT maps to AAA. The two are
            // never equal, because the middle base always changes.
            canonicalOf[x] = x < rc ? x : rc;
            if (x < rc) canonical.push_back(x);
        }
        addAltNames(all, allAlt);
        addAltNames(canonical, canonicalAlt);
    }

    // Three alts times two read orientations make six names per context: 384 for all, 192 for the
    // canonical ones. learn reads these names by position, so their layout is fixed.
    static void addAltNames(const std::vector<std::string>& contexts, std::vector<std::string>& out) {
        static const char bases[] = "ACGT";
        for (const std::string& x : contexts) {
            for (int a = 0; a < 4; ++a) {
                if (bases[a] == x[1]) continue;
                out.push_back(x + "_" + bases[a] + "_F1R2");
                out.push_back(x + "_" + bases[a] + "_F2R1");
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const uint8_t (&baseCode)[256] = kOrientationCodes.code;
const std::vector<std::string>& allContexts() { return tables().all; }
const std::vector<std::string>& canonicalContexts() { return tables().canonical; }
const std::map<std::string, std::string>& canonicalContextOf() { return tables().canonicalOf; }
const std::vector<std::string>& allAltNames() { return tables().allAlt; }
const std::vector<std::string>& canonicalAltNames() { return tables().canonicalAlt; }

// The result is upper case; N, D and unknown letters give N.
char complementBase(char c) {
    static const char comp[] = "TGCANN";
    const uint8_t k = kOrientationCodes.code[(unsigned char)c];
    return k < 6 ? comp[k] : 'N';
}

std::string contextReverseComplement(const std::string& text) {
    std::string out(text.rbegin(), text.rend());
    for (char& c : out) c = complementBase(c);
    return out;
}

// Base-4 number in the order of allContexts: ACG is 0 * 16 + 1 * 4 + 2 = 6. Lower case or another
// letter gives -1.
int contextIndex(const char* context) {
    int idx = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = context[i];
        const int k = c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : -1;
        if (k < 0) return -1;
        idx = idx * 4 + k;
    }
    return idx;
}

int f1r2StateIndex(char alt) {
    switch (alt) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return kNoState;
    }
}

int f2r1StateIndex(char alt) {
    const int s = f1r2StateIndex(alt);
    return s == kNoState ? kNoState : s + 4;
}

// A context with an N, or without a real middle base, returns early and leaves the fields as they
// were.
void SiteStats::summarize() {
    if (memchr(context, 'N', 3) || baseCode[(unsigned char)context[1]] > 3) return;
    const int r = baseCode[(unsigned char)context[1]];
    ref_count = base_count[r];
    ref_f1r2 = f1r2_count[r];
    static const char bases[] = "ACGT";
    int best = 0, chosen = -1;
    for (int b = 0; b < 4; ++b) {
        if (b == r) continue;
        // The strict comparison settles ties by base order: with 5 A and 5 T reads over a
        // reference C, A is chosen. With no alt read chosen stays -1, and alt and alt_f1r2 keep
        // their values.
        if (base_count[b] > best) {
            best = base_count[b];
            chosen = b;
        }
    }
    alt_count = best;
    if (chosen >= 0) {
        alt = bases[chosen];
        alt_f1r2 = f1r2_count[chosen];
    }
    depth = base_count[0] + base_count[1] + base_count[2] + base_count[3];
}

// Indels may reach depth times the ratio: at depth 50 and ratio 0.5, 25 still pass.
bool SiteStats::isEligible(int minMedianMapQual, float maxIndelRatio) const {
    return depth > 0 && (float)depth * maxIndelRatio >= (float)indel_count && median_map_qual >= minMedianMapQual;
}

bool canonicalizeSite(SiteStats& site) {
    // strnlen bounds the read at three bytes, as the context may lack a terminator.
    const std::string context(site.context, strnlen(site.context, 3));
    const std::map<std::string, std::string>& canonicalOf = canonicalContextOf();
    auto it = canonicalOf.find(context);
    if (it == canonicalOf.end()) return false;
    if (it->second != context) {
        memcpy(site.context, it->second.data(), 3);
        site.alt = complementBase(site.alt);
        // F1R2 reads become F2R1 on the other strand: 4 of 5 alt reads turn into 1 of 5.
        // base_count and f1r2_count are not flipped, so summarize must not run after this.
        site.alt_f1r2 = site.alt_count - site.alt_f1r2;
        site.ref_f1r2 = site.ref_count - site.ref_f1r2;
    }
    return true;
}
