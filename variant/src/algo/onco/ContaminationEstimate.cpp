/*
 * Estimates how much of a sample's sequence comes from other people, from ref, alt and other-alt
 * read counts at population sites of known allele frequency. Records are cut per contig into
 * segments of similar allele fraction, and fit then alternates between fitting a minor allele
 * fraction per segment and one contamination shared by the segments. computeContamination uses
 * that fitted model to pick homozygous sites, looks them up in a second, measured object and
 * counts the reads there that the genotype does not explain. The segments, the fractions and the
 * current contamination are shared state, so fit has to run before sites are selected. Likelihoods
 * are kept as natural logarithms throughout, and repeated sites are evaluated once through a
 * table.
 */
#include "algo/onco/ContaminationEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/BrentOptimizer.h"
#include "base/MathUtils.h"

namespace {

constexpr double kLn10 = 2.302585092994046;

// The depth includes the other-alt bases, so ref and alt fractions can add up to less than 1. A
// depth of 0 gives not-a-number, which fails the range comparisons made on the result.
double altFraction(const ContaminationPileupRecord& r) { return double(r.alt_count) / r.depth; }

// ln(p^k (1 - p)^(n - k)) with 0^0 = 1, so that an error rate of 0 or a
// fraction of 1 gives the binomial's limits rather than not-a-number.
inline double lnPower(int n, int k, double p) {
    double v = 0;
    if (k > 0) v += k * std::log(p);
    if (n > k) v += (n - k) * std::log(1 - p);
    return v;
}

// exp(x - hi) without the calls whose value is known: the largest term's
// exp(0) = 1, and 0 below -746, where exp is less than half the least
// subnormal.
inline double expFrom(double x, double hi) {
    if (x == hi) return 1.0;
    const double d = x - hi;
    return d < -746 ? 0.0 : std::exp(d);
}

// Factoring out the largest term keeps very small likelihoods from underflowing: for -1000, -1000,
// -2000, -2000 the result is -1000 + ln 2, about -999.31, where exp(-1000) itself would be 0. If
// every term is minus infinity it is returned as it is, since subtracting it from itself would
// give not-a-number.
inline double lnSumExp4(const double t[4]) {
    const double hi = std::max(std::max(t[0], t[1]), std::max(t[2], t[3]));
    if (!(hi > -std::numeric_limits<double>::infinity())) return hi;
    return hi + std::log(expFrom(t[0], hi) + expFrom(t[1], hi) + expFrom(t[2], hi) + expFrom(t[3], hi));
}

// lnPower from the logarithms of p and 1 - p.
inline double lnPowerFrom(int n, int k, double lnP, double lnQ) {
    double v = 0;
    if (k > 0) v += k * lnP;
    if (n > k) v += (n - k) * lnQ;
    return v;
}

}  // namespace

// Recomputes every record's depth, then keeps those strictly between a median-based lower and a
// mean-based upper bound. Both averages are taken over the depths above minDepth. With depths 10,
// 20, 30 and 100, minDepth 5, medianFactor 0.5 and meanFactor 2, the median 25 gives 12.5 and the
// mean 40 gives 80, so 20 and 30 stay.
void filterContaminationRecordsByDepth(std::vector<ContaminationPileupRecord>& records, int minDepth,
                                       double meanFactor, double medianFactor) {
    std::vector<int32_t> depths;
    double sum = 0;
    for (ContaminationPileupRecord& r : records) {
        r.depth = r.ref_count + r.alt_count + r.other_alt_count;
        if (r.depth > minDepth) {
            depths.push_back(r.depth);
            sum += r.depth;
        }
    }
    // With no depth above the minimum there is no median or mean to form, and no record could pass
    // the lower bound either.
    if (depths.empty()) {
        records.clear();
        return;
    }
    std::sort(depths.begin(), depths.end());
    const size_t k = depths.size();
    const double median = k % 2 ? depths[k / 2] : (double(depths[k / 2 - 1]) + depths[k / 2]) / 2;
    const double lower = std::max(medianFactor * median, double(minDepth));
    const double upper = meanFactor * (sum / k);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const ContaminationPileupRecord& r) { return !(r.depth > lower && r.depth < upper); }),
                  records.end());
}

// ---------------------------------------------------------------------------

ContaminationSegmentation::ContaminationSegmentation() {
    seed = 1216;
    maxDimension = 100;
    windowSize = 50;
    maxChangepoints = 10;
    penaltyLinear = 1.0;
    penaltyLogLinear = 1.0;
}

