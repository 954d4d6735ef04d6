/*
 * Matches reads to the amplicons of a table and takes their primer bases out of use, by lowering
 * qualities or by clipping. Set-up runs parse, init, then clone for further copies; filter looks
 * for an amplicon by both fragment ends, by aligning a soft-clipped end to its primer, or by one
 * end, and trim builds a new read from the match. Copies share the table and the aligner, but the
 * current match, contig cache, scratch record and counts belong to one object, so an object serves
 * one thread at a time. A destroyed copy adds its counts to the object it was cloned from.
 */
#include "readdata/filters/TrimPrimer.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/filters/RecordTrim.h"

ERROR_FORMATS("%s: requires amplicon_table\n", "Failed to open file %s: %s\n", "%s: Unknown clip value %s\n",
              "Invalid amplicon_tag '%s': 2 bytes exact\n", "%s: requires reference\n",
              "%s: failed to load amplicon_table %s\n",
              "%s: advanced_match (soft-clip rescue of primers) needs the Smith-Waterman aligner, which this "
              "program lacks; set advanced_match=0\n");

namespace {
// A BAM CIGAR word holds the operation in its low four bits and the length above them: 84 is
// operation 4, a soft clip, of length 5.
inline int trimOpOf(uint32_t c) { return c & 0xf; }
inline int64_t trimLenOf(uint32_t c) { return c >> 4; }
// Positions are widened to signed 64 bits before subtracting, so a table position below the read's
// does not wrap around.
inline int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

Logger logger("TrimPrimer");

const char* traceSwitch() { return getenv("dbg_amplicon_sw"); }

// The re-alignment trace switch, read once.
bool traceOn() {
    static const bool on = [] {
        const char* v = traceSwitch();
        // Only a nonzero number turns the trace on; text without a leading number parses as 0 and
        // leaves it off.
        return v && strtol(v, nullptr, 10) != 0;
    }();
    return on;
}
} // namespace

TrimPrimer::TrimPrimer(const std::string& n) : name(n), table_(std::make_shared<AmpliconTable>()) {}

// A copy writes into its parent's counts here, so the parent must still exist, and it should
// report only after its copies are gone. The original reports by itself if finish was not called;
// an Exception is printed because one leaving a destructor would end the program.
TrimPrimer::~TrimPrimer() {
    if (scratch_) bam1_destroy(scratch_);
    if (isCopy_) {
        if (parent_ && calc_stat) stats_.mergeInto(*parent_);
        return;
    }
    if (!finished_) {
        try {
            finish();
        } catch (const Exception& e) {
            fputs(e.what(), stderr);
        }
    }
}

// A bad option does not stop the loop, so one run reports all of them. Null text is accepted as it
// stands, without the check for amplicon_table.
bool TrimPrimer::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    bool ok = true;
    for (const auto& kv : items) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        if (key == "amplicon_table") {
            tablePath = value;
        } else if (key == "metrics") {
            metricsPath = value;
            if (!canWriteLater(value)) {
                fprintf(stderr, "Failed to open file %s: %s\n", value.c_str(), strerror(errno));
                ok = false;
            }
        } else if (key == "trim_base_qual") {
            // The upper limit of 255 matches the single byte in which trim stores the quality.
            ok &= readfilter::readUnsigned(name, key, value, 0, 255, trim_base_qual);
        } else if (key == "align_tol") {
            ok &= readfilter::readInt(name, key, value, 0, 100, align_tol);
        } else if (key == "match_mode") {
            ok &= readfilter::readInt(name, key, value, 0, 1, match_mode);
        } else if (key == "trim_mode") {
            ok &= readfilter::readInt(name, key, value, 0, 1, trim_mode);
        } else if (key == "discard_unmatched") {
            ok &= readfilter::readInt(name, key, value, 0, 1, discard_unmatched);
        } else if (key == "advanced_match") {
            ok &= readfilter::readInt(name, key, value, 0, 9, advanced_match);
        } else if (key == "calc_stat") {
            ok &= readfilter::readInt(name, key, value, 0, 1, calc_stat);
        } else if (key == "clip") {
            if (value == "low_bq") clip = kLowBq;
            else if (value == "soft") clip = kSoft;
            else if (value == "hard") clip = kHard;
            else {
                fprintf(stderr, "%s: Unknown clip value %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "amplicon_tag") {
            if (value.size() != 2) {
                fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
                ok = false;
            } else {
                amplicon_tag = value;
            }
        } else {
            readfilter::unknownOption(name, key);
            ok = false;
        }
    }
    if (tablePath.empty()) {
        fprintf(stderr, "%s: requires amplicon_table\n", name.c_str());
        ok = false;
    }
    // The metrics are written from the counts, so naming a metrics file turns counting on even
    // when calc_stat=0 was given.
    if (!metricsPath.empty()) calc_stat = 1;
    return ok;
}

