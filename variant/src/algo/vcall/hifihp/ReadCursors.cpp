#include "algo/vcall/hifihp/ReadCursors.h"

#include <algorithm>
#include <functional>

#include "readdata/ReadCache.h"

namespace {

bool byAddress(const ReadCursors::Cursor& a, const ReadCursors::Cursor& b)
{
    return std::less<const Read*>()(a.read, b.read);
}

}  // namespace

void ReadCursors::countNoise(const char* w, Locus ws, Locus we, const Cursor& c, std::vector<int32_t>& noise)
{
    const Read* r = c.read;
    const char* bases = r->getBases();
    Read::AlignIter it = c.at;
    while (r->nextAlignIter(it)) {
        if (it.type == Read::SNP) {
            for (Locus k = it.rbeg; k < it.rend; ++k)
                if (bases[it.qbeg + (k - it.rbeg)] != w[k - ws]) ++noise[k - ws];
        } else if (it.type == Read::INS) {
            if (it.rbeg < we) ++noise[it.rbeg - ws];
        } else {
            for (Locus k = it.rbeg; k < it.rend; ++k) ++noise[k - ws];
        }
    }
}

bool ReadCursors::measureRepeat(const char* w, Locus ws, Locus i, Locus e, int u, const std::vector<int32_t>& noise,
                                Cursor& c, int64_t& delta, int& lo, int& hi)
{
    const Read* r = c.read;
    const char* bases = r->getBases();
    const char* unit = w + (i - ws);
    // Sites come in order: the cursor moves on and never back.
    r->initAlignIter(c.at, c.at, i, e, kWalkMask);
    Read::AlignIter it = c.at;
    delta = 0;
    lo = r->len;
    hi = 0;
    bool ok = true;
    while (ok && r->nextAlignIter(it)) {
        if (it.type == Read::SNP) {
            for (Locus k = it.rbeg; ok && k < it.rend; ++k)
                ok = bases[it.qbeg + (k - it.rbeg)] == w[k - ws] || noise[k - ws] <= 1;
        } else if (it.type == Read::INS) {
            const int len = it.qend - it.qbeg;
            if (it.rbeg == e) continue;
            if (it.rbeg == i) {
                ok = len % u == 0;
                for (int k = 0; ok && k < len; ++k) ok = bases[it.qbeg + k] == unit[k % u];
            } else {
                ok = len < u && noise[it.rbeg - ws] <= 1;
            }
            delta += len;
        } else {
            const Locus len = it.rend - it.rbeg;
            // A deletion that goes on past the repeat's end says nothing
            // of the repeat's length.
            if (it.rend == e && it.nextType == Read::DEL) ok = false;
            if (it.rbeg == i) {
                if (it.prevType == Read::DEL) ok = false;
            } else {
                if (len >= Locus(u)) ok = false;
                for (Locus k = it.rbeg; ok && k < it.rend; ++k) ok = noise[k - ws] <= 1;
            }
            delta -= len;
        }
        lo = std::min(lo, it.qbeg);
        hi = std::max(hi, it.qend);
    }
    return ok;
}

const std::vector<ReadCursors::Cursor>& ReadCursors::track(const ReadCache& cache, const std::list<Read*>& reads,
                                                           Locus ws, Locus we, int mask)
{
    // The cache refills freed reads only with reads that end later, and a
    // cleared cache changes its generation: a read at a known address with
    // the same start, end and CIGAR is the one the cursor was made for.
    const uint64_t gen = cache.generation();
    if (gen != generation_) {
        last_.clear();
        generation_ = gen;
    }
    cursors_.clear();
    for (const Read* r : reads) {
        Cursor c{r, Read::AlignIter(), r->pos, r->end, r->cigar, r->ncigar};
        auto it = std::lower_bound(last_.begin(), last_.end(), c, byAddress);
        if (it != last_.end() && it->read == r && it->pos == r->pos && it->end == r->end && it->cigar == r->cigar &&
            it->ncigar == r->ncigar)
            r->initAlignIter(c.at, it->at, ws, we, mask);
        else
            r->initAlignIter(c.at, ws, we, mask);
        r->initAlignIter(c.at, c.at, ws, we, mask);
        cursors_.push_back(c);
    }
    last_ = cursors_;
    std::sort(last_.begin(), last_.end(), byAddress);
    return cursors_;
}
