#include "algo/metrics/ArtifactLibraryMetrics.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread_coop.h"

namespace {

const char kBases[] = "ACGT";

// Number writers into a buffer with room for the value and 3 bytes more;
// each returns the end of what it wrote.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digits(uint64_t v) {
    int n = 1;
    for (; v >= 10000; v /= 10000) n += 4;
    return v >= 1000 ? n + 3 : v >= 100 ? n + 2 : v >= 10 ? n + 1 : n;
}

__attribute__((noinline)) char* putLongUint(char* p, uint64_t v) {
    char* const e = p + digits(v);
    char* b = e;
    while (v >= 100) {
        const unsigned d = (unsigned)(v % 100) * 2;
        v /= 100;
        *--b = kDigitPairs[d + 1];
        *--b = kDigitPairs[d];
    }
    if (v >= 10) {
        *--b = kDigitPairs[v * 2 + 1];
        *--b = kDigitPairs[v * 2];
    } else {
        *--b = (char)('0' + v);
    }
    return e;
}

// 0 to 999 as text in four bytes (the digits, then padding) and their
// lengths: a short count is one copy, without a branch on its digits.
struct ShortNumbers {
    char text[1000][4] = {};
    uint8_t length[1000] = {};
    constexpr ShortNumbers() {
        for (int v = 0; v < 1000; v++) {
            const int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
            length[v] = (uint8_t)n;
            for (int i = n - 1, x = v; i >= 0; i--, x /= 10) text[v][i] = (char)('0' + x % 10);
        }
    }
};
constexpr ShortNumbers kShortNumbers;

// The short counts of fine contexts in line, the rest out of line. Writes
// up to 3 bytes past a short count's end (every buffer has that room).
inline __attribute__((always_inline)) char* putUint(char* p, uint64_t v) {
    if (v < 1000) {
        memcpy(p, kShortNumbers.text[v], 4);
        return p + kShortNumbers.length[v];
    }
    return putLongUint(p, v);
}

inline __attribute__((always_inline)) char* putInt(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        return putUint(p, 0 - (uint64_t)v);
    }
    return putUint(p, (uint64_t)v);
}

// Room enough for any value putRate writes.
const size_t kRateRoom = 64;

__attribute__((noinline)) char* putRateSlow(char* p, double rate) {
    const float x = (float)(rate * 1e6);
    if (x < 8388608.0f && x >= 0 && !std::signbit(x)) {  // 2^23: x minus its whole part is exact
        uint32_t micro = (uint32_t)x;
        micro += x - (float)micro >= 0.5f;  // half away from zero
        p = putUint(p, micro / 1000000);
        const uint32_t f = micro % 1000000;
        *p = '.';
        memcpy(p + 1, kDigitPairs + 2 * (f / 10000), 2);
        memcpy(p + 3, kDigitPairs + 2 * (f / 100 % 100), 2);
        memcpy(p + 5, kDigitPairs + 2 * (f % 100), 2);
        return p + 7;
    }
    const float scaled = std::round(x);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 1e15f)
        return p + snprintf(p, kRateRoom, "%.6f", (double)scaled / 1e6);
    int64_t micro = (int64_t)scaled;
    if (micro < 0 || (micro == 0 && std::signbit(scaled))) {
        *p++ = '-';
        micro = -micro;
    }
    p = putUint(p, (uint64_t)(micro / 1000000));
    uint64_t f = (uint64_t)(micro % 1000000);
    *p++ = '.';
    for (int i = 5; i >= 0; i--, f /= 10) p[i] = (char)('0' + f % 10);
    return p + 6;
}

inline __attribute__((always_inline)) char* putRate(char* p, double rate) {
    if (rate == ArtifactCounter::kMinErrorRate) {  // the commonest
        memcpy(p, "0.000000", 8);
        return p + 8;
    }
    return putRateSlow(p, rate);
}

inline __attribute__((always_inline)) char* putIntegerQ(char* p, double q) {
    // Counter Qs are whole already: no rounding call for them.
    if (q >= 0 && q <= 1e9) {
        const int32_t t = (int32_t)q;
        if ((double)t == q) return putUint(p, (uint32_t)t);
    }
    return putInt(p, (int32_t)std::round(q));
}

// A sum of two counts of tally width T: never negative in 32 bits, and
// written as a signed count in 64, as the counters hold it.
template <class T>
inline __attribute__((always_inline)) char* putCount(char* p, uint64_t v) {
    if (sizeof(T) == 4) return putUint(p, v);
    return putInt(p, (int64_t)v);
}

// A row's start: the lead (sample, library, pair, left flank and centre)
// and the right flank with its tab, in fixed blocks where they fit (the
// buffers have room past every row).
inline __attribute__((always_inline)) char* putLead(char* p, const char* lead, size_t leadSize, const char* right,
                                                    size_t rightSize) {
    if (leadSize <= 32)
        memcpy(p, lead, 32);
    else if (leadSize <= 64)
        memcpy(p, lead, 64);
    else
        memcpy(p, lead, leadSize);
    p += leadSize;
    if (rightSize <= 8)
        memcpy(p, right, 8);
    else
        memcpy(p, right, rightSize);
    return p + rightSize;
}

// The reference counts of a counter that saw no substitution.
struct RefCounts {
    uint64_t pro, con, fwd, rev;
};

struct FastRows {
    char* pre;
    char* bait;
    size_t next;
};

// The rows of counters [j, stop) of a run that saw no substitution, while
// both texts have room for a row (limit: the last start with room): every
// rate is the floor, both Qs are 100, and the rows end in fixed text. A
// leaf, so that the loop keeps its pointers in registers.
template <class T>
__attribute__((noinline)) FastRows putFastRows(const RefCounts* refs, size_t j, size_t stop,
                                               const std::string* rights, const char* lead, size_t leadSize,
                                               size_t rightSize, char* pre, char* bait, const char* preLimit,
                                               const char* baitLimit) {
    static const char kPreTail[] = "\t0\t0.000000\t100\n";
    static const char kBaitTail[] = "\t0\t0.000000\t0.000000\t0.000000\t100\n";
    for (; j < stop && pre <= preLimit && bait <= baitLimit; j++) {
        const RefCounts& v = refs[j];
        const char* right = rights[j].data();
        pre = putCount<T>(putLead(pre, lead, leadSize, right, rightSize), v.pro);
        memcpy(pre, "\t0\t", 3);
        pre = putCount<T>(pre + 3, v.con);
        memcpy(pre, kPreTail, sizeof kPreTail - 1);
        pre += sizeof kPreTail - 1;
        bait = putCount<T>(putLead(bait, lead, leadSize, right, rightSize), v.fwd);
        memcpy(bait, "\t0\t", 3);
        bait = putCount<T>(bait + 3, v.rev);
        memcpy(bait, kBaitTail, sizeof kBaitTail - 1);
        bait += sizeof kBaitTail - 1;
    }
    return FastRows{pre, bait, j};
}

}  // namespace

