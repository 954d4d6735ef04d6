#include "algo/metrics/VariantCallingMetrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Reads a decimal number the way a lenient reader does: blanks, a sign,
// then digits; false when no digit follows. Huge values saturate.
inline __attribute__((always_inline)) bool readNumber(const char*& p, const char* end, int64_t& value) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9') {
        value = 0;
        return false;
    }
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v < INT64_MAX / 10 ? v * 10 + (*p - '0') : INT64_MAX;
    value = negative ? -v : v;
    return true;
}

// A piece read whole or by its leading digits; anything else is 0.
inline __attribute__((always_inline)) int64_t pieceNumber(const char* p, const char* end) {
    int64_t v;
    readNumber(p, end, v);
    return v;
}

// The end of a sample's field: the next key's value, sample or line.
inline bool fieldEnd(char c) { return c == ':' || c == '\t' || c == 0; }

// One AD value at p, read as pieceNumber reads a piece (blanks, a sign,
// leading digits; other text gives 0); p is left at the piece's end (',' or
// the field's end).
inline __attribute__((always_inline)) int64_t adPiece(const char*& p) {
    const char* q = p;
    while (*q == ' ') ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    int64_t v = 0;
    for (; unsigned(*q - '0') < 10; ++q) v = v < INT64_MAX / 10 ? v * 10 + (*q - '0') : INT64_MAX;
    while (*q != ',' && !fieldEnd(*q)) ++q;
    p = q;
    return negative ? -v : v;
}

int genotypeClass(const char* v, int len) {
    if (len >= 3 && v[0] == '.' && v[2] == '.' && (v[1] == '/' || v[1] == '|')) return kGtNone;
    const char* p = v;
    const char* end = v + len;
    int64_t a, b;
    if (!readNumber(p, end, a) || p >= end) return kGtNone;
    const char sep = *p++;
    if (!readNumber(p, end, b) || (sep != '/' && sep != '|')) return kGtNone;
    if (a != b) return kGtHet;
    return a == 0 ? kGtHomRef : kGtHomVar;
}

bool isTransition(const AlleleText& ref, const AlleleText& alt) {
    if (ref.length != 1 || alt.length != 1) return false;
    const char r = ref.text[0], a = alt.text[0];
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

double ratio(int64_t num, int64_t den) { return den > 0 ? double(num) / double(den) : 0.0; }

void appendInt(std::string& out, int64_t v) {
    char buf[32];
    const int n = snprintf(buf, sizeof buf, "\t%" PRId64, v);
    out.append(buf, size_t(n));
}

void appendReal(std::string& out, double v) {
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "\t%g", v);
    out.append(buf, size_t(n));
}

// The four counts held as reals are whole numbers: printed in full.
void appendCount(std::string& out, double v) {
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "\t%.0f", v);
    out.append(buf, size_t(n));
}

} // namespace

// ---------------------------------------------------------------------------

void VariantCallingSummaryMetrics::add(const VariantCallingSummaryMetrics& o) {
    TOTAL_SNPS += o.TOTAL_SNPS;
    NUM_IN_DB_SNP += o.NUM_IN_DB_SNP;
    FILTERED_SNPS += o.FILTERED_SNPS;
    TOTAL_INDELS += o.TOTAL_INDELS;
    FILTERED_INDELS += o.FILTERED_INDELS;
    NUM_IN_DB_SNP_INDELS += o.NUM_IN_DB_SNP_INDELS;
    TOTAL_MULTIALLELIC_SNPS += o.TOTAL_MULTIALLELIC_SNPS;
    NUM_IN_DB_SNP_MULTIALLELIC += o.NUM_IN_DB_SNP_MULTIALLELIC;
    TOTAL_COMPLEX_INDELS += o.TOTAL_COMPLEX_INDELS;
    NUM_IN_DB_SNP_COMPLEX_INDELS += o.NUM_IN_DB_SNP_COMPLEX_INDELS;
    NUM_SINGLETONS += o.NUM_SINGLETONS;
    refAlleleObs += o.refAlleleObs;
    altAlleleObs += o.altAlleleObs;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbSnpDeletions += o.dbSnpDeletions;
    dbSnpInsertions += o.dbSnpInsertions;
    dbSnpTransitions += o.dbSnpTransitions;
    dbSnpTransversions += o.dbSnpTransversions;
}

