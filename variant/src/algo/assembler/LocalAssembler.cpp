/*
 * Turns clipped reads, a reference and given haplotypes into input for graph assembly, and turns
 * assembled paths back into haplotypes with CIGARs against the reference. Clips can first be
 * thinned by depth or by start position; getReadSequenceList then lays out the sequences, padded
 * with Z anchors when anchorLength is positive. handleAnchor strips those anchors from the paths
 * and sets the start and end flags by which computeCigar and computeCigarIterative tell anchored
 * paths from dangling ones. evaluateHaps separately ranks haplotypes by the read sequences they
 * contain. Random choices use a generator seeded anew in each call, so results are repeatable.
 */
#include "algo/assembler/LocalAssembler.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadNameTable.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/KMerFactory.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

const Logger hcAssemblerLogger("HCAssembler");
const Logger featureGraphAssemblerLogger("FeatureGraphAssembler");

namespace {

// A read without a read group gets an empty sample name, so trace output needs no null check.
const char* sampleOf(const Read& r) { return r.rg ? r.rg->sampleName : ""; }

// Bases and qualities are written by count, so neither needs a terminating zero. Qualities are
// printed in the FASTQ style with 33 added, so 30 appears as '?'.
void traceClip(FILE* debug, const char* bases, const uint8_t* quals, int n)
{
    fwrite(bases, 1, (size_t)n, debug);
    fputs(" Q:", debug);
    for (int i = 0; i < n; ++i) fputc((char)(quals[i] + 33), debug);
    fputc('\n', debug);
}

// Minimal-standard generator seeded with 1, so equal inputs select equally.
struct MinStd {
    // Must start nonzero: the modulus is prime and does not divide the multiplier, so a nonzero
    // state stays within 1 to 2147483646, while 0 would repeat forever.
    uint32_t state = 1;
    uint32_t next()
    {
        // The product can exceed 32 bits, so it is formed in 64 bits before the remainder is
        // taken.
        state = (uint32_t)(((uint64_t)state * 48271u) % 2147483647u);
        return state;
    }
    // Uniform in [0, n) without modulo bias.
    uint32_t below(uint32_t n)
    {
        // next() - 1 has 2147483646 possible values, from 0 up. The lowest 2147483646 % n of them
        // are redrawn, which leaves a multiple of n. For n = 4 that remainder is 2, so 0 and 1 are
        // rejected and each result is equally likely. n must not be 0.
        const uint32_t limit = 2147483646u % n;
        uint32_t v;
        do v = next() - 1;
        while (v < limit);
        return v % n;
    }
    template <class T>
    void shuffle(std::vector<T>& v)
    {
        // Fisher-Yates from the back: slot j - 1 receives one of the first j elements. Vectors
        // with fewer than two elements draw no numbers, so the generator's later output depends on
        // the sizes of the vectors shuffled before.
        for (size_t j = v.size(); j > 1; --j) std::swap(v[j - 1], v[below((uint32_t)j)]);
    }
};

// Every occurrence of a set of sequences in a text in one pass: a trie of
// the sequences with failure moves folded into a full transition table over
// the bytes the sequences use (any other byte restarts at the root).
class SequenceMatcher {
public:
    // Sequence i is reported as i; empty sequences are never reported.
    explicit SequenceMatcher(const std::vector<std::string_view>& seqs)
    {
        // Bytes get dense codes in order of first appearance, and -1 marks a byte that no sequence
        // uses. All codes must be assigned before the first addNode call, because sigma_ fixes the
        // row width of next_.
        std::fill(std::begin(code_), std::end(code_), -1);
        for (std::string_view s : seqs)
            for (char c : s)
                if (code_[(uint8_t)c] < 0) code_[(uint8_t)c] = (int16_t)sigma_++;
        addNode();
        for (size_t i = 0; i < seqs.size(); ++i) {
            if (seqs[i].empty()) continue;
            int32_t u = 0;
            for (char c : seqs[i]) {
                const size_t at = (size_t)u * (size_t)sigma_ + (size_t)code_[(uint8_t)c];
                if (next_[at] < 0) {
                    // addNode can reallocate next_, so the slot is addressed by index again
                    // afterwards and not through a reference taken before the call.
                    const int32_t v = addNode();
                    next_[at] = v;
                }
                u = next_[at];
            }
            // Of several equal sequences only the first claims the node, so later duplicates are
            // not reported. evaluateHaps merges equal sequences before it builds the matcher.
            if (end_[(size_t)u] < 0) end_[(size_t)u] = (int32_t)i;
        }
        // Breadth first: a node's failure target is shallower, so its row is
        // complete when the node's own row is filled.
        std::vector<int32_t> fail(end_.size(), 0), queue{0};
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            const int32_t u = queue[qi];
            for (int c = 0; c < sigma_; ++c) {
                int32_t& v = next_[(size_t)u * (size_t)sigma_ + (size_t)c];
                // The root has no shorter suffix, so a byte it has no child for leads back to the
                // root itself.
                const int32_t viaFail = u == 0 ? 0 : next_[(size_t)fail[(size_t)u] * (size_t)sigma_ + (size_t)c];
                if (v < 0) {
                    v = viaFail;
                    continue;
                }
                fail[(size_t)v] = viaFail;
                // link_ skips suffix nodes where no sequence ends. With sequences ACG and CG, the
                // node for ACG fails to the node for CG, which ends a sequence, so it becomes the
                // link, and scanning ACG reports 0 and then 1 at the final G.
                link_[(size_t)v] = end_[(size_t)viaFail] >= 0 ? viaFail : link_[(size_t)viaFail];
                queue.push_back(v);
            }
        }
    }

    // f(i) for every occurrence of sequence i in text, by end position.
    template <class F>
    void scan(std::string_view text, F&& f) const
    {
        int32_t u = 0;
        for (char c : text) {
            const int16_t k = code_[(uint8_t)c];
            u = k < 0 ? 0 : next_[(size_t)u * (size_t)sigma_ + (size_t)k];
            // A node may end a sequence itself and also have shorter sequences as suffixes, so the
            // whole link chain is walked. It stops at -1; the root is not reported either, as no
            // sequence ends there.
            for (int32_t v = end_[(size_t)u] >= 0 ? u : link_[(size_t)u]; v > 0; v = link_[(size_t)v])
                f(end_[(size_t)v]);
        }
    }

private:
    // Appends a node whose row is all -1, meaning no child yet. The constructor's breadth-first
    // pass replaces each -1 with a real target, so scan can index the table without checking.
    int32_t addNode()
    {
        next_.resize(next_.size() + (size_t)sigma_, -1);
        end_.push_back(-1);
        link_.push_back(-1);
        return (int32_t)end_.size() - 1;
    }

    int16_t code_[256];
    int sigma_ = 0;
    std::vector<int32_t> next_;  // node x byte code
    std::vector<int32_t> end_;   // sequence ending at the node, or -1
    std::vector<int32_t> link_;  // nearest shorter suffix node ending a sequence, or -1
};

}  // namespace

