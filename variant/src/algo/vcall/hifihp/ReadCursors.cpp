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
