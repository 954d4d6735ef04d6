/*
 * Counts how many reads cover each locus of a shard and turns the counts into depth histograms,
 * rank histograms and tab-separated text lines. After init() prepares a shard, exec() handles a
 * step of loci: it fetches the reference and the cached reads, adds the reads to per-slot
 * counters, resolves overlapping mates if asked, and passes the counters to tallyLoci(). done()
 * then packs the shard's lines and statistics into a result. Plain depths take a fast path of
 * 32-bit arrays summed column by column, while printed base counts need seven counters per locus.
 * An engine gathers interval and gene sums privately and adds them to the shared stage when it is
 * destroyed or when its gene arena fills.
 */
#include "algo/metrics/CoverageMetricsEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/FileDescriptors.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

namespace {

// Counter slot of a read base: A C G T N D; other letters count as N.
struct BaseSlots {
    uint8_t slot[256];
    BaseSlots() {
        // Slot 4 is N, so a letter that the loop below does not set counts as N without a test at
        // the time of counting.
        for (int i = 0; i < 256; i++) slot[i] = 4;
        const char* letters = "ACGTND";
        for (int s = 0; s < 6; s++) {
            slot[(uint8_t)letters[s]] = (uint8_t)s;
            // In ASCII a lower-case letter lies 32 above its upper-case one, 'A' being 65 and 'a'
            // 97, so both cases share a slot.
            slot[(uint8_t)(letters[s] + 32)] = (uint8_t)s;
        }
    }
};
const BaseSlots& baseSlots() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static const BaseSlots table;
    return table;
}

// Writes the digits without a terminator and returns the position just past them. The digits come
// out last one first, so they pass through tmp and are copied in reverse; 20 digits hold the
// largest 64-bit value.
inline char* putUnsigned(char* p, uint64_t v) {
    char tmp[24];
    int n = 0;
    // The test comes after the body so that 0 still yields one digit.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
    return p;
}
inline char* putSigned(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        // Negating the smallest int64_t would overflow, so one is added before the negation and
        // again after it as unsigned: -5 becomes -(-4) + 1 = 5.
        return putUnsigned(p, (uint64_t)(-(v + 1)) + 1);
    }
    return putUnsigned(p, (uint64_t)v);
}

}  // namespace

namespace coverage_metrics {

// Decimal texts of 0..9999, four bytes each (padded), for depth cells: a
// copy and a length instead of a division per digit.
struct SmallNumbers {
    // There is no terminator: a number such as 1234 fills its four bytes, so a reader must go by
    // length.
    char text[10000][4];
    uint8_t length[10000];
    SmallNumbers() {
        for (int v = 0; v < 10000; v++) {
            char* end = putUnsigned(text[v], (uint64_t)v);
            length[v] = (uint8_t)(end - text[v]);
        }
    }
};

}  // namespace coverage_metrics

namespace {

using coverage_metrics::SmallNumbers;

const SmallNumbers& smallNumbers() {
    static const SmallNumbers table;
    return table;
}
// Writes up to four bytes past the number for small values: callers leave
// room for the longest number.
inline char* putDepth(char* p, int64_t v, const SmallNumbers& t) {
    // As unsigned, a negative value becomes huge, so one comparison sends both negative and large
    // values to putSigned.
    if ((uint64_t)v < 10000) {
        // The copy has a fixed size, which avoids a loop over the length. Bytes past the digits
        // are overwritten by whatever is written next, since the returned pointer counts the
        // digits alone.
        memcpy(p, t.text[v], 4);
        return p + t.length[v];
    }
    return putSigned(p, v);
}

// d[i] += 1 for each i < n whose quality q[i] lies in [lo, lo + span] or is
// 255 (no qualities recorded); lo and span are bytes.
inline void addPassing(int32_t* d, const uint8_t* q, size_t n, uint8_t lo, uint8_t span) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi8((char)lo), top = _mm_set1_epi8((char)span);
    const __m128i none = _mm_set1_epi8((char)0xff), one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(q + i));
        // The subtraction wraps, which turns the two-sided range test into one unsigned
        // comparison. With lo 20 and span 40, quality 30 gives 10 and passes, while quality 10
        // gives 246 and fails.
        const __m128i shifted = _mm_sub_epi8(v, low);
        // SSE2 has no unsigned byte comparison; the maximum of shifted and top equals top exactly
        // when shifted is not above it.
        const __m128i in = _mm_cmpeq_epi8(_mm_max_epu8(shifted, top), top);
        // A comparison yields 0xff for true; the mask reduces it to 1 so that it can be added as a
        // count.
        const __m128i pass = _mm_and_si128(_mm_or_si128(in, _mm_cmpeq_epi8(v, none)), one);
        // The sixteen flags are widened from bytes to 16 and then to 32 bits by interleaving with
        // zeros. The order is kept, so the four stores below cover d[i] to d[i + 15] in sequence.
        const __m128i lo16 = _mm_unpacklo_epi8(pass, zero), hi16 = _mm_unpackhi_epi8(pass, zero);
        __m128i* out = (__m128i*)(d + i);
        _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_unpacklo_epi16(lo16, zero)));
        _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_unpackhi_epi16(lo16, zero)));
        _mm_storeu_si128(out + 2, _mm_add_epi32(_mm_loadu_si128(out + 2), _mm_unpacklo_epi16(hi16, zero)));
        _mm_storeu_si128(out + 3, _mm_add_epi32(_mm_loadu_si128(out + 3), _mm_unpackhi_epi16(hi16, zero)));
    }
#endif
    // Takes the last n % 16 qualities, or the whole run in a build without SSE2, by the same
    // wrapping test.
    for (; i < n; i++) d[i] += (uint8_t)(q[i] - lo) <= span || q[i] == 255;
}

// True when every quality q[i], i < n (n >= 16), lies in [lo, lo + span].
inline bool allPassing(const uint8_t* q, size_t n, uint8_t lo, uint8_t span) {
#ifdef __SSE2__
    // Only the largest wrapped difference matters, so the loop keeps a running maximum and tests
    // it once at the end. A quality of 255 makes the answer false here, because the engine's range
    // ends at 254 at the latest; countSegment then falls back to addPassing, which does count it.
    const __m128i low = _mm_set1_epi8((char)lo);
    __m128i top = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) top = _mm_max_epu8(top, _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(q + i)), low));
    // The remainder is read as the last 16 bytes of the run, which needs n >= 16. Bytes seen twice
    // do no harm, as a maximum does not change when a value is repeated.
    if (i < n) top = _mm_max_epu8(top, _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(q + n - 16)), low));
    // Bytes above span make the maximum differ from span's.
    const __m128i limit = _mm_set1_epi8((char)span);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, limit), limit)) == 0xffff;
#else
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)(q[i] - lo) > span) return false;
    return true;
#endif
}

// True when each of the n letters is A, C, G or T (upper case).
inline bool allBases(const char* s, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'), t = _mm_set1_epi8('T');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(s + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, c)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, g), _mm_cmpeq_epi8(v, t)));
        // One bit per byte: 0xffff means that the sixteen letters were all hits. Lower-case
        // letters are no hits, in agreement with the letter tests of tallyLoci and tallyColumns.
        if (_mm_movemask_epi8(hit) != 0xffff) return false;
    }
