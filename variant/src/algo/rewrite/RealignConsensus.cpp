/*
 * Builds candidate sequences that carry one indel inside a reference window and picks the one that
 * a set of reads fits with the least summed mismatch quality. createConsensus makes a candidate
 * from an allele and createConsensusFromRead from a read's alignment; both fill the string, its
 * base codes and a CIGAR. findBestCon and findBestConCoop then slide the reads along the
 * candidates with findBestOffset, which scores placements through mismatchKernel. Scoring reads
 * only the codes, so a candidate's string has to be set through setStr. leftAlignIndel works on
 * CIGARs alone and takes no part in the scoring.
 */
#include "algo/rewrite/RealignConsensus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "algo/rewrite/RealignRead.h"
#include "algo/vqsr/ChunkRunner.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace realign {

namespace {

inline int opOf(uint32_t e) { return e & 0xf; }
inline int lenOf(uint32_t e) { return (int)(e >> 4); }
inline uint32_t element(int len, int op) { return (uint32_t)len << 4 | (uint32_t)op; }
inline bool aligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
inline bool isBase(char c) { return baseCodes[(uint8_t)c] < 4; }

// Read codes against consensus codes from consensus offset g. Sums four
// positions at a time without branches and checks the limit between blocks.
int32_t mismatchKernel(const uint8_t* cons, int consLen, const uint8_t* rc, const uint8_t* q, int alignedLen,
                       int64_t g, int32_t limit) {
    // Positions j0 to j1 are the part of the read that lies on the consensus; g is negative when
    // the read starts before it. With consLen 100, alignedLen 50 and g 70, j1 is 30 and the other
    // 20 bases cost 99 each, 1980 in all. With g -5, j0 is 5 and those five leading bases count as
    // overhang too.
    const int64_t j0 = std::max<int64_t>(0, -g);
    const int64_t j1 = std::max<int64_t>(j0, std::min<int64_t>(alignedLen, (int64_t)consLen - g));
    const int64_t overhang = alignedLen - (j1 - j0);
    const uint8_t* c = cons + g;
    int64_t sum = 0;
    int64_t j = j0;
    for (; j + 4 <= j1; j += 4) {
        uint32_t s = 0;
        for (int k = 0; k < 4; ++k) {
            const uint32_t a = c[j + k], b = rc[j + k];
            // m is 1 only for two differing real bases, so 0u - m is either all ones or zero and
            // the quality is added or masked out without a branch.
            const uint32_t m = (uint32_t)(a != b) & (uint32_t)(a < 4) & (uint32_t)(b < 4);
            s += q[j + k] & (0u - m);
        }
        sum += s;
        // The limit is compared with the mismatches alone, before the overhang is added. The
        // overhang can only raise the result, so a value returned here is still too large for a
        // caller that wants less than its limit.
        if (sum > limit) return (int32_t)std::min<int64_t>(INT32_MAX, sum + 99 * overhang);
    }
    // The last one to three positions are added without a limit check, so a sum returned from here
    // is complete.
    for (; j < j1; ++j) {
        const uint32_t a = c[j], b = rc[j];
        if (a != b && a < 4 && b < 4) sum += q[j];
    }
    return (int32_t)std::min<int64_t>(INT32_MAX, sum + 99 * overhang);
}

void toCodes(const char* s, size_t n, std::vector<uint8_t>& out) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = baseCodes[(uint8_t)s[i]];
}

} // namespace

// Sets the string and its codes together; changing str directly would leave the scoring on the old
// bases.
void Consensus::setStr(std::string s) {
    str = std::move(s);
    toCodes(str.data(), str.size(), codes);
}

int32_t mismatchQualSumAt(const Read& read, const std::string& cons, int leftMostIndex, int clipStart, int clipEnd,
                          int shift, int32_t limit) {
    // The buffers keep their capacity between calls, and being per thread they let several threads
    // score at once.
    thread_local std::vector<uint8_t> consCodes, readCodes;
    const int alignedLen = std::max(0, read.len - clipStart - clipEnd);
    toCodes(cons.data(), cons.size(), consCodes);
    toCodes(read.getBases() + clipStart, alignedLen, readCodes);
    // read.pos belongs to the first base after the leading clip, which is why bases and qualities
    // start at clipStart. Position 1050 with shift -3 in a window starting at 1000 gives offset
    // 47.
    const int64_t g = (int64_t)read.pos + shift - leftMostIndex;
    return mismatchKernel(consCodes.data(), (int)cons.size(), readCodes.data(), read.getQuals() + clipStart, alignedLen,
                          g, limit);
}

