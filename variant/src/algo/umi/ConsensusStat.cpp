/*
 * Adds up consensus counters and prints them. operator+= folds one instance into another, so
 * partial instances can be summed in any order with the same integer totals. print() writes the
 * histograms to its stream and leaves the error rates to printRates(), which skips a consensus
 * without observations.
 */
#include "algo/umi/ConsensusStat.h"

ConsensusStat& ConsensusStat::operator+=(const ConsensusStat& o) {
    nobs += o.nobs;
    nsub += o.nsub;
    nins += o.nins;
    ndel += o.ndel;
    duplexNobs += o.duplexNobs;
    duplexNsub += o.duplexNsub;
    duplexNins += o.duplexNins;
    duplexNdel += o.duplexNdel;
    // operator[] starts a missing key at zero, so a size seen only in o is taken over; 3 groups of
    // one size here and 2 there become 5.
    for (const auto& kv : o.groupSizes) groupSizes[kv.first] += kv.second;
    for (const auto& kv : o.duplex) duplex[kv.first] += kv.second;
    for (int k = 0; k < 10; ++k) necc[k] += o.necc[k];
    steps += o.steps;
    batches += o.batches;
    batchSeconds += o.batchSeconds;
    stepSeconds += o.stepSeconds;
    return *this;
}

namespace {

void printRates(const char* heading, int64_t nobs, int64_t nsub, int64_t nins, int64_t ndel) {
    // nobs is the divisor of the rates below.
    if (!nobs) return;
    fprintf(stderr, "%s nobs %ld nsub %ld sub rate %g", heading, (long)nobs, (long)nsub, (double)nsub / nobs);
    if (nins || ndel)
        fprintf(stderr, " nins %ld ins rate %g ndel %ld del rate %g", (long)nins, (double)nins / nobs, (long)ndel,
                (double)ndel / nobs);
    fputc('\n', stderr);
}

} // namespace

void ConsensusStat::print(FILE* out) const {
    if (!groupSizes.empty()) {
        fputs("group size histogram:\n", out);
        for (const auto& kv : groupSizes) fprintf(out, "%d\t%ld\n", kv.first, (long)kv.second);
    }
    if (!duplex.empty()) {
        fputs("duplex stat:\n", out);
        for (const auto& kv : duplex) fprintf(out, "%d\t%ld\n", kv.first, (long)kv.second);
    }
    printRates("consensus stat:", nobs, nsub, nins, ndel);
    printRates("duplex consensus stat:", duplexNobs, duplexNsub, duplexNins, duplexNdel);
    // Busy seconds over wall seconds give the mean number of threads at work: 30 s of batches in
    // 10 s of steps print 3.00.
    if (batches && stepSeconds > 0)
        fprintf(stderr, "consensus batches: %ld in %ld steps, busy %.3f s in %.3f s of steps (%.2f threads)\n",
                (long)batches, (long)steps, batchSeconds, stepSeconds, batchSeconds / stepSeconds);
    int64_t corrected = 0;
    for (int64_t n : necc) corrected += n;
    if (!corrected) return;
    for (int k = 1; k <= 10; ++k)
        if (necc[k - 1]) fprintf(stderr, "necc[%d] = %ld\n", k, (long)necc[k - 1]);
}