#endif
    for (; i < n; i++)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

}  // namespace

// Calling the accessors builds both tables now; an engine constructed later merely takes their
// addresses.
void CoverageMetrics::Engine::prepareTables() {
    baseSlots();
    smallNumbers();
}


CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics* owner)
    : Algo::Engine(ctx, owner), stage(owner), slots(baseSlots().slot), numbers(&smallNumbers()) {
    // A read without qualities (255) has its bases counted.
    for (int q = 0; q < 256; q++) qualOk[q] = q == 255 || (q >= owner->minBaseQual && q <= owner->maxBaseQual);
    // The range is clipped to 0..254 because 255 stands for a missing quality: a range of 20 to
    // 300 gives low 20 and span 234. With an empty range qualLow and qualSpan keep their initial
    // values, and countSegment uses the vector tests only for qualSpan >= 0.
    const int32_t low = std::max(owner->minBaseQual, 0), high = std::min(owner->maxBaseQual, 254);
    if (low <= high) {
        qualLow = low;
        qualSpan = high - low;
    }
    averageTexts.resize(owner->partitions.size());
    groupCells.resize(owner->partitions.size());
    for (size_t p = 0; p < owner->partitions.size(); p++)
        groupCells[p].resize(owner->partitions[p].groupNames.size());
    // One group per partition, and the longest tail fits its slot.
    tailsApply = !owner->printBaseCounts && owner->partitions.size() <= 3;
    // A tail is the text after the position. It can be reused by total alone if every depth cell
    // on the line equals that total, which writeColumnLines checks line by line.
    for (const Partition& p : owner->partitions) tailsApply = tailsApply && p.groupNames.size() == 1;
    if (tailsApply) tails.resize(kTails);
    // putLocus copies 16 bytes of position whatever its length, so the bytes past the digits need
    // a defined value.
    memset(position, 0, sizeof position);
    // Dense mode keeps a single 32-bit depth per slot and locus, plus an array of depth changes
    // for whole runs. Printed base counts need the wider DepthCell instead, so just one of the two
    // sets of arrays is sized.
    dense = !owner->printBaseCounts;
    if (dense) {
        depths.resize(owner->keys.size());
        changes.resize(owner->keys.size());
        changed.assign(owner->keys.size(), 0);
    }
    else
        cells.resize(owner->keys.size());
}

CoverageMetrics::Engine::~Engine() {
    static TimerStats* const timers[kPhases] = {TimerStats::lookup("fetch_ref"), TimerStats::lookup("fetch"),
                                                TimerStats::lookup("find_overlaps"), TimerStats::lookup("doc")};
    for (int k = 0; k < kPhases; k++) phases[k].addTo(timers[k]);
    // On the engine's thread, as the others end: the sums and their
    // records' freeing stay off the close.
    if (summed) {
        // Held intervals wait for the table; a table that failed fails the
        // run at the merger or in close.
        if (!heldIntervals.empty() && stage->awaitGenes()) creditHeld();
        // Genes still in the arena go to the stage first; creditHeld may have added to them a
        // moment ago.
        handOverGenes();
        stage->takeEngineRanks(ranks);
        // Engines on different threads add to the same stage totals, so the lock is held for the
        // addition.
        std::lock_guard<std::mutex> lock(stage->engineTotalsMutex);
        stage->engineTotals.add(runTotals);
    }
    // done() resets fd when it closes the file, so a descriptor still open here belongs to a shard
    // that never got through done().
    if (fd >= 0) ::close(fd);
    if (ReadCache* cache = context->readCache) {
        cache->giveBack(reads);
    }
}

void CoverageMetrics::Engine::init() {
    Algo::Engine::init();
    // A record that came back from the merger keeps its shape and buffers.
    if (stats.partitions.size() == stage->partitions.size())
        stats.reset();
    else
        stage->shapeStats(stats);
    tempPath.clear();
    used = 0;
    writing = !stage->omitBaseOutput;
    // done() may have given the buffer away with its lines. One from the stage's spares is tried
    // before a new one is allocated, and the lock covers just the swap and the pop.
    if (writing && buffer.size() < kFirstBuffer) {
        std::lock_guard<std::mutex> lock(stage->spareMutex);
        if (!stage->spareBuffers.empty()) {
            buffer.swap(stage->spareBuffers.back());
            stage->spareBuffers.pop_back();
        }
    }
    // Also covers a spare that is smaller than the first size.
    if (writing && buffer.size() < kFirstBuffer) buffer.resize(kFirstBuffer);
}

// Gives the gathered gene sums to the stage and empties the arena. Arena pointers and block
// indices taken earlier are invalid afterwards, so blockOf starts the gene it is working on
// afresh.
void CoverageMetrics::Engine::handOverGenes() {
    if (touchedGenes.empty()) return;
    stage->addGeneSums(geneArena.get(), blocks, touchedGenes);
    // Only the entries in use are reset, which is cheaper than clearing an array as long as the
    // gene table.
    for (int32_t slot : touchedGenes) geneBlock[(size_t)slot] = -1;
    touchedGenes.clear();
    blocks.clear();
    // The arena is not cleared: blockOf zeroes each block as it hands it out.
    arenaUsed = 0;
}

void CoverageMetrics::Engine::prepareCredit(const CoverageStats& stats) {
    // The interval's counts once, in the blocks' group order: a short
    // interval fills a few bins, and each gene it meets takes the same adds.
    creditHeads.clear();
    creditAdds.clear();
    for (size_t p = 0; p < stats.partitions.size(); p++) {
        // Partitions with a negative entry get no heads. The heads pushed here must number
        // stage->geneGroups, since creditGenes reads that many.
        if (stage->leaderOnly[p] < 0) continue;
        for (const GroupDepth& gd : stats.partitions[p].groups) {
            const std::vector<int64_t>& c = gd.histogram.counts;
            const size_t first = creditAdds.size();
            // Empty bins are dropped but the original length is kept in the head: counts of 5, 0,
            // 2 give the adds (0, 5) and (2, 2) with length 3.
            for (size_t i = 0; i < c.size(); i++)
                if (c[i]) creditAdds.push_back(CreditAdd{(uint32_t)i, c[i]});
            creditHeads.push_back(
                CreditHead{gd.sum, c.empty() ? 0 : gd.histogram.n, (int64_t)c.size(), creditAdds.size() - first});
        }
    }
}

