/*
 * Turns the bases seen at sites where the sample is homozygous for the population's minor allele
 * into a contamination percentage with a 95% interval. Two text parsers supply the alleles, the
 * frequency and the genotype test, and ContaminationSiteModel turns a site's base groups into one
 * log-likelihood per grid bin. estimateContaminationCategory then takes the trimmed sites back out
 * of a category's fixed-point sum and passes the rest to contaminationInterval. The site model
 * keeps state between calls: startSite has to set the frequency before logLikelihoods or
 * populationFit is asked about a site. A larger bin index means a lower contamination level, so
 * index order and percent order run opposite ways.
 */
#include "algo/onco/ContaminationLikelihood.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: error in compute contanmination error bar",
              "%s: incomplete beta function failed for %lld mismatching and %lld matching bases: %s");

namespace {

// The grid of the finest precision taken: one million levels.
constexpr double kMaxGridSteps = 1e6;

}  // namespace

// Writes to locus only after every check has passed, so a false return leaves it as it was. Only
// the first frequency is read; the second allele's is taken as its complement.
bool parsePopulationAF(const char* info, const std::string& population, ContaminationLocus& locus) {
    if (!info || population.empty()) return false;
    const size_t len = population.size();
    const char* from = info;
    const char* brace = nullptr;
    for (;;) {
        const char* match = strstr(from, population.c_str());
        if (!match) return false;
        brace = strchr(match + len, '{');
        if (!brace) return false;
        // Exactly one character, the equals sign in well-formed text, may stand between the name
        // and its brace. A name found inside a longer key or elsewhere fails this, and the search
        // resumes after that brace.
        if (brace == match + len + 1) break;
        from = brace + 1;
    }
    const char* close = strchr(brace, '}');
    const char* comma = strchr(brace, ',');
    if (!close || !comma) return false;
    const char* eq = static_cast<const char*>(memchr(brace, '=', size_t(comma - brace)));
    if (!eq) return false;
    const char a1 = brace[1], a2 = comma[1];
    const double f1 = strtod(eq + 1, nullptr);
    // A frequency outside [0, 1] would make the likelihood of a base
    // negative and every bin a NaN.
    if (!(f1 >= 0 && f1 <= 1)) return false;
    // For {A=0.9,G=0.1}, f1 is 0.9, so A is major, G is minor and maf is 1 - 0.9 = 0.1. At exactly
    // 0.5 the first allele counts as the minor one. Either way maf ends up at most 0.5.
    if (f1 > 0.5) {
        locus.majorAllele = a1;
        locus.minorAllele = a2;
        locus.maf = 1 - f1;
    } else {
        locus.majorAllele = a2;
        locus.minorAllele = a1;
        locus.maf = f1;
    }
    return true;
}

bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex) {
    if (!format || !samples) return false;
    // The position of the first "GT" among the FORMAT keys.
    int gt = -1;
    // Counts colon-separated keys: in AD:GT the key GT is field 1, and the same index is then used
    // inside the sample's column.
    int field = 0;
    for (const char* p = format;; ++field) {
        const char* e = strchr(p, ':');
        const size_t n = e ? size_t(e - p) : strlen(p);
        if (n == 2 && p[0] == 'G' && p[1] == 'T') {
            gt = field;
            break;
        }
        if (!e) break;
        p = e + 1;
    }
    if (gt < 0) return false;
    if (sampleIndex < 0) sampleIndex = 0;
    const char* col = samples;
    for (int i = 0; i < sampleIndex; ++i) {
        col = strchr(col, '\t');
        if (!col) return false;
        ++col;
    }
    const char* colEnd = strchr(col, '\t');
    if (!colEnd) colEnd = col + strlen(col);
    const char* p = col;
    for (int i = 0; i < gt; ++i) {
        // The search is bounded by the column's end, so a sample with fewer fields than FORMAT
        // yields false instead of running on into the next sample's text.
        p = static_cast<const char*>(memchr(p, ':', size_t(colEnd - p)));
        if (!p) return false;
        ++p;
    }
    const char* e = static_cast<const char*>(memchr(p, ':', size_t(colEnd - p)));
    if (!e) e = colEnd;
    // The length test makes the match exact: a phased 1|1 or a longer 1/1/1 is not accepted.
    return e - p == 3 && p[0] == '1' && p[1] == '/' && p[2] == '1';
}

// ---------------------------------------------------------------------------

