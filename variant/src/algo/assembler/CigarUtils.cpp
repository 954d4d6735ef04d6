/*
 * Places haplotypes on a reference window and carries read alignments from haplotype to reference
 * coordinates. For placing, both sequences get the same padding and are aligned; a result that
 * starts inside the padded reference or has a soft clip is refused. Otherwise the padding is
 * trimmed off, the window is covered to its end and indels are moved left. Small sets go one by
 * one, larger ones through one aligner that keeps the reference. Composition is a separate walk
 * over two alignments in step.
 */
#include "algo/assembler/CigarUtils.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SWPairwiseAlignmentPrefix.h"

using namespace SMITHWATERMAN;

namespace {
const char kPad[] = "NNNNNNNNNN";
// Must equal the number of letters in kPad; the trimming and the suffix hint count on it too.
constexpr int kPadLen = 10;
// Below this many sequences the one-by-one path (with its prefix shortcut)
// is cheaper than keeping the reference.
constexpr size_t kBatchMin = 16;

bool isAligned(uint32_t code) { return code == CIGAR_M || code == CIGAR_EQ || code == CIGAR_X; }

// Padded copies live in per-thread heap buffers: a long window must not
// grow a pool thread's stack.
void pad(std::string& buf, const char* s, size_t n)
{
    buf.assign(kPad, kPadLen);
    buf.append(s, n);
    buf.append(kPad, kPadLen);
}

bool hasSoftClip(const Cigar& c)
{
    for (uint32_t op : c)
        if (cigarCode(op) == CIGAR_S) return true;
    return false;
}

// Steps 5 to 7 of placing a sequence: cut the pad away, cover the whole
// window, move indels left.
void finishHaplotypeCigar(Cigar& out, const char* ref, size_t refLen, const char* seq, size_t seqLen)
{
    // The sequence occupies query positions [10, 10 + seqLen) of the padded copy.
    trimCigar(out, kPadLen, kPadLen + (int)seqLen);
    const int64_t covered = out.getReferenceLength();
    // An alignment that covers 97 of 100 reference bases gets 3D at its end, merged with a
    // deletion already there.
    if (covered < (int64_t)refLen) out.add((uint32_t)((int64_t)refLen - covered), CIGAR_D);
    CigarUtils::leftAlignCigarSequentially(out, ref, refLen, seq, seqLen, 0, 0, out, false);
}
}  // namespace

// Keeps query positions [start, end) and the deletions from start through end, edges included.
// Trimming 12M3D20M to [10, 25) gives 2M3D13M. Any other operation that consumes no query stops
// the process.
void trimCigar(Cigar& cigar, int start, int end)
{
    Cigar out;
    int q = 0;
    size_t k = 0;
    for (; k < cigar.size() && q < end; ++k) {
        const uint32_t code = cigarCode(cigar[k]);
        const int n = (int)cigarLen(cigar[k]);
        if (code == CIGAR_D) {
            if (n > 0 && q >= start) out.add(n, code);
            continue;
        }
        if (!consumesQuery(code)) ASM_ASSERT(0);
        const int overlap = std::min(end, q + n) - std::max(q, start);
        if (overlap > 0) out.add(overlap, code);
        q += n;
    }
    // The main loop ends as soon as q reaches end, so deletions sitting exactly there are picked
    // up here.
    for (; k < cigar.size() && cigarCode(cigar[k]) == CIGAR_D; ++k)
        if (cigarLen(cigar[k]) > 0 && q >= start) out.add(cigarLen(cigar[k]), CIGAR_D);
    cigar.swap(out);
}

void appendCigarOp(Cigar& cigar, uint32_t op, int& refOffset)
{
    // An alignment can't open with a deletion: 3D on an empty one moves a start of 7 to 10
    // instead.
    if (cigar.empty() && cigarCode(op) == CIGAR_D) {
        refOffset += (int)cigarLen(op);
        return;
    }
    cigar.add(cigarLen(op), cigarCode(op));
}