// Returns a zeroed or enlarged block for a gene, with room for need bins per group, and sets
// capacity to the room given. A block is two words for loci and depth, then for each group its
// sum, its n, its used length and its bins. May call handOverGenes, so a caller must not keep
// another block's pointer across this call.
int64_t* CoverageMetrics::Engine::blockOf(int32_t slot, size_t need, size_t& capacity) {
    const size_t groups = stage->geneGroups;
    int32_t b = geneBlock[(size_t)slot];
    // Room for the bins asked and a few more, grown by half, as the stage's
    // own blocks are.
    const size_t most = std::max<size_t>(1, (size_t)stage->bins.size());
    const size_t held = b >= 0 ? blocks[(size_t)b].capacity : 0;
    // A new gene that needs 10 bins gets 18, unless the stage has fewer bins. If it later needs
    // 20, it gets max(28, 27) = 28.
    capacity = std::min(most, std::max(need + 8, held + held / 2));
    // With two groups and a capacity of 18 this is 2 + 2 * (3 + 18) = 44 words.
    const size_t words = 2 + groups * (3 + capacity);
    if (arenaUsed + words > arenaWords || (b < 0 && touchedGenes.size() == kGenesHeld)) {
        // What the gene held so far goes over with the rest.
        handOverGenes();
        // The old block has been handed over and must not be copied as well, or its sums would
        // count twice. The gene goes on with an empty block, and the stage adds the two parts.
        b = -1;
    }
    int64_t* block = geneArena.get() + arenaUsed;
    // The arena comes from new without initialisation and is reused after a hand-over, so old
    // values may lie here.
    memset(block, 0, words * sizeof(int64_t));
    if (b >= 0) {
        const int64_t* from = geneArena.get() + blocks[(size_t)b].at;
        block[0] = from[0];
        block[1] = from[1];
        for (size_t k = 0; k < groups; k++) {
            const int64_t* g = geneGroup(from, held, k);
            // Only the three header words and the bins in use are copied; the rest of the new
            // block is zero already. The groups are copied one by one because their offsets depend
            // on the capacity.
            memcpy(geneGroup(block, capacity, k), g, (3 + (size_t)g[2]) * sizeof(int64_t));
        }
        // The old block stays in the arena as unused space until the next hand-over.
        blocks[(size_t)b] = GeneSumBlock{arenaUsed, capacity};
    } else {
        // geneBlock holds an index into both touchedGenes and blocks, so the two must grow
        // together.
        geneBlock[(size_t)slot] = (int32_t)touchedGenes.size();
        touchedGenes.push_back(slot);
        blocks.push_back(GeneSumBlock{arenaUsed, capacity});
    }
    arenaUsed += words;
    return block;
}

// Adds one interval's counts to each gene in slots. The heads come in group order and the adds of
// the groups follow each other, so the adds pointer advances by each head's count and starts again
// for the next gene.
void CoverageMetrics::Engine::creditGenes(const std::vector<int32_t>& slots, int64_t loci, int64_t depth,
                                          const CreditHead* heads, const CreditAdd* adds) {
    const size_t headCount = stage->geneGroups;
    if (geneBlock.empty()) {
        geneBlock.assign(stage->geneCounts.size(), -1);
        // Not written here: pages are touched as blocks reach them.
        const size_t most = std::max<size_t>(1, (size_t)stage->bins.size());
        // At least one block of the largest capacity must fit, otherwise blockOf could not place
        // it even in an empty arena.
        arenaWords = std::max(kGeneArenaWords, 2 + stage->geneGroups * (3 + most));
        geneArena.reset(new int64_t[arenaWords]);
    }
    size_t need = 0;
    // One capacity serves a whole block, so the longest histogram among the groups decides.
    for (size_t h = 0; h < headCount; h++) need = std::max(need, (size_t)heads[h].length);
    for (int32_t slot : slots) {
        const int32_t b = geneBlock[(size_t)slot];
        size_t capacity;
        int64_t* block;
        // The block is looked up anew for each gene, since blockOf on the previous one may have
        // emptied the arena.
        if (b >= 0 && blocks[(size_t)b].capacity >= need) {
            capacity = blocks[(size_t)b].capacity;
            block = geneArena.get() + blocks[(size_t)b].at;
        } else {
            block = blockOf(slot, need, capacity);
        }
        block[0] += loci;
        block[1] += depth;
        const CreditAdd* a = adds;
        for (size_t h = 0; h < headCount; h++) {
            int64_t* g = geneGroup(block, capacity, h);
            g[0] += heads[h].sum;
            g[1] += heads[h].n;
            // Keeps the longest length seen, which tells how many bins of the group are in use.
            if (heads[h].length > g[2]) g[2] = heads[h].length;
            for (size_t i = 0; i < heads[h].adds; i++) g[3 + a[i].bin] += a[i].count;
            a += heads[h].adds;
        }
    }
}

// Credits the intervals that done() set aside while their genes were unknown. Heads lie at a fixed
// stride of geneGroups per interval, while the adds vary in number and are found by a running
// offset.
void CoverageMetrics::Engine::creditHeld() {
    std::vector<int32_t> slots;
    const size_t headCount = stage->geneGroups;
    size_t add = 0;
    for (size_t i = 0; i < heldIntervals.size(); i++) {
        const HeldInterval& h = heldIntervals[i];
        slots.clear();
        stage->findIntervalGenes(h.contig, h.start, h.end, slots);
        creditGenes(slots, h.loci, h.depth, heldHeads.data() + i * headCount, heldAdds.data() + add);
        // Skipping this for an interval that meets no gene would shift the adds of the intervals
        // after it.
        add += h.adds;
    }
    heldIntervals.clear();
    heldHeads.clear();
    heldAdds.clear();
}

// At least doubles the buffer, up to kMaxBuffer, and tells whether need bytes now fit. On false
// the caller must flush instead. The written bytes are kept but may move, so pointers into the
// buffer have to be taken again.
bool CoverageMetrics::Engine::grow(size_t need) {
    if (buffer.size() >= kMaxBuffer) return false;
    buffer.resize(std::min(kMaxBuffer, std::max(2 * buffer.size(), need)));
    return buffer.size() >= need;
}

