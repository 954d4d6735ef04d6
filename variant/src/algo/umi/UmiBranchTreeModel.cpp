/*
 * Multiplies into a caller's likelihoods the factor that one read family gives each candidate base
 * or indel length, with amplification error rates that depend on how many reads share an error.
 * setMu, called directly or through load, builds the lookup tables and must come before any apply
 * method. Plain and duplex records are brought into one list in per-thread scratch, and applyList
 * sends a lone read to the per-read model and larger families to the group formulas. The rest
 * picks up to eight reads of a family reproducibly and stores models in files.
 */
#include "algo/umi/UmiBranchTreeModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "base/MathUtils.h"
#include "base/RandomPermutations.h"

namespace UMI_MODEL {

namespace {

bool fail(const char** why, const char* text) {
    if (why) *why = text;
    return false;
}

// Written as a negated range test so that NaN fails too.
bool rates_ok(const std::vector<double>& v) {
    for (double x : v)
        if (!(x >= 0 && x <= 1)) return false;
    return true;
}

// Scratch of the group formulas, one per thread.
struct Scratch {
    std::vector<int> quals[4];
    std::vector<bq_t> list;
    Scratch() {
        for (auto& q : quals) q.reserve(64);
        list.reserve(64);
    }
};

// applyList may receive this list as its input, so the group formulas use quals only; refilling
// list there would overwrite the observations being read.
Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

}  // namespace

double multinomial(int n, int c0, int c1, int c2, int c3) {
    for (int c : {c0, c1, c2, c3})
        if (c < 0 || c > n) return 0;
    // 20! is the largest factorial that fits in 64 bits, so up to there the division is exact when
    // the counts add up to n: 4 reads split 2, 1, 1, 0 give 24 / 2 = 12. Larger n goes through
    // logarithms.
    if (n <= 20) {
        auto f = [](int i) { return (uint64_t)factorials[i]; };
        return (double)(f(n) / (f(c0) * f(c1) * f(c2) * f(c3)));
    }
    double l = log10_factorial(n);
    for (int c : {c0, c1, c2, c3})
        if (c) l -= log10_factorial(c);
    return std::pow(10.0, l);
}

// ---- base model -------------------------------------------------------------

void PCRAsBranchTreeBaseErrorModel::init(int minBaseQual, bool duplex, double rate) {
    seqModel.reset(new SimpleBaseErrorModelWithLookupTable());
    seqModel->init(minBaseQual, duplex, rate);
}

void PCRAsBranchTreeBaseErrorModel::setMu(int minBaseQual, const double* values, int count) {
    mu_.assign(values, values + count);
    logMu.resize(count);
    for (int i = 0; i < count; ++i) logMu[i] = std::log10(values[i] / 3);
    qualErr.resize(100);
    for (int q = 0; q < 100; ++q) qualErr[q] = std::pow(10.0, -q / 10.0);
    qualOk.resize(100);
    qualMiss.resize(100);
    qualOdds.resize(100);
    for (int q = 0; q < 100; ++q) {
        const double pe = qualErr[q];
        qualOk[q] = 1 - pe;
        qualMiss[q] = pe / 3;
        qualOdds[q] = pe / 3 / (1 - pe);
    }
    init(minBaseQual, true, values[0]);
    // Phred quality of base 0 given four likelihoods, held at 255 once the error is below 1e-25.
    // Two agreeing strands of quality 20 give 0.9801 against 3 * 0.0000111, an error of 0.000034
    // and quality 45.
    auto qual_of = [](const double* v) -> uint8_t {
        double g = 1 - v[0] / (v[0] + v[1] + v[2] + v[3]);
        if (g < 1e-25) return 255;
        return (uint8_t)std::nearbyint(-10 * std::log10(g));
    };
    // The duplex entries of a per-read model of rate 0 (no amplification
    // error: the product of the two reads' factors), without its table.
    double hit[256], miss[256];
    for (int q = 0; q < 256; ++q) {
        const double p = std::pow(10.0, -q / 10.0);
        hit[q] = q ? 1 - p : 0;
        miss[q] = p / 3;
    }
    auto factor = [&](int q, int b, int l) { return q ? (l == b ? hit[q] : miss[q]) : 1.0; };
    auto duplexEntry = [&](int b1, int q1, int b2, int q2, double* v) {
        for (int l = 0; l < 4; ++l) v[l] = factor(q1, b1, l) * factor(q2, b2, l);
    };
    double v[4];
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2) {
            duplexEntry(0, q1, 0, q2, v);
            duplexAgreeQual[q1][q2] = qual_of(v);
            // The better strand stands as base 0, matching the base append_converted keeps, so the
            // entry is the quality of that base: 30 against 20 gives 10, 20 against 20 gives 3.
            duplexEntry(0, std::max(q1, q2), 1, std::min(q1, q2), v);
            duplexDisagreeQual[q1][q2] = qual_of(v);
        }
}