bool TrimPrimer::init(FAHandle* reference) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    if (advanced_match) {
        // Running without the aligner would silently match fewer reads.
        if (!aligner_) {
            fprintf(stderr,
                    "%s: advanced_match (soft-clip rescue of primers) needs the Smith-Waterman aligner, which this "
                    "program lacks; set advanced_match=0\n",
                    name.c_str());
            return false;
        }
        // Set-up reports through its result: a bad engine setting is a
        // refused filter, not an escaping exception.
        try {
            aligner_->prepare();
        } catch (const Exception& e) {
            const std::string text = e.what();
            fputs((text.empty() || text.back() != '\n' ? text + "\n" : text).c_str(), stderr);
            return false;
        }
        // The trace prints read bases: a run says when it was on.
        if (const char* v = traceSwitch()) logger.info("%s: switch dbg_amplicon_sw=%s", name.c_str(), v);
    }
    // The table must be loaded before the reference is attached to its amplicons and before the
    // counts are sized by their number.
    if (!table_->load(tablePath)) {
        fprintf(stderr, "%s: failed to load amplicon_table %s\n", name.c_str(), tablePath.c_str());
        return false;
    }
    if (!table_->attachReference(name, reference)) return false;
    if (calc_stat) stats_.reset(table_->amplicons().size());
    finished_ = false;
    return true;
}

// Call this after init: the copy shares the loaded table, needs no init of its own and sizes its
// counts by the table. It counts separately and keeps a pointer to this object's stats_ for the
// merge in its destructor, which is why this object must live longer.
TrimPrimer* TrimPrimer::clone() const {
    TrimPrimer* c = new TrimPrimer(name);
    c->tablePath = tablePath;
    c->metricsPath = metricsPath;
    c->amplicon_tag = amplicon_tag;
    c->trim_base_qual = trim_base_qual;
    c->align_tol = align_tol;
    c->match_mode = match_mode;
    c->trim_mode = trim_mode;
    c->discard_unmatched = discard_unmatched;
    c->advanced_match = advanced_match;
    c->calc_stat = calc_stat;
    c->clip = clip;
    c->table_ = table_;
    c->aligner_ = aligner_;
    c->isCopy_ = true;
    c->parent_ = const_cast<AmpliconStats*>(&stats_);
    c->stats_.reset(table_->amplicons().size());
    return c;
}

void TrimPrimer::finish() {
    if (isCopy_ || finished_) return;
    // The mark is set before any output, so a metrics file that fails to write is not tried again
    // from the destructor.
    finished_ = true;
    if (!calc_stat) return;
    stats_.printSummary(stderr);
    if (!metricsPath.empty()) stats_.writeMetrics(metricsPath, table_->amplicons());
}

const AmpliconTable::Positions* TrimPrimer::lookup(const char* contig) {
    if (!contig) return nullptr;
    if (cacheValid_ && cachedContig_ == contig) return cachedPositions_;
    cachedPositions_ = table_->positions(contig);
    // A contig without positions leaves the cache invalid, so the next read on it asks the table
    // again.
    cacheValid_ = cachedPositions_ != nullptr;
    if (cacheValid_) cachedContig_.assign(contig);
    return cachedPositions_;
}

namespace {
// Calls fn on the amplicons of the index entries in [lo, hi] in index order.
// The walk stops at an amplicon starting beyond hi and passes over one ending
// before lo: neither can be within tolerance. (Stopping at a start equal to
// hi, or passing over an end equal to lo, would lose matches at exactly the
// tolerance, and every single-end match with a tolerance of 0.)
template <class Fn>
void forEachCandidate(const AmpliconTable::Positions* positions, int64_t lo, int64_t hi, Fn fn) {
    // The index is keyed by 32-bit positions. Capping the bounds at UINT32_MAX keeps a larger
    // value from wrapping to a small key.
    auto it = positions->lower_bound((uint32_t)std::min<int64_t>(lo, UINT32_MAX));
    auto end = positions->upper_bound((uint32_t)std::min<int64_t>(hi, UINT32_MAX));
    for (; it != end; ++it) {
        const Amplicon* a = it->second;
        if ((int64_t)a->pcrStart > hi) break;
        if ((int64_t)a->pcrEnd < lo) continue;
        fn(a);
    }
}
} // namespace

