/*
 * Moves the paired reads of one group into a shared frame by making copies with new CIGARs and
 * positions. realign_pair_consensus drives the work: it picks a template pair, goes on only if the
 * group shows an indel or a clip inside a pair, then aligns the reads to a reference joined from
 * the two templates or hands them to realign_to_templates. Copies are appended to out, and the
 * caller's pairs are replaced only when at least one complete new pair exists. Aligners and
 * scratch lists are thread-local and reused from group to group, so weights are set before each
 * round of alignment. mate_indels_agree is a separate check that aligns nothing.
 */
#include "algo/umi/UmiPairRealign.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "algo/assembler/Cigar.h"
#include "algo/umi/PaddedAligner.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiTemplateChoice.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"


namespace {

// P1 aligns templates to each other; P2 reads to the common reference and
// P3 reads to their slot's template (the same values), with the longer gap
// extension when the group's longest indel exceeds 7.
const AlignWeights& templateWeights() {
    static const AlignWeights w(1, -2, 1, -6, -1);
    return w;
}
// The two sets differ only in the last value: -1 makes each further gap base cheaper, so a long
// indel can stay one gap. An indel of exactly 7 still gets -2. Both objects are static because the
// aligners are handed their addresses.
const AlignWeights& readWeights(bool longIndel) {
    static const AlignWeights a(2, -8, 2, -12, -1);
    static const AlignWeights b(2, -8, 2, -12, -2);
    return longIndel ? a : b;
}

// Both aligners start with null weights, so each user calls setWeights on a and b before the first
// align. ref and pairs are scratch space that the next group on the same thread overwrites.
struct ReadAligners {
    PaddedAligner a{0, nullptr}, b{4, nullptr};
    std::vector<char> ref;
    UmiReadPairs pairs;
};
ReadAligners& readAligners() {
    static thread_local ReadAligners r;
    return r;
}

const char* nameOf(const Read* r) { return r && r->name ? r->name : ""; }

void clips(const Read* r, int& head, int& tail) { r->getSoftClips(head, tail); }

// Swaps only a reverse-then-forward pair; two reads on the same strand keep their order, so the
// first read may still be a reverse one afterwards.
void forwardFirst(std::pair<BAMRead*, BAMRead*>& p) {
    if (!(p.second->flag & BAM_FREVERSE) && (p.first->flag & BAM_FREVERSE)) std::swap(p.first, p.second);
}

void longestIndels(const Read* r, int& ins, int& del) {
    ins = del = 0;
    for (int i = 0; i < r->ncigar; ++i) {
        const int op = (int)(r->cigar[i] & 0xf), l = (int)(r->cigar[i] >> 4);
        if (op == BAM_CINS) ins = std::max(ins, l);
        if (op == BAM_CDEL) del = std::max(del, l);
    }
}

// A soft clip of the read that falls inside its pair's span.
bool clipInsidePair(const Read* r, int64_t fwdPos, int64_t revEnd) {
    int h, t;
    clips(r, h, t);
    const int64_t pos = r->pos, end = r->end;
    return (h && pos - h < revEnd && pos > fwdPos) || (t && end + t > fwdPos && end < revEnd);
}

// What the overlap window takes of one template (see the walk below).
struct WindowWalk {
    // s and e are read offsets matching the window's two edges; del and ins total the indel
    // lengths met inside it.
    int s = 0, e = 0, del = 0, ins = 0;
};

// Walks the template from its unclipped start (the leading clip on the
// reference just before pos) and measures the window [ws, we).
WindowWalk walkWindow(const Read* r, int64_t ws, int64_t we, int64_t fwdPos, int64_t revEnd) {
    WindowWalk w;
    int h, t;
    clips(r, h, t);
    int64_t ref = (int64_t)r->pos - h;
    int first = 0, last = r->ncigar - 1;
    while (first <= last && (r->cigar[first] & 0xf) == BAM_CHARD_CLIP) ++first;
    while (last >= first && (r->cigar[last] & 0xf) == BAM_CHARD_CLIP) --last;
    // Counts how many of the len bases from start lie before x, held between 0 and len, so an
    // operation wholly before or after the edge needs no special case.
    auto part = [](int64_t x, int64_t start, int64_t len) { return (int)std::max<int64_t>(0, std::min(len, x - start)); };
    for (int i = first; i <= last; ++i) {
        const int op = (int)(r->cigar[i] & 0xf);
        const int64_t l = r->cigar[i] >> 4;
        const bool leadClip = op == BAM_CSOFT_CLIP && i == first;
        if (leadClip || op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            w.s += part(ws, ref, l);
            w.e += part(we, ref, l);
            ref += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            // A deletion that only touches the window counts with its full length. It moves the
            // reference position but neither offset, as it has no read bases.
            if (op == BAM_CDEL && ref < we && ref + l > ws) w.del += (int)l;
            ref += l;
        } else if (op == BAM_CINS) {
            // An insertion exactly at ws belongs to the window: it is added to e and ins but not
            // to s.
            if (ref < ws) w.s += (int)l;
            if (ref < we) w.e += (int)l;
            if (ref >= ws && ref < we) w.ins += (int)l;
        } else if (op == BAM_CSOFT_CLIP) {
            // A trailing clip has no reference position of its own, so one that reaches into the
            // pair's span is taken whole, as if it were inserted bases. Otherwise it stays outside
            // the window.
            if (ref + l > fwdPos && ref < revEnd) {
                w.ins += (int)l;
                w.e += (int)l;
            }
        }
    }
    // Keeps 0 <= s <= e <= len, so that callers can slice the bases with these offsets.
    w.s = std::min(w.s, r->len);
    w.e = std::min(std::max(w.e, w.s), r->len);
    return w;
}

// The longest tandem run of a unit of k bases at one end of a segment; 0
// when none reaches max(k + 1, minRun).
int tandemRun(const char* seg, int len, int k, int budget, int minRun, bool atEnd, std::string& unit) {
    if (len < k) return 0;
    const char* u = atEnd ? seg + len - k : seg;
    int total = 0, copies = 0;
    for (int c = 0;; ++c) {
        const int start = atEnd ? len - (c + 1) * k : c * k;
        if (start < 0 || start + k > len) break;
        int mm = 0;
        for (int i = 0; i < k; ++i) mm += seg[start + i] != u[i];
        if (total + mm > budget) break;
        total += mm;
        ++copies;
    }
    int run = copies * k;
    if (run + 1 >= minRun) {
        const int d = run;
        for (int j = 0;; ++j) {
            // Compares each further base with the one a whole run nearer the segment's end, which
            // catches a last partial copy of the unit.
            const int a = atEnd ? len - 1 - (d + j) : d + j;
            const int b = atEnd ? len - 1 - j : j;
            if (a < 0 || a >= len || seg[a] != seg[b]) break;
            ++run;
        }
    }
    if (run < std::max(k + 1, minRun)) return 0;
    unit.assign(u, (size_t)k);
    return run;
}

// One mate's unit is taken from the end of its segment and the other's from the start, so the same
// repeat can appear in different phase: ACG and GAC match at shift 1. Empty units never match.
bool isRotation(const std::string& f, const std::string& v) {
    const size_t k = f.size();
    if (k != v.size() || !k) return false;
    for (size_t s = 0; s < k; ++s) {
        bool ok = true;
        for (size_t i = 0; i < k && ok; ++i) ok = f[i] == v[(i + s) % k];
        if (ok) return true;
    }
    return false;
}

// A read held to an anchor that reaches it only through a gap beside it
// (it starts or ends elsewhere, or needs a clip there): the anchored
// alignment does not hold, and the read is placed without it.
bool gapAtAnchor(const std::vector<uint32_t>& c, int pad, int side) {
    if (pad <= 999 || c.empty()) return false;
    const uint32_t op = (side ? c.back() : c.front()) & 0xf;
    return op == BAM_CINS || op == BAM_CDEL;
}

// One read aligned to ref by first, else by b without pad; the new read
// placed at base + offset, or null when neither alignment consumes the
// whole read.
BAMRead* placeRead(const Read* r, PaddedAligner& b, PaddedAligner* first, const char* ref, int refLen, int pad,
                   int side, int64_t base) {
    PaddedAligner* used = first;
    // A non-zero result from align counts as failure. The retry uses b with pad 0 even when b was
    // also the first choice, and its result is not tested for a gap at the anchor.
    if (used->align(ref, refLen, r->getBases(), r->len, pad, side) != 0 || gapAtAnchor(used->cigar(), pad, side)) {
        used = &b;
        if (b.align(ref, refLen, r->getBases(), r->len, 0, side) != 0) return nullptr;
    }
    const std::vector<uint32_t>& c = used->cigar();
    if (cigar_query_len((int)c.size(), c.data()) != r->len) return nullptr;
    const int64_t pos = base + used->offset();
    // Positions are worked out in 64 bits and must fit a 32-bit coordinate before they are turned
    // into shifts relative to the old start and end.
    if (pos < 0 || pos > INT32_MAX) return nullptr;
    const int64_t end = pos + used->span();
    BAMRead* out = copy_read_with_cigar(*r, c.data(), (int)c.size(), (int)(pos - (int64_t)r->pos),
                                        (int)(end - (int64_t)r->end));
    out->rg = nullptr;
    return out;
}

// Hands back only the reads added since from; entries before it belong to earlier work. No pair
// may still point to the dropped reads afterwards.
void dropCreated(std::vector<BAMRead*>& out, size_t from) {
    for (size_t i = from; i < out.size(); ++i) give_back_read_copy(out[i]);
    out.resize(from);
}

void printNewPairs(const char* label, const UmiReadPairs& pairs) {
    std::string c1, c2;
    for (const auto& p : pairs) {
        p.first->getCigarString(c1);
        p.second->getCigarString(c2);
        fprintf(stderr, "%s: %s\t%d\t%s\t%d\t%s\n", label, nameOf(p.first), (int)p.first->pos, c1.c_str(),
                (int)p.second->pos, c2.c_str());
    }
}

// Three debug lines of a read against the left edge x: its name (a reverse
// read's ends at its unclipped end), its insertions' lengths where they
// sit, and its bases with clips in lower case and '-' for deleted bases.
void printReadLayout(const Read* r, int64_t x) {
    int h, t;
    clips(r, h, t);
    const int64_t us = (int64_t)r->pos - h, ue = (int64_t)r->end + t;
    const char* name = nameOf(r);
    const int64_t nameCol = (r->flag & BAM_FREVERSE) ? ue - x - (int64_t)strlen(name) : us - x;
    std::string out(std::max<int64_t>(0, nameCol), ' ');
    out += name;
    out += '\n';
    std::string ins, bases(std::max<int64_t>(0, us - x), ' ');
    const char* b = r->getBases();
    int64_t ref = r->pos;
    int q = 0;
    for (int i = 0; i < r->ncigar; ++i) {
        const int op = (int)(r->cigar[i] & 0xf), l = (int)(r->cigar[i] >> 4);
        if (op == BAM_CSOFT_CLIP) {
            for (int k = 0; k < l; ++k) bases += (char)tolower((unsigned char)b[q + k]);
            q += l;
        } else if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            bases.append(b + q, (size_t)l);
            q += l;
            ref += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            bases.append((size_t)l, '-');
            ref += l;
        } else if (op == BAM_CINS) {
            const int64_t col = ref - x;
            // Pads up to the insertion's column; when an earlier label already reaches past it,
            // the new one follows directly and sits further right.
            if ((int64_t)ins.size() < col) ins.append((size_t)(col - (int64_t)ins.size()), ' ');
            ins += std::to_string(l) + "I";
            q += l;
        }
    }
    if (!ins.empty()) out += ins + "\n";
    out += bases + "\n";
    fputs(out.c_str(), stderr);
}

