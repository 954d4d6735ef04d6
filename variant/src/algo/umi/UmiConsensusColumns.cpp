/*
 * Turns the reads of one group into a consensus alignment over a reference window and marks tandem
 * repeats on it. countColumns adds the weighted reads to per-column counts and an insertion map.
 * call_consensus_ops makes one operation per column from them, shrinks start and end, and picks
 * insertions, which build_consensus_cigar packs. mark_reads_common_repeating comes last, as it
 * maps each read's marks through that CIGAR onto consensus offsets. After trimming, rawCigar is
 * indexed from the new start, while the column counts stay indexed from the old one.
 */
#include "algo/umi/UmiConsensusColumns.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

ERROR_FORMATS("UMI repeat unit of length %d: lengths 1 to 3 are supported\n");

namespace {

// The constant holds two bits per CIGAR operation code, the low one for query and the high one for
// reference. Operation 2, a deletion, shifts it by 4 and leaves binary 10, so it consumes
// reference only.
inline bool consumesRef(int op) { return (0x3C1A7 >> (2 * op)) & 2; }
inline bool consumesQuery(int op) { return (0x3C1A7 >> (2 * op)) & 1; }

// Clamps [b, e) to the window before adding w, so a span hanging over an edge counts only inside
// it and one wholly outside adds nothing. Positions are signed because a clip near the contig
// start can reach below zero.
void addRange(std::vector<ColumnCount>& cols, int64_t start, int64_t end, int64_t b, int64_t e, uint32_t w,
              uint32_t ColumnCount::*field) {
    b = std::max(b, start);
    e = std::min(e, end);
    for (int64_t p = b; p < e; ++p) cols[(size_t)(p - start)].*field += w;
}

bool singleBaseUnit(const char* unit, int k) {
    for (int i = 1; i < k; ++i)
        if (unit[i] != unit[0]) return false;
    return true;
}

// Zero means no mark and never replaces one. Of two marks the lower category wins, so the result
// does not depend on read order. The offset -1 of columns outside the consensus is dropped here.
inline void combineMark(std::vector<unsigned char>& marks, int off, uint8_t v) {
    if (!v || off < 0 || off >= (int)marks.size()) return;
    uint8_t& u = marks[(size_t)off];
    u = u ? std::min(u, v) : v;
}

} // namespace

// An empty gs_tag counts as unset. The atomic exchange lets a single caller log even when several
// threads arrive together.
std::string umi_weight_tag(const std::string& groupSizeTag) {
    const char* env = getenv("gs_tag");
    if (!env || !*env) return groupSizeTag;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        Logger("UMI").info("gs_tag=%s overrides the group-size tag %s for read weights", env, groupSizeTag.c_str());
    return env;
}

// Each missing character falls back on its own: an empty tag gives XZ and a tag of just M gives
// MZ.
void ReadArray::setWeightTag(const std::string& tag) {
    tag_[0] = tag.size() > 0 ? tag[0] : 'X';
    tag_[1] = tag.size() > 1 ? tag[1] : 'Z';
}

// A read without a record or tag weighs 1, and so does one whose value is zero or negative, so a
// read is not lost from the counts.
uint32_t ReadArray::weight(const Read* r) const {
    if (!r->bam) return 1;
    const BAMRead* b = bamReadOf(const_cast<Read*>(r));
    const uint8_t* s = b ? b->auxGet(tag_) : bam1_aux_get(r->bam, tag_);
    if (!s) return 1;
    long v = 1;
    if (s[0] == 'Z') {
        // Parsing stops at the first non-digit after the number, so 5,3 weighs 5. Text without a
        // leading number gives 0 and ends up as 1.
        v = strtol((const char*)s + 1, nullptr, 10);
    } else if (auxTypeClasses[s[0] & 0x7f] == 1) {
        int64_t x = bam1_aux2i(s);
        // Capped while still 64 bits wide, since long has only 32 on some platforms.
        v = x > 0x7fffffff ? 0x7fffffff : (long)x;
    }
    return v >= 1 ? (uint32_t)v : 1;
}