// Both ends must lie within the tolerance, and the smallest sum of distances wins; on a tie the
// first in index order stays. With a tolerance of 5 and a fragment 100 to 250, amplicon 103 to 250
// (sum 3) beats 98 to 252 (sum 4), while 94 to 250 is refused for its start.
const Amplicon* TrimPrimer::matchBothEnds(int64_t s, int64_t e) {
    const AmpliconTable::Positions* positions = cachedPositions_;
    if (!positions) return nullptr;
    const int64_t tol = align_tol;
    // The lower bound stops at 0 because the index keys are unsigned: a start of 3 with tolerance
    // 5 searches from 0, not from -2.
    const int64_t lo = std::max<int64_t>(0, s - tol), hi = e + tol;
    const Amplicon* best = nullptr;
    int64_t bestSum = 0;
    forEachCandidate(positions, lo, hi, [&](const Amplicon* a) {
        const int64_t ds = absDiff(a->pcrStart, s), de = absDiff(a->pcrEnd, e);
        if (ds > tol || de > tol) return;
        if (!best || ds + de < bestSum) {
            best = a;
            bestSum = ds + de;
        }
    });
    return best;
}

// Tries the amplicons that fit the fragment at exactly one end and aligns the soft clip at the
// other end to the primer there. The best result goes to match_, which trim reads when told that
// the match was rescued; match_ stays untouched when nothing is found.
bool TrimPrimer::rescue(const Read* read, int64_t s, int64_t e) {
    const AmpliconTable::Positions* positions = cachedPositions_;
    if (!positions) return false;
    const int64_t tol = align_tol;
    const int64_t lo = std::max<int64_t>(0, s - tol), hi = e + tol;
    bool found = false;
    int64_t bestSum = 0;
    Match tried;
    forEachCandidate(positions, lo, hi, [&](const Amplicon* a) {
        const bool startOk = absDiff(a->pcrStart, s) <= tol, endOk = absDiff(a->pcrEnd, e) <= tol;
        if (startOk == endOk || !alignPrimerClip(read, a, s, e, tried)) return;
        // The rescued end counts as distance 0, so the sum ranks candidates by the end that
        // matched on its own.
        const int64_t sum = tried.startDistance + tried.endDistance;
        if (!found || sum < bestSum) {
            match_ = tried;
            bestSum = sum;
            found = true;
        }
    });
    return found;
}

bool TrimPrimer::alignPrimerClip(const Read* read, const Amplicon* a, int64_t s, int64_t e, Match& result) {
    int head = 0, tail = 0;
    read->getSoftClips(head, tail);
    const int64_t tol = align_tol;
    const int64_t ds = absDiff(a->pcrStart, s), de = absDiff(a->pcrEnd, e);
    // The clip has to be on the side that missed the tolerance. A read clipped only at its
    // matching end gives nothing to align.
    const bool startSide = ds > tol && de <= tol && head > 0;
    const bool endSide = ds <= tol && de > tol && tail > 0;
    if (!startSide && !endSide) return false;
    const int clipLen = startSide ? head : tail;
    const int64_t primerLen = startSide ? a->insertStart - a->pcrStart : a->pcrEnd - a->insertEnd;
    // Clip and primer both need at least four bases, and the alignment below must cover at least
    // four as well, so that a chance match of a few bases does not count.
    if (std::min<int64_t>(clipLen, primerLen) <= 3 || !aligner_) return false;
    const char* bases = read->getBases();
    const char* clipBases = startSide ? bases : bases + (read->len - tail);
    // The amplicon's reference text begins at pcrStart, so the right primer starts insertEnd -
    // pcrStart into it: pcrStart 1000 and insertEnd 1180 give offset 180.
    const char* primer = a->ref.data() + (startSide ? 0 : a->insertEnd - a->pcrStart);
    ClipAligner::Result aln;
    aligner_->align(clipBases, clipLen, primer, (int)primerLen, aln);
    if (aln.ncigar == 0 || aln.referenceLength <= 3) return false;
    if (traceOn()) traceAlignment(read, startSide, startSide ? ds : de, clipBases, clipLen, primer, (int)primerLen, aln);
    const int64_t off = aln.offset, alignedLen = aln.referenceLength;
    result.amplicon = a;
    result.startDistance = ds;
    result.endDistance = de;
    if (startSide) {
        // The clip is laid on the reference as if it were aligned, starting at pos - head, and the
        // insert begins where its aligned part ends. With pos 100, head 10, offset 1 and 8 aligned
        // bases that is 100 - 10 + 1 + 8 = 99.
        const int64_t is = std::max<int64_t>(0, (int64_t)read->pos - head + off + alignedLen);
        result.insertStart = (uint32_t)is;
        // The insert end is never put before its start, so the two bounds that trim receives stay
        // in order.
        result.insertEnd = std::max<uint32_t>(a->insertEnd, result.insertStart);
        result.startDistance = 0;
    } else {
        const int64_t ie = (int64_t)read->end + off;
        // The sign is tested before the cast, since a negative end would otherwise become a huge
        // unsigned position.
        result.insertEnd = ie < 0 ? a->insertStart : std::max<uint32_t>((uint32_t)ie, a->insertStart);
        result.insertStart = a->insertStart;
        result.endDistance = 0;
    }
    return true;
}