bool ContaminationGrid::validPrecision(double precision) {
    // An extremely small precision makes the quotient huge or infinite, which the upper limit
    // rejects; the constructor's conversion to int relies on this.
    return std::isfinite(precision) && precision > 0 && std::ceil(100 / precision) <= kMaxGridSteps;
}

// A precision of 1 gives 100 + 1 = 101 bins, spaced 100/101 percent apart, so the spacing is
// slightly finer than the precision asked for.
ContaminationGrid::ContaminationGrid(double precision) : n_(int(std::ceil(100 / precision)) + 1) {}

ContaminationFixed contaminationToFixed(double value) {
    // Scaling by a power of two is exact, and a whole number below 2^63
    // converts through 64 bits to the same value as through the library's
    // 128-bit conversion, at a fraction of its cost.
    const double x = std::nearbyint(value * 4294967296.0);
    // 9.2e18 lies just under 2^63 (about 9.223e18), so the 64-bit conversion cannot overflow. It
    // covers log-likelihoods down to roughly minus two billion; larger magnitudes take the 128-bit
    // path.
    if (std::fabs(x) < 9.2e18) return ContaminationFixed(int64_t(x));
    return ContaminationFixed(x);
}

// Rounding to a double's 53 bits happens here, once, after all additions and subtractions were
// done exactly.
double contaminationFromFixed(ContaminationFixed value) { return std::ldexp(double(value), -32); }

// The error table is kept as a pointer, not copied, so it must outlive the model. The slot table
// has 512 entries, one for each pair of allele flag and 8-bit quality.
ContaminationSiteModel::ContaminationSiteModel(const ContaminationGrid& grid, const double* errorProb)
    : n_(grid.size()), fractions_(size_t(grid.size())), errorProb_(errorProb), slot_(2 * 256, 0) {
    for (int k = 0; k < n_; ++k) fractions_[size_t(k)] = grid.fraction(k);
}

void ContaminationSiteModel::startSite(double maf) {
    maf_ = maf;
    // Resets just the slots the previous site filled, which avoids clearing all 512 per site. The
    // cached vectors depend on maf, so none may survive into the next site.
    for (int key : used_) slot_[size_t(key)] = 0;
    used_.clear();
    vectors_.clear();
}

// Builds the vector on first request and returns the cached one afterwards. major must be 0 or 1
// to stay inside the slot table. The returned pointer holds only until another new vector is made,
// because the resize may move the storage; that is why slots hold indexes and not pointers.
const double* ContaminationSiteModel::groupVector(int major, int qual) {
    const int key = major << 8 | qual;
    if (slot_[size_t(key)]) return vectors_.data() + size_t(slot_[size_t(key)] - 1) * size_t(n_);
    const size_t at = vectors_.size();
    vectors_.resize(at + size_t(n_));
    double* v = vectors_.data() + at;
    const double e = errorProb_[qual], maf = maf_;
    // The sample is homozygous for the minor allele; a contaminant's base is
    // either allele with the population's frequency.
    if (major) {
        // A major-allele base from the sample itself can only be a sequencing error, with chance e
        // / 3 for that particular base. With maf 0.1 and e 0.001, cont is about 0.8991 and own
        // about 0.00033, so at a fraction of 0.1 the base has probability of about 0.0902.
        const double cont = (1 - maf) * (1 - e) + maf * e / 3, own = e / 3;
        for (int k = 0; k < n_; ++k) {
            const double f = fractions_[size_t(k)];
            v[k] = std::log(f * cont + (1 - f) * own);
        }
    } else {
        const double cont = maf * (1 - e) + (1 - maf) * e / 3, own = 1 - e;
        for (int k = 0; k < n_; ++k) {
            const double f = fractions_[size_t(k)];
            v[k] = std::log(f * cont + (1 - f) * own);
        }
    }
    used_.push_back(key);
    slot_[size_t(key)] = int(at / size_t(n_)) + 1;
    return v;
}

void ContaminationSiteModel::logLikelihoods(const ContaminationBaseGroup* groups, size_t n, double* out) {
    std::fill(out, out + n_, 0.0);
    for (size_t g = 0; g < n; ++g) {
        const double* v = groupVector(groups[g].major, groups[g].qual);
        const double c = double(groups[g].count);
        // Each vector is used up before the next groupVector call can move it. The work grows with
        // the number of groups, not bases.
        for (int k = 0; k < n_; ++k) out[k] += c * v[k];
    }
}