// Builds the list in one of two layouts. Without anchors the bases are passed straight from the
// reads and haplotypes; with anchors everything is written into sequenceBuffer, which the next
// anchored call overwrites. The list is allocated with new and returned as a raw pointer, so the
// caller has to release it.
GRAPH::ReadSequenceList* AssemblerBase::getReadSequenceList(const std::vector<ReadClip>& clips,
                                                            const Haplotype& ref,
                                                            const std::vector<const Haplotype*>& given,
                                                            FILE* debug, int minLength)
{
    using GRAPH::defaultSampleName;
    auto* list = new GRAPH::ReadSequenceList(minLength, (uint8_t)(minBaseQuality & 0xff));
    const int A = anchorLength;
    if (A <= 0) {
        static TimerStats* timer = TimerStats::lookup("\"assemble_addRead\"");
        ScopedTimer t(timer);
        const int refLen = (int)ref.len;
        list->addSequence("ref", defaultSampleName, ref.bases, 0, refLen, 1, true, 0, refLen);
        for (const Haplotype* h : given)
            list->addSequence("activeAllele", defaultSampleName, h->bases, 0, (int)h->len, 1000, false, 0,
                              (int)h->len);
        if (debug) fputs("sorted read clips : \n", debug);
        std::vector<uint8_t> scratch;
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& c = clips[i];
            const Read& read = *c.read;
            const int n = c.eoff - c.soff;
            if (n <= 0) continue;
            const uint8_t* quals = read.getQuals() + c.soff;
            if (c.mate) {
                // For a clip with a mate, qualities come from getQuals, whose array also covers
                // the pads. Skipping headPad entries lines quals up with bases, which start at
                // soff without a pad. scratch is reused by later clips, so quals is valid only
                // within this iteration.
                scratch.resize((size_t)(n + c.headPad + c.tailPad));
                quals = c.getQuals(scratch.data()) + c.headPad;
            }
            const char* bases = read.getBases() + c.soff;
            if (debug) {
                fprintf(debug, "%s %d:%u:%s\n", sampleOf(read), (int)i, (unsigned)(c.sloc + 1), read.name);
                traceClip(debug, bases, quals, n);
            }
            // Where the clip reaches beyond its aligned part, the excess is soft clip. With soff
            // 10, eoff 60, sloc 100, start 105, eloc 150 and end 147, the aligned offsets are 15
            // and 57, passed on relative to soff as 5 and 47 out of 50 bases.
            const int alignedStart = c.sloc < c.start ? c.soff + (int)(c.start - c.sloc) : c.soff;
            const int alignedEnd = c.eloc > c.end ? c.eoff - (int)(c.eloc - c.end) : c.eoff;
            list->addReadSegments(read, bases, quals, n, alignedStart - c.soff, alignedEnd - c.soff);
        }
        return list;
    }

    // Adds up the exact space needed, with the same skipping of empty ranges as the fill loop
    // below. A reference of 300 bases with anchors of 10 takes 320. Sizing once up front matters
    // because pointers into the buffer are handed out while it is being filled, and growing it
    // would invalidate them.
    size_t bufflen = (size_t)ref.len + 2 * (size_t)A;
    for (const Haplotype* h : given) bufflen += (size_t)h->len + 2 * (size_t)A;
    for (const ReadClip& c : clips) {
        int s, e;
        c.getPaddedRange(s, e);
        if (e > s) bufflen += (size_t)(e - s);
    }
    sequenceBuffer.assign(bufflen, 0);
    static TimerStats* timer = TimerStats::lookup("\"assemble_addRead\"");
    ScopedTimer t(timer);
    char* const buf = sequenceBuffer.data();
    size_t bp = 0;
    // Writes A times Z, the haplotype and A times Z again, advances bp past them and returns where
    // the block starts. The Z runs let a path show later that it reaches the window's edge, which
    // handleAnchor looks for.
    auto putAnchored = [&](const Haplotype& h) {
        const size_t at = bp;
        memset(buf + bp, 'Z', (size_t)A);
        bp += (size_t)A;
        memcpy(buf + bp, h.bases, h.len);
        bp += h.len;
        memset(buf + bp, 'Z', (size_t)A);
        bp += (size_t)A;
        return at;
    };
    {
        const size_t at = putAnchored(ref);
        const int n = (int)(bp - at);
        list->addSequence("ref", defaultSampleName, buf + at, 0, n, 1, true, 0, n);
        if (debug) fprintf(stderr, "Add ref : %.*s\n", n, buf + at);
    }
    for (const Haplotype* h : given) {
        const size_t at = putAnchored(*h);
        const int n = (int)(bp - at);
        list->addSequence("activeAllele", defaultSampleName, buf + at, 0, n, 1000, false, 0, n);
        if (debug) fprintf(stderr, "Add hap : %.*s\n", n, buf + at);
    }
    if (debug) fputs("sorted read clips : \n", debug);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        int s, e;
        c.getPaddedRange(s, e);
        const int L = e - s;
        if (L <= 0) continue;
        const Read& read = *c.read;
        scratch.resize((size_t)L);
        const uint8_t* quals = c.getQuals(scratch.data());
        const char* bases = (const char*)c.getBases((uint8_t*)(buf + bp));
        // A head clip moves the aligned start past both the pad and the clipped bases: a headPad
        // of 4 and a clip of 3 give 7. Without a clip the pad itself counts as aligned and the
        // start is 0.
        const int alignedStart = c.sloc < c.start ? c.headPad + (int)(c.start - c.sloc) : 0;
        const int alignedEnd = c.eloc > c.end ? L - (int)(c.eloc - c.end) : L;
        list->addReadSegments(read, bases, quals, L, alignedStart, alignedEnd);
        bp += (size_t)L;
        if (debug) {
            fprintf(debug, "%s %d:%u:%s len %d sc(%d,%d) anchor(%d,%d)\n", sampleOf(read), (int)i,
                    (unsigned)(c.sloc + 1), read.name, L, alignedStart, alignedEnd, (int)c.headPad, (int)c.tailPad);
            traceClip(debug, bases, quals, L);
        }
    }
    // The sizing loop and the fill loop must agree to the byte. A change to what one of them skips
    // or pads has to be made in the other too.
    ASM_ASSERT(bp == bufflen);
    return list;
}

