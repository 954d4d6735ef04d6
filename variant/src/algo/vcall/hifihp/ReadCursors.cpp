#include "algo/vcall/hifihp/ReadCursors.h"

#include <algorithm>
#include <functional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/CpuFeatures.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadCache.h"

namespace {

const char kNibbleLetters[] = "=ACMGRSVTWYHKDBN";

inline char packedLetter(const uint8_t* packed, int q) { return kNibbleLetters[(packed[q >> 1] >> ((~q & 1) << 2)) & 0xf]; }

// A read's bases, taken from the packed record where there is one: a step
// looks at about a window's worth of a long read, and decoding it whole (then
// reading the copy back) costs memory traffic that grows with the threads.
class Bases {
public:
    explicit Bases(const Read* r)
    {
        const BAMRead* b = bamReadOf(const_cast<Read*>(r));
        packed_ = b && b->bam ? bam1_seq(b->bam) : nullptr;
        letters_ = packed_ ? nullptr : r->getBases();
    }
    char operator[](int q) const { return packed_ ? packedLetter(packed_, q) : letters_[q]; }
    const uint8_t* packed() const { return packed_; }
    const char* letters() const { return letters_; }

private:
    const uint8_t* packed_;
    const char* letters_;
};

// Adds one to noise[j] for each j < n where the packed read base at q + j
// is not the letter w[j].
void packedMismatches(const uint8_t* packed, int q, const char* w, int n, int32_t* noise)
{
    for (int j = 0; j < n; ++j)
        if (packedLetter(packed, q + j) != w[j]) ++noise[j];
}

#if defined(__x86_64__) || defined(__i386__)
// The same 32 bases at a time: letters from the nibbles by a table shuffle.
__attribute__((target("ssse3"))) void packedMismatchesSsse3(const uint8_t* packed, int q, const char* w, int n,
                                                              int32_t* noise)
{
    if (n <= 0) return;
    int j = 0;
    if (q & 1) {
        if (packedLetter(packed, q) != w[0]) ++noise[0];
        j = 1;
    }
    const __m128i table = _mm_loadu_si128((const __m128i*)kNibbleLetters);
    const __m128i low = _mm_set1_epi8(0x0f);
    for (; j + 32 <= n; j += 32) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(packed + ((q + j) >> 1)));
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
        const __m128i l0 = _mm_shuffle_epi8(table, _mm_unpacklo_epi8(hi, lo));
        const __m128i l1 = _mm_shuffle_epi8(table, _mm_unpackhi_epi8(hi, lo));
        const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(l0, _mm_loadu_si128((const __m128i*)(w + j))))) |
                              uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(l1, _mm_loadu_si128((const __m128i*)(w + j + 16)))))
                                  << 16;
        for (uint32_t m = ~same; m; m &= m - 1) ++noise[j + __builtin_ctz(m)];
    }
    if (j + 16 <= n) {
        const __m128i v = _mm_loadl_epi64((const __m128i*)(packed + ((q + j) >> 1)));
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
        const __m128i l0 = _mm_shuffle_epi8(table, _mm_unpacklo_epi8(hi, lo));
        const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(l0, _mm_loadu_si128((const __m128i*)(w + j)))));
        for (uint32_t m = ~same & 0xffff; m; m &= m - 1) ++noise[j + __builtin_ctz(m)];
        j += 16;
    }
    if (j < n) packedMismatches(packed, q + j, w + j, n - j, noise + j);
}

bool haveSsse3()
{
    static const bool yes = cpuHasSsse3();
    return yes;
}
#endif

bool byAddress(const ReadCursors::Cursor& a, const ReadCursors::Cursor& b)
{
    return std::less<const Read*>()(a.read, b.read);
}

}  // namespace