void ReadArray::countColumns(const SoftClipList& clips, int64_t start, int64_t end, std::vector<ColumnCount>& cols,
                             InsertionSupportMap& ins) const {
    cols.assign((size_t)std::max<int64_t>(end - start, 0), ColumnCount());
    size_t i = 0;
    Read::AlignIter it;
    for (const BAMRead* r : *this) {
        if (!r) continue;
        const uint32_t w = weight(r);
        // A read starting at or past the window end has no aligned column inside, but its leading
        // clip can still reach back, so only the alignment walk is skipped. With end 100, a read
        // at 105 with 10 clipped bases adds to columns 95 to 99.
        if (r->pos < end) {
            r->initAlignIter(it, r->pos, (Locus)std::max<int64_t>(end, 0), Read::SNP | Read::INS | Read::DEL);
            while (r->nextAlignIter(it)) {
                if (it.type == Read::SNP)
                    addRange(cols, start, end, it.rbeg, it.rend, w, &ColumnCount::match);
                else if (it.type == Read::DEL)
                    addRange(cols, start, end, it.rbeg, it.rend, w, &ColumnCount::deletion);
                else if (it.type == Read::INS) {
                    // Reads agree on an insertion when position and length match; the bases are
                    // not compared. Support is split by the first-in-pair flag because
                    // call_consensus_ops asks whether one side alone carries it.
                    InsertionSupport& s = ins[InsertionKey{(uint32_t)it.rbeg, (uint32_t)(it.qend - it.qbeg)}];
                    if (r->flag & 0x40)
                        s.read1Count += w;
                    else
                        s.otherCount += w;
                }
            }
        }
        if (i < clips.size()) {
            const std::pair<int, int>& c = clips[i];
            // Clipped bases are laid on the columns next to the aligned part, as if they had
            // aligned there without gaps.
            addRange(cols, start, end, (int64_t)r->pos - c.first, r->pos, w, &ColumnCount::clip);
            addRange(cols, start, end, r->end, (int64_t)r->end + c.second, w, &ColumnCount::clip);
        }
        ++i;
    }
}

// Moves start and end along with the erased elements, so element i stays at column start + i. With
// start 100, end 106 and D D M M M D, trimming D leaves M M M over [102, 105). If only value is
// present, the window closes at start. Otherwise the element that stopped the leading scan also
// stops the trailing one.
void trim_consensus_ops(int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar, uint8_t value) {
    size_t lead = 0;
    while (lead < rawCigar.size() && rawCigar[lead] == value) ++lead;
    if (lead == rawCigar.size()) {
        rawCigar.clear();
        end = start;
        return;
    }
    size_t trail = 0;
    while (rawCigar[rawCigar.size() - 1 - trail] == value) ++trail;
    rawCigar.erase(rawCigar.end() - (std::ptrdiff_t)trail, rawCigar.end());
    rawCigar.erase(rawCigar.begin(), rawCigar.begin() + (std::ptrdiff_t)lead);
    start += (int64_t)lead;
    end -= (int64_t)trail;
}

