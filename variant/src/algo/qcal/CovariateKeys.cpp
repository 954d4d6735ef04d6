/*
 * Turns the bases, qualities and orientation of a read into the context and cycle keys that index
 * recalibration cells. Both context functions fill their output with the invalid key and let
 * walkContextWindows overwrite the positions that have a full window. Cycle keys of discrete
 * platforms are looked up in a table that makeCycleKeyTable must have built for the same maximum
 * cycle; flow platforms have theirs computed base by base. Keys are stored by position in the read
 * as given, also when sequencing order runs backwards.
 */
#include "algo/qcal/CovariateKeys.h"

#include <algorithm>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("the specified platform index %d is not supported",
              "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase "
              "the maximum allowed value, which will increase the memory consumption");

namespace {

struct BaseTables {
    int8_t code[256];
    char complement[256];
    constexpr BaseTables() : code(), complement() {
        for (int i = 0; i < 256; ++i) {
            code[i] = 4;
            complement[i] = (char)i;
        }
        // '*' codes as A but keeps itself as complement, so it yields code 0 in both orientations.
        code['A'] = code['a'] = code['*'] = 0;
        code['C'] = code['c'] = 1;
        code['G'] = code['g'] = 2;
        code['T'] = code['t'] = 3;
        complement['A'] = complement['a'] = 'T';
        complement['C'] = complement['c'] = 'G';
        complement['G'] = complement['g'] = 'C';
        complement['T'] = complement['t'] = 'A';
    }
};
constexpr BaseTables kTables;

} // namespace

