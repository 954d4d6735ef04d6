#ifndef ALGO_UMI_BRANCHTREEFIT_H
#define ALGO_UMI_BRANCHTREEFIT_H

// Fitting the PCR error rates of the branch-tree models to the per-site
// tallies of a training pass. At a clean site, the share of groups of k reads
// in which exactly i reads leave the major value grows with the number of
// places such an inherited error can sit (k - i + 1); a regression through
// the origin gives u[i], which a log-linear fit smooths and extends into the
// model's mu vector. Without usable sites the fixed fallback rates are
// installed, so a fit always leaves a model.

#include <vector>

namespace UMI_MODEL {

class LocusAlleleCount;
class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;

bool calc_mu_base(UMIBaseErrorModelByBigData* model, LocusAlleleCount* counts);
bool calc_mu_indel(UMIIndelErrorModelByBigData* model, LocusAlleleCount* counts);
// Smooths u[1..7] into mu; false with fewer than two usable rates.
bool create_mu_model(const double* u, std::vector<double>& mu, int debug);

}  // namespace UMI_MODEL

#endif