// Ranks haplotypes by repeatedly removing the one that would lose the fewest read sequences, then
// reversing that order. out lists the best first and replaces any earlier contents; HapCoverInfo
// rows refer to haplotypes by their index in haps. The strings in haps must be zero-terminated.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out)
{
    out.clear();
    const int nHap = (int)haps.size();
    std::vector<std::string_view> hv((size_t)nHap);
    for (int h = 0; h < nHap; ++h) hv[(size_t)h] = std::string_view(haps[(size_t)h]);

    // Equal sequences behave as one with their counts summed. Per sequence
    // only the number of remaining haplotypes holding it and the sum of
    // their indices are kept: once the number is 1 the sum names the one
    // left. Nothing is stored per haplotype x sequence pair.
    std::unordered_map<std::string_view, int32_t> ids;
    std::vector<std::string_view> seqs;
    std::vector<int64_t> seqCount;
    int32_t emptyId = -1;
    for (const GRAPH::ReadSequence& r : list.records()) {
        // A record whose stop lies before its start is treated as empty. The views point into the
        // list's bases, so list must stay alive and unchanged throughout.
        const std::string_view q(r.bases + r.start, (size_t)std::max(0, r.stop - r.start));
        auto it = ids.emplace(q, (int32_t)seqs.size()).first;
        // emplace offers the next free id; getting exactly that id back means the sequence is new.
        // An existing sequence returns a smaller id and only its count grows.
        if (it->second == (int32_t)seqs.size()) {
            seqs.push_back(q);
            seqCount.push_back(0);
            if (q.empty()) emptyId = it->second;
        }
        seqCount[(size_t)it->second] += r.count;
    }
    const size_t nSeq = seqs.size();
    const SequenceMatcher matcher(seqs);
    std::vector<int32_t> stamp(nSeq, -1);
    int32_t scanNo = 0;
    // Calls f once for every sequence that haplotype h contains (an empty
    // one is in every haplotype).
    auto forContained = [&](int h, auto&& f) {
        // Each scan has its own number, so stamp tells whether a sequence was already reported in
        // this scan without being cleared in between. A sequence occurring twice in a haplotype
        // therefore counts once.
        const int32_t s = scanNo++;
        if (emptyId >= 0) f(emptyId);
        matcher.scan(hv[(size_t)h], [&](int32_t id) {
            if (stamp[(size_t)id] == s) return;
            stamp[(size_t)id] = s;
            f(id);
        });
    };

    std::vector<int64_t> oCover((size_t)nHap, 0), distinct((size_t)nHap, 0);
    std::vector<int32_t> readCovCnt(nSeq, 0);
    std::vector<int64_t> indexSum(nSeq, 0);
    for (int h = 0; h < nHap; ++h)
        forContained(h, [&](int32_t id) {
            oCover[(size_t)h] += seqCount[(size_t)id];
            ++readCovCnt[(size_t)id];
            indexSum[(size_t)id] += h;
        });
    // A sequence found in one haplotype only is credited to that one; here the index sum is simply
    // its index.
    for (size_t i = 0; i < nSeq; ++i)
        if (readCovCnt[i] == 1) distinct[(size_t)indexSum[i]] += seqCount[i];
    // Saved before the removals start, since distinct then grows as competing haplotypes
    // disappear. The output carries both the original and the final value.
    const std::vector<int64_t> oDistinct = distinct;

    // Worst first: smallest distinct, then smallest o_cover, then lowest index.
    std::set<std::tuple<int64_t, int64_t, int32_t>> remaining;
    for (int h = 0; h < nHap; ++h) remaining.emplace(distinct[(size_t)h], oCover[(size_t)h], h);
    std::vector<HapCoverInfo> orderedHapCoverInfo;
    orderedHapCoverInfo.reserve((size_t)nHap);
    for (int iter = 0; iter < nHap; ++iter) {
        const int worst_iH = remaining.empty() ? -1 : std::get<2>(*remaining.begin());
        ASM_ASSERT(worst_iH >= 0);
        remaining.erase(remaining.begin());
        orderedHapCoverInfo.push_back(HapCoverInfo{worst_iH, (int32_t)oCover[(size_t)worst_iH],
                                                   (int32_t)oDistinct[(size_t)worst_iH],
                                                   (int32_t)distinct[(size_t)worst_iH], 0});
        // Withdraws the removed haplotype from each sequence it holds. Say haplotype 0 holds x
        // (count 2) and y (count 3) and haplotype 1 holds only y: 1 goes first with distinct 0,
        // the index sum of y drops from 1 to 0, and haplotype 0 rises from 2 to 5.
        forContained(worst_iH, [&](int32_t id) {
            indexSum[(size_t)id] -= worst_iH;
            // Only the drop from 2 to 1 creates a new sole holder. A drop to 0 means the removed
            // haplotype was the last one and nobody is left to credit.
            if (--readCovCnt[(size_t)id] != 1) return;
            const size_t h = (size_t)indexSum[(size_t)id];
            // The set is ordered by distinct, so the entry must be taken out under its old key
            // before the value changes, or it could no longer be found.
            remaining.erase({distinct[h], oCover[h], (int32_t)h});
            distinct[h] += seqCount[(size_t)id];
            remaining.emplace(distinct[h], oCover[h], (int32_t)h);
        });
    }
    ASM_ASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (size_t i = 0; i < nSeq; ++i) ASM_ASSERT(readCovCnt[i] < 2);
    // After reversal, p_distinct counts the sequences of a row that no earlier row holds. The
    // running sum is thus what the rows up to this one cover together; in the example above
    // haplotypes 0 and 1 both get p_cover 5.
    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    int32_t sum = 0;
    for (HapCoverInfo& row : orderedHapCoverInfo) {
        sum += row.p_distinct;
        row.p_cover = sum;
    }
    out.swap(orderedHapCoverInfo);
}

// Removes the Z runs from both ends of each path and records which ends had one: ZZACGTZZ becomes
// ACGT with is_start and is_end set. A Z inside a path stays. The flags must not be set beforehand
// on an end without Z, which the assertions check.
void AssemblerBase::handleAnchor(const Haplotype&, std::vector<HaplotypeInfo>& paths) const
{
    for (HaplotypeInfo& hi : paths) {
        if (!hi.bases.empty() && hi.bases.front() == 'Z') {
            // A path made of Z alone becomes empty here. It is then marked as reaching the start
            // but not the end, as no bases remain for the second test.
            hi.bases.erase(0, hi.bases.find_first_not_of('Z') == std::string::npos ? hi.bases.size()
                                                                                   : hi.bases.find_first_not_of('Z'));
            hi.is_start = true;
        } else {
            ASM_ASSERT(!hi.is_start);
        }
        if (!hi.bases.empty() && hi.bases.back() == 'Z') {
            // The first base is not Z at this point, since a leading run is already gone, so the
            // search finds a base to keep.
            hi.bases.erase(hi.bases.find_last_not_of('Z') + 1);
            hi.is_end = true;
        } else {
            ASM_ASSERT(!hi.is_end);
        }
    }
}

// Adds the hashes to out without clearing it, so callers can gather several sequences in one set.
// A sequence shorter than k, or a k that is not positive, adds nothing.
void AssemblerBase::getKmerHashs(const char* seq, int len, int k, std::set<unsigned long>& out)
{
    if (k <= 0 || len < k) return;
    const uint64_t power = kmerHashPower(k);
    int64_t hash = kmerHash(seq, k);
    out.insert((unsigned long)hash);
    for (int i = 1; i + k <= len; ++i) {
        // Drops the base leaving on the left and takes in the one entering on the right, using the
        // power computed once above. The result has to equal a fresh hash of the same k bases,
        // otherwise lookups in sets built elsewhere would miss.
        hash = kmerHashRoll(hash, power, seq[i - 1], seq[i + k - 1]);
        ASM_ASSERT(kmerHash(seq + i, k) == hash);
        out.insert((unsigned long)hash);
    }
}