int32_t mismatchQualSumAt(const AlignedRead& read, const Consensus& cons, int leftMostIndex, int shift,
                          int32_t limit) {
    const int64_t g = (int64_t)read.position() + shift - leftMostIndex;
    return mismatchKernel(cons.codes.data(), (int)cons.codes.size(), read.codes(), read.quals(), read.alignedLen(), g,
                          limit);
}

// Compares letters rather than codes, which is why an N opposite another base counts here. Bases
// that fall outside the window are skipped, unlike the 99 each costs in mismatchQualSumAt.
int32_t alignedMismatchQualSum(const Read& read, const std::string& window, int leftMostIndex) {
    const char* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    int64_t sum = 0, ref = read.pos, q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = opOf(read.cigar[i]), len = lenOf(read.cigar[i]);
        if (aligned(op)) {
            for (int k = 0; k < len; ++k) {
                const int64_t o = ref + k - leftMostIndex;
                if (o >= 0 && o < (int64_t)window.size() && q + k < read.len && bases[q + k] != window[o])
                    sum += quals[q + k];
            }
        }
        // Deletions and skips advance only the reference, insertions and soft clips only the read.
        // Hard clips and padding advance neither, since they have no bases in the record.
        if (aligned(op) || op == BAM_CDEL || op == BAM_CREF_SKIP) ref += len;
        if (aligned(op) || op == BAM_CINS || op == BAM_CSOFT_CLIP) q += len;
    }
    return (int32_t)std::min<int64_t>(INT32_MAX, sum);
}

// Scores the read's own place in full first, then tries window offsets from left to right with the
// best score so far as the limit. A placement cut short comes back above that limit and so cannot
// win. The shift is relative to the read's current position, so 0 means it stays.
void findBestOffset(const Consensus& cons, int leftMostIndex, const AlignedRead& read, int& shift, int& score) {
    const int64_t own = (int64_t)read.position() - leftMostIndex;
    int32_t best = mismatchQualSumAt(read, cons, leftMostIndex, 0, INT32_MAX);
    int bestShift = 0;
    // Only offsets that hold the whole aligned part are tried. A read longer than the consensus
    // makes this negative, and the read's own place stands.
    const int64_t last = (int64_t)cons.codes.size() - read.alignedLen();
    for (int64_t g = 0; best > 0 && g <= last; ++g) {
        if (g == own) continue;
        const int i = (int)(g - own);
        const int32_t s = mismatchQualSumAt(read, cons, leftMostIndex, i, best);
        if (s < best) {
            best = s;
            bestShift = i;
        }
    }
    shift = bestShift;
    score = best;
}

void createConsensus(const std::string& window, int leftMostIndex, int p, int r, const std::string& alt,
                     Consensus& out) {
    const int altLen = (int)alt.size();
    // Without a length difference the code below would write a deletion of length 0.
    if (altLen == r) throw RuntimeError("altLen == refLen in createConsensus");
    const int n = (int)window.size();
    // The start is clamped to the window, so a site outside it cannot make the appends read out of
    // range.
    const int k = std::max(0, std::min(p - leftMostIndex, n));
    const int after = std::min(n, k + r);
    std::string s;
    s.reserve(n + altLen);
    s.append(window, 0, k);
    s += alt;
    s.append(window, after, std::string::npos);
    out.setStr(std::move(s));
    out.positionOnReference = 0;
    out.mismatchSum = 0;
    out.cigar.clear();
    const int tail = n - k - r;
    // The first M also covers the bases that REF and alt share in length. With k 10, r 1 and a
    // 3-base alt this gives 11M2I; with r 3 and a 1-base alt it gives 11M2D. The tail M takes the
    // n - k - r bases left over and is omitted when there are none.
    if (altLen > r) {
        out.cigar.push_back(element(k + r, BAM_CMATCH));
        out.cigar.push_back(element(altLen - r, BAM_CINS));
    } else {
        out.cigar.push_back(element(k + altLen, BAM_CMATCH));
        out.cigar.push_back(element(r - altLen, BAM_CDEL));
    }
    if (tail > 0) out.cigar.push_back(element(tail, BAM_CMATCH));
}

