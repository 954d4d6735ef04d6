#ifndef ALGO_UMI_UMIMODEL_H
#define ALGO_UMI_UMIMODEL_H

// The probability models of the UMI consensus: for what one read (or one
// duplex pair of reads) shows at a consensus position, a precomputed vector
// of the likelihood of every true state. Base models have the four bases as
// states; indel models have 2n+2 states (deletions of n bases up to
// insertions of n+1 bases). Callers multiply the vectors of all reads of a
// group into one likelihood vector of their own.
//
// Models are built or loaded once and then only read: any number of threads
// may call the const operations at once.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace UMI_MODEL {

// One read at one position: a base code 0..3 (other codes stand for N) or,
// for indel models, a signed indel length (int8); then the base quality.
struct bq_t {
    uint8_t value;
    uint8_t qual;
};
// One position seen on both strands of a duplex group, strand 1 first.
struct DuplexBQ {
    uint8_t value1, qual1, value2, qual2;
};
static_assert(sizeof(bq_t) == 2 && sizeof(DuplexBQ) == 4, "observation records are packed");

// x to the integer power k: repeated products for k = 0..16 (exact order,
// so tables built from it are reproducible), the library power above.
double ipow(double x, int k);

// lik[i] *= v[i] for i < n; nothing when v is null. Two doubles at a time.
void multiplyInPlace(double* lik, const double* v, int n);

// Doubles on 16-byte boundaries, freed with free().
struct AlignedFree {
    void operator()(double* p) const;
};
using AlignedDoubles = std::unique_ptr<double[], AlignedFree>;
AlignedDoubles alloc_doubles(size_t n, bool zero);

// The reading bounds of model records and files: above these a damaged
// file could ask for gigabytes, yet they admit everything training writes
// (3 rows of 8 models, indel length 10, 63 branch-tree rates).
constexpr int kMaxIndelLen = 32;
constexpr int kMaxRowEntries = 8;
constexpr int kMaxRates = 64;

class ErrorModel {
public:
    virtual ~ErrorModel();

    virtual const double* lookup(int a, int b) const = 0;
    virtual const double* lookupDuplex(int a1, int b1, int a2, int b2) const = 0;
    // Multiplies the vector of every observation into lik (dim doubles);
    // observations without a vector are skipped.
    virtual void applyObs(const std::vector<bq_t>& obs, double* lik) const;
    virtual void applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const;
    // applyObs on the first list, then applyDuplexObs on the second; a null
    // list is skipped.
    virtual void applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, double* lik) const;
    // One model record of the model file.
    virtual bool save(FILE* f) const = 0;
    // Reads one record and initialises; false on a short read or a value
    // that would build no usable model (why, when given, tells which).
    virtual bool load(FILE* f, const char** why = nullptr) = 0;
    // out = T in, T the amplification transition matrix.
    virtual void applyModelOne(const double* in, double* out) const;
    // Replaces each of the count / dim consecutive vectors of data by
    // applyModelOne of itself; a shorter remainder is left alone.
    virtual void applyModel(double* data, int count) const;

    int dim = 0;
    AlignedDoubles trans_matrix;

protected:
    ErrorModel() = default;
    void checkInitialised() const;
};

class BaseErrorModel : public ErrorModel {
public:
    virtual void init(int minBaseQual, bool duplex, double errRate) = 0;
};

// A base model with one amplification error rate e: the 4 x 4 matrix has
// 1 - e on the diagonal and e/3 elsewhere, and every vector combines it with
// the sequencing error 10^(-q/10) of the read's quality.
class SimpleBaseErrorModelWithLookupTable : public BaseErrorModel {
public:
    SimpleBaseErrorModelWithLookupTable() { dim = 4; }

    // (base, qual): bases 0..3 and qualities 0..255, the caller's duty.
    const double* lookup(int base, int qual) const override {
        return storage_.get() + ((size_t)qual * 4 + base) * 4;
    }
    // Null without the duplex table.
    const double* lookupDuplex(int base1, int qual1, int base2, int qual2) const override {
        if (!duplex) return nullptr;
        return duplexTable() + ((((size_t)qual1 * 256 + qual2) * 4 + base1) * 4 + base2) * 4;
    }
    void applyObs(const std::vector<bq_t>& obs, double* lik) const override;
    void applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const override;
    bool save(FILE* f) const override;
    // Reads the rate and builds the full tables, duplex included.
    bool load(FILE* f, const char** why = nullptr) override;
    // May be called again; replaces matrix and tables.
    void init(int minBaseQual, bool duplex, double errRate) override;

    static constexpr size_t kSingleDoubles = 256 * 4 * 4;
    static constexpr size_t kDuplexDoubles = (size_t)256 * 256 * 4 * 4 * 4;

    double errRate = 1e-10;
    int minBaseQual = 0;
    int stride = 4;
    bool duplex = true;

private:
    // The duplex table (32 MiB) is built at its first use: a model that is
    // only fitted and saved never needs it.
    const double* duplexTable() const {
        const double* t = duplexTable_.load(std::memory_order_acquire);
        return t ? t : buildDuplexTable();
    }
    const double* buildDuplexTable() const;
    AlignedDoubles storage_;
    mutable AlignedDoubles duplexStorage_;
    mutable std::atomic<const double*> duplexTable_{nullptr};
    mutable std::mutex duplexMutex_;
};

