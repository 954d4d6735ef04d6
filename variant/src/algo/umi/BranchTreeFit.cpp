/*
 * Turns the split tallies of a training pass into the PCR error rates that the base and indel
 * models use. calc_mu_base and calc_mu_indel gather usable sites into a Fit, whose search tries
 * threshold pairs in turn: estimate fills u from the sites that pass, and produce turns u into mu
 * or reports failure so that the next pair is tried. If the whole search fails, the base fit
 * repeats it without the quality check, and fallback then builds mu from the u that the last
 * attempt left behind.
 */
#include "algo/umi/BranchTreeFit.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "base/Logger.h"
#include "base/TimerStats.h"

namespace UMI_MODEL {

namespace {

// Tried from strict to loose with kPx innermost, so the first pair that yields rates wins; a
// search makes at most 4 x 5 = 20 attempts.
constexpr int64_t kNx[] = {200, 150, 100, 50};
constexpr double kPx[] = {0.99, 0.98, 0.97, 0.96, 0.95};
// A group size enters the regression only with more than this many groups summed over the chosen
// sites; exactly 100000 is not enough.
constexpr int64_t kMinGroups = 100000;

// A setting that changes the models: logged the first time it is seen set.
const char* setting(const char* name, std::atomic<bool>* logged) {
    const char* v = getenv(name);
    // exchange returns the old flag, so of several threads that find the variable set just one
    // logs it. With a null flag each call logs, which is why envLong is called only from static
    // initialisers.
    if (v && (!logged || !logged->exchange(true))) Logger("UMI").info("environment switch %s=%s", name, v);
    return v;
}

long envLong(const char* name, long fallback) {
    const char* v = setting(name, nullptr);
    return v ? strtol(v, nullptr, 10) : fallback;
}

double envDouble(const char* name, double fallback, std::atomic<bool>& logged) {
    const char* v = setting(name, &logged);
    return v ? strtod(v, nullptr) : fallback;
}

// Bounds that estimate enforces on the ratio u[1] / u[2].
struct PcrCycles {
    long lb, ub;
};

// Read once per process and per fit kind; static initialisation is guarded.
const PcrCycles& baseCycles() {
    static const PcrCycles c{envLong("pcr_cycle_lb", 5), envLong("pcr_cycle_ub", 50)};
    return c;
}
const PcrCycles& indelCycles() {
    static const PcrCycles c{envLong("pcr_cycle_lb", 5), envLong("pcr_cycle_ub", 50)};
    return c;
}

// One site's groups per size k = 2..8 and the split entries of each block.
struct Site {
    // Points into the caller's counts, which must stay alive and unmoved while a Fit uses the
    // site.
    const AlleleCount* a;
    int64_t groups(int k, bool base) const { return base ? a->baseGroups(k) : a->indelGroups(k); }
    // j comes from split_index(k, i). collectSites lets in only sites whose split vector has its
    // full length, which keeps this lookup in range.
    int64_t count(int j, bool base) const { return base ? a->baseSplit[(size_t)j].first : a->indelSplit[(size_t)j]; }
    int64_t qual(int j, bool base) const { return base ? a->baseSplit[(size_t)j].second : 0; }
};

struct Point {
    double x, r, y;
    bool hasY;
};

class Fit {
public:
    // factors and cycles are kept as references and must outlive the Fit.
    Fit(bool base, int debug, const std::vector<double>& factors, const PcrCycles& cycles)
        : base_(base), debug_(debug), factors_(factors), cycles_(cycles) {}

    std::vector<Site> sites;
    // Rates u[1] to u[7]; entry 0 stays unused. They survive a failed search because fallback
    // reads them.
    double u[8] = {};

