/*
 * Turns the reads of one UMI group into observations per consensus column: a base with its
 * quality, or how many bases longer or shorter a read is. The two consensus collectors build a
 * Frame from the consensus CIGAR, lay the reads out on it and, in the general case, pass the
 * resulting ReadObs arrays to feedColumns, which separates lone observations from mate pairs. A
 * ColumnCollector gathers these, and its apply feeds likelihoods and tally at the end, while
 * counts and prior vectors are used at once. The third collector needs no consensus and lines
 * reads up by offset. The work buffers are thread-local and reused between calls.
 */
#include "algo/umi/UmiObservations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/ColumnCollector.h"
#include "algo/umi/UmiSwitches.h"
#include "base/Logger.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

// Two bits per CIGAR operation, packed from operation 0 upwards: the high bit for using the
// reference, the low bit for using the read. For a deletion, operation 2, the shift by 4 leaves
// the low bits 10, so it moves along the reference only. Hard clips and padding give 00 and move
// neither.
inline bool consumesRef(int op) { return (0x3C1A7 >> (2 * op)) & 2; }
inline bool consumesQuery(int op) { return (0x3C1A7 >> (2 * op)) & 1; }
inline bool alignedOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// What a read shows at one column. A negative offset means nothing was seen, and only offset tells
// this; otherwise it is an index into the read. For bases, value packs code * 256 + quality, so
// code 2 at quality 30 is 542. For indels it is a signed length, positive when the read has more
// bases.
struct ReadObs {
    int32_t offset;
    int32_t value;
};

// Window position -> consensus position, consensus position -> reference
// position (or -1), the consensus insertions by (position, length) with the
// consensus position of their first base, and the lengths of the consensus
// insertions and deletions by window position (0: none).
struct Frame {
    std::vector<int32_t> refToCons, consToRef, insLen, delLen;
    std::vector<std::pair<InsertionKey, int32_t>> insertions;
    int64_t start = 0;

    // Walks the consensus CIGAR with r on the reference and p on the consensus. With start 100,
    // 3M2D4M sends 100..102 to columns 0..2, the deleted 103 and 104 to column 3, and 105 to
    // column 3 too: a deleted position shares the column of the next kept base. Soft clips advance
    // both counters, so s has to be the position where the clipped consensus begins.
    void build(const std::vector<uint32_t>& cigar, int64_t s, int64_t end, int len, bool events) {
        start = s;
        const size_t width = (size_t)std::max<int64_t>(end - start, 0);
        // Every entry is written once below: the runs in order, -1 where
        // none lands (a fill of all first cost as much as the runs).
        refToCons.resize(width);
        consToRef.resize((size_t)std::max(len, 0));
        insertions.clear();
        if (events) {
            // Unlike the maps these need zeroing, because only the first position of an event is
            // written below.
            insLen.assign(width, 0);
            delLen.assign(width, 0);
        }
        int64_t r = start;
        int32_t p = 0;
        for (uint32_t w : cigar) {
            const int op = (int)(w & 0xf);
            const int32_t l = (int32_t)(w >> 4);
            if (op == BAM_CINS) {
                // r stays put over an insertion, so the key names the reference base that follows
                // it, while p is the column of the first inserted base.
                insertions.emplace_back(InsertionKey{(uint32_t)r, (uint32_t)l}, p);
                if (events && r >= start && r - start < (int64_t)width) insLen[(size_t)(r - start)] = l;
            } else if (consumesRef(op) || op == BAM_CSOFT_CLIP) {
                if (events && op == BAM_CDEL && r >= start && r - start < (int64_t)width) delLen[(size_t)(r - start)] = l;
                // The bounds of the run's share of each map once, not per base.
                const int64_t j0 = std::max<int64_t>(0, start - r);
                const int64_t j1 = std::min<int64_t>(l, start + (int64_t)width - r);
                const int64_t off = r - start;
                int32_t* toCons = refToCons.data();
                if (consumesQuery(op)) {
                    for (int64_t j = j0; j < j1; ++j) toCons[off + j] = p + (int32_t)j;
                } else {
                    for (int64_t j = j0; j < j1; ++j) toCons[off + j] = p;
                }
                if (alignedOp(op)) {
                    int32_t* toRef = consToRef.data();
                    // k is negative once p has passed len, and the loop then writes nothing.
                    const int32_t k = std::min<int32_t>(l, len - p);
                    for (int32_t j = 0; j < k; ++j) toRef[p + j] = (int32_t)(r + j);
                }
                r += l;
            }
            if (consumesQuery(op)) {
                // Inserted and clipped bases have no reference position.
                if (!alignedOp(op))
                    std::fill(consToRef.begin() + std::min(p, std::max(len, 0)),
                              consToRef.begin() + std::min<int64_t>((int64_t)p + l, std::max(len, 0)), -1);
                p += l;
            }
        }
        // The runs cover the window from its start: only a tail is left.
        std::fill(refToCons.begin() + std::min<int64_t>(std::max<int64_t>(r - start, 0), (int64_t)width),
                  refToCons.end(), -1);
        // The vectors keep their contents between calls, so columns beyond the CIGAR's last base
        // would otherwise show positions of an earlier consensus.
        std::fill(consToRef.begin() + std::min(p, std::max(len, 0)), consToRef.end(), -1);
    }
    bool inside(int64_t r) const { return r >= start && r - start < (int64_t)refToCons.size(); }
    int32_t cons(int64_t r) const { return inside(r) ? refToCons[(size_t)(r - start)] : -1; }
    // Usable only after a build with events set: inside checks the width of refToCons, not that of
    // insLen or delLen.
    int32_t insAt(int64_t r) const { return inside(r) ? insLen[(size_t)(r - start)] : 0; }
    int32_t delAt(int64_t r) const { return inside(r) ? delLen[(size_t)(r - start)] : 0; }
    // Position and length must both match; a consensus insertion of another length at the same
    // place gives -1.
    int32_t insertionAt(const InsertionKey& k) const {
        for (const auto& e : insertions)
            if (e.first == k) return e.second;
        return -1;
    }
};