// X aligns a read to a haplotype from haplotype position readStart, H aligns the haplotype to the
// reference; the result goes to out and the read's reference offset is returned. Pass out empty,
// since operations are appended and a leading deletion is recognised by emptiness. With H 5M2D5M,
// X 6M and readStart 2, out becomes 3M2D3M and the offset is 2.
int composeCigars(const Cigar& X, const Cigar& H, Cigar& out, int readStart)
{
    int hapPos = 0, refPos = 0;
    size_t hi = 0;
    for (; hi < H.size(); ++hi) {
        const uint32_t code = cigarCode(H[hi]);
        const int n = (int)cigarLen(H[hi]);
        if (consumesRef(code)) refPos += n;
        if (consumesQuery(code)) {
            hapPos += n;
            // The strict test takes a start on a boundary into the next operation that has
            // haplotype bases, past a deletion between them: readStart 5 in 5M2D5M gives offset 7.
            if (hapPos > readStart) break;
        }
    }
    // The read starts at or beyond the end of the haplotype's alignment, so its operations stand
    // and the offset runs on base for base.
    if (hi == H.size()) {
        out = X;
        return refPos + (readStart - hapPos);
    }
    uint32_t hcode = cigarCode(H[hi]);
    // What is left of the current operation from readStart on; refPos already counts the whole
    // operation, so this part is taken back.
    int hlen = hapPos - readStart;
    if (consumesRef(hcode)) refPos -= hlen;
    if (X.empty()) return refPos;

    size_t xi = 0;
    uint32_t xcode = cigarCode(X[0]);
    int xlen = (int)cigarLen(X[0]);
    const auto put = [&](int n, uint32_t code) { appendCigarOp(out, cigarOp(n, code), refPos); };
    for (;;) {
        if (xlen == 0) {
            if (++xi >= X.size()) break;
            xcode = cigarCode(X[xi]), xlen = (int)cigarLen(X[xi]);
            continue;
        }
        if (hlen == 0) {
            if (++hi >= H.size()) {
                // The haplotype's alignment ends: the rest of the read as it is.
                put(xlen, xcode);
                for (size_t k = xi + 1; k < X.size() && cigarLen(X[k]) > 0; ++k) put(cigarLen(X[k]), cigarCode(X[k]));
                break;
            }
            hcode = cigarCode(H[hi]), hlen = (int)cigarLen(H[hi]);
            continue;
        }
        const bool hAligned = isAligned(hcode), hInserted = hcode == CIGAR_I || hcode == CIGAR_S;
        if (isAligned(xcode)) {
            if (hAligned || hInserted) {
                const int n = std::min(xlen, hlen);
                // Read bases aligned to haplotype bases that the reference lacks become an
                // insertion.
                put(n, hAligned ? CIGAR_M : CIGAR_I);
                xlen -= n, hlen -= n;
            } else {
                // The haplotype's deletion passes into the result without using up any of the
                // read's operation.
                if (hcode == CIGAR_D) put(hlen, CIGAR_D);
                hlen = 0;
            }
        } else if (xcode == CIGAR_I || xcode == CIGAR_S) {
            // These bases are absent from the haplotype, so the position in H stays where it is.
            put(xlen, xcode);
            xlen = 0;
        } else if (xcode == CIGAR_D) {
            if (hAligned || hInserted) {
                const int n = std::min(xlen, hlen);
                // Haplotype bases that are inserted against the reference and missing from the
                // read cancel out, so nothing is written for them.
                if (hAligned) put(n, CIGAR_D);
                xlen -= n, hlen -= n;
            } else {
                if (hcode == CIGAR_D) put(hlen, CIGAR_D);
                hlen = 0;
            }
        } else {
            xlen = 0;
        }
    }
    return refPos;
}

// Moves each indel left through the M just before it while the bases allow. On reference GCACAT,
// 3M2D1M becomes 1M2D3M. The shift is limited to that M, so an indel can't pass the one before it.
// The result may be the same object as the input, because the input is read to the end before the
// swap.
void CigarUtils::leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t refLen, const char* read,
                                            size_t readLen, int refIndex, int readIndex, Cigar& result,
                                            bool requireRefMatch)
{
    // The thread's own, swapped with the result: a caller that reuses its
    // result keeps both grown.
    thread_local Cigar out, pending;
    out.clear();
    pending.clear();
    const auto flush = [&] {
        // refIndex and readIndex mark where pending starts, so they advance by exactly what is
        // flushed.
        for (uint32_t op : pending) {
            out.add(cigarLen(op), cigarCode(op));
            if (consumesRef(cigarCode(op))) refIndex += (int)cigarLen(op);
            if (consumesQuery(cigarCode(op))) readIndex += (int)cigarLen(op);
        }
        pending.clear();
    };
    for (uint32_t op : cigar) {
        const uint32_t code = cigarCode(op);
        pending.add(cigarLen(op), code);
        if (code != CIGAR_I && code != CIGAR_D) continue;
        // An indel that doesn't directly follow a lone M in pending is passed on where it is.
        if (pending.size() == 2 && cigarCode(pending[0]) == CIGAR_M) {
            const int n = (int)cigarLen(pending[0]), k = (int)cigarLen(pending[1]);
            int h = 0;
            if (code == CIGAR_D) {
                while (h < n && ref[refIndex + n + k - 1 - h] == ref[refIndex + n - 1 - h]) ++h;
            } else {
                // Each step left swaps a base out of the insertion for an equal one. With
                // requireRefMatch, the read base that then faces the reference must match it as
                // well.
                while (h < n && read[readIndex + n + k - 1 - h] == read[readIndex + n - 1 - h] &&
                       (!requireRefMatch || read[readIndex + n + k - 1 - h] == ref[refIndex + n - 1 - h]))
                    ++h;
            }
            if (n > 0 && h > 0) {
                const uint32_t indel = pending[1];
                pending.clear();
                // A shift over the whole M adds nothing here and leaves the indel first; the h
                // bases behind it merge with a following M in out.
                pending.add(n - h, CIGAR_M);
                pending.push_back(indel);
                pending.add(h, CIGAR_M);
            }
        }
        flush();
    }
    flush();
    // Shifting only reorders lengths, so the reference span has to stay the same.
    ASM_ASSERT(out.getReferenceLength() == cigar.getReferenceLength());
    result.swap(out);
}