    // The threshold search; true when some (Nx, px) gave mu.
    bool search(std::vector<double>& mu, bool bypass) {
        const char* who = base_ ? "calc_mu_base" : "calc_mu_indel";
        for (int64_t nx : kNx) {
            for (double px : kPx) {
                if (debug_) fprintf(stderr, "%s: Nx_thresh = %ld, px_thresh = %f\n", who, (long)nx, px);
                // estimate leaves u[i] untouched when too few sizes have data, so a rate from the
                // previous thresholds would otherwise survive.
                for (double& v : u) v = 0;
                estimate(nx, px, bypass);
                if (produce(mu)) {
                    if (debug_ && !(nx == kNx[0] && px == kPx[0]))
                        fprintf(stderr, "px_thresh = %f Nx_thresh = %d\n", px, (int)nx);
                    return true;
                }
            }
        }
        return false;
    }

    // The last u values when no threshold pair gave mu.
    void fallback(std::vector<double>& mu) const {
        double u1 = u[1];
        // Written as !(u1 > 0) so that a NaN is replaced too, not just zero and negative rates.
        if (!(u1 > 0) || !std::isfinite(u1)) u1 = 1e-4;
        // A rate that is not a number counts as none.
        const double u2 = std::isfinite(u[2]) ? u[2] : 0;
        mu.clear();
        mu.push_back(u1);
        // With u1 = 1e-4 and no u2, mu is 1e-4, 1e-4, 1e-5 down to 1e-9; with u2 = 2e-5 it is
        // 1e-4, 2e-5, 2e-6 down to 2e-9.
        if (u2 <= 0)
            for (int j = 0; j <= 5; ++j) mu.push_back(u1 * ipow(0.1, j));
        else
            for (int j = 0; j <= 4; ++j) mu.push_back(u2 * ipow(0.1, j));
    }

private:
    void estimate(int64_t nx, double px, bool bypass) {
        // Which sites take part does not depend on i: one pass for all steps.
        int64_t NN[9] = {}, MM[8][9] = {}, SS[8][9] = {};
        for (const Site& s : sites) {
            const int64_t n2 = s.groups(2, base_);
            // A site needs more than nx pairs, nearly all of them unsplit. For n2 = 201 and px =
            // 0.99 the bound is nearbyint(198.99) = 199, so at most two split pairs are tolerated.
            if (n2 <= nx || (double)s.count(split_index(2, 0), base_) < std::nearbyint((double)n2 * px)) continue;
            for (int k = 2; k <= 8; ++k) {
                NN[k] += s.groups(k, base_);
                for (int i = 1; i <= 7 && i <= k; ++i) {
                    MM[i][k] += s.count(split_index(k, i), base_);
                    SS[i][k] += s.qual(split_index(k, i), base_);
                }
            }
        }
        for (int i = 1; i <= 7; ++i) {
            int64_t N[9] = {}, M[9] = {}, S[9] = {};
            // No more than k reads of a group of k can leave the major value, so row i starts at k
            // = i.
            for (int k = i < 2 ? 2 : i; k <= 8; ++k) {
                N[k] = NN[k];
                M[k] = MM[i][k];
                S[k] = SS[i][k];
            }
            int sizes = 0;
            for (int k = 2; k <= 8; ++k) sizes += N[k] > kMinGroups;
            std::vector<Point> pts;
            bool ended = false;
            for (int k = 2; k <= 8; ++k) {
                if (N[k] <= kMinGroups) continue;
                const double r0 = (double)M[k] / (double)N[k];
                const bool hasY = base_ && M[k] > 0;
                // S / (k * M) is the mean quality per read, and dividing by 20 rather than 10
                // gives the square root of the error probability: a mean of 40 gives y = 0.01 and
                // y * y = 1e-4.
                const double y = hasY ? std::pow(10.0, -((double)S[k] / ((double)k * (double)M[k])) / 20) : 0.0;
                if (debug_) {
                    if (base_)
                        fprintf(stderr, "u%d: %d %ld %ld %g %g\n", i, k, (long)N[k], (long)M[k], r0, hasY ? y : NAN);
                    else
                        fprintf(stderr, "u%d: %d %ld %ld %g\n", i, k, (long)N[k], (long)M[k], r0);
                }
                if (sizes < 2 || ended) continue;
                const double x = (double)(k - i + 1);
                double r = r0;
                if (base_ && i == 1) {
                    // For i = 1, x equals k. With k = 3 and y = 0.01 this adds 3 * 2 * 1e-4 = 6e-4
                    // to the share.
                    r += x * (x - 1) * y * y;
                    // u[1] becomes slope minus mean y, so a point with r / x <= y would push it to
                    // zero or below. Such points are skipped before the first kept one, but after
                    // it they end the run.
                    if (!bypass && r / x <= y) {
                        ended = !pts.empty();
                        continue;
                    }
                }
                pts.push_back(Point{x, r, y, hasY});
                ended = pts.size() == 3;
            }
            if (sizes < 2) continue;
            // Enough sizes had data but the quality check left fewer than two points; produce then
            // clears u, so no half-filled rates are used.
            if (i == 1 && pts.size() < 2) {
                giveUp_ = true;
                return;
            }
            // The smallest size is left out of the regression, except when i = 1 has just two
            // points and needs both. Shares 2e-4, 3e-4 and 4e-4 at x = 2, 3, 4 leave the last two:
            // (9e-4 + 16e-4) / 25 = 1e-4.
            size_t from = (i == 1 && pts.size() == 2) ? 0 : 1;
            double sxr = 0, sxx = 0, sy = 0, syy = 0;
            int ny = 0;
            for (size_t p = from; p < pts.size(); ++p) {
                sxr += pts[p].x * pts[p].r;
                sxx += pts[p].x * pts[p].x;
                // A size without any such group has no quality to average.
                if (pts[p].hasY) {
                    sy += pts[p].y;
                    syy += pts[p].y * pts[p].y;
                    ++ny;
                }
            }
            const double slope = sxx > 0 ? sxr / sxx : 0;
            const double e = ny ? sy / ny : 0, e2 = ny ? syy / ny : 0;
            double chi2 = 0;
            // Printed for debugging only; chi2 does not influence which thresholds are accepted.
            for (size_t p = from; p < pts.size(); ++p) chi2 += (pts[p].r - slope * pts[p].x) * (pts[p].r - slope * pts[p].x);
            const int used = (int)(pts.size() - from);
            if (debug_) {
                if (base_)
                    fprintf(stderr, "u%d = %gn + %g, chi2 = %g, e = %g, N = %d\n", i, slope, 0.0, chi2, e, used);
                else
                    fprintf(stderr, "u%d = %gn + %g, chi2 = %g, N = %d\n", i, slope, 0.0, chi2, used);
            }
            if (!base_)
                u[i] = slope;
            else if (i == 1)
                u[1] = slope - e;
            else if (i == 2)
                u[2] = slope - e2 / 3;
            else
                u[i] = slope;
        }
        // Keeps the rates falling from u[2] to u[3], which create_mu_model needs in order to read
        // past u[2].
        if (u[3] > 0 && u[2] <= 1.5 * u[3]) u[2] = 1.5 * u[3];
        const double ratio = u[1] / u[2];
        const double lb = (double)cycles_.lb, ub = (double)cycles_.ub;
        // With the default bounds 5 and 50, a ratio above 49 sets u[1] to 50 * u[2] and one below
        // 4 to 5 * u[2]; a ratio of 9 scales u[1] by 1.1. If both rates are 0 the ratio is NaN,
        // the last branch makes u[1] NaN, and the attempt fails.
        if (ratio > ub - 1)
            u[1] = ub * u[2];
        else if (ratio < lb - 1)
            u[1] = lb * u[2];
        else
            u[1] = u[1] * (1 + 1 / (ratio + 1));
    }