Logger logger("UMI");

const char* switchValue(const char* name) {
    const char* v = getenv(name);
    // A switch changes what the models learn: say so once.
    if (v) logger.info("environment switch %s=%s", name, v);
    return v;
}

bool readPairSetting() {
    // Unset means on. The value goes through strtol, so 0 turns pairing off, and so does text that
    // does not begin with a number.
    const char* v = switchValue("calc_overlap");
    return !v || strtol(v, nullptr, 10) != 0;
}

bool coordEndSkipped() {
    // Being set is enough, even to 0. The answer is fixed at the first call, so later changes to
    // the environment have no effect.
    static const bool skip = switchValue("skip_coord_end") != nullptr;
    return skip;
}

bool debugIndels() { return UmiSwitches::get().debugBibd; }

// Only the first two reads are compared. The caller must order a paired group mate by mate, since
// the collectors take even indices as first mates and odd ones as second mates.
bool pairedGroup(const std::vector<BAMRead*>& reads) {
    return reads.size() >= 2 && reads[0]->name && reads[1]->name && strcmp(reads[0]->name, reads[1]->name) == 0 &&
           umi_pair_observations_enabled();
}

// The signed-byte record of an indel length; longer indels lie beyond every
// model's largest state anyway.
inline uint8_t indelByte(int32_t v) { return (uint8_t)(int8_t)std::max(-127, std::min(127, v)); }
// Splits a signed length, together with std::abs, into the (sign, length) arguments of the indel
// lookups.
inline int sign(int32_t v) { return (v > 0) - (v < 0); }

// A read's observations go to single one by one; a pair's wait for the
// second mate and go to duplex where both mates see the column, to single
// (with that mate's prior) where one does.
// Columns [from, to) only.
template <class Single, class Duplex>
inline void feedColumns(const std::vector<const double*>* priors, size_t i, bool pairs, bool second, int from, int to,
                        const std::vector<ReadObs>& v, const std::vector<ReadObs>& mateObs,
                        const std::vector<ReadObs>& obs, Single& single, Duplex&& duplex) {
    // A read beyond the end of priors is treated like one with a null entry.
    const double* prior = priors && i < priors->size() ? (*priors)[i] : nullptr;
    if (!pairs) {
        for (int c = from; c < to; ++c)
            if (v[(size_t)c].offset >= 0) single(c, v[(size_t)c], prior);
        return;
    }
    // A first mate has only been laid out in mateObs; its columns are judged when the second one
    // is there.
    if (!second) return;
    const double* matePrior = priors && i - 1 < priors->size() ? (*priors)[i - 1] : nullptr;
    for (int c = from; c < to; ++c) {
        const ReadObs& a = mateObs[(size_t)c];
        const ReadObs& b = obs[(size_t)c];
        // Where both mates see the column their priors are not used: the duplex callback receives
        // none.
        if (a.offset >= 0 && b.offset >= 0)
            duplex(c, a, b);
        else if (a.offset >= 0)
            single(c, a, matePrior);
        else if (b.offset >= 0)
            single(c, b, prior);
    }
}

} // namespace