void CoverageMetrics::Engine::flush() {
    if (used == 0 || !writing) return;
    // Lines past the largest buffer go to a temporary file, so that only
    // very long shards cost a file.
    if (fd < 0) {
        // The file is opened below without O_CREAT, so tempfile must have created it.
        tempPath = tempfile(stage->outputPath, 0);
        fd = ::open(tempPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            throw RuntimeError(
                format_error("%s: Cannot open file %s, %s", stage->name.c_str(), tempPath.c_str(), strerror(errno)));
    }
    if (!write_all(fd, buffer.data(), used))
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", stage->name.c_str(), tempPath.c_str(), strerror(errno)));
    // Reached only after a complete write, so lines are not dropped from the buffer on failure.
    used = 0;
}

Algo::Result* CoverageMetrics::Engine::done() {
    // Held by a smart pointer until the end, so that an exception on the way frees the result.
    std::unique_ptr<Result> r(stage->takeSpareResult());
    if (writing && fd < 0) {
        // A buffer half full or more goes with its lines (the merger hands
        // it back); the lines of a short shard are copied.
        if (used >= kFirstBuffer / 2) {
            r->lines.swap(buffer);
        } else {
            r->lines.assign(buffer.data(), buffer.data() + used);
        }
        r->used = used;
        used = 0;
    } else if (fd >= 0) {
        // Earlier lines are in the file already, so the rest must follow there to keep the order;
        // the result then carries a path instead of lines.
        flush();
        // The member is cleared before closing, so that a failed close cannot lead the destructor
        // to close the same descriptor again.
        const int f = fd;
        fd = -1;
        if (::close(f) != 0)
            throw RuntimeError(format_error("Failed to close file %s: %s\n", tempPath.c_str(), strerror(errno)));
        r->path = tempPath;
    }
    // A partition of one group ranks its depths as the group counts them.
    if (!stage->omitLocusStat)
        for (CoverageStats::Partition& sp : stats.partitions)
            if (sp.groups.size() == 1 && sp.ranks.size() == 1) {
                // The tallies skip the ranks of a one-group partition, since its sole group is
                // also its highest; the histogram is copied once here.
                sp.ranks[0].counts = sp.groups[0].histogram.counts;
                sp.ranks[0].n = sp.groups[0].histogram.n;
            }
    // With one worker the merger is a thread of its own and takes the
    // interval work; with more it would hold the workers up.
    const Shard& shard = context->shard;
    const bool workers = context->pool && context->pool->threadCount() > 1;
    // Only a shard that covers its interval exactly has the interval's complete counts; a part of
    // an interval goes on with its statistics for later joining.
    const bool summedHere = workers && shard.interval && shard.contig && shard.start == shard.interval->start &&
                            shard.end == shard.interval->end;
    if (!summedHere) {
        // The engine takes the spare's record for its next shard.
        std::swap(r->stats, stats);
    } else {
        // The engine keeps its record: the merger reads none of it, a result
        // waiting behind the frontier then holds no histograms, and a fresh
        // spare's record is not shaped again for every shard.
        r->stats.reset();
        stage->summarizeInterval(shard.interval->contig ? shard.interval->contig : shard.contig, shard.start,
                                 shard.end, stats, r->interval);
        // Sums: added here, on the engine's thread, so that the merger
        // does not hold the workers up with them.
        runTotals.add(stats);
        if (ranks.empty()) ranks.resize(stage->partitions.size());
        stage->addRanks(ranks, r->interval);
        r->interval.ranked = true;
        // The genes cannot be credited yet. The counts are copied in compact form, because stats
        // is reset for the next shard.
        if (r->interval.genesPending) {
            prepareCredit(stats);
            heldIntervals.push_back(HeldInterval{shard.interval->contig ? shard.interval->contig : shard.contig,
                                                 shard.start, shard.end, stats.loci, stats.depth,
                                                 creditAdds.size()});
            heldHeads.insert(heldHeads.end(), creditHeads.begin(), creditHeads.end());
            heldAdds.insert(heldAdds.end(), creditAdds.begin(), creditAdds.end());
            r->interval.genesPending = false;
        } else if (!r->interval.geneSlots.empty()) {
            // Gene slots in the result show that the lookup works now, so intervals held back
            // earlier are credited here instead of waiting for the destructor.
            if (!heldIntervals.empty()) creditHeld();
            prepareCredit(stats);
            creditGenes(r->interval.geneSlots, stats.loci, stats.depth, creditHeads.data(), creditAdds.data());
            // These genes are credited already, so the result no longer carries them.
            r->interval.geneSlots.clear();
        }
        r->interval.counted = true;
        // Tells the destructor that there are totals to hand to the stage.
        summed = true;
        // The merger credits the genes: neighbouring intervals meet the same
        // genes, which engines on other threads would contend for.
    }
    r->countBytes();
    return r.release();
}

// Clips the step to the part of the read that counts and sets up the iterator over its aligned and
// deleted segments. On false the iterator has not been set up and must not be advanced.
bool CoverageMetrics::Engine::window(const Read* r, Locus begin, Locus end, Read::AlignIter& it) const {
    Locus wb = begin, we = end;
    // Short opposite-strand templates: the part past the mate's end is
    // adaptor, not sample.
    r->clipToAdaptor(wb, we);
    if (wb >= we) return false;
    r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
    it.wbeg = wb;
    it.wend = we;
    return true;
}

// Counts the half-open range from..to of one segment. The range must lie within the current step
// and the segment, since neither is checked here.
void CoverageMetrics::Engine::countSegment(const Read* r, const Read::AlignIter& it, Locus from, Locus to) {
    if (!mapqPasses(r) || from >= to) return;
    if (dense) {
        const int32_t slot = slotOf(r);
        // Shifting the base pointer by the step's start lets the loops index by reference
        // position: locus 105 in a step from 100 is element 5.
        int32_t* d = depths[slot].data() - stepBegin;
        // A run of counted bases is two changes of depth, summed at the
        // step's end.
        auto addRun = [&]() {
            int32_t* c = changes[slot].data() - stepBegin;
            // For a step starting at 100, a run from 102 to 105 puts +1 at element 2 and -1 at
            // element 5; addChanges then gives depth 1 at elements 2, 3 and 4. A run that reaches
            // the step's end writes to the extra element n.
            c[from]++;
            c[to]--;
            changed[slot] = 1;
        };
        if (it.type == Read::DEL) {
            // In dense mode a deletion matters only if it adds to the depth, as there is no
            // separate counter for it.
            if (stage->ignoreDelSites || !stage->includeDel) return;
            addRun();
            return;
        }
        const uint8_t* q = r->getQuals();
        if (!q) {
            addRun();
            return;
        }
        // No base look-up, no branch per base.
        const int64_t shift = (int64_t)it.qbeg - (int64_t)it.rbeg;
        if (qualSpan >= 0) {
            const uint8_t* qs = q + ((int64_t)from + shift);
            // A run that passes completely costs two additions instead of one per base; 16 is also
            // the least length allPassing accepts.
            if (to - from >= 16 && allPassing(qs, to - from, (uint8_t)qualLow, (uint8_t)qualSpan))
                addRun();
            else
                addPassing(d + from, qs, to - from, (uint8_t)qualLow, (uint8_t)qualSpan);
            return;
        }
        // Without a usable quality range, the table decides base by base; it still counts 255.
        for (Locus x = from; x < to; x++) d[x] += qualOk[q[(int64_t)x + shift]];
        return;
    }
    DepthCell* c = cellsOf(r) - stepBegin;
    if (it.type == Read::DEL) {
        if (stage->ignoreDelSites) return;
        // The deletion counter rises in either case; the total in c[0] includes the deletion only
        // when asked.
        const int add = stage->includeDel ? 1 : 0;
        for (Locus x = from; x < to; x++) {
            c[x].c[6]++;
            c[x].c[0] += add;
        }
        return;
    }
    const uint8_t* q = r->getQuals();
    const int64_t shift = (int64_t)it.qbeg - (int64_t)it.rbeg;
    // Letters only here: decoding them costs as much as the counting.
    const char* b = r->getBases();
    for (Locus x = from; x < to; x++) {
        const int64_t off = (int64_t)x + shift;
        if (q && !qualPasses(q[off])) continue;
        // Counter 0 is the total, 1 to 5 are A, C, G, T and N, and 6 is D, so the letter slots are
        // moved up by one.
        c[x].c[1 + slots[(uint8_t)b[off]]]++;
        c[x].c[0]++;
    }
}

void CoverageMetrics::Engine::countReads(std::list<Read*>& list, Locus begin, Locus end) {
    Read::AlignIter it;
    for (const Read* r : list) {
        // countSegment tests this as well; testing here spares the clipping and the walk for reads
        // that cannot count.
        if (!mapqPasses(r)) continue;
        if (!window(r, begin, end, it)) continue;
        while (r->nextAlignIter(it)) countSegment(r, it, it.rbeg, it.rend);
    }
}

// Counts the overlap of two mates so that a locus gains at most one. Loci where the letters differ
// gain nothing; where they agree, the first mate takes the count if it passes, otherwise the
// second may. With a minimum quality of 20, qualities 10 and 30 count once, in the second mate's
// slot.
void CoverageMetrics::Engine::countMateOverlap(const Read* a, const Read::AlignIter& ia, const Read* b,
                                               const Read::AlignIter& ib, Locus from, Locus to) {
    const bool passA = mapqPasses(a), passB = mapqPasses(b);
    // The letters are not even compared if neither mate may count.
    if (!passA && !passB) return;
    const char* ba = a->getBases();
    const char* bb = b->getBases();
    const uint8_t* qa = a->getQuals();
    const uint8_t* qb = b->getQuals();
    const int64_t sa = (int64_t)ia.qbeg - (int64_t)ia.rbeg, sb = (int64_t)ib.qbeg - (int64_t)ib.rbeg;
    if (dense) {
        int32_t* da = depthsOf(a) - stepBegin;
        int32_t* db = depthsOf(b) - stepBegin;
        for (Locus x = from; x < to; x++) {
            const int64_t oa = (int64_t)x + sa, ob = (int64_t)x + sb;
            if (ba[oa] != bb[ob]) continue;
            if (passA && (!qa || qualPasses(qa[oa])))
                da[x]++;
            else if (passB && (!qb || qualPasses(qb[ob])))
                db[x]++;
        }
        return;
    }
    DepthCell* ca = cellsOf(a) - stepBegin;
    DepthCell* cb = cellsOf(b) - stepBegin;
    for (Locus x = from; x < to; x++) {
        const int64_t oa = (int64_t)x + sa, ob = (int64_t)x + sb;
        if (ba[oa] != bb[ob]) continue;
        const int slot = 1 + slots[(uint8_t)ba[oa]];
        if (passA && (!qa || qualPasses(qa[oa]))) {
            ca[x].c[slot]++;
            ca[x].c[0]++;
        } else if (passB && (!qb || qualPasses(qb[ob]))) {
            cb[x].c[slot]++;
            cb[x].c[0]++;
        }
    }
}

// Walks both mates' segments in reference order like a merge of two sorted lists, so that
// stretches covered by one mate count normally and shared ones count once. The list must hold the
// two mates of a template next to each other.
void CoverageMetrics::Engine::countMatePairs(std::list<Read*>& list, Locus begin, Locus end) {
    Read::AlignIter ia, ib;
    for (auto it = list.begin(); it != list.end();) {
        const Read* a = *it++;
        if (it == list.end()) break;
        const Read* b = *it++;
        bool ha = window(a, begin, end, ia) && a->nextAlignIter(ia);
        bool hb = window(b, begin, end, ib) && b->nextAlignIter(ib);
        while (ha || hb) {
            // Deletions are counted for each mate by itself, without regard to the other, and so
            // is whatever remains once the other mate has run out.
            if (ha && (ia.type == Read::DEL || !hb)) {
                countSegment(a, ia, ia.rbeg, ia.rend);
                ha = a->nextAlignIter(ia);
                continue;
            }
            if (ib.type == Read::DEL || !ha) {
                countSegment(b, ib, ib.rbeg, ib.rend);
                hb = b->nextAlignIter(ib);
                continue;
            }
            const Locus s1 = ia.rbeg, e1 = ia.rend, s2 = ib.rbeg, e2 = ib.rend;
            // With no shared locus, the earlier segment counts in full and the later one is kept
            // for comparison with the next segment.
            if (e1 <= s2) {
                countSegment(a, ia, s1, e1);
                ha = a->nextAlignIter(ia);
                continue;
            }
            if (e2 <= s1) {
                countSegment(b, ib, s2, e2);
                hb = b->nextAlignIter(ib);
                continue;
            }
            // For mates at 100-150 and 130-180, the first counts alone up to 130 and both are
            // judged together from 130 to 150. The loop then counts the second alone from 150 to
            // 180.
            const Locus from = std::max(s1, s2), to = std::min(e1, e2);
            if (s1 < from) countSegment(a, ia, s1, from);
            if (s2 < from) countSegment(b, ib, s2, from);
            // In these cases only the first mate's bases are considered in the overlap, without
            // comparing letters.
            if (stage->countType == 1 || a->pos == b->pos)
                countSegment(a, ia, from, to);
            else
                countMateOverlap(a, ia, b, ib, from, to);
            // Read offset and reference position advance by the same amount, which keeps the shift
            // that the counting loops compute valid for the rest of the segment.
            ia.qbeg += (int)(to - ia.rbeg);
            ia.rbeg = to;
            ib.qbeg += (int)(to - ib.rbeg);
            ib.rbeg = to;
            if (ia.rend == to) ha = a->nextAlignIter(ia);
            if (ib.rend == to) hb = b->nextAlignIter(ib);
        }
    }
}

// Processes the half-open step begin..end. Early returns leave the step's loci out of the
// statistics and the output.
void CoverageMetrics::Engine::exec(Locus begin, Locus end) {
    const size_t n = end > begin ? end - begin : 0;
    for (std::vector<DepthCell>& v : cells) v.assign(n, DepthCell{});
    // Zeroed by memset: assign fills element by element.
    for (std::vector<int32_t>& v : depths) {
        v.resize(n);
        memset(v.data(), 0, n * sizeof(int32_t));
    }
    // Changes stay zero between steps (addChanges clears what it used).
    for (std::vector<int32_t>& v : changes)
        if (v.size() < n + 1) v.resize(n + 1);
    std::fill(changed.begin(), changed.end(), 0);
    unknownSeen = false;
    start = end;
    if (n == 0) return;
    // The counting methods subtract this from their array pointers, so it must be set before any
    // read is counted.
    stepBegin = begin;

    // 200,000 short shards: one reading of the clock between phases.
    WallSumChain phase(phases[kFetchRef]);
    {
        const Locus length = context->contig ? context->contig->length : end + 200;
        // Up to 200 letters are fetched on each side, cut at the contig's ends: a step at 150
        // starts its reference at 0.
        refBegin = begin > 200 ? begin - 200 : 0;
        const Locus refEnd = std::min<Locus>(end + 200, length);
        if (refEnd <= refBegin) return;
        reference.resize(refEnd - refBegin);
        const int got = context->reference->fetch(context->shard.contig, refBegin, refEnd, reference.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", stage->name.c_str(),
                                            context->shard.contig, refBegin + 1, refEnd));
        if (got == 0) return;
        // A reference shorter than asked for shortens the step, since loci without a letter cannot
        // be judged.
        end = std::min<Locus>(end, refBegin + (Locus)got);
        if (end <= begin) return;
    }
    ReadCache* cache = context->readCache;
    phase.next(phases[kFetch]);
    cache->fetch(begin, end, stage->readFlagMask, reads);
    phase.next(phases[kFindOverlaps]);
    if (stage->countType != 0) {
        // The copy reuses its list nodes from step to step.
        for (Read* r : reads) {
            if (spare.empty()) spare.push_back(nullptr);
            spare.front() = r;
            single.splice(single.end(), spare, spare.begin());
        }
        extractOverlappingMates(single, pairs);
    }
    phase.next(phases[kDoc]);
    if (stage->countType != 0) {
        countReads(single, begin, end);
        countMatePairs(pairs, begin, end);
        // Emptying both lists into the spare one readies them for the next step and keeps their
        // nodes for reuse.
        spare.splice(spare.end(), single);
        spare.splice(spare.end(), pairs);
    } else {
        countReads(reads, begin, end);
    }
    // The lists held plain pointers to these reads, so they go back only after the counting.
    cache->giveBack(reads);
    // Runs recorded as changes reach the depths here; tallying before this would miss them.
    if (dense) addChanges();
    tallyLoci(begin, end);
}

