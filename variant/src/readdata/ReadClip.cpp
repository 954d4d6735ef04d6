/*
 * Cuts reads down to the part that lies in a window, serves that part's bases and qualities with
 * padding and caps, and links the clips of overlapping mates. The makers fill a vector and sort it
 * by clipLess; padding and linking then write into the clips, and the getters act on what they
 * find there. A link is a raw pointer from clip to clip, so a vector of linked clips must not be
 * resized or reordered while the links are in use. The extract functions splice pairs from one
 * list of reads to another.
 */
#include "readdata/ReadClip.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "readdata/Read.h"
#include "readdata/ReadNameSlots.h"

// A mate does not matter here, since caps touch qualities alone. With soff 5, eoff 8, headPad 2
// and tailPad 1, buf receives ZZ, three bases and Z, so it needs 6 bytes.
const uint8_t* ReadClip::getBases(uint8_t* buf) const {
    const uint8_t* b = (const uint8_t*)read->getBases();
    if (!headPad && !tailPad) return b + soff;
    memset(buf, 'Z', headPad);
    memcpy(buf + headPad, b + soff, eoff - soff);
    memset(buf + headPad + (eoff - soff), 'Z', tailPad);
    return buf;
}

const uint8_t* ReadClip::getQuals(uint8_t* buf) const {
    const uint8_t* q = read->getQuals();
    if (!headPad && !tailPad && !mate) return q + soff;
    memset(buf, 127, headPad);
    uint8_t* p = buf + headPad;
    if (mate) {
        for (int k = soff; k < eoff; ++k) *p++ = read->clipGetQual(*this, k);
    } else {
        memcpy(p, q + soff, eoff - soff);
        p += eoff - soff;
    }
    memset(p, 127, tailPad);
    return buf;
}

const uint8_t* ReadClip::indelQuals(uint8_t* buf, bool bi) const {
    const char* t = bi ? read->getBI() : read->getBD();
    int n = eoff - soff;
    // The cap is stored 33 higher in a byte: 221 becomes 254, while the default 255 would wrap to
    // 32. Values above 221 therefore mean no cap.
    bool capped = mate && indelCap <= 221;
    if (t && !headPad && !tailPad && !capped) return (const uint8_t*)t + soff;
    if (headPad) {
        memset(buf, 160, headPad);
        // Pad bytes get 160 except the one touching the clip, which gets 39: a headPad of 3 gives
        // 160, 160, 39, and the tail mirrors it.
        buf[headPad - 1] = 39;
    }
    uint8_t* p = buf + headPad;
    if (t) memcpy(p, t + soff, n);
    else memset(p, 'N', n);
    if (capped) {
        uint8_t cap = (uint8_t)(indelCap + 33);
        // The overlap is held in read offsets but p starts at soff, hence the shift: with soff 10,
        // ovlOff 15 and ovlLen 5, entries 5 to 9 are capped. An empty intersection skips the loop.
        int lo = std::max(ovlOff, soff), hi = std::min(ovlOff + ovlLen, eoff);
        for (int k = lo; k < hi; ++k)
            if (p[k - soff] > cap) p[k - soff] = cap;
    }
    if (tailPad) {
        memset(p + n, 160, tailPad);
        p[n] = 39;
    }
    return buf;
}

const uint8_t* ReadClip::getBI(uint8_t* buf) const { return indelQuals(buf, true); }
const uint8_t* ReadClip::getBD(uint8_t* buf) const { return indelQuals(buf, false); }

int compareReads(const Read* a, const Read* b) {
    int ra = (a->flag & 0x10) != 0, rb = (b->flag & 0x10) != 0;
    if (ra != rb) return ra - rb;
    int c = strcmp(a->name, b->name);
    if (c) return c < 0 ? -1 : 1;
    if (a->flag != b->flag) return a->flag < b->flag ? -1 : 1;
    if (a->mapq != b->mapq) return a->mapq < b->mapq ? -1 : 1;
    // The unsigned cast makes a mate contig of -1 the largest value, so such reads sort last at
    // this step.
    if (a->mtid != b->mtid) return (uint32_t)a->mtid < (uint32_t)b->mtid ? -1 : 1;
    if (a->mpos != b->mpos) return a->mpos < b->mpos ? -1 : 1;
    if (a->isize != b->isize) return a->isize < b->isize ? -1 : 1;
    return 0;
}

bool clipLess(const ReadClip& a, const ReadClip& b) {
    if (a.sloc != b.sloc) return a.sloc < b.sloc;
    return compareReads(a.read, b.read) < 0;
}

void makeReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, uint32_t flags) {
    clips.clear();
    clips.reserve(reads.size());
    for (Read* r : reads) {
        if (!r->ncigar || (r->flag & 0x4) || r->len <= 0) continue;
        // Flag value 1 confines the clip to the aligned span; without it the soft-clipped ends
        // count as well.
        bool soft = !(flags & 1);
        int64_t lo = soft ? (int64_t)r->getSoftStart() : (int64_t)r->pos;
        int64_t hi = soft ? (int64_t)r->getSoftEnd() : (int64_t)r->end;
        int64_t wb = std::max<int64_t>(beg, lo), we = std::min<int64_t>(end, hi);
        if (flags & 2) r->fragmentClip(wb, we, 0);
        if (wb >= we) continue;
        int s, e;
        r->refToOffsets(wb, we, soft, s, e);
        // Only the ends are trimmed: with minQual 10, qualities 5 20 3 30 8 keep 20 3 30. A read
        // with nothing left makes no clip.
        const uint8_t* q = r->getQuals();
        while (s < e && q[s] < minQual) ++s;
        while (e > s && q[e - 1] < minQual) --e;
        if (s >= e) continue;
        ReadClip c;
        c.read = r;
        c.soff = s;
        c.eoff = e;
        int64_t sl = r->offsetToRef(s);
        int64_t el = r->offsetToRef(e - 1);
        // an inserted last base ends where the next aligned base starts
        if (r->offsetToRef(e - 1) != r->offsetToRef(e) || e == r->len) ++el;
        c.sloc = (Locus)std::max<int64_t>(sl, 0);
        c.eloc = (Locus)std::max<int64_t>(el, c.sloc);
        c.start = r->pos;
        c.end = r->end;
        clips.push_back(c);
    }
    std::sort(clips.begin(), clips.end(), clipLess);
}

void makeReadClipsWithMates(Locus beg, Locus end, const std::list<Read*>& reads,
                            std::vector<ReadClip>& clips, std::vector<int>& mateIndex) {
    clips.clear();
    ReadClip c;
    for (Read* r : reads)
        if (r->getClip(beg, end, c)) clips.push_back(c);
    std::sort(clips.begin(), clips.end(), clipLess);
    // Indexes are taken only after the sort, which moves the clips; -1 stays for a clip without a
    // partner.
    mateIndex.assign(clips.size(), -1);
    std::unordered_map<std::string_view, int> first;
    first.reserve(clips.size());
    for (int i = 0; i < (int)clips.size(); ++i) {
        auto ins = first.emplace(std::string_view(clips[i].read->name), i);
        if (!ins.second) {
            int f = ins.first->second;
            mateIndex[i] = f;
            mateIndex[f] = i;
        }
    }
}

void padReadClips(Locus start, Locus end, std::vector<ReadClip>& clips, int minExtra, int maxPad) {
    if (maxPad > 255) maxPad = 255;
    for (ReadClip& c : clips) {
        if (c.mate) continue;
        // With minExtra 5 and maxPad 10, soff 12 gives a headPad of 10 and soff 3 gives none. A
        // pad never exceeds the bases the read has on that side.
        if (c.sloc == start && c.soff >= minExtra) c.headPad = (uint8_t)std::min(c.soff, maxPad);
        int after = c.read->len - c.eoff;
        if (c.eloc == end && after >= minExtra) c.tailPad = (uint8_t)std::min(after, maxPad);
    }
}

bool linkClipPair(ReadClip& a, ReadClip& b, int agreeCap, int disagreeCap, int indelCap) {
    Locus ob = std::max(a.sloc, b.sloc), oe = std::min(a.eloc, b.eloc);
    if (ob >= oe) return false;
    for (ReadClip* c : {&a, &b}) {
        int s, e;
        c->read->refToOffsets(ob, oe, false, s, e);
        s = std::max(s, c->soff);
        e = std::min(e, c->eoff);
        c->ovlOff = s;
        // A deletion across the overlap can leave no bases, so the length is held at 0 rather than
        // negative; the pair is linked all the same.
        c->ovlLen = e > s ? e - s : 0;
        c->agreeCap = (uint8_t)agreeCap;
        c->disagreeCap = (uint8_t)disagreeCap;
        c->indelCap = (uint8_t)indelCap;
    }
    a.mate = &b;
    b.mate = &a;
    return true;
}

void linkMateClips(std::vector<ReadClip>& clips, uint8_t agreeCap, uint8_t disagreeCap, uint8_t indelCap) {
    // Candidates sorted by name, then place: the clips of one name pair up
    // in place order, first with second, third with fourth. A buffer kept per
    // thread instead of a name table: nothing is allocated per clip.
    static thread_local std::vector<int> order;
    order.clear();
    for (int i = 0; i < (int)clips.size(); ++i) {
        const Read* r = clips[i].read;
        // Secondary and supplementary records are no mate of anything: taken
        // along, they would pair with one mate in place of the other.
        if ((r->flag & 0x1) && !(r->flag & 0x900) && r->mpos >= 0 && (Locus)r->mpos < clips[i].eloc)
            order.push_back(i);
    }
    auto name = [&clips](int i) { return clips[size_t(i)].read->name; };
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = strcmp(name(a), name(b));
        // Equal names fall back on the index, which is place order only if the caller passes clips
        // sorted by clipLess.
        return c ? c < 0 : a < b;
    });
    for (size_t j = 0; j + 1 < order.size();) {
        if (strcmp(name(order[j]), name(order[j + 1])) != 0) {
            ++j;
            continue;
        }
        linkClipPair(clips[size_t(order[j])], clips[size_t(order[j + 1])], agreeCap, disagreeCap, indelCap);
        j += 2;
    }
}

void linkOverlappingMateClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                              std::vector<ReadClip>& mateClips, int agreeCap, int disagreeCap,
                              int indelCap) {
    mateClips.clear();
    // At most one clip is added per pair of reads, so this capacity is enough and push_back never
    // moves clips that mates already point to.
    mateClips.reserve(reads.size());
    std::unordered_map<const Read*, int> clipOf;
    clipOf.reserve(clips.size());
    for (int i = 0; i < (int)clips.size(); ++i) clipOf.emplace(clips[i].read, i);
    std::unordered_map<std::string_view, Read*> seen;
    seen.reserve(reads.size());
    auto clipFor = [&](Read* r) -> ReadClip* {
        auto it = clipOf.find(r);
        if (it != clipOf.end()) return &clips[it->second];
        return nullptr;
    };
    for (Read* r : reads) {
        if (!(r->flag & 0x1)) continue;
        auto ins = seen.emplace(std::string_view(r->name), r);
        if (ins.second) continue;
        Read* m = ins.first->second;
        seen.erase(ins.first);
        if (m->end <= r->pos && r->end <= m->pos) continue;
        ReadClip* a = clipFor(m);
        ReadClip* b = clipFor(r);
        if (!a && !b) continue;
        ReadClip tmp;
        if (!a) {
            if (!m->getClip(m->pos, m->end, tmp)) continue;
            mateClips.push_back(tmp);
            a = &mateClips.back();
        } else if (!b) {
            if (!r->getClip(r->pos, r->end, tmp)) continue;
            mateClips.push_back(tmp);
            b = &mateClips.back();
        }
        if (a->mate || b->mate) continue;
        linkClipPair(*a, *b, agreeCap, disagreeCap, indelCap);
    }
}

namespace {

// Walks in; accept(read) says whether it takes part, pairs(earlier, later)
// whether two reads of one name go out together; otherwise the later one
// replaces the earlier when replace is set.
template <typename Accept, typename Pairs>
void extractPairs(std::list<Read*>& in, std::list<Read*>& out, Accept accept, Pairs pairs, bool replace) {
    // One table per thread, kept from call to call: these passes run once per
    // step over every read, and a node per read would be allocated each time.
    thread_local ReadNameSlots<std::list<Read*>::iterator> seen;
    seen.reset(in.size());
    for (auto it = in.begin(); it != in.end();) {
        // The walk advances before any splice, since cur may move to out and would then lead the
        // loop into that list.
        auto cur = it++;
        Read* r = *cur;
        if (!accept(r)) continue;
        bool inserted = false;
        const size_t slot = seen.insert(r->name, cur, inserted);
        if (inserted) continue;
        auto prev = seen.value(slot);
        if (pairs(*prev, r)) {
            // Splicing moves the nodes themselves, so the iterators stay valid; the earlier read
            // goes out first.
            out.splice(out.end(), in, prev);
            out.splice(out.end(), in, cur);
            seen.erase(slot);
        } else if (replace) {
            // The earlier read stays in the input list and the later one waits in its place. Under
            // extractOverlappingPairs, reads of one name at [100,150), [300,350) and [340,390)
            // fail first (150 > 300), then the last two go out (350 > 340).
            seen.value(slot) = cur;
        }
    }
}

} // namespace

void extractOverlappingMates(std::list<Read*>& in, std::list<Read*>& out) {
    extractPairs(in, out, [](Read* r) { return r->mpos >= 0 && (Locus)r->mpos < r->end; },
                 [](Read*, Read*) { return true; }, false);
}

void extractOverlappingPairs(std::list<Read*>& in, std::list<Read*>& out) {
    // Only the earlier read's end is tested against the later one's start, so a hit means overlap
    // when the list runs in position order.
    extractPairs(in, out, [](Read* r) { return (r->flag & 0x1) != 0; },
                 [](Read* a, Read* b) { return a->end > b->pos; }, true);
}

void extractMatePairs(std::list<Read*>& in, std::list<Read*>& out, uint32_t mask) {
    // One read with a mask bit set is passed over, so its mate finds no partner in it; overlap
    // plays no part here.
    extractPairs(in, out, [mask](Read* r) { return (r->flag & 0x1) && !(r->extendedFlag() & mask); },
                 [](Read*, Read*) { return true; }, false);
}