bool umi_pair_observations_enabled() {
    static const bool on = readPairSetting();
    return on;
}

// Draws the indels of one read, a line per event and then a line for the whole profile, with # for
// columns without an observation. The profile (0,0), (1,2), (-1,-1) gives "-II" and then "--#".
void dump_indel_profile(const BAMRead* read, const std::vector<std::pair<int32_t, int32_t>>& profile) {
    std::string text = std::string(read->name ? read->name : "*") + " " + read->getCigarString() + "\n";
    for (size_t i = 0; i < profile.size(); ++i) {
        if (profile[i].first < 0 || profile[i].second == 0) continue;
        for (size_t j = 0; j < i; ++j) text += profile[j].first < 0 ? '#' : '-';
        text.append((size_t)std::abs(profile[i].second), profile[i].second > 0 ? 'I' : 'D');
        text += '\n';
    }
    for (const auto& p : profile) text += p.first < 0 ? '#' : '-';
    text += '\n';
    fputs(text.c_str(), stderr);
}

// Collects bases by consensus column. A tally that is alone and has a site span can take the two
// short routes, per-site counts or direct adds; likelihoods, counts, priors and pairs need the
// general one. likelihoods and counts hold four entries per column and are multiplied or added
// into, so the caller sets their starting values.
void collect_base_error_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                             const std::vector<BAMRead*>& reads, const std::vector<const double*>* priors,
                             const SoftClipList& clips, int64_t start, int64_t end, int len,
                             const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                             const InsertionSet& /*chosen*/, double* likelihoods, int32_t* counts, LocusTally* tally,
                             bool skipSoftClips) {
    static thread_local ColumnCollector buffer;
    static thread_local Frame frame;
    static thread_local std::vector<ReadObs> obs, mateObs;
    static thread_local std::vector<int32_t> colAt;  // column of each span position, -1: none
    if (reads.empty() || len <= 0) return;
    frame.build(cigar, start, end, len, false);
    buffer.reset(reads[0]->tid, len, &frame.consToRef);
    const bool pairs = pairedGroup(reads);
    const size_t width = rawCigar.size();
    auto rawAt = [&](int64_t r) -> int { return r >= start && r - start < (int64_t)width ? rawCigar[(size_t)(r - start)] : -1; };
    // One read observed alone at c (the single treatment).
    auto single = [&](int c, const ReadObs& o, const double* prior) {
        const int base = o.value >> 8, qual = o.value & 0xff;
        // A prior holds four values per read offset that already stand for this base. It
        // multiplies the likelihoods right away, bypasses the buffer and is not held against
        // minBaseQual.
        if (prior) {
            if (likelihoods) UMI_MODEL::multiplyInPlace(likelihoods + (size_t)c * 4, prior + (size_t)o.offset * 4, 4);
            if (counts) ++counts[(size_t)c * 4 + base];
            return;
        }
        if (qual < minBaseQual) return;
        buffer.add(c, (uint8_t)base, (uint8_t)qual);
        if (counts) ++counts[(size_t)c * 4 + base];
    };
    // A tally that counts sites alone sees only the columns of reference
    // bases in its span: the read bases elsewhere, inserted or clipped ones
    // included (their columns have no reference position), are skipped.
    int64_t lo = start, hi = end;
    bool sitesOnly = false;
    // Likelihoods, counts and priors need the inserted and clipped columns too, so a single one of
    // them rules out the short routes.
    if (tally && !likelihoods && !counts && !priors) {
        int64_t a = 0, b = 0;
        if (tally->siteSpan(reads[0]->tid, a, b)) {
            sitesOnly = true;
            lo = std::max(lo, a);
            hi = std::min(hi, b);
        }
    }
    // The columns those bases can land on: the span's reference bases map
    // to consensus columns in order.
    int c0 = 0, c1 = len;
    // Whether the bases a read may give land on distinct columns (none that
    // the consensus deletes shares one): a lone read's bases then go to the
    // lists as they come, with nothing to overwrite.
    bool direct = sitesOnly && !pairs;
    if (sitesOnly) {
        // An empty range that the loop widens. If no position of the span has a column it stays
        // empty, and the function returns before touching a read.
        c0 = len;
        c1 = 0;
        int32_t last = -1;
        // Each entry written once: the frame's span by the loop, the rest
        // -1 (a fill of the whole first cost as much as the loop).
        const size_t span = (size_t)std::max<int64_t>(hi - lo, 0);
        colAt.resize(span);
        int32_t* at = colAt.data();
        const int32_t* toCons = frame.refToCons.data();
        const uint8_t* rawOps = rawCigar.data();
        const int64_t rb = std::max(lo, frame.start);
        const int64_t re = std::max(rb, std::min(hi, frame.start + (int64_t)frame.refToCons.size()));
        std::fill(at, at + std::min<int64_t>((int64_t)span, rb - lo), -1);
        // Bounds in locals: the stores may alias the frame and the vectors.
        const int64_t fs = frame.start, rawEnd = start + (int64_t)width;
        for (int64_t r = rb; r < re; ++r) {
            int32_t c = toCons[r - fs];
            if (c >= 0 && c < len) {
                c0 = std::min(c0, c);
                c1 = std::max(c1, c + 1);
                const int raw = r >= start && r < rawEnd ? rawOps[r - start] : -1;
                // The frame gives a deleted position the column of the next kept base, so a read
                // base here would be credited to the wrong column.
                if (raw == 2 || raw == 3) {
                    c = -1;
                } else {
                    // Two usable positions on one column would put two bases of one read into its
                    // list. The ReadObs arrays of the general route prevent that, since a later
                    // base overwrites an earlier one.
                    if (c <= last) direct = false;
                    last = c;
                }
            } else {
                c = -1;
            }
            at[r - lo] = c;
        }
        if (re - lo < (int64_t)span) std::fill(at + std::max<int64_t>(re - lo, 0), at + span, -1);
        if (c0 >= c1) return;
    }
    Read::AlignIter it;
    // A family of at most 8 reads gives each column at most 8 bases, the
    // whole list the tally looks at: counts stand in for the lists.
    const int dim = context.defaultModel ? context.defaultModel->dim : context.dim;
    if (direct && reads.size() <= 8 && dim == 4 && lo < hi) {
        static thread_local std::vector<SiteBaseCount> counted;
        const size_t span = (size_t)(hi - lo);
        // Indexed by reference position from lo, not by column. A sum of -1 marks a site without a
        // column or reference position, and the c.sum < 0 test below keeps bases away from it.
        counted.resize(span);
        for (size_t x = 0; x < span; ++x)
            counted[x] = SiteBaseCount{{0, 0, 0, 0}, colAt[x] < 0 || frame.consToRef[(size_t)colAt[x]] < 0 ? -1 : 0};
        const int minQual = minBaseQual;
        for (const BAMRead* rd : reads) {
            if (rd->pos >= hi) continue;
            const char* bases = rd->getBases();
            const uint8_t* quals = rd->getQuals();
            // lo may be negative, as where a clip hangs over the start of the reference, so it is
            // raised to 0 before the cast to Locus.
            rd->initAlignIter(it, (Locus)std::max<int64_t>(lo, 0), (Locus)hi, Read::SNP);
            while (rd->nextAlignIter(it)) {
                if (it.type != Read::SNP) continue;
                SiteBaseCount* site = counted.data() + ((int64_t)it.rbeg - lo);
                const int n = (int)(it.rend - it.rbeg);
                const char* b = bases + it.qbeg;
                const uint8_t* q = quals + it.qbeg;
                for (int j = 0; j < n; ++j) {
                    // The quality read once: a count's store may alias it.
                    const int qv = q[j];
                    const int code = baseCodes[(uint8_t)b[j]];
                    SiteBaseCount& c = site[j];
                    if (c.sum < 0 || code > 3 || qv < minQual) continue;
                    ++c.n[code];
                    // The sum takes twice the quality: two reads with code 0 at qualities 30 and
                    // 20 leave n[0] = 2 and sum = 100.
                    c.sum += 2 * qv;
                }
            }
        }
        // On false the same reads are walked again for the lists below. The buffer is still empty
        // at this point, so no base enters it twice.
        if (tally->accumBaseCounts(reads[0]->tid, lo, (int)span, counted.data())) return;
    }
    if (direct) {
        for (const BAMRead* rd : reads) {
            if (lo >= hi || rd->pos >= hi) continue;
            const char* bases = rd->getBases();
            const uint8_t* quals = rd->getQuals();
            rd->initAlignIter(it, (Locus)std::max<int64_t>(lo, 0), (Locus)hi, Read::SNP);
            while (rd->nextAlignIter(it)) {
                if (it.type != Read::SNP) continue;
                // The block lies in [lo, hi), which colAt covers.
                const int32_t* col = colAt.data() + ((int64_t)it.rbeg - lo);
                const int n = (int)(it.rend - it.rbeg);
                const char* b = bases + it.qbeg;
                const uint8_t* q = quals + it.qbeg;
                for (int j = 0; j < n; ++j) {
                    const int code = baseCodes[(uint8_t)b[j]];
                    if (col[j] < 0 || code > 3 || q[j] < minBaseQual) continue;
                    buffer.add(col[j], (uint8_t)code, q[j]);
                }
            }
        }
        // likelihoods is null here, as sitesOnly requires, so the tally is the only receiver.
        buffer.apply(context, likelihoods, tally);
        return;
    }
    obs.resize((size_t)len);
    mateObs.resize((size_t)len);
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* rd = reads[i];
        const bool second = pairs && (i % 2 == 1);
        if (pairs && i % 2 == 0 && i + 1 == reads.size()) break;  // a last read without its mate
        // First mates get an array of their own so that they survive while the second mate is laid
        // out in obs.
        std::vector<ReadObs>& v = pairs && !second ? mateObs : obs;
        // Only [c0, c1) is cleared and later read; entries outside may still belong to an earlier
        // read or call.
        std::fill(v.begin() + c0, v.begin() + c1, ReadObs{-1, 0xFFFF});
        const char* bases = rd->getBases();
        const uint8_t* quals = rd->getQuals();
        auto put = [&](int c, int o) {
            const int code = baseCodes[(uint8_t)bases[o]];
            // An N leaves the column as it was, while a valid base replaces what an earlier block
            // put there.
            if (code > 3 || c < 0 || c >= len) return;
            v[(size_t)c] = ReadObs{o, code * 256 + quals[o]};
        };
        if (lo < hi && rd->pos < hi) {
            rd->initAlignIter(it, (Locus)std::max<int64_t>(lo, 0), (Locus)hi,
                              sitesOnly ? Read::SNP : Read::SNP | Read::INS);
            while (rd->nextAlignIter(it)) {
                if (it.type == Read::SNP) {
                    for (int64_t r = it.rbeg; r < (int64_t)it.rend; ++r) {
                        const int raw = rawAt(r);
                        if (raw == 2 || raw == 3) continue;
                        put(frame.cons(r), it.qbeg + (int)(r - (int64_t)it.rbeg));
                    }
                } else if (it.type == Read::INS) {
                    // Inserted bases can be matched column by column only when the consensus has
                    // an insertion of the same length at the same place. Others give no bases
                    // here.
                    const int32_t q = frame.insertionAt(InsertionKey{(uint32_t)it.rbeg, (uint32_t)(it.qend - it.qbeg)});
                    if (q < 0) continue;
                    for (int k = 0; k < it.qend - it.qbeg; ++k) put(q + k, it.qbeg + k);
                }
            }
        }
        if (!skipSoftClips && !sitesOnly && i < clips.size()) {
            const int h = clips[i].first, t = clips[i].second;
            for (int o = 0; o < h && o < rd->len; ++o) {
                // The clipped head is laid out backwards from pos: with pos 100 and h 3, offset 0
                // falls on 97. It counts only where the consensus is soft-clipped as well.
                const int64_t r = (int64_t)rd->pos - h + o;
                if (rawAt(r) == CONS_S) put(frame.cons(r), o);
            }
            for (int j = 0; j < t; ++j) {
                // The tail starts at rd->end, so offset len - t falls on that position. o is
                // negative when t exceeds the read's length, hence the test below.
                const int o = rd->len - t + j;
                const int64_t r = (int64_t)rd->end + j;
                if (o >= 0 && rawAt(r) == CONS_S) put(frame.cons(r), o);
            }
        }
        // Adds the same observations that feedColumns and single would, as there is no prior to
        // apply and nothing to count.
        if (!pairs && !priors && !counts) {
            // Training's case, without a call per column.
            for (int c = c0; c < c1; ++c) {
                const ReadObs& o = v[(size_t)c];
                if (o.offset >= 0 && (o.value & 0xff) >= minBaseQual)
                    buffer.add(c, (uint8_t)(o.value >> 8), (uint8_t)(o.value & 0xff));
            }
            continue;
        }
        // Only lone observations are held against minBaseQual; a pair goes in with both qualities
        // as they are. It makes one duplex record in the buffer but two bases in counts.
        feedColumns(priors, i, pairs, second, c0, c1, v, mateObs, obs, single, [&](int c, const ReadObs& a, const ReadObs& b) {
            buffer.addDuplex(c, (uint8_t)(a.value >> 8), (uint8_t)(a.value & 0xff), (uint8_t)(b.value >> 8),
                             (uint8_t)(b.value & 0xff));
            if (counts) {
                ++counts[(size_t)c * 4 + (a.value >> 8)];
                ++counts[(size_t)c * 4 + (b.value >> 8)];
            }
        });
    }
    if (likelihoods || tally) buffer.apply(context, likelihoods, tally);
}