// Indel model over 2n+2 states: state n + L for a signed indel length L,
// clamped to [0, dim - 1].
class IndelErrorModel : public ErrorModel {
public:
    IndelErrorModel() = default;

    // (sign, length): the row of the signed length sign * length.
    const double* lookup(int sign, int length) const override { return row(stateOf(sign * length)); }
    const double* lookupDuplex(int sign1, int length1, int sign2, int length2) const override {
        return duplexRow(stateOf(sign1 * length1), stateOf(sign2 * length2));
    }
    void applyObs(const std::vector<bq_t>& obs, double* lik) const override;
    void applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const override;
    bool save(FILE* f) const override;
    bool load(FILE* f, const char** why = nullptr) override;
    // Reuses the result of a vector equal to the one before it.
    void applyModel(double* data, int count) const override;

    // weights: dim values or null.
    void init(const double ins[2], const double del[2], int maxLen, const double* weights);
    double prior(int sign, int length) const { return prior_[stateOf(sign * length)]; }
    const double* priors() const { return prior_.get(); }
    double logPrior(int sign, int length) const { return logPrior_[stateOf(sign * length)]; }
    const double* logPriors() const { return logPrior_.get(); }
    // out[i] = prior[i] to the power k.
    virtual void priorPowers(int k, double* out) const;

    int stateOf(int length) const {
        int s = maxLen + length;
        return s < 0 ? 0 : (s >= dim ? dim - 1 : s);
    }
    const double* row(int state) const { return block_.get() + (size_t)state * dim; }
    const double* duplexRow(int s1, int s2) const {
        return block_.get() + (size_t)dim * dim + ((size_t)s1 * dim + s2) * dim;
    }

    int maxLen = 0;
    double seqInsRate = 0, seqInsExt = 0, seqDelRate = 0, seqDelExt = 0;
    double insRate = 0, insExt = 0, delRate = 0, delExt = 0;
    double logInsRate = 0, logInsExt = 0, logDelRate = 0, logDelExt = 0;
    std::vector<double> weights;  // empty: none

protected:
    AlignedDoubles block_;
    AlignedDoubles prior_;
    AlignedDoubles logPrior_;
};

// The amplification transition function: F(i, i) = 1 - r1/(1 - x1) -
// r2/(1 - x2); F(i, j) = r1 x1^(j-i-1) above the diagonal, r2 x2^(i-j-1)
// below it.
double indel_transition(int i, int j, double r1, double x1, double r2, double x2);

// The models of a trainable model by read flag and group size.
struct ErrorModelGroup {
    std::string name;
    std::vector<std::unique_ptr<ErrorModel>> models;
    std::vector<std::vector<const ErrorModel*>> modelTable;

    // One row of one model serves every group; three rows are indexed by
    // read flag (0 unpaired, 1 first, 2 second of pair) and column c serves
    // groups of c + 2 reads, falling back to lower columns over null entries.
    static const ErrorModel* getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable, int count,
                                           int readflag);
    const ErrorModel* getErrorModel(int count, int readflag) const {
        return getErrorModel(modelTable, count, readflag);
    }
    void clear();
    // The rows part of a model file. save stops at a failed record and
    // returns false; load throws InvalidArgument naming path and byte offset.
    bool save(FILE* f) const;
    void load(FILE* f, const char* path);
};

// Throws the model-file format error of path, naming what was wrong and the
// byte offset of f where it was found.
[[noreturn]] void throw_model_load_error(const char* path, FILE* f, const char* what);

// A model chosen per consensus position: inside a tandem repeat (by the
// window's repeat mask) the model of the repeat category, else the default.
// Borrows its models and mask; made per task, never shared.
class RepAwareErrorModel {
public:
    // The mask must be given exactly when rep_em is non-empty.
    void initContext(int64_t start, int64_t end, const std::vector<unsigned char>* mask);
    bool repeatCategory(int64_t pos, int& category) const;
    const ErrorModel* modelAt(int64_t pos) const;

    const double* lookup(int a, int b, int64_t pos) const {
        const ErrorModel* m = modelAt(pos);
        return m ? m->lookup(a, b) : nullptr;
    }
    const double* lookupAt(int a, int b, int64_t pos) const {
        return inWindow(pos) ? lookup(a, b, pos) : nullptr;
    }
    const double* lookupDuplexAt(int a1, int b1, int a2, int b2, int64_t pos) const;
    void applyObsAt(const std::vector<bq_t>& obs, int64_t pos, double* lik) const;
    void applyDuplexObsAt(const std::vector<DuplexBQ>& obs, int64_t pos, double* lik) const;
    void applyAllObsAt(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, int64_t pos,
                       double* lik) const;
    bool inWindow(int64_t pos) const { return pos >= start && pos < end; }

    const ErrorModel* defaultModel = nullptr;
    std::map<std::pair<int32_t, int32_t>, const ErrorModel*> rep_em;
    int64_t start = 0, end = 0;
    int32_t reserved = 0;
    int32_t dim = 0;
    const std::vector<unsigned char>* rep_mask = nullptr;
    int32_t repLo = 1, repHi = 85;
};

}  // namespace UMI_MODEL

#endif
