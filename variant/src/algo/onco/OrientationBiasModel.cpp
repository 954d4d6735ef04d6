/*
 * Fits, stores and applies a twelve-state mixture model for each reference context. One state
 * index runs through all the vectors: 0 to 3 are artifacts on F1R2 reads by alt base, 4 to 7 the
 * same on F2R1 reads, and the last four are genotypes. A learning run goes init, learn,
 * writePriorTable. Scoring needs loadPriorTable and initDistributions before statePosteriors,
 * since loading a table does not build the distributions. priors and log_priors are two forms of
 * the same priors and must be changed together.
 */
#include "algo/onco/OrientationBiasModel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

#include "algo/onco/HistogramSet.h"
#include "algo/vqsr/ChunkRunner.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtils.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("Cannot open orientation bias prior table file %s, %s",
              "Sample name in orientation bias prior table file %s does not match tumor sample name. %s",
              "Incomplete line in orientation bias prior table file %s: %s",
              "Invalid value \"%s\" in orientation bias prior table file %s",
              "Empty orientation bias prior table file %s", "Failed to close file %s: %s\n",
              "Failed to write file %s: %s\n", "%s: cannot open file %s, %s", "Un-recognized reference encountered.");

static Logger logger("OrientationBias");

namespace {

// log10(e): the distributions and log priors are natural logarithms, while normalize_log10 takes
// base-10 ones.
const double kLog10E = 0.4342944819032518;
// Marks a state that is ruled out. It is finite, so scaling it cannot give a NaN; in base 10 it is
// about -434294, which leaves the state no share beside one of ordinary likelihood.
const double kUnscored = -1000000.0;

// 0 to 3 for a middle A, C, G or T. A context without a middle letter gives 78, which is not below
// 4, so initPriors rules out no state for it.
int middleCode(const std::string& context) {
    return context.size() > 1 ? baseCode[(unsigned char)context[1]] : 78;
}

// A prior field as far as it parses (leading blanks skipped); what does not
// start a number, or overflows a double, cannot be a probability.
double priorValue(const char* text, const std::string& path) {
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE has to
    // be wiped first.
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    // ERANGE is also reported for underflow; the isinf test lets 1e-400 pass as a value at or near
    // 0 and rejects 1e400.
    if (end == text || (errno == ERANGE && std::isinf(v))) {
        std::string field(text);
        while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.pop_back();
        throw InvalidArgument(format_error("Invalid value \"%s\" in orientation bias prior table file %s",
                                           field.c_str(), path.c_str()));
    }
    return v;
}

}  // namespace

// contexts must be filled first, because initPriors and the zeroing loop walk it. learn adds to
// the alt counts, so it relies on the zeros set here.
void OrientationBiasModel::init() {
    contexts = canonicalContexts();
    initPriors();
    initDistributions();
    for (const std::string& c : contexts) {
        num_ref_examples[c] = 0;
        num_alt_examples[c] = 0;
        num_examples[c] = 0;
    }
}

void OrientationBiasModel::initPriors() {
    for (const std::string& c : contexts) {
        const int r = middleCode(c);
        StateVector pc, lp;
        pc.fill(0.1);
        lp.fill(std::log(0.1));
        // The reference base cannot be its own alt: for ACG, r is 1 and states 1 and 5 get
        // nothing. The other ten hold 10 x 0.1 = 1, so the same vector serves as a distribution
        // and as pseudo counts worth one observation in all.
        if (r < 4) {
            pc[r] = pc[r + 4] = 0;
            lp[r] = lp[r + 4] = kUnscored;
        }
        pseudo_counts[c] = pc;
        priors[c] = pc;
        log_priors[c] = lp;
    }
}

// Rebuilds both lists from the current hyper-parameters, so a changed parameter has no effect
// until this runs again. The order of the emplace_back calls is the state index; clearing first
// keeps a second call from shifting it.
void OrientationBiasModel::initDistributions() {
    alt_depth_dists.clear();
    f1r2_dists.clear();
    // Expected alt fractions follow from first / (first + second): 1 / 10 = 0.1 for an artifact,
    // about 0.0003 for hom ref, 0.5 for a germline het, 2 / 7 or about 0.29 for a somatic het and
    // nearly 1 for hom var.
    for (int s = 0; s < 8; ++s) alt_depth_dists.emplace_back(artifact_depth_alpha, artifact_depth_beta);
    alt_depth_dists.emplace_back(hom_depth_first, hom_depth_second);
    alt_depth_dists.emplace_back(germline_het_depth, germline_het_depth);
    alt_depth_dists.emplace_back(somatic_het_depth_alpha, somatic_het_depth_beta);
    alt_depth_dists.emplace_back(hom_depth_second, hom_depth_first);
    // F1R2 artifacts expect 100 / 101 of the alt reads to be F1R2, F2R1 artifacts 1 / 101, and
    // genotypes an even split.
    for (int s = 0; s < 4; ++s) f1r2_dists.emplace_back(artifact_f1r2_first, artifact_f1r2_second);
    for (int s = 4; s < 8; ++s) f1r2_dists.emplace_back(artifact_f1r2_second, artifact_f1r2_first);
    for (int s = 8; s < 12; ++s) f1r2_dists.emplace_back(genotype_f1r2, genotype_f1r2);
}

