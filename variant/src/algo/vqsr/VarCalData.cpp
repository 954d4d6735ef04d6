/*
 * Holds the record-level rules that turn VCF text into datums and labels. A record's alleles are
 * classified first, since extractVariantDatum reads the datum's varType and numAlts before filling
 * in position, filter result and annotations. labelDatum then merges resource records into the
 * datum; flags are only switched on, the prior only grows and cc only counts, so the order of the
 * resources does not matter. priorToLog10Odds comes last, because labelDatum compares phred
 * values.
 */
#include "algo/vqsr/VarCalData.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"

ERROR_FORMATS("%s: Failed to parse training data source %s\n", "%s: Invalid %s value %s\n");

// Gives the copy a cache object of its own, so that engines can move through the file
// independently; a source without a cache stays without one.
TrainingDataSource::TrainingDataSource(const TrainingDataSource& other)
    : cache(other.cache ? new VCFCache(*other.cache) : nullptr),
      known(other.known),
      training(other.training),
      bad(other.bad),
      truth(other.truth),
      consensus(other.consensus),
      prior(other.prior),
      name(other.name) {}

// The text is a name, a comma and key=value pairs, as in "setA,known=false,truth=true,prior=15".
// The comma is required, and keys not listed below are ignored.
void TrainingDataSource::parse(const std::string& text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(format_error("%s: Failed to parse training data source %s\n", "ValCal", text.c_str()));
    name = text.substr(0, comma);
    std::map<std::string, std::string> pairs;
    split_to_map(text.c_str() + comma + 1, ",", "=", pairs);
    for (const auto& kv : pairs) {
        bool* flag = kv.first == "known"       ? &known
                     : kv.first == "training"  ? &training
                     : kv.first == "bad"       ? &bad
                     : kv.first == "truth"     ? &truth
                     : kv.first == "consensus" ? &consensus
                                               : nullptr;
        int rc = 0;
        if (flag)
            rc = str_to_bool(kv.second.c_str(), flag);
        else if (kv.first == "prior")
            rc = str_to_double(kv.second.c_str(), &prior) == 22 ? 22 : 0;
        if (rc)
            throw RuntimeError(
                format_error("%s: Invalid %s value %s\n", "resource_param", kv.first.c_str(), kv.second.c_str()));
    }
}

// Returns a mask over the alternate alleles: 1 for a single-base change, 2 for a change of length,
// 4 for an equal-length change of several bases. Ref A with alt G,AT gives 3 and numAlts 2.
int classifyAlleles(const char* ref, const char* alt, int16_t* numAlts) {
    const size_t refLen = strlen(ref);
    int mask = 0, n = 0;
    for (const char* p = alt;; ++n) {
        const char* e = strchr(p, ',');
        const size_t len = e ? size_t(e - p) : strlen(p);
        // Empty alleles and those equal to the reference add no bit but still count in numAlts.
        if (len && !(len == refLen && strncmp(p, ref, len) == 0))
            mask |= len != refLen ? 2 : refLen == 1 ? 1 : 4;
        if (!e) {
            ++n;
            break;
        }
        p = e + 1;
    }
    if (numAlts) *numAlts = int16_t(n);
    return mask;
}

// Every entry of the list must be acceptable: "q10;PASS" passes only if q10 is ignored.
bool passesFilters(const char* filter, const std::set<std::string>* ignored) {
    for (const char* p = filter;;) {
        const char* e = strchr(p, ';');
        const size_t len = e ? size_t(e - p) : strlen(p);
        const bool ok = len == 0 || (len == 1 && *p == '.') || (len == 4 && strncasecmp(p, "PASS", 4) == 0) ||
                        (ignored && ignored->count(std::string(p, len)));
        if (!ok) return false;
        if (!e) return true;
        p = e + 1;
    }
}

namespace {

// The value of the last INFO entry named key (a flag has the empty value);
// null when there is none. len gets the value's length.
const char* findInfo(const char* info, const std::string& key, size_t* len) {
    const char* found = nullptr;
    const size_t klen = key.size();
    for (const char* p = info; *p;) {
        const char* e = strchr(p, ';');
        if (!e) e = p + strlen(p);
        // The key must end at the entry's end or at "=", so DP does not match DPB=3.
        if (size_t(e - p) >= klen && strncmp(p, key.data(), klen) == 0 && (p + klen == e || p[klen] == '=')) {
            found = p + klen == e ? e : p + klen + 1;
            *len = size_t(e - found);
        }
        if (!*e) break;
        p = e + 1;
    }
    return found;
}

}  // namespace

bool extractVariantDatum(const VCFCache::Event& record, VariantDatum& datum,
                         const std::vector<std::string>& annotations, const std::map<std::string, int>& contigIndex,
                         const std::set<std::string>* ignored, int debug) {
    datum.pos = record.pos;
    datum.refLen = int32_t(strlen(record.ref()));
    auto c = contigIndex.find(record.chrom());
    datum.contig = c == contigIndex.end() ? -1 : c->second;
    datum.snp = datum.varType == 1 && datum.numAlts == 1;
    if (datum.snp) {
        // The distance between the letters identifies transitions: A and G are 6 apart, C and T
        // 17, while the transversions give 2, 4, 13 or 19.
        const int d = std::abs(int(int8_t(record.alt()[0])) - int(int8_t(record.ref()[0])));
        datum.ti = d == 6 || d == 17;
    }
    datum.qual = strtod(record.qual(), nullptr);
    if (!passesFilters(record.filter(), ignored)) return false;
    datum.x.reserve(annotations.size());
    std::string value;
    for (const std::string& key : annotations) {
        size_t len = 0;
        const char* v = findInfo(record.info(), key, &len);
        // A missing, empty, unparsable or infinite value stays NaN, so x keeps one entry per
        // annotation.
        double x = NAN;
        if (v && len) {
            value.assign(v, len);
            double parsed = 0;
            if (str_to_double(value.c_str(), &parsed) == 0 && std::isfinite(parsed))
                x = parsed;
            else if (debug >= 10)
                fprintf(stderr, "Invalid %s=%s\n", key.c_str(), value.c_str());
        }
        datum.x.push_back(x);
    }
    return true;
}

void labelDatum(VariantDatum& datum, const TrainingDataSource& source, const char* ref, const char* alt,
                const char* filter) {
    // Set before the checks below, so the bad mark depends on the position alone.
    if (source.bad) datum.bad = true;
    const int type = classifyAlleles(ref, alt);
    if (!type || ((type & 2) != 0) != ((datum.varType & 2) != 0)) return;
    // Needed because classifyAlleles takes "." for a base: with ref A it returns 1.
    if (strcmp(alt, ".") == 0) return;
    if (!(*filter == 0 || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0)) return;
    datum.known = datum.known || source.known;
    datum.truth = datum.truth || source.truth;
    datum.training = datum.training || source.training;
    if (source.prior > datum.prior) datum.prior = source.prior;
    if (source.consensus) ++datum.cc;
}

// Turns a phred-scaled error e into log10 odds: 10 gives e = 0.1 and log10(0.9) - log10(0.1),
// about 0.954. Zero gives e = 1 and so minus infinity.
double priorToLog10Odds(double phred) {
    const double e = pow(10.0, -phred / 10.0);
    return log10(1.0 - e) - log10(1.0 - (1.0 - e));
}