const Parameters& haplotypeAlignParameters()
{
    // One set of scores serves both the single and the batch path.
    static const Parameters p(200, -150, -260, -11);
    return p;
}

// Returns false when the sequence can't be placed from end to end; out may then hold a rejected
// alignment, so the caller has to discard it.
bool alignHaplotypeToRef(const char* ref, size_t refLen, const char* seq, size_t seqLen, Cigar& out)
{
    out.clear();
    // An empty sequence deletes the whole window and needs no aligner.
    if (seqLen == 0) {
        out.add((uint32_t)refLen, CIGAR_D);
        return true;
    }
    thread_local std::string padRef, padSeq;
    pad(padRef, ref, refLen);
    pad(padSeq, seq, seqLen);
    const Parameters& params = haplotypeAlignParameters();
    SWPairwiseAlignmentResult result(&out);
    SWPairwiseAlignmentPrefix prefix;
    prefix.align(result, padRef.data(), (int)padRef.size(), padSeq.data(), (int)padSeq.size(), params);
    if (result.offset > 0 || hasSoftClip(out)) return false;
    // Four or more operations are not taken from the prefix aligner: the sequence is aligned again
    // by the full one, and the same refusal test applies.
    if (out.size() >= 4) {
        result.reset();
        SWPairwiseAlignment(OVERHANG_CLIP).align(result, padRef.data(), (int)padRef.size(), padSeq.data(),
                                                 (int)padSeq.size(), params);
        if (result.offset > 0 || hasSoftClip(out)) return false;
    }
    finishHaplotypeCigar(out, ref, refLen, seq, seqLen);
    return true;
}

// Result k belongs to sequence k, and an empty Cigar marks a sequence that could not be placed.
std::vector<Cigar> alignHaplotypesToRef(const char* ref, size_t refLen,
                                        const std::vector<std::pair<const char*, size_t>>& seqs)
{
    std::vector<Cigar> cigars(seqs.size());
    if (seqs.size() < kBatchMin) {
        for (size_t k = 0; k < seqs.size(); ++k)
            if (!alignHaplotypeToRef(ref, refLen, seqs[k].first, seqs[k].second, cigars[k])) cigars[k].clear();
        return cigars;
    }
    thread_local std::string padRef, padSeq;
    pad(padRef, ref, refLen);
    size_t longest = 0;
    for (const auto& s : seqs) longest = std::max(longest, s.second);
    const Parameters& params = haplotypeAlignParameters();
    SWPairwiseAlignment aligner(OVERHANG_CLIP);
    // The query limit is the longest sequence plus both pads, so it holds for each call in the
    // loop.
    aligner.setReference(padRef.data(), (int)padRef.size(), (int)longest + 2 * kPadLen, params);

    // Sorted neighbours share prefixes (and the hint their suffixes), which
    // an engine keeping the reference reuses between calls.
    std::vector<size_t> order(seqs.size());
    // Indices are sorted rather than the sequences, so results still land in the caller's order.
    std::iota(order.begin(), order.end(), 0);
    const auto less = [&](size_t a, size_t b) {
        const size_t n = std::min(seqs[a].second, seqs[b].second);
        const int c = memcmp(seqs[a].first, seqs[b].first, n);
        return c != 0 ? c < 0 : seqs[a].second < seqs[b].second;
    };
    std::sort(order.begin(), order.end(), less);
    for (size_t v = 0; v < order.size(); ++v) {
        const auto& s = seqs[order[v]];
        int hint = -1;
        if (v + 1 < order.size()) {
            const auto& t = seqs[order[v + 1]];
            const size_t n = std::min(s.second, t.second);
            // Value for the case where the shorter sequence is wholly a suffix of the other:
            // lengths 8 and 6 give 10 + 2 + 1 = 13.
            hint = kPadLen + (int)(s.second - n) + 1;
            for (size_t back = 1; back <= n; ++back) {
                const size_t p = s.second - back;
                // Walking back from both ends finds the last difference. ACGTAC before ACTTAC
                // differs at index 2, so the hint is 10 + 2 + 1 = 13, the padded length up to and
                // including that base. The last sequence has no successor and keeps -1.
                if (s.first[p] != t.first[t.second - back]) {
                    hint = kPadLen + (int)p + 1;
                    break;
                }
            }
        }
        pad(padSeq, s.first, s.second);
        Cigar& out = cigars[order[v]];
        SWPairwiseAlignmentResult result(&out);
        aligner.align(padSeq.data(), (int)padSeq.size(), result, hint);
        if (result.offset > 0 || hasSoftClip(out)) {
            // Same refusal as in the single path, reported by an empty Cigar; the other sequences
            // go on.
            out.clear();
            continue;
        }
        finishHaplotypeCigar(out, ref, refLen, s.first, s.second);
    }
    return cigars;
}