// Chooses reads so that covered positions of the region reach targetDepth, or their full depth
// where that is lower. The depth is a goal and not a ceiling: reads kept for one position also
// count at their neighbours, and mates come along regardless. keep ends up with one entry for each
// read.
void AssemblerBase::downSample2(const std::vector<ReadClip>& reads, std::vector<bool>& keep,
                                const GenomeLoc& region, int targetDepth, bool keepMates)
{
    const size_t n = reads.size();
    keep.assign(n, false);
    // With no more reads than targetDepth, no position can be deeper than that.
    if ((int64_t)n <= targetDepth) {
        keep.assign(n, true);
        return;
    }
    const int64_t rs = region.start, re = region.stop;
    const size_t span = re > rs ? (size_t)(re - rs) : 0;
    std::vector<std::vector<int32_t>> at(span);
    std::vector<int32_t> depth(span, 0), cap(span, 0), kept(span, 0);
    // Cuts the read's range, soft clips included, to offsets in the region. A read outside it gets
    // b at or beyond e and covers no position, so once thinning takes place it can only be kept as
    // a mate.
    auto clampRange = [&](const ReadClip& c, size_t& b, size_t& e) {
        b = (size_t)std::max<int64_t>(0, (int64_t)c.sloc - rs);
        e = (size_t)std::max<int64_t>(0, std::min<int64_t>(re, (int64_t)c.eloc) - rs);
    };
    for (size_t i = 0; i < n; ++i) {
        size_t b, e;
        clampRange(reads[i], b, e);
        for (size_t p = b; p < e; ++p) {
            ++depth[p];
            at[p].push_back((int32_t)i);
        }
    }
    bool over = false;
    for (size_t p = 0; p < span; ++p) {
        cap[p] = std::min(targetDepth, depth[p]);
        over = over || depth[p] > targetDepth;
    }
    // No position is too deep, so everything stays, including reads that do not overlap the
    // region.
    if (!over) {
        keep.assign(n, true);
        return;
    }
    std::vector<int32_t> mateOf(n, -1);
    if (keepMates) {
        ReadNameTable waiting;
        for (size_t i = 0; i < n; ++i) {
            // Reads are paired by name as they come. A matched name is erased, so a third read of
            // the same name would start a new pair instead of replacing a mate.
            auto [it, fresh] = waiting.emplace(reads[i].read->name, (int32_t)i);
            if (fresh) continue;
            mateOf[i] = it->second;
            mateOf[(size_t)it->second] = (int32_t)i;
            waiting.erase(it);
        }
    }
    MinStd rng;
    std::vector<std::pair<int32_t, int32_t>> order(span);
    for (size_t p = 0; p < span; ++p) order[p] = {(int32_t)p, depth[p]};
    // Shuffling before the sort keeps ties in depth from simply following position order. Shallow
    // positions go first because they have the fewest reads to choose from; what they keep then
    // counts towards the deeper ones.
    rng.shuffle(order);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Must be called once at most for each read, because it raises kept at each covered position
    // without checking.
    auto keepRead = [&](size_t i) {
        keep[i] = true;
        size_t b, e;
        clampRange(reads[i], b, e);
        for (size_t p = b; p < e; ++p) ++kept[p];
    };
    for (const auto& [p, d] : order) {
        if (d <= 0 || kept[(size_t)p] >= cap[(size_t)p]) continue;
        std::vector<int32_t>& idx = at[(size_t)p];
        rng.shuffle(idx);
        for (size_t j = 0; j < idx.size() && kept[(size_t)p] < cap[(size_t)p]; ++j) {
            const size_t i = (size_t)idx[j];
            if (keep[i]) continue;
            keepRead(i);
            if (keepMates && mateOf[i] >= 0) {
                // Mates are kept together, so if this read was not yet kept, its mate cannot have
                // been either.
                ASM_ASSERT(!keep[(size_t)mateOf[i]]);
                keepRead((size_t)mateOf[i]);
            }
        }
    }
    ASM_ASSERT(keep.size() == reads.size());
}

// Appends the chosen reads to out in their input order. Unlike downSampleByStart it does not clear
// out first.
void AssemblerBase::downSample(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                               const GenomeLoc& region, int targetDepth, bool keepMates)
{
    std::vector<bool> keep;
    downSample2(reads, keep, region, targetDepth, keepMates);
    for (size_t i = 0; i < reads.size(); ++i)
        if (keep[i]) out.push_back(reads[i]);
}

// Keeps about 1 / factor of the reads while evening out how many begin at each position. out is
// cleared before reads is read, so the two must be different vectors. medianCoverage is written
// only if reads were thinned and the window is not empty, so the caller should set a starting
// value.
void AssemblerBase::downSampleByStart(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                      const GenomeLoc& region, int factor, int* medianCoverage,
                                      std::pair<int, int> window, bool keepMates)
{
    out.clear();
    const size_t n = reads.size();
    if (n == 0) return;
    // A factor of 1 or less yields the full count and copies everything. With fewer reads than
    // factor the target is 0 and no read is selected.
    const size_t target = n / (size_t)std::max(1, factor);
    if (target >= n) {
        out = reads;
        return;
    }
    int64_t S = reads[0].start;
    for (const ReadClip& c : reads) S = std::min<int64_t>(S, c.start);
    const int64_t B = std::max<int64_t>(1, (int64_t)region.stop - S);
    std::vector<std::vector<int32_t>> bins((size_t)B);
    // One bin for each start position from the smallest start to the region's end. Reads that
    // start at or past the end share the last bin.
    for (size_t i = 0; i < n; ++i)
        bins[(size_t)std::min<int64_t>((int64_t)reads[i].start - S, B - 1)].push_back((int32_t)i);

    std::vector<size_t> sizes((size_t)B);
    for (int64_t b = 0; b < B; ++b) sizes[(size_t)b] = bins[(size_t)b].size();
    std::sort(sizes.begin(), sizes.end());
    size_t quota = target / (size_t)B;
    if (sizes[0] < quota && B > 1) {
        // Bins below their share give the rest to the others.
        size_t rest = target - sizes[0];
        size_t m = (size_t)B - 1, next = 1;
        // With sorted bin sizes 1, 2, 9 and 12 and a target of 12, the first share is 3. Bin 1
        // leaves 11 for three bins, again 3; bin 2 leaves 9 for two bins, giving 4. The bins then
        // yield 1 + 2 + 4 + 4 = 11 reads, within the target.
        quota = rest / m;
        while (next < sizes.size() && sizes[next] < quota) {
            rest -= sizes[next++];
            if (--m == 0) break;
            quota = rest / m;
        }
    }
    // With more start bins than wanted reads the share rounds to zero, which
    // would drop the whole region; every bin keeps at least one read instead.
    if (quota == 0 && target > 0) quota = 1;
    MinStd rng;
    for (std::vector<int32_t>& bin : bins) {
        if (bin.size() > quota) {
            rng.shuffle(bin);
            for (size_t j = 0; j < quota; ++j) out.push_back(reads[(size_t)bin[j]]);
        } else {
            for (int32_t i : bin) out.push_back(reads[(size_t)i]);
        }
    }
    if (keepMates) {
        // Brings back the clips that share a name with a chosen one, so the result can exceed the
        // target. Rebuilding from reads also restores input order, where the plain result is
        // ordered by bin. The views refer to the reads' own names and so survive clearing out.
        std::set<std::string_view> names;
        for (const ReadClip& c : out) names.insert(c.read->name);
        out.clear();
        for (const ReadClip& c : reads)
            if (names.count(c.read->name)) out.push_back(c);
    }
    const int ws = window.first, we = window.second;
    std::vector<int32_t> cov((size_t)std::max(0, we - ws), 0);
    for (const ReadClip& c : out) {
        // Coverage counts only the aligned part of each clip inside the window, and only after
        // mates were added. Sorting cov then puts the median in the middle, the upper one for an
        // even number of positions.
        const int64_t b = std::max<int64_t>(ws, c.start), e = std::min<int64_t>(we, c.end);
        for (int64_t p = b; p < e; ++p) ++cov[(size_t)(p - ws)];
    }
    if (cov.empty()) return;
    std::sort(cov.begin(), cov.end());
    *medianCoverage = cov[cov.size() / 2];
}

