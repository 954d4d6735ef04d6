#ifndef ALGO_CNV_MEDIAN_H
#define ALGO_CNV_MEDIAN_H

#include <vector>

namespace cnv {

// Robust statistics of the copy-number code; n is at least 1. The forms
// without inPlace work on a copy; with inPlace set, x ends up sorted.
double median(const double* x, int n);
double median(double* x, int n, bool inPlace);
double median(const std::vector<double>& v, int n);
// p in percent, interpolated between order statistics at p * (n + 1) / 100.
double percentile(double* x, int n, bool inPlace, double p);
double percentile(const std::vector<double>& v, int n, double p);
// The percentile of x, already sorted ascending.
double sortedPercentile(const double* x, int n, double p);
// The median and the percentile by selection: the same values without a
// full sort; x ends up in no particular order.
double selectMedian(double* x, int n);
double selectPercentile(double* x, int n, double p);

}  // namespace cnv

#endif