// A scored state adds its log prior, the chance of k alt reads among n, and the chance of f F1R2
// reads among those k. For ACG with alt T, r is 1 and a is 3, so states 3 and 7 and the genotypes
// are scored.
void OrientationBiasModel::scoreStates(const StateVector& lp, int r, int a, int n, int k, int f, double* out) const {
    for (int s = 0; s < kNumStates; ++s) out[s] = kUnscored;
    auto score = [&](int s) {
        out[s] = lp[s] + alt_depth_dists[s].logProbability(n, k) + f1r2_dists[s].logProbability(k, f);
    };
    // Without a real alt base only the genotypes compete. Skipping a == r also means that the
    // priors of the two impossible states are not read.
    if (a < 4 && a != r) {
        score(a);
        score(a + 4);
    }
    for (int s = kHomRefState; s <= kHomVarState; ++s) score(s);
    for (int s = 0; s < kNumStates; ++s) out[s] *= kLog10E;
}

// The keys depend on what filled the map: init enters canonical contexts only, loadPriorTable
// whatever contexts its rows name.
const OrientationBiasModel::StateVector& OrientationBiasModel::logPriorsOf(const std::string& context) const {
    auto it = log_priors.find(context);
    if (it == log_priors.end()) throw RuntimeError(format_error("Un-recognized reference encountered."));
    return it->second;
}

OrientationBiasModel::StateVector OrientationBiasModel::statePosteriors(const std::string& context, char alt,
                                                                        int altCount, int altF1R2, int depth,
                                                                        bool excludeHomRef) const {
    const StateVector& lp = logPriorsOf(context);
    StateVector p;
    scoreStates(lp, middleCode(context), baseCode[(unsigned char)alt], depth, altCount, altF1R2, p.data());
    // Minus infinity before normalising takes the state out, so the remaining states share the
    // whole probability.
    if (excludeHomRef) p[kHomRefState] = -std::numeric_limits<double>::infinity();
    normalize_log10(p.data(), p.data() + kNumStates, false, false);
    return p;
}

namespace {

// One weighted observation of a context: a histogram bin or a group of
// identical alt rows. Its likelihoods do not change between iterations, so
// they are computed once; only the log priors move.
struct Evidence {
    double weight;
    // False where the state cannot explain the alt base; its logLikelihood is then a 0 that must
    // not be used.
    bool scored[kNumStates];
    double logLikelihood[kNumStates];
};

// Alt rows that are the same for the model: depth, alt count, alt F1R2
// count and alt base.
typedef std::tuple<int, int, int, int> RowKey;

}  // namespace