// True when one slot feeds the sole group of each partition, so that its depth column also serves
// as the total and as every group's column.
bool CoverageMetrics::Engine::oneSlotPerGroup(size_t nslots) const {
    if (nslots != 1) return false;
    for (const Partition& p : stage->partitions)
        if (p.groupNames.size() != 1 || p.groupOf[0] != 0) return false;
    return true;
}

void CoverageMetrics::Engine::shapeRanks() {
    if (stage->omitLocusStat) return;
    for (size_t p = 0; p < stats.partitions.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        if (sp.ranks.size() == sp.groups.size()) continue;
        sp.ranks.resize(sp.groups.size());
        // A histogram needs its bin bounds before the first value is added.
        for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
    }
}

// Turns the recorded changes into depths by a running sum, adding to what addPassing or a table
// look-up may have counted directly: changes 0, 0, 1, 0, 0, -1 add 0, 0, 1, 1, 1, 0.
void CoverageMetrics::Engine::addChanges() {
    for (size_t s = 0; s < depths.size(); s++) {
        if (!changed[s]) continue;
        int32_t* d = depths[s].data();
        int32_t* c = changes[s].data();
        const size_t n = depths[s].size();
        int32_t run = 0;
        for (size_t i = 0; i < n; i++) {
            run += c[i];
            d[i] += run;
        }
        // Includes the extra element at n. exec relies on these zeros, as it does not clear the
        // changes itself.
        memset(c, 0, (n + 1) * sizeof(int32_t));
        changed[s] = 0;
    }
}

