/*
 * Corrects UMIs by table lookup, so the work is done up front and a query costs one hash probe per
 * half. Selection picks the frequent barcodes from sorted counts and hands them to the map
 * builder, which fills the model through add(). Lookups only read the map, so it has to be filled
 * first; until then each text comes back unchanged.
 */
#include "algo/umi/BarcodeEccModelWithDesign.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "readdata/filters/EditDistance.h"

const char* BarcodeECCModelWithDesign::lookup(const char* text) const {
    auto it = map_.find(text);
    return it == map_.end() ? text : it->second;
}

// The result may point to text, to buffer or to a stored string, so callers must use the returned
// pointer and not assume buffer holds the answer.
const char* BarcodeECCModelWithDesign::lookupComposite(const char* text, char* buffer) const {
    const size_t n = strlen(text);
    memcpy(buffer, text, n + 1);
    bool corrected = false;
    // Corrects the half [from, to) of buffer in place (same length only).
    auto half = [&](size_t from, size_t to) {
        const char keep = buffer[to];
        buffer[to] = 0;
        const char* t = lookup(buffer + from);
        // A design barcode maps to its stored copy, a different pointer with equal text, so the
        // contents decide whether anything was corrected.
        if (t != buffer + from && strcmp(t, buffer + from) != 0) {
            memcpy(buffer + from, t, std::min(strlen(t), to - from));
            corrected = true;
        }
        buffer[to] = keep;
    };
    const char* d1 = strchr(text, '-');
    if (!d1) return lookup(text);
    const size_t a = (size_t)(d1 - text);
    half(0, a);
    const char* d2 = strchr(d1 + 1, '-');
    if (d2) half(a + 1, (size_t)(d2 - text));
    return corrected ? buffer : text;
}

const char* BarcodeECCModelWithDesign::add(const char* text, const char* design) {
    auto it = map_.find(text);
    if (it != map_.end()) {
        // Adding a known text again redirects it, so the last call wins; the map builder relies on
        // this.
        it->second = design ? design : it->first;
        return it->first;
    }
    // The map holds bare pointers and the builder reuses one string for its variants, so the key
    // must be a copy that lives as long as the model.
    const char* copy = store_.store(text, (int32_t)strlen(text) + 1);
    map_.emplace(copy, design ? design : copy);
    return copy;
}

bool build_design_map(BarcodeECCModelWithDesign& model, const std::vector<const char*>& barcodes) {
    if (barcodes.empty()) return false;
    const size_t L = strlen(barcodes[0]);
    int edMin = INT_MAX;
    for (size_t i = 0; i < barcodes.size(); ++i)
        for (size_t j = i + 1; j < barcodes.size(); ++j)
            if (strlen(barcodes[i]) == L && strlen(barcodes[j]) == L)
                edMin = std::min(edMin, hammingDistance(barcodes[i], barcodes[j], (int)L));
    fprintf(stderr, "ed_min = %d\n", edMin);
    // Returns before anything is added. A lone barcode leaves INT_MAX and passes; duplicates give
    // 0 and fail.
    if (edMin < 2) return false;
    std::string v;
    // Runs backwards so that earlier barcodes overwrite later ones: AA and CC both produce AC,
    // which ends up at whichever is listed first.
    for (size_t i = barcodes.size(); i-- > 0;) {
        const char* design = model.add(barcodes[i], nullptr);
        v = barcodes[i];
        for (size_t p = 0; p < L && p < v.size(); ++p) {
            const char orig = v[p];
            for (char c : {'A', 'C', 'G', 'T', 'N'}) {
                if (c == orig) continue;
                v[p] = c;
                model.add(v.c_str(), design);
            }
            v[p] = orig;
        }
    }
    return true;
}

bool select_design_barcodes(BarcodeECCModelWithDesign& model,
                            const std::vector<std::pair<int64_t, const char*>>& counted) {
    const size_t n = counted.size();
    if (n < 2) {
        // No jump to find: every barcode there is stands for itself.
        std::vector<const char*> all;
        for (const auto& c : counted) all.push_back(c.second);
        return build_design_map(model, all);
    }
    size_t k = 0;
    double best = 0;
    // Counts 1, 4, 100, 121 give ratios 2, 5 and 1.1, so k is 1 and the barcodes counted 100 and
    // 121 become the design. On a tie the lower jump stays.
    for (size_t i = 1; i < n; ++i) {
        const double r = std::sqrt((double)counted[i].first) / std::sqrt((double)counted[i - 1].first);
        if (r > best) {
            best = r;
            k = i - 1;
        }
    }
    fprintf(stderr, "k_min = %d cnt = %ld\n", (int)k, (long)counted[k].first);
    std::vector<const char*> design;
    for (size_t i = k + 1; i < n; ++i) design.push_back(counted[i].second);
    return build_design_map(model, design);
}