namespace {

using SMITHWATERMAN::OVERHANG_STRATEGY;

constexpr int TRACE_CIGARS = 4;
// Shortest reference stretch a path must cover to become a haplotype.
constexpr int MIN_ALIGNED_REF = 30;
// Keeps dangling alignments below every anchored one in the iterative form.
constexpr int DANGLING_PENALTY = 1000000;

// Forgiving scores for placing a path that covers only part of the window.
const SMITHWATERMAN::Parameters& danglingPathParameters()
{
    static const SMITHWATERMAN::Parameters p(1, -4, -6, -1);
    return p;
}

// One alignment of a sequence to a target. A negative offset means that no usable position was
// found, which is also the initial state.
struct Placement {
    Cigar cigar;
    int offset = -1;
    int score = 0;
};

// Overwrites all of out, so callers can reuse one Placement for many alignments. The aligner
// writes the operations through the pointer to out.cigar, which is why it is emptied first.
void alignTo(Placement& out, const char* target, int targetLen, const char* seq, int seqLen,
             const SMITHWATERMAN::Parameters& params, OVERHANG_STRATEGY strategy)
{
    out.cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&out.cigar);
    SMITHWATERMAN::SWPairwiseAlignment(strategy).align(r, target, targetLen, seq, seqLen, params);
    out.offset = r.offset;
    out.score = r.score;
}

int leadingClip(const Cigar& c) { return !c.empty() && cigarCode(c[0]) == CIGAR_S ? (int)cigarLen(c[0]) : 0; }
// Requires at least two operations, so that a CIGAR that is one single clip counts as a head clip
// and not as both.
int trailingClip(const Cigar& c)
{
    return c.size() > 1 && cigarCode(c.back()) == CIGAR_S ? (int)cigarLen(c.back()) : 0;
}

// At least half of the c clipped bases must equal the reference they would cover.
bool clipMatches(const char* seq, const char* ref, int c, int* equal)
{
    int n = 0;
    for (int i = 0; i < c; ++i) n += seq[i] == ref[i];
    *equal = n;
    // Integer form of at least one half: 3 equal bases out of 6 pass, 2 out of 5 do not.
    return 2 * n >= c;
}

void appendAll(Cigar& to, const Cigar& from)
{
    for (uint32_t op : from) to.add(cigarLen(op), cigarCode(op));
}

// A dangling path p (clipped g at the head, h at the tail) re-aligned as
// middle to t[o, e) of t's L bases: where an end is not clipped, t's bases
// beyond the aligned part become part of the haplotype as M.
void spliceRealigned(const char* t, int o, int e, int L, const std::string& p, int g, int h, const Cigar& middle,
                     std::string& bases, Cigar& c)
{
    // bases and c must describe the same sequence. An unclipped head contributes o target bases
    // and o M, while a clipped head contributes no target bases and g S, since p already contains
    // its clipped bases. The tail follows the same rule with L - e.
    if (g == 0) bases.append(t, (size_t)o);
    bases += p;
    if (h == 0) bases.append(t + e, (size_t)(L - e));
    if (g > 0)
        AssemblerBase::appendCigarOp(c, g, CIGAR_S);
    else
        c.add((uint32_t)o, CIGAR_M);
    appendAll(c, middle);
    if (h > 0)
        AssemblerBase::appendCigarOp(c, h, CIGAR_S);
    else
        c.add((uint32_t)(L - e), CIGAR_M);
}

// Every distinct k-mer hash of the n-k-mer window is a soft-clip k-mer.
bool windowInClips(const char* w, int len, int k, const std::set<unsigned long>& clips, int* total, int* found)
{
    // Working on distinct hashes keeps a repeated k-mer from counting twice. An empty window gives
    // false, so having no evidence is not taken as a soft clip.
    std::set<unsigned long> hashes;
    AssemblerBase::getKmerHashs(w, len, k, hashes);
    int f = 0;
    for (unsigned long h : hashes) f += clips.count(h) != 0;
    *total = (int)hashes.size();
    *found = f;
    return !hashes.empty() && f == (int)hashes.size();
}

// ok is false when the path was too short to test; head and tail are then false as well.
struct ClipTest {
    bool ok = false;
    bool head = false;
    bool tail = false;
};

ClipTest testPathEnds(const std::string& b, int k, int endKmerLimit, const std::set<unsigned long>& clips,
                      bool trace)
{
    ClipTest t;
    // n is the number of k-mers tested at each end, which takes n + k - 1 bases: k = 25 and 10
    // k-mers need 34. Limiting n to the length minus k also keeps the tail window from starting
    // before the path. A path of k bases or fewer is not tested.
    const int n = std::min((int)b.size() - k, endKmerLimit);
    if (n < 1) return t;
    t.ok = true;
    const int w = n + k - 1;
    int total = 0, found = 0;
    t.head = windowInClips(b.data(), w, k, clips, &total, &found);
    if (trace) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d head_sc %c\n", total, found, t.head ? 't' : 'f');
    t.tail = windowInClips(b.data() + b.size() - 1 - w, w, k, clips, &total, &found);
    if (trace) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d tail_sc %c\n", total, found, t.tail ? 't' : 'f');
    return t;
}

std::unique_ptr<Haplotype> newHaplotype(std::deque<std::string>& store, std::string bases, const GenomeLoc& loc,
                                        double score)
{
    // Growing a deque at its end leaves the existing strings in place, so the character pointer
    // given to each Haplotype stays valid as long as store lives.
    store.push_back(std::move(bases));
    auto h = std::make_unique<Haplotype>(store.back().c_str(), store.back().size(), loc, false);
    h->score = score;
    return h;
}

}  // namespace