// Gathers the example counts, then fits each context by itself: its evidence is collected once,
// and the iterations weigh it against the current priors until these settle.
void OrientationBiasModel::learn(const HistogramSet& ref, const HistogramSet& alt, const AltSites& altSites,
                                 thread_coop* pool) {
    for (size_t i = 0; i < ref.names.size(); ++i) num_ref_examples[ref.names[i]] = (int)ref.totals[i];
    for (size_t i = 0; i < alt.names.size(); ++i) num_alt_examples[alt.names[i].substr(0, 3)] += (int)alt.totals[i];
    for (const auto& kv : altSites) num_alt_examples[kv.first] += (int)kv.second.size();
    for (const std::string& c : contexts) num_examples[c] = num_alt_examples[c] + num_ref_examples[c];

    std::map<std::string, std::vector<int>> altNamesOf;
    // The first three letters of a name are its context. The length test guards the reads of
    // name[4] and name[7] below.
    for (size_t i = 0; i < alt.names.size(); ++i)
        if (alt.names[i].size() >= 8) altNamesOf[alt.names[i].substr(0, 3)].push_back((int)i);

    const OrientationDepthBins& bins = *ref.bins;
    // Every context's entries exist before the chunks start (initPriors), so
    // the chunks only read the maps and write their own entries' values.
    std::vector<char> converged(contexts.size(), 0);
    // Chunks may run on several threads, so nothing in here may insert into a shared map: lookups
    // use find or at, and each chunk writes just its own context's slots.
    runChunks(pool, (int)contexts.size(), [&](int ci) {
        const std::string& c = contexts[ci];
        std::vector<Evidence> ev;
        const int r = middleCode(c);
        auto add = [&](double weight, int altCode, int n, int k, int f) {
            Evidence e;
            e.weight = weight;
            for (int s = 0; s < kNumStates; ++s) {
                // The same choice of states as in scoreStates; the two have to stay in step, or
                // the priors would be learnt under another model than the one they are used in.
                e.scored[s] = s >= kHomRefState || (altCode < 4 && altCode != r && (s == altCode || s == altCode + 4));
                e.logLikelihood[s] =
                    e.scored[s] ? alt_depth_dists[s].logProbability(n, k) + f1r2_dists[s].logProbability(k, f) : 0;
            }
            ev.push_back(e);
        };
        // Histogram bins are scored at their lower bound.
        const int refRow = ref.find(c);
        for (int b = 0; refRow >= 0 && b < bins.num_bins; ++b) {
            const int n = bins.bounds[b];
            // Reference sites have no alt read, so k and f are 0 and code 78 leaves just the
            // genotypes scored. Empty bins add no evidence.
            if (const int64_t count = ref.count(refRow, bins.bin(n))) add((double)count, 78, n, 0, 0);
        }
        auto names = altNamesOf.find(c);
        if (names != altNamesOf.end()) {
            for (int row : names->second) {
                const std::string& name = alt.names[row];
                // In ACG_T_F1R2, position 4 is the alt base T and position 7 is the 1 of F1R2; an
                // F2R1 name has a 2 there. The single alt read thus gives k = 1 with f = 1 or 0.
                const int altCode = baseCode[(unsigned char)name[4]], f = name[7] == '1' ? 1 : 0;
                for (int b = 0; b < bins.num_bins; ++b) {
                    const int n = bins.bounds[b];
                    if (const int64_t count = alt.count(row, bins.bin(n))) add((double)count, altCode, n, 1, f);
                }
            }
        }
        auto rows = altSites.find(c);
        if (rows != altSites.end()) {
            std::map<RowKey, int> groups;
            // Equal rows become one observation with their number as weight: 40 sites alike cost
            // one pass per iteration, not 40.
            for (const SiteStats& site : rows->second)
                ++groups[RowKey(site.depth, site.alt_count, site.alt_f1r2, baseCode[(unsigned char)site.alt])];
            for (const auto& g : groups)
                add(g.second, std::get<3>(g.first), std::get<0>(g.first), std::get<1>(g.first), std::get<2>(g.first));
        }

        const StateVector& pc = pseudo_counts.at(c);
        StateVector& prior = priors.at(c);
        StateVector& logPrior = log_priors.at(c);
        double p[kNumStates];
        for (int iter = 0; iter < max_iterations; ++iter) {
            // Expectation: each observation spreads its weight over the states by their posterior,
            // so resp ends up holding expected site counts per state.
            double resp[kNumStates] = {0};
            for (const Evidence& e : ev) {
                for (int s = 0; s < kNumStates; ++s)
                    p[s] = (e.scored[s] ? logPrior[s] + e.logLikelihood[s] : kUnscored) * kLog10E;
                normalize_log10(p, p + kNumStates, false, false);
                for (int s = 0; s < kNumStates; ++s) resp[s] += e.weight * p[s];
            }
            double sum = 0;
            StateVector updated;
            for (int s = 0; s < kNumStates; ++s) {
                // Maximisation: the pseudo counts keep possible states above zero. With 9 sites
                // and pseudo counts of 1 in all, a state holding no site gets 0.1 / 10 = 0.01.
                // With no evidence the initial priors come back, and the first iteration settles.
                updated[s] = resp[s] + pc[s];
                sum += updated[s];
            }
            double distance = 0;
            for (int s = 0; s < kNumStates; ++s) {
                updated[s] /= sum;
                distance += (updated[s] - prior[s]) * (updated[s] - prior[s]);
            }
            // Euclidean distance between old and new priors, so it must be taken before prior is
            // overwritten.
            distance = std::sqrt(distance);
            prior = updated;
            // The two impossible states become log(0), minus infinity, which is harmless because
            // they are not scored.
            for (int s = 0; s < kNumStates; ++s) logPrior[s] = std::log(updated[s]);
            if (distance <= convergence_threshold) {
                converged[ci] = 1;
                break;
            }
        }
    });
    for (size_t i = 0; i < contexts.size(); ++i)
        if (!converged[i])
            logger.warn("Reference context %s failed to converge in %d iterations.", contexts[i].c_str(),
                        max_iterations);
}