    bool produce(std::vector<double>& mu) {
        // The flag is cleared here so that the next threshold pair starts afresh.
        const bool gaveUp = giveUp_;
        giveUp_ = false;
        if (gaveUp) {
            for (double& v : u) v = 0;
        }
        // Given factors replace the log-linear model: the vector has their length and depends on
        // u[1] alone.
        if (!factors_.empty()) {
            mu.assign(factors_.size(), 0);
            for (size_t j = 0; j < factors_.size(); ++j) mu[j] = u[1] * factors_[j];
        } else if (!create_mu_model(u, mu, debug_)) {
            return false;
        }
        // A rate that is not a finite number would give every consensus
        // quality of the model as not a number.
        for (double v : mu)
            if (!std::isfinite(v)) {
                mu.clear();
                return false;
            }
        return true;
    }

    bool base_;
    int debug_;
    const std::vector<double>& factors_;
    const PcrCycles& cycles_;
    bool giveUp_ = false;
};

template <class F>
void collectSites(LocusAlleleCount& counts, bool base, std::vector<Site>& out, F&& indelTotals) {
    static TimerStats* timer = TimerStats::lookup("LocusAlleleCount::collect");
    ScopedTimer t(timer);
    for (const auto& kv : counts.intervals()) {
        for (const AlleleCount& a : kv.second) {
            if (base ? a.baseSplit.size() != (size_t)kSplitEntries : a.indelSplit.size() != (size_t)kSplitEntries)
                continue;
            if (!base && a.majorIndel != 2) continue;
            // Called for accepted sites only, so the indel totals cover exactly the sites that the
            // fit sees.
            if (!base) indelTotals(a);
            out.push_back(Site{&a});
        }
    }
}

} // namespace

bool create_mu_model(const double* u, std::vector<double>& mu, int debug) {
    static std::atomic<bool> loggedCutoff{false}, loggedMuCutoff{false};
    const double cutoff = envDouble("mu_model_cutoff", 1e-5, loggedCutoff);
    const double muCutoff = envDouble("mu_cutoff", 1e-20, loggedMuCutoff);
    int taken = 1;
    if (debug) fprintf(stderr, "mu %d %g\n", 1, u[1]);
    // Stops at the first rate that does not fall; a NaN compares false and stops it as well.
    for (int n = 2; n <= 7 && u[n] < u[n - 1]; ++n) {
        taken = n;
        if (debug) fprintf(stderr, "mu %d %g\n", n, u[n]);
    }
    double y[8] = {};
    int c = 0;
    for (int n = 2; n <= taken && u[n] > 0; ++n) {
        y[n] = std::log(u[n]);
        ++c;
    }
    // Picks the fit range s..last, always at least two points, so sxx below is not zero. Two rates
    // (u[2], u[3]) give 2..3; from four on, u[2] is left out, and u[6] and u[7] join only when
    // they reach the cutoff.
    int s, last;
    if (c <= 1) {
        if (debug) fprintf(stderr, "create_mu_model failed for lack of data\n");
        return false;
    } else if (c <= 3) {
        s = 2;
        last = c + 1;
    } else if (c == 4) {
        s = 3;
        last = 5;
    } else if (c == 5) {
        s = 3;
        last = u[6] >= cutoff ? 6 : 5;
    } else {
        s = 3;
        last = u[7] >= cutoff ? 7 : (u[6] >= cutoff ? 6 : 5);
    }
    const int count = last - s + 1;
    double mx = 0;
    for (int n = s; n <= last; ++n) mx += n;
    mx /= count;
    double sxy = 0, sxx = 0, sy = 0, sx = 0;
    for (int n = s; n <= last; ++n) {
        sxy += (n - mx) * y[n];
        sxx += (n - mx) * (n - mx);
        sy += y[n];
        sx += n;
    }
    const double b = sxy / sxx;
    const double a = (sy - b * sx) / count;
    double chi2 = 0;
    for (int n = s; n <= last; ++n) chi2 += (y[n] - a - b * n) * (y[n] - a - b * n);
    if (debug) {
        fprintf(stderr, "log(mu_n) = %gn + %g, chi2 = %g, N = %d\n", b, a, chi2, count);
        fprintf(stderr, "mu_n = %gexp(%gn)\n", std::exp(a), b);
    }
    const int t = last + 1;
    mu.clear();
    for (int n = 1; n <= 63; ++n) {
        // With u[2] = 1e-4 and u[3] = 1e-5 the slope is ln 0.1, so n = 4 is modelled as 1e-6.
        const double modelled = std::exp(a) * std::exp(b * n);
        bool raw;
        if (n <= s + 1)
            raw = n == 1 || u[n] < u[n - 1];
        else if (n < t)
            raw = u[n] >= cutoff && u[n] < u[n - 1];
        else
            raw = false;
        if (raw) {
            mu.push_back(u[n]);
            continue;
        }
        // The fitted rates fall with n, so the first one below the cutoff ends the vector without
        // leaving a gap.
        if (modelled < muCutoff) break;
        if (debug && n < 8 && u[n] > 0)
            fprintf(stderr, "mu_%d: %g --> %g, delta %g(%.1f%%)\n", n, u[n], modelled, modelled - u[n],
                    100 * (modelled - u[n]) / u[n]);
        mu.push_back(modelled);
    }
    if (debug) {
        fprintf(stderr, "modeled mu:\n");
        for (size_t i = 0; i < mu.size(); ++i) fprintf(stderr, "mu[%zu] = %g\n", i + 1, mu[i]);
    }
    return true;
}

bool calc_mu_base(UMIBaseErrorModelByBigData* model, LocusAlleleCount* counts) {
    const int debug = model->param.debug;
    Fit fit(true, debug, model->factors, baseCycles());
    if (counts) collectSites(*counts, true, fit.sites, [](const AlleleCount&) {});
    std::vector<double> mu;
    // The second search drops the r / x <= y test, so fallback is reached only when the thresholds
    // fail both ways.
    if (!fit.search(mu, false)) {
        if (debug) fprintf(stderr, "try calc_mu_base by bypassing the bq check\n");
        if (!fit.search(mu, true)) fit.fallback(mu);
    }
    model->mu = mu;
    model->model.reset(new PCRAsBranchTreeBaseErrorModel());
    model->model->setMu(0, mu.data(), (int)mu.size());
    return true;
}

bool calc_mu_indel(UMIIndelErrorModelByBigData* model, LocusAlleleCount* counts) {
    const int debug = model->param.debug;
    Fit fit(false, debug, model->factors, indelCycles());
    int64_t nObs = 0, nDel = 0, nIns = 0;
    if (counts)
        collectSites(*counts, false, fit.sites, [&](const AlleleCount& a) {
            nObs += a.indelObs;
            nDel += a.delObs;
            nIns += a.insObs;
        });
    const int64_t nIndel = nDel + nIns;
    const double rate = nObs ? (double)nIndel / (double)nObs : 0;
    const double fracDel = nIndel ? (double)nDel / (double)nIndel : 0;
    const double fracIns = nIndel ? (double)nIns / (double)nIndel : 0;
    fprintf(stderr, "total nObs %ld nIndel %ld %f nDel %ld %f nIns %ld %f\n", (long)nObs, (long)nIndel, rate,
            (long)nDel, fracDel, (long)nIns, fracIns);
    std::vector<double> mu;
    if (!fit.search(mu, false)) fit.fallback(mu);
    model->mu = mu;
    const size_t m = mu.size();
    // Two blocks of m + 1 values, deletions then insertions, each closed by 0.1. For m = 7 the
    // deletion rates are v[0..6], the insertion rates v[8..14], and v[7] and v[15] hold 0.1.
    std::vector<double> v(2 * (m + 1));
    for (size_t j = 0; j < m; ++j) {
        v[j] = fracDel * mu[j] / 1.1111111111111112;
        v[m + 1 + j] = fracIns * mu[j] / 1.1111111111111112;
    }
    v[m] = v[2 * m + 1] = 0.1;
    model->model.reset(new PCRAsBranchTreeIndelErrorModel());
    model->model->setMu(model->param.indel_err_cutoff, v.data(), (int)v.size());
    return true;
}

}  // namespace UMI_MODEL