// The smallest of start and the reads' unclipped starts.
int64_t layoutEdge(const UmiReadPairs& pairs, int64_t start) {
    int64_t x = start;
    for (const auto& p : pairs)
        for (const Read* r : {(const Read*)p.first, (const Read*)p.second}) {
            int h, t;
            clips(r, h, t);
            x = std::min(x, (int64_t)r->pos - h);
        }
    return x;
}

// The tag data begins with a type byte, and only type Z holds text, so the string starts one byte
// further on. The result points into the read's record and is not a copy.
const char* xrOf(const Read* r) {
    if (!r || !r->bam) return nullptr;
    const uint8_t* s = bam1_aux_get(r->bam, "XR");
    return s && *s == 'Z' ? (const char*)s + 1 : nullptr;
}

}  // namespace

// Lists the indels of one mate in the overlap, then ticks each off against an equal one of the
// other. The answer is yes only if neither side has one left over. Missing mates and mates that do
// not overlap count as agreeing.
bool mate_indels_agree(const Read* a, const Read* b) {
    if (!a || !b) return true;
    if ((a->flag & BAM_FREVERSE) && !(b->flag & BAM_FREVERSE)) std::swap(a, b);
    const int64_t os = std::max(a->pos, b->pos), oe = std::min(a->end, b->end);
    if (oe <= os) return true;
    // A read that is not a BAMRead contributes no indels, so any indel its mate shows in the
    // overlap makes the two disagree.
    const bool aRecord = dynamic_cast<const BAMRead*>(a) != nullptr;
    const bool bRecord = dynamic_cast<const BAMRead*>(b) != nullptr;
    // Position, kind, length and whether the other read matched it: a read
    // has few indels, and the list keeps its buffer between calls.
    struct Seen {
        int64_t pos;
        int op, len;
        bool matched;
    };
    static thread_local std::vector<Seen> seen;
    seen.clear();
    auto indels = [&](const Read* r, const Read* other, bool record, auto&& fn) {
        if (!record) return true;
        int oh, ot;
        clips(other, oh, ot);
        int64_t ref = r->pos;
        for (int i = 0; i < r->ncigar; ++i) {
            const int op = (int)(r->cigar[i] & 0xf), l = (int)(r->cigar[i] >> 4);
            if (op == BAM_CINS) {
                // With an overlap starting at 100, an insertion at 100 counts only if the other
                // read also starts at 100 with a leading clip, since the clipped bases could hide
                // the same insertion. The right edge mirrors this.
                const bool inside = (os < ref && ref < oe) || (ref == os && (int64_t)other->pos == os && oh) ||
                                    (ref == oe && (int64_t)other->end == oe && ot);
                if (inside && !fn(ref, op, l)) return false;
            } else if (op == BAM_CDEL) {
                // A deletion needs only to touch the overlap, yet it is compared by its full
                // length and start.
                if (ref < oe && ref + l > os && !fn(ref, op, l)) return false;
            }
            if (consumesRef((uint32_t)op))
                ref += l;
        }
        return true;
    };
    indels(a, b, aRecord, [&](int64_t pos, int op, int l) {
        seen.push_back({pos, op, l, false});
        return true;
    });
    const bool all = indels(b, a, bRecord, [&](int64_t pos, int op, int l) {
        for (Seen& x : seen)
            if (!x.matched && x.pos == pos && x.op == op && x.len == l) {
                x.matched = true;
                return true;
            }
        return false;
    });
    if (!all) return false;
    for (const Seen& x : seen)
        if (!x.matched) return false;
    return true;
}