void PCRAsBranchTreeBaseErrorModel::groupLikelihood(const bq_t* obs, size_t n, double* lik) const {
    Scratch& s = scratch();
    int k = 0;
    // Each base's qualities in ascending order (the products below run in
    // that order), written through plain pointers into buffers of n.
    int* qs[4];
    int c[4] = {0, 0, 0, 0};
    for (int b = 0; b < 4; ++b) {
        if (s.quals[b].size() < n) s.quals[b].resize(n);
        qs[b] = s.quals[b].data();
    }
    for (size_t i = 0; i < n; ++i)
        if (obs[i].qual > 1 && obs[i].value <= 3) {
            const int b = obs[i].value;
            qs[b][c[b]++] = obs[i].qual;
            ++k;
        }
    // Floating-point products depend on the order of their factors, so sorting gives one result
    // whatever order the reads come in.
    for (int b = 0; b < 4; ++b)
        if (c[b] > 1) std::sort(qs[b], qs[b] + c[b]);
    const double e1 = mu(1);
    double factor[4];

    int all = -1, major = 0;
    long bestSum = -1;
    for (int b = 0; b < 4; ++b) {
        if (c[b] == k) {
            all = b;
            break;
        }
        long sum = 0;
        for (int j = 0; j < c[b]; ++j) sum += qs[b][j];
        // The base with the largest quality sum becomes major; >= gives ties to the later base.
        if (sum >= bestSum) {
            bestSum = sum;
            major = b;
        }
    }
    // All usable reads agree. Another base m can then be the true one through an amplification
    // error shared by all k reads, through k misreadings, or through an error shared by k - 1
    // reads with the remaining one misread. S * P1 sums the last case over the reads: two of
    // quality 20 give 2 * 0.00333 * 0.99. With k = 0 every factor is 1 and lik stays as it is.
    if (all >= 0) {
        double P1 = 1, P2 = 1, S = 0;
        for (int j = 0; j < c[all]; ++j) {
            const int q = qs[all][j], i = q < 99 ? q : 99;
            P1 *= qualOk[i];
            P2 *= qualMiss[i];
            S += qualOdds[i];
        }
        double keep = ipow(1 - e1, k);
        double N = keep * P1;
        double a = k >= 1 ? mu(k) / 3 : 0;
        double o = k >= 2 ? 2 * mu(k - 1) / 3 : 0;
        double M = P1 * a + P2 * keep + (1 - e1) * o * S * P1;
        for (int m = 0; m < 4; ++m) factor[m] = m == all ? N : M;
    } else {
        // Per base: product of (1 - perr), product of perr/3, sum of perr/3.
        double ok[4], err[4], errSum[4];
        for (int b = 0; b < 4; ++b) {
            ok[b] = 1, err[b] = 1, errSum[b] = 0;
            for (int j = 0; j < c[b]; ++j) {
                const int q = qs[b][j], i = q < 99 ? q : 99;
                ok[b] *= qualOk[i];
                err[b] *= qualMiss[i];
                errSum[b] += qualMiss[i];
            }
        }
        // One guess at the bases before sequencing: n counts the reads per base and p is the
        // weight of the observed reads under that guess. At most 1 + 4 + 3 are filled, as the last
        // loop skips major.
        struct Hyp {
            int n[4];
            double p;
        } hyp[9];
        int nh = 0;
        hyp[nh++] = {{c[0], c[1], c[2], c[3]}, ok[0] * ok[1] * ok[2] * ok[3]};
        for (int j = 0; j < 4; ++j) {
            if (!c[j]) continue;
            Hyp h = {{0, 0, 0, 0}, multinomial(k, c[0], c[1], c[2], c[3]) * ok[j]};
            h.n[j] = k;
            for (int b = 0; b < 4; ++b)
                if (b != j) h.p *= err[b];
            hyp[nh++] = h;
        }
        for (int i = 0; i < 4; ++i) {
            if (!c[i] || i == major) continue;
            // Guess that one read seen as i was really major. With counts 5 and 2 the guess is 6
            // and 1, and any of the 6 could be the misread one, hence c[major] + 1.
            Hyp h = {{c[0], c[1], c[2], c[3]}, (c[major] + 1) * errSum[i]};
            h.n[i]--;
            h.n[major]++;
            for (int b = 0; b < 4; ++b)
                if (b != i) h.p *= ok[b];
            hyp[nh++] = h;
        }
        double acc[4] = {0, 0, 0, 0};
        for (int t = 0; t < nh; ++t) {
            const Hyp& h = hyp[t];
            int A = 0;
            for (int b = 0; b < 4; ++b) A += h.n[b] > 0;
            for (int m = 0; m < 4; ++m) {
                // Weight of the guess if m is the true base: each other base present counts as one
                // amplification error shared by its reads. For 6 reads of m and 1 of another, A is
                // 2 and the weight is (1 - e1)^6 * 7 * mu(1) / 3, where 7 is 7! / (6! * 1!).
                double w = 1;
                if (h.n[m] > 0) {
                    int cc[4];
                    for (int b = 0; b < 4; ++b) cc[b] = b == m ? h.n[m] : (h.n[b] > 0);
                    w *= ipow(1 - e1, h.n[m]) * multinomial(h.n[m] + A - 1, cc[0], cc[1], cc[2], cc[3]);
                }
                for (int x = 0; x < 4; ++x)
                    if (x != m && h.n[x] > 0) w *= mu(h.n[x]) / 3;
                acc[m] += h.p * w;
            }
        }
        double sum = acc[0] + acc[1] + acc[2] + acc[3];
        for (int m = 0; m < 4; ++m) factor[m] = acc[m] / sum;
    }
    for (int m = 0; m < 4; ++m) lik[m] *= factor[m];
}