// Rows of one chunk in a buffer sized for the longest rows, not zeroed.
// Buffers go back to a shared stock once written, so that their pages are
// mapped in once, not for every chunk.
struct ArtifactText {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
    struct ArtifactTextStock* stock = nullptr;
    void reserve(size_t n);
    // p (a position in data) with room for n bytes after it: the text
    // moves to a larger buffer when it has less.
    char* room(char* p, size_t n) { return capacity - (size_t)(p - data.get()) >= n ? p : grow(p, n); }
    char* grow(char* p, size_t n);
    void recycle();
};

struct ArtifactTextStock {
    std::mutex mutex;
    std::vector<ArtifactText> free;
};

void ArtifactText::reserve(size_t n) {
    size = 0;
    if (capacity >= n) return;
    if (stock) {
        // The smallest buffer returned that is large enough (the last of
        // them): the tables' texts differ in size, and a large one taken for
        // short rows leaves the long rows new memory.
        std::lock_guard<std::mutex> lock(stock->mutex);
        std::vector<ArtifactText>& free = stock->free;
        size_t best = free.size();
        for (size_t i = free.size(); i-- > 0;)
            if (free[i].capacity >= n && (best == free.size() || free[i].capacity < free[best].capacity)) best = i;
        if (best < free.size()) {
            std::swap(data, free[best].data);
            std::swap(capacity, free[best].capacity);
            free.erase(free.begin() + (ptrdiff_t)best);
        }
    }
    if (capacity < n) {
        data.reset(new char[n]);
        capacity = n;
    }
}

char* ArtifactText::grow(char* p, size_t n) {
    const size_t used = (size_t)(p - data.get());
    const size_t c = std::max(used + n, capacity + capacity / 2);
    std::unique_ptr<char[]> larger(new char[c]);
    memcpy(larger.get(), data.get(), used);
    data.swap(larger);
    capacity = c;
    return data.get() + used;
}

void ArtifactText::recycle() {
    size = 0;
    if (!stock || !data) return;
    ArtifactText kept;
    std::swap(kept.data, data);
    std::swap(kept.capacity, capacity);
    std::lock_guard<std::mutex> lock(stock->mutex);
    stock->free.push_back(std::move(kept));
}

namespace {

void appendInt(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, putInt(buf, v));
}

void tab(std::string& out) { out += '\t'; }

void startRow(std::string& out, const std::string& alias, const std::string& library) {
    out += alias;
    tab(out);
    out += library;
    tab(out);
}

void appendHalf(std::string& out, const ArtifactSummaryHalf& h) {
    appendSummaryQ(out, h.TOTAL_QSCORE);
    tab(out);
    out += h.WORST_CXT;
    tab(out);
    appendSummaryQ(out, h.WORST_CXT_QSCORE);
    tab(out);
    out += h.WORST_PRE_CXT;
    tab(out);
    appendSummaryQ(out, h.WORST_PRE_CXT_QSCORE);
    tab(out);
    out += h.WORST_POST_CXT;
    tab(out);
    appendSummaryQ(out, h.WORST_POST_CXT_QSCORE);
    tab(out);
    out += h.ARTIFACT_NAME;
}

}  // namespace

const char* artifactSuffix(ArtifactTable table) {
    static const char* const kSuffixes[kArtifactTables] = {
        ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
        ".bait_bias_summary_metrics",  ".error_summary_metrics",        ".oxog_metrics"};
    return kSuffixes[(int)table];
}

const char* artifactHeader(ArtifactTable table) {
    switch (table) {
    case ArtifactTable::PreAdapterDetail:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
               "CON_ALT_BASES\tERROR_RATE\tQSCORE";
    case ArtifactTable::BaitBiasDetail:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
               "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE";
    case ArtifactTable::PreAdapterSummary:
    case ArtifactTable::BaitBiasSummary:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
               "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME";
    case ArtifactTable::ErrorSummary:
        return "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE";
    case ArtifactTable::Oxidation:
        return "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
               "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
               "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\t"
               "C_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q";
    }
    return "";
}

const char* artifactName(char ref, char alt, ArtifactKind kind) {
    if (kind == ArtifactKind::PreAdapter) {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

std::string reverseComplement(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = text.size(); i-- > 0;) {
        switch (text[i]) {
        case 'A': out += 'T'; break;
        case 'C': out += 'G'; break;
        case 'G': out += 'C'; break;
        case 'T': out += 'A'; break;
        default: break;
        }
    }
    return out;
}

std::vector<std::string> enumerateFlanks(int k) {
    std::vector<std::string> flanks(1, std::string());
    for (int i = 0; i < k; i++) {
        std::vector<std::string> longer;
        longer.reserve(flanks.size() * 4);
        for (const std::string& f : flanks)
            for (int b = 0; b < 4; b++) longer.push_back(f + kBases[b]);
        flanks.swap(longer);
    }
    return flanks;
}

size_t findWorst(const std::vector<ArtifactCounter>& counters, ArtifactKind kind, double* q) {
    size_t worst = 0;
    double best = 0;
    for (size_t i = 0; i < counters.size(); i++) {
        const double v = kind == ArtifactKind::PreAdapter ? counters[i].QSCORE : counters[i].BAIT_QSCORE;
        if (i == 0 || v < best) {
            best = v;
            worst = i;
        }
    }
    if (q) *q = best;
    return worst;
}

void appendRate(std::string& out, double rate) {
    char buf[kRateRoom];
    out.append(buf, putRate(buf, rate));
}

void appendIntegerQ(std::string& out, double q) {
    char buf[24];
    out.append(buf, putIntegerQ(buf, q));
}

void appendSummaryQ(std::string& out, double q) {
    const double v = std::round(q);
    if (v == 0 && std::signbit(v)) {
        out += "-0";
    } else if (std::fabs(v) < 1e15) {
        appendInt(out, (int64_t)v);
    } else {
        char buf[64];
        snprintf(buf, sizeof buf, "%g", v);
        out += buf;
    }
}

// ---------------------------------------------------------------------------

void ArtifactOutput::flush(size_t keep) {
    if (file && text.size() > keep) {
        write(text.data(), text.size());
        text.clear();
    }
}

void ArtifactOutput::write(const char* data, size_t n) {
    // Blocks allocated ahead of a large write spare the file system its
    // per-block reservation inside the write, which one file's writes
    // cannot share out; in large steps, cheaper than one allocation per
    // write (releaseAhead frees what the file does not reach). A file
    // system with less room gets just what the write needs. Advice only:
    // any failure leaves the plain write.
    if (n >= kAllocateAhead && allocateAhead) {
        const off_t at = ftello(file);
        const off_t from = std::max(at, allocatedTo), end = at + (off_t)n;
        if (at < 0) {
            allocateAhead = false;
        } else if (end > allocatedTo) {
            const int fd = fileno(file);
            const off_t step = std::max(kAllocateStep, end - from);
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, step) == 0)
                allocatedTo = from + step;
            else if (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, end - from) == 0)
                allocatedTo = end;
            else
                allocateAhead = false;
        }
    }
    errno = 0;
    if (fwrite(data, 1, n, file) != n && !writeErrno) writeErrno = errno ? errno : EIO;
}