void VariantCallingSummaryMetrics::finalize() {
    NOVEL_SNPS = TOTAL_SNPS - NUM_IN_DB_SNP;
    NOVEL_INDELS = TOTAL_INDELS - NUM_IN_DB_SNP_INDELS;
    if (TOTAL_SNPS > 0) PCT_DBSNP = float(NUM_IN_DB_SNP) / float(TOTAL_SNPS);
    if (TOTAL_INDELS > 0) PCT_DBSNP_INDELS = float(double(NUM_IN_DB_SNP_INDELS) / double(TOTAL_INDELS));
    DBSNP_TITV = ratio(dbSnpTransitions, dbSnpTransversions);
    NOVEL_TITV = ratio(novelTransitions, novelTransversions);
    DBSNP_INS_DEL_RATIO = ratio(dbSnpInsertions, dbSnpDeletions);
    NOVEL_INS_DEL_RATIO = ratio(novelInsertions, novelDeletions);
    SNP_REFERENCE_BIAS = ratio(refAlleleObs, refAlleleObs + altAlleleObs);
}

const char* VariantCallingSummaryMetrics::header() {
    return "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\t"
           "TOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\t"
           "DBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\t"
           "TOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";
}

void VariantCallingSummaryMetrics::appendRow(std::string& out) const {
    // Every value is written with a leading tab; the row has none.
    const size_t first = out.size();
    appendInt(out, TOTAL_SNPS);
    appendInt(out, NUM_IN_DB_SNP);
    appendInt(out, NOVEL_SNPS);
    appendInt(out, FILTERED_SNPS);
    appendReal(out, double(PCT_DBSNP));
    appendReal(out, DBSNP_TITV);
    appendReal(out, NOVEL_TITV);
    appendInt(out, TOTAL_INDELS);
    appendInt(out, NOVEL_INDELS);
    appendInt(out, FILTERED_INDELS);
    appendReal(out, double(PCT_DBSNP_INDELS));
    appendInt(out, NUM_IN_DB_SNP_INDELS);
    appendReal(out, DBSNP_INS_DEL_RATIO);
    appendReal(out, NOVEL_INS_DEL_RATIO);
    appendCount(out, TOTAL_MULTIALLELIC_SNPS);
    appendCount(out, NUM_IN_DB_SNP_MULTIALLELIC);
    appendCount(out, TOTAL_COMPLEX_INDELS);
    appendCount(out, NUM_IN_DB_SNP_COMPLEX_INDELS);
    appendReal(out, SNP_REFERENCE_BIAS);
    appendInt(out, NUM_SINGLETONS);
    out.erase(first, 1);
}