void PCRAsBranchTreeBaseErrorModel::applyList(const bq_t* obs, size_t n, double* lik) const {
    if (n >= 2) return groupLikelihood(obs, n, lik);
    for (size_t i = 0; i < n; ++i)
        if (obs[i].value <= 3) multiplyInPlace(lik, seqModel->lookup(obs[i].value, obs[i].qual), 4);
}

void PCRAsBranchTreeBaseErrorModel::applyObs(const std::vector<bq_t>& obs, double* lik) const {
    applyList(obs.data(), obs.size(), lik);
}

namespace {

// A duplex record as one observation: the agreed base with the consensus
// quality of both strands, or the better strand's base (strand 1 on ties)
// with the quality of a disagreement.
void append_converted(const PCRAsBranchTreeBaseErrorModel& m, const std::vector<DuplexBQ>& dobs,
                      std::vector<bq_t>& out) {
    for (const DuplexBQ& d : dobs) {
        if (d.value1 == d.value2)
            out.push_back({d.value1, m.duplexAgreeQual[d.qual1][d.qual2]});
        else
            out.push_back({d.qual2 > d.qual1 ? d.value2 : d.value1, m.duplexDisagreeQual[d.qual1][d.qual2]});
    }
}

}  // namespace

void PCRAsBranchTreeBaseErrorModel::applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const {
    if (obs.size() < 2) {
        for (const DuplexBQ& d : obs)
            if (d.value1 <= 3 && d.value2 <= 3)
                multiplyInPlace(lik, seqModel->lookupDuplex(d.value1, d.qual1, d.value2, d.qual2), 4);
        return;
    }
    std::vector<bq_t>& list = scratch().list;
    list.clear();
    append_converted(*this, obs, list);
    applyList(list.data(), list.size(), lik);
}