double ContaminationSiteModel::populationFit(const ContaminationBaseGroup* groups, size_t n) const {
    double fit = 0;
    for (size_t g = 0; g < n; ++g) {
        const double e = errorProb_[groups[g].qual];
        fit += double(groups[g].count) * std::log(groups[g].major ? e + maf_ : e);
    }
    // The terms do not depend on the bin, so counting them once per bin is a multiplication.
    return fit * n_;
}

double contaminationMismatchProbability(int64_t mismatching, int64_t matching) {
    try {
        // ibetac is the complement of the regularized incomplete beta function. For 3 mismatching
        // and 0 matching bases it gives 1 - 0.5^4 = 0.9375; with no bases it gives 0.5.
        return boost::math::ibetac(double(mismatching) + 1, double(matching) + 1, 0.5);
    } catch (const std::exception& e) {
        throw RuntimeError(format_error(
            "%s: incomplete beta function failed for %lld mismatching and %lld matching bases: %s",
            "ContaminationAssessment", (long long)mismatching, (long long)matching, e.what()));
    }
}

// ---------------------------------------------------------------------------

size_t contaminationTrimCount(const std::vector<ContaminationSiteRef>& sorted, double trimFrac, double trimThresh) {
    // Compared in floating point: a fraction that is huge or not a number
    // must not become an integer.
    const double limit = double(sorted.size()) * trimFrac;
    // With 250 sites and a fraction of 0.01 the limit is 2.5, so at most 2 sites go; below 100
    // sites none do. The descending order lets the loop stop at the first site under the
    // threshold.
    size_t t = 0;
    while (t < sorted.size() && double(t + 1) <= limit && sorted[t].site->p >= trimThresh) ++t;
    return t;
}

void contaminationInterval(const std::vector<double>& L, const ContaminationGrid& grid, const std::string& stage,
                           ContaminationCategoryEstimate& out, FILE* debug) {
    const int n = grid.size();
    // Ties keep the lowest index, which is the highest contamination level.
    int m = 0;
    for (int k = 1; k < n; ++k)
        if (L[size_t(k)] > L[size_t(m)]) m = k;
    // L sums natural logarithms: the weights are powers of e.
    std::vector<double> P(size_t(n), 0.0);
    double total = 0;
    // Subtracting the maximum makes the largest weight exactly 1. Sums of many logarithms are so
    // negative that their plain exponentials could all underflow to zero and leave nothing to
    // divide by.
    for (int k = 0; k < n; ++k) total += P[size_t(k)] = std::exp(L[size_t(k)] - L[size_t(m)]);
    for (double& x : P) x /= total;
    if (debug) {
        fprintf(debug, "total=%3.6f maxIndex=%lu normalized bins:\n", total, (unsigned long)m);
        for (double x : P) fprintf(debug, "%3.6f\t", x);
        fputc('\n', debug);
    }
    out.maxIndex = m;
    out.contamination = grid.percent(m);
    int lo = m, hi = m;
    double W = P[size_t(m)];
    // One bin already holds the mass, so the interval is given the width of one grid step: from
    // bin m up to the next higher level, or from bin 1 to bin 0 when m is 0.
    if (W >= 0.95) {
        out.low = m > 0 ? grid.percent(m) : grid.percent(1);
        out.high = m > 0 ? grid.percent(m - 1) : grid.percent(0);
        return;
    }
    // Written so that a mass that is not a number runs out of bins too.
    while (!(W >= 0.95)) {
        // Grows the interval one bin at a time, on the side whose edge bin already inside weighs
        // more, ties going to the lower index. With weights 0.1, 0.6, 0.27, 0.03 and m = 1, bin 0
        // brings the mass to 0.7 and bin 2 to 0.97. On that four-bin grid the result is 75
        // percent, from 50 to 100.
        if (lo == 0) {
            if (hi + 1 >= n) throw RuntimeError(format_error("%s: error in compute contanmination error bar", stage.c_str()));
            W += P[size_t(++hi)];
        } else if (hi == n - 1) {
            W += P[size_t(--lo)];
        } else if (P[size_t(lo)] >= P[size_t(hi)]) {
            W += P[size_t(--lo)];
        } else {
            W += P[size_t(++hi)];
        }
    }
    // The highest index is the lowest percentage, hence the crossed assignment.
    out.low = grid.percent(hi);
    out.high = grid.percent(lo);
}