void ArtifactOutput::releaseAhead() {
    if (!file || allocatedTo == 0) return;
    // Truncating to the size the file has keeps every byte and frees the
    // blocks past it; text still in the stream's buffer lands later.
    struct stat st;
    const int fd = fileno(file);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < allocatedTo &&
        ftruncate(fd, st.st_size) != 0 && !writeErrno)
        writeErrno = errno ? errno : EIO;
    allocatedTo = 0;
}

ArtifactLibraryMetrics::ArtifactLibraryMetrics(int k, const uint32_t* tally_)
    : ArtifactLibraryMetrics(k, (const uint64_t*)nullptr) {
    narrowTally = tally_;
}

ArtifactLibraryMetrics::ArtifactLibraryMetrics(int k, const uint64_t* tally_)
    : cx(k), flankStrings(enumerateFlanks(k)), tally(tally_) {
    // Right flanks with their tab, padded for fixed 8-byte copies.
    rightFlanks.reserve(flankStrings.size());
    for (const std::string& f : flankStrings) {
        rightFlanks.push_back(f + '\t');
        rightFlanks.back().resize(std::max<size_t>(8, rightFlanks.back().size()));
    }
    reverseFlanks.resize(cx.flanks);
    for (uint32_t f = 0; f < cx.flanks; f++) reverseFlanks[f] = cx.reverseComplementFlank(f);
}

size_t ArtifactLibraryMetrics::gatheredReverseRows(int k) {
    // Small tables read the tally directly.
    const size_t contexts = ArtifactContexts(k).contexts;
    return contexts >= 4096 ? contexts * kTallyWidth : 0;
}

ArtifactCounter ArtifactLibraryMetrics::counter(size_t i) const {
    if (!counters.empty()) {
        ArtifactCounter c;
        c.addCounts(counters[i]);
        return c;
    }
    return narrowTally ? counterFromTally(narrowTally, cx, i) : counterFromTally(tally, cx, i);
}

void ArtifactLibraryMetrics::appendContext(std::string& out, size_t counter) const {
    const uint32_t c = (uint32_t)(counter % cx.contexts);
    out += flankStrings[c / cx.flanks];
    out += kBases[counter / (3 * (size_t)cx.contexts)];
    out += flankStrings[c % cx.flanks];
}

std::string ArtifactLibraryMetrics::contextString(size_t counter) const {
    std::string s;
    appendContext(s, counter);
    return s;
}

std::string ArtifactLibraryMetrics::oxidationKey(size_t entry) const {
    return flankStrings[entry / cx.flanks] + "C" + flankStrings[entry % cx.flanks];
}

size_t ArtifactLibraryMetrics::oxidationPartner(size_t entry) const {
    const uint32_t flankBits = 2 * (uint32_t)cx.k, flankMask = cx.flanks - 1;
    const uint32_t m = (uint32_t)entry;
    return ((size_t)reverseFlanks[m & flankMask] << (flankBits + 2)) | ((size_t)2 << flankBits) |
           reverseFlanks[m >> flankBits];
}

OxoGContextMetric ArtifactLibraryMetrics::oxidation(size_t entry, const void* partnerRow) const {
    return narrowTally ? oxidationOf(entry, narrowTally, (const uint32_t*)partnerRow)
                       : oxidationOf(entry, tally, (const uint64_t*)partnerRow);
}

template <class T>
OxoGContextMetric ArtifactLibraryMetrics::oxidationOf(size_t entry, const T* counts, const T* partnerRow) const {
    const uint32_t NF = cx.flanks;
    // G>T at L G R is oxidation evidence of rc(R) C rc(L) read from the
    // other strand: the G>T context of key (L', R') is rc(R') G rc(L').
    const size_t left = entry / NF, right = entry % NF;
    const size_t gtContext = (size_t)cx.reverseComplementFlank((uint32_t)right) * NF +
                             cx.reverseComplementFlank((uint32_t)left);
    ArtifactCounter gt, ca;
    if (counts && counters.empty()) {
        // Each of the two windows is the other's reverse complement.
        const T* caRow = counts + (size_t)cx.windowOf(cx.counterIndex(1, 0, (uint32_t)entry)) * kTallyWidth;
        const T* gtRow = partnerRow ? partnerRow : counts + oxidationPartner(entry) * kTallyWidth;
        gt = counterFromRows(gtRow, caRow, 2, 3);
        ca = counterFromRows(caRow, gtRow, 1, 0);
    } else {
        gt = counter(cx.counterIndex(2, ArtifactContexts::slot(2, 3), (uint32_t)gtContext));
        ca = counter(cx.counterIndex(1, ArtifactContexts::slot(1, 0), (uint32_t)entry));
    }
    gt.computeRates();
    ca.computeRates();
    OxoGContextMetric o;
    o.TOTAL_BASES = gt.PRO_REF_BASES + gt.PRO_ALT_BASES + gt.CON_REF_BASES + gt.CON_ALT_BASES;
    o.REF_TOTAL_BASES = gt.PRO_REF_BASES + gt.CON_REF_BASES;
    o.REF_NONOXO_BASES = gt.CON_REF_BASES;
    o.REF_OXO_BASES = gt.PRO_REF_BASES;
    o.ALT_NONOXO_BASES = gt.CON_ALT_BASES;
    o.ALT_OXO_BASES = gt.PRO_ALT_BASES;
    o.OXIDATION_ERROR_RATE = gt.ERROR_RATE;
    o.OXIDATION_Q = gt.QSCORE;
    o.G_REF_OXO_ERROR_RATE = gt.BAIT_ERROR_RATE;
    o.G_REF_OXO_Q = gt.BAIT_QSCORE;
    o.C_REF_REF_BASES = ca.FWD_CXT_REF_BASES;
    o.G_REF_REF_BASES = ca.REV_CXT_REF_BASES;
    o.C_REF_ALT_BASES = ca.FWD_CXT_ALT_BASES;
    o.G_REF_ALT_BASES = ca.REV_CXT_ALT_BASES;
    o.C_REF_OXO_ERROR_RATE = ca.BAIT_ERROR_RATE;
    o.C_REF_OXO_Q = ca.BAIT_QSCORE;
    return o;
}

