/*
 * Aligns two sequences after adding the same pad to one end of both, so that the pad columns pull
 * the alignment towards that end, then takes the pad out of the CIGAR again. The padded buffers go
 * through the Smith-Waterman engine once, or twice when a cheaper anchor weight does not hold, and
 * aligners with weights set replay recent results for the same reference. On top of this, two
 * overlapping templates are joined into one sequence: their overlap is aligned, a candidate is
 * spliced from both, and each template is aligned back to it for scoring. Aligners carry their
 * buffers, memo and last result between calls, so each thread uses its own set, and offset, span
 * and CIGAR must be read before the next alignment.
 */
#include "algo/umi/PaddedAligner.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/UmiClipProjection.h"
#include "base/TimerStats.h"
#include "algo/umi/UmiSwitches.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

using SMITHWATERMAN::Parameters;

namespace {

std::atomic<int> dumpCount{0};

// A CIGAR word keeps the operation in its low 4 bits and the length in the upper 28, so 50M
// (operation 0) is 50 << 4 = 800.
inline uint32_t opOf(uint32_t w) { return w & 0xf; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }
inline uint32_t pack(uint32_t len, uint32_t op) { return len << 4 | op; }

}  // namespace

// Index 4 is Z, the fifth letter of the alphabet set in set_weight_parameters, and index 5 lies
// past its letters. Z earns the anchor score only against Z and loses as much against everything
// else, so a positive anchor draws an alignment through the Z pair; an anchor of 0 makes Z
// neutral.
std::vector<int32_t> make_weight_matrix(int match, int mismatch, int other, int anchor) {
    std::vector<int32_t> m(36);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            int v;
            if (r == 4 || c == 4)
                v = r == 4 && c == 4 ? anchor : -anchor;
            else if (r == 5 && c == 5)
                v = other;
            else if (r == 5 || c == 5)
                v = 0;
            else
                v = r == c ? match : mismatch;
            // Row-major order puts match at entry 0 and mismatch at entry 1, the two entries
            // score_alignment reads back when it is given a matrix.
            m[(size_t)(r * 6 + c)] = v;
        }
    return m;
}

// The parameters keep a pointer into matrix, not a copy. The vector must outlive p and must not be
// resized or moved from while p is in use.
void set_weight_parameters(Parameters& p, const std::vector<int32_t>& matrix, int gapOpen, int gapExtend) {
    p.w_match = 0;
    p.w_mismatch = 0;
    p.w_open = gapOpen;
    p.w_extend = gapExtend;
    p.setAlphabet("ACGTZ");
    p.w_matrix = matrix.data();
}

// Three parameter sets differ only in what a Z pair is worth. Each points into a matrix owned by
// the same object, so the matrices have to be built before the calls in the body.
AlignWeights::AlignWeights(int match, int mismatch, int other, int gapOpen, int gapExtend)
    : full(make_weight_matrix(match, mismatch, other)),
      plain(make_weight_matrix(match, mismatch, other, 0)),
      light(make_weight_matrix(match, mismatch, other, kLightAnchor)) {
    set_weight_parameters(pFull, full, gapOpen, gapExtend);
    set_weight_parameters(pPlain, plain, gapOpen, gapExtend);
    set_weight_parameters(pLight, light, gapOpen, gapExtend);
}

// An empty CIGAR is written as "*", and operation codes of 10 and above print as B so that the
// letter lookup stays inside its string. Two words for 5S and 48M give "5S48M".
void cigar_text(const uint32_t* cigar, int n, std::string& out) {
    out.clear();
    if (n <= 0) {
        out = "*";
        return;
    }
    char buf[16];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%u%c", lenOf(cigar[i]), "MIDNSHP=XB"[opOf(cigar[i]) < 10 ? opOf(cigar[i]) : 9]);
        out += buf;
    }
}

