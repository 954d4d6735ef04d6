#ifndef ALGO_UMI_UMIBRANCHTREEMODEL_H
#define ALGO_UMI_UMIBRANCHTREEMODEL_H

// Error models that treat the PCR amplification of a molecule as a
// branching tree: an error of an early cycle is carried by many reads of a
// group, a late one by few. mu[d] (d = 1, 2, ...) is the probability that one
// PCR error is carried by exactly d reads; where a group's reads disagree the
// model weighs sequencing errors of single reads against an inherited PCR
// error. The trainable big-data classes carry one such model each.
//
// Scratch lists are per thread (created on first use, freed at thread exit),
// so a fitted model is shared read-only by every consensus task.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiModel.h"

namespace UMI_MODEL {

class PCRAsBranchTreeBaseErrorModel : public BaseErrorModel {
public:
    PCRAsBranchTreeBaseErrorModel() { dim = 4; }

    const double* lookup(int base, int qual) const override { return seqModel->lookup(base, qual); }
    const double* lookupDuplex(int b1, int q1, int b2, int q2) const override {
        return seqModel->lookupDuplex(b1, q1, b2, q2);
    }
    // Two or more observations take the group formula, fewer the per-read
    // model.
    void applyObs(const std::vector<bq_t>& obs, double* lik) const override;
    // Two or more records become single observations of the consensus
    // quality of their strands, then the group formula.
    void applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const override;
    // Both lists, the duplex records converted, in one group formula.
    void applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, double* lik) const override;
    bool save(FILE* f) const override;
    bool load(FILE* f, const char** why = nullptr) override;
    // The amplification matrix of the per-read model (rate mu[1]).
    void applyModelOne(const double* in, double* out) const override { seqModel->applyModelOne(in, out); }
    void applyModel(double* data, int count) const override { seqModel->applyModel(data, count); }
    // The per-read model of rate errRate with the given duplex flag.
    void init(int minBaseQual, bool duplex, double errRate) override;
    // Builds the model from mu[1..count] (values[0] is mu[1]).
    void setMu(int minBaseQual, const double* values, int count);

    // mu[d] for d >= 1; mu[d] for d past the vector is its last value.
    double mu(int d) const { return mu_[(size_t)(d < (int)mu_.size() ? d : (int)mu_.size()) - 1]; }
    const std::vector<double>& muValues() const { return mu_; }
    double perr(int q) const { return qualErr[q < 99 ? q : 99]; }
    // The group formula of the base likelihoods, multiplied into lik.
    void groupLikelihood(const bq_t* obs, size_t n, double* lik) const;

    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> seqModel;
    uint8_t duplexAgreeQual[256][256];
    uint8_t duplexDisagreeQual[256][256];
    std::vector<double> logMu;
    std::vector<double> qualErr;
    // Per quality (as perr clamps it): 1 - perr, perr / 3 and
    // perr / 3 / (1 - perr), the terms of the group formula.
    std::vector<double> qualOk, qualMiss, qualOdds;

private:
    void applyList(const bq_t* obs, size_t n, double* lik) const;
    std::vector<double> mu_;
};

class PCRAsBranchTreeIndelErrorModel : public IndelErrorModel {
public:
    void applyObs(const std::vector<bq_t>& obs, double* lik) const override;
    // Only records whose strands agree take part in the group formula.
    void applyDuplexObs(const std::vector<DuplexBQ>& obs, double* lik) const override;
    void applyAllObs(const std::vector<bq_t>* obs, const std::vector<DuplexBQ>* dobs, double* lik) const override;
    bool save(FILE* f) const override;
    bool load(FILE* f, const char** why = nullptr) override;
    // lik[m] *= the probability that nReads reads all show no indel when the
    // true state is m.
    void applyNoIndelReads(int nReads, double* lik) const;
    // v: the deletion half (K - 1 rates, then the length ratio) and the
    // insertion half likewise; n = 2K, K >= 2.
    void setMu(int maxLen, const double* v, int n);

    // Entry of the row for r reads (clamped to K) at state offset j = shown
    // state - true state, clamped to the row.
    double tableAt(int r, int j) const;

    std::vector<double> params;
    double delRate1 = 0, insRate1 = 0, indelRate1 = 0;
    int K = 10;
    std::vector<std::vector<double>> table;
    std::vector<std::vector<double>> logTable;

private:
    void applyList(const bq_t* obs, size_t n, double* lik) const;
};

// n! / (c0! c1! c2! c3!): exact up to n = 20, from log factorials above.
double multinomial(int n, int c0, int c1, int c2, int c3);

// At most 8 members of a family of more than 8, the same members in every
// run: the fixed permutation rows up to 256 members, a seeded shuffle above.
// The result is the calling thread's vector, valid until its next call.
const std::vector<bq_t>& sample_family(const std::vector<bq_t>& obs);
const std::vector<DuplexBQ>& sample_family(const std::vector<DuplexBQ>& obs);

class UMIBaseErrorModelByBigData : public UMIBaseErrorModel {
public:
    explicit UMIBaseErrorModelByBigData(const UMIModelParam& param)
        : UMIBaseErrorModel(param, "UMIBaseErrorModelByBigData") {}
    bool empty() const override { return !model; }
    // Returns false and writes nothing without a fitted model.
    bool save(const char* path) const override;
    bool load(const char* path) override;
    const ErrorModel* getErrorModel(int, int) const override { return model.get(); }
    // Trained from per-locus counts, never from datums.
    ErrorModel* optimize(const std::vector<const Datum*>&, thread_coop*, double&) override { return nullptr; }
    void trainRepModels(thread_coop*) override {}

    std::unique_ptr<PCRAsBranchTreeBaseErrorModel> model;
    std::vector<double> mu;
    std::vector<double> factors;
};

class UMIIndelErrorModelByBigData : public UMIIndelErrorModel {
public:
    explicit UMIIndelErrorModelByBigData(const UMIModelParam& param)
        : UMIIndelErrorModel(param, "UMIIndelErrorModelByBigData") {}
    bool empty() const override { return !model; }
    bool save(const char* path) const override;
    bool load(const char* path) override;
    const ErrorModel* getErrorModel(int, int) const override { return model.get(); }
    // Trained from per-locus counts, never from datums.
    ErrorModel* optimize(const std::vector<const Datum*>&, thread_coop*, double&) override { return nullptr; }
    void trainRepModels(thread_coop*) override {}

    std::unique_ptr<PCRAsBranchTreeIndelErrorModel> model;
    std::vector<double> mu;
    std::vector<double> factors;
};

}  // namespace UMI_MODEL

#endif
