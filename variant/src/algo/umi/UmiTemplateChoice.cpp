/*
 * Picks a template read pair by comparing alignments. Each candidate's CIGAR operations become a
 * sorted key list, and the candidates with the lowest combined score of clipping and distance to
 * the others are the medoids. Overlapping pairs are judged as units with both mates in one
 * signature; if there are none, first and second mates are chosen separately. Base quality sums
 * help to decide among medoids. Work buffers are thread-local and reused, so they are reset at the
 * start of each use.
 */
#include "algo/umi/UmiTemplateChoice.h"

#include <algorithm>
#include <climits>

#include "algo/assembler/Cigar.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/BAMRead.h"

namespace {

// Bounds the pairwise work: 200 candidates need a table of 40000 distances.
constexpr int kMaxCandidates = 200;

int64_t qualSum(const Read* r) {
    int64_t s = 0;
    // A null read or one without qualities sums to 0, so callers need no test of their own.
    const uint8_t* q = r ? r->getQuals() : nullptr;
    if (q)
        for (int i = 0; i < r->len; ++i) s += q[i];
    return s;
}

// Size of the intersection of two ascending key lists by merging.
int commonKeys(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    // Both lists must be ascending without duplicates, as add_alignment_signature() builds them.
    int n = 0;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j)
            ++i;
        else if (*j < *i)
            ++j;
        else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

// The first n signatures emptied, their buffers kept: the list only grows.
void resetSignatures(std::vector<AlignmentSignature>& sigs, size_t n) {
    // Entries past n may be left over from an earlier call, which is why the count is passed along
    // with the list.
    if (sigs.size() < n) sigs.resize(n);
    for (size_t i = 0; i < n; ++i) sigs[i].reset();
}

}  // namespace

void AlignmentSignature::reset() {
    keys.clear();
    fwdHeadClip = revTailClip = leadClips = trailClips = distanceSum = 0;
}

// Adds to what the signature already holds, so calling it for both mates describes the pair; reset
// it before a new candidate.
void add_alignment_signature(const Read& read, AlignmentSignature& sig) {
    int64_t r = read.pos;
    for (int i = 0; i < read.ncigar; ++i) {
        const uint32_t w = read.cigar[i];
        const int op = (int)(w & 0xf);
        const int64_t n = w >> 4;
        if (op == BAM_CHARD_CLIP) continue;
        // Holds the start in the low 32 bits and the length above them. The sign separates
        // insertions and soft clips (positive) from the rest: 50M at 100 is stored as -(100 + (50
        // << 32)).
        const int64_t key = r + (n << 32);
        const int64_t k = op == BAM_CINS || op == BAM_CSOFT_CLIP ? key : -key;
        // Inserting at the lower bound keeps the list sorted and unique; an operation that both
        // mates share counts once.
        auto at = std::lower_bound(sig.keys.begin(), sig.keys.end(), k);
        if (at == sig.keys.end() || *at != k) sig.keys.insert(at, k);
        if (consumesRef((uint32_t)op)) r += n;
    }
    int head, tail;
    read.getSoftClips(head, tail);
    sig.leadClips += head;
    sig.trailClips += tail;
    const bool reverse = (read.flag & BAM_FREVERSE) != 0;
    // These are marks, not counts: they become 1 when a forward read is clipped at its head or a
    // reverse read at its tail.
    if (!reverse && head) sig.fwdHeadClip = 1;
    if (reverse && tail) sig.revTailClip = 1;
}