// Rescores a finished CIGAR without the engine. The walk starts at base 0 of the query and at
// offset in the reference, so the query must be passed with its clipped bases. Soft clips cost
// nothing here; their lengths are returned for the caller to judge.
int score_alignment(const ScoreParams& p, const char* ref, int refLen, const char* query, int queryLen, int offset,
                    const uint32_t* cigar, int n, AlignmentScore& out) {
    out = AlignmentScore();
    const int match = p.matrix ? p.matrix[0] : p.match;
    const int mismatch = p.matrix ? p.matrix[1] : p.mismatch;
    int64_t qi = 0, ri = offset;
    int64_t score = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = opOf(cigar[i]), len = lenOf(cigar[i]);
        switch (op) {
        case BAM_CINS:
            // The first gap base costs gapOpen and each further one gapExtend, so a gap of 3 adds
            // gapOpen + 2 * gapExtend.
            score += p.gapOpen + (int64_t)p.gapExtend * (len - 1);
            qi += len;
            break;
        case BAM_CDEL:
            score += p.gapOpen + (int64_t)p.gapExtend * (len - 1);
            ri += len;
            break;
        case BAM_CSOFT_CLIP:
            (i == 0 ? out.leadClip : out.trailClip) = (int)len;
            qi += len;
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
        case BAM_CREF_SKIP:
            for (uint32_t k = 0; k < len; ++k) {
                const int64_t a = ri + k, b = qi + k;
                // Columns outside either sequence count as mismatches instead of being read, so a
                // CIGAR that runs over an end still gets a score. Characters are compared as they
                // are, which makes N against N a match.
                const bool same = a >= 0 && a < refLen && b >= 0 && b < queryLen && ref[a] == query[b];
                if (same) {
                    score += match;
                    ++out.matches;
                } else {
                    score += mismatch;
                    ++out.mismatches;
                }
            }
            ri += len;
            if (op != BAM_CREF_SKIP) qi += len;
            break;
        default:
            break;
        }
    }
    out.score = (int)std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, score));
    return out.score;
}

// The engine result writes its CIGAR through the pointer to resultCigar_, which is why the code
// below reads and refills that member directly.
PaddedAligner::PaddedAligner(unsigned strategy, const Parameters* params)
    : strategy_(strategy),
      params_(params),
      result_(&resultCigar_),
      sw_((SMITHWATERMAN::OVERHANG_STRATEGY)strategy) {}

int PaddedAligner::fail() { return -1; }

void PaddedAligner::dump() {
    if (!UmiSwitches::get().dbgSw) return;
    // The counter is shared by all threads, and each dump takes its number once, so its ref and
    // seq lines carry the same number.
    const int n = ++dumpCount;
    std::string c;
    cigar_text(work_.data(), (int)work_.size(), c);
    // One write per line keeps a dump's lines whole beside other threads.
    std::string text;
    char head[160];
    snprintf(head, sizeof head, "dbg_sw: >ref%d %u %d,%d,%d,%d 1024\n", n, strategy_, params_->w_match,
             params_->w_mismatch, params_->w_open, params_->w_extend);
    text += head;
    text += "dbg_sw: ";
    text.append(refBuf_.data(), refBuf_.size());
    text += '\n';
    snprintf(head, sizeof head, "dbg_sw: >seq%d %s %d,%d,%d,%d\n", n, c.c_str(), result_.offset, result_.score,
             result_.refEnd, result_.altEnd);
    text += head;
    text += "dbg_sw: ";
    text.append(queryBuf_.data(), queryBuf_.size());
    text += '\n';
    fputs(text.c_str(), stderr);
}

// All memo entries belong to one unpadded reference. A different reference empties the table and
// is stored here, not in keepMemo, so this lookup has to run before a result is kept. Weights are
// compared by address, so their contents must not change while entries made with them can still be
// found.
PaddedAligner::Memo* PaddedAligner::findMemo(const char* ref, int refLen, const char* query, int queryLen, int pad,
                                              int side) {
    if (memoRef_.size() != (size_t)refLen || memcmp(memoRef_.data(), ref, (size_t)refLen) != 0) {
        memoRef_.assign(ref, ref + refLen);
        memoUsed_ = memoNext_ = 0;
        return nullptr;
    }
    for (size_t i = 0; i < memoUsed_; ++i) {
        Memo& m = memos_[i];
        if (m.pad == pad && m.side == side && m.params == params_ && m.weights == weights_ &&
            m.query.size() == (size_t)queryLen && memcmp(m.query.data(), query, (size_t)queryLen) == 0)
            return &m;
    }
    return nullptr;
}

