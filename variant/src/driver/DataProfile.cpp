/*
 * Turns per-window byte counts into running sums, so that the weight of a span is one subtraction
 * and the length for a wanted weight is a binary search. fromIndexes() gathers the counts from the
 * inputs' BAM indexes and hands them to the constructor; weight() and lengthFor() then read the
 * sums through cumulative().
 */
#include "driver/DataProfile.h"

#include <algorithm>
#include <memory>

#include "readdata/BAMHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/ReadFileHeader.h"

DataProfile::DataProfile(int shift, const std::unordered_map<std::string, std::vector<uint64_t>>& windows)
    : shift_(shift) {
    // c[w] is the sum before window w: weights 5 and 3 give 0, 5, 8. The leading 0 keeps c.back()
    // valid for a contig without windows.
    for (const auto& kv : windows) {
        std::vector<double>& c = cum_[kv.first];
        c.assign(kv.second.size() + 1, 0.0);
        for (size_t w = 0; w < kv.second.size(); ++w) c[w + 1] = c[w] + (double)kv.second[w];
    }
}

double DataProfile::cumulative(const std::vector<double>& c, uint32_t pos) const {
    // With shift 14, position 20480 lies 4096 bases into window 1, so a quarter of that window is
    // added to c[1].
    const size_t w = pos >> shift_;
    if (w + 1 >= c.size()) return c.back();
    const double share = (double)(pos - ((uint32_t)w << shift_)) / (double)(1u << shift_);
    return c[w] + (c[w + 1] - c[w]) * share;
}

double DataProfile::weight(const char* contig, uint32_t begin, uint32_t end) const {
    auto it = cum_.find(contig);
    if (it == cum_.end() || end <= begin) return 0.0;
    return cumulative(it->second, end) - cumulative(it->second, begin);
}

uint32_t DataProfile::lengthFor(const char* contig, uint32_t begin, double w, uint32_t limit) const {
    auto it = cum_.find(contig);
    if (it == cum_.end() || limit == 0) return limit;
    const double want = cumulative(it->second, begin) + w;
    uint32_t lo = 1, hi = limit;
    // The end is summed in 64 bits, since begin + limit may not fit in 32. Past this test limit
    // itself is long enough, so the search has an answer.
    if (cumulative(it->second, (uint32_t)std::min<uint64_t>(0xffffffffu, (uint64_t)begin + limit)) < want) return limit;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cumulative(it->second, begin + mid) >= want) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

DataProfile* DataProfile::fromIndexes(const std::vector<BAMHandle*>& inputs, const ReadFileHeader& header) {
    const int shift = 14;  // the BAM index's linear windows
    const std::vector<Contig>& contigs = header.getContigs();
    if (inputs.empty() || inputs.size() != header.numInputs()) return nullptr;
    std::unordered_map<std::string, std::vector<uint64_t>> windows;
    for (const Contig& c : contigs) windows[c.name].assign(((uint64_t)c.length >> shift) + 1, 0);
    uint64_t total = 0;
    for (size_t s = 0; s < inputs.size(); ++s) {
        const BamIndex* index = inputs[s] ? dynamic_cast<const BamIndex*>(inputs[s]->index()) : nullptr;
        if (!index) return nullptr;
        for (size_t tid = 0; tid < contigs.size(); ++tid) {
            const int own = header.inputTid((int)s, (int)tid);
            if (own < 0 || own >= index->nRef()) continue;
            const BaiRef& ref = index->ref(own);
            std::vector<uint64_t>& out = windows[contigs[tid].name];
            // A window holds the bytes from its first record to the next
            // window's first record (the reference's end for the last).
            uint64_t next = ref.hasMeta ? ref.offEnd >> 16 : 0;
            // Going backwards, next is the start of the nearest later window that is set. Starts
            // 100, unset, 400 with end 900 give window 2 500 bytes and window 0 300.
            for (size_t w = ref.linear.size(); w-- > 0;) {
                if (ref.linear[w] == BaiRef::UNSET) continue;
                const uint64_t at = ref.linear[w] >> 16;
                if (next > at && w < out.size()) {
                    out[w] += next - at;
                    total += next - at;
                }
                next = at;
            }
        }
    }
    if (total == 0) return nullptr;
    size_t count = 0;
    for (const auto& kv : windows) count += kv.second.size();
    const uint64_t floor = std::max<uint64_t>(1, total / count / 100);
    for (auto& kv : windows)
        for (uint64_t& w : kv.second) w += floor;
    return new DataProfile(shift, windows);
}