// Works slot by slot with the template's bases as the reference, taken as one gapless stretch from
// w.start. A new position is therefore w.start plus the offset in the template, even where the
// template had indels of its own. A pair is kept only if both slots succeed; a copy made for a
// pair that then fails stays in out.
int realign_to_templates(const UMIParam& p, const UmiReadPairs& pairs, std::vector<BAMRead*>& out, const Read* t1,
                         const Read* t2, int a, int b, TemplateWindows& w) {
    const AlignWeights& weights = readWeights(std::max(a, b) > 7);
    ReadAligners& al = readAligners();
    al.a.setWeights(&weights);
    al.b.setWeights(&weights);
    const Read* T[2] = {t1, t2};
    int tLead[2] = {0, 0}, tTrail[2] = {0, 0};
    int64_t spanLo[2] = {INT64_MAX, INT64_MAX}, spanHi[2] = {INT64_MIN, INT64_MIN};
    int maxLen[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        w.lead[k].assign(pairs.size(), 0);
        w.trail[k].assign(pairs.size(), 0);
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Read* r = k == 0 ? pairs[i].first : pairs[i].second;
            int h, t;
            clips(r, h, t);
            w.lead[k][i] = h;
            w.trail[k][i] = t;
            spanLo[k] = std::min(spanLo[k], (int64_t)r->pos - h);
            spanHi[k] = std::max(spanHi[k], (int64_t)r->end + t);
            maxLen[k] = std::max(maxLen[k], r->len);
        }
        if (T[k]) clips(T[k], tLead[k], tTrail[k]);
        if (T[k] && !(T[k]->flag & BAM_FUNMAP)) {
            // A reverse template is placed back from its unclipped end, a forward one at its
            // unclipped start. A reverse template of 100 bases with end 200 and a 5-base trailing
            // clip starts at 105; a forward one at 100 with a 5-base leading clip starts at 95.
            int64_t ws = (T[k]->flag & BAM_FREVERSE) ? (int64_t)T[k]->end + tTrail[k] - T[k]->len
                                                     : (int64_t)T[k]->pos - tLead[k];
            if (ws < 0) ws = 0;
            w.start[k] = (int)ws;
            w.extent[k][0] = ws;
            // The window is as long as the widest unclipped span in the slot or its longest read,
            // whichever is greater, so a slot whose reads are scattered gets a wider window.
            w.extent[k][1] = ws + std::max<int64_t>(spanHi[k] - spanLo[k], maxLen[k]);
        } else {
            w.start[k] = 0;
            w.extent[k][0] = spanLo[k];
            w.extent[k][1] = spanHi[k];
        }
    }
    w.pairs.clear();
    for (size_t i = 0; i < pairs.size(); ++i) {
        BAMRead* done[2] = {nullptr, nullptr};
        bool dropped = false;
        for (int k = 0; k < 2 && !dropped; ++k) {
            BAMRead* r = k == 0 ? pairs[i].first : pairs[i].second;
            const Read* tk = T[k];
            if (r->flag & BAM_FUNMAP) {
                // An unmapped read goes into the new pair as it is, not as a copy, so w.pairs can
                // mix old and new reads.
                done[k] = r;
                continue;
            }
            if (!tk) break;
            if (r == tk) {
                // The template matches itself base for base, so it gets one match operation over
                // its full length without being aligned.
                const uint32_t m = (uint32_t)r->len << 4 | BAM_CMATCH;
                BAMRead* n = copy_read_with_cigar(*r, &m, 1, w.start[k] - (int)r->pos,
                                                  w.start[k] + r->len - (int)r->end);
                n->rg = nullptr;
                out.push_back(n);
                done[k] = n;
                continue;
            }
            const bool rev = (r->flag & BAM_FREVERSE) != 0;
            const int h = w.lead[k][i], t = w.trail[k][i];
            int pad, side;
            PaddedAligner* first;
            if (!rev) {
                // The pad covers the longer outer clip of template and read, plus 10 bases for
                // forward reads only. A clip at the inner end of either one selects aligner b
                // instead of a.
                pad = std::max(tLead[k], h) + 10;
                side = 0;
                first = (t || tTrail[k]) ? &al.b : &al.a;
            } else {
                pad = std::max(tTrail[k], t);
                side = 1;
                first = (h || tLead[k]) ? &al.b : &al.a;
            }
            PaddedAligner* used = first;
            const char* tb = tk->getBases();
            if (used->align(tb, tk->len, r->getBases(), r->len, pad, side) != 0) {
                used = &al.b;
                if (al.b.align(tb, tk->len, r->getBases(), r->len, 0, side) != 0) break;
            }
            const int64_t pos = (int64_t)w.start[k] + used->offset();
            // The start was held at 0 or above, but a read can still begin before its template.
            // Such a read would lie before the contig, so its whole pair is left out.
            if (pos < 0) {
                const uint8_t* tag = r->bam && p.umi_tag.size() == 2 ? bam1_aux_get(r->bam, p.umi_tag.c_str()) : nullptr;
                if (tag && *tag == 'Z')
                    fprintf(stderr, "outlier read tag %s, skip read pair %s\n", (const char*)tag + 1,
                            nameOf(pairs[i].first));
                dropped = true;
                break;
            }
            const std::vector<uint32_t>& c = used->cigar();
            if (cigar_query_len((int)c.size(), c.data()) != r->len) break;
            const int64_t end = pos + used->span();
            BAMRead* n = copy_read_with_cigar(*r, c.data(), (int)c.size(), (int)(pos - (int64_t)r->pos),
                                              (int)(end - (int64_t)r->end));
            n->rg = nullptr;
            out.push_back(n);
            done[k] = n;
        }
        if (done[0] && done[1])
            w.pairs.push_back({done[0], done[1]});
        else if (p.debug > 1)
            fprintf(stderr, "skipped read_pairs: %s\n", nameOf(pairs[i].first));
    }
    return 1;
}

