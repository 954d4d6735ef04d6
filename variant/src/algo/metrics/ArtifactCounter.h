#ifndef ALGO_METRICS_ARTIFACTCOUNTER_H
#define ALGO_METRICS_ARTIFACTCOUNTER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

// Counts of one (reference base, substituted base, reference context) of
// the sequencing-artifact metrics, and the rates derived from them.
// "Pro" and "con" are the read orientations that would and would not show
// a pre-adapter artifact; FWD and REV tell whether the context was seen on
// the reference strand or as its reverse complement (bait bias).
struct ArtifactCounter {
    static constexpr double kMinErrorRate = 1e-10;

    int64_t PRO_REF_BASES = 0;
    int64_t PRO_ALT_BASES = 0;
    int64_t CON_REF_BASES = 0;
    int64_t CON_ALT_BASES = 0;
    double ERROR_RATE = 0;
    double QSCORE = 0;
    int64_t FWD_CXT_REF_BASES = 0;
    int64_t FWD_CXT_ALT_BASES = 0;
    int64_t REV_CXT_REF_BASES = 0;
    int64_t REV_CXT_ALT_BASES = 0;
    double FWD_ERROR_RATE = 0;
    double REV_ERROR_RATE = 0;
    double BAIT_ERROR_RATE = 0;
    double BAIT_QSCORE = 0;

    // The derived values from the counts; rates never fall below
    // kMinErrorRate, Q-scores are rounded half away from zero.
    void computeRates();
    // Adds the eight counts of another counter.
    void addCounts(const ArtifactCounter& o) {
        PRO_REF_BASES += o.PRO_REF_BASES;
        PRO_ALT_BASES += o.PRO_ALT_BASES;
        CON_REF_BASES += o.CON_REF_BASES;
        CON_ALT_BASES += o.CON_ALT_BASES;
        FWD_CXT_REF_BASES += o.FWD_CXT_REF_BASES;
        FWD_CXT_ALT_BASES += o.FWD_CXT_ALT_BASES;
        REV_CXT_REF_BASES += o.REV_CXT_REF_BASES;
        REV_CXT_ALT_BASES += o.REV_CXT_ALT_BASES;
    }
    // Counts and derived values back to zero.
    void clear() { *this = ArtifactCounter(); }
};

// Index arithmetic of one context size k (0 to 5). A window is the 2k + 1
// reference bases around a position read as one base-4 number (A 0, C 1,
// G 2, T 3, first base most significant); its context code leaves the
// centre out. Counter (r, s, m) sits at (3r + s) * NC + m, s being the slot
// of the substituted base among the three bases other than r.
struct ArtifactContexts {
    explicit ArtifactContexts(int k);

    int k;
    uint32_t flanks;    // NF = 4^k
    uint32_t contexts;  // NC = 4^2k
    uint32_t windows;   // 4^(2k+1)

    size_t tableSize() const { return (size_t)12 * contexts; }
    int centre(uint32_t window) const { return (int)((window >> (2 * k)) & 3); }
    uint32_t contextCode(uint32_t window) const {
        return (window >> (2 * k + 2)) * flanks + (window & (flanks - 1));
    }
    // The window read backwards with every base complemented.
    uint32_t reverseComplement(uint32_t window) const;
    // The same for a flank code of k bases.
    uint32_t reverseComplementFlank(uint32_t flank) const;
    static int slot(int ref, int alt) { return alt < ref ? alt : alt - 1; }
    size_t counterIndex(int ref, int slot, uint32_t context) const {
        return (size_t)(3 * ref + slot) * contexts + context;
    }
    // The window of counter i: its context around its reference base.
    uint32_t windowOf(size_t counter) const {
        const uint32_t ref = (uint32_t)(counter / contexts / 3);
        const uint32_t m = (uint32_t)(counter % contexts);
        return ((m / flanks) << (2 * k + 2)) | (ref << (2 * k)) | (m % flanks);
    }
};

// Read orientation of a base: a second read (flags 0x1 and 0x80) on the
// forward strand or a first or unpaired read on the reverse strand is
// "con", unless mates are sequenced from the same strand (tandem), where
// only the strand decides.
inline bool proOrientation(uint16_t flag, bool tandem) {
    const bool second = (flag & 0x1) && (flag & 0x80);
    const bool forward = !(flag & 0x10);
    return forward != (second && !tandem);
}

// Adds n observations of read base alt (0-3) at a window with every base
// known: a reference observation raises the three counters of its context
// and, with pro and con swapped, the three of the reverse-complement
// context; a substitution raises one counter on each side.
void countObservation(std::vector<ArtifactCounter>& table, const ArtifactContexts& cx, uint32_t window, int alt,
                      bool pro, int64_t n = 1);