void TrimPrimer::traceAlignment(const Read* read, bool startSide, int64_t distance, const char* clip, int clipLen,
                                const char* primer, int primerLen, const ClipAligner::Result& r) const {
    std::string cigar;
    // Operation codes above 9 have no letter in the string, so they are shown with its last one.
    for (int k = 0; k < r.ncigar; ++k)
        cigar += std::to_string(trimLenOf(r.cigar[k])) + "MIDNSHP=XB"[std::min(trimOpOf(r.cigar[k]), 9)];
    if (cigar.empty()) cigar = "*";
    // The primer's first aligned base stands under clip[offset].
    const int64_t lead = r.ncigar > 0 && trimOpOf(r.cigar[0]) == BAM_CSOFT_CLIP ? trimLenOf(r.cigar[0]) : 0;
    const int64_t shift = r.offset - lead;
    // One write, so that traces of different threads do not mix.
    std::string text(1, startSide ? 'L' : 'R');
    text += " " + std::to_string(distance) + "\t" + (read->name ? read->name : "") + " new cigar " + cigar + " wr1 " +
            std::to_string(r.offset) + " match len " + std::to_string(r.referenceLength) + "\n";
    // Only one of the two lines is indented. With offset 1 and a leading clip of 3 the shift is
    // -2: the clip moves right by two, and primer base 3 stands under clip base 1.
    text.append((size_t)std::max<int64_t>(0, -shift), ' ').append(clip, clipLen) += '\n';
    text.append((size_t)std::max<int64_t>(0, shift), ' ').append(primer, primerLen) += '\n';
    fputs(text.c_str(), stderr);
}

// Compares only the chosen side of each amplicon with x and keeps the nearest within the
// tolerance, the first in index order on a tie.
const Amplicon* TrimPrimer::matchOneEnd(int64_t x, Side side) {
    const AmpliconTable::Positions* positions = cachedPositions_;
    if (!positions) return nullptr;
    const int64_t tol = align_tol;
    const int64_t lo = std::max<int64_t>(0, x - tol), hi = x + tol;
    const Amplicon* best = nullptr;
    int64_t bestD = 0;
    forEachCandidate(positions, lo, hi, [&](const Amplicon* a) {
        const int64_t d = absDiff(side == kStartSide ? a->pcrStart : a->pcrEnd, x);
        if (d > tol) return;
        if (!best || d < bestD) {
            best = a;
            bestD = d;
        }
    });
    return best;
}