// A run of counters of one pair: their detail rows and what the pair's
// summary needs from them.
struct ArtifactLibraryMetrics::Chunk {
    size_t begin = 0, end = 0;
    ArtifactText pre, bait;
    ArtifactCounter total;
    std::vector<ArtifactCounter> preGroups, postGroups;  // by left (from firstLeft) and right flank
    uint32_t firstLeft = 0;
    double preMin = 0, baitMin = 0;  // first smallest Qs and their contexts
    uint32_t preAt = 0, baitAt = 0;
    const void* reverseRows = nullptr;  // by context code, see gatherReverse
};

template <class T>
void ArtifactLibraryMetrics::computeChunk(Chunk& ch, const std::string& alias, const std::string& library,
                                          const T* counts) const {
    const size_t NC = cx.contexts, NF = cx.flanks;
    const size_t k = (size_t)cx.k;
    // A chunk holds counters of a few left flanks only.
    ch.firstLeft = (uint32_t)((ch.begin % NC) >> (2 * k));
    ch.preGroups.assign(ch.end > ch.begin ? (((ch.end - 1) % NC) >> (2 * k)) - ch.firstLeft + 1 : 0, ArtifactCounter());
    ch.postGroups.assign(NF, ArtifactCounter());
    // Every row of the chunk starts with the same sample, library and pair.
    const int r = (int)(ch.begin / (3 * NC)), s = (int)((ch.begin % (3 * NC)) / NC);
    std::string prefix = alias + '\t' + library + '\t';
    prefix += kBases[r];
    prefix += '\t';
    prefix += kBases[s < r ? s : s + 1];
    prefix += '\t';
    const size_t kLeadBlock = 64;
    const size_t row = std::max(prefix.size() + k + 1, kLeadBlock) + 8 + 4 * 21 + 3 * (kRateRoom + 1) + 24;
    // Buffers sized for rows of the usual length, not the longest: their
    // pages are new memory, which costs more to map in than to fill.
    const size_t rows = ch.end - ch.begin;
    const size_t usual = prefix.size() + 2 * k + 2 + 48;
    ch.pre.reserve(rows * usual + row);
    ch.bait.reserve(rows * usual + row);
    const char centre = kBases[r];
    const bool fromTally = counts && counters.empty();
    const int alt = s < r ? s : s + 1;
    const uint32_t flankBits = 2 * (uint32_t)k, flankMask = (uint32_t)NF - 1, contextMask = (uint32_t)NC - 1;
    const uint32_t centreBits = (uint32_t)r << flankBits, reverseCentreBits = (uint32_t)(3 - r) << flankBits;
    const uint32_t* rcFlank = reverseFlanks.data();
    const T* gathered = (const T*)ch.reverseRows;
    // Tally slots of the chunk's reference and substituted base in the
    // forward and the reverse-complement row; see counterFromRows.
    const int fRef = 2 * r, fAlt = 2 * alt, rRef = 2 * (3 - r), rAlt = 2 * (3 - alt);
    // Worst Qs, the first smallest: no Q is above 100, the Q of every
    // counter without a substitution, so only the others can move them.
    if (ch.end > ch.begin) {
        ch.preMin = ch.baitMin = 100;
        ch.preAt = ch.baitAt = (uint32_t)ch.begin & contextMask;
    }
    // The lead of the current left flank. Pointers and bounds live in
    // locals: every byte stored could alias a member.
    std::string lead;
    size_t leadSize = 0;
    const char* leadText = nullptr;
    struct Ends {
        char* pre;
        char* bait;
    };
    // A counter that saw a substitution (or one not read from the tally):
    // built whole, out of the loop of the others.
    const size_t rightSize = k + 1;
    auto full = [&ch, this, row, r, alt, rightSize](size_t i, const T* f, const T* rv, ArtifactCounter& group,
                                                   ArtifactCounter& post, const char* text, size_t size,
                                                   const char* right, char* pre, char* bait) __attribute__((noinline)) {
        ArtifactCounter c = f ? counterFromRows(f, rv, r, alt) : counter(i);
        if (!(c.PRO_ALT_BASES | c.CON_ALT_BASES | c.FWD_CXT_ALT_BASES | c.REV_CXT_ALT_BASES)) {
            c.ERROR_RATE = c.FWD_ERROR_RATE = c.REV_ERROR_RATE = c.BAIT_ERROR_RATE = ArtifactCounter::kMinErrorRate;
            c.QSCORE = c.BAIT_QSCORE = 100;
        } else {
            c.computeRates();
        }
        const uint32_t m = (uint32_t)i & (cx.contexts - 1);
        if (c.QSCORE < ch.preMin) {
            ch.preMin = c.QSCORE;
            ch.preAt = m;
        }
        if (c.BAIT_QSCORE < ch.baitMin) {
            ch.baitMin = c.BAIT_QSCORE;
            ch.baitAt = m;
        }
        group.addCounts(c);
        post.addCounts(c);
        pre = putLead(ch.pre.room(pre, row), text, size, right, rightSize);
        bait = putLead(ch.bait.room(bait, row), text, size, right, rightSize);
        auto field = [](char* p, int64_t v) __attribute__((always_inline)) {
            p = putInt(p, v);
            *p = '\t';
            return p + 1;
        };
        auto rate = [](char* p, double v) __attribute__((always_inline)) {
            p = putRate(p, v);
            *p = '\t';
            return p + 1;
        };
        pre = field(field(field(field(pre, c.PRO_REF_BASES), c.PRO_ALT_BASES), c.CON_REF_BASES), c.CON_ALT_BASES);
        pre = putIntegerQ(rate(pre, c.ERROR_RATE), c.QSCORE);
        *pre++ = '\n';
        bait = field(field(field(field(bait, c.FWD_CXT_REF_BASES), c.FWD_CXT_ALT_BASES), c.REV_CXT_REF_BASES),
                     c.REV_CXT_ALT_BASES);
        bait = putIntegerQ(rate(rate(rate(bait, c.FWD_ERROR_RATE), c.REV_ERROR_RATE), c.BAIT_ERROR_RATE), c.BAIT_QSCORE);
        *bait++ = '\n';
        return Ends{pre, bait};
    };
    char* pre = ch.pre.data.get();
    char* bait = ch.bait.data.get();
    const char* preLimit = ch.pre.data.get() + ch.pre.capacity - row;
    const char* baitLimit = ch.bait.data.get() + ch.bait.capacity - row;
    ArtifactCounter* const posts = ch.postGroups.data();
    const std::string* const rights = rightFlanks.data();
    // The reference counts of a run's counters without a substitution, and
    // where the others are.
    std::vector<RefCounts> refs(gathered ? NF : 0);
    std::vector<uint32_t> substituted(gathered ? NF + 1 : 0);
    // Runs of one left flank: windows L ref R for R in order, and their
    // reverse complements rc(R) rc(ref) rc(L), gathered by context code.
    for (size_t i = ch.begin; i < ch.end;) {
        const uint32_t m0 = (uint32_t)i & contextMask, L = m0 >> flankBits, R0 = m0 & flankMask;
        const size_t n = std::min<size_t>(ch.end - i, NF - R0);
        lead = prefix;
        lead += flankStrings[L];
        lead += centre;
        leadSize = lead.size();
        lead.resize(std::max(leadSize, kLeadBlock));
        leadText = lead.data();
        ArtifactCounter& group = ch.preGroups[L - ch.firstLeft];
        const T* forward = fromTally ? counts + (((size_t)L << (flankBits + 2)) | centreBits | R0) * kTallyWidth : nullptr;
        if (!gathered) {
            // Small tables, or counters not from the tally: each built whole.
            for (size_t j = 0; j < n; j++) {
                const uint32_t R = R0 + (uint32_t)j;
                const T* rv = fromTally ? counts + (((size_t)rcFlank[R] << (flankBits + 2)) | reverseCentreBits |
                                                    rcFlank[L]) * kTallyWidth
                                        : nullptr;
                const Ends e = full(i + j, fromTally ? forward + j * kTallyWidth : nullptr, rv, group, posts[R],
                                    leadText, leadSize, rights[R].data(), pre, bait);
                pre = e.pre;
                bait = e.bait;
            }
            preLimit = ch.pre.data.get() + ch.pre.capacity - row;
            baitLimit = ch.bait.data.get() + ch.bait.capacity - row;
            i += n;
            continue;
        }
        // First the counts: most counters of fine contexts saw no
        // substitution, so that every rate is the floor and both Qs are 100,
        // only the reference counts vary, and their rows end in fixed text.
        const T* reverse = gathered + ((size_t)L * NF + R0) * kTallyWidth;
        const T *fr = forward + fRef, *fa = forward + fAlt, *rr = reverse + rRef, *ra = reverse + rAlt;
        size_t substitutions = 0;
        uint64_t proSum = 0, conSum = 0, fwdSum = 0, revSum = 0;
        for (size_t j = 0; j < n; j++) {
            const size_t o = j * kTallyWidth;
            if (fa[o] | fa[o + 1] | ra[o] | ra[o + 1]) {
                substituted[substitutions++] = (uint32_t)j;
                continue;
            }
            const uint64_t f0 = fr[o], f1 = fr[o + 1], r0 = rr[o], r1 = rr[o + 1];
            RefCounts& v = refs[j];
            v.pro = f0 + r1;
            v.con = f1 + r0;
            v.fwd = f0 + f1;
            v.rev = r0 + r1;
            proSum += v.pro;
            conSum += v.con;
            fwdSum += v.fwd;
            revSum += v.rev;
            ArtifactCounter& post = posts[R0 + j];
            post.PRO_REF_BASES += (int64_t)v.pro;
            post.CON_REF_BASES += (int64_t)v.con;
            post.FWD_CXT_REF_BASES += (int64_t)v.fwd;
            post.REV_CXT_REF_BASES += (int64_t)v.rev;
        }
        group.PRO_REF_BASES += (int64_t)proSum;
        group.CON_REF_BASES += (int64_t)conSum;
        group.FWD_CXT_REF_BASES += (int64_t)fwdSum;
        group.REV_CXT_REF_BASES += (int64_t)revSum;
        // Then the rows, the counters with a substitution built whole.
        substituted[substitutions] = (uint32_t)n;
        size_t j = 0;
        for (size_t x = 0; x <= substitutions; x++) {
            const size_t stop = substituted[x];
            while (j < stop) {
                const FastRows done = putFastRows<T>(refs.data(), j, stop, rights + R0, leadText, leadSize, rightSize,
                                                     pre, bait, preLimit, baitLimit);
                pre = done.pre;
                bait = done.bait;
                j = done.next;
                if (j < stop) {
                    pre = ch.pre.room(pre, row);
                    bait = ch.bait.room(bait, row);
                    preLimit = ch.pre.data.get() + ch.pre.capacity - row;
                    baitLimit = ch.bait.data.get() + ch.bait.capacity - row;
                }
            }
            if (x == substitutions) break;
            const uint32_t R = R0 + (uint32_t)j;
            const Ends e = full(i + j, forward + j * kTallyWidth, reverse + j * kTallyWidth, group, posts[R], leadText,
                                leadSize, rights[R].data(), pre, bait);
            pre = e.pre;
            bait = e.bait;
            preLimit = ch.pre.data.get() + ch.pre.capacity - row;
            baitLimit = ch.bait.data.get() + ch.bait.capacity - row;
            j++;
        }
        i += n;
    }
    // Every counter is in the group of its left flank.
    ch.total.clear();
    for (const ArtifactCounter& g : ch.preGroups) ch.total.addCounts(g);
    ch.pre.size = pre - ch.pre.data.get();
    ch.bait.size = bait - ch.bait.data.get();
}

// Oxidation rows [begin, end) in key order.
template <class T>
void ArtifactLibraryMetrics::computeOxidation(size_t begin, size_t end, const std::string& prefix, const T* counts,
                                              const T* gathered, ArtifactText& text) const {
    const size_t row = prefix.size() + 2 * cx.k + 2 + 11 * 21 + 3 * (kRateRoom + 1) + 3 * 12;
    text.reserve((end - begin) * (prefix.size() + 2 * cx.k + 2 + 96) + row);
    char* p = text.data.get();
    const size_t kAhead = 12;
    const bool fromTally = counts && counters.empty();
    const uint32_t NF = cx.flanks;
    // The prefix, the left flank and C, once per left flank.
    std::string lead;
    size_t leadSize = 0;
    size_t left = (size_t)-1;
    for (size_t e = begin; e < end; e++) {
        if (fromTally && !gathered && e + kAhead < end)
            __builtin_prefetch(counts + oxidationPartner(e + kAhead) * kTallyWidth);
        if (e / NF != left) {
            left = e / NF;
            lead = prefix + flankStrings[left] + 'C';
            leadSize = lead.size();
            lead.resize(std::max<size_t>(leadSize, 64));
        }
        p = putLead(text.room(p, row), lead.data(), leadSize, rightFlanks[e % NF].data(), cx.k + 1);
        if (fromTally) {
            // Neither the G>T nor the C>A counter saw a substitution (both
            // read the same four slots): floor rates, Qs of 100.
            const T* caRow = counts + (size_t)cx.windowOf(cx.counterIndex(1, 0, (uint32_t)e)) * kTallyWidth;
            const T* gtRow = gathered ? gathered + e * kTallyWidth : counts + oxidationPartner(e) * kTallyWidth;
            if (!(gtRow[6] | gtRow[7] | caRow[0] | caRow[1])) {
                const ArtifactCounter gt = counterFromRows(gtRow, caRow, 2, 3);
                const ArtifactCounter ca = counterFromRows(caRow, gtRow, 1, 0);
                static const char kRefTail[] = "\t0\t0\t0.000000\t100\t";
                static const char kTail[] = "\t0\t0\t0.000000\t100\t0.000000\t100\n";
                memcpy(p, "0\t", 2);
                p = putInt(p + 2, gt.PRO_REF_BASES + gt.CON_REF_BASES);
                *p++ = '\t';
                p = putInt(p, gt.CON_REF_BASES);
                *p++ = '\t';
                p = putInt(p, gt.PRO_REF_BASES);
                *p++ = '\t';
                p = putInt(p, gt.PRO_REF_BASES + gt.CON_REF_BASES);
                memcpy(p, kRefTail, sizeof kRefTail - 1);
                p = putInt(p + sizeof kRefTail - 1, ca.FWD_CXT_REF_BASES);
                *p++ = '\t';
                p = putInt(p, ca.REV_CXT_REF_BASES);
                memcpy(p, kTail, sizeof kTail - 1);
                p += sizeof kTail - 1;
                continue;
            }
        }
        p -= 1;  // the rows below put their own tabs
        const OxoGContextMetric o = oxidationOf(e, counts, gathered ? gathered + e * kTallyWidth : nullptr);
        for (int64_t v : {o.TOTAL_SITES, o.TOTAL_BASES, o.REF_NONOXO_BASES, o.REF_OXO_BASES, o.REF_TOTAL_BASES,
                          o.ALT_NONOXO_BASES, o.ALT_OXO_BASES}) {
            *p++ = '\t';
            p = putInt(p, v);
        }
        *p++ = '\t';
        p = putRate(p, o.OXIDATION_ERROR_RATE);
        *p++ = '\t';
        p = putIntegerQ(p, o.OXIDATION_Q);
        for (int64_t v : {o.C_REF_REF_BASES, o.G_REF_REF_BASES, o.C_REF_ALT_BASES, o.G_REF_ALT_BASES}) {
            *p++ = '\t';
            p = putInt(p, v);
        }
        const double tail[4] = {o.C_REF_OXO_ERROR_RATE, o.C_REF_OXO_Q, o.G_REF_OXO_ERROR_RATE, o.G_REF_OXO_Q};
        for (int j = 0; j < 4; j += 2) {
            *p++ = '\t';
            p = putRate(p, tail[j]);
            *p++ = '\t';
            p = putIntegerQ(p, tail[j + 1]);
        }
        *p++ = '\n';
    }
    text.size = p - text.data.get();
}

template <class T>
void ArtifactLibraryMetrics::gatherReverse(int centre, size_t part, size_t parts, const T* counts, T* out) const {
    // out[m] = the row of rc(L centre R), m = L * NF + R: rows of one run of
    // 64 consecutive R land together, and rows read for one run of 64 L
    // (their first three bases) lie together in the tally, so both sides
    // are visited in tiles of whole pages.
    const uint32_t NF = cx.flanks, k = (uint32_t)cx.k;
    const uint32_t tileBases = std::min<uint32_t>(k, 3), side = 1u << (2 * tileBases);
    const uint32_t outer = NF / side;  // tiles per side
    const uint32_t flankBits = 2 * k;
    const size_t reverseCentre = (size_t)(3 - centre) << flankBits;
    const uint32_t* rc = reverseFlanks.data();
    const size_t tiles = (size_t)outer * outer;
    for (size_t t = tiles * part / parts; t < tiles * (part + 1) / parts; t++) {
        const uint32_t lowL = (uint32_t)(t / outer), highR = (uint32_t)(t % outer);
        for (uint32_t h = 0; h < side; h++) {
            const uint32_t L = h * outer + lowL;
            const size_t leftPart = rc[L];
            T* into = out + ((size_t)L * NF + (size_t)highR * side) * kTallyWidth;
            for (uint32_t j = 0; j < side; j++) {
                const uint32_t R = highR * side + j;
                const size_t from = ((size_t)rc[R] << (flankBits + 2)) | reverseCentre | leftPart;
                memcpy(into + (size_t)j * kTallyWidth, counts + from * kTallyWidth, kTallyWidth * sizeof(T));
            }
        }
    }
}

// A detail chunk, a run of oxidation rows or a part of a centre's gathering.
struct ArtifactLibraryMetrics::Item {
    bool rows = false;  // holds rows (not a gathering step)
    bool isOx = false;
    Chunk chunk;
    ArtifactText ox;
    // Ready for another step; the group vectors keep their memory.
    void reuse() {
        rows = isOx = false;
        std::vector<ArtifactCounter> preGroups, postGroups;
        preGroups.swap(chunk.preGroups);
        postGroups.swap(chunk.postGroups);
        chunk = Chunk();
        chunk.preGroups.swap(preGroups);
        chunk.postGroups.swap(postGroups);
        ox = ArtifactText();
    }
};

namespace {

// Which centre's reverse rows each step needs or fills, and when a buffer
// may be filled again: steps wait here for what was queued before them.
class CentreGates {
public:
    void waitGathered(int centre, size_t parts) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || gathered_[centre] == parts; });
    }
    void waitFinished(int centre, size_t steps) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || finished_[centre] == steps; });
    }
    void gathered(int centre) { bump(gathered_[centre]); }
    void finished(int centre) { bump(finished_[centre]); }
    void fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        cv_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    void bump(size_t& v) {
        std::lock_guard<std::mutex> lock(mutex_);
        v++;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t gathered_[4] = {0, 0, 0, 0}, finished_[4] = {0, 0, 0, 0};
    bool failed_ = false;
};

}  // namespace

namespace {

// Runs compute(i) for i in [0, n) on the pool, a bounded number ahead, and
// hands the results to consume in index order on the caller. Items are
// reused (T::reuse), so that the close maps in no new memory per step.
template <class T, class Compute, class Consume>
void orderedChunks(thread_coop* pool, size_t n, Compute compute, Consume consume) {
    const size_t ahead = pool && pool->threadCount() > 0 ? (size_t)pool->threadCount() * 2 : 1;
    std::deque<std::pair<std::unique_ptr<T>, std::future<void>>> running;
    std::vector<std::unique_ptr<T>> spare;
    size_t next = 0;
    try {
        while (next < n || !running.empty()) {
            while (next < n && running.size() < ahead) {
                std::unique_ptr<T> item;
                if (spare.empty()) {
                    item.reset(new T);
                } else {
                    item = std::move(spare.back());
                    spare.pop_back();
                    item->reuse();
                }
                T* raw = item.get();
                const size_t i = next++;
                std::future<void> done = thread_coop::submit(pool, [raw, i, &compute] { compute(i, *raw); });
                running.emplace_back(std::move(item), std::move(done));
            }
            running.front().second.get();
            consume(*running.front().first);
            spare.push_back(std::move(running.front().first));
            running.pop_front();
        }
    } catch (...) {
        // Tasks still queued point at compute and their items.
        for (auto& r : running)
            if (r.second.valid()) r.second.wait();
        throw;
    }
}

// Texts of one table written in the order they are posted, on the pool,
// so that the large tables go to their files side by side and off the
// thread that orders the chunks. Without a file the texts join the
// output's text.
class TableWriter {
public:
    TableWriter(ArtifactOutput& out, thread_coop* pool) : out_(out), pool_(pool) {}
    ~TableWriter() { finish(); }

    void post(ArtifactText&& text) {
        if (text.size == 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        // A bound on what waits, so that the tables never pile up in memory.
        room_.wait(lock, [this] { return queued_ < kQueued || !busy_; });
        queued_ += text.size;
        queue_.push_back(std::move(text));
        if (busy_) return;
        busy_ = true;
        lock.unlock();
        drains_.push_back(thread_coop::submit(pool_, [this] { drain(); }));
    }

    // Waits until everything posted is written.
    void finish() {
        for (std::future<void>& d : drains_) d.wait();
        drains_.clear();
    }

private:
    static constexpr size_t kQueued = (size_t)4 << 20;

    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!queue_.empty()) {
            ArtifactText text = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (out_.file)
                out_.write(text.data.get(), text.size);
            else
                out_.text.append(text.data.get(), text.size);
            const size_t written = text.size;
            text.recycle();
            lock.lock();
            queued_ -= written;
            room_.notify_all();
        }
        busy_ = false;
        room_.notify_all();
    }

    ArtifactOutput& out_;
    thread_coop* pool_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<ArtifactText> queue_;
    size_t queued_ = 0;
    bool busy_ = false;
    std::vector<std::future<void>> drains_;  // posting thread only
};

}  // namespace

void ArtifactLibraryMetrics::write(const std::string& alias, const std::string& library, ArtifactOutput* outputs,
                                   thread_coop* pool) {
    if (narrowTally)
        writeFrom(narrowTally, alias, library, outputs, pool);
    else
        writeFrom(tally, alias, library, outputs, pool);
}

