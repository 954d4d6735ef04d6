/*
 * Builds the consensus frame of a read group, passes finished frames between neighbouring training
 * steps, and feeds a group's observations into site tallies. A datum gets its frame from prepare()
 * or from SharedFrames::take(), which fills it from a copy that put() packed into 32-bit words.
 * Frames are matched by read addresses, so the reads must stay alive and in order between put and
 * take. Tallying uses the frame as it stands, so one of the two has to come first.
 */
#include "algo/umi/UmiDatum.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiObservations.h"

#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace UMI_MODEL {

DatumWithReads::DatumWithReads(const UMIModelParam* p, const std::vector<BAMRead*>& rs, const std::string& weightTag)
    : param(p) {
    reads.assign(rs.begin(), rs.end());
    reads.setWeightTag(weightTag);
    const uint16_t f = reads.empty() || !reads[0] ? 0 : reads[0]->flag;
    flag = (f & BAM_FREAD1) ? 1 : (f & BAM_FREAD2) ? 2 : 0;
}

void DatumWithReads::prepare() {
    // A positive length marks the frame as built, whether here or by SharedFrames::take(); a frame
    // of length 0 is built again on the next call.
    if (consensusLen > 0) return;
    clips.resize(reads.size());
    start = 4294967295LL;
    end = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* r = reads[i];
        int head = 0, tail = 0;
        r->getSoftClips(head, tail);
        clips[i] = {head, tail};
        // Widening before the subtraction lets the window begin below zero: position 3 with a
        // leading clip of 5 gives -2, where unsigned 32-bit arithmetic would wrap.
        start = std::min<int64_t>(start, (int64_t)(uint32_t)r->pos - head);
        end = std::max<int64_t>(end, (int64_t)(uint32_t)r->end + tail);
    }
    std::vector<ColumnCount> cols;
    insertions.clear();
    chosen.clear();
    cigar.clear();
    reads.countColumns(clips, start, end, cols, insertions);
    call_consensus_ops(reads, cols, insertions, start, end, rawCigar, chosen);
    build_consensus_cigar(rawCigar, chosen, start, end, cigar);
    int32_t len = 0;
    for (uint32_t w : cigar) {
        // The low four bits hold the operation and the rest its length. Only operations that
        // consume consensus bases count, so 50M 2D 3I gives 53.
        const int op = (int)(w & 0xf);
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            len += (int32_t)(w >> 4);
    }
    consensusLen = len;
    if (param && param->max_rep_unit_len > 0)
        mark_reads_common_repeating(reads, clips, start, end, consensusLen, rawCigar, cigar, repMask,
                                    param->rep_len_thresh, param->max_rep_unit_len);
}

uint64_t SharedFrames::keyOf(const DatumWithReads& item) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < item.reads.size(); ++i) h = (h ^ (uint64_t)(uintptr_t)item.reads[i]) * 1099511628211ull;
    // Multiplying carries bits only upwards, so high bits are folded down for the stripe choice,
    // which looks at the low five. Different reads may still share a key; sameReads() settles
    // that.
    return h ^ (h >> 29);
}

namespace {

// Layout of a packed frame: the counts, then the read pointers, start and
// end (two words each), the clips (two words each), the raw operations (four
// a word), the CIGAR, the chosen insertions (two words each), the repeat
// marks (four a word).
enum { kReads, kClips, kRaw, kCigar, kChosen, kMarks, kLength, kHeader };

void putWide(std::vector<uint32_t>& out, uint64_t v) {
    out.push_back((uint32_t)v);
    out.push_back((uint32_t)(v >> 32));
}

uint64_t getWide(const uint32_t* p) { return (uint64_t)p[0] | (uint64_t)p[1] << 32; }

void putBytes(std::vector<uint32_t>& out, const std::vector<unsigned char>& bytes) {
    const size_t at = out.size();
    // Rounds up to whole words, so 5 bytes take 2 words with zero padding; getBytes() must step by
    // the same rounding.
    out.resize(at + (bytes.size() + 3) / 4, 0);
    if (!bytes.empty()) memcpy(out.data() + at, bytes.data(), bytes.size());
}

const uint32_t* getBytes(const uint32_t* p, size_t n, std::vector<unsigned char>& bytes) {
    bytes.assign((const unsigned char*)p, (const unsigned char*)p + n);
    return p + (n + 3) / 4;
}

} // namespace

bool SharedFrames::sameReads(const uint32_t* f, const DatumWithReads& item) {
    if (f[kReads] != item.reads.size()) return false;
    const uint32_t* p = f + kHeader;
    for (size_t i = 0; i < item.reads.size(); ++i, p += 2)
        if (getWide(p) != (uint64_t)(uintptr_t)item.reads[i]) return false;
    return true;
}