// Walks the read's CIGAR and copies window bases for its aligned parts, so the read's own
// mismatches do not enter the consensus; only its indel does. The CIGAR starts at the read's
// start, with positionOnReference holding that offset, not at the window start as in
// createConsensus. A false return can leave out partly filled, so it must not be used then.
bool createConsensusFromRead(const std::string& window, int leftMostIndex, const AlignedRead& read, Consensus& out) {
    const int64_t s = read.start();
    if (s < leftMostIndex) return false;
    const int64_t n = (int64_t)window.size();
    if (s - leftMostIndex > n) return false;
    std::string str(window, 0, (size_t)(s - leftMostIndex));
    out.positionOnReference = (int32_t)(s - leftMostIndex);
    out.mismatchSum = 0;
    out.cigar.clear();
    int64_t refIdx = out.positionOnReference, readIdx = 0;
    int indels = 0;
    const char* bases = read.bases();
    for (uint32_t e : read.cigar) {
        const int op = opOf(e), len = lenOf(e);
        // A reference skip is treated as matching window sequence, but uses up no read bases.
        if (aligned(op) || op == BAM_CREF_SKIP) {
            if (refIdx + len > n) return false;
            str.append(window, (size_t)refIdx, (size_t)len);
            out.cigar.push_back(element(len, BAM_CMATCH));
            refIdx += len;
            if (op != BAM_CREF_SKIP) readIdx += len;
        } else if (op == BAM_CINS) {
            // readIdx counts aligned and inserted bases only; clips are not counted in the walk,
            // so clipStart is added to reach the stored bases.
            const int64_t from = read.clipStart + readIdx;
            if (from + len > read.read->len) return false;
            for (int k = 0; k < len; ++k)
                if (!isBase(bases[from + k])) return false;
            str.append(bases + from, (size_t)len);
            readIdx += len;
            out.cigar.push_back(e);
            ++indels;
        } else if (op == BAM_CDEL) {
            refIdx += len;
            out.cigar.push_back(e);
            ++indels;
        }
    }
    // The deletion branch makes no bounds check of its own; one that ends the alignment beyond the
    // window is caught here, before the append below would start past the end.
    if (indels != 1 || refIdx > n) return false;
    str.append(window, (size_t)refIdx, std::string::npos);
    out.setStr(std::move(str));
    return true;
}

// Copies elements to out, merging neighbouring M's, and shifts the indel when it directly follows
// a first aligned element. A CIGAR without exactly one indel is returned unchanged, unmerged.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int refLen, const char* seq, int refIndex,
                    int readIndex, std::vector<uint32_t>& out) {
    int indels = 0;
    for (uint32_t e : cigar) indels += opOf(e) == BAM_CINS || opOf(e) == BAM_CDEL;
    if (indels != 1) {
        out = cigar;
        return;
    }
    out.clear();
    for (uint32_t e : cigar) {
        const int op = opOf(e);
        if (op == BAM_CMATCH && !out.empty() && opOf(out.back()) == BAM_CMATCH) {
            out.back() += (uint32_t)lenOf(e) << 4;
            continue;
        }
        out.push_back(e);
        if (!(op == BAM_CINS || op == BAM_CDEL) || out.size() != 2 || !aligned(opOf(out[0]))) continue;
        const int h = lenOf(out[0]), m = lenOf(e);
        // Both ends of the moving indel must stay inside the bases given.
        if (h <= 0 || h + m > refLen || refIndex < 0 || (int64_t)refIndex + h + (op == BAM_CDEL ? m : 0) > refLen)
            continue;
        // i counts the bases the indel can slide left, at most the h before it. For reference
        // GCAAAT and 4M1D1M, the deleted A equals the A before it twice and then meets C, so i is
        // 2 and the result is 2M1D3M.
        int i = 0;
        if (op == BAM_CDEL) {
            while (i < h && ref[refIndex + h + m - 1 - i] == ref[refIndex + h - 1 - i]) ++i;
        } else {
            // An insertion must also pass over read bases equal to the reference; after the move,
            // other read bases are aligned there, and this keeps them matching.
            while (i < h && seq[readIndex + h + m - 1 - i] == seq[readIndex + h - 1 - i] &&
                   seq[readIndex + h - 1 - i] == ref[refIndex + h - 1 - i])
                ++i;
        }
        if (i == 0) continue;
        out.clear();
        // At i == h nothing stays in front and the CIGAR begins with the indel. The M of length i
        // pushed last is what a following M merges into.
        if (i < h) out.push_back(element(h - i, BAM_CMATCH));
        out.push_back(e);
        out.push_back(element(i, BAM_CMATCH));
    }
}