// Collects the k-mers of each read that begin or end in a soft clip, plus the one that lies just
// inside the aligned part. computeCigar uses them to recognize path ends that were built from
// clipped bases.
void AssemblerBase::collectSoftClipKmerHashes(const GRAPH::ReadSequenceList& list, int k,
                                              std::set<unsigned long>& out, int debugFlags)
{
    const bool trace = debugFlags & TRACE_CIGARS;
    for (const GRAPH::ReadSequence& r : list.records()) {
        if (r.stop - r.start <= k) continue;
        if (r.alignedStart > r.start) {
            // Reaching k bases past the clip covers each k-mer that begins in it. With k = 10 and
            // 5 clipped bases, the 15 bases give starts 0 to 5.
            const int e = std::min(r.stop, r.alignedStart + k);
            if (trace)
                fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d head soft clip seq : %.*s\n", r.name, r.start, r.stop,
                        r.alignedStart, r.alignedEnd, k, e - r.start, r.bases + r.start);
            if (e - r.start >= k) getKmerHashs(r.bases + r.start, e - r.start, k, out);
        }
        const int p = std::max(r.start, r.alignedEnd - k);
        // Holds only if the record has bases after alignedEnd; without a tail clip, p equals stop
        // - k and nothing is added. Records of k bases or fewer were skipped above, which keeps
        // this true when p was raised to start.
        if (p < r.stop - k) {
            if (trace)
                fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d tail soft clip seq : %.*s\n", r.name, r.start, r.stop,
                        r.alignedStart, r.alignedEnd, k, r.stop - p, r.bases + p);
            getKmerHashs(r.bases + p, r.stop - p, k, out);
        }
    }
}

// Turns a clip at either end into M if the reference has room for it and at least half its bases
// agree. offset moves along with the head. Ends that do not qualify keep their clip.
void AssemblerBase::recoverDanglingClips(const char* path, int pathLen, const char* ref, int refLen, Cigar& cigar,
                                         int& offset, bool trace)
{
    const int c = leadingClip(cigar);
    int equal = 0;
    // The clipped bases would lie directly before offset, so at least c reference bases must exist
    // there. With offset 20 and a clip of 6 that passes, the alignment then begins at 14.
    if (c > 0 && c <= offset && clipMatches(path, ref + offset - c, c, &equal)) {
        cigar[0] = cigarOp((uint32_t)c, CIGAR_M);
        offset -= c;
        if (trace) fprintf(stderr, "recover dangling_head sc len %d match %d \n", c, equal);
    }
    const int t = trailingClip(cigar);
    if (t > 0 && offset >= 0) {
        // If the head was recovered, offset fell by c and the reference length grew by c, so this
        // end is the same either way.
        const int e = offset + (int)cigar.getReferenceLength();
        ASM_ASSERT(e <= refLen);
        if (e + t <= refLen && clipMatches(path + pathLen - t, ref + e, t, &equal)) {
            cigar.back() = cigarOp((uint32_t)t, CIGAR_M);
            if (trace) fprintf(stderr, "recover dangling_tail sc len %d match %d \n", t, equal);
        }
    }
    Cigar merged;
    appendAll(merged, cigar);
    cigar.swap(merged);
}