// An array cannot be initialised from another array, so the macros spell out all 256 elements;
// being constants, they are ready before any dynamic initialiser runs.
const int8_t kQCalBaseCode[256] = {
#define R4(i) kTables.code[i], kTables.code[i + 1], kTables.code[i + 2], kTables.code[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
const char kQCalComplement[256] = {
#define R4(i) kTables.complement[i], kTables.complement[i + 1], kTables.complement[i + 2], kTables.complement[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

namespace {

// The bases between the low-quality tails in sequencing order, each with the
// window of the K newest bases (newest in the top bits) and how many bases of
// it are ACGT since the last other letter: emit(position, key, good). False
// when the tails leave no base.
template <class Emit>
bool walkContextWindows(int len, int K, const char* bases, const uint8_t* quals, uint8_t tailThreshold, bool reverse,
                        Emit&& emit) {
    // Only the ends are trimmed: qualities 2 2 30 2 30 2 with threshold 2 keep positions 2 to 4,
    // including the low one between.
    int first = 0;
    while (first < len && quals[first] <= tailThreshold) ++first;
    int last = len - 1;
    while (last >= first && quals[last] <= tailThreshold) --last;
    if (first > last) return false;
    // K must be at least 1, or this shift turns negative.
    const int shift = 2 * (K - 1);
    uint32_t key = 0;
    int good = 0;
    const int n = last - first + 1;
    for (int i = 0; i < n; ++i) {
        const int p = reverse ? last - i : first + i;
        const uint8_t b = (uint8_t)(reverse ? kQCalComplement[(uint8_t)bases[p]] : bases[p]);
        const int c = kQCalBaseCode[b];
        // No window may span such a letter, so counting starts afresh; its own position is not
        // emitted and keeps the caller's invalid key.
        if (c > 3) {
            key = 0;
            good = 0;
            continue;
        }
        // The oldest base drops out at the bottom. With K 2, the bases A, C, G give 0, then 4,
        // then 4 >> 2 | 2 << 2 = 9, the key of CG.
        key = (key >> 2) | ((uint32_t)c << shift);
        emit(p, key, ++good);
    }
    return true;
}

}  // namespace

void computeContextKeys(int len, int k, uint32_t* out, uint32_t invalidKey, const char* bases,
                        const uint8_t* quals, uint8_t tailThreshold, bool reverse) {
    for (int p = 0; p < len; ++p) out[p] = invalidKey;
    walkContextWindows(len, k, bases, quals, tailThreshold, reverse, [&](int p, uint32_t key, int good) {
        if (good >= k) out[p] = key;
    });
}

void computeContextKeyPair(int len, int k1, uint32_t* out1, int k2, uint32_t* out2, const char* bases,
                           const uint8_t* quals, uint8_t tailThreshold, bool reverse) {
    // 4^k is one past the largest key, 16 for k 2 and 64 for k 3; contextStride reserves that
    // extra cell.
    const uint32_t invalid1 = 1u << (2 * k1), invalid2 = 1u << (2 * k2);
    for (int p = 0; p < len; ++p) {
        out1[p] = invalid1;
        out2[p] = invalid2;
    }
    // One window of the larger size: a smaller key is its newest bases.
    const int K = std::max(k1, k2), drop1 = 2 * (K - k1), drop2 = 2 * (K - k2);
    walkContextWindows(len, K, bases, quals, tailThreshold, reverse, [&](int p, uint32_t key, int good) {
        // For sizes 2 and 3, the bases ACG make the shared key 36, and 36 >> 2 = 9 is what a
        // window of 2 would hold. The shorter key becomes valid one base earlier, hence the
        // separate checks.
        if (good >= k1) out1[p] = key >> drop1;
        if (good >= k2) out2[p] = key >> drop2;
    });
}

void makeCycleKeyTable(int maxCycle, int low, int high, std::vector<int32_t>& table) {
    const int m = maxCycle > 0 ? maxCycle : 0;
    table.assign((size_t)4 * m, 0);
    if (low > high) return;
    // For cycles -5 to 5 the keys are 0 to 10 and the invalid key is 11; cycle 1 gets key 6.
    const int32_t invalid = high - low + 1;
    auto key = [&](int c) -> int32_t { return c >= low && c <= high ? c - low : invalid; };
    int32_t* fwd1 = table.data();
    int32_t* rev1 = fwd1 + m;
    int32_t* fwd2 = rev1 + m;
    int32_t* rev2 = fwd2 + m;
    for (int i = 0; i < m; ++i) {
        fwd1[i] = key(i + 1);
        // Reverse arrays count down to cycle 1 at their end, so a shorter read can use the tail of
        // the array.
        rev1[i] = key(m - i);
        fwd2[i] = key(-(i + 1));
        rev2[i] = key(-(m - i));
    }
}

const int32_t* discreteCycleKeys(int len, bool secondOfPair, bool reverse, int maxCycle,
                                 const std::vector<int32_t>& table) {
    if (len > maxCycle)
        throw InvalidArgument(format_error(
            "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase "
            "the maximum allowed value, which will increase the memory consumption",
            len, maxCycle));
    const int arr = (secondOfPair ? 2 : 0) + (reverse ? 1 : 0);
    // For a reverse read of 3 bases and maxCycle 5 the pointer skips 2 entries and sees cycles 3,
    // 2, 1. The length check above keeps that skip from going negative and the read within its own
    // array.
    return table.data() + (size_t)arr * maxCycle + (reverse ? maxCycle - len : 0);
}

const int32_t* computeCycleKeys(const char* bases, int len, int platform, bool secondOfPair, bool reverse,
                                int low, int high, std::vector<int32_t>& indelKeys, int32_t invalidKey,
                                int maxCycle, const std::vector<int32_t>& table,
                                std::vector<int32_t>& flowKeys) {
    if (platform == 4 || platform > 9 || platform < 0)
        throw InvalidArgument(format_error("the specified platform index %d is not supported", platform));
    if (len > maxCycle)
        throw InvalidArgument(format_error(
            "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase "
            "the maximum allowed value, which will increase the memory consumption",
            len, maxCycle));
    // The buffers only grow and may be longer than the read; just the first len entries belong to
    // it.
    if ((int)indelKeys.size() < len) indelKeys.resize(len);
    if (isDiscreteCyclePlatform(platform)) {
        const int32_t* keys = discreteCycleKeys(len, secondOfPair, reverse, maxCycle, table);
        std::copy(keys, keys + len, indelKeys.begin());
        // A read of 10 bases keeps indel keys at positions 4 and 5 only, and one of 8 or fewer
        // keeps none. The copy leaves the shared table and the substitution keys untouched.
        for (int p = 0; p < std::min(4, len); ++p) indelKeys[p] = indelKeys[len - 1 - p] = invalidKey;
        return keys;
    }
    if ((int)flowKeys.size() < len) flowKeys.resize(len);
    auto key = [&](int c) -> int32_t {
        if (low > high) return 0;
        return c >= low && c <= high ? c - low : invalidKey;
    };
    // The second read of a pair counts -1, -2 and so on, which keeps its cycles apart from those
    // of the first.
    const int step = secondOfPair ? -1 : 1;
    int cycle = step;
    int i = 0;
    auto at = [&](int j) { return reverse ? len - 1 - j : j; };
    static const char kFlow[4] = {'T', 'A', 'C', 'G'};
    // One cycle takes a run of T, then A, C and G, each possibly empty. TTAGC puts TTAG in cycle
    // 1, and the C, which comes too late for that round, in cycle 2.
    while (i < len) {
        for (char f : kFlow) {
            while (i < len && bases[at(i)] == f) flowKeys[at(i++)] = key(cycle);
        }
        if (i < len) {
            cycle += step;
            const char b = bases[at(i)];
            // Any other letter, lower case included, matches no flow and must be consumed here, or
            // the loop would never end. It shares the new cycle with the bases after it: TNA gets
            // 1, 2, 2.
            if (b != 'A' && b != 'C' && b != 'G' && b != 'T') flowKeys[at(i++)] = key(cycle);
        }
    }
    for (int p = 0; p < len; ++p) indelKeys[p] = flowKeys[p];
    // The result points into the caller's buffer and holds only until that buffer is reused for
    // another read.
    return flowKeys.data();
}
