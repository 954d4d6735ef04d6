/*
 * Keeps the largest offset noted per file, contig and 1024-position window, under one mutex. note
 * rounds a start up to a window and lookup rounds it down, so an offset noted at 1500 goes to
 * window 2 and serves starts from 2048.
 */
#include "readdata/SeekHints.h"

#include <algorithm>
#include <memory>

namespace {

std::unique_ptr<SeekHints> gShared;

}  // namespace

SeekHints* SeekHints::shared() { return gShared.get(); }

void SeekHints::enable() {
    if (!gShared) gShared.reset(new SeekHints);
}

void SeekHints::disable() { gShared.reset(); }

void SeekHints::note(uint64_t file, int tid, uint32_t b, uint64_t voffset) {
    if (!file || tid < 0) return;
    // Held from b on, so from the first window that starts at or after b.
    const size_t w = ((uint64_t)b + (1u << SHIFT) - 1) >> SHIFT;
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint64_t>& v = windows_[{file, tid}];
    if (v.size() <= w) v.resize(w + 1, 0);
    v[w] = std::max(v[w], voffset);
}

uint64_t SeekHints::lookup(uint64_t file, int tid, uint32_t b) {
    if (!file || tid < 0) return 0;
    const size_t w = b >> SHIFT;
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find({file, tid});
    if (it == windows_.end()) return 0;
    const std::vector<uint64_t>& v = it->second;
    uint64_t best = 0;
    // An offset noted for an earlier window still holds here, and the largest of up to 17 windows
    // is the tightest.
    for (size_t k = 0; k <= LOOK_BACK && k <= w; ++k)
        if (w - k < v.size()) best = std::max(best, v[w - k]);
    return best;
}