// Converts paths to haplotypes in three steps: it tests dangling ends against soft-clip k-mers,
// places each dangling path on the reference, and aligns what remains in one batch. paths serves
// as working storage: bases are extended with reference sequence, or emptied once a path is
// dropped or already added. Anchored paths go to the batch unchanged.
void AssemblerBase::computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& paths,
                                 AssemblyResultSet& result, const Haplotype& ref, int kmerSize,
                                 bool realignInnerClips, int endKmerLimit, int minSupport, int debugFlags)
{
    const bool trace = debugFlags & TRACE_CIGARS;
    const int L = (int)ref.len;
    const int k = kmerSize;
    const size_t np = paths.size();
    auto dangling = [](const HaplotypeInfo& p) { return !p.is_start || !p.is_end; };

    std::vector<bool> marked(np, false);
    std::vector<int> support(np, 0);
    std::set<unsigned long> clips;
    if (endKmerLimit >= 1 && std::any_of(paths.begin(), paths.end(), dangling)) {
        collectSoftClipKmerHashes(list, k, clips, debugFlags);
        bool any = false;
        for (size_t i = 0; i < np; ++i) {
            if (paths[i].isRef || !dangling(paths[i])) continue;
            const ClipTest t = testPathEnds(paths[i].bases, k, endKmerLimit, clips, false);
            // Marked paths are those with no end explained by soft clips, or too short to tell.
            // They need support from reads of their own before their clips may be repaired.
            marked[i] = !t.ok || (!t.head && !t.tail);
            any |= marked[i];
        }
        if (any) {
            std::string seq;
            for (const GRAPH::ReadSequence& r : list.records()) {
                // A read sequence supports a marked path only if it occurs in that path and in no
                // other. A hit in an unmarked path, including an anchored or the reference path,
                // shows that the sequence is explained without it.
                seq.assign(r.bases + r.start, (size_t)(r.stop - r.start));
                int hits = 0;
                size_t hit = np;
                bool inUnmarked = false;
                for (size_t i = 0; i < np && !inUnmarked; ++i) {
                    if (paths[i].bases.find(seq) == std::string::npos) continue;
                    if (!marked[i])
                        inUnmarked = true;
                    else if (++hits == 1)
                        hit = i;
                }
                if (!inUnmarked && hits == 1) ++support[hit];
            }
        }
    }

    std::deque<std::string> store;
    Placement a, re;
    for (size_t i = 0; i < np; ++i) {
        HaplotypeInfo& hi = paths[i];
        if (hi.isRef) {
            // A reference path must reproduce the reference exactly in length, because it is given
            // a CIGAR of L matches without being aligned.
            if (L != (int)hi.bases.size()) {
                fprintf(stderr, "refHaplotype.length() %d != hi.bases.size() %d\n", L, (int)hi.bases.size());
                fprintf(stderr, "%.*s\n", L, ref.bases);
                fprintf(stderr, "%s\n", hi.bases.c_str());
                ASM_ASSERT(L == (int)hi.bases.size());
            }
            Haplotype h(hi.bases.c_str(), hi.bases.size(), ref.loc, true);
            h.score = hi.score;
            h.cigar.add((uint32_t)L, CIGAR_M);
            result.add(&h);
            continue;
        }
        if (!dangling(hi)) continue;

        const std::string& b = hi.bases;
        bool headSC = true, tailSC = true, clipRepair = false;
        if (endKmerLimit >= 1) {
            const ClipTest t = testPathEnds(b, k, endKmerLimit, clips, trace);
            headSC = t.head;
            tailSC = t.tail;
            // Repair needs a marked path with at least minSupport read sequences of its own. With
            // endKmerLimit below 1 no tests run, both flags stay true and the local alignment is
            // used.
            clipRepair = !headSC && !tailSC && marked[i] && support[i] >= minSupport;
        }
        if (clipRepair) {
            alignTo(a, ref.bases, L, b.data(), (int)b.size(), danglingPathParameters(), SMITHWATERMAN::OVERHANG_CLIP);
            recoverDanglingClips(b.data(), (int)b.size(), ref.bases, L, a.cigar, a.offset, trace);
        } else {
            alignTo(a, ref.bases, L, b.data(), (int)b.size(), danglingPathParameters(), SMITHWATERMAN::OVERHANG_LOCAL);
        }
        const int o = a.offset;
        if (trace)
            fprintf(stderr, "DanglingHap %s (%c,%c)(%c,%d) align to ref at %d, cigar %s, matching score (%d)\n",
                    b.c_str(), headSC ? 't' : 'f', tailSC ? 't' : 'f', marked[i] ? 't' : 'f', support[i], o,
                    formatCigar(a.cigar).c_str(), a.score);
        if (o < 0) {
            if (trace) fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", b.c_str(), o);
            // Empty bases are the signal to the batch step below that this path is finished.
            hi.bases.clear();
            continue;
        }
        const int e = o + (int)a.cigar.getReferenceLength();
        ASM_ASSERT(e <= L);
        const int g = leadingClip(a.cigar), h = trailingClip(a.cigar);
        // An inner clip leaves bases unaligned although the reference continues on that side. A
        // clip at the very edge of the window does not count.
        const bool inner = (g > 0 && o > 0) || (h > 0 && e < L);
        if (inner && realignInnerClips) {
            const int n = (int)b.size() - g - h;
            // The first alignment used forgiving scores just to find the place. The unclipped
            // middle is now aligned end to end to that stretch with the regular haplotype scores.
            alignTo(re, ref.bases + o, e - o, b.data() + g, n, haplotypeAlignParameters(),
                    SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
            const int got = (int)re.cigar.getReferenceLength();
            // Splicing assumes the middle covers exactly o to e. Anything shorter would shift the
            // bases and the CIGAR against each other, so the path is dropped.
            if (re.offset != 0 || got != e - o) {
                if (trace)
                    fprintf(stderr,
                            "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                            b.c_str(), o, e, o + re.offset, o + re.offset + got);
                hi.bases.clear();
                continue;
            }
            if (trace)
                fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", b.c_str(), o, e,
                        formatCigar(re.cigar).c_str());
            std::string bases;
            Cigar c;
            spliceRealigned(ref.bases, o, e, L, b, g, h, re.cigar, bases, c);
            // A clipped end stops where its alignment stops, an unclipped one extends to the
            // window's edge. For a reference at 1000 to 1100 with o = 20, e = 60 and only a head
            // clip, the range is 1020 to 1100.
            GenomeLoc loc(ref.loc.contigName, ref.loc.start + (g > 0 ? o : 0), h > 0 ? ref.loc.start + e : ref.loc.stop);
            auto hap = newHaplotype(store, std::move(bases), loc, hi.score);
            hap->cigar = c;
            result.add(hap.get());
            // Already a haplotype: keep it out of the batch below.
            hi.bases.clear();
            continue;
        }
        // Clipped bases are discarded and the reference fills both sides, so the path now spans
        // the whole window like an anchored one and can join the batch.
        std::string bases(ref.bases, (size_t)o);
        bases.append(b, (size_t)g, b.size() - g - h);
        bases.append(ref.bases + e, (size_t)(L - e));
        hi.bases.swap(bases);
    }

    std::vector<std::pair<const char*, size_t>> seqs;
    // Skipped paths leave gaps, so which maps each batch entry back to its path.
    std::vector<size_t> which;
    for (size_t i = 0; i < np; ++i) {
        if (paths[i].isRef || paths[i].bases.empty()) continue;
        seqs.emplace_back(paths[i].bases.data(), paths[i].bases.size());
        which.push_back(i);
    }
    if (seqs.empty()) return;
    const std::vector<Cigar> cigars = alignHaplotypesToRef(ref.bases, (size_t)L, seqs);
    ASM_ASSERT(seqs.size() == cigars.size());
    for (size_t j = 0; j < cigars.size(); ++j) {
        const Cigar& c = cigars[j];
        if (c.empty()) continue;
        if (std::any_of(c.begin(), c.end(), [](uint32_t op) { return cigarCode(op) == CIGAR_N; })) continue;
        const int64_t rl = c.getReferenceLength();
        // Only alignments that use the whole reference are accepted, and then only if it has at
        // least MIN_ALIGNED_REF bases.
        if (rl < MIN_ALIGNED_REF || rl != L) continue;
        const HaplotypeInfo& hi = paths[which[j]];
        Haplotype h(hi.bases.c_str(), hi.bases.size(), ref.loc, false);
        h.score = hi.score;
        h.cigar = c;
        if (trace) hcAssemblerLogger.info("Adding haplotype %s from graph with kmer %d", formatCigar(c).c_str(), k);
        result.add(&h);
    }
}

// Adds haplotypes one at a time, best score first, and lets each new one serve as an alignment
// target for the remaining paths. A path close to an accepted haplotype can so be placed on that
// instead of on the reference. Each round either returns or finishes one path, so the loop ends.
// result must hold exactly the reference at the start.
void AssemblerBase::computeCigarIterative(std::vector<HaplotypeInfo>& paths, AssemblyResultSet& result,
                                          const Haplotype& ref, int debugFlags)
{
    ASM_ASSERT(result.getHaplotypeCount() == 1);
    const bool trace = debugFlags & TRACE_CIGARS;
    struct PathRecord {
        const Haplotype* target = nullptr;
        Placement best;
        bool done = false;
    };
    const size_t np = paths.size();
    std::vector<PathRecord> rec(np);
    for (size_t i = 0; i < np; ++i) rec[i].done = paths[i].isRef;

    std::deque<std::string> store;
    // Owns the accepted haplotypes. Stored target pointers refer to the objects and not to the
    // vector's slots, so they survive its growth.
    std::vector<std::unique_ptr<Haplotype>> targets;
    const Haplotype* T = result.getHaplotypeList()[0].get();
    Placement a, re;
    for (;;) {
        if (trace) {
            fputs("Align to hap :", stderr);
            T->printEvents(stderr, ref, false);
            fputc('\n', stderr);
        }
        size_t cand = np;
        for (size_t i = 0; i < np; ++i) {
            if (rec[i].done) continue;
            const HaplotypeInfo& hi = paths[i];
            const bool anchored = hi.is_start && hi.is_end;
            if (anchored)
                alignTo(a, T->bases, (int)T->len, hi.bases.data(), (int)hi.bases.size(), haplotypeAlignParameters(),
                        SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
            else
                alignTo(a, T->bases, (int)T->len, hi.bases.data(), (int)hi.bases.size(), danglingPathParameters(),
                        SMITHWATERMAN::OVERHANG_LOCAL);
            if (trace)
                fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                        anchored ? "Hap" : "Dangling Hap", (unsigned long)i, hi.bases.c_str(), a.offset,
                        formatCigar(a.cigar).c_str(), a.score);
            if (a.offset < 0 || a.score < 0) {
                if (trace)
                    fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                            (unsigned long)i, hi.bases.c_str(), a.offset, a.score);
                continue;
            }
            const int rl = (int)a.cigar.getReferenceLength();
            if (rl < MIN_ALIGNED_REF) {
                if (trace)
                    fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                            (unsigned long)i, hi.bases.c_str(), formatCigar(a.cigar).c_str(), rl);
                continue;
            }
            // Applied after the check for negative scores, since it would make practically any
            // dangling score fail there.
            if (!anchored) a.score -= DANGLING_PENALTY;
            PathRecord& r = rec[i];
            // Only the newest target is aligned in each round; the best result from earlier
            // targets stays in the record. A tie keeps the earlier target.
            if (!r.target || a.score > r.best.score) {
                r.target = T;
                r.best.cigar = a.cigar;
                r.best.offset = a.offset;
                r.best.score = a.score;
            }
            if (cand == np || r.best.score > rec[cand].best.score) cand = i;
        }
        if (cand == np) return;

        PathRecord& r = rec[cand];
        const HaplotypeInfo& hi = paths[cand];
        const Haplotype& Tp = *r.target;
        const int TL = (int)Tp.len;
        const int o = r.best.offset;
        const Cigar& A = r.best.cigar;
        const int span = (int)A.getReferenceLength();
        std::string bases;
        Cigar c;
        int finalScore = r.best.score;
        bool keptLeadingClip = false;
        if (hi.is_start && hi.is_end) {
            // Target bases outside the aligned stretch are added on both sides and appear in the
            // CIGAR as M, so bases and c stay the same length.
            bases.assign(Tp.bases, (size_t)o);
            bases += hi.bases;
            bases.append(Tp.bases + o + span, (size_t)(TL - o - span));
            c.add((uint32_t)o, CIGAR_M);
            appendAll(c, A);
            c.add((uint32_t)(TL - o - span), CIGAR_M);
        } else {
            const int g = leadingClip(A), h = trailingClip(A);
            alignTo(re, Tp.bases + o, span, hi.bases.data() + g, (int)hi.bases.size() - g - h,
                    haplotypeAlignParameters(), SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
            const int got = (int)re.cigar.getReferenceLength();
            if (re.offset != 0 || got != span) {
                if (trace)
                    fprintf(stderr,
                            "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                            "(%d,%d)\n",
                            (int)cand, hi.bases.c_str(), Tp.loc.contigName, Tp.loc.start, Tp.loc.stop,
                            formatCigar(Tp.cigar).c_str(), o, o + span, o + re.offset, o + re.offset + got);
                r.done = true;
                continue;
            }
            if (trace)
                fprintf(stderr,
                        "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                        (int)cand, hi.bases.c_str(), Tp.loc.contigName, Tp.loc.start, Tp.loc.stop,
                        formatCigar(Tp.cigar).c_str(), o, o + span, formatCigar(re.cigar).c_str(), g, h);
            spliceRealigned(Tp.bases, o, o + span, TL, hi.bases, g, h, re.cigar, bases, c);
            keptLeadingClip = g > 0;
            // The realigned score replaces the stored one, which still contains DANGLING_PENALTY
            // and would otherwise end up in the haplotype's score.
            finalScore = re.score;
        }

        GenomeLoc loc(ref.loc.contigName, 0, 0);
        // Against the reference, c already is in reference terms. Against another haplotype it
        // must be composed with that haplotype's own CIGAR first. With a kept head clip the
        // alignment begins at o in the target instead of at 0.
        if (&Tp == result.getHaplotypeList()[0].get()) {
            loc.start = ref.loc.start + (keptLeadingClip ? o : 0);
            loc.stop = loc.start + (int)c.getReferenceLength();
        } else {
            Cigar composed;
            const int off = composeCigars(c, Tp.cigar, composed, keptLeadingClip ? o : 0);
            loc.start = Tp.loc.start + off;
            c.swap(composed);
            loc.stop = loc.start + (int)c.getReferenceLength();
        }
        auto hap = newHaplotype(store, std::move(bases), loc, 0.001 * finalScore);
        hap->cigar = c;
        // Must follow the setting of loc and cigar, since it reads both and rewrites them.
        normalizeHapCigar(ref, *hap);
        result.add(hap.get());
        r.done = true;
        if (trace) {
            fprintf(stderr, "Add haplotype %d : ", (int)cand);
            hap->printEvents(stderr, ref, false);
            fputc('\n', stderr);
        }
        // The next round aligns to this haplotype. The pointer is taken before the move, which
        // passes on ownership but leaves the object where it is.
        T = hap.get();
        targets.push_back(std::move(hap));
    }
}