// Similarity of two sites by allele fraction. Fractions above 0.5 are folded, so 0.3 and 0.7 count
// as equal: which haplotype carries the alt allele varies from site to site within one segment.
double ContaminationSegmentation::kernel(const ContaminationPileupRecord& a,
                                         const ContaminationPileupRecord& b) const {
    double x = altFraction(a), y = altFraction(b);
    if (x > 0.5) x = 1 - x;
    if (y > 0.5) y = 1 - y;
    return std::exp(-(x - y) * (x - y) / (2 * kernelVariance));
}

// Finds the segments from the likely heterozygous sites of each contig, then fills each with all
// records in its position span, homozygous ones included. A contig with no heterozygous site
// yields no segment, and records between the last such site of one segment and the first of the
// next belong to neither. Records of a contig must be adjacent and in position order.
void ContaminationSegmentation::segment(const std::vector<ContaminationPileupRecord>& all) {
    recordSegments.clear();
    size_t begin = 0;
    std::vector<size_t> points;  // indexes into all
    while (begin < all.size()) {
        size_t end = begin;
        points.clear();
        records.clear();
        for (; end < all.size() && all[end].contig == all[begin].contig; ++end) {
            const double f = altFraction(all[end]);
            // The small slack keeps fractions lying exactly on a limit in spite of rounding.
            if (f > minHetFraction - 1e-10 && f < maxHetFraction + 1e-10) {
                points.push_back(end);
                records.push_back(all[end]);
            }
        }
        if (!points.empty()) {
            run();
            for (const Segment& s : segments) {
                // Segment bounds are half-open indexes into points, which leads back to the full
                // record list; hence end - 1 for the last site.
                const uint32_t lo = all[points[s.start]].position, hi = all[points[s.end - 1]].position;
                std::vector<ContaminationPileupRecord> seg;
                for (size_t i = begin; i < end; ++i)
                    if (all[i].position >= lo && all[i].position <= hi) seg.push_back(all[i]);
                if (!seg.empty()) recordSegments.push_back(std::move(seg));
            }
        }
        begin = end;
    }
    // The base class's working copy of the last contig's sites is no longer needed once
    // recordSegments is filled.
    records.clear();
    records.shrink_to_fit();
}

// ---------------------------------------------------------------------------

ContaminationEstimate::ContaminationEstimate(const std::vector<ContaminationPileupRecord>& recs) : records(recs) {
    int64_t other = 0, depth = 0;
    for (const ContaminationPileupRecord& r : records) {
        other += r.other_alt_count;
        depth += r.depth;
    }
    // An error can turn a base into three others, and other-alt bases show two of them, hence the
    // factor 3/2: 20 such bases in a depth of 30000 give 0.001. Without records, or with a total
    // depth of 0, the rate is not-a-number.
    errorRate = records.empty() ? std::nan("") : 1.5 * double(other) / double(depth);
}

// The parts of a site's likelihood that depend on neither contamination nor minor allele fraction.
// The priors are (1-f)^2, f(1-f) for each of the two heterozygous phases, and f^2, which add up to
// 1. Other-alt bases are left out of n.
ContaminationEstimate::SiteTerms ContaminationEstimate::siteTerms(const ContaminationPileupRecord& r) const {
    SiteTerms s;
    s.n = r.ref_count + r.alt_count;
    s.k = r.alt_count;
    s.f = r.allele_frequency;
    s.lnPriorHomRef = 2 * std::log1p(-s.f);
    s.lnPriorHet = std::log(s.f * (1 - s.f));
    s.lnPriorHomAlt = 2 * std::log(s.f);
    // The coefficient comes as a base-10 logarithm and is converted to match the natural
    // logarithms around it.
    s.lnCoeff = log10_binomial_coeff(s.n, s.k) * kLn10;
    return s;
}

// The order is hom-ref, het with alt on the minor haplotype, het with alt on the major one,
// hom-alt; genotype numbers elsewhere index it. The chance of an alt read mixes the sample's own
// rate with the contaminant's f: for c = 0.02, f = 0.1, e = 0.003, hom-ref gives 0.98 * 0.001 +
// 0.002 = 0.00298. The binomial coefficient is left to the caller, being the same for all four.
void ContaminationEstimate::logTerms(const SiteTerms& s, double c, double m, double out[4]) const {
    const double e = errorRate, cf = c * s.f;
    out[0] = s.lnPriorHomRef + lnPower(s.n, s.k, (1 - c) * (e / 3) + cf);
    out[1] = s.lnPriorHet + lnPower(s.n, s.k, (1 - c) * m + cf);
    out[2] = s.lnPriorHet + lnPower(s.n, s.k, (1 - c) * (1 - m) + cf);
    out[3] = s.lnPriorHomAlt + lnPower(s.n, s.k, (1 - c) * (1 - e) + cf);
}