void call_consensus_ops(const ReadArray& reads, const std::vector<ColumnCount>& cols, InsertionSupportMap& ins,
                        int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar, InsertionSet& chosen) {
    const int64_t N = (int64_t)reads.size();
    // Only the first two reads are compared, so a paired group must have two mates side by side at
    // its front.
    const bool pairMode = N >= 2 && reads[0] && reads[1] && reads[0]->name && reads[1]->name &&
                          strcmp(reads[0]->name, reads[1]->name) == 0;
    // The coverage a column needs to be decided. Mates may cover different columns, so half of the
    // pairs is a quarter of the reads: 8 reads need 4 when unpaired and 2 when paired.
    const int64_t t = pairMode ? N / 4 : N / 2;
    const int64_t s0 = start, L0 = end - start;
    rawCigar.assign((size_t)std::max<int64_t>(L0, 0), CONS_UNDECIDED);
    // Bounds and data held apart: a byte store may alias the vectors' own
    // pointers, which the compiler would otherwise reload each column.
    const size_t decided = std::min(rawCigar.size(), cols.size());
    uint8_t* ops = rawCigar.data();
    const ColumnCount* counts = cols.data();
    for (size_t i = 0; i < decided; ++i) {
        const ColumnCount& c = counts[i];
        if ((int64_t)c.match + c.deletion + c.clip < t) continue;
        // Ties favour match, then deletion, then clip. Match, deletion and clip counts of 2, 2, 1
        // give M, while 2, 3, 3 give D.
        ops[i] = c.match >= c.deletion && c.match >= c.clip ? CONS_M : c.deletion >= c.clip ? CONS_D : CONS_S;
    }
    // Undecided ends go first because deletions may lie behind them, and the second trim must see
    // those at the edge. Undecided columns exposed by the second trim stay and become M below.
    trim_consensus_ops(start, end, rawCigar, CONS_UNDECIDED);
    trim_consensus_ops(start, end, rawCigar, CONS_D);
    // Clip runs touching an end stay clips. If every column is a clip, lead takes the whole width
    // and trail stays 0, so the loop below changes nothing.
    size_t lead = 0, trail = 0;
    while (lead < rawCigar.size() && rawCigar[lead] == CONS_S) ++lead;
    while (trail < rawCigar.size() - lead && rawCigar[rawCigar.size() - 1 - trail] == CONS_S) ++trail;
    const size_t width = rawCigar.size(), inner = width - trail;
    uint8_t* kept = rawCigar.data();
    for (size_t i = 0; i < width; ++i) {
        uint8_t& op = kept[i];
        if (op == CONS_UNDECIDED) {
            op = CONS_M;
        } else if (op == CONS_S && i >= lead && i < inner) {
            // The counts are still indexed from the old start, hence the shift by start - s0. A
            // soft clip cannot stand inside an alignment, so the column takes the larger of its
            // other two counts, M on a tie.
            const ColumnCount& c = cols[(size_t)(start - s0) + i];
            op = c.deletion > c.match ? CONS_D : CONS_M;
        }
    }
    const int64_t h = N / 2;
    // Walking backwards meets the longest insertion at a position first, so support handed to a
    // shorter one arrives before that one is judged.
    for (auto it = ins.rbegin(); it != ins.rend(); ++it) {
        const int64_t p = it->first.position;
        if (!(p - s0 > 0 && p - s0 < L0 - 1)) continue;
        if (p >= start && p < end && rawCigar[(size_t)(p - start)] != CONS_M) continue;
        InsertionSupport& s = it->second;
        const ColumnCount& col = cols[(size_t)(p - s0)];
        const int64_t l = (int64_t)s.read1Count + s.otherCount;
        const int64_t o = (int64_t)col.match + col.deletion + col.clip;
        bool accept;
        // More than half of the column's coverage accepts, as does half rounded down if at least
        // 2: 2 of 5 passes, 1 of 2 does not. In a well covered column of a paired group the
        // majority is taken over all reads, but one-sided support needs only a third. With 12
        // reads and coverage 12, 5 from first reads pass, while 3 plus 2 fail.
        if (!pairMode || o <= h)
            accept = 2 * l > o || (l == o / 2 && l >= 2);
        else
            accept = l > h || (l == o / 2 && l >= 2) ||
                     ((s.read1Count == 0) != (s.otherCount == 0) && std::max(s.read1Count, s.otherCount) >= 2 &&
                      l >= N / 3);
        if (accept) {
            chosen.insert(it->first);
            continue;
        }
        // Rejected support moves to the next shorter insertion present here and is cleared, so it
        // counts once. At coverage 6 in an unpaired group, a 3-base insertion seen once fails but
        // lifts a 1-base one from 2 to 3, half of 6, which passes.
        for (uint32_t len = it->first.length; len-- > 1;) {
            auto shorter = ins.find(InsertionKey{it->first.position, len});
            if (shorter == ins.end()) continue;
            shorter->second.read1Count += s.read1Count;
            shorter->second.otherCount += s.otherCount;
            s = InsertionSupport();
            break;
        }
    }
}

// The operation values equal the BAM codes of M, D and S, so they go straight into the low four
// bits. No CONS_UNDECIDED may remain, since 255 would spill into the length; call_consensus_ops
// replaces them all.
void build_consensus_cigar(const std::vector<uint8_t>& rawCigar, const InsertionSet& chosen, int64_t start,
                           int64_t end, std::vector<uint32_t>& cigar) {
    if (chosen.empty()) {
        // Runs alone, the common case.
        const size_t n = std::min(rawCigar.size(), (size_t)std::max<int64_t>(end - start, 0));
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && rawCigar[j] == rawCigar[i]) ++j;
            cigar.push_back((uint32_t)(j - i) << 4 | rawCigar[i]);
            i = j;
        }
        return;
    }
    uint32_t runOp = 0, runLen = 0;
    auto emit = [&]() {
        if (runLen) cigar.push_back(runLen << 4 | runOp);
    };
    for (int64_t a = start; a < end; ++a) {
        const size_t i = (size_t)(a - start);
        if (i >= rawCigar.size()) break;
        // Length 0 sorts before any real insertion, so this finds the shortest one chosen at the
        // column.
        auto c = chosen.lower_bound(InsertionKey{(uint32_t)a, 0});
        if (c != chosen.end() && c->position == (uint32_t)a) {
            // An insertion precedes its column and ends the run even if the operation stays the
            // same: four M columns with a 2-base insertion at the third give 2M 2I 2M.
            emit();
            cigar.push_back(c->length << 4 | BAM_CINS);
            runOp = rawCigar[i];
            runLen = 1;
        } else if (runLen && rawCigar[i] == runOp) {
            ++runLen;
        } else {
            emit();
            runOp = rawCigar[i];
            runLen = 1;
        }
    }
    emit();
}