bool SharedFrames::take(DatumWithReads& item) {
    const uint64_t key = keyOf(item);
    // The frame is copied out under the lock and unpacked after it, because a put() on the same
    // stripe may reallocate words. The buffer is kept per thread to reuse its capacity.
    thread_local std::vector<uint32_t> f;
    {
        Stripe& s = stripes_[key % kStripes];
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.entries.begin();
        for (; it != s.entries.end(); ++it)
            if (it->key == key && !it->taken && sameReads(s.words.data() + it->at, item)) break;
        if (it == s.entries.end()) return false;
        it->taken = true;
        f.assign(s.words.begin() + it->at, s.words.begin() + it->at + it->size);
    }
    // The header is 7 words, so with 3 reads start sits at word 13, end at 15 and the clips from
    // 17.
    const uint32_t* p = f.data() + kHeader + 2 * (size_t)f[kReads];
    item.start = (int64_t)getWide(p);
    item.end = (int64_t)getWide(p + 2);
    p += 4;
    item.clips.resize(f[kClips]);
    for (auto& c : item.clips) {
        c = {(int)p[0], (int)p[1]};
        p += 2;
    }
    p = getBytes(p, f[kRaw], item.rawCigar);
    item.cigar.assign(p, p + f[kCigar]);
    p += f[kCigar];
    item.chosen.clear();
    for (uint32_t i = 0; i < f[kChosen]; ++i, p += 2) item.chosen.insert(item.chosen.end(), InsertionKey{p[0], p[1]});
    getBytes(p, f[kMarks], item.repMask);
    // Makes a later prepare() return at once if positive. The insertions map is not packed, so it
    // keeps whatever item held before.
    item.consensusLen = (int32_t)f[kLength];
    return true;
}

void SharedFrames::put(const DatumWithReads& item) {
    thread_local std::vector<uint32_t> f;
    f.assign(kHeader, 0);
    f[kReads] = (uint32_t)item.reads.size();
    f[kClips] = (uint32_t)item.clips.size();
    f[kRaw] = (uint32_t)item.rawCigar.size();
    f[kCigar] = (uint32_t)item.cigar.size();
    f[kChosen] = (uint32_t)item.chosen.size();
    f[kMarks] = (uint32_t)item.repMask.size();
    f[kLength] = (uint32_t)item.consensusLen;
    for (const BAMRead* r : item.reads) putWide(f, (uint64_t)(uintptr_t)r);
    putWide(f, (uint64_t)item.start);
    putWide(f, (uint64_t)item.end);
    for (const auto& c : item.clips) {
        f.push_back((uint32_t)c.first);
        f.push_back((uint32_t)c.second);
    }
    putBytes(f, item.rawCigar);
    f.insert(f.end(), item.cigar.begin(), item.cigar.end());
    for (const InsertionKey& k : item.chosen) {
        f.push_back(k.position);
        f.push_back(k.length);
    }
    putBytes(f, item.repMask);
    const uint64_t key = keyOf(item);
    Stripe& s = stripes_[key % kStripes];
    std::lock_guard<std::mutex> lock(s.mutex);
    // The offset is the size of the block before this frame, so the entry must be made before the
    // words are appended.
    s.entries.push_back({key, (uint32_t)s.words.size(), (uint32_t)f.size(), false});
    s.words.insert(s.words.end(), f.begin(), f.end());
}

// The error model is picked by the size of reads, which may be one strand, while the window,
// operations and repeat marks come from the whole datum. A repeat model yields no wrapper when
// nothing is marked, and that kind is then skipped.
void collect_datum_counts(const UMIBaseErrorModel* base, const UMIIndelErrorModel* indel, int minBaseQual,
                          const DatumWithReads& item, const std::vector<BAMRead*>& reads, const SoftClipList& clips,
                          LocusAlleleCount& target) {
    if (base) {
        std::unique_ptr<RepAwareErrorModel> ctx(base->newRepAwareModel(
            base->getErrorModel((int)reads.size(), item.flag), item.repMask, item.consensusLen));
        if (ctx)
            collect_base_error_data(*ctx, minBaseQual, reads, nullptr, clips, item.start, item.end, item.consensusLen,
                                    item.rawCigar, item.cigar, item.chosen, nullptr, nullptr, &target, false);
    }
    if (indel) {
        std::unique_ptr<RepAwareErrorModel> ctx(indel->newRepAwareModel(
            indel->getErrorModel((int)reads.size(), item.flag), item.repMask, item.consensusLen));
        if (ctx)
            collect_indel_error_data(*ctx, reads, nullptr, clips, item.start, item.end, item.consensusLen,
                                     item.rawCigar, item.cigar, item.chosen, nullptr, nullptr, &target, nullptr,
                                     nullptr, nullptr, nullptr, true);
    }
}

} // namespace UMI_MODEL
