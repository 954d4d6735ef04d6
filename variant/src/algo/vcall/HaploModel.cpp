/*
 * Prepares each read for the pair HMM and cleans up the likelihoods that come back. setupRead runs
 * before the computation and gives the engine four qualities per base, using the tandem repeat
 * search to lower the gap-open ones; postProcessRow runs afterwards on one read's row of
 * likelihoods, one entry per haplotype. setParams has to come before both, since they read the
 * limits it fills in.
 */
#include "algo/vcall/HaploModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <emmintrin.h>

#include "algo/vcall/PairHMMEngine.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

bool HaploModel::setParams(const Params& params) {
    bool ok = true;
    getUInt8Param(params, "insQualCap", insQualCap, ok);
    getUInt8Param(params, "delQualCap", delQualCap, ok);
    getUInt8Param(params, "constantGCP", constantGCP, ok);
    getUInt8Param(params, "mapQualCap", mapQualCap, ok);
    getUInt8Param(params, "baseQualThresh", baseQualThresh, ok);
    getDoubleParam(params, "log10MismapRate", log10MismapRate, ok);
    getDoubleParam(params, "maxErrorRatePerBase", maxErrorRatePerBase, ok);
    getDoubleParam(params, "maxErrorsForRead", maxErrorsForRead, ok);
    getDoubleParam(params, "log10QualPerBase", log10QualPerBase, ok);
    getIntParam(params, "filterPoorlyModeledRead", filterPoorlyModeledRead, ok);
    getIntParam(params, "useSymmetricalCap", useSymmetricalCap, ok);
    return ok;
}

namespace {
// Units are at most 8 bases: a loop here beats a library call per compare
// (this runs for every position of every read).
inline bool sameRepeatUnit(const uint8_t* a, const uint8_t* b, int len) {
    for (int k = 0; k < len; ++k)
        if (a[k] != b[k]) return false;
    return true;
}
}  // namespace

// In GATATATC with i = 2 the unit starts at index 3. Length 1 fails, length 2 finds AT at 3 and 5,
// and the backward walk finds another AT at 1, so the result is unit length 2, count 3. Trying
// short lengths first reports a run of A as unit A, not AA.
void findTandemRepeat(const uint8_t* B, int n, int i, int& unitLength, int& count) {
    const uint8_t* unit = B + i + 1;
    const int maxUnit = std::min(n - i - 1, 8);
    int L = 0, c = 1;
    for (int len = 1; len <= maxUnit; ++len) {
        if (i + 1 + 2 * len > n) continue;
        int k = 1;
        for (int p = i + 1 + len; p + len <= n && sameRepeatUnit(B + p, unit, len); p += len) ++k;
        if (k >= 2) {
            L = len;
            c = k;
            break;
        }
    }
    if (!L) {
        L = 1;
        c = 1;
    }
    for (int s = i - L + 1; s >= 0 && sameRepeatUnit(B + s, unit, L); s -= L) ++c;
    unitLength = L;
    count = c;
}

namespace {
// Whether the unit of K bases at the window's start is followed by a copy:
// the window against itself moved K bytes on, byte by byte.
template <int K>
inline bool unitRepeats(__m128i v) {
    constexpr int mask = (1 << K) - 1;
    // For K = 2 the mask is 3: bytes 0 and 1 must equal bytes 2 and 3. K = 8 compares the first
    // eight bytes with the last eight, the most a 16-byte load allows.
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_srli_si128(v, K))) & mask) == mask;
}
}  // namespace

void findTandemRepeatPadded(const uint8_t* B, int n, int i, int& unitLength, int& count) {
    const uint8_t* unit = B + i + 1;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit));
    // Units with two copies inside the bases; bytes past them never decide.
    const int room = (n - i - 1) / 2;
    int L = 0;
    if (room >= 1 && unitRepeats<1>(v)) L = 1;
    else if (room >= 2 && unitRepeats<2>(v)) L = 2;
    else if (room >= 3 && unitRepeats<3>(v)) L = 3;
    else if (room >= 4 && unitRepeats<4>(v)) L = 4;
    else if (room >= 5 && unitRepeats<5>(v)) L = 5;
    else if (room >= 6 && unitRepeats<6>(v)) L = 6;
    else if (room >= 7 && unitRepeats<7>(v)) L = 7;
    else if (room >= 8 && unitRepeats<8>(v)) L = 8;
    int c = 1;
    if (L)
        for (int p = i + 1 + L; p + L <= n && sameRepeatUnit(B + p, unit, L); p += L) ++c;
    else
        L = 1;
    for (int s = i - L + 1; s >= 0 && sameRepeatUnit(B + s, unit, L); s -= L) ++c;
    unitLength = L;
    count = c;
}

int HaploModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    int ps, pe;
    clip.getPaddedRange(ps, pe);
    const int n = pe - ps;
    if (n <= 0) {
        if (debug) dumpReadSetup(clip, 0, nullptr, nullptr, nullptr, nullptr);
        return 0;
    }
    // Four slices of n bytes each, which is why scratchSize asks for four times the read length.
    uint8_t* area = engine->scratch.data();
    const uint8_t* bases = clip.getBases(area);
    const uint8_t* quals = clip.getQuals(area + n);
    const uint8_t* ins = clip.getBI(area + 2 * n);
    const uint8_t* del = clip.getBD(area + 3 * n);
    // The repeat search reads 16 bytes from each position on.
    thread_local std::vector<uint8_t> padded;
    if (indelQualModel) {
        // The buffer only grows and is kept per thread, so bytes of earlier reads may follow the
        // bases.
        if (padded.size() < size_t(n) + 16) padded.resize(size_t(n) + 16);
        memcpy(padded.data(), bases, size_t(n));
    }
    const uint8_t mq = mapQualCap ? mapQualCap : clip.read->mapq;
    const uint8_t gcp = constantGCP & 0x7f;
    for (int i = 0; i < n; ++i) {
        uint8_t q = quals[i] & 0x7f;
        // BI and BD are text with an offset of 33: 'I' (73) becomes 40.
        uint8_t iq = (ins[i] - 33) & 0x7f;
        uint8_t dq = (del[i] - 33) & 0x7f;
        // The read's last position has no repeat after it.
        if (i < n - 1 && indelQualModel) {
            int L, c;
            findTandemRepeatPadded(padded.data(), n, i, L, c);
            indelQualModel->capQuals(bases + i + 1, L, c, iq, dq);
        }
        // The lower bound is applied last, so a cap below 6 still yields 6.
        iq = std::max<uint8_t>(std::min(iq, insQualCap), 6);
        dq = std::max<uint8_t>(std::min(dq, delQualCap), 6);
        // The mapping quality cap comes before the threshold: base quality 30 in a read of mapping
        // quality 10 becomes 10, which is under the default 18 and so ends as 6.
        q = std::min(q, mq);
        if (q < baseQualThresh) q = 6;
        engine->setReadPosition(n, i, q, iq, dq, gcp);
    }
    if (debug) dumpReadSetup(clip, n, bases, quals, ins, del);
    return n;
}

void HaploModel::postProcessRow(const ReadClip& clip, double* row, int H, int refIndex) const {
    if (H < 1) return;
    const int len = clip.eoff - clip.soff;
    // With the defaults a 40-base read allows ceil(0.8) = 1 error and a threshold of -4; a
    // 500-base read would allow 10 but is held to 2, giving -8.
    const double threshold = log10QualPerBase * std::min(std::ceil(len * maxErrorRatePerBase), maxErrorsForRead);
    // The reference is left out of best unless useSymmetricalCap is set. If it is the sole
    // haplotype, best and the floor stay at minus infinity and nothing is raised.
    double best = -std::numeric_limits<double>::infinity();
    for (int h = 0; h < H; ++h)
        if ((h != refIndex || useSymmetricalCap) && row[h] > best) best = row[h];
    // Mismapped reads: no haplotype is far worse than the best one.
    const double floor = log10MismapRate + best;
    for (int h = 0; h < H; ++h)
        if (row[h] < floor) row[h] = floor;
    // The reference counts from here on, so a read that it alone explains well is not filtered.
    if (refIndex >= 0 && row[refIndex] > best) best = row[refIndex];
    // NaN in the first entry marks the whole row as filtered.
    if (threshold > best && filterPoorlyModeledRead) row[0] = std::numeric_limits<double>::quiet_NaN();
}