// Per-window tallies as the stage sums them: 8 counts per window, by read
// base and orientation, of the observations made at the window itself.
// A counter reads its context's window and the reverse-complement window,
// whose observations count with the read base complemented and pro and con
// swapped; the rows are visited in order at the end.
const size_t kTallyWidth = 8;
inline size_t tallyIndex(uint32_t window, int base, bool pro) {
    return (size_t)window * kTallyWidth + base * 2 + (pro ? 0 : 1);
}
// Adds n observations of read base b at a window.
void addToTally(uint64_t* tally, uint32_t window, int base, bool pro, uint64_t n = 1);
// The counts of the tally rows of a counter's window (f) and of its
// reverse complement (r), for reference base ref and read base alt; rows
// of 32 or 64 bits, the sums in 64.
template <class T>
inline ArtifactCounter counterFromRows(const T* f, const T* r, int ref, int alt) {
    // Seen at the reverse complement: base b there is 3 - b here, its pro
    // side our con side.
    auto sum = [](uint64_t a, uint64_t b) { return (int64_t)(a + b); };
    ArtifactCounter out;
    const int rref = 2 * (3 - ref), ralt = 2 * (3 - alt);
    out.PRO_REF_BASES = sum(f[2 * ref], r[rref + 1]);
    out.CON_REF_BASES = sum(f[2 * ref + 1], r[rref]);
    out.PRO_ALT_BASES = sum(f[2 * alt], r[ralt + 1]);
    out.CON_ALT_BASES = sum(f[2 * alt + 1], r[ralt]);
    out.FWD_CXT_REF_BASES = sum(f[2 * ref], f[2 * ref + 1]);
    out.FWD_CXT_ALT_BASES = sum(f[2 * alt], f[2 * alt + 1]);
    out.REV_CXT_REF_BASES = sum(r[rref], r[rref + 1]);
    out.REV_CXT_ALT_BASES = sum(r[ralt], r[ralt + 1]);
    return out;
}

// Counter i of the table (counts only), as countObservation would have
// built it from the same observations; all zero for a null tally.
template <class T>
ArtifactCounter counterFromTally(const T* tally, const ArtifactContexts& cx, size_t counter) {
    if (!tally) return ArtifactCounter();
    const size_t group = counter / cx.contexts;
    const int ref = (int)group / 3, s = (int)group % 3;
    const uint32_t window = cx.windowOf(counter);
    return counterFromRows(tally + (size_t)window * kTallyWidth,
                           tally + (size_t)cx.reverseComplement(window) * kTallyWidth, ref, s < ref ? s : s + 1);
}
inline ArtifactCounter counterFromTally(const uint64_t* tally, const ArtifactContexts& cx, size_t counter) {
    return counterFromTally<uint64_t>(tally, cx, counter);
}

// The wraps of a 32-bit tally that threads add into: each add is below
// 2^32, so it wraps at most once, and a count is its 32-bit value plus the
// fixes noted at its wraps (2^32 each), whatever the order of the adds.
class TallyCarries {
public:
    void wrapped(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        fixes_[slot] += (uint64_t)1 << 32;
    }
    // Slots i and i + 1 added to as one 64-bit count: a wrap of the low
    // count carried one into the high count; a wrap of the whole lost 2^32
    // of the high count.
    void pairWrapped(size_t i, bool low, bool whole) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (low) {
            fixes_[i] += (uint64_t)1 << 32;
            fixes_[i + 1] -= 1;
        }
        if (whole) fixes_[i + 1] += (uint64_t)1 << 32;
    }
    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fixes_.empty();
    }
    // 64-bit counts of the n slots of tally, every wrap put back.
    void widen(const uint32_t* tally, size_t n, uint64_t* out);

private:
    std::mutex mutex_;
    std::unordered_map<size_t, uint64_t> fixes_;  // added to the 32-bit values, modulo 2^64
};

// Adds c to slot i of a 32-bit tally that other threads add into.
inline void addShared(uint32_t* tally, size_t i, uint32_t c, TallyCarries& carries) {
    const uint32_t old = __atomic_fetch_add(tally + i, c, __ATOMIC_RELAXED);
    if ((uint32_t)(old + c) < old) carries.wrapped(i);
}

// Adds lo and hi to slots i and i + 1 (i even) in one atomic step: half
// the locked adds of one slot at a time, the common row having both
// orientations of one base.
inline void addSharedPair(uint32_t* tally, size_t i, uint32_t lo, uint32_t hi, TallyCarries& carries) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "slot i is the low half of the pair");
    const uint64_t add = (uint64_t)hi << 32 | lo;
    const uint64_t old = __atomic_fetch_add((uint64_t*)(tally + i), add, __ATOMIC_RELAXED);
    const bool low = (uint32_t)((uint32_t)old + lo) < (uint32_t)old;
    const bool whole = old + add < old;
    if (low || whole) carries.pairWrapped(i, low, whole);
}

// Zeroed memory of at least bytes, starting on a cache line; large blocks
// are mapped with huge pages where the system allows, since the counter
// tables are read and written at random. *handle and *length are what
// freeZeroed needs.
void* allocZeroed(size_t bytes, void** handle, size_t* length);
void freeZeroed(void* handle, size_t length);

// A zeroed array whose pages the system maps in on first write, so that a
// table sized for every context costs only what is touched.
template <class T>
class ZeroedArray {
public:
    ZeroedArray() {}
    explicit ZeroedArray(size_t n) : size_(n) {
        if (n) data_ = (T*)allocZeroed(n * sizeof(T), &handle_, &length_);
    }
    ZeroedArray(ZeroedArray&& o) noexcept { swap(o); }
    ZeroedArray& operator=(ZeroedArray&& o) noexcept {
        swap(o);
        return *this;
    }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() {
        if (handle_) freeZeroed(handle_, length_);
    }
    T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    void swap(ZeroedArray& o) noexcept {
        std::swap(handle_, o.handle_);
        std::swap(length_, o.length_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }
    void* handle_ = nullptr;
    size_t length_ = 0;
    T* data_ = nullptr;
    size_t size_ = 0;
};

#endif