void PaddedAligner::keepMemo(const char* query, int queryLen, int pad, int side, int ret) {
    if (memos_.size() < kMemoSize) memos_.resize(kMemoSize);
    Memo& m = memos_[memoNext_];
    // The table is a ring: the oldest entry is overwritten once it is full. When memoNext_ wraps
    // to 0 every slot is in use, and the maximum keeps memoUsed_ at kMemoSize from then on.
    memoNext_ = (memoNext_ + 1) % kMemoSize;
    memoUsed_ = std::max(memoUsed_, memoNext_ == 0 ? kMemoSize : memoNext_);
    m.query.assign(query, query + queryLen);
    m.pad = pad;
    m.side = side;
    // The raw code is kept, -2 included, so that a replayed failure is dumped just like a fresh
    // one.
    m.ret = ret;
    m.params = params_;
    m.weights = weights_;
    m.score = result_.score;
    m.rawOffset = result_.offset;
    m.refEnd = result_.refEnd;
    m.altEnd = result_.altEnd;
    m.raw.assign(resultCigar_.begin(), resultCigar_.end());
    m.work.assign(work_.begin(), work_.end());
    m.offset = offset_;
    m.span = span_;
}

// Returns 0 or -1; the finer -2 only decides whether the failure is dumped. A non-zero side puts
// the pad after the sequences, zero puts it before them.
int PaddedAligner::align(const char* ref, int refLen, const char* query, int queryLen, int pad, int side) {
    if (refLen <= 0 || queryLen <= 0 || !ref || !query) return fail();
    char padChar = 'N';
    // A pad above 999 asks for an anchor instead of a stretch of N: one Z on each sequence, whose
    // pair score does the work of a long pad without enlarging the matrix.
    if (pad > 999) {
        padChar = 'Z';
        pad = 1;
    }
    if (pad < 0) pad = 0;
    auto fill = [&](std::vector<char>& buf, const char* s, int n) {
        buf.resize((size_t)n + pad);
        if (side) {
            memcpy(buf.data(), s, (size_t)n);
            memset(buf.data() + n, padChar, (size_t)pad);
        } else {
            memset(buf.data(), padChar, (size_t)pad);
            memcpy(buf.data() + pad, s, (size_t)n);
        }
    };
    fill(refBuf_, ref, refLen);
    fill(queryBuf_, query, queryLen);
    static TimerStats* calls = TimerStats::lookup("umi_padded_sw");
    calls->count();
    // Keeps an anchored call apart from one with a single N, since pad is 1 in both by now.
    // Requests of 1000 and 10000 share the key because they build the same buffers.
    const int memoPad = padChar == 'Z' ? 1000 : pad;
    if (const Memo* m = !weights_ ? nullptr : findMemo(ref, refLen, query, queryLen, memoPad, side)) {
        static TimerStats* reused = TimerStats::lookup("umi_padded_sw_reused");
        reused->count();
        // A replay has to restore the engine result as well as the stripped CIGAR, offset and
        // span, because dump reads the former and callers the latter.
        result_.reset();
        result_.score = m->score;
        result_.offset = m->rawOffset;
        result_.refEnd = m->refEnd;
        result_.altEnd = m->altEnd;
        resultCigar_.clear();
        for (uint32_t op : m->raw) resultCigar_.push_back(op);
        work_.assign(m->work.begin(), m->work.end());
        offset_ = m->offset;
        span_ = m->span;
        if (m->ret == -2) dump();
        return m->ret == 0 ? 0 : fail();
    }
    const int r = alignFresh(refLen, queryLen, pad, side, padChar);
    if (weights_) keepMemo(query, queryLen, memoPad, side, r);
    if (r == -2) dump();
    return r == 0 ? 0 : fail();
}