// Collects length differences by consensus column. Without a tally they are relative to the
// consensus; with one they are relative to the reference, which is why the locus branches ignore
// insAt and delAt. likelihoods and counts have len + 1 rows of dim entries, column c using row c +
// 1; row 0 is left untouched here.
void collect_indel_error_data(const UMI_MODEL::RepAwareErrorModel& context, const std::vector<BAMRead*>& reads,
                              const std::vector<const double*>* priors, const SoftClipList& clips, int64_t start,
                              int64_t end, int len, const std::vector<uint8_t>& rawCigar,
                              const std::vector<uint32_t>& cigar, const InsertionSet& /*chosen*/, double* likelihoods,
                              int32_t* counts, LocusTally* tally, IndelHistogram* insHist, IndelHistogram* delHist,
                              IndelHistogram* repInsHist, IndelHistogram* repDelHist, bool coordinateEnd) {
    static thread_local ColumnCollector buffer;
    static thread_local Frame frame;
    static thread_local std::vector<ReadObs> obs, mateObs;
    static thread_local std::vector<std::pair<int32_t, int32_t>> profile;
    if (reads.empty() || len <= 0 || (reads[0]->flag & BAM_FUNMAP)) return;
    const int dim = ColumnCollector::modelDim(context);
    // With dim 22 this is 10: state 10 is no indel, state 7 a deletion of three bases and state 21
    // an insertion of eleven.
    const int n = (dim - 2) / 2;  // the no-indel state
    const bool locus = tally != nullptr;
    frame.build(cigar, start, end, len, true);
    buffer.reset(reads[0]->tid, len, &frame.consToRef);
    const bool pairs = pairedGroup(reads);
    // The strand of the first read decides for the whole group.
    const bool coordEnd = coordinateEnd && !coordEndSkipped() && (reads[0]->flag & BAM_FREVERSE);
    const size_t width = rawCigar.size();
    auto rawAt = [&](int64_t r) -> int { return r >= start && r - start < (int64_t)width ? rawCigar[(size_t)(r - start)] : -1; };
    // Lengths are counted by absolute value, insertions and deletions apart. An indel inside a
    // repeat enters the repeat histogram in addition to the general one.
    auto histogram = [&](int c, int32_t v) {
        if (!v) return;
        IndelHistogram* h = v > 0 ? insHist : delHist;
        IndelHistogram* rh = v > 0 ? repInsHist : repDelHist;
        if (h) ++(*h)[std::abs(v)];
        int cat;
        if (rh && context.repeatCategory(c, cat)) ++(*rh)[std::abs(v)];
    };
    auto countState = [&](int c, int32_t v) {
        // Lengths beyond the model share its outermost states: with dim 22, a deletion of 15
        // counts in state 0 and an insertion of 20 in state 21.
        if (counts) ++counts[(size_t)(c + 1) * dim + std::max(0, std::min(dim - 1, n + v))];
    };
    auto single = [&](int c, const ReadObs& o, const double* prior) {
        const int32_t v = o.value;
        // The prior has dim values per read offset and is used only where the read shows no length
        // difference. An indel goes through the model even when a prior exists.
        if (prior && v == 0) {
            if (likelihoods)
                UMI_MODEL::multiplyInPlace(likelihoods + (size_t)(c + 1) * dim, prior + (size_t)o.offset * dim, dim);
            countState(c, 0);
        } else if (context.lookupAt(sign(v), std::abs(v), c)) {
            buffer.add(c, indelByte(v), 0);
            countState(c, v);
            histogram(c, v);
        } else if (locus) {
            // Without a model vector the tally still learns the direction, as -1, 0 or 1, but
            // counts and histograms stay unchanged.
            buffer.add(c, indelByte(sign(v)), 0);
        }
    };
    Read::AlignIter it;
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* rd = reads[i];
        const bool second = pairs && (i % 2 == 1);
        if (pairs && i % 2 == 0 && i + 1 == reads.size()) break;  // a last read without its mate
        std::vector<ReadObs>& v = pairs && !second ? mateObs : obs;
        v.assign((size_t)len, ReadObs{-1, -1});
        auto at = [&](int c) -> ReadObs* { return c >= 0 && c < len ? &v[(size_t)c] : nullptr; };
        int64_t lastIns = -1;  // reference position of the read's latest insertion
        if (start < end && rd->pos < end) {
            rd->initAlignIter(it, (Locus)std::max<int64_t>(start, 0), (Locus)end, Read::SNP | Read::INS | Read::DEL);
            while (rd->nextAlignIter(it)) {
                if (it.type == Read::INS) {
                    const int64_t r = it.rbeg;
                    const int32_t L = it.qend - it.qbeg;
                    lastIns = r;
                    if (locus) {
                        if (r < end && r >= start)
                            if (ReadObs* o = at(frame.cons(r))) *o = ReadObs{it.qbeg, L};
                        continue;
                    }
                    const int32_t Lc = frame.insAt(r);
                    if (Lc > 0) {
                        if (!frame.inside(r - 1)) continue;
                        // The consensus insertion begins one column after the base before it,
                        // which is why r - 1 has to lie in the window.
                        const int32_t q = frame.cons(r - 1) + 1;
                        const int32_t m = std::min(L, Lc);
                        for (int32_t k = 0; k < m; ++k)
                            if (ReadObs* o = at(q + k)) *o = ReadObs{it.qbeg + k, 0};
                        // The shared bases agree and the difference goes to the column after them.
                        // A read insertion of 2 against 5 in the consensus puts 0 on q and q + 1
                        // and -3 on q + 2; 5 against 3 puts 0 on q to q + 2 and +2 on q + 3.
                        if (L != Lc)
                            if (ReadObs* o = at(q + m)) *o = ReadObs{it.qbeg + m, L - Lc};
                    } else if (r >= start && r < end) {
                        // An insertion where the consensus has a deletion adds up: inserting 3
                        // where it deletes 2 makes the read 5 longer. The deleted length is
                        // settled here, so the aligned base at lastIns must not add it again.
                        const int32_t Lp = L + frame.delAt(r);
                        if (ReadObs* o = at(frame.cons(r))) {
                            if (o->offset < 0)
                                *o = ReadObs{it.qbeg, Lp};
                            else
                                o->value += Lp;
                        }
                    }
                } else if (it.type == Read::DEL) {
                    // headClip and tailClip restore what the window cut off, so r is the true
                    // first deleted base and D the full length. A deletion that begins before the
                    // window is skipped.
                    const int64_t r = (int64_t)it.rbeg - it.headClip;
                    const int32_t D = (int32_t)(it.rend - it.rbeg) + it.headClip + it.tailClip;
                    if (r < start || r >= end) continue;
                    ReadObs* o = at(frame.cons(r));
                    if (!o) continue;
                    if (locus) {
                        *o = ReadObs{it.qbeg, -D};
                        continue;
                    }
                    const int32_t Lc = frame.insAt(r), Ld = frame.delAt(r);
                    // The read lacks its own deleted bases and the inserted ones of the consensus:
                    // D 2 and Lc 3 give -5.
                    if (Lc > 0)
                        *o = ReadObs{it.qbeg, -(D + Lc)};
                    else if (Ld > 0) {
                        // Deleting 1 where the consensus deletes 3 leaves the read 2 longer. Equal
                        // lengths write nothing, and the aligned base after the deletion, which
                        // has the same column, can then set it to 0.
                        if (D != Ld) *o = ReadObs{it.qbeg, Ld - D};
                    } else if (o->offset < 0)
                        *o = ReadObs{it.qbeg, -D};
                    else
                        o->value -= D;
                } else {
                    for (int64_t r = it.rbeg; r < (int64_t)it.rend; ++r) {
                        const int off = it.qbeg + (int)(r - (int64_t)it.rbeg);
                        const int32_t c = frame.cons(r);
                        ReadObs* o = at(c);
                        if (!o) continue;
                        // The insertion before this base has been compared already. Going on to
                        // the consensus tests would report the read as lacking an insertion that
                        // it has, or count a consensus deletion twice.
                        if (locus || r == lastIns) {
                            if (o->offset < 0) *o = ReadObs{off, 0};
                            continue;
                        }
                        const int32_t Lc = frame.insAt(r), Ld = frame.delAt(r);
                        if (Lc > 0) {
                            // The read runs straight past the consensus insertion, so it lacks all
                            // Lc bases; this is noted once, on the first inserted column.
                            if (ReadObs* p = at(c - Lc)) *p = ReadObs{off, -Lc};
                        } else if (Ld > 0) {
                            *o = ReadObs{off, Ld};
                            r += Ld - 1;  // the read shows the bases the consensus deletes
                        } else if (rawAt(r) == CONS_M && o->offset < 0) {
                            *o = ReadObs{off, 0};
                        }
                    }
                }
            }
        }
        if (coordEnd) {
            const int tail = i < clips.size() ? clips[i].second : 0;
            const int head = i < clips.size() ? clips[i].first : 0;
            // How far the read's end, tail clip included, lies beyond the window's end. With end
            // 200, a read ending at 197 gives d = -3 and puts -3 on column len - 4; one ending at
            // 202 puts +2 on the last column. The entry replaces what the walk left there, and the
            // limits keep the value within 32 bits.
            const int64_t d = (int64_t)rd->end + tail - end;
            // Offset of the read's last base from its first unclipped base.
            const int32_t f = (int32_t)((int64_t)rd->end + tail - ((int64_t)rd->pos - head)) - 1;
            if (d < 0 && len + d > 0)
                v[(size_t)(len - 1 + d)] = ReadObs{(int32_t)(f + d), (int32_t)std::max<int64_t>(d, -1000000)};
            else if (d > 0)
                v[(size_t)(len - 1)] = ReadObs{f, (int32_t)std::min<int64_t>(d, 1000000)};
        }
        // A pair is drawn once its second mate is laid out: mateObs then belongs to reads[i - 1]
        // and obs to reads[i].
        if (debugIndels() && (!pairs || second)) {
            const std::vector<ReadObs>* shown[2] = {pairs ? &mateObs : &obs, pairs ? &obs : nullptr};
            for (int m = 0; m < 2 && shown[m]; ++m) {
                profile.clear();
                for (const ReadObs& o : *shown[m]) profile.emplace_back(o.offset, o.value);
                dump_indel_profile(reads[i - (pairs && m == 0 ? 1 : 0)], profile);
            }
        }
        feedColumns(priors, i, pairs, second, 0, len, v, mateObs, obs, single, [&](int c, const ReadObs& a, const ReadObs& b) {
            const int32_t x = a.value, y = b.value;
            const UMI_MODEL::ErrorModel* m = context.inWindow(c) ? context.modelAt(c) : nullptr;
            // The lookup only asks whether a duplex vector exists, with c as the context position;
            // the vector itself is not used here.
            if (m && m->lookupDuplex(sign(x), std::abs(x), sign(y), std::abs(y))) {
                buffer.addDuplex(c, indelByte(x), 0, indelByte(y), 0);
                countState(c, x);
                countState(c, y);
                histogram(c, x);
                histogram(c, y);
            } else if (locus) {
                buffer.addDuplex(c, indelByte(sign(x)), 0, indelByte(sign(y)), 0);
            }
        });
    }
    // Skipping one row makes column c of the buffer meet row c + 1, as in countState and the prior
    // branch of single.
    if (likelihoods || tally) buffer.apply(context, likelihoods ? likelihoods + dim : nullptr, tally);
}

