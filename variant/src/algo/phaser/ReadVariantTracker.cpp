/*
 * Keeps the rolling window of the phaser's walk and finds single-base candidates from per-position
 * counts. LociCounts is reset for a window, fed reads with addRead and then queried with
 * candidate. Its arrays are indexed by distance from the window's begin, and ref has to start at
 * that same position.
 */
#include "algo/phaser/ReadVariantTracker.h"

#include <algorithm>

#include "algo/phaser/PhaseBlock.h"
#include "readdata/Read.h"

namespace PHASER {

void ReadVariantTracker::reset(Locus start) {
    depth.clear();
    events.clear();
    readSpans.clear();
    start_ = start;
}

void ReadVariantTracker::trim(Locus newStart) {
    if (newStart <= start_) return;
    // depth is indexed by distance from start_, so both have to move together: going from 100 to
    // 130 drops 30 entries. Spans are tested at the front only, so a short one behind a longer one
    // stays until that one goes.
    depth.pop_front(size_t(newStart - start_));
    while (!events.empty() && events.front().pos < newStart) events.pop_front();
    while (!readSpans.empty() && Locus(readSpans.front().end) <= newStart) readSpans.pop_front();
    start_ = newStart;
}

void LociCounts::reset(Locus begin, Locus end) {
    begin_ = begin;
    end_ = end;
    n_ = end > begin ? size_t(end - begin) : 0;
    for (std::vector<int32_t>* v : {&coverage_, &qualDepth_, &mismatch_, &indel_}) v->assign(n_, 0);
    bases_.assign(4 * n_, 0);
}

void LociCounts::addRead(const Read* read, const char* ref) {
    const Locus b = std::max(read->pos, begin_), e = std::min(read->end, end_);
    for (Locus p = b; p < e; ++p) ++coverage_[p - begin_];
    const char* seq = read->getBases();
    const uint8_t* quals = read->getQuals();
    Read::AlignIter it;
    read->initAlignIter(it, begin_, end_, Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP);
    while (read->nextAlignIter(it)) {
        if (it.type == Read::SNP) {
            PHASER_ASSERT(int(it.qend - it.qbeg) == int(it.rend - it.rbeg));
            int q = it.qbeg;
            for (Locus p = it.rbeg; p < it.rend; ++p, ++q) {
                // A read without qualities has all its aligned bases counted.
                if (quals && quals[q] < kMinBaseQual) continue;
                const size_t i = p - begin_;
                ++qualDepth_[i];
                const uint8_t sym = baseSymbol[uint8_t(seq[q])];
                if (sym < 4) ++bases_[4 * i + sym];
                if (seq[q] != ref[i]) ++mismatch_[i];
            }
        } else if (it.type == Read::DEL) {
            for (Locus p = it.rbeg; p < it.rend; ++p) ++indel_[p - begin_];
        }
    }
}

bool LociCounts::candidate(size_t i, const char* ref, char& refLetter, std::vector<char>& alts) const {
    const int32_t d = qualDepth_[i];
    if (d < 10) return false;
    // At depth 20 the limits are 3 and 17, so 12 A and 8 G over reference A pass with G as the
    // alternate, while 18 A and 2 G fail.
    const double t = 0.15 * d, h = 0.85 * d;
    if (indel_[i] > t || mismatch_[i] < t) return false;
    const int32_t* c = &bases_[4 * i];
    for (int s = 0; s < 4; ++s)
        if (c[s] >= h) return false;
    uint8_t r = baseSymbol[uint8_t(ref[i])];
    if (r > 3) r = 0;
    alts.clear();
    for (int s = 0; s < 4; ++s)
        if (s != r && c[s] >= t) alts.push_back(kSymbolLetters[s]);
    refLetter = kSymbolLetters[r];
    return !alts.empty();
}

}  // namespace PHASER