const Amplicon* TrimPrimer::matchSingle(const Read* read, bool ascending, int& kind, bool count) {
    const bool reverse = read->flag & BAM_FREVERSE;
    const Amplicon* own;
    const Amplicon* other = nullptr;
    int otherColumn;
    if (read->flag & BAM_FPAIRED) {
        // A paired read owns the end it was sequenced from: its start when forward, its end when
        // reverse. The far end is worked out from the mate fields and tried only when the caller
        // found the pair in order.
        kind = reverse ? AmpliconStats::kEnd : AmpliconStats::kStart;
        own = reverse ? matchOneEnd(read->end, kEndSide) : matchOneEnd(read->pos, kStartSide);
        if (ascending)
            other = reverse ? matchOneEnd(read->mpos, kStartSide)
                            : matchOneEnd((int64_t)read->pos + read->isize, kEndSide);
        otherColumn = reverse ? AmpliconStats::kStart : AmpliconStats::kEnd;
    } else {
        own = matchOneEnd(read->pos, kStartSide);
        other = matchOneEnd(read->end, kEndSide);
        // An unpaired read shows both ends itself. If both find the same amplicon, both sides are
        // marked; if they find different ones, the start's amplicon wins and only the start is
        // marked.
        kind = (own ? AmpliconStats::kStart : 0) | (other && (other == own || !own) ? AmpliconStats::kEnd : 0);
        otherColumn = AmpliconStats::kEnd;
    }
    if (count && calc_stat) {
        if (own) {
            stats_.countMatch(own->id, kind);
            // A fragment whose ends fit two amplicons is seen by both mates. Counting only when
            // the own id is the smaller one means that, for ids 3 and 4, just the mate whose own
            // end matched 3 counts it.
            if (other && own->id < other->id) stats_.countCross(own->id, other->id);
        } else if (other) {
            stats_.countMatch(other->id, otherColumn);
        }
    }
    return own ? own : other;
}

// A null result stands for a read to be dropped; otherwise the read goes on unchanged.
Read* TrimPrimer::unmatched(Read* read) {
    if (calc_stat) stats_.countUnmatched();
    return discard_unmatched != 0 ? nullptr : read;
}