double ContaminationEstimate::logLikelihood(const std::vector<SiteTerms>& sites, double c, double m) const {
    double sum = 0, t[4];
    for (const SiteTerms& s : sites) {
        logTerms(s, c, m, t);
        sum += lnSumExp4(t) + s.lnCoeff;
    }
    return sum;
}

// Records with equal n, k and frequency have equal likelihoods, so each distinct combination is
// stored once and site maps every record to it. Three records at f = 0.1 with (n, k) of (30, 2),
// (30, 2) and (30, 5) give one frequency, two terms and site = 0, 0, 1.
ContaminationEstimate::SiteTable ContaminationEstimate::siteTable(
    const std::vector<ContaminationPileupRecord>& segment) const {
    SiteTable t;
    std::unordered_map<uint64_t, uint32_t> freqOf;
    std::map<std::tuple<int, int, uint32_t>, uint32_t> termOf;
    t.site.reserve(segment.size());
    for (const ContaminationPileupRecord& r : segment) {
        const SiteTerms s = siteTerms(r);
        uint64_t bits;
        // Frequencies are matched by bit pattern, so values are shared just when they are
        // identical, with no tolerance.
        memcpy(&bits, &s.f, sizeof bits);
        const auto f = freqOf.emplace(bits, uint32_t(t.freqs.size()));
        if (f.second) t.freqs.push_back(s.f);
        // The proposed index takes effect only if the key is new; otherwise emplace returns the
        // entry already there.
        const auto k = termOf.emplace(std::make_tuple(s.n, s.k, f.first->second), uint32_t(t.terms.size()));
        if (k.second) {
            t.terms.push_back(s);
            t.freq.push_back(f.first->second);
        }
        t.site.push_back(k.first->second);
    }
    return t;
}

double ContaminationEstimate::logLikelihood(const SiteTable& table, double c, double m) const {
    // The probabilities as logTerms forms them, their logarithms once per frequency.
    const double e = errorRate;
    // Eight values per frequency: ln p and ln(1 - p) for the four genotypes in turn. This buffer
    // and values_ are members reused between calls, so concurrent calls on one object would
    // overwrite each other.
    logs_.resize(table.freqs.size() * 8);
    for (size_t j = 0; j < table.freqs.size(); ++j) {
        const double cf = c * table.freqs[j];
        const double p[4] = {(1 - c) * (e / 3) + cf, (1 - c) * m + cf, (1 - c) * (1 - m) + cf, (1 - c) * (1 - e) + cf};
        double* l = &logs_[j * 8];
        for (int i = 0; i < 4; ++i) {
            l[2 * i] = std::log(p[i]);
            l[2 * i + 1] = std::log(1 - p[i]);
        }
    }
    values_.resize(table.terms.size());
    double t[4];
    for (size_t u = 0; u < table.terms.size(); ++u) {
        const SiteTerms& s = table.terms[u];
        const double* l = &logs_[size_t(table.freq[u]) * 8];
        t[0] = s.lnPriorHomRef + lnPowerFrom(s.n, s.k, l[0], l[1]);
        t[1] = s.lnPriorHet + lnPowerFrom(s.n, s.k, l[2], l[3]);
        t[2] = s.lnPriorHet + lnPowerFrom(s.n, s.k, l[4], l[5]);
        t[3] = s.lnPriorHomAlt + lnPowerFrom(s.n, s.k, l[6], l[7]);
        values_[u] = lnSumExp4(t) + s.lnCoeff;
    }
    double sum = 0;
    // Adding per record rather than multiplying by a repeat count keeps the order of additions the
    // same as in the overload without a table.
    for (uint32_t u : table.site) sum += values_[u];
    return sum;
}

// These are joint values, with prior and coefficient included, and are not scaled to add up to 1.
void ContaminationEstimate::genotypeLikelihoods(const ContaminationPileupRecord& r, double c, double m,
                                                double out[4]) const {
    const SiteTerms s = siteTerms(r);
    logTerms(s, c, m, out);
    for (int i = 0; i < 4; ++i) out[i] = std::exp(out[i] + s.lnCoeff);
}

// The coefficient is left out because it would cancel between the chosen term and the sum.
double ContaminationEstimate::genotypePosterior(const ContaminationPileupRecord& r, int genotype, double c,
                                                double m) const {
    double t[4];
    logTerms(siteTerms(r), c, m, t);
    return std::exp(t[genotype] - lnSumExp4(t));
}

