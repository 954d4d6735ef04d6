#ifndef ALGO_CNV_POSTERIORSUMMARY_H
#define ALGO_CNV_POSTERIORSUMMARY_H

#include <utility>
#include <vector>

namespace cnv {

// What the allelic models report of a chain's kept samples: the mode of a
// Gaussian kernel density, the narrowest window holding 1 - alpha of the
// samples, and the deciles. A NaN mode means "no information" (a segment
// without targets or sites).
struct PosteriorSummary {
    double values[12] = {};

    double mode() const { return values[0]; }
    double low() const { return values[1]; }
    double high() const { return values[2]; }
    // k = 1 .. 9: the (10 k)-th percentile.
    double decile(int k) const { return values[2 + k]; }
};

// Mean and sample variance (corrected two-pass); NaN for no values, a NaN
// variance for one.
std::pair<double, double> meanAndVariance(const std::vector<double>& x);

// Throws InvalidArgument for no samples or alpha outside (0, 1).
PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha);
// The Gaussian kernel density estimate of the samples at x, bandwidth h.
double kernelDensity(const std::vector<double>& samples, double x, double h);
// Entries 3 .. 11 from the samples; throws InvalidArgument for none.
void fillDeciles(PosteriorSummary& summary, const double* samples, int count);
void fillDeciles(PosteriorSummary& summary, const std::vector<double>& samples);
// The modes lie closer than t interval widths of either summary; a NaN mode
// is similar to everything.
bool isSimilarSummary(double t, const PosteriorSummary& a, const PosteriorSummary& b);
// Precision-weighted mode and interval (half widths taken as standard
// deviations); a NaN-mode side yields the other. The deciles are a's.
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

}  // namespace cnv

#endif