// The engine's alignment of the padded buffers, the pad stripped: 0, -1
// or -2 as strip_pad gives.
int PaddedAligner::alignFresh(int refLen, int queryLen, int pad, int side, char padChar) {
    result_.reset();
    const int pr = (int)refBuf_.size(), pq = (int)queryBuf_.size();
    // Matrix cells and engine wall time, for the engines' cells per second.
    static TimerStats* cells = TimerStats::lookup("umi_padded_sw_cells");
    static TimerStats* engine = TimerStats::lookup("umi_padded_sw_engine");
    ScopedWallTimer timed(engine);
    cells->count((uint64_t)pr * (uint64_t)pq);
    if (!weights_) {
        sw_.align(result_, refBuf_.data(), pr, queryBuf_.data(), pq, *params_);
    } else if (padChar != 'Z') {
        sw_.align(result_, refBuf_.data(), pr, queryBuf_.data(), pq, weights_->pPlain);
    } else {
        sw_.align(result_, refBuf_.data(), pr, queryBuf_.data(), pq, weights_->pLight);
        // Through both anchors (the corner cells at the pad's end): the
        // full weights' alignment, scored as they score it.
        const size_t n = resultCigar_.size();
        bool through = n > 0;
        if (through && side) {
            // A final match run that ends at the last padded reference base pairs the two Z, since
            // no clip follows it and Z is the last character of both buffers. For a leading pad
            // the same holds for a first match run at offset 0.
            through = opOf(resultCigar_[n - 1]) == BAM_CMATCH &&
                      result_.offset + (int)resultCigar_.getReferenceLength() == pr;
        } else if (through) {
            through = opOf(resultCigar_[0]) == BAM_CMATCH && result_.offset == 0;
        }
        if (through) {
            // One Z pair is in the alignment, so exchanging its light score for 10000 corrects the
            // total.
            result_.score += 10000 - AlignWeights::kLightAnchor;
        } else {
            static TimerStats* redone = TimerStats::lookup("umi_padded_sw_redone");
            redone->count();
            cells->count((uint64_t)pr * (uint64_t)pq);
            result_.reset();
            sw_.align(result_, refBuf_.data(), pr, queryBuf_.data(), pq, weights_->pFull);
        }
    }
    work_.assign(resultCigar_.begin(), resultCigar_.end());
    offset_ = result_.offset;
    // Set before stripping so that a failed strip still leaves a span, that of the padded
    // alignment; it is computed again on success.
    span_ = cigar_ref_len((int)work_.size(), work_.data());

    const int r = strip_pad(work_, offset_, pad, side, queryLen, refLen);
    if (r == 0) span_ = cigar_ref_len((int)work_.size(), work_.data());
    return r;
}

// Returns 0 on success, -2 when no match run stands at the pad or nothing remains after it, and -1
// for other failures. Offset needs no shift for a leading pad: dropping pad columns moves the
// start forward by pad, and removing the pad from the reference moves it back by as much.
int strip_pad(std::vector<uint32_t>& c, int& offset, int pad, int side, int queryLen, int refLen) {
    // A lone soft clip is a match only for sequences of one or two bases.
    auto loneClip = [&]() {
        if (queryLen == refLen && queryLen <= 2) {
            c.assign(1, pack((uint32_t)queryLen, BAM_CMATCH));
            offset = 0;
            return 0;
        }
        return -1;
    };
    if (pad <= 0) {
        if (c.empty()) return -1;
        if (c.size() == 1 && opOf(c[0]) == BAM_CSOFT_CLIP) return loneClip();
        return 0;
    }
    if (pad > 999) pad = 1;
    // Mirrored by side: the pad's end of the CIGAR and the other end.
    auto at = [&](bool padEnd) -> uint32_t& { return (side != 0) == padEnd ? c.back() : c.front(); };
    auto drop = [&](bool padEnd) {
        if ((side != 0) == padEnd)
            c.pop_back();
        else
            c.erase(c.begin());
    };
    // The deletion goes first so that an insertion behind it is seen: with a leading pad, a tail
    // of 50M1I2D becomes 50M1I and then 50M1S.
    if (!c.empty() && opOf(at(false)) == BAM_CDEL) drop(false);
    if (!c.empty() && opOf(at(false)) == BAM_CINS) at(false) = pack(lenOf(at(false)), BAM_CSOFT_CLIP);
    uint32_t aside = 0;
    // A clip shorter than the pad may hide the match run that covers it. It is set aside and put
    // back at the end: with a trailing pad of 12, 62M3S becomes 50M3S. A longer clip stays and
    // fails the next test.
    if (!c.empty() && opOf(at(true)) == BAM_CSOFT_CLIP && lenOf(at(true)) < (uint32_t)pad) {
        aside = at(true);
        drop(true);
    }
    if (c.empty() || opOf(at(true)) != BAM_CMATCH) return -2;
    const uint32_t l = lenOf(at(true));
    if (l < (uint32_t)pad) return -1;
    if (l == (uint32_t)pad)
        drop(true);
    else
        at(true) = pack(l - pad, BAM_CMATCH);
    if (c.empty()) return -2;
    if (c.size() == 1 && opOf(c[0]) == BAM_CSOFT_CLIP) return loneClip();
    if (aside) {
        if (side)
            c.push_back(aside);
        else
            c.insert(c.begin(), aside);
    }
    return 0;
}