double ContaminationEstimate::segmentLogLikelihood(const std::vector<ContaminationPileupRecord>& segment, double c,
                                                   double m) const {
    std::vector<SiteTerms> sites;
    sites.reserve(segment.size());
    for (const ContaminationPileupRecord& r : segment) sites.push_back(siteTerms(r));
    return logLikelihood(sites, c, m);
}

// Segments with a table built by fit use it; the others have their terms recomputed on each call.
double ContaminationEstimate::totalLogLikelihood(double c, const std::vector<int>& segmentIndexes) const {
    double sum = 0;
    for (int i : segmentIndexes) {
        sum += size_t(i) < segmentTerms_.size() ? logLikelihood(segmentTerms_[i], c, minorAlleleFractions[i])
                                                : segmentLogLikelihood(segments()[i], c, minorAlleleFractions[i]);
    }
    return sum;
}

// Searches 0.1 to 0.5 from 0.4 for the fraction that best explains the segment, with contamination
// held at its current value.
double ContaminationEstimate::fitMinorAlleleFraction(const std::vector<ContaminationPileupRecord>& segment) const {
    BrentOptimizer brent(30, 0.01, 0.01);
    return brent.optimize([&](double m) { return segmentLogLikelihood(segment, contamination, m); }, false, 0.1, 0.5,
                          0.4)
        .first;
}

double ContaminationEstimate::fitMinorAlleleFraction(size_t j) const {
    BrentOptimizer brent(30, 0.01, 0.01);
    return brent.optimize([&](double m) { return logLikelihood(segmentTerms_[j], contamination, m); }, false, 0.1,
                          0.5, 0.4)
        .first;
}

std::vector<int> ContaminationEstimate::selectSegments() const {
    std::vector<double> sorted(minorAlleleFractions);
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a > b; });
    const size_t n = sorted.size();
    // The fractions above each threshold are counted afresh, so that every
    // threshold tried sees all of them.
    double t = 0.4;
    for (;;) {
        size_t k = 0;
        while (k < n && sorted[k] > t) ++k;
        if (k > 0.25 * n) break;
        t -= 0.04;
        if (t < 0) break;
    }
    std::vector<int> selected;
    for (size_t i = 0; i < minorAlleleFractions.size(); ++i)
        if (minorAlleleFractions[i] > t) selected.push_back(int(i));
    return selected;
}

// Runs the search from several starting points, as one start may end in a local maximum. The value
// at 0.02 is the baseline, so a search result replaces it only when at least as likely; ties go to
// the later start.
double ContaminationEstimate::estimateContamination() const {
    const std::vector<int> selected = selectSegments();
    double best = totalLogLikelihood(0.02, selected), bestx = 0.02;
    BrentOptimizer brent(20, 1e-4, 1e-4);
    for (double s : startContaminations) {
        const std::pair<double, double> r =
            brent.optimize([&](double c) { return totalLogLikelihood(c, selected); }, false, 0, 0.5, s);
        if (best <= r.second) {
            best = r.second;
            bestx = r.first;
        }
    }
    return bestx;
}

// The tables must be built after segmentation and before the loop, as both fitting steps read
// them. In each round the fractions are fitted with the previous contamination, then contamination
// with the new fractions.
void ContaminationEstimate::fit() {
    segmentation.segment(records);
    minorAlleleFractions.resize(segments().size(), 0.5);
    segmentTerms_.clear();
    for (size_t j = 0; j < segments().size(); ++j) segmentTerms_.push_back(siteTable(segments()[j]));
    for (int it = 0; it < fitIterations; ++it) {
        for (size_t j = 0; j < segments().size(); ++j) minorAlleleFractions[j] = fitMinorAlleleFraction(j);
        contamination = estimateContamination();
    }
}

// Returns one index list per segment, left empty where the minor allele fraction is not above the
// threshold. A posterior over 0.5 means the genotype is likelier than the other three together.
std::vector<std::vector<int>> ContaminationEstimate::selectSites(int genotype, double threshold) const {
    std::vector<std::vector<int>> out(segments().size());
    for (size_t j = 0; j < segments().size(); ++j) {
        if (!(minorAlleleFractions[j] > threshold)) continue;
        const std::vector<ContaminationPileupRecord>& seg = segments()[j];
        for (size_t i = 0; i < seg.size(); ++i)
            if (genotypePosterior(seg[i], genotype, contamination, minorAlleleFractions[j]) > 0.5)
                out[j].push_back(int(i));
    }
    return out;
}