Read* TrimPrimer::filter(Read* read) {
    const uint16_t f = read->flag;
    // Such a read has no primary alignment to place or no bases to trim. It enters the counts
    // twice, as skipped and as unmatched.
    if ((f & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || read->len == 0) {
        if (calc_stat) stats_.countSkipped();
        return unmatched(read);
    }
    match_ = Match();
    const char* contig = read->getContigName();
    lookup(contig);
    if (!contig) cachedPositions_ = nullptr;

    const bool paired = f & BAM_FPAIRED;
    const bool reverse = f & BAM_FREVERSE;
    const char* mateContig = paired ? read->getMateContigName() : nullptr;
    // The mate's fields describe a fragment only when both mates are mapped to one contig on
    // opposite strands. Equal name pointers settle the contig without comparing the text.
    const bool usable = paired && !(f & BAM_FMUNMAP) && reverse != bool(f & BAM_FMREVERSE) && mateContig &&
                        contig && (mateContig == contig || !strcmp(mateContig, contig));
    int64_t s = read->pos, e = read->end;
    if (usable) {
        // Both mates arrive at the same fragment: a forward read at 100 with template length 150
        // gives 100 to 250, and its reverse mate ending at 250 takes the start 100 from the mate
        // position.
        s = reverse ? (int64_t)read->mpos : (int64_t)read->pos;
        e = reverse ? (int64_t)read->end : (int64_t)read->pos + read->isize;
    }
    // A pair whose ends are out of order is not matched by both ends, but one-end matching may
    // still find its amplicon.
    const bool ascending = usable && s < e;
    const bool bothEnds = !paired || ascending;

    if (bothEnds) {
        const Amplicon* a = matchBothEnds(s, e);
        bool rescued = false;
        if (!a && advanced_match && rescue(read, s, e)) {
            a = match_.amplicon;
            rescued = true;
        }
        if (a) {
            if (calc_stat) stats_.countMatch(a->id, AmpliconStats::kBoth);
            return trim(read, a, AmpliconStats::kBoth, rescued);
        }
    }
    // This mode accepts nothing less than a match of both ends. The one-end search runs for the
    // counts alone, and the read is treated as unmatched.
    if (match_mode >= 1) {
        int kind = 0;
        if (calc_stat) matchSingle(read, ascending, kind, true);
        return unmatched(read);
    }
    int kind = 0;
    const Amplicon* a = matchSingle(read, ascending, kind, true);
    if (!a) return unmatched(read);
    // With trim_mode 1 a match at one end still trims both sides of the insert; otherwise only the
    // sides named in kind are trimmed.
    return trim(read, a, trim_mode == 1 ? AmpliconStats::kBoth : kind, false);
}

// Works on a copy in scratch_, which is reused from read to read, and leaves the input as it was.
// It first turns the insert bounds into numbers of query bases to remove at the head and tail,
// then applies the clip mode and wraps the result in a new read.
Read* TrimPrimer::trim(const Read* read, const Amplicon* a, int kind, bool rescued) {
    if (!scratch_ && !(scratch_ = bam1_init())) throw std::bad_alloc();
    read->toBam(scratch_);
    // An amplicon tag already on the record is kept. The appended length includes the final NUL,
    // which a Z field needs.
    if (!bam1_aux_get(scratch_, amplicon_tag.c_str())) {
        char id[16];
        const int n = snprintf(id, sizeof id, "%d", a->id);
        bam1_aux_append(scratch_, amplicon_tag.c_str(), 'Z', n + 1, id);
    }
    const int64_t is = rescued ? match_.insertStart : a->insertStart;
    const int64_t ie = rescued ? match_.insertEnd : a->insertEnd;

    int lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    // r is the reference position of the next stored base, with soft-clipped bases placed as if
    // aligned. A read at 100 with five leading clipped bases starts at 95.
    int64_t r = (int64_t)read->pos - lead;
    int64_t head = 0, tail = 0;
    // The CIGAR pointer is taken after the tag is added, because appending may move the record's
    // data.
    const uint32_t* cig = bam1_cigar(scratch_);
    for (int k = 0; k < scratch_->core.n_cigar; ++k) {
        const int op = trimOpOf(cig[k]);
        const int64_t len = trimLenOf(cig[k]);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
        case BAM_CSOFT_CLIP:
            // Counts the part of the block before the insert. For 5S50M at position 100 and an
            // insert start of 120, the clip gives 5 and the match 20, so the head is 25 bases.
            if (kind & AmpliconStats::kStart) head += std::max<int64_t>(0, std::min(r + len, is) - r);
            // Counts the part of the block at or past the insert end: a block from 100 to 150 with
            // the insert ending at 140 adds 10.
            if (kind & AmpliconStats::kEnd) tail += std::max<int64_t>(0, r + len - std::max(r, ie));
            r += len;
            break;
        // Inserted bases take up no reference, so an insertion goes as a whole to the side where
        // it stands, or is kept when it lies within the insert.
        case BAM_CINS:
            if ((kind & AmpliconStats::kStart) && r < is) head += len;
            else if ((kind & AmpliconStats::kEnd) && r >= ie) tail += len;
            break;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
            // Deleted or skipped reference moves the position but removes no query bases.
            r += len;
            break;
        default:
            break;
        }
    }
    const int len = scratch_->core.l_qseq;
    head = std::min<int64_t>(head, len);
    // Head and tail may not overlap: with 50 bases, a head of 30 and a tail of 40 is cut to 20.
    // This keeps the start handed to bam1_trim from passing the end, which would make it throw.
    tail = std::min<int64_t>(tail, len - head);
    if (clip == kSoft || clip == kHard) {
        // The clip value is passed on as the mode, so kSoft and kHard must equal the 1 and 2 that
        // bam1_trim expects.
        bam1_trim(scratch_, (int)head, (int)(len - tail), clip);
    } else if (len > 0 && bam1_qual(scratch_)[0] != 0xff) {
        // A read without qualities keeps none rather than gaining a few.
        uint8_t* q = bam1_qual(scratch_);
        for (int64_t i = 0; i < head; ++i) q[i] = (uint8_t)trim_base_qual;
        for (int64_t i = len - tail; i < len; ++i) q[i] = (uint8_t)trim_base_qual;
    }
    int extra = 0;
    if (read->bam && dynamic_cast<const BAMRead*>(read)) {
        // What the input record has allocated beyond its data and one byte per base is handed to
        // the new read: 512 allocated, 300 used and 100 bases give 112. A negative result becomes
        // 0.
        const int64_t spare = (int64_t)read->bam->m_data - read->bam->data_len - read->len;
        extra = spare > 0 ? (int)spare : 0;
    }
    BAMRead* out = new BAMRead(scratch_, read->rg, extra);
    out->contigs = read->contigs;
    return out;
}

TrimPrimerReadTransform::TrimPrimerReadTransform(const std::string& n) : ReadFilter(n), trimmer_(new TrimPrimer(n)) {}

TrimPrimerReadTransform::TrimPrimerReadTransform(TrimPrimer* t) : ReadFilter(t->name), trimmer_(t) {}

bool TrimPrimerReadTransform::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    return trimmer_->init(reference);
}

// The new filter wraps a copy that is already set up, so it can be used without calling init.
ReadTransform* TrimPrimerReadTransform::clone(FAHandle*) const {
    return new TrimPrimerReadTransform(trimmer_->clone());
}

void TrimPrimerReadTransform::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", n);
    fprintf(stderr, "\n");
}