void CoverageMetrics::Engine::tallyLoci(Locus begin, Locus end) {
    const std::vector<Partition>& parts = stage->partitions;
    // The unknown slot is last: left out of the sums while it is empty.
    const size_t slotCount = dense ? depths.size() : cells.size();
    const size_t nslots = unknownSeen ? slotCount : slotCount - 1;
    // Base counts are summed per group only when printed.
    const int counters = stage->printBaseCounts && writing ? 7 : 1;
    if (writing) {
        contigLength = strlen(context->shard.contig);
        // The name must be shorter than the prefix so that the colon fits too; the prefix can then
        // be copied as one fixed-size block.
        if (contigLength < kPrefixBytes) {
            memset(prefix, 0, sizeof prefix);
            memcpy(prefix, context->shard.contig, contigLength);
            prefix[contigLength] = ':';
        }
        // Forces putLocus to write the position in full, as the remembered text may belong to
        // another contig.
        positionLength = 0;
        // Room past the line for the fixed-size copies.
        lineBound = contigLength + 32 + parts.size() * 40 + 64;
        // The largest space one line may take. For contig chr1 with one partition of one group and
        // no base counts it is 4 + 32 + 40 + 64 + 12 = 152 bytes.
        for (const auto& gc : groupCells) lineBound += gc.size() * (stage->printBaseCounts ? 100 : 12);
        if (buffer.size() < 2 * lineBound) buffer.resize(2 * lineBound);
    }
    if (dense && counters == 1) {
        tallyColumns(begin, end, nslots);
        return;
    }
    // One read group in one group of every partition: each group's depth
    // is the locus total, no sums over slots.
    bool single = counters == 1 && nslots == 1;
    for (size_t p = 0; p < parts.size() && single; p++)
        single = groupCells[p].size() == 1 && parts[p].groupOf[0] == 0;
    for (Locus x = begin; x < end; x++) {
        const size_t i = x - begin;
        if (!stage->includeRefN) {
            // Loci whose reference letter is not an upper-case A, C, G or T are left out of both
            // statistics and lines unless asked for.
            const char base = reference[x - refBegin];
            if (base != 'A' && base != 'C' && base != 'G' && base != 'T') continue;
        }
        int64_t total = 0;
        for (size_t s = 0; s < nslots; s++) total += depthAt(s, i);
        stats.loci++;
        stats.depth += total;
        if (single) {
            for (size_t p = 0; p < parts.size(); p++) groupCells[p][0].c[0] = (int32_t)total;
        }
        for (size_t p = 0; p < parts.size() && !single; p++) {
            std::vector<DepthCell>& gc = groupCells[p];
            for (DepthCell& c : gc) c = DepthCell{};
            const int32_t* groupOf = parts[p].groupOf.data();
            if (counters == 1) {
                for (size_t s = 0; s < nslots; s++)
                    if (groupOf[s] >= 0) gc[groupOf[s]].c[0] += depthAt(s, i);
                continue;
            }
            for (size_t s = 0; s < nslots; s++) {
                const int32_t g = groupOf[s];
                if (g < 0) continue;
                const DepthCell& from = cells[s][i];
                for (int k = 0; k < 7; k++) gc[g].c[k] += from.c[k];
            }
        }
        if (writing) {
            // writeLocus does no check of its own, so room for a full line is made here. Once a
            // file is open the buffer is flushed rather than grown.
            if (used + lineBound > buffer.size() && (fd >= 0 || !grow(used + lineBound))) flush();
            writeLocus(x, total);
        }
        for (size_t p = 0; p < parts.size(); p++) {
            CoverageStats::Partition& sp = stats.partitions[p];
            const std::vector<DepthCell>& gc = groupCells[p];
            for (size_t g = 0; g < gc.size(); g++) sp.groups[g].add(gc[g].c[0]);
            if (stage->omitLocusStat) continue;
            if (sp.ranks.size() != gc.size()) {
                sp.ranks.resize(gc.size());
                for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
            }
            if (gc.size() == 1) continue;  // the group's histogram, taken at done()
            // Two or three groups, the common cases, ranked without a sort.
            if (gc.size() == 2 || gc.size() == 3) {
                // Exchanges put the depths in descending order: 3, 9, 5 becomes 9, 3, 5 and then
                // 9, 5, 3. Rank 0 thus collects the deepest group at each locus.
                int64_t a = gc[0].c[0], b = gc[1].c[0];
                if (a < b) std::swap(a, b);
                if (gc.size() == 3) {
                    int64_t c = gc[2].c[0];
                    if (b < c) std::swap(b, c);
                    if (a < b) std::swap(a, b);
                    sp.ranks[2].add(c);
                }
                sp.ranks[0].add(a);
                sp.ranks[1].add(b);
                continue;
            }
            sorted.clear();
            for (const DepthCell& c : gc) sorted.push_back(c.c[0]);
            std::sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
            for (size_t r = 0; r < sorted.size(); r++) sp.ranks[r].add(sorted[r]);
        }
    }
}