int UMI_RepeatingPatternCategory::getCategory(const char* unit, int len) {
    if (len < 1 || len > 3) throw RuntimeError(format_error("UMI repeat unit of length %d: lengths 1 to 3 are supported\n", len));
    int c[3];
    for (int i = 0; i < len; ++i) {
        c[i] = baseCodes[(uint8_t)unit[i]];
        if (c[i] > 3) return 0;
    }
    if (len == 1) return c[0] + 1;
    // Ordering the two codes gives both orders one number: 0,1 and 1,0 both yield 5 + 0 + 1 = 6.
    if (len == 2) return 5 + 4 * std::min(c[0], c[1]) + std::max(c[0], c[1]);
    const int a = c[0], b = c[1], d = c[2];
    // Reads each rotation as a base-4 number and keeps the smallest. Codes 1,0,2 give 18, 9 and
    // 36, so the category is 21 + 9 = 30, as for 0,2,1 and 2,1,0.
    return 21 + std::min({16 * a + 4 * b + d, 16 * b + 4 * d + a, 16 * d + 4 * a + b});
}

int UMI_RepeatingPatternCategory::getBaseCategory(char base) { return getCategory(&base, 1); }

int scan_tandem_repeats(const char* seq, int n, uint8_t* marks, int minSpan, int k) {
    if (k < 1) return 0;
    // More than t whole copies cover at least minSpan bases: with minSpan 7 and k 2, t is 3, so
    // four copies are needed. A run has at least two copies, however small minSpan is.
    const int t = (minSpan - 1) / k;
    int marked = 0;
    int o = 0;
    while (o <= n - k) {
        // A second copy that ends exactly at the end of the sequence counts.
        if (o + 2 * k > n || memcmp(seq + o, seq + o + k, (size_t)k) != 0) {
            ++o;
            continue;
        }
        const int runStart = o;
        int copies = 1, q = o + k;
        while (q <= n - k && memcmp(seq + q, seq + runStart, (size_t)k) == 0) {
            ++copies;
            q += k;
        }
        // A unit such as AA is left to the one-base pass, which files the run under its single
        // base.
        if (copies > t && marks && !(k > 1 && singleBaseUnit(seq + runStart, k))) {
            const int cat = UMI_RepeatingPatternCategory::getCategory(seq + runStart, k);
            int e = runStart + copies * k;
            // Extends the run over a partial last copy: in ACACACA three copies of AC cover 6
            // bases and the final A makes 7.
            for (int j = 0; e < n && seq[e] == seq[runStart + j % k]; ++j) ++e;
            if (cat)
                for (int x = runStart; x < e; ++x)
                    if (!marks[x]) {
                        marks[x] = (uint8_t)cat;
                        ++marked;
                    }
        }
        // Resumes after the last whole copy, so the partial tail can also begin the next run.
        o = q;
    }
    return marked;
}

// Bytes already set are kept, so the shorter unit wins where runs overlap. With maxUnit above 3,
// the first qualifying run of a longer unit makes getCategory throw.
int mark_tandem_repeats(const char* seq, int n, uint8_t* marks, int minSpan, int maxUnit) {
    int marked = 0;
    for (int k = 1; k <= maxUnit; ++k) marked += scan_tandem_repeats(seq, n, marks, minSpan, k);
    return marked;
}

// The first read sets the number of offsets, and longer reads are cut to it. Where reads differ,
// the mark set first stays.
int ReadArray::markRepeats(std::vector<uint8_t>& marks, int minSpan, int maxUnit) const {
    marks.clear();
    if (empty() || !front()) return 0;
    const int len = front()->len;
    marks.assign((size_t)len, 0);
    for (const BAMRead* r : *this) {
        if (!r) continue;
        const char* bases = r->getBases();
        if (bases) mark_tandem_repeats(bases, std::min(len, r->len), marks.data(), minSpan, maxUnit);
    }
    return (int)(marks.size() - (size_t)std::count(marks.begin(), marks.end(), 0));
}