// A merge of two ordered lists: w only moves forward, so both sides need the same contig order and
// ascending positions. Returns indexes into the measured records, not into this object's.
std::vector<int> ContaminationEstimate::matchSites(const std::vector<std::vector<int>>& sites,
                                                   const ContaminationEstimate& measured) const {
    std::vector<int> out;
    const std::vector<ContaminationPileupRecord>& M = measured.records;
    size_t w = 0;
    for (size_t j = 0; j < sites.size(); ++j) {
        if (sites[j].empty()) continue;
        const std::vector<ContaminationPileupRecord>& seg = segments()[j];
        const std::string& contig = seg[sites[j].front()].contig;
        while (w < M.size() && M[w].contig != contig) ++w;
        if (w == M.size()) return out;
        for (int i : sites[j]) {
            // Positions are only compared within the segment's contig: the
            // next contig's positions start again from 0.
            while (w < M.size() && M[w].contig == contig && M[w].position < seg[i].position) ++w;
            if (w == M.size()) return out;
            // If the measured position is already past the site, w stays for the next one. Moving
            // on after a match keeps a measured record from being counted twice.
            if (M[w].contig == contig && M[w].position == seg[i].position) out.push_back(int(w++));
        }
    }
    return out;
}

// Tries site sets in turn as t falls: hom-alt sites above 0.25, hom-ref sites above 0.2, then
// low-alt records chosen from M alone. The first estimate with a small enough error is accepted;
// otherwise the last one stands once t is below 0. The fitted contamination is overwritten only on
// return, because selectSites reads it in each round.
void ContaminationEstimate::computeContamination(const ContaminationEstimate& M) {
    if (M.records.empty() || records.empty()) return;
    error = 1;
    double t = 0.4, estimate = 0;
    std::vector<int> L;
    for (;;) {
        bool evaluate = true, homAlt = false;
        if (t > 0.25) {
            homAlt = true;
            L = matchSites(selectSites(3, t), M);
        } else if (t > 0.2) {
            L = matchSites(selectSites(0, t), M);
        } else {
            std::vector<int> F;
            std::vector<double> fr;
            for (size_t i = 0; i < M.records.size(); ++i) {
                const double f = altFraction(M.records[i]);
                if (f < 0.15) {
                    F.push_back(int(i));
                    fr.push_back(f);
                }
            }
            if (F.empty()) {
                evaluate = false;
            } else {
                std::sort(fr.begin(), fr.end());
                // Index of the 90th percentile: 25 fractions give 22, the 23rd smallest. The limit
                // is then raised to at least 0.1.
                const size_t at = std::min(size_t(0.9 * F.size()), F.size() - 1);
                const double thr = std::max(fr[at], 0.1);
                L.clear();
                for (int i : F)
                    if (altFraction(M.records[i]) <= thr) L.push_back(i);
            }
        }
        if (evaluate) {
            // No usable site counts as an estimate of 0 with error 1, which lets the loop go on to
            // a lower threshold.
            if (L.empty()) {
                estimate = 0;
                error = 1;
            } else {
                int64_t R = 0, D = 0;
                double W = 0;
                for (int i : L) {
                    const ContaminationPileupRecord& r = M.records[i];
                    // R counts reads the homozygous genotype does not explain, and W is how many
                    // there would be if all reads came from the contaminant. With 50 hom-alt sites
                    // of depth 100 and f = 0.5, W is 2500; at an error rate of 0.003, 5 such reads
                    // are expected from errors, so R = 55 gives 50 / 2500 = 0.02.
                    R += homAlt ? r.ref_count : r.alt_count;
                    W += r.depth * (homAlt ? 1 - r.allele_frequency : r.allele_frequency);
                    D += r.depth;
                }
                const double expected = D * M.errorRate / 3;
                // The rate is not-a-number when the measured depth is 0 in total, and llround has
                // no defined result for that.
                const int64_t x = std::isfinite(expected) ? std::llround(expected) : 0;
                estimate = double(std::max<int64_t>(R - x, 0)) / W;
                double V = 0;
                for (int i : L) {
                    const ContaminationPileupRecord& r = M.records[i];
                    const double d = r.depth, f = r.allele_frequency;
                    // Variance of the contaminant read count at one site. In the same example each
                    // site adds (1 + 0.98) * 1 = 1.98, so V is 99 and the error about 0.004, below
                    // the limit of 0.2 * 0.02 + 0.001 = 0.005: the estimate is accepted.
                    V += homAlt ? (d * f * estimate + 1 - estimate) * ((1 - f) * d * estimate)
                                : (d * (1 - f) * estimate + 1 - estimate) * (f * d * estimate);
                }
                error = std::sqrt(V) / W;
                if (estimate * 0.2 + 0.001 > error) {
                    contamination = estimate;
                    return;
                }
            }
        }
        t -= 0.04;
        if (t < 0) {
            contamination = estimate;
            return;
        }
    }
}