// Does the work of tallyLoci one column at a time: depths are gathered into one array per group
// over the m counted loci, then written and added to the histograms in bulk.
void CoverageMetrics::Engine::tallyColumns(Locus begin, Locus end, size_t nslots) {
    const std::vector<Partition>& parts = stage->partitions;
    const size_t n = end - begin;
    counted.clear();
    // Most steps count every locus: no list of them then.
    const bool every = stage->includeRefN || allBases(reference.data() + (begin - refBegin), n);
    if (!every)
        for (size_t i = 0; i < n; i++) {
            const char base = reference[begin + i - refBegin];
            if (base == 'A' || base == 'C' || base == 'G' || base == 'T') counted.push_back((uint32_t)i);
        }
    const size_t m = every ? n : counted.size();
    if (m == 0) return;
    // A null list means that entry j is simply locus begin + j.
    const uint32_t* at = every ? nullptr : counted.data();
    if (every && oneSlotPerGroup(nslots)) {
        // Every column is the one slot's depths: nothing to copy.
        const int32_t* d = depths[0].data();
        columnData.assign(parts.size(), d);
        stats.loci += (int64_t)m;
        if (writing) writeColumnLines(begin, nullptr, m, d, columnData.data(), parts.size());
        for (size_t p = 0; p < parts.size(); p++) {
            GroupDepth& g = stats.partitions[p].groups[0];
            const int64_t sum = g.histogram.addAll(d, m);
            g.sum += sum;
            // The partitions divide the same reads, so the total depth is taken from the first one
            // alone.
            if (p == 0) stats.depth += sum;
        }
        shapeRanks();
        return;
    }
    // out[j] += (or, first, =) the depth of slot s at counted locus j.
    auto addSlot = [&](size_t s, auto* out, bool first) {
        const int32_t* d = depths[s].data();
        if (first && every)
            for (size_t j = 0; j < m; j++) out[j] = d[j];
        else if (first)
            for (size_t j = 0; j < m; j++) out[j] = d[at[j]];
        else if (every)
            for (size_t j = 0; j < m; j++) out[j] += d[j];
        else
            for (size_t j = 0; j < m; j++) out[j] += d[at[j]];
    };
    size_t needed = 3;  // rank columns of two or three groups
    // Group columns come first, partition by partition, and the last three are scratch: partitions
    // of two and three groups need 8 columns, 0 to 4 for groups and 5 to 7 for ranks.
    for (const auto& gc : groupCells) needed += gc.size();
    if (columns.size() < needed) columns.resize(needed);
    // No slot to sum (no read group and no read): every total is 0.
    totals.assign(m, 0);
    for (size_t s = 0; s < nslots; s++) addSlot(s, totals.data(), s == 0);
    size_t col = 0;
    for (size_t p = 0; p < parts.size(); p++) {
        const size_t groups = groupCells[p].size();
        filled.assign(groups, 0);
        for (size_t g = 0; g < groups; g++) columns[col + g].resize(m);
        for (size_t s = 0; s < nslots; s++) {
            const int32_t g = parts[p].groupOf[s];
            // Such a slot belongs to no group of this partition, though it is still part of the
            // total.
            if (g < 0) continue;
            addSlot(s, columns[col + (size_t)g].data(), !filled[g]);
            filled[g] = 1;
        }
        // A group that met no slot still holds the previous step's numbers.
        for (size_t g = 0; g < groups; g++)
            if (!filled[g]) std::fill(columns[col + g].begin(), columns[col + g].end(), 0);
        col += groups;
    }
    stats.loci += (int64_t)m;
    for (size_t j = 0; j < m; j++) stats.depth += totals[j];
    if (writing) {
        columnData.clear();
        // Leaves out the three scratch columns, which are not part of the lines.
        for (size_t c = 0; c + 3 < needed; c++) columnData.push_back(columns[c].data());
        writeColumnLines(begin, at, m, totals.data(), columnData.data(), columnData.size());
    }
    col = 0;
    int32_t* r0 = columns[needed - 3].data();
    for (size_t p = 0; p < parts.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        const size_t groups = groupCells[p].size();
        for (size_t g = 0; g < groups; g++) sp.groups[g].addAll(columns[col + g].data(), m);
        const size_t first = col;
        col += groups;
        if (stage->omitLocusStat) continue;
        if (sp.ranks.size() != groups) {
            sp.ranks.resize(groups);
            for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
        }
        if (groups == 1) continue;  // the group's histogram, taken at done()
        if (groups == 2 || groups == 3) {
            for (size_t k = needed - 3; k < needed; k++) columns[k].resize(m);
            r0 = columns[needed - 3].data();
            int32_t* r1 = columns[needed - 2].data();
            int32_t* r2 = columns[needed - 1].data();
            const int32_t* a0 = columns[first].data();
            const int32_t* b0 = columns[first + 1].data();
            const int32_t* c0 = groups == 3 ? columns[first + 2].data() : nullptr;
            // The same exchanges as in tallyLoci, with the ranks collected in columns so that they
            // can be added in bulk.
            for (size_t j = 0; j < m; j++) {
                int32_t a = a0[j], b = b0[j];
                if (a < b) std::swap(a, b);
                if (c0) {
                    int32_t c = c0[j];
                    if (b < c) std::swap(b, c);
                    if (a < b) std::swap(a, b);
                    r2[j] = c;
                }
                r0[j] = a;
                r1[j] = b;
            }
            sp.ranks[0].addAll(r0, m);
            sp.ranks[1].addAll(r1, m);
            if (c0) sp.ranks[2].addAll(r2, m);
            continue;
        }
        // Other group counts need a sort for each locus, from deepest to shallowest.
        for (size_t j = 0; j < m; j++) {
            sorted.clear();
            for (size_t g = 0; g < groups; g++) sorted.push_back(columns[first + g][j]);
            std::sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
            for (size_t r = 0; r < sorted.size(); r++) sp.ranks[r].add(sorted[r]);
        }
    }
}

// Writes the contig, a colon and the one-based position, and returns the place after the last
// digit. It copies more bytes than it advances, so the caller must leave spare room.
char* CoverageMetrics::Engine::putLocus(char* p, Locus x) {
    if (contigLength < kPrefixBytes) {
        memcpy(p, prefix, kPrefixBytes);
        p += contigLength + 1;
    } else {
        memcpy(p, context->shard.contig, contigLength);
        p += contigLength;
        *p++ = ':';
    }
    // Loci mostly follow each other: the position's text is counted up.
    if (x != lastLocus + 1 || positionLength == 0) {
        positionLength = (size_t)(putUnsigned(position, (uint64_t)x + 1) - position);
    } else {
        // Adds one to the decimal text: 1299 has its trailing nines set to 0 and the 2 raised,
        // giving 1300.
        size_t i = positionLength;
        while (i > 0 && position[i - 1] == '9') position[--i] = '0';
        if (i > 0) {
            position[i - 1]++;
        } else {
            // The number was all nines: 999 has become 000, which moves right by one place and
            // gets a leading 1.
            memmove(position + 1, position, positionLength++);
            position[0] = '1';
        }
    }
    lastLocus = x;
    memcpy(p, position, 16);  // positions have at most ten digits
    return p + positionLength;
}

// Returns the mean depth per group as text, formatted on first use and kept. The total must lie
// within 0..kAverageTexts - 1; a length of 0 marks an entry not made yet.
const CoverageMetrics::Engine::ShortText& CoverageMetrics::Engine::averageText(size_t k, int64_t total) {
    std::vector<ShortText>& texts = averageTexts[k];
    if (texts.empty()) texts.resize((size_t)kAverageTexts);
    ShortText& s = texts[(size_t)total];
    if (!s.length) {
        const size_t groups = stage->partitions[k].groupNames.size();
        char tmp[64];
        // A total of 7 over two groups gives 3.50; a partition without groups gives 0.00 instead
        // of a division by zero.
        const int n = snprintf(tmp, sizeof tmp, "%.2f", groups ? (double)total / (double)groups : 0.0);
        memcpy(s.text, tmp, (size_t)n);
        s.length = (uint8_t)n;
    }
    return s;
}

