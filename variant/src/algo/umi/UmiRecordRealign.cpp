// The finishing of consensus records against the step's reference: a
// record aligned afresh once the group's reads were realigned (its bases may
// no longer follow the CIGAR the caller gave it), and the polishing of soft
// clip edges.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "algo/assembler/SmithWaterman.h"
#include "algo/umi/UmiClipProjection.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiGroupRealign.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/TimerStats.h"
#include "readdata/bam1.h"

using namespace SMITHWATERMAN;

namespace {

inline uint32_t opOf(uint32_t w) { return w & 0xf; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }

// Scoring table, aligners and buffers kept for reuse between records. params refers to table and
// result to cigar inside the same object, so it must stay where it was built.
struct RecordAligner {
    int32_t table[25];
    Parameters params;
    SWPairwiseAlignment sw0{OVERHANG_CLIP}, sw4{OVERHANG_LOCAL};
    Cigar cigar;
    SWPairwiseAlignmentResult result{&cigar};
    std::vector<char> bases;
    std::vector<uint32_t> ops[2];
    RecordAligner() : params(2, -8, -12, -2) {
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                table[r * 5 + c] = r == 4 || c == 4 ? (r == c ? 2 : -2) : (r == c ? 2 : -8);
        params.setAlphabet("ACGT");
        params.w_matrix = table;
    }
};

RecordAligner& recordAligner() {
    static thread_local RecordAligner a;
    return a;
}

}  // namespace

void tidy_record_cigar(std::vector<uint32_t>& c, int& offset) {
    if (c.empty()) return;
    // An insertion at either end has no aligned base beyond it and becomes a clip.
    if (opOf(c.front()) == BAM_CINS) c.front() = lenOf(c.front()) << 4 | BAM_CSOFT_CLIP;
    if (opOf(c.back()) == BAM_CINS) c.back() = lenOf(c.back()) << 4 | BAM_CSOFT_CLIP;
    if (c.size() >= 3 && opOf(c[0]) == BAM_CSOFT_CLIP && opOf(c[1]) == BAM_CDEL) {
        // Dropping a deletion after the leading clip moves the first aligned base: 5S2D20M at
        // offset 10 becomes 5S20M at 12. At the trailing end the start is unaffected.
        offset += (int)lenOf(c[1]);
        c.erase(c.begin() + 1);
    }
    const size_t n = c.size();
    if (n >= 3 && opOf(c[n - 1]) == BAM_CSOFT_CLIP && opOf(c[n - 2]) == BAM_CDEL) c.erase(c.begin() + (n - 2));
}

void UmiContext::realignConsensusRecord(bam1_t* b, int windowStart, int windowEnd) const {
    const int64_t start = std::max<int64_t>(windowStart, refStart_);
    const int64_t end = std::min<int64_t>(windowEnd, refEnd_);
    const int len = b->core.l_qseq;
    // Nothing to align against: the record keeps its alignment.
    if (end <= start || len <= 0 || refBases_.size() < (size_t)(end - refStart_)) return;
    const char* ref = refBases_.data() + (start - refStart_);
    const int refLen = (int)(end - start);
    RecordAligner& a = recordAligner();
    a.bases.resize((size_t)len + 1);
    nt16_decode(len, bam1_seq(b), a.bases.data());
    a.bases[(size_t)len] = 0;
    // A score of -1 keeps an alignment that was not tried from being chosen.
    int offsets[2] = {0, 0}, scores[2] = {-1, -1};
    int chosen = 0;
    // Alignments per record: these calls over the records.
    static TimerStats* records = TimerStats::lookup("umi_record_realign");
    static TimerStats* sw = TimerStats::lookup("umi_record_sw");
    records->count();
    for (int k = 0; k < 2; ++k) {
        sw->count();
        a.result.reset();
        (k == 0 ? a.sw0 : a.sw4).align(a.result, ref, refLen, a.bases.data(), len, a.params);
        // Copied out because the second alignment reuses the same cigar object.
        a.ops[k].assign(a.cigar.begin(), a.cigar.end());
        offsets[k] = a.result.offset;
        tidy_record_cigar(a.ops[k], offsets[k]);
        scores[k] = cigar_aligned_len(a.ops[k].data(), (int)a.ops[k].size());
        // With 85 of 100 bases aligned, the second strategy is skipped. Otherwise it wins only
        // with strictly more aligned bases, so a tie keeps the first.
        if (k == 0 && scores[0] > 0 && scores[0] >= 0.85 * len) break;
    }
    if (scores[1] > scores[0]) chosen = 1;
    const std::vector<uint32_t>& c = a.ops[chosen];
    // The CIGAR must account for each base of the record; if not, the old alignment stays.
    if (c.empty() || cigar_query_len((int)c.size(), c.data()) != len || offsets[chosen] < 0) return;
    // The new CIGAR goes where the old one was; sequence and tags move.
    const int oldBytes = 4 * b->core.n_cigar, newBytes = 4 * (int)c.size();
    const int64_t size = (int64_t)b->data_len - oldBytes + newBytes;
    if (size > b->m_data && bam1_reserve(b, size) < 0) throw std::bad_alloc();
    // Taken after the reserve, which may move the data. The tail must then shift before the new
    // words are written, or a longer CIGAR would overwrite the sequence.
    uint8_t* cig = b->data + b->core.l_qname;
    memmove(cig + newBytes, cig + oldBytes, (size_t)(b->data_len - b->core.l_qname - oldBytes));
    memcpy(cig, c.data(), (size_t)newBytes);
    b->data_len = (int32_t)size;
    b->core.n_cigar = (uint16_t)c.size();
    b->core.pos = (int32_t)(start + offsets[chosen]);
    const int32_t e = (int32_t)bam1_calc_end(b, bam1_cigar(b));
    b->end = std::max(e, b->core.pos + 1);
    b->core.bin = (uint16_t)bam_reg2bin(b->core.pos, b->end);
}

void UmiContext::polishConsensus(std::deque<bam1_t*>& records) const {
    if (!umi_polish_sc || records.empty()) return;
    size_t kept = 0;
    for (bam1_t* b : records) {
        if (polish_softclip(b, refBases_.data(), (int)refStart_, (int)refEnd_, umi_polish_sc)) {
            int head = 0, tail = 0;
            bam_get_soft_clips(b, head, tail);
            // Growing clips can leave no aligned base. Such a record is destroyed here, so callers
            // must not hold on to its pointer. Unchanged records skip this test.
            if (head + tail >= b->core.l_qseq) {
                bam1_destroy(b);
                continue;
            }
        }
        // Survivors move forward in their order; kept never passes the record being read.
        records[kept++] = b;
    }
    // Cuts off the leftover slots, whose pointers are duplicates of moved records or refer to
    // destroyed ones.
    records.resize(kept);
}