namespace {

// Reusable per-thread aligners of the common reference.
struct CommonAligners {
    // The digit is the overhang strategy. The t pair aligns the overlapping segments, the r pair
    // aligns whole templates to a candidate; they are built without parameters, so setWeights
    // comes before each align.
    PaddedAligner t0{0, nullptr}, t4{4, nullptr}, r0{0, nullptr}, r4{4, nullptr};
    std::vector<char> cand, fBases, vBases;
};

CommonAligners& commonAligners() {
    static thread_local CommonAligners a;
    return a;
}

}  // namespace

// Tries two overhang strategies and keeps the better candidate. rangeStart and rangeEnd are read
// as well as written: on entry they hold the range whose length is compared with the candidate's.
// When no candidate survives, the result is false and the outputs are left as they were.
bool build_common_reference(int debug, const AlignWeights& p1, const AlignWeights& p2, std::vector<char>& out,
                            int& outLen, int64_t& rangeStart, int64_t& rangeEnd, const TemplateSegment& f,
                            const TemplateSegment& v) {
    const Read* F = f.read;
    const Read* V = v.read;
    CommonAligners& al = commonAligners();
    // Alignments per common reference: the calls here over the references built.
    static TimerStats* built = TimerStats::lookup("umi_common_ref");
    static TimerStats* sw = TimerStats::lookup("umi_common_ref_sw");
    built->count();

    const char* fb = F->getBases();
    const char* vb = V->getBases();
    const char* fSeg = fb + f.off;
    const char* vSeg = vb + v.off;
    const bool fRev = (F->flag & BAM_FREVERSE) != 0;
    const int64_t L = fRev ? (int64_t)V->end - F->pos : (int64_t)F->end - V->pos;
    int pad = 0;
    // With lengths 50 and 47 and margins 0 and 2 the pad is 3 + 2 + 10 = 15, longer than the
    // length difference and the margin together.
    if (v.margin == 0 || f.margin == 0) pad = std::abs(v.len - f.len) + std::max(f.margin, v.margin) + 10;
    const int side = v.margin < 1 ? 1 : 0;
    const ScoreParams sp;
    int bestFlag = 1;
    int bestScore = INT_MIN;
    bool kept = false;
    std::string ctext, ftext, vtext;
    for (int ci = 0; ci < 2; ++ci) {
        PaddedAligner& ta = ci == 0 ? al.t0 : al.t4;
        ta.setWeights(&p1);
        sw->count();
        if (ta.align(fSeg, f.len, vSeg, v.len, pad, side) != 0) continue;
        // An alignment of 5 or fewer reference bases is accepted only if it covers the whole
        // overlap expected from the mapped positions: a span of 4 passes when L is 4 and fails
        // when L is 20.
        if (!(ta.span() > 5 || ta.span() >= L)) continue;
        AlignmentScore as;
        int64_t pairScore = score_alignment(sp, fSeg, f.len, vSeg, v.len, ta.offset(), ta.cigar().data(),
                                            (int)ta.cigar().size(), as);
        if (debug > 2) {
            cigar_text(ta.cigar().data(), (int)ta.cigar().size(), ctext);
            const int tot = as.matches + as.mismatches;
            fprintf(stderr,
                    "swa[%d] %s: common_ref %d-%d-%d %d-%d-%d %s wrt1 %d score %d rlen %d qlen %d match %d mismatch %d "
                    "ratio %d",
                    ci, F->name ? F->name : "", f.off, f.len, f.after, v.off, v.len, v.after, ctext.c_str(),
                    ta.offset(), as.score, f.len, v.len, as.matches, as.mismatches,
                    tot ? as.matches * 100 / tot : 0);
        }
        // The candidate: F up to the end of the alignment, then V's bases
        // after its aligned part; F's clipped tail is left out.
        const int o = f.off + ta.offset() + ta.span();
        const int trail = as.trailClip;
        const int q = v.len - trail;
        const int len = o + trail + v.after;
        std::vector<char>& cand = al.cand;
        cand.clear();
        const int fAlignedEnd = F->len - f.trail;
        // A positive d is how far the alignment reaches into F's clipped tail; those last d bases
        // are taken from V instead. In the example above with d = 5, F gives 140 bases and V
        // starts 5 bases before the end of its aligned part.
        const int d = o - fAlignedEnd;
        bool ok = o >= 0 && o <= F->len && len > 0;
        if (ok) {
            if (d > 0 && d <= q) {
                cand.insert(cand.end(), fb, fb + fAlignedEnd);
                cand.insert(cand.end(), vb + v.off + q - d, vb + V->len);
            } else if (d > q) {
                // The overrun is longer than V's aligned part, so V supplies that whole part and F
                // fills up to its start, clipped bases included.
                cand.insert(cand.end(), fb, fb + (o - q));
                cand.insert(cand.end(), vb + v.off, vb + V->len);
            } else {
                cand.insert(cand.end(), fb, fb + o);
                cand.insert(cand.end(), vb + v.off + q, vb + V->len);
            }
            ok = (int)cand.size() == len;
        }
        if (!ok) {
            // The debug line begun above is still open, so each early exit has to end it.
            if (debug > 2) fputc('\n', stderr);
            continue;
        }
        // Both templates against the candidate, anchored on their unclipped side.
        PaddedAligner& fa = f.trail ? al.r4 : al.r0;
        fa.setWeights(&p2);
        sw->count();
        // 10000 selects the Z anchor at the start, tying F's first base to the candidate's start.
        // A clipped start gets no pad, as it need not match there. V is treated the same way at
        // its end.
        if (fa.align(cand.data(), len, fb, F->len, f.lead ? 0 : 10000, 0) != 0) {
            if (debug > 2) fputc('\n', stderr);
            continue;
        }
        AlignmentScore fs;
        pairScore += score_alignment(sp, cand.data(), len, fb, F->len, fa.offset(), fa.cigar().data(),
                                     (int)fa.cigar().size(), fs);
        const int fOffset = fa.offset();
        if (debug > 2) cigar_text(fa.cigar().data(), (int)fa.cigar().size(), ftext);
        PaddedAligner& va = v.lead ? al.r4 : al.r0;
        va.setWeights(&p2);
        sw->count();
        if (va.align(cand.data(), len, vb, V->len, v.trail ? 0 : 10000, 1) != 0) {
            if (debug > 2) fputc('\n', stderr);
            continue;
        }
        AlignmentScore vs;
        pairScore += score_alignment(sp, cand.data(), len, vb, V->len, va.offset(), va.cigar().data(),
                                     (int)va.cigar().size(), vs);
        if (debug > 2) cigar_text(va.cigar().data(), (int)va.cigar().size(), vtext);
        int flag = 0;
        int64_t penalty;
        if (fs.leadClip) {
            flag = 1;
            // Candidate bases left of F's alignment should equal F's clipped bases: offset 4 with
            // a clip of 6 is charged for 2 bases. Without a clip every uncovered base is charged.
            penalty = std::llabs((int64_t)fOffset - fs.leadClip);
        } else {
            penalty = fOffset;
        }
        if (penalty > 0) pairScore += penalty * sp.gapExtend;
        // Candidate bases past the end of V's alignment: with len 208, offset 100 and span 105, u
        // is 3.
        const int64_t u = (int64_t)len - va.span() - va.offset();
        if (vs.trailClip) {
            flag = 1;
            penalty = std::llabs(u - vs.trailClip);
        } else {
            penalty = u;
        }
        if (penalty > 0) pairScore += penalty * sp.gapExtend;
        if (pairScore <= INT_MIN) {
            if (debug > 2) fputc('\n', stderr);
            continue;
        }
        if (len != rangeEnd - rangeStart) pairScore += sp.mismatch;
        // The lower bound of INT_MIN + 1 lets any surviving candidate beat the starting bestScore,
        // even one that is flagged.
        const int score = (int)std::max<int64_t>(INT_MIN + 1, std::min<int64_t>(INT_MAX, pairScore));
        if (debug > 2)
            fprintf(stderr, " comm_rlen %d %s %s pair_score %d %c\n", len, ftext.c_str(), vtext.c_str(), score,
                    flag ? 'S' : '-');
        // A candidate with no clip at either outer end wins over a clipped one whatever the
        // scores. On a full tie the first strategy's candidate stays.
        if (flag < bestFlag || (flag == bestFlag && score > bestScore)) {
            bestFlag = flag;
            bestScore = score;
            out.assign(cand.begin(), cand.end());
            kept = true;
        }
    }
    if (!kept) return false;
    outLen = (int)out.size();
    rangeStart = F->pos;
    // The end is the start plus the sequence length, so insertions and deletions against the
    // genome are not reflected in it.
    rangeEnd = (int64_t)F->pos + outLen;
    return true;
}
