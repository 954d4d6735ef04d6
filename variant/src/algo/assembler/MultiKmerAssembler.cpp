#include "algo/assembler/MultiKmerAssembler.h"

#include <cmath>
#include <cstdio>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"

ERROR_FORMATS("kmer size list: smallest kmer size %d must be below the read length %g of the pruning model\n",
              "kmer_missing_rate %g must be a number above 1.1e-16\n",
              "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");

namespace {

// log10 P(X < c) for X binomial over n trials at 10^lp, summed from i = 0
// upwards; a single term for c <= 1.
double log10TailBelow(int n, int c, double lp)
{
    double s = log10_binomial_prob(n, 0, lp);
    for (int i = 1; i < c; ++i) s = log10_add(s, log10_binomial_prob(n, i, lp));
    return s;
}

}  // namespace

void MultiKmerAssembler::PruneParam::estimate(int kmerSize, int pruneFactor, PruneParam& param, int avgBQ, double af,
                                              double missingRate, double readLength)
{
    // Both searches below are unbounded; refuse what they cannot finish on.
    if (!(missingRate > 1.1e-16))
        throw InvalidArgument(format_error("kmer_missing_rate %g must be a number above 1.1e-16\n", missingRate));
    if (!(kmerSize < readLength))
        throw InvalidArgument(format_error(
            "kmer size list: smallest kmer size %d must be below the read length %g of the pruning model\n",
            kmerSize, readLength));

    param.af = af;
    param.missingRate = missingRate;
    param.log10MissingRate = std::log10(missingRate);
    param.avgBQ = avgBQ;
    param.log10BaseErrorRate = -avgBQ / 10.0;
    param.baseErrorRate = std::pow(10.0, -avgBQ / 10.0);

    const double lp = std::log10(af * (readLength - kmerSize) / readLength);
    param.minDepth = pruneFactor > 10 ? pruneFactor : 10;
    while (log10TailBelow(param.minDepth, pruneFactor, lp) >= param.log10MissingRate) param.minDepth += 5;

    param.zScore = 3.0;
    while (!(0.5 * std::erfc(-param.zScore / std::sqrt(2.0)) > 1.0 - missingRate)) param.zScore += 0.2;
}

double MultiKmerAssembler::log10MissProb(int depth, int readLen, int count, int k,
                                         const GRAPH::ReadSequenceList& list) const
{
    double lp = std::log10(std::pow(1.0 - pruneParam.baseErrorRate, k) * pruneParam.af);
    if (estimateMode != 2) lp += k < readLen ? std::log10((double)(readLen - k) / readLen) : -10.0;
    const double f = list.getBaseFraction((unsigned)k);
    const double n = (1.0 - f) * depth;
    if (count > n) return 0.0;
    return log10TailBelow((int)n, count, lp);
}

void MultiKmerAssembler::estimateByDepth(int avgReadLen)
{
    const double L = avgReadLen;
    const double af = pruneParam.af;
    while (0.6 * L > minKmerSize) {
        const int k = minKmerSize + 5;
        const double lp = std::log10((L - k) * af / L);
        if (log10TailBelow(dp, pruneFactor, lp) > pruneParam.log10MissingRate) return;
        minKmerSize = k;
    }

    const double x = (L - minKmerSize) * af / L;
    const double lambda = dp * x;
    int n = 0;
    if (lambda < 100) {
        // First i at which the Poisson CDF reaches missingRate, scaled by e^lambda.
        const double M = pruneParam.missingRate / std::exp(-lambda);
        if (M > 1) {
            double term = 1, sum = 1;
            for (int i = 1;; ++i) {
                term *= lambda / i;
                const double next = sum + term;
                // A sum that stops growing cannot reach M (a rate of 1 or more).
                if (next >= M || next == sum) {
                    n = i;
                    break;
                }
                sum = next;
            }
        }
    } else {
        n = (int)(lambda - pruneParam.zScore * std::sqrt((1 - x) * lambda));
    }
    if (n > maxPruneFactor) n = maxPruneFactor;
    if (n > pruneFactor) pruneFactor = n;
}

void MultiKmerAssembler::raiseKmerSize(int depth, int readLen, int kLimit, int& kmerSize, int pf,
                                       const GRAPH::ReadSequenceList& list) const
{
    if (depth < pf) return;
    while (kmerSize + 5 <= kLimit && log10MissProb(depth, readLen, pf, kmerSize + 5, list) <= pruneParam.log10MissingRate)
        kmerSize += 5;
}

void MultiKmerAssembler::estimateByReads(int depth, int avgReadLen, int kLimit, int& kmerSize, int& pf,
                                         const GRAPH::ReadSequenceList& list) const
{
    const int k = kmerSize;
    double lp = std::log10(std::pow(1.0 - pruneParam.baseErrorRate, k) * pruneParam.af);
    if (estimateMode != 2) lp += k < avgReadLen ? std::log10((double)(avgReadLen - k) / avgReadLen) : -10.0;
    const double f = list.getBaseFraction((unsigned)k);
    const int e = (int)(depth * (1.0 - f));

    int c = 1;
    double s = e > 0 ? log10_binomial_prob(e, 0, lp) : 0.0;
    if (e > 0 && s < pruneParam.log10MissingRate) {
        c = e;
        for (int i = 1; i <= e; ++i) {
            s = log10_add(s, log10_binomial_prob(e, i, lp));
            if (s >= pruneParam.log10MissingRate) {
                c = i;
                break;
            }
        }
    }
    if (c < pf) pf = c;
    raiseKmerSize(depth, avgReadLen, kLimit, kmerSize, pf, list);
}

void MultiKmerAssembler::printPruneTable(int firstDp, int lastDp, int startK, int lengthBound, int maxPf) const
{
    const GRAPH::ReadSequenceList empty(0, 0);
    fprintf(stderr, "Af %f AvgBQ %d MissingRate %f\n", pruneParam.af, pruneParam.avgBQ, pruneParam.missingRate);
    fprintf(stderr, "Dp");
    for (int pf = 1; pf <= maxPf; ++pf) fprintf(stderr, "\tPf=%d", pf);
    fprintf(stderr, "\tpf,K\n");
    for (int d = firstDp; d <= lastDp; ++d) {
        fprintf(stderr, "%d", d);
        for (int pf = 1; pf <= maxPf; ++pf) {
            int k = startK;
            raiseKmerSize(d, lengthBound, lengthBound, k, pf, empty);
            fprintf(stderr, "\t%d", k);
        }
        int k = startK, pf = maxPf;
        estimateByReads(d, lengthBound, lengthBound, k, pf, empty);
        fprintf(stderr, "\t%d,%d\n", pf, k);
    }
}

bool MultiKmerAssembler::runLocalAssemblyByTrace(const std::vector<ReadClip>&, const GRAPH::ReadSequenceList&,
                                                 const Haplotype&, AssemblyResultSet&)
{
    throw InvalidArgument(format_error("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!"));
}
