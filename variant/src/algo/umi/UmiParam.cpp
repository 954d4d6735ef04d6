/*
 * Turns the configured quality values into probabilities and derives error models from duplex
 * counts. prepare fills the probability fields and readies the training intervals, while
 * makeDuplexModels leaves the parameters unchanged and passes its results out through two
 * pointers.
 */
#include "algo/umi/UmiParam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "readdata/IntervalList.h"

// Qualities are on the Phred scale, so 30 becomes 0.001, and pre_error_keep is then 0.99925.
// Intervals are padded before merging because padding can make neighbours overlap; a second call
// would pad them again.
void UMIParam::prepare() {
    pre_error_prob = std::pow(10.0, -pre_umi_error_rate / 10.0);
    post_error_prob = std::pow(10.0, -post_umi_error_rate / 10.0);
    pre_error_keep = 1 - 0.75 * pre_error_prob;
    ins_error_prob = std::pow(10.0, -ins_error_qual / 10.0);
    del_error_prob = std::pow(10.0, -del_error_qual / 10.0);
    if (training_intervals) {
        training_intervals->pad(region_padding);
        training_intervals->merge();
    }
}

// Both results are cleared first, so null means no model was made. Bit 1 of the mode asks for the
// base model, bit 2 for the indel model.
void UMIParam::makeDuplexModels(const UMI_MODEL::DuplexCount& c, const UMI_MODEL::UMIBaseErrorModelByBigData* base,
                                const UMI_MODEL::UMIIndelErrorModelByBigData* indel,
                                std::unique_ptr<UMI_MODEL::UMIErrorModel>& duplexBase,
                                std::unique_ptr<UMI_MODEL::UMIErrorModel>& duplexIndel) const {
    duplexBase.reset();
    duplexIndel.reset();
    const int mode = model.err_model_mode;
    const int64_t nobs = c.nobs();
    // Sum over group sizes 2..17 of twice the share of the size times the
    // fitted rate of an error carried by that many reads.
    auto correction = [&](const std::vector<double>* rates) {
        double sum = 0;
        for (int i = 2; i <= 17; ++i) {
            const double w = (double)c.grpCnt(i - 2) / (double)nobs;
            // Sizes beyond the fitted list use its last rate.
            const double rate = rates && !rates->empty() ? (*rates)[(size_t)std::min(i, (int)rates->size() - 1)] : 0;
            if (debug && rates)
                fprintf(stderr, "grpCnt[%d] = %ld w %g err %g\n", i - 2, (long)c.grpCnt(i - 2), w, rate);
            sum += 2 * w * rate;
        }
        return rates ? sum : 0.0;
    };
    if ((mode & 1) && nobs > 0) {
        const std::vector<double>* u = base && base->model ? &base->model->muValues() : nullptr;
        const double b = correction(u);
        // With 20 substitutions in 10000 observations and a correction of 0.0004 the rate is
        // 0.0006. The floor keeps it positive when the correction exceeds the measurement.
        const double rate = std::max(0.5 * (double)c.nsub() / (double)nobs - b, 1e-9);
        fprintf(stderr, "duplex base cnt: nobs %ld nsub %ld err_rate %f correction -%f\n", (long)nobs, (long)c.nsub(),
                rate, b);
        duplexBase.reset(new UMI_MODEL::UMIBaseErrorModel(model, "UMIBaseErrorModel"));
        duplexBase->setSingleModel(&rate, 1);
    }
    // Needs the base model too, so mode 2 alone yields nothing; this also ensures nobs is above 0
    // for the division in correction.
    if ((mode & 2) && duplexBase && c.indelObs() >= 1) {
        const std::vector<double>* v = indel && indel->model ? &indel->model->params : nullptr;
        const double d = correction(v);
        const double n = (double)c.indelObs();
        const double rate = std::max(0.5 * 0.5 * (double)(c.nins() + c.ndel()) / n - d, 1e-9);
        fprintf(stderr, "duplex indel cnt: nobs %ld nins %ld %f ndel %ld %f err_rate %f correction -%f\n",
                (long)c.indelObs(), (long)c.nins(), c.nins() / n, (long)c.ndel(), c.ndel() / n, rate, d);
        // The measured rate only informs; the model keeps fixed small rates.
        const double params[4] = {1e-10, 0.25, 1e-10, 0.25};
        duplexIndel.reset(new UMI_MODEL::UMIIndelErrorModel(model, "UMIIndelErrorModel"));
        duplexIndel->setSingleModel(params, 4);
    }
}