namespace {

// One consensus against every read; positions go to pos[j] (INT32_MIN when
// the read keeps its own alignment). Stops once the sum exceeds stopAbove().
template <class Limit>
bool scoreConsensus(Consensus& c, int leftMostIndex, const std::vector<AlignedRead*>& reads, int32_t* pos,
                    Limit stopAbove) {
    int64_t sum = 0;
    for (size_t j = 0; j < reads.size(); ++j) {
        const AlignedRead& r = *reads[j];
        int shift = 0, score = 0;
        findBestOffset(c, leftMostIndex, r, shift, score);
        // A read moves only if the consensus fits it no worse than its present alignment and
        // strictly better than its mismatchScore; otherwise it adds mismatchScore to the sum.
        if (score <= r.alignedScore && score < r.mismatchScore) {
            pos[j] = (int32_t)(shift + (int64_t)r.position() - leftMostIndex);
        } else {
            score = r.mismatchScore;
        }
        // Duplicates can be moved with the rest but have no say in which consensus wins.
        if (!r.duplicate()) sum += score;
        c.mismatchSum = (int32_t)std::min<int64_t>(INT32_MAX, sum);
        if (sum > stopAbove()) return false;
    }
    return true;
}

} // namespace

// Scores the candidates one after another, each bounded by the best complete sum so far. The first
// has no bound, so a non-empty list yields a result. The returned pointer refers into cons and is
// valid only while that vector is not reallocated.
Consensus* findBestCon(const std::string& window, int leftMostIndex, const std::vector<AlignedRead*>& reads,
                       std::vector<Consensus>& cons, std::vector<int32_t>& readIdx, std::vector<int32_t>& positions) {
    (void)window;
    readIdx.clear();
    positions.clear();
    Consensus* best = nullptr;
    std::vector<int32_t> pos(reads.size());
    for (Consensus& c : cons) {
        c.mismatchSum = 0;
        std::fill(pos.begin(), pos.end(), INT32_MIN);
        const int64_t bound = best ? best->mismatchSum : INT64_MAX;
        if (!scoreConsensus(c, leftMostIndex, reads, pos.data(), [bound] { return bound; })) continue;
        if (best && c.mismatchSum >= best->mismatchSum) continue;
        best = &c;
        readIdx.clear();
        positions.clear();
        for (size_t j = 0; j < pos.size(); ++j) {
            if (pos[j] == INT32_MIN) continue;
            readIdx.push_back((int32_t)j);
            positions.push_back(pos[j]);
        }
    }
    return best;
}