void PCRAsBranchTreeBaseErrorModel::applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs,
                                                double* lik) const {
    std::vector<bq_t>& list = scratch().list;
    list.clear();
    if (obs) list.insert(list.end(), obs->begin(), obs->end());
    if (dobs) append_converted(*this, *dobs, list);
    applyList(list.data(), list.size(), lik);
}

bool PCRAsBranchTreeBaseErrorModel::save(FILE* f) const {
    int32_t d = (int32_t)mu_.size();
    return fwrite(&d, 1, 4, f) == 4 && fwrite(mu_.data(), sizeof(double), d, f) == (size_t)d;
}

bool PCRAsBranchTreeBaseErrorModel::load(FILE* f, const char** why) {
    int32_t d;
    if (fread(&d, 1, 4, f) != 4) return fail(why, "short rate count");
    if (d < 1 || d > kMaxRates) return fail(why, "rate count outside 1..64");
    std::vector<double> v(d);
    if (fread(v.data(), sizeof(double), d, f) != (size_t)d) return fail(why, "short rates");
    if (!rates_ok(v)) return fail(why, "rate outside [0, 1]");
    // Reached only after all checks, so a failed load leaves the model as it was. The file holds
    // just the rates; setMu rebuilds the tables from them.
    setMu(0, v.data(), d);
    return true;
}

// ---- indel model ------------------------------------------------------------

void PCRAsBranchTreeIndelErrorModel::setMu(int L, const double* v, int n) {
    params.assign(v, v + n);
    K = n / 2;
    const double ins[2] = {v[0], v[K - 1]}, del[2] = {v[K], v[2 * K - 1]};
    init(ins, del, L, nullptr);
    // Sum of the rates over all lengths as a geometric series: 0.01 with a ratio of 0.2 gives 0.01
    // / 0.8 = 0.0125. A ratio of 1 would divide by zero, which is why load refuses it.
    delRate1 = v[0] / (1 - v[2 * K - 1]);
    insRate1 = v[K] / (1 - v[K - 1]);
    indelRate1 = delRate1 + insRate1;
    const int width = 2 * dim - 1;
    table.assign(K, std::vector<double>(width));
    logTable.assign(K, std::vector<double>(width));
    for (int r = 1; r <= K; ++r) {
        std::vector<double>& row = table[r - 1];
        for (int j = 1 - dim; j <= dim - 1; ++j) {
            // Column dim - 1 stands for an unchanged length. Each further base of change costs one
            // more factor of the ratio, so j = -3 is the rate times the ratio squared.
            double x;
            if (j == 0)
                x = ipow(1 - indelRate1, r);
            else if (j < 0)
                x = v[r - 1] * ipow(v[2 * K - 1], -j - 1);
            else
                x = v[K + r - 1] * ipow(v[K - 1], j - 1);
            row[dim - 1 + j] = x;
            logTable[r - 1][dim - 1 + j] = std::log10(x);
        }
    }
}

// r must be at least 1, which the callers here ensure. Counts above K use the last row, and
// differences outside the table use its edge column.
double PCRAsBranchTreeIndelErrorModel::tableAt(int r, int j) const {
    const std::vector<double>& row = table[(r < K ? r : K) - 1];
    int i = dim - 1 + j;
    if (i < 0) i = 0;
    if (i >= (int)row.size()) i = (int)row.size() - 1;
    return row[i];
}

