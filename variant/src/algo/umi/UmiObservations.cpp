#include "algo/umi/UmiObservations.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/umi/ColumnCollector.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

inline bool consumesRef(int op) { return (0x3C1A7 >> (2 * op)) & 2; }
inline bool consumesQuery(int op) { return (0x3C1A7 >> (2 * op)) & 1; }
inline bool alignedOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

struct ReadObs {
    int32_t offset;
    int32_t value;
};

// Window position -> consensus position, consensus position -> reference
// position (or -1), and the consensus insertions by (position, length).
struct Frame {
    std::vector<int32_t> refToCons, consToRef;
    std::vector<std::pair<InsertionKey, int32_t>> insertions;

    void build(const std::vector<uint32_t>& cigar, int64_t start, int64_t end, int len) {
        refToCons.assign((size_t)std::max<int64_t>(end - start, 0), -1);
        consToRef.assign((size_t)std::max(len, 0), -1);
        insertions.clear();
        int64_t r = start;
        int32_t p = 0;
        for (uint32_t w : cigar) {
            const int op = (int)(w & 0xf);
            const int32_t l = (int32_t)(w >> 4);
            if (op == BAM_CINS) {
                insertions.emplace_back(InsertionKey{(uint32_t)r, (uint32_t)l}, p);
            } else if (consumesRef(op) || op == BAM_CSOFT_CLIP) {
                const bool q = consumesQuery(op);
                for (int32_t j = 0; j < l; ++j) {
                    const int64_t x = r + j - start;
                    if (x >= 0 && x < (int64_t)refToCons.size()) refToCons[(size_t)x] = q ? p + j : p;
                    if (alignedOp(op) && p + j < len) consToRef[(size_t)(p + j)] = (int32_t)(r + j);
                }
                r += l;
            }
            if (consumesQuery(op)) p += l;
        }
    }
    int32_t insertionAt(const InsertionKey& k) const {
        for (const auto& e : insertions)
            if (e.first == k) return e.second;
        return -1;
    }
};

bool readPairSetting() {
    const char* v = getenv("calc_overlap");
    return !v || strtol(v, nullptr, 10) != 0;
}

} // namespace

bool umi_pair_observations_enabled() {
    static const bool on = readPairSetting();
    return on;
}

void collect_base_error_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                             const std::vector<BAMRead*>& reads, const std::vector<const double*>* priors,
                             const SoftClipList& clips, int64_t start, int64_t end, int len,
                             const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                             const InsertionSet& /*chosen*/, double* likelihoods, int32_t* counts,
                             bool skipSoftClips) {
    static thread_local ColumnCollector buffer;
    static thread_local Frame frame;
    static thread_local std::vector<ReadObs> obs, mateObs;
    if (reads.empty() || len <= 0) return;
    frame.build(cigar, start, end, len);
    buffer.reset(reads[0]->tid, len, &frame.consToRef);
    const bool pairs = reads.size() >= 2 && reads[0]->name && reads[1]->name &&
                       strcmp(reads[0]->name, reads[1]->name) == 0 && umi_pair_observations_enabled();
    const size_t width = rawCigar.size();
    auto rawAt = [&](int64_t r) -> int { return r >= start && r - start < (int64_t)width ? rawCigar[(size_t)(r - start)] : -1; };
    auto consAt = [&](int64_t r) -> int32_t {
        return r >= start && r - start < (int64_t)frame.refToCons.size() ? frame.refToCons[(size_t)(r - start)] : -1;
    };
    // One read observed alone at c (the single treatment).
    auto single = [&](int c, const ReadObs& o, const double* prior) {
        const int base = o.value >> 8, qual = o.value & 0xff;
        if (prior) {
            if (likelihoods) UMI_MODEL::multiplyInPlace(likelihoods + (size_t)c * 4, prior + (size_t)o.offset * 4, 4);
            if (counts) ++counts[(size_t)c * 4 + base];
            return;
        }
        if (qual < minBaseQual) return;
        buffer.add(c, (uint8_t)base, (uint8_t)qual);
        if (counts) ++counts[(size_t)c * 4 + base];
    };
    Read::AlignIter it;
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* rd = reads[i];
        const bool second = pairs && (i % 2 == 1);
        if (pairs && i % 2 == 0 && i + 1 == reads.size()) break;  // a last read without its mate
        std::vector<ReadObs>& v = pairs && !second ? mateObs : obs;
        v.assign((size_t)len, ReadObs{-1, 0xFFFF});
        const char* bases = rd->getBases();
        const uint8_t* quals = rd->getQuals();
        auto put = [&](int c, int o) {
            const int code = baseCodes[(uint8_t)bases[o]];
            if (code > 3 || c < 0 || c >= len) return;
            v[(size_t)c] = ReadObs{o, code * 256 + quals[o]};
        };
        if (start < end && rd->pos < end) {
            rd->initAlignIter(it, (Locus)std::max<int64_t>(start, 0), (Locus)end, Read::SNP | Read::INS);
            while (rd->nextAlignIter(it)) {
                if (it.type == Read::SNP) {
                    for (int64_t r = it.rbeg; r < (int64_t)it.rend; ++r) {
                        const int raw = rawAt(r);
                        if (raw == 2 || raw == 3) continue;
                        put(consAt(r), it.qbeg + (int)(r - (int64_t)it.rbeg));
                    }
                } else if (it.type == Read::INS) {
                    const int32_t q = frame.insertionAt(InsertionKey{(uint32_t)it.rbeg, (uint32_t)(it.qend - it.qbeg)});
                    if (q < 0) continue;
                    for (int k = 0; k < it.qend - it.qbeg; ++k) put(q + k, it.qbeg + k);
                }
            }
        }
        if (!skipSoftClips && i < clips.size()) {
            const int h = clips[i].first, t = clips[i].second;
            for (int o = 0; o < h && o < rd->len; ++o) {
                const int64_t r = (int64_t)rd->pos - h + o;
                if (rawAt(r) == CONS_S) put(consAt(r), o);
            }
            for (int j = 0; j < t; ++j) {
                const int o = rd->len - t + j;
                const int64_t r = (int64_t)rd->end + j;
                if (o >= 0 && rawAt(r) == CONS_S) put(consAt(r), o);
            }
        }
        const double* prior = priors && i < priors->size() ? (*priors)[i] : nullptr;
        if (!pairs) {
            for (int c = 0; c < len; ++c)
                if (v[(size_t)c].offset >= 0) single(c, v[(size_t)c], prior);
            continue;
        }
        if (!second) continue;
        const double* matePrior = priors && i - 1 < priors->size() ? (*priors)[i - 1] : nullptr;
        for (int c = 0; c < len; ++c) {
            const ReadObs& a = mateObs[(size_t)c];
            const ReadObs& b = obs[(size_t)c];
            if (a.offset >= 0 && b.offset >= 0) {
                buffer.addDuplex(c, (uint8_t)(a.value >> 8), (uint8_t)(a.value & 0xff), (uint8_t)(b.value >> 8),
                                 (uint8_t)(b.value & 0xff));
                if (counts) {
                    ++counts[(size_t)c * 4 + (a.value >> 8)];
                    ++counts[(size_t)c * 4 + (b.value >> 8)];
                }
            } else if (a.offset >= 0) {
                single(c, a, matePrior);
            } else if (b.offset >= 0) {
                single(c, b, prior);
            }
        }
    }
    if (likelihoods) buffer.apply(context, likelihoods);
}