// The old priors go before the file is opened, so a failed load leaves the model without them or
// with just the rows read so far.
void OrientationBiasModel::loadPriorTable(const std::string& path, const std::string& tumorSample) {
    priors.clear();
    log_priors.clear();
    FILE* in = fopen(path.c_str(), "r");
    if (!in)
        throw InvalidArgument(
            format_error("Cannot open orientation bias prior table file %s, %s", path.c_str(), strerror(errno)));
    struct Closer {
        // A reference to the caller's pointer, so setting that to null disarms the destructor.
        FILE*& f;
        ~Closer() {
            if (f) fclose(f);
        }
    } closer{in};
    bool any = false;
    char line[1024];
    std::vector<char*> fields;
    while (fgets(line, sizeof line, in)) {
        if (line[0] == '#') {
            any = true;
            if (const char* s = strstr(line, "SAMPLE=")) {
                std::string name(s + 7);
                while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
                if (name != tumorSample)
                    throw InvalidArgument(format_error(
                        "Sample name in orientation bias prior table file %s does not match tumor sample name. %s",
                        path.c_str(), strerror(errno)));
            }
            continue;
        }
        if (strstr(line, "context")) continue;
        fields.clear();
        fields.push_back(line);
        for (char* t = strchr(line, '\t'); t; t = strchr(t + 1, '\t')) {
            *t = 0;
            fields.push_back(t + 1);
        }
        if (fields.size() < 2) continue;
        StateVector values;
        size_t held = 0;
        // Fields 0 and 1 are the context and its reverse complement. The twelve states follow, and
        // the loop stops there, leaving the example counts unread.
        for (size_t i = 2; i < fields.size() && held < (size_t)kNumStates; ++i)
            values[held++] = priorValue(fields[i], path);
        if (held < (size_t)kNumStates)
            throw InvalidArgument(
                format_error("Incomplete line in orientation bias prior table file %s: %s", path.c_str(), strerror(errno)));
        StateVector logs;
        for (int s = 0; s < kNumStates; ++s) logs[s] = std::log(values[s]);
        priors[fields[0]] = values;
        log_priors[fields[0]] = logs;
    }
    if (!any) throw RuntimeError(format_error("Empty orientation bias prior table file %s", path.c_str()));
    // Disarms the closer before the explicit fclose, which would otherwise be followed by a second
    // one when the failure throws.
    FILE* f = in;
    in = nullptr;
    if (fclose(f) != 0) throw RuntimeError(format_error("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

void OrientationBiasModel::writePriorTable(const std::string& path, const std::string& sample,
                                           const std::string& stage) const {
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        throw InvalidArgument(format_error("%s: cannot open file %s, %s", stage.c_str(), path.c_str(), strerror(errno)));
    // Registered once the file exists and released after a good close; each throw in between
    // leaves the path registered.
    registerPartialOutput(path);
    bool ok = fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str()) >= 0 &&
              fputs("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
                    "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n",
                    out) >= 0;
    // Reverse-complementing turns A into T and swaps F1R2 with F2R1, so state 0 (f1r2_a) maps to 7
    // (f2r1_t). The row of TTT takes its f1r2_a value from f2r1_t of AAA. Genotypes have no strand
    // and stay put.
    static const int mirror[kNumStates] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11};
    for (size_t i = 0; ok && i < allContexts().size(); ++i) {
        const std::string& x = allContexts()[i];
        const std::string& c = canonicalContextOf().at(x);
        ok = fprintf(out, "%s\t%s", x.c_str(), contextReverseComplement(x).c_str()) >= 0;
        auto pr = priors.find(c);
        StateVector zero{};
        const StateVector& v = pr == priors.end() ? zero : pr->second;
        // %g keeps six significant digits, so priors read back are slightly rounded.
        for (int s = 0; ok && s < kNumStates; ++s) ok = fprintf(out, "\t%g", v[c == x ? s : mirror[s]]) >= 0;
        auto count = [](const std::map<std::string, int>& m, const std::string& k) {
            auto it = m.find(k);
            return it == m.end() ? 0 : it->second;
        };
        ok = ok && fprintf(out, "\t%d\t%d\n", count(num_examples, c), count(num_alt_examples, c)) >= 0;
    }
    // Flushing brings out errors of buffered writes while the message can still tell a failed
    // write from a failed close.
    ok = ok && fflush(out) == 0 && !ferror(out);
    // Saved because the fclose below may change errno.
    const int writeErr = errno;
    if (!ok) {
        fclose(out);
        throw RuntimeError(format_error("Failed to write file %s: %s\n", path.c_str(), strerror(writeErr)));
    }
    if (fclose(out) != 0) throw RuntimeError(format_error("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
    releasePartialOutput(path);
}