// The early returns leave pairs and range untouched. The result is the overlap count from
// choose_template_pair or 0, not the number of pairs that survive.
int realign_pair_consensus(const UMIParam& p, std::pair<int64_t, int64_t>& range, UmiReadPairs& pairs,
                           std::vector<BAMRead*>& out) {
    int N = 0, nothing = 0;
    const std::pair<BAMRead*, BAMRead*> tp = choose_template_pair(pairs, N, nothing);
    if (nothing) return N;
    // The gate: the longest indels up to the first read that has one, else
    // a soft clip inside its pair's span.
    int maxI = 0, maxD = 0;
    bool go = false;
    for (const auto& pr : pairs) {
        for (const Read* r : {(const Read*)pr.first, (const Read*)pr.second}) {
            int ins, del;
            longestIndels(r, ins, del);
            maxI = std::max(maxI, ins);
            maxD = std::max(maxD, del);
            // The scan stops at the first read with an indel, so maxI and maxD both describe that
            // one read. They stay 0 when only a clip opens the gate, which selects the -2 weights.
            if (ins || del) {
                go = true;
                break;
            }
        }
        if (go) break;
    }
    if (!go) {
        for (const auto& pr : pairs) {
            const bool firstRev = (pr.first->flag & BAM_FREVERSE) != 0;
            const int64_t fwdPos = firstRev ? pr.second->pos : pr.first->pos;
            const int64_t revEnd = firstRev ? pr.first->end : pr.second->end;
            if (clipInsidePair(pr.first, fwdPos, revEnd) || clipInsidePair(pr.second, fwdPos, revEnd)) {
                go = true;
                break;
            }
        }
        if (!go) return N;
    }
    const size_t created = out.size();
    if (N == 0) {
        // With no overlapping pair there is no common reference to build, and a single pair has
        // nothing to be aligned with.
        if (pairs.size() < 2 || !p.local_realign_nonoverlap) return 0;
        // Zeroed for each group, its lists keeping their buffers.
        static thread_local TemplateWindows w;
        w.start[0] = w.start[1] = 0;
        w.extent[0][0] = w.extent[0][1] = w.extent[1][0] = w.extent[1][1] = 0;
        realign_to_templates(p, pairs, out, tp.first, tp.second, maxI, maxD, w);
        // A group the realignment empties keeps its reads.
        if (w.pairs.empty()) {
            dropCreated(out, created);
            return 0;
        }
        // Copied rather than swapped: the caller's list goes with its group.
        pairs.assign(w.pairs.begin(), w.pairs.end());
        if (p.debug > 1) {
            if (const char* xr = xrOf(pairs.empty() ? nullptr : pairs[0].first))
                fprintf(stderr, "%s coords: %ld %ld %ld %ld\n", xr, (long)w.extent[0][0], (long)w.extent[0][1],
                        (long)w.extent[1][0], (long)w.extent[1][1]);
            printNewPairs("new non-ovlp read_pairs", pairs);
        }
        return 0;
    }
    BAMRead* t1 = tp.first;
    BAMRead* t2 = tp.second;
    if (p.debug > 2) {
        if (const char* xr = xrOf(t1)) fprintf(stderr, "XR %s raw data\n", xr);
        const int64_t x = layoutEdge(pairs, range.first);
        for (auto pr : pairs) {
            forwardFirst(pr);
            printReadLayout(pr.first, x);
            printReadLayout(pr.second, x);
        }
    }
    if (!t1 || !t2 || !reads_overlap(t1, t2, true)) return 0;
    // F becomes the forward template and V the reverse one. F is reverse only when both are, and
    // then the pair's span is taken from V's start to F's end.
    const bool swapT = !(t2->flag & BAM_FREVERSE) && (t1->flag & BAM_FREVERSE);
    const Read* F = swapT ? t2 : t1;
    const Read* V = swapT ? t1 : t2;
    const bool fRev = (F->flag & BAM_FREVERSE) != 0;
    const int64_t fwdPos = fRev ? V->pos : F->pos;
    const int64_t revEnd = fRev ? F->end : V->end;
    int fh, ft, vh, vt;
    clips(F, fh, ft);
    clips(V, vh, vt);
    // The window is the intersection of the two unclipped spans, so clipped bases of either
    // template can take part in the overlap.
    const int64_t ws = std::max((int64_t)F->pos - fh, (int64_t)V->pos - vh);
    const int64_t we = std::min((int64_t)F->end + ft, (int64_t)V->end + vt);
    const WindowWalk wf = walkWindow(F, ws, we, fwdPos, revEnd);
    const WindowWalk wv = walkWindow(V, ws, we, fwdPos, revEnd);
    const char* fb = F->getBases();
    const char* vb = V->getBases();
    if (p.debug > 2) {
        fprintf(stderr, "r: %.*s\n", std::max(0, wf.e - wf.s), fb + wf.s);
        fprintf(stderr, "q: %.*s\n", std::max(0, wv.e - wv.s), vb + wv.s);
    }
    TemplateSegment fs, vs;
    fs.read = F;
    vs.read = V;
    fs.lead = fh;
    fs.trail = ft;
    vs.lead = vh;
    vs.trail = vt;
    // Widens F's piece to the left and V's to the right, each within its read. With 100-base
    // reads, F's window 60 to 100 and a margin of 20 give off 40 and len 60; V's window 0 to 40
    // gives after 40 and len 60.
    auto segments = [&](int mF, int mV) {
        fs.margin = mF;
        vs.margin = mV;
        fs.off = std::max(wf.s - mF, 0);
        fs.len = wf.e - fs.off;
        fs.after = F->len - wf.e;
        vs.off = wv.s;
        vs.after = std::max(V->len - wv.e - mV, 0);
        vs.len = std::max(V->len - vs.after - vs.off, 0);
    };
    // Each margin covers the read's own deleted bases plus the mate's inserted ones, but at least
    // 20, leaving room for the templates to shift against each other by their indels.
    segments(std::max(20, wf.del + wv.ins), std::max(20, wv.del + wf.ins));
    if (p.debug > 2) {
        fprintf(stderr, "r2: %.*s\n", fs.len, fb + fs.off);
        fprintf(stderr, "q2: %.*s\n", vs.len, vb + vs.off);
    }
    // Tandem repeats spanning the overlap need no margin of their own.
    const int64_t L = fRev ? (int64_t)V->end - F->pos : (int64_t)F->end - V->pos;
    // One mismatch is allowed per started ten bases of overlap: 35 bases give a budget of 4 and a
    // shortest run of 8.
    const int budget = (int)((L + 9) / 10);
    const int minRun = budget + 4;
    std::string fUnit, vUnit, unit;
    int fRun = 0, vRun = 0, fK = 0, vK = 0;
    for (int k = 1; k <= 4; ++k) {
        int r = tandemRun(fb + fs.off, fs.len, k, budget, minRun, true, unit);
        // The strict comparison keeps the shorter unit on a tie, so a run of one base is recorded
        // with k 1 and not as a repeat of two.
        if (r && r > fRun) {
            fRun = r;
            fK = k;
            fUnit = unit;
        }
        r = tandemRun(vb + vs.off, vs.len, k, budget, minRun, false, unit);
        if (r && r > vRun) {
            vRun = r;
            vK = k;
            vUnit = unit;
        }
    }
    if (p.debug > 2) {
        fprintf(stderr, "r: \"%s\" %d %d\n", fUnit.c_str(), fK, fRun);
        fprintf(stderr, "q: \"%s\" %d %d\n", vUnit.c_str(), vK, vRun);
    }
    // When both mates are the same repeat across the whole overlap, shifting by a unit matches
    // equally well, and extra margin bases would only offer more such shifts. The margins then
    // drop to the indel lengths alone, which can be 0.
    if (fRun && vRun && std::min(fRun, vRun) >= L && fK == vK && isRotation(fUnit, vUnit))
        segments(wf.del + wv.ins, wv.del + wf.ins);
    if (fs.len <= 0 || vs.len <= 0) return 0;
    const AlignWeights& p2 = readWeights(std::max(maxI, maxD) > 7);
    ReadAligners& al = readAligners();
    int refLen = 0;
    // The builder gets a copy of the range, so the caller's range survives if this step or the
    // later alignment fails.
    std::pair<int64_t, int64_t> newRange = range;
    if (!build_common_reference(p.debug, templateWeights(), p2, al.ref, refLen, newRange.first, newRange.second, fs,
                                vs))
        return 0;
    al.a.setWeights(&p2);
    al.b.setWeights(&p2);
    // The clips at the outer ends of the template pair. At 0 both ends of the reference are
    // unclipped template ends, and reads can be anchored to them.
    const int C = vt + fh;
    UmiReadPairs& fresh = al.pairs;
    fresh.clear();
    for (const auto& in : pairs) {
        std::pair<BAMRead*, BAMRead*> pr = in;
        forwardFirst(pr);
        BAMRead* made[2] = {nullptr, nullptr};
        for (int k = 0; k < 2; ++k) {
            const BAMRead* r = k == 0 ? pr.first : pr.second;
            int h, t;
            clips(r, h, t);
            const int side = k == 0 ? 0 : 1;
            int pad = k == 0 ? t + 10 : h + 10;
            PaddedAligner* first = &al.b;
            if (!C) {
                // Without outer clips on templates or read, the pad of 10000 holds the read to its
                // end of the reference. A 100M forward read is tried that way with aligner a,
                // while 5S95M keeps pad 10 and uses b. If C is not 0, each read uses b with its
                // inner clip plus 10.
                if (k == 0 ? !h : !t) pad = 10000;
                first = (h || t) ? &al.b : &al.a;
            }
            // Offsets in the common reference count from F's start. A copy goes to out even if its
            // mate fails, so out can hold reads that are in no pair.
            made[k] = placeRead(r, al.b, first, al.ref.data(), refLen, pad, side, F->pos);
            if (made[k]) out.push_back(made[k]);
        }
        if (made[0] && made[1])
            fresh.push_back({made[0], made[1]});
        else if (p.debug > 1)
            fprintf(stderr, "skipped read_pairs: %s\n", nameOf(pr.first));
    }
    // A group the realignment empties keeps its reads and range.
    if (fresh.empty()) {
        dropCreated(out, created);
        return 0;
    }
    // Both are replaced only here, after the last early return, so the caller never sees new pairs
    // with the old range. The replaced reads are not released here.
    pairs.assign(fresh.begin(), fresh.end());
    range = newRange;
    if (p.debug > 1) {
        if (const char* xr = xrOf(t1)) {
            fprintf(stderr, "XR %s realigned data rlen %d %ld %ld\n", xr, refLen, (long)range.first,
                    (long)range.second);
            printNewPairs("new read_pairs", pairs);
            const int64_t x = layoutEdge(pairs, range.first);
            const std::string lead((size_t)std::max<int64_t>(0, range.first - x), ' ');
            fprintf(stderr, "%sREF\n%s%.*s\n", lead.c_str(), lead.c_str(), refLen, al.ref.data());
            for (const auto& pr : pairs) {
                printReadLayout(pr.first, x);
                printReadLayout(pr.second, x);
            }
        }
    }
    return N;
}