// Puts base o of each read in column o and ignores the indels of later reads. Only the first
// read's CIGAR gives the columns their reference positions, so these hold for the others only if
// they share its start and layout.
void collect_group_bq_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                           const std::vector<BAMRead*>& reads, double* likelihoods, int32_t* counts,
                           LocusTally* tally) {
    static thread_local ColumnCollector buffer;
    static thread_local std::vector<int32_t> refPos;
    if (reads.empty() || reads[0]->len <= 0) return;
    const BAMRead* first = reads[0];
    const int len = first->len;
    refPos.assign((size_t)len, -1);
    int head = 0, tail = 0;
    first->getSoftClips(head, tail);
    // Begins head bases before pos because the leading soft clip moves r forward too, which brings
    // it to pos at the first aligned base.
    int64_t r = (int64_t)first->pos - head;
    int q = 0;
    for (int k = 0; k < first->ncigar; ++k) {
        const int op = (int)(first->cigar[k] & 0xf);
        const int l = (int)(first->cigar[k] >> 4);
        const bool aligned = alignedOp(op);
        // Inserted and clipped bases keep -1, having no reference position, and the bound on q + j
        // stops a CIGAR that claims more bases than the read has.
        if (consumesQuery(op))
            for (int j = 0; j < l && q + j < len; ++j) refPos[(size_t)(q + j)] = aligned ? (int32_t)(r + j) : -1;
        if (consumesRef(op) || op == BAM_CSOFT_CLIP) r += l;
        if (consumesQuery(op)) q += l;
    }
    buffer.reset(first->tid, len, &refPos);
    for (const BAMRead* rd : reads) {
        const char* bases = rd->getBases();
        const uint8_t* quals = rd->getQuals();
        // A longer read is cut at the first one's length; a shorter one adds nothing to the last
        // columns.
        const int m = std::min(len, (int)rd->len);
        for (int o = 0; o < m; ++o) {
            const int code = baseCodes[(uint8_t)bases[o]];
            if (code > 3 || quals[o] < minBaseQual) continue;
            buffer.add(o, (uint8_t)code, quals[o]);
            if (counts) ++counts[(size_t)o * 4 + code];
        }
    }
    if (likelihoods || tally) buffer.apply(context, likelihoods, tally);
}