void PCRAsBranchTreeIndelErrorModel::applyList(const bq_t* obs, size_t n, double* lik) const {
    if (n < 2) {
        for (size_t i = 0; i < n; ++i) multiplyInPlace(lik, row(stateOf((int8_t)obs[i].value)), dim);
        return;
    }
    int count[2 * kMaxIndelLen + 2] = {};
    double buf[2 * kMaxIndelLen + 2];
    for (size_t i = 0; i < n; ++i) {
        // The stored byte is read as signed, so 254 means -2 and becomes state 30 when maxLen is
        // 32; lengths out of range fall into the end states.
        int s = maxLen + (int8_t)obs[i].value;
        count[s < 0 ? 0 : (s > 2 * maxLen ? 2 * maxLen : s)]++;
    }
    for (int m = 0; m < dim; ++m) buf[m] = 1;
    for (int s = 0; s < dim; ++s) {
        if (!count[s]) continue;
        // Reads with the same change count as one shared event, with a rate chosen by their
        // number, instead of one factor per read.
        for (int m = 0; m < dim; ++m) buf[m] *= tableAt(count[s], s - m);
    }
    for (int m = 0; m < dim; ++m) lik[m] *= buf[m];
}

void PCRAsBranchTreeIndelErrorModel::applyObs(const std::vector<bq_t>& obs, double* lik) const {
    applyList(obs.data(), obs.size(), lik);
}

void PCRAsBranchTreeIndelErrorModel::applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const {
    if (obs.size() < 2) return IndelErrorModel::applyDuplexObs(obs, lik);
    std::vector<bq_t>& list = scratch().list;
    list.clear();
    // Records whose strands disagree are dropped, so the list may end up with one entry or none;
    // applyList then uses the per-read row or leaves lik alone.
    for (const DuplexBQ& d : obs)
        if (d.value1 == d.value2) list.push_back({d.value1, d.qual1});
    applyList(list.data(), list.size(), lik);
}

void PCRAsBranchTreeIndelErrorModel::applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs,
                                                 double* lik) const {
    std::vector<bq_t>& list = scratch().list;
    list.clear();
    if (obs) list.insert(list.end(), obs->begin(), obs->end());
    if (dobs)
        for (const DuplexBQ& d : *dobs)
            if (d.value1 == d.value2) list.push_back({d.value1, d.qual1});
    applyList(list.data(), list.size(), lik);
}

void PCRAsBranchTreeIndelErrorModel::applyNoIndelReads(int nReads, double* lik) const {
    if (dim <= 0 || nReads <= 0) return;
    // The factors applyList gives for two or more reads of value 0, without building a list: they
    // all fall in state maxLen.
    for (int m = 0; m < dim; ++m) lik[m] *= tableAt(nReads, maxLen - m);
}

bool PCRAsBranchTreeIndelErrorModel::save(FILE* f) const {
    int32_t head[2] = {maxLen, (int32_t)params.size()};
    return fwrite(head, 4, 2, f) == 2 && fwrite(params.data(), sizeof(double), params.size(), f) == params.size();
}

bool PCRAsBranchTreeIndelErrorModel::load(FILE* f, const char** why) {
    int32_t head[2];
    if (fread(head, 4, 2, f) != 2) return fail(why, "short indel model head");
    if (head[0] < 0 || head[0] > kMaxIndelLen) return fail(why, "indel length bound outside 0..32");
    // Each half holds its rates and then the length ratio; a table needs
    // two rows at least.
    if (head[1] % 2 || head[1] < 4 || head[1] > 2 * kMaxRates) return fail(why, "parameter count not even in 4..128");
    std::vector<double> v(head[1]);
    if (fread(v.data(), sizeof(double), v.size(), f) != v.size()) return fail(why, "short parameters");
    const int k = head[1] / 2;
    if (!rates_ok(v) || v[k - 1] >= 1 || v[2 * k - 1] >= 1)
        return fail(why, "parameter outside [0, 1] or length ratio of 1");
    setMu(head[0], v.data(), head[1]);
    return true;
}