int select_medoid_signatures(std::vector<AlignmentSignature>& sigs, std::vector<int>& medoids, size_t count) {
    const size_t all = std::min(count, sigs.size());
    if (all == 0) return 1;
    bool anyKey = false;
    for (size_t i = 0; i < all; ++i) anyKey = anyKey || !sigs[i].keys.empty();
    // Nothing to compare: all candidates become medoids, without the cap, and the result 1 reports
    // it.
    if (!anyKey) {
        for (int i = 0; i < (int)all; ++i) medoids.push_back(i);
        return 1;
    }
    // Candidates beyond the cap are neither compared nor chosen.
    const int n = std::min((int)all, kMaxCandidates);
    static thread_local std::vector<int> d;
    d.assign((size_t)n * n, 0);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < j; ++k) {
            // The distance is the number of keys found in only one of the two: lists of 3 and 4
            // keys sharing 2 give 3 + 4 - 2 * 2 = 3.
            const int v = (int)sigs[(size_t)j].keys.size() + (int)sigs[(size_t)k].keys.size() -
                          2 * commonKeys(sigs[(size_t)j].keys, sigs[(size_t)k].keys);
            d[(size_t)j * n + k] = d[(size_t)k * n + j] = v;
        }
    int64_t best = INT64_MAX;
    static thread_local std::vector<int64_t> keys;
    keys.resize((size_t)n);
    for (int j = 0; j < n; ++j) {
        AlignmentSignature& s = sigs[(size_t)j];
        int sum = 0;
        for (int k = 0; k < n; ++k) sum += d[(size_t)j * n + k];
        s.distanceSum = sum;
        // Packs the criteria so that one comparison ranks them: clip marks first, then distance
        // sum, clipped bases and key count. The order holds while the clipped bases and the key
        // count each stay below 4096.
        const int64_t key = ((int64_t)(s.fwdHeadClip + s.revTailClip) << 48) + ((int64_t)sum << 24) +
                            ((int64_t)(s.leadClips + s.trailClips) << 12) + (int64_t)s.keys.size();
        keys[(size_t)j] = key;
        best = std::min(best, key);
    }
    // Ties are all kept, in ascending order, which the binary search in choose_template_pair()
    // relies on.
    for (int j = 0; j < n; ++j)
        if (keys[(size_t)j] == best) medoids.push_back(j);
    return 0;
}

std::pair<BAMRead*, BAMRead*> choose_template_pair(const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, int& N,
                                                   int& flag) {
    static thread_local std::vector<const std::pair<BAMRead*, BAMRead*>*> over;
    static thread_local std::vector<AlignmentSignature> sigs;
    over.clear();
    for (const auto& p : pairs)
        if (p.first && p.second && reads_overlap(p.first, p.second, true)) over.push_back(&p);
    N = (int)over.size();
    flag = 0;
    static thread_local std::vector<int> medoids;
    medoids.clear();
    if (N > 0) {
        resetSignatures(sigs, over.size());
        for (size_t i = 0; i < over.size(); ++i) {
            add_alignment_signature(*over[i]->first, sigs[i]);
            add_alignment_signature(*over[i]->second, sigs[i]);
        }
        const int r = select_medoid_signatures(sigs, medoids, over.size());
        // Set only if every given pair overlaps and none of them has a key.
        if (r == 1 && over.size() == pairs.size()) flag = 1;
        uint32_t bestOverlap = 0;
        int64_t bestQual = INT64_MIN;
        size_t c = 0;
        for (size_t i = 0; i < over.size(); ++i) {
            if (!std::binary_search(medoids.begin(), medoids.end(), (int)i)) continue;
            const Read* a = over[i]->first;
            const Read* b = over[i]->second;
            const uint32_t overlap = std::min(a->end, b->end) - std::max(a->pos, b->pos);
            if (overlap < bestOverlap) continue;
            bestOverlap = overlap;
            const int64_t q = qualSum(a) + qualSum(b);
            if (q > bestQual) {
                c = i;
                bestQual = q;
            }
        }
        return *over[c];
    }
    // No pair overlaps, so each mate is chosen on its own and the two results may come from
    // different pairs.
    BAMRead* chosen[2] = {nullptr, nullptr};
    int ones = 0;
    for (int pass = 0; pass < 2; ++pass) {
        resetSignatures(sigs, pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            const BAMRead* r = pass == 0 ? pairs[i].first : pairs[i].second;
            // A missing mate keeps an empty signature, so that indexes still match pairs.
            if (r) add_alignment_signature(*r, sigs[i]);
        }
        medoids.clear();
        ones += select_medoid_signatures(sigs, medoids, pairs.size());
        int64_t bestQual = INT64_MIN;
        for (int i : medoids) {
            BAMRead* r = pass == 0 ? pairs[(size_t)i].first : pairs[(size_t)i].second;
            const int64_t q = qualSum(r);
            // A medoid can be a missing mate; it is passed over, and the side stays null if no
            // medoid has a read.
            if (r && q > bestQual) {
                bestQual = q;
                chosen[pass] = r;
            }
        }
    }
    // Both passes must have found no keys at all.
    flag = ones == 2 ? 1 : 0;
    return {chosen[0], chosen[1]};
}