ContaminationCategoryEstimate estimateContaminationCategory(const std::string& category,
                                                            std::vector<ContaminationSiteRef> sites,
                                                            std::vector<ContaminationFixed> sums,
                                                            const ContaminationGrid& grid,
                                                            const ContaminationEstimateOptions& options,
                                                            ContaminationSiteModel& model, const std::string& stage,
                                                            FILE* debug) {
    ContaminationCategoryEstimate out;
    char buf[512];
    // Both early returns leave reported false and put the reason in warning.
    if (sites.empty()) {
        snprintf(buf, sizeof buf, "no valid sites for category %s", category.c_str());
        out.warning = buf;
        return out;
    }
    // 64 bits: a whole genome's bases would wrap a 32-bit count.
    int64_t bases = 0;
    // Bases counted in other do not help a category reach the minimum.
    for (const ContaminationSiteRef& r : sites) bases += r.site->matching + r.site->mismatching;
    if (bases < options.minBaseCount) {
        snprintf(buf, sizeof buf, "cnt of total valid bases (%lld) is smaller than %d for category %s",
                 (long long)bases, options.minBaseCount, category.c_str());
        out.warning = buf;
        return out;
    }
    if (debug) {
        fputs("site_results:\n", debug);
        for (const ContaminationSiteRef& r : sites)
            fprintf(debug, "{site=%s:%u, basesMatching=%lld, basesMismatching=%lld, p=%1.13f}\n", r.site->contig,
                    r.site->position + 1, (long long)r.site->matching, (long long)r.site->mismatching, r.site->p);
    }
    // Stability keeps sites of equal p in the order they came in, so which of them falls under the
    // trim limit is well defined. The vector is this function's own copy, so the caller's order is
    // untouched.
    std::stable_sort(sites.begin(), sites.end(),
                     [](const ContaminationSiteRef& a, const ContaminationSiteRef& b) { return a.site->p > b.site->p; });
    const size_t t = contaminationTrimCount(sites, options.trimFrac, options.trimThresh);
    const int n = grid.size();
    // An empty sums counts as zero in every bin; otherwise it needs one entry per bin.
    if (sums.empty()) sums.assign(size_t(n), 0);
    std::vector<double> v(static_cast<size_t>(n));
    for (size_t i = 0; i < t; ++i) {
        const ContaminationSite& s = *sites[i].site;
        if (debug) {
            const double total = double(s.matching + s.mismatching);
            fprintf(debug,
                    "Trimming ContaminationData{site=%s:%u, basesMatching=%lld, basesMismatching=%lld, "
                    "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                    s.contig, s.position + 1, (long long)s.matching, (long long)s.mismatching,
                    total > 0 ? double(s.mismatching) / total : 0.0, s.p, options.trimThresh, s.p);
        }
        // The same model, groups and order as the engine used: the same
        // fixed-point values come out and go back.
        model.startSite(s.maf);
        model.logLikelihoods(sites[i].groups, s.groupCount, v.data());
        // Integer subtraction cancels the site's earlier contribution completely, where doubles
        // would leave rounding residue. That holds only while this conversion matches the one used
        // when adding.
        for (int k = 0; k < n; ++k) sums[size_t(k)] -= contaminationToFixed(v[size_t(k)]);
    }
    if (debug)
        for (size_t i = t; i < sites.size(); ++i) {
            const ContaminationSite& s = *sites[i].site;
            fprintf(debug, "accumulate {site=%s:%u, basesMatching=%lld, basesMismatching=%lld, p=%1.13f}\n", s.contig,
                    s.position + 1, (long long)s.matching, (long long)s.mismatching, s.p);
        }
    // v served as scratch for the trimmed sites and now carries the category's remaining sum.
    for (int k = 0; k < n; ++k) v[size_t(k)] = contaminationFromFixed(sums[size_t(k)]);
    // May throw, in which case no estimate is returned at all.
    contaminationInterval(v, grid, stage, out, debug);
    out.reported = true;
    out.sites = int64_t(sites.size() - t);
    out.trimmed = int64_t(t);
    return out;
}

std::string contaminationTableLine(const std::string& category, const std::string& population,
                                   const ContaminationCategoryEstimate& e) {
    char buf[256];
    snprintf(buf, sizeof buf, "\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%lld\n", e.contamination, e.high - e.low, e.low, e.high,
             (long long)e.sites);
    // The names are joined outside the fixed buffer, so their length is not limited by it. A level
    // of 75 with bounds 50 and 100 over 12 sites ends in 75.000, 50.000, 50.000, 100.000 and 12,
    // the second number being the width.
    return category + "\t" + population + "\tn/a" + buf;
}