void ReadCursors::countNoise(const char* w, Locus ws, Locus we, const Cursor& c, std::vector<int32_t>& noise)
{
    const Read* r = c.read;
    const Bases bases(r);
    Read::AlignIter it = c.at;
    while (r->nextAlignIter(it)) {
        if (it.type == Read::SNP) {
            const int n = int(it.rend - it.rbeg);
            int32_t* out = noise.data() + (it.rbeg - ws);
            const char* ref = w + (it.rbeg - ws);
            if (!bases.packed()) {
                for (int j = 0; j < n; ++j)
                    if (bases.letters()[it.qbeg + j] != ref[j]) ++out[j];
            }
#if defined(__x86_64__) || defined(__i386__)
            else if (haveSsse3())
                packedMismatchesSsse3(bases.packed(), it.qbeg, ref, n, out);
#endif
            else
                packedMismatches(bases.packed(), it.qbeg, ref, n, out);
        } else if (it.type == Read::INS) {
            if (it.rbeg < we) ++noise[it.rbeg - ws];
        } else {
            for (Locus k = it.rbeg; k < it.rend; ++k) ++noise[k - ws];
        }
    }
}

bool ReadCursors::measureRepeat(const char* w, Locus ws, Locus i, Locus e, int u, const std::vector<int32_t>& noise,
                                Cursor& c, int64_t& delta, int& lo, int& hi)
{
    const Read* r = c.read;
    const Bases bases(r);
    const char* unit = w + (i - ws);
    // Sites come in order: the cursor moves on and never back.
    r->initAlignIter(c.at, c.at, i, e, kWalkMask);
    Read::AlignIter it = c.at;
    delta = 0;
    lo = r->len;
    hi = 0;
    bool ok = true;
    while (ok && r->nextAlignIter(it)) {
        if (it.type == Read::SNP) {
            for (Locus k = it.rbeg; ok && k < it.rend; ++k)
                ok = bases[it.qbeg + (k - it.rbeg)] == w[k - ws] || noise[k - ws] <= 1;
        } else if (it.type == Read::INS) {
            const int len = it.qend - it.qbeg;
            if (it.rbeg == e) continue;
            if (it.rbeg == i) {
                ok = len % u == 0;
                for (int k = 0; ok && k < len; ++k) ok = bases[it.qbeg + k] == unit[k % u];
            } else {
                ok = len < u && noise[it.rbeg - ws] <= 1;
            }
            delta += len;
        } else {
            const Locus len = it.rend - it.rbeg;
            // A deletion that goes on past the repeat's end says nothing
            // of the repeat's length.
            if (it.rend == e && it.nextType == Read::DEL) ok = false;
            if (it.rbeg == i) {
                if (it.prevType == Read::DEL) ok = false;
            } else {
                if (len >= Locus(u)) ok = false;
                for (Locus k = it.rbeg; ok && k < it.rend; ++k) ok = noise[k - ws] <= 1;
            }
            delta -= len;
        }
        lo = std::min(lo, it.qbeg);
        hi = std::max(hi, it.qend);
    }
    return ok;
}

const std::vector<ReadCursors::Cursor>& ReadCursors::track(const ReadCache& cache, const std::list<Read*>& reads,
                                                           Locus ws, Locus we, int mask)
{
    // The cache refills freed reads only with reads that end later, and a
    // cleared cache changes its generation: a read at a known address with
    // the same start, end and CIGAR is the one the cursor was made for.
    const uint64_t gen = cache.generation();
    if (gen != generation_) {
        last_.clear();
        generation_ = gen;
    }
    cursors_.clear();
    for (const Read* r : reads) {
        Cursor c{r, Read::AlignIter(), r->pos, r->end, r->cigar, r->ncigar};
        auto it = std::lower_bound(last_.begin(), last_.end(), c, byAddress);
        if (it != last_.end() && it->read == r && it->pos == r->pos && it->end == r->end && it->cigar == r->cigar &&
            it->ncigar == r->ncigar)
            r->initAlignIter(c.at, it->at, ws, we, mask);
        else
            r->initAlignIter(c.at, ws, we, mask);
        r->initAlignIter(c.at, c.at, ws, we, mask);
        cursors_.push_back(c);
    }
    last_ = cursors_;
    std::sort(last_.begin(), last_.end(), byAddress);
    return cursors_;
}