// Rebuilds the CIGAR from the bases themselves. Each run of differences between two equal bases
// becomes one block, and a run at either end of the haplotype becomes a soft clip. loc is adjusted
// to the part that remains aligned.
void AssemblerBase::normalizeHapCigar(const Haplotype& ref, Haplotype& h)
{
    Cigar out;
    int hapOff = 0, refOff = h.loc.start - ref.loc.start;
    int hapDiff = -1, ref_diff_off = -1;
    int matches = 0;
    int start = h.loc.start;
    auto open = [&]() {
        // A run that is already open keeps its first position, so neighbouring mismatches,
        // insertions and deletions merge into one block.
        if (ref_diff_off != -1) return;
        ref_diff_off = refOff;
        hapDiff = hapOff;
    };
    auto close = [&]() {
        const int r = refOff - ref_diff_off, q = hapOff - hapDiff;
        // The run began with the first haplotype base, so nothing before it matched. It is clipped
        // and the start moves to the first equal base: one leading mismatch gives 1S and a start
        // one base later.
        if (hapDiff == 0) {
            start = ref.loc.start + refOff;
            out.add((uint32_t)q, CIGAR_S);
        } else if (r == q) {
            out.add((uint32_t)r, CIGAR_M);
        } else if (q < r) {
            // The shared length becomes M and only the difference a deletion, or an insertion
            // below. A run of 3 reference and 1 haplotype bases gives 1M2D; 1 and 3 give 1M2I.
            out.add((uint32_t)q, CIGAR_M);
            out.add((uint32_t)(r - q), CIGAR_D);
        } else {
            out.add((uint32_t)r, CIGAR_M);
            out.add((uint32_t)(q - r), CIGAR_I);
        }
        ref_diff_off = hapDiff = -1;
    };
    for (uint32_t op : h.cigar) {
        const uint32_t code = cigarCode(op);
        const int n = (int)cigarLen(op);
        switch (code) {
        case CIGAR_M:
        case CIGAR_EQ:
        case CIGAR_X:
            for (int i = 0; i < n; ++i, ++hapOff, ++refOff) {
                ASM_ASSERT(refOff >= 0 && refOff < (int)ref.len && hapOff < (int)h.len);
                if (h.bases[hapOff] == ref.bases[refOff]) {
                    if (ref_diff_off != -1) close();
                    ++matches;
                } else if (ref_diff_off == -1) {
                    // Writes the matches before the run that starts here, because close adds the
                    // run's own operations later and the order must hold.
                    out.add((uint32_t)matches, CIGAR_M);
                    matches = 0;
                    open();
                }
            }
            // Pending matches are written before the next operation, which may open a run. The
            // last base compared was equal, so no run can be open here.
            if (matches > 0) {
                ASM_ASSERT(ref_diff_off == -1);
                out.add((uint32_t)matches, CIGAR_M);
                matches = 0;
            }
            break;
        case CIGAR_I:
        case CIGAR_S:
            // A soft clip is handled like an insertion: at the head the run starts at base 0 and
            // close turns it back into a clip.
            open();
            hapOff += n;
            break;
        case CIGAR_D:
            open();
            refOff += n;
            break;
        default:
            fprintf(stderr, "invalid orgCigar op %d in haplotype\n", (int)code);
            ASM_ASSERT(false);
        }
    }
    // A run still open at the end has no equal base after it. Its haplotype bases are clipped and
    // its reference bases dropped, so the stop computed below moves back accordingly.
    if (ref_diff_off != -1) out.add((uint32_t)(hapOff - hapDiff), CIGAR_S);
    h.cigar.swap(out);
    h.loc.start = start;
    h.loc.stop = start + (int)h.cigar.getReferenceLength();
}