// Each task scores one range of reads against one consensus and writes only its own cells of
// matrix, so positions need no lock. The sums are shared atomics. The winner is chosen after the
// tasks have run, in index order, which keeps ties independent of thread timing.
Consensus* findBestConCoop(thread_coop* pool, const std::string& window, int leftMostIndex,
                           const std::vector<AlignedRead*>& reads, std::vector<Consensus>& cons,
                           std::vector<int32_t>& readIdx, std::vector<int32_t>& positions, int chunkSize) {
    static TimerStats* chunkTimer = TimerStats::lookup("cleanReads_findBestConChunk");
    (void)window;
    readIdx.clear();
    positions.clear();
    const size_t n = cons.size(), m = reads.size();
    if (n == 0) return nullptr;
    // Tasks are read ranges of one consensus: about chunkSize comparisons, but
    // at least four tasks per thread, so that a few large consensus-sized
    // tasks do not leave threads idle at the end.
    const int threads = (pool ? pool->threadCount() : 0) + 1;
    const int64_t total = (int64_t)n * (int64_t)m;
    // With 20 consensuses, 1000 reads and 8 threads, fair is 20000 / 32 = 625. A chunkSize of 2000
    // is cut to that, which gives 2 blocks per consensus and 40 tasks.
    const int64_t fair = std::max<int64_t>(1, (total + 4 * threads - 1) / (4 * threads));
    const size_t span = m ? (size_t)std::max<int64_t>(1, std::min<int64_t>({(int64_t)std::max(chunkSize, 1), fair,
                                                                             (int64_t)m}))
                          : 1;
    // Without reads a consensus still gets one empty block, so that its sum of 0 is completed.
    const size_t blocks = m ? (m + span - 1) / span : 1;
    std::vector<int32_t> matrix(n * m, INT32_MIN);
    // Per consensus: the sum of its scored reads so far, whether it was given
    // up, and its blocks still running. A consensus is given up only when its
    // partial sum already exceeds a complete one's, so it can neither be the
    // best nor tie it; the result is the serial one.
    std::unique_ptr<std::atomic<int64_t>[]> sums(new std::atomic<int64_t>[n]);
    std::unique_ptr<std::atomic<bool>[]> dropped(new std::atomic<bool>[n]);
    std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[n]);
    for (size_t ci = 0; ci < n; ++ci) {
        sums[ci].store(0, std::memory_order_relaxed);
        dropped[ci].store(false, std::memory_order_relaxed);
        left[ci].store(blocks, std::memory_order_relaxed);
    }
    std::atomic<int64_t> bestSum{INT64_MAX};
    runChunks(pool, (int)(n * blocks), [&](int t) {
        ScopedTimer timer(chunkTimer, true);
        // Tasks are numbered consensus by consensus. With 2 blocks of 625 over 1000 reads, task 5
        // is consensus 2, reads 625 to 999.
        const size_t ci = (size_t)t / blocks, j0 = (size_t)t % blocks * span, j1 = std::min(m, j0 + span);
        Consensus& c = cons[ci];
        int32_t* pos = matrix.data() + ci * m;
        for (size_t j = j0; j < j1 && !dropped[ci].load(std::memory_order_relaxed); ++j) {
            const AlignedRead& r = *reads[j];
            int shift = 0, score = 0;
            findBestOffset(c, leftMostIndex, r, shift, score);
            if (score <= r.alignedScore && score < r.mismatchScore)
                pos[j] = (int32_t)(shift + (int64_t)r.position() - leftMostIndex);
            else
                score = r.mismatchScore;
            if (r.duplicate()) continue;
            // fetch_add returns the value before the addition, so score is added again to get the
            // running total across all blocks.
            const int64_t sum = sums[ci].fetch_add(score, std::memory_order_acq_rel) + score;
            // Equality is not enough to drop a consensus: it may be the earlier of two equals and
            // has to reach the final choice.
            if (sum > bestSum.load(std::memory_order_acquire)) dropped[ci].store(true, std::memory_order_relaxed);
        }
        // Only the block that finishes last sees the whole sum, so it alone offers it as the new
        // bound.
        if (left[ci].fetch_sub(1, std::memory_order_acq_rel) != 1 || dropped[ci].load(std::memory_order_acquire))
            return;
        const int64_t sum = sums[ci].load(std::memory_order_acquire);
        int64_t cur = bestSum.load();
        // A failed exchange reloads cur, so the loop ends once this sum is stored or another
        // thread has stored one at least as small.
        while (sum < cur && !bestSum.compare_exchange_weak(cur, sum)) {
        }
    });
    Consensus* best = nullptr;
    size_t bi = 0;
    for (size_t ci = 0; ci < n; ++ci) {
        // A dropped consensus gets a partial sum, and how far it got depends on thread timing.
        cons[ci].mismatchSum = (int32_t)std::min<int64_t>(INT32_MAX, sums[ci].load());
        if (dropped[ci].load()) continue;
        if (!best || cons[ci].mismatchSum < best->mismatchSum) {
            best = &cons[ci];
            bi = ci;
        }
    }
    if (best) {
        for (size_t j = 0; j < m; ++j) {
            const int32_t p = matrix[bi * m + j];
            if (p == INT32_MIN) continue;
            readIdx.push_back((int32_t)j);
            positions.push_back(p);
        }
    }
    return best;
}

std::string consensusText(const Consensus& c) {
    std::string s = "Consensus(" + std::to_string(c.positionOnReference) + ":" + c.str + ":";
    if (c.cigar.empty())
        s += "*";
    else
        s += cigar_array_to_string((int)c.cigar.size(), c.cigar.data());
    s += ":" + std::to_string(c.mismatchSum) + ")";
    return s;
}

} // namespace realign