// Writes the cells after the position: the total, one average per partition, then the depth of
// each group, with its base counts if printed. It must produce the same text as writeColumnLines
// does for lines without base counts.
char* CoverageMetrics::Engine::putCells(char* p, int64_t total) {
    const std::vector<Partition>& parts = stage->partitions;
    const SmallNumbers& t = *numbers;
    *p++ = '\t';
    p = putDepth(p, total, t);
    for (size_t k = 0; k < parts.size(); k++) {
        *p++ = '\t';
        const size_t groups = parts[k].groupNames.size();
        if (total < kAverageTexts) {
            const ShortText& s = averageText(k, total);
            // Copies the full 16 bytes and advances by the real length; the slack in lineBound
            // covers the excess.
            memcpy(p, s.text, 16);
            p += s.length;
        } else {
            p += snprintf(p, 64, "%.2f", groups ? (double)total / (double)groups : 0.0);
        }
    }
    static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
    for (size_t k = 0; k < parts.size(); k++) {
        for (const DepthCell& c : groupCells[k]) {
            *p++ = '\t';
            p = putDepth(p, c.c[0], t);
            if (!stage->printBaseCounts) continue;
            *p++ = '\t';
            for (int b = 0; b < 5; b++) {
                *p++ = kLetters[b];
                *p++ = ':';
                p = putSigned(p, c.c[1 + b]);
                *p++ = ' ';
            }
            if (stage->includeDel) {
                *p++ = 'D';
                *p++ = ':';
                p = putSigned(p, c.c[6]);
            }
        }
    }
    *p++ = '\n';
    return p;
}

// The caller must have made room for lineBound bytes.
void CoverageMetrics::Engine::writeLocus(Locus x, int64_t total) {
    char* const line = buffer.data() + used;
    char* p = putCells(putLocus(line, x), total);
    used += (size_t)(p - line);
}

// Writes m lines from a column of totals and one column per group, in the order of the partitions'
// groups. A null list of loci means consecutive ones. Totals may be 32-bit when they are a slot's
// own depths.
template <typename Total>
void CoverageMetrics::Engine::writeColumnLines(Locus begin, const uint32_t* at, size_t m, const Total* tot,
                                               const int32_t* const* cols, size_t ncols) {
    // The position's text, left-aligned in two words: counted up in
    // registers, stored whole (a byte store and a wider load of the same
    // bytes would stall each line).
    uint64_t lo = 0, hi = 0;
    size_t length = 0;
    Locus last = 0;
    auto setPosition = [&](uint64_t v) {
        char tmp[24];
        // Unused bytes must be zero, since both words are stored in full.
        memset(tmp, 0, sizeof tmp);
        length = (size_t)(putUnsigned(tmp, v) - tmp);
        memcpy(&lo, tmp, 8);
        memcpy(&hi, tmp + 8, 8);
    };
    const bool shortName = contigLength < kPrefixBytes;
    char head[kPrefixBytes];
    memcpy(head, prefix, sizeof head);
    const size_t headLength = contigLength + 1;
    const bool useTails = tailsApply;
    Tail* const tailTable = tails.data();
    const SmallNumbers& t = *numbers;
    const size_t nparts = stage->partitions.size();
    averageTables.clear();
    groupCounts.clear();
    for (size_t k = 0; k < nparts; k++) {
        // Sized before the pointers are taken: averageText would otherwise resize the table and
        // leave them dangling.
        if (averageTexts[k].empty()) averageTexts[k].resize((size_t)kAverageTexts);
        averageTables.push_back(averageTexts[k].data());
        groupCounts.push_back(stage->partitions[k].groupNames.size());
    }
    const ShortText* const* averages = averageTables.data();
    const size_t* groupsOf = groupCounts.data();
    char* base = buffer.data();
    char* out = base + used;
    char* end = base + buffer.size();
    for (size_t j = 0; j < m; j++) {
        if ((size_t)(end - out) < lineBound) {
            // grow and flush work from the member, so the local position is stored first. The
            // pointers are taken again afterwards, because growing may move the buffer.
            used = (size_t)(out - base);
            if (fd >= 0 || !grow(used + lineBound)) flush();
            base = buffer.data();
            out = base + used;
            end = base + buffer.size();
        }
        const Locus x = begin + (at ? at[j] : (uint32_t)j);
        if (shortName) {
            memcpy(out, head, kPrefixBytes);
            out += headLength;
        } else {
            memcpy(out, context->shard.contig, contigLength);
            out += contigLength;
            *out++ = ':';
        }
        if (x != last + 1 || length == 0) {
            setPosition((uint64_t)x + 1);
        } else {
            // The last digit goes up by one unless it is a 9.
            const unsigned k = (unsigned)length - 1, shift = 8 * (k & 7);
            if (k < 8 && ((lo >> shift) & 0xff) != '9')
                lo += (uint64_t)1 << shift;
            else if (k >= 8 && ((hi >> shift) & 0xff) != '9')
                hi += (uint64_t)1 << shift;
            else
                setPosition((uint64_t)x + 1);
        }
        last = x;
        memcpy(out, &lo, 8);
        memcpy(out + 8, &hi, 8);
        out += length;
        const int64_t total = tot[j];
        bool whole = useTails && total < kTails;
        // The cached text holds equal numbers in all depth cells, so a single differing column
        // rules it out.
        for (size_t c = 0; c < ncols && whole; c++) whole = cols[c][j] == total;
        if (whole) {
            Tail& tail = tailTable[total];
            if (tail.length) {
                // A fixed-size copy again, advancing by the real length; the newline is part of
                // the tail.
                memcpy(out, tail.text, sizeof tail.text);
                out += tail.length;
                continue;
            }
        }
        // The cells as putCells writes them, from locals.
        char* const cells = out;
        *out++ = '\t';
        out = putDepth(out, total, t);
        for (size_t k = 0; k < nparts; k++) {
            *out++ = '\t';
            if (total < kAverageTexts) {
                const ShortText* s = averages[k] + total;
                // The entry is filled in place, so the pointer in averages sees it on the next
                // use.
                if (!s->length) s = &averageText(k, total);
                memcpy(out, s->text, 16);
                out += s->length;
            } else {
                out += snprintf(out, 64, "%.2f", groupsOf[k] ? (double)total / (double)groupsOf[k] : 0.0);
            }
        }
        for (size_t c = 0; c < ncols; c++) {
            *out++ = '\t';
            out = putDepth(out, cols[c][j], t);
        }
        *out++ = '\n';
        const size_t n = (size_t)(out - cells);
        // The tail is kept for later lines with the same total, provided that it fits the slot.
        if (whole && n <= sizeof(Tail::text)) {
            memcpy(tailTable[total].text, cells, n);
            tailTable[total].length = (uint8_t)n;
        }
    }
    used = (size_t)(out - base);
    // The generic writer goes on from the last locus.
    positionLength = 0;
}

// The engine keeps this stage as its owner and uses it even in its destructor, so the stage must
// outlive it.
Algo::Engine* CoverageMetrics::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }
