/*
 * Computes how likely observed bases or indel lengths are under error models, and picks the model
 * to use. Setting up a model fills a transition matrix and lookup tables; observations then
 * multiply table rows into a likelihood vector, and applying the model passes such a vector
 * through the matrix. Models must be initialised or loaded before they are used, and only the base
 * model's duplex table is built later, under a lock. A group owns loaded models and selects one by
 * read flag and read count, while the repeat-aware wrapper selects by reference position.
 */
#include "algo/umi/UmiModel.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"

ERROR_FORMATS("UMI error model: assertion %s failed\n", "Failed to load model file %s: %s at byte %ld\n");

namespace UMI_MODEL {

namespace {

[[noreturn]] void assertion_failed(const char* what) {
    throw RuntimeError(format_error("UMI error model: assertion %s failed\n", what));
}

bool read_all(FILE* f, void* p, size_t n) { return fread(p, 1, n, f) == n; }
bool write_all(FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f) == n; }

// Returns false so that a loader can report its reason and leave in one statement; why may be
// null.
bool fail(const char** why, const char* text) {
    if (why) *why = text;
    return false;
}

// NaN fails both comparisons, so a damaged rate read from a file is rejected as well.
bool is_probability(double x) { return x >= 0 && x <= 1; }

}  // namespace

// Exponent 0 gives 1 even for x = 0, which indel_transition needs when an extension is 0 and the
// length is 1.
double ipow(double x, int k) {
    if (k < 0 || k > 16) return std::pow(x, k);
    double r = 1;
    for (int i = 0; i < k; ++i) r *= x;
    return r;
}

// A null v means no evidence and leaves lik as it was, so callers can pass a failed lookup
// straight in. The last line handles the odd element.
void multiplyInPlace(double* lik, const double* v, int n) {
    if (!v) return;
    int i = 0;
    for (; i + 1 < n; i += 2) _mm_storeu_pd(lik + i, _mm_mul_pd(_mm_loadu_pd(lik + i), _mm_loadu_pd(v + i)));
    if (i < n) lik[i] *= v[i];
}

void AlignedFree::operator()(double* p) const { free(p); }

// The alignment of at least 16 bytes is what lets the base model read its rows with aligned loads.
// Blocks of 4 MiB and more are aligned to 2 MiB instead. Unless zero is set the contents are
// undefined, and n = 0 still yields a valid block.
AlignedDoubles alloc_doubles(size_t n, bool zero) {
    void* p = nullptr;
    const size_t bytes = (n ? n : 1) * sizeof(double);
    // A duplex table is 32 MiB: in small pages its first touch costs more
    // than computing it.
    const size_t huge = 2 << 20;
    if (posix_memalign(&p, bytes >= 2 * huge ? huge : 16, bytes) != 0) throw std::bad_alloc();
    if (bytes >= 2 * huge) madvise(p, bytes, MADV_HUGEPAGE);
    if (zero) memset(p, 0, n * sizeof(double));
    return AlignedDoubles(static_cast<double*>(p));
}

// ---- ErrorModel ------------------------------------------------------------

ErrorModel::~ErrorModel() = default;

void ErrorModel::checkInitialised() const {
    if (!trans_matrix || !dim) assertion_failed("trans_matrix && dim");
}

void ErrorModel::applyObs(const std::vector<bq_t>& obs, double* lik) const {
    for (const bq_t& o : obs) multiplyInPlace(lik, lookup(o.value, o.qual), dim);
}

void ErrorModel::applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const {
    for (const DuplexBQ& o : obs) multiplyInPlace(lik, lookupDuplex(o.value1, o.qual1, o.value2, o.qual2), dim);
}

void ErrorModel::applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, double* lik) const {
    if (obs) applyObs(*obs, lik);
    if (dobs) applyDuplexObs(*dobs, lik);
}

// out[p] is row p of the matrix times in. The two must not overlap, because each row reads the
// whole input again.
void ErrorModel::applyModelOne(const double* in, double* out) const {
    checkInitialised();
    const double* t = trans_matrix.get();
    for (int p = 0; p < dim; ++p) {
        double s = 0;
        for (int m = 0; m < dim; ++m) s += t[(size_t)p * dim + m] * in[m];
        out[p] = s;
    }
}

// count is in doubles, not vectors: with dim 4 and count 8, two vectors are transformed in place.
// An incomplete vector at the end stays untouched.
void ErrorModel::applyModel(double* data, int count) const {
    checkInitialised();
    double tmp[2 * kMaxIndelLen + 2];
    std::vector<double> big;
    double* buf = tmp;
    if (dim > (int)(sizeof tmp / sizeof *tmp)) {
        big.resize(dim);
        buf = big.data();
    }
    for (int i = 0; i + dim <= count; i += dim) {
        applyModelOne(data + i, buf);
        memcpy(data + i, buf, dim * sizeof(double));
    }
}

// ---- SimpleBaseErrorModelWithLookupTable -----------------------------------

namespace {

// The factor of amplified base l for a read reporting base j at quality q:
// 1 - p where l was reported, p/3 elsewhere. Quality 0 carries no evidence
// for the reported base in a single read (the factor is 0, so only the other
// bases count) and none at all in a duplex pair.
struct ReadFactors {
    double single[256 * 16], pair[256 * 16];
    ReadFactors() {
        for (int q = 0; q < 256; ++q) {
            // At quality 10, p is 0.1, so the reported base gets 0.9 and each other base 0.0333.
            double p = std::pow(10.0, -q / 10.0);
            double hit = q ? 1 - p : 0, miss = p / 3;
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 4; ++l) {
                    const size_t i = ((size_t)q * 4 + j) * 4 + l;
                    single[i] = l == j ? hit : miss;
                    pair[i] = q ? single[i] : 1.0;
                }
        }
    }
};

const ReadFactors& readFactors() {
    static const ReadFactors f;
    return f;
}

}  // namespace

void SimpleBaseErrorModelWithLookupTable::init(int minQual, bool withDuplex, double e) {
    TimeSample t0;
    t0.take();
    minBaseQual = minQual;
    duplex = withDuplex;
    stride = 4;
    errRate = e;
    trans_matrix = alloc_doubles(16, false);
    double T[4][4];
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) trans_matrix[k * 4 + l] = T[k][l] = k == l ? 1 - e : e / 3;
    storage_.reset();
    storage_ = alloc_doubles(kSingleDoubles, false);
    // Set up (or set up again) before any reader: no lookup runs meanwhile.
    duplexTable_.store(nullptr, std::memory_order_relaxed);
    duplexStorage_.reset();

    const double* s1 = readFactors().single;
    double* out = storage_.get();
    for (int q = 0; q < 256; ++q)
        for (int j = 0; j < 4; ++j, out += 4)
            for (int k = 0; k < 4; ++k) {
                double s = 0;
                for (int l = 0; l < 4; ++l) s += T[k][l] * s1[((size_t)q * 4 + j) * 4 + l];
                out[k] = s;
            }
    TimeSample t1;
    t1.take();
    static TimerStats* timer = TimerStats::lookup("LookupTable::init");
    timer->add(t0, t1);
}

// The table is built once, on demand. The check is repeated under the lock because another thread
// may have finished the table while this one waited.
const double* SimpleBaseErrorModelWithLookupTable::buildDuplexTable() const {
    std::lock_guard<std::mutex> lock(duplexMutex_);
    if (const double* t = duplexTable_.load(std::memory_order_acquire)) return t;
    TimeSample t0;
    t0.take();
    double T[4][4];
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) T[k][l] = trans_matrix[k * 4 + l];
    const double* s2 = readFactors().pair;
    duplexStorage_ = alloc_doubles(kDuplexDoubles, false);
    double* out = duplexStorage_.get();
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2, out += 4) {
                    // Both reads of a pair descend from the same amplified base, so their factors
                    // are multiplied per l before the transition. For e = 0.03 and two matching
                    // reads of quality 10 this gives about 0.786 for the reported base, not 0.874
                    // squared (0.764).
                    double h[4];
                    for (int l = 0; l < 4; ++l)
                        h[l] = s2[((size_t)q1 * 4 + b1) * 4 + l] * s2[((size_t)q2 * 4 + b2) * 4 + l];
                    for (int k = 0; k < 4; ++k) out[k] = T[k][0] * h[0] + T[k][1] * h[1] + T[k][2] * h[2] + T[k][3] * h[3];
                }
    // Published only after the last row is written: a thread that acquires the pointer also sees
    // the finished table.
    duplexTable_.store(duplexStorage_.get(), std::memory_order_release);
    TimeSample t1;
    t1.take();
    static TimerStats* timer = TimerStats::lookup("LookupTable::duplex");
    timer->add(t0, t1);
    return duplexStorage_.get();
}

void SimpleBaseErrorModelWithLookupTable::applyObs(const std::vector<bq_t>& obs, double* lik) const {
    // The likelihood stays in two registers over all observations: the same
    // products in the same order as element by element, without a store and
    // reload per observation.
    __m128d lo = _mm_loadu_pd(lik), hi = _mm_loadu_pd(lik + 2);
    const double* base = storage_.get();
    for (const bq_t& o : obs) {
        if (o.value > 3) continue;  // N
        const double* v = base + ((size_t)o.qual * 4 + o.value) * 4;
        // The aligned load holds because the storage is 16-byte aligned and every row is four
        // doubles, 32 bytes.
        lo = _mm_mul_pd(lo, _mm_load_pd(v));
        hi = _mm_mul_pd(hi, _mm_load_pd(v + 2));
    }
    _mm_storeu_pd(lik, lo);
    _mm_storeu_pd(lik + 2, hi);
}

void SimpleBaseErrorModelWithLookupTable::applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const {
    // Returns before asking for the table, so models without duplex data do not pay for it.
    if (!duplex || obs.empty()) return;
    const double* table = duplexTable();
    __m128d lo = _mm_loadu_pd(lik), hi = _mm_loadu_pd(lik + 2);
    for (const DuplexBQ& o : obs) {
        // An N in either read drops the whole pair; the other read's base is not used alone.
        if (o.value1 > 3 || o.value2 > 3) continue;
        const double* v = table + ((((size_t)o.qual1 * 256 + o.qual2) * 4 + o.value1) * 4 + o.value2) * 4;
        lo = _mm_mul_pd(lo, _mm_load_pd(v));
        hi = _mm_mul_pd(hi, _mm_load_pd(v + 2));
    }
    _mm_storeu_pd(lik, lo);
    _mm_storeu_pd(lik + 2, hi);
}

bool SimpleBaseErrorModelWithLookupTable::save(FILE* f) const { return write_all(f, &errRate, sizeof errRate); }

// Only the error rate is stored. Loading rebuilds the tables with minimum quality 0 and duplex on,
// whatever the saved model used. A rejected record leaves the model as it was.
bool SimpleBaseErrorModelWithLookupTable::load(FILE* f, const char** why) {
    double e;
    if (!read_all(f, &e, sizeof e)) return fail(why, "short base model record");
    if (!is_probability(e)) return fail(why, "base error rate outside [0, 1]");
    init(0, true, e);
    return true;
}

// ---- IndelErrorModel --------------------------------------------------------

double indel_transition(int i, int j, double r1, double x1, double r2, double x2) {
    // A gain of k has probability r1*x1^(k-1), which sums to r1/(1-x1) over all k, and losses work
    // alike; the diagonal takes the rest. With both rates 0.01 and both extensions 0.1, a gain of
    // 1 is 0.01, of 2 is 0.001, and staying is 0.9778. Both extensions must be below 1.
    if (i == j) return 1 - r1 / (1 - x1) - r2 / (1 - x2);
    if (j > i) return r1 * ipow(x1, j - i - 1);
    return r2 * ipow(x2, i - j - 1);
}

// Builds a model over 2n+2 length states, in which state n is the start that the prior is taken
// from. dim and trans_matrix must be set before the duplex rows, since applyModelOne reads both. A
// rate or extension of 0 is allowed and makes its logarithm minus infinity.
void IndelErrorModel::init(const double ins[2], const double del[2], int n, const double* w) {
    if (n < 0 || n > kMaxIndelLen) assertion_failed("maxLen within bounds");
    maxLen = n;
    dim = 2 * n + 2;
    insRate = ins[0];
    insExt = ins[1];
    delRate = del[0];
    delExt = del[1];
    logInsRate = std::log10(insRate);
    logInsExt = std::log10(insExt);
    logDelRate = std::log10(delRate);
    logDelExt = std::log10(delExt);
    const size_t d = dim;
    // One block holds both tables: d*d single-read entries, then d*d*d duplex entries. For n = 2,
    // d is 6, so the duplex part starts at entry 36.
    block_ = alloc_doubles(d * d + d * d * d, true);
    prior_ = alloc_doubles(d, false);
    logPrior_ = alloc_doubles(d, false);
    trans_matrix = alloc_doubles(d * d, false);
    double* T = trans_matrix.get();
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) T[i * d + j] = indel_transition(i, j, insRate, insExt, delRate, delExt);
    for (int i = 0; i < dim; ++i) {
        prior_[i] = T[n * d + i];
        logPrior_[i] = std::log10(prior_[i]);
    }
    // The weights scale only the single-read rows; the transition matrix, the prior and the duplex
    // rows stay unweighted.
    weights.clear();
    if (w) weights.assign(w, w + dim);
    double* single = block_.get();
    for (int j = 0; j < dim; ++j)
        for (int k = 0; k < dim; ++k) single[j * d + k] = T[j * d + k] * (w ? w[k] : 1.0);

    seqInsRate = seqDelRate = std::pow(10.0, -4.5);
    seqInsExt = seqDelExt = 0.1;
    std::vector<double> S(d * d), u(d);
    for (int i = 0; i < dim; ++i)
        for (int m = 0; m < dim; ++m) S[i * d + m] = indel_transition(i, m, seqInsRate, seqInsExt, seqDelRate, seqDelExt);
    // Two reads showing states i and k share a state m before sequencing, so their fixed-rate
    // probabilities are multiplied per m and the result is then passed through the model's own
    // transition.
    double* dup = single + d * d;
    for (int i = 0; i < dim; ++i)
        for (int k = 0; k < dim; ++k) {
            for (int m = 0; m < dim; ++m) u[m] = S[i * d + m] * S[k * d + m];
            applyModelOne(u.data(), dup + (i * d + k) * d);
        }
}

// The value is a signed length kept in a byte, so 255 is read as -1. The quality plays no part.
void IndelErrorModel::applyObs(const std::vector<bq_t>& obs, double* lik) const {
    for (const bq_t& o : obs) multiplyInPlace(lik, row(stateOf((int8_t)o.value)), dim);
}

void IndelErrorModel::applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const {
    for (const DuplexBQ& o : obs)
        multiplyInPlace(lik, duplexRow(stateOf((int8_t)o.value1), stateOf((int8_t)o.value2)), dim);
}

void IndelErrorModel::applyModel(double* data, int count) const {
    checkInitialised();
    const size_t bytes = dim * sizeof(double);
    double tmp[2 * kMaxIndelLen + 2];
    bool sameAsPrev = false;
    for (int i = 0; i + dim <= count; i += dim) {
        double* v = data + i;
        // Compared before v is transformed: equal inputs give equal outputs.
        bool nextSame = i + 2 * dim <= count && memcmp(v + dim, v, bytes) == 0;
        // The previous vector already holds its transformed values, so for a run such as A, A, B
        // the matrix is applied only twice. The comparison is bytewise; a miss costs time, not
        // correctness.
        if (sameAsPrev) {
            memcpy(v, v - dim, bytes);
        } else {
            applyModelOne(v, tmp);
            memcpy(v, tmp, bytes);
        }
        sameAsPrev = nextSame;
    }
}

void IndelErrorModel::priorPowers(int k, double* out) const {
    for (int i = 0; i < dim; ++i) out[i] = ipow(prior_[i], k);
}

// Written as the length bound, the four rates, the weight count and then the weights. load reads
// the same order, so both must change together.
bool IndelErrorModel::save(FILE* f) const {
    int32_t n = maxLen, m = weights.empty() ? 0 : dim;
    double r[4] = {insRate, insExt, delRate, delExt};
    return write_all(f, &n, 4) && write_all(f, r, sizeof r) && write_all(f, &m, 4) &&
           (m == 0 || write_all(f, weights.data(), m * sizeof(double)));
}

// Every field is checked before init runs, so a rejected record leaves the model unchanged. The
// length bound is checked before the weight count, which keeps the allocation for the weights
// small.
bool IndelErrorModel::load(FILE* f, const char** why) {
    int32_t n, m;
    double r[4];
    if (!read_all(f, &n, 4) || !read_all(f, r, sizeof r) || !read_all(f, &m, 4))
        return fail(why, "short indel model record");
    if (n < 0 || n > kMaxIndelLen) return fail(why, "indel length bound outside 0..32");
    // An extension of 1 divides by zero on the diagonal.
    if (!is_probability(r[0]) || !is_probability(r[2]) || !(r[1] >= 0 && r[1] < 1) || !(r[3] >= 0 && r[3] < 1))
        return fail(why, "indel rate outside [0, 1] or extension outside [0, 1)");
    if (m != 0 && m != 2 * n + 2) return fail(why, "weight count neither 0 nor 2n+2");
    std::vector<double> w(m);
    if (m && !read_all(f, w.data(), m * sizeof(double))) return fail(why, "short indel weights");
    for (double x : w)
        if (!std::isfinite(x)) return fail(why, "indel weight not finite");
    init(r, r + 2, n, m ? w.data() : nullptr);
    return true;
}

// ---- ErrorModelGroup --------------------------------------------------------

const ErrorModel* ErrorModelGroup::getErrorModel(const std::vector<std::vector<const ErrorModel*>>& table, int count,
                                                 int readflag) {
    // A single-entry table serves all reads, whatever their flag or count. With three rows, entry
    // 0 serves counts up to 2, entry 1 count 3 and so on, and larger counts use the last entry. An
    // empty entry falls back to smaller counts: with entries A, B, none, a count of 5 gets B.
    if (table.empty()) return nullptr;
    if (table.size() == 1) {
        if (table[0].size() != 1u) assertion_failed("modelTable[0].size() == 1u");
        return table[0][0];
    }
    if (readflag < 0 || readflag > 2) assertion_failed("readflag >= 0 && readflag <= 2");
    if (table.size() != 3) assertion_failed("modelTable.size() == 3");
    const std::vector<const ErrorModel*>& r = table[readflag];
    if (r.empty()) return nullptr;
    int c = count - 2;
    if (c < 0) c = 0;
    if (c >= (int)r.size()) c = (int)r.size() - 1;
    for (; c >= 0; --c)
        if (r[c]) return r[c];
    return nullptr;
}

// The table points into models, so the two are emptied together and pointers obtained from
// getErrorModel end here.
void ErrorModelGroup::clear() {
    modelTable.clear();
    models.clear();
}

bool ErrorModelGroup::save(FILE* f) const {
    int32_t rows = (int32_t)modelTable.size();
    if (!write_all(f, &rows, 4)) return false;
    for (const auto& r : modelTable) {
        int32_t c = (int32_t)r.size();
        if (!write_all(f, &c, 4)) return false;
        for (const ErrorModel* m : r) {
            int32_t present = m ? 1 : 0;
            if (!write_all(f, &present, 4)) return false;
            if (m && !m->save(f)) return false;
        }
    }
    return true;
}

// The offset is where the stream stands after the failing read, so it lies behind the rejected
// field.
void throw_model_load_error(const char* path, FILE* f, const char* what) {
    throw InvalidArgument(format_error("Failed to load model file %s: %s at byte %ld\n", path, what, ftell(f)));
}

// The previous models are dropped first and are gone even if loading then throws. The file does
// not say which kind of model it holds; the group's name must be set beforehand and decides how
// records are read.
void ErrorModelGroup::load(FILE* f, const char* path) {
    clear();
    int32_t rows;
    if (!read_all(f, &rows, 4)) throw_model_load_error(path, f, "short row count");
    // getErrorModel knows one row of one model or three rows by read flag.
    if (rows != 0 && rows != 1 && rows != 3) throw_model_load_error(path, f, "row count not 0, 1 or 3");
    modelTable.resize(rows);
    for (int32_t i = 0; i < rows; ++i) {
        int32_t c;
        if (!read_all(f, &c, 4)) throw_model_load_error(path, f, "short entry count");
        if (c < 0 || c > kMaxRowEntries) throw_model_load_error(path, f, "entry count outside 0..8");
        if (rows == 1 && c != 1) throw_model_load_error(path, f, "a single row must hold one entry");
        modelTable[i].assign(c, nullptr);
        for (int32_t j = 0; j < c; ++j) {
            int32_t present;
            if (!read_all(f, &present, 4)) throw_model_load_error(path, f, "short entry flag");
            if (!present) continue;
            std::unique_ptr<ErrorModel> m;
            if (name == "UMIBaseErrorModel")
                m.reset(new SimpleBaseErrorModelWithLookupTable());
            else
                m.reset(new IndelErrorModel());
            const char* why = "bad model record";
            if (!m->load(f, &why)) throw_model_load_error(path, f, why);
            // The raw pointer stays valid after the move, because moving the unique_ptr does not
            // relocate the model.
            modelTable[i][j] = m.get();
            models.push_back(std::move(m));
        }
    }
}

// ---- RepAwareErrorModel -----------------------------------------------------

void RepAwareErrorModel::initContext(int64_t s, int64_t e, const std::vector<unsigned char>* mask) {
    // A mask and repeat models must come together or not at all. The mask is kept by pointer and
    // must outlive its use here; its entry 0 belongs to position s.
    if ((bool)mask ^ !rep_em.empty()) assertion_failed("!((bool)rep_mask ^ !(rep_em.empty()))");
    start = s;
    end = e;
    rep_mask = mask;
}

// Takes the lowest counting mask value at pos and its two neighbours, so 0, 12, 7 gives 7 when any
// nonzero value counts. The result is at most 85, and category is left alone when nothing counts.
// Neighbours beyond the mask are skipped.
bool RepAwareErrorModel::repeatCategory(int64_t pos, int& category) const {
    if (!rep_mask || !inWindow(pos)) return false;
    int64_t d = pos - start;
    const std::vector<unsigned char>& mask = *rep_mask;
    bool any = false;
    int cat = 85;
    for (int64_t i = d - 1; i <= d + 1; ++i) {
        if (i < 0 || i >= (int64_t)mask.size()) continue;
        int b = mask[i];
        bool counts = repLo < repHi ? (b >= repLo && b < repHi) : b != 0;
        if (!counts) continue;
        any = true;
        if (b < cat) cat = b;
    }
    if (any) category = cat;
    return any;
}

const ErrorModel* RepAwareErrorModel::modelAt(int64_t pos) const {
    int cat;
    if (rep_mask && repeatCategory(pos, cat)) {
        for (const auto& e : rep_em)
            if (cat >= e.first.first && cat < e.first.second) return e.second;
        // A repeat category outside every range yields no model rather than the default one, so
        // callers treat the position as carrying no evidence.
        return nullptr;
    }
    return defaultModel;
}

const double* RepAwareErrorModel::lookupDuplexAt(int a1, int b1, int a2, int b2, int64_t pos) const {
    if (!inWindow(pos)) return nullptr;
    const ErrorModel* m = modelAt(pos);
    return m ? m->lookupDuplex(a1, b1, a2, b2) : nullptr;
}

void RepAwareErrorModel::applyObsAt(const std::vector<bq_t>& obs, int64_t pos, double* lik) const {
    if (obs.empty() || !inWindow(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyObs(obs, lik);
}

void RepAwareErrorModel::applyDuplexObsAt(const std::vector<DuplexBQ>& obs, int64_t pos, double* lik) const {
    if (obs.empty() || !inWindow(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyDuplexObs(obs, lik);
}

void RepAwareErrorModel::applyAllObsAt(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, int64_t pos,
                                       double* lik) const {
    // Outside the window, or without a model there, lik stays unchanged. The model is looked up
    // once and serves both lists.
    if ((!obs && !dobs) || !inWindow(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyAllObs(obs, dobs, lik);
}

}  // namespace UMI_MODEL
