#include "algo/vcall/PairHMMEngine.h"

#include <algorithm>

void PairHMM::Engine::initialize(int maxRead, int maxHap, int scratchBytes) {
    maxReadLength = maxRead;
    maxHaplotypeLength = maxHap;
    scratch.resize(scratchBytes > 0 ? (size_t)scratchBytes : 0);
}

uint8_t* PairHMM::Engine::sizeStorage(size_t bytes) {
    uint8_t* base;
    if (storageLease) {
        base = storageLease->reserve(bytes);
    } else {
        // Only grown: a smaller region then a larger one would clear the
        // same bytes again, and a reallocation need not copy what is set anew.
        if (storage.size() < bytes) {
            if (storage.capacity() < bytes) storage.clear();
            storage.resize(bytes);
        }
        base = storage.data();
    }
    const uintptr_t p = (uintptr_t)base;
    return base + ((16 - (p & 15)) & 15);
}

PairHMM::Engine::Split PairHMM::Engine::planSplit(int m, const uint8_t* B) {
    Split s{0, 0, 0};
    if (lastHaplotype) {
        const int fwd = std::min(m, forwardExtent);
        while (s.pre < fwd && B[s.pre] == lastHaplotype[s.pre]) ++s.pre;
        const int bwd = std::min(m, backwardExtent);
        const uint8_t* lastEnd = lastHaplotype + lastHaplotypeLength - 1;
        while (s.suf < bwd && B[m - 1 - s.suf] == lastEnd[-s.suf]) ++s.suf;
    }
    int backward;
    if (s.pre + s.suf < m) {
        // The forward side takes the larger half of the differing columns.
        s.f = s.pre + (m - s.pre - s.suf + 1) / 2;
        backward = m - s.f;
    } else {
        // Nothing differs: the column m - f lies within the shared suffix.
        s.f = s.pre;
        backward = s.suf;
    }
    lastHaplotype = B;
    lastHaplotypeLength = m;
    forwardExtent = s.f;
    backwardExtent = backward;
    return s;
}