// ---- family sampling ---------------------------------------------------------

namespace {

// Returns a buffer that lives per thread and type; the next call on the same thread overwrites it.
// Up to 8 elements are picked through a permutation: 5 reads give 5, 100 reads give 8, and none
// give an empty vector.
template <class T> const std::vector<T>& sample(const std::vector<T>& obs) {
    static thread_local std::vector<T> out;
    static thread_local std::vector<int32_t> perm;
    const int n = (int)obs.size();
    out.clear();
    if (n <= 256) {
        for (int j = 0; j < std::min(n, 8); ++j) out.push_back(obs[n ? random_permutations[n - 1][j] : 0]);
        return out;
    }
    perm.resize(n);
    // perm still holds the order left by an earlier call, so it is reset; with the fixed seed, a
    // family of a given size then picks the same positions each time.
    for (int i = 0; i < n; ++i) perm[i] = i;
    std::mt19937 gen(41777);
    // Holds while n * n fits in 32 bits, that is up to n = 65535; for 65536 the quotient is 65535,
    // one too small.
    if (4294967295u / (uint32_t)n >= (uint32_t)n) {
        shuffle_pairwise(gen, perm.data(), n);
    } else {
        for (int i = 1; i < n; ++i) std::swap(perm[i], perm[uniform_draw(gen, 0, i)]);
    }
    for (int j = 0; j < 8; ++j) out.push_back(obs[perm[j]]);
    return out;
}

}  // namespace

const std::vector<bq_t>& sample_family(const std::vector<bq_t>& obs) { return sample(obs); }
const std::vector<DuplexBQ>& sample_family(const std::vector<DuplexBQ>& obs) { return sample(obs); }

// ---- big-data trainable classes ---------------------------------------------------

namespace {

template <class M> bool save_big(const UMIErrorModel& owner, const M* model, const char* path) {
    if (!model) return false;
    FilePtr f = open_model_file(path, "w");
    int32_t len = (int32_t)owner.name.size() + 1;
    fwrite(&len, 1, 4, f.get());
    fwrite(owner.name.c_str(), 1, len, f.get());
    model->save(f.get());
    bool bad = ferror(f.get()) != 0;
    // errno is saved before fclose can change it. The single writes are not checked, since ferror
    // keeps an earlier failure, and fclose reports data that could not be flushed.
    int err = errno;
    if (fclose(f.release()) != 0 && !bad) {
        bad = true;
        err = errno;
    }
    if (bad) throw_model_write_error(path, err);
    return true;
}

template <class M> void load_big(const UMIErrorModel& owner, std::unique_ptr<M>& model, const char* path) {
    FilePtr f = open_model_file(path, "r");
    if (read_class_name(f.get(), path, 64) != owner.name)
        throw_model_load_error(path, f.get(), "class name of another model kind");
    // Loaded into a fresh object and moved in at the end, so a failure leaves the owner's model
    // unchanged.
    std::unique_ptr<M> m(new M());
    const char* why = "bad model record";
    if (!m->load(f.get(), &why)) throw_model_load_error(path, f.get(), why);
    model = std::move(m);
}

}  // namespace

bool UMIBaseErrorModelByBigData::save(const char* path) const { return save_big(*this, model.get(), path); }
bool UMIBaseErrorModelByBigData::load(const char* path) {
    load_big(*this, model, path);
    return true;
}
bool UMIIndelErrorModelByBigData::save(const char* path) const { return save_big(*this, model.get(), path); }
bool UMIIndelErrorModelByBigData::load(const char* path) {
    load_big(*this, model, path);
    return true;
}

}  // namespace UMI_MODEL