template <class T>
void ArtifactLibraryMetrics::writeFrom(const T* counts, const std::string& alias, const std::string& library,
                                       ArtifactOutput* outputs, thread_coop* pool) {
    const uint32_t NF = cx.flanks, NC = cx.contexts;
    const std::string unknownFlank(cx.k, 'N');
    summaries.clear();
    substitutions.clear();
    errorSummary.clear();

    // Detail rows and the pair summaries, chunk by chunk.
    const size_t perPair = (NC + chunkCounters - 1) / chunkCounters;
    ArtifactCounter total;
    std::vector<ArtifactCounter> pre(NF), post(NF);
    double preMin = 0, baitMin = 0;
    uint32_t preAt = 0, baitAt = 0;
    ArtifactOutput& preOut = outputs[(int)ArtifactTable::PreAdapterDetail];
    ArtifactOutput& baitOut = outputs[(int)ArtifactTable::BaitBiasDetail];
    ArtifactOutput& oxOut = outputs[(int)ArtifactTable::Oxidation];
    for (ArtifactOutput* o : {&preOut, &baitOut, &oxOut}) o->flush(0);
    TableWriter preWriter(preOut, pool), baitWriter(baitOut, pool), oxWriter(oxOut, pool);
    // Steps in order: each centre's detail chunks; the oxidation chunks
    // (C-centred) go between centre C's, so that all three large files are
    // written side by side. Centre 0's reverse rows are gathered first (read
    // from the tally they cost a cache miss per counter), centre c + 1's
    // while centre c's chunks run. Centres 2 and 3 reuse the buffers of
    // centres 0 and 1 once their chunks are done. Small tables read the
    // tally directly.
    struct Step {
        enum Kind { Gather, Detail, Oxidation } kind;
        int centre;
        size_t index;
    };
    const bool gather = reverseRowsSize() != 0;
    const size_t gatherParts = gather ? std::max<size_t>(1, std::min<size_t>(16, NC / 4096)) : 0;
    const size_t oxChunks = (NC + chunkCounters - 1) / chunkCounters;
    std::vector<Step> order;
    size_t stepsOf[4] = {0, 0, 0, 0};
    auto gatherSteps = [&](int centre) {
        for (size_t p = 0; p < gatherParts; p++) order.push_back({Step::Gather, centre, p});
    };
    // A centre's chunks queued before the next centre's gathering: by then
    // the centre whose buffer it refills has long finished, so that no
    // gathering holds a thread waiting.
    const size_t gatherAfter = 16;
    gatherSteps(0);
    for (int centre = 0; centre < 4; centre++) {
        const size_t details = 3 * perPair, first = (size_t)centre * details;
        const size_t ox = centre == 1 ? oxChunks : 0;
        bool nextQueued = centre == 3;
        for (size_t d = 0, j = 0; d < details || j < ox;) {
            if (!nextQueued && d == std::min(gatherAfter, details)) {
                gatherSteps(centre + 1);
                nextQueued = true;
            }
            if (j < ox && (d == details || j * details <= d * ox))
                order.push_back({Step::Oxidation, centre, j++});
            else
                order.push_back({Step::Detail, centre, first + d++});
        }
        if (!nextQueued) gatherSteps(centre + 1);
        stepsOf[centre] = details + ox;
    }
    // Huge pages where the system allows: far fewer faults and TLB misses.
    ZeroedArray<T> ownRows[2];
    T* reverseRows[2] = {(T*)reverseBuffers[0], (T*)reverseBuffers[1]};
    if (gather)
        for (int b = 0; b < 2; b++)
            if (!reverseRows[b]) {
                ownRows[b] = ZeroedArray<T>(reverseRowsSize());
                reverseRows[b] = ownRows[b].data();
            }
    CentreGates gates;
    const std::string oxPrefix = alias + '\t' + library + '\t';
    ArtifactTextStock stock;
    orderedChunks<Item>(
        pool, order.size(),
        [&](size_t i, Item& item) {
            const Step& step = order[i];
            T* rows = gather ? reverseRows[step.centre % 2] : nullptr;
            try {
                if (step.kind == Step::Gather) {
                    if (step.centre >= 2) gates.waitFinished(step.centre - 2, stepsOf[step.centre - 2]);
                    if (!gates.failed()) gatherReverse(step.centre, step.index, gatherParts, counts, (T*)rows);
                    gates.gathered(step.centre);
                    return;
                }
                if (gather) gates.waitGathered(step.centre, gatherParts);
                if (gates.failed()) return;
                if (step.kind == Step::Oxidation) {
                    item.ox.stock = &stock;
                    computeOxidation(step.index * chunkCounters, std::min<size_t>(NC, (step.index + 1) * chunkCounters),
                                     oxPrefix, counts, (const T*)rows, item.ox);
                    item.isOx = true;
                } else {
                    const size_t pair = step.index / perPair, part = step.index % perPair;
                    Chunk& ch = item.chunk;
                    ch.begin = pair * NC + part * chunkCounters;
                    ch.end = std::min(pair * NC + NC, ch.begin + chunkCounters);
                    ch.pre.stock = ch.bait.stock = &stock;
                    ch.reverseRows = rows;
                    computeChunk(ch, alias, library, counts);
                }
                item.rows = true;
                gates.finished(step.centre);
            } catch (...) {
                gates.fail();
                throw;
            }
        },
        [&](Item& item) {
            if (!item.rows) return;
            if (item.isOx) {
                oxWriter.post(std::move(item.ox));
                return;
            }
            Chunk& ch = item.chunk;
            preWriter.post(std::move(ch.pre));
            baitWriter.post(std::move(ch.bait));
            const bool first = ch.begin % NC == 0;
            if (first || ch.preMin < preMin) {
                preMin = ch.preMin;
                preAt = ch.preAt;
            }
            if (first || ch.baitMin < baitMin) {
                baitMin = ch.baitMin;
                baitAt = ch.baitAt;
            }
            total.addCounts(ch.total);
            for (size_t g = 0; g < ch.preGroups.size(); g++) pre[ch.firstLeft + g].addCounts(ch.preGroups[g]);
            for (uint32_t g = 0; g < NF; g++) post[g].addCounts(ch.postGroups[g]);
            if (ch.end % NC != 0) return;

            const size_t group = ch.begin / NC;
            const int r = (int)group / 3, s = (int)group % 3;
            const char ref = kBases[r], alt = kBases[s < r ? s : s + 1];
            total.computeRates();
            for (ArtifactCounter& g : pre) g.computeRates();
            for (ArtifactCounter& g : post) g.computeRates();
            ArtifactSummary summary;
            summary.REF_BASE = std::string(1, ref);
            summary.ALT_BASE = std::string(1, alt);
            auto half = [&](ArtifactSummaryHalf& h, ArtifactKind kind, double totalQ, uint32_t worst, double worstQ) {
                h.TOTAL_QSCORE = totalQ;
                h.WORST_CXT = flankStrings[worst / NF] + ref + flankStrings[worst % NF];
                h.WORST_CXT_QSCORE = worstQ;
                const size_t x = findWorst(pre, kind, &h.WORST_PRE_CXT_QSCORE);
                h.WORST_PRE_CXT = flankStrings[x] + ref + unknownFlank;
                const size_t y = findWorst(post, kind, &h.WORST_POST_CXT_QSCORE);
                h.WORST_POST_CXT = unknownFlank + ref + flankStrings[y];
                h.ARTIFACT_NAME = artifactName(ref, alt, kind);
            };
            half(summary.preAdapter, ArtifactKind::PreAdapter, total.QSCORE, preAt, preMin);
            half(summary.baitBias, ArtifactKind::BaitBias, total.BAIT_QSCORE, baitAt, baitMin);
            summaries.push_back(summary);

            SubstitutionErrorSummary sub;
            sub.REF_BASE = summary.REF_BASE;
            sub.ALT_BASE = summary.ALT_BASE;
            sub.REF_COUNT = total.PRO_REF_BASES + total.CON_REF_BASES;
            sub.ALT_COUNT = total.PRO_ALT_BASES + total.CON_ALT_BASES;
            substitutions.push_back(sub);

            total.clear();
            for (ArtifactCounter& g : pre) g.clear();
            for (ArtifactCounter& g : post) g.clear();
        });

    // Each substitution with its complement on the other strand: A>C with
    // T>G and so on (pair j with pair 11 - j).
    for (int j = 0; j < 6; j++) {
        SubstitutionErrorSummary e = substitutions[j];
        e.REF_COUNT += substitutions[11 - j].REF_COUNT;
        e.ALT_COUNT += substitutions[11 - j].ALT_COUNT;
        e.SUBSTITUTION = e.REF_BASE + ">" + e.ALT_BASE;
        const int64_t n = e.REF_COUNT + e.ALT_COUNT;
        if (n != 0) e.SUBSTITUTION_RATE = (double)e.ALT_COUNT / (double)n;
        errorSummary.push_back(e);
    }

    for (ArtifactTable t : {ArtifactTable::PreAdapterSummary, ArtifactTable::BaitBiasSummary}) {
        std::string& out = outputs[(int)t].text;
        for (const ArtifactSummary& s : summaries) {
            startRow(out, alias, library);
            out += s.REF_BASE;
            tab(out);
            out += s.ALT_BASE;
            tab(out);
            appendHalf(out, t == ArtifactTable::PreAdapterSummary ? s.preAdapter : s.baitBias);
            out += '\n';
        }
    }
    std::string& errors = outputs[(int)ArtifactTable::ErrorSummary].text;
    for (const SubstitutionErrorSummary& e : errorSummary) {
        errors += e.REF_BASE;
        tab(errors);
        errors += e.ALT_BASE;
        tab(errors);
        errors += e.SUBSTITUTION;
        tab(errors);
        appendInt(errors, e.REF_COUNT);
        tab(errors);
        appendInt(errors, e.ALT_COUNT);
        tab(errors);
        appendRate(errors, e.SUBSTITUTION_RATE);
        errors += '\n';
    }

    for (TableWriter* w : {&preWriter, &baitWriter, &oxWriter}) w->finish();
    for (int t = 0; t < kArtifactTables; t++) {
        outputs[t].flush(0);
        outputs[t].releaseAhead();
    }
}