void VariantCallingDetailMetrics::add(const VariantCallingDetailMetrics& o) {
    VariantCallingSummaryMetrics::add(o);
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

void VariantCallingDetailMetrics::finalize() {
    VariantCallingSummaryMetrics::finalize();
    HET_HOMVAR_RATIO = ratio(hetCount, homVarCount);
}

const char* VariantCallingDetailMetrics::header() {
    static const std::string h = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + VariantCallingSummaryMetrics::header();
    return h.c_str();
}

void VariantCallingDetailMetrics::appendRow(std::string& out, const std::string& sample) const {
    out += sample;
    appendReal(out, HET_HOMVAR_RATIO);
    out += '\t';
    VariantCallingSummaryMetrics::appendRow(out);
}

// ---------------------------------------------------------------------------

int classifyAlleles(const AlleleText& ref, const std::vector<AlleleText>& alts, const std::vector<char>* considered) {
    int bits = 0;
    for (size_t i = 0; i < alts.size(); i++) {
        if (considered && !(*considered)[i]) continue;
        const AlleleText& a = alts[i];
        const bool sameAsRef = a.length == ref.length && !memcmp(a.text, ref.text, size_t(a.length));
        if (a.length == 1 && (a.text[0] == '.' || sameAsRef)) continue;
        if (a.length != 1 && sameAsRef) continue;
        const char first = a.length ? a.text[0] : 0, last = a.length ? a.text[a.length - 1] : 0;
        if (a.length >= 3 && ((first == '<' && last == '>') || (first == '.' && last == '.'))) {
            bits |= kAlleleOther;
        } else if (memchr(a.text, '[', size_t(a.length)) || memchr(a.text, ']', size_t(a.length))) {
            // A breakend ("A[c1:5[", "]c1:5]A") brackets its mate with one
            // kind of bracket: either kind marks it, or it would pass as an
            // insertion.
            bits |= kAlleleOther;
        } else if (a.length == ref.length) {
            bits |= a.length == 1 ? kAlleleSnp : kAlleleMnp;
        } else {
            bits |= kAlleleIndel;
        }
    }
    return bits;
}

VariantCallingCounter::VariantCallingCounter(size_t samples) { reset(samples); }

void VariantCallingCounter::reset(size_t samples) {
    summary = VariantCallingSummaryMetrics();
    details.assign(samples, VariantCallingDetailMetrics());
}

void VariantCallingCounter::splitAlts(const VCFCache::Event& event) {
    alts.clear();
    const char* p = event.alt();
    for (;;) {
        const char* comma = strchr(p, ',');
        const int len = comma ? int(comma - p) : int(strlen(p));
        alts.push_back({p, len});
        if (!comma) break;
        p = comma + 1;
    }
}

int VariantCallingCounter::classifyKnownRecord(const VCFCache::Event& event) {
    splitAlts(event);
    return classifyAlleles({event.ref(), event.refLength()}, alts);
}

int VariantCallingCounter::parseCallRecord(const VCFCache::Event& event) {
    splitAlts(event);
    const size_t nSamples = details.size();
    genotypes.assign(nSamples, kGtNone);
    adCount.assign(nSamples, 1);
    adRef.assign(nSamples, 0);
    adAlt.assign(nSamples, 0);

    // Where GT and AD stand among the FORMAT keys.
    int gtKey = -1, adKey = -1;
    {
        const char* k = event.format();
        for (int i = 0; *k; i++) {
            const char* colon = strchr(k, ':');
            const size_t len = colon ? size_t(colon - k) : strlen(k);
            if (len == 2 && k[0] == 'G' && k[1] == 'T' && gtKey < 0) gtKey = i;
            if (len == 2 && k[0] == 'A' && k[1] == 'D' && adKey < 0) adKey = i;
            if (!colon) break;
            k = colon + 1;
        }
    }
    const bool anyGt = gtKey >= 0 && nSamples > 0;
    considered_.assign(alts.size(), anyGt ? 0 : 1);

    // The columns are short: one pass over each, by hand, up to the last key
    // needed, then on to the next tab.
    const int lastKey = std::max(gtKey, adKey);
    const char* s = event.samples();
    for (size_t n = 0; n < nSamples && *s; n++) {
        const char* f = s;
        const char* fe = s;
        for (int i = 0;; i++) {
            if (i == gtKey && unsigned(f[0] - '0') < 10 && (f[1] == '/' || f[1] == '|') &&
                unsigned(f[2] - '0') < 10 && fieldEnd(f[3])) {
                // The common diploid form, one digit per allele.
                const int a = f[0] - '0', b = f[2] - '0';
                genotypes[n] = a != b ? kGtHet : a == 0 ? kGtHomRef : kGtHomVar;
                if (a >= 1 && a <= int(alts.size())) considered_[size_t(a - 1)] = 1;
                if (b >= 1 && b <= int(alts.size())) considered_[size_t(b - 1)] = 1;
                fe = f + 3;
            } else if (i == adKey) {
                // Numbers read as the values are passed, in one pass.
                int count = 0;
                const char* p = f;
                for (;;) {
                    const int64_t v = adPiece(p);
                    if (count == 0) adRef[n] = v;
                    if (count == 1) adAlt[n] = v;
                    ++count;
                    if (*p != ',') break;
                    ++p;
                }
                adCount[n] = count;
                fe = p;
            } else {
                fe = f;
                while (!fieldEnd(*fe)) ++fe;
                if (i == gtKey) {
                    genotypes[n] = genotypeClass(f, int(fe - f));
                    for (const char* p = f; p < fe;) {
                        const char* q = p;
                        while (q < fe && *q != '/' && *q != '|') ++q;
                        const int64_t a = pieceNumber(p, q);
                        if (a >= 1 && a <= int64_t(alts.size())) considered_[size_t(a - 1)] = 1;
                        p = q + 1;
                    }
                }
            }
            if (*fe != ':' || i >= lastKey) break;
            f = fe + 1;
        }
        while (*fe && *fe != '\t') ++fe;
        if (!*fe) break;
        s = fe + 1;
    }
    return classifyAlleles({event.ref(), event.refLength()}, alts, &considered_);
}

void VariantCallingCounter::countRecord(const VCFCache::Event& event, bool dbSnpSnp, bool dbSnpIndel) {
    const int cls = parseCallRecord(event);
    // Only plain SNP and indel records are counted: MNPs, symbolic alleles
    // and mixtures count nowhere.
    if (cls != kAlleleSnp && cls != kAlleleIndel) return;
    bool anyClass = false, allHomRef = true;
    for (int g : genotypes) {
        anyClass = anyClass || g != kGtNone;
        allHomRef = allHomRef && g == kGtHomRef;
    }
    if (!anyClass || allHomRef) return;

    int s = 0, lastHet = -1;
    variantSamples_.clear();
    for (size_t i = 0; i < genotypes.size(); i++) {
        if (genotypes[i] == kGtHet) {
            s += 1;
            lastHet = int(i);
        } else if (genotypes[i] == kGtHomVar) {
            s += 2;
        } else {
            continue;
        }
        variantSamples_.push_back(int(i));
    }

    const char* filter = event.filter();
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
        int64_t VariantCallingSummaryMetrics::*field =
            cls == kAlleleSnp ? &VariantCallingSummaryMetrics::FILTERED_SNPS : &VariantCallingSummaryMetrics::FILTERED_INDELS;
        summary.*field += 1;
        for (int i : variantSamples_) details[size_t(i)].*field += 1;
        return;
    }

    for (int i : variantSamples_) {
        if (genotypes[size_t(i)] == kGtHet)
            details[size_t(i)].hetCount++;
        else
            details[size_t(i)].homVarCount++;
    }
    if (s == 1) {
        summary.NUM_SINGLETONS++;
        details[size_t(lastHet)].NUM_SINGLETONS++;
    }

    const size_t n = alts.size() + 1;
    const AlleleText ref{event.ref(), event.refLength()};
    const AlleleText& alt = alts[0];
    // The same increments go to the summary and to every variant sample.
    auto apply = [&](VariantCallingSummaryMetrics& m) {
        if (n == 2 && cls == kAlleleSnp) {
            m.TOTAL_SNPS++;
            const bool ti = isTransition(ref, alt);
            if (dbSnpSnp) {
                m.NUM_IN_DB_SNP++;
                (ti ? m.dbSnpTransitions : m.dbSnpTransversions)++;
            } else {
                (ti ? m.novelTransitions : m.novelTransversions)++;
            }
        } else if (cls == kAlleleIndel) {
            const bool simple = n == 2 && ref.length > 0 && alt.length > 0 && ref.text[0] == alt.text[0] &&
                                (ref.length == 1 || alt.length == 1);
            if (simple) {
                m.TOTAL_INDELS++;
                const bool insertion = ref.length == 1;
                if (dbSnpIndel) {
                    m.NUM_IN_DB_SNP_INDELS++;
                    (insertion ? m.dbSnpInsertions : m.dbSnpDeletions)++;
                } else {
                    (insertion ? m.novelInsertions : m.novelDeletions)++;
                }
            } else {
                m.TOTAL_COMPLEX_INDELS += 1.0;
                if (dbSnpIndel) m.NUM_IN_DB_SNP_COMPLEX_INDELS += 1.0;
            }
        } else if (n > 2 && cls == kAlleleSnp) {
            m.TOTAL_MULTIALLELIC_SNPS += 1.0;
            if (dbSnpSnp) m.NUM_IN_DB_SNP_MULTIALLELIC += 1.0;
        }
    };
    apply(summary);
    for (int i : variantSamples_) apply(details[size_t(i)]);

    if (n == 2 && cls == kAlleleSnp) {
        for (int i : variantSamples_) {
            if (genotypes[size_t(i)] != kGtHet || adCount[size_t(i)] < 2) continue;
            summary.refAlleleObs += adRef[size_t(i)];
            summary.altAlleleObs += adAlt[size_t(i)];
            details[size_t(i)].refAlleleObs += adRef[size_t(i)];
            details[size_t(i)].altAlleleObs += adAlt[size_t(i)];
        }
    }
}