int mark_reads_common_repeating(const ReadArray& reads, const SoftClipList& clips, int64_t start, int64_t end,
                                int len, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minSpan, int maxUnit) {
    // Kept per thread to reuse their capacity; each is reset before use, so nothing carries over
    // between calls.
    static thread_local std::vector<int> colOff;
    static thread_local std::vector<std::pair<InsertionKey, int>> insOff;
    static thread_local std::vector<uint8_t> readMarks;
    const int64_t width = std::max<int64_t>(end - start, 0);
    colOff.assign((size_t)width, -1);
    insOff.clear();
    int64_t r = start;
    int q = 0;
    for (uint32_t w : cigar) {
        const int op = (int)(w & 0xf), l = (int)(w >> 4);
        // A consensus clip stands for window columns, so unlike in an ordinary CIGAR walk it
        // advances the reference too. A deleted column gets the offset of the next consensus base.
        if (consumesRef(op) || op == BAM_CSOFT_CLIP) {
            const bool query = consumesQuery(op);
            for (int j = 0; j < l; ++j)
                if (r + j >= start && r + j < end) colOff[(size_t)(r + j - start)] = q + (query ? j : 0);
            r += l;
        } else if (op == BAM_CINS) {
            insOff.emplace_back(InsertionKey{(uint32_t)r, (uint32_t)l}, q);
        }
        if (consumesQuery(op)) q += l;
    }
    marks.assign((size_t)std::max(len, 0), 0);
    Read::AlignIter it;
    size_t i = 0;
    for (const BAMRead* rd : reads) {
        const size_t ci = i++;
        if (!rd) continue;
        const char* bases = rd->getBases();
        if (!bases) continue;
        readMarks.assign((size_t)rd->len, 0);
        if (!mark_tandem_repeats(bases, rd->len, readMarks.data(), minSpan, maxUnit)) continue;
        rd->initAlignIter(it, (Locus)std::max<int64_t>(start, 0), (Locus)std::max<int64_t>(end, 0),
                          Read::SNP | Read::INS);
        while (rd->nextAlignIter(it)) {
            if (it.type == Read::SNP) {
                for (int x = 0; x < it.qend - it.qbeg; ++x) {
                    const int qq = it.qbeg + x;
                    if (baseCodes[(uint8_t)bases[qq]] > 3) continue;
                    const int64_t p = (int64_t)it.rbeg + x;
                    if (p >= start && p < end) combineMark(marks, colOff[(size_t)(p - start)], readMarks[(size_t)qq]);
                }
            } else if (it.type == Read::INS) {
                // Marks pass on base by base only if the consensus holds an insertion of the same
                // position and length.
                const InsertionKey key{(uint32_t)it.rbeg, (uint32_t)(it.qend - it.qbeg)};
                for (const auto& e : insOff)
                    if (e.first == key) {
                        for (int j = 0; j < (int)key.length; ++j)
                            combineMark(marks, e.second + j, readMarks[(size_t)(it.qbeg + j)]);
                        break;
                    }
            }
        }
        if (ci < clips.size()) {
            const int lead = clips[ci].first, trail = clips[ci].second;
            auto clipBase = [&](int qq, int64_t p) {
                if (p < start || p >= end) return;
                const size_t k = (size_t)(p - start);
                // Clipped bases have no alignment to vouch for their column, so they count only
                // where the consensus is clipped as well.
                if (k < rawCigar.size() && rawCigar[k] == CONS_S) combineMark(marks, colOff[k], readMarks[(size_t)qq]);
            };
            // Leading clip bases end just before pos: at pos 100 with a clip of 3, offsets 0 to 2
            // fall on columns 97 to 99. Trailing ones start at end.
            for (int qq = 0; qq < lead && qq < rd->len; ++qq) clipBase(qq, (int64_t)rd->pos - lead + qq);
            for (int j = 0; j < trail; ++j) {
                const int qq = rd->len - trail + j;
                if (qq >= 0) clipBase(qq, (int64_t)rd->end + j);
            }
        }
    }
    return (int)(marks.size() - (size_t)std::count(marks.begin(), marks.end(), 0));
}
