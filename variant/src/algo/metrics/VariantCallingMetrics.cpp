/*
 * Tallies variant records into one summary and one detail row per sample, and prints them as
 * tab-separated text. countRecord drives the work: parseCallRecord splits the alts, locates GT and
 * AD through findKeys, reads the samples and classifies the called alts, and countRecord then
 * picks the counters to raise. What was parsed stays in shared members such as alts, genotypes and
 * adRef until the next record overwrites it. Counters are added up first; finalize then derives
 * the ratios, and only after that are the rows complete.
 */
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
    // Once v reaches INT64_MAX / 10, the next digit sets it to INT64_MAX, where it stays, so
    // nothing overflows and the negative still fits. p stops at the first character that is no
    // digit, which is where genotypeClass expects the separator.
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
    unsigned d = unsigned(*q - '0');
    if (d < 10) {
        // Plain digits, the common piece: no overflow below 19 of them.
        const char* first = q;
        uint64_t v = d;
        while ((d = unsigned(*++q - '0')) < 10) v = v * 10 + d;
        // For "12,5" the loop stops at the comma with v = 12 after 2 digits. Up to 18 digits fit
        // in int64_t; with more, v is thrown away and the slow path starts over from the first
        // digit and saturates.
        if (q - first < 19) {
            while (*q != ',' && !fieldEnd(*q)) ++q;
            p = q;
            return int64_t(v);
        }
        q = p;
    }
    while (*q == ' ') ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    int64_t v = 0;
    for (; unsigned(*q - '0') < 10; ++q) v = v < INT64_MAX / 10 ? v * 10 + (*q - '0') : INT64_MAX;
    while (*q != ',' && !fieldEnd(*q)) ++q;
    p = q;
    return negative ? -v : v;
}

// 0/0 is hom ref, 1/1 hom var, and both 0/1 and 1/2 are het. A half-missing call such as 0/. or a
// lone 1 has no second number and counts as no call.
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

// %g keeps six significant digits, enough for ratios, but a count of 1234567 would come out as
// 1.23457e+06; hence the separate appendCount.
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
    // Only raw counters are added, since shares and ratios do not add up; finalize has to follow
    // the last add. A new counter must be listed here too, or it is lost when instances are
    // joined.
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

// With 10 SNPs, 7 of them in dbSNP, NOVEL_SNPS becomes 3 and PCT_DBSNP 0.7. The raw counters are
// left as they are, so it can run again after a further add.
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
    // The names must stay in the order in which appendRow writes the values; only the position
    // ties the two together.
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
    // The tab is removed at the saved offset, not at 0, because out may already hold text, as it
    // does when a detail row has written its sample name and ratio.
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
    // The static string lives on after the call, so the returned pointer stays valid.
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
    // Each class of alt found sets its flag, so the caller tells a pure record from a mixture by
    // comparing the whole value: for ref A, alts G,T give kAlleleSnp alone, while G,AT give
    // kAlleleSnp and kAlleleIndel together. 0 means that no alt took part. A mask must have an
    // entry for each alt.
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
    // Pieces point into the event's own text, so alts may be used only as long as that text lives.
    // "A,GT" gives lengths 1 and 2; an empty text still gives one empty piece, which is why
    // countRecord can read alts[0].
    alts.clear();
    const char* p = event.alt();
    const char* piece = p;
    for (;; ++p) {
        const char c = *p;
        if (c != ',' && c != 0) continue;
        alts.push_back({piece, int(p - piece)});
        if (!c) break;
        piece = p + 1;
    }
}

int VariantCallingCounter::classifyKnownRecord(const VCFCache::Event& event) {
    // No genotype mask is passed, so samples play no part. The call overwrites alts and with it
    // the alleles of a record parsed before.
    splitAlts(event);
    return classifyAlleles({event.ref(), event.refLength()}, alts);
}

void VariantCallingCounter::findKeys(const char* k) {
    // Most call sets repeat one FORMAT on every line.
    const size_t klen = strlen(k);
    if (klen == formatText_.size() && !memcmp(k, formatText_.data(), klen)) return;
    formatText_.assign(k, klen);
    // Resetting both keys first makes a key missing from the new FORMAT read as -1 instead of
    // keeping its old column. GT:AD:DP gives 0 and 1; of a repeated key the first counts.
    gtKey_ = adKey_ = -1;
    for (int i = 0; *k; i++) {
        const char* colon = strchr(k, ':');
        const size_t len = colon ? size_t(colon - k) : strlen(k);
        if (len == 2 && k[0] == 'G' && k[1] == 'T' && gtKey_ < 0) gtKey_ = i;
        if (len == 2 && k[0] == 'A' && k[1] == 'D' && adKey_ < 0) adKey_ = i;
        if (!colon) break;
        k = colon + 1;
    }
}

// Fills arrays that share their index with details, sets called_ and returns the class flags of
// the alts. countRecord relies on all three.
int VariantCallingCounter::parseCallRecord(const VCFCache::Event& event) {
    splitAlts(event);
    const size_t nSamples = details.size();
    if (genotypes.size() != nSamples) {
        genotypes.resize(nSamples);
        adCount.resize(nSamples);
        adRef.resize(nSamples);
        adAlt.resize(nSamples);
    }
    findKeys(event.format());
    const int gtKey = gtKey_, adKey = adKey_;
    const bool anyGt = gtKey >= 0 && nSamples > 0;
    const int nAlts = int(alts.size());
    // With a GT column the mask starts at 0 and an alt counts only once a sample carries it.
    // Without one, every alt is classified.
    considered_.assign(alts.size(), anyGt ? 0 : 1);
    // Locals: a store through a char pointer would make the compiler reload
    // every vector's storage.
    char* considered = considered_.data();
    int* gts = genotypes.data();
    int* counts = adCount.data();
    int64_t* refs = adRef.data();
    int64_t* altDepths = adAlt.data();
    int anyClass = 0, homRefs = 0;

    // The columns are short: one pass over each, by hand, up to the last key
    // needed, then on to the next tab.
    const int lastKey = std::max(gtKey, adKey);
    const char* s = event.samples();
    size_t n = 0;
    for (; n < nSamples && *s; n++) {
        int g = kGtNone, count = 1;
        int64_t r = 0, a = 0;
        const char* f = s;
        const char* fe = s;
        for (int i = 0;; i++) {
            // Each test runs only if the one before it held, so looking ahead never passes the
            // closing 0 byte of a short field. 10/2 and ./. fail here and go to genotypeClass.
            if (i == gtKey && unsigned(f[0] - '0') < 10 && (f[1] == '/' || f[1] == '|') &&
                unsigned(f[2] - '0') < 10 && fieldEnd(f[3])) {
                // The common diploid form, one digit per allele.
                const int x = f[0] - '0', y = f[2] - '0';
                g = x != y ? kGtHet : x == 0 ? kGtHomRef : kGtHomVar;
                if (x >= 1 && x <= nAlts) considered[x - 1] = 1;
                if (y >= 1 && y <= nAlts) considered[y - 1] = 1;
                fe = f + 3;
            } else if (i == adKey) {
                // Numbers read as the values are passed, in one pass.
                const char* p = f;
                // 12,5,3 leaves r = 12, a = 5 and count = 3; further values are counted but not
                // kept. A lone '.' gives 0 and a count of 1, and countRecord then leaves the
                // sample's depths out.
                r = adPiece(p);
                count = 1;
                if (*p == ',') {
                    ++p;
                    a = adPiece(p);
                    count = 2;
                    while (*p == ',') {
                        ++p;
                        adPiece(p);
                        ++count;
                    }
                }
                fe = p;
            } else {
                fe = f;
                while (!fieldEnd(*fe)) ++fe;
                if (i == gtKey) {
                    g = genotypeClass(f, int(fe - f));
                    for (const char* p = f; p < fe;) {
                        const char* q = p;
                        while (q < fe && *q != '/' && *q != '|') ++q;
                        // Allele numbers start at 1 for the first alt, so 2 marks considered[1];
                        // 0, a '.' and numbers above the alt count mark nothing.
                        const int64_t x = pieceNumber(p, q);
                        if (x >= 1 && x <= int64_t(nAlts)) considered[x - 1] = 1;
                        p = q + 1;
                    }
                }
            }
            if (*fe != ':' || i >= lastKey) break;
            f = fe + 1;
        }
        gts[n] = g;
        counts[n] = count;
        refs[n] = r;
        altDepths[n] = a;
        anyClass |= g != kGtNone;
        homRefs += g == kGtHomRef;
        while (*fe && *fe != '\t') ++fe;
        if (!*fe) {
            n++;
            break;
        }
        s = fe + 1;
    }
    // When the line ends before all samples have a column, the rest are set to no call, so that
    // values of the previous record do not linger.
    for (; n < nSamples; n++) {
        gts[n] = kGtNone;
        counts[n] = 1;
        refs[n] = altDepths[n] = 0;
    }
    // A mix of 0/0 and ./. passes this test, but it marks no alt, so classifyAlleles returns 0 and
    // countRecord drops the record on its class.
    called_ = anyClass && homRefs != int(nSamples);
    return classifyAlleles({event.ref(), event.refLength()}, alts, &considered_);
}

// The order of the checks decides what a record can touch: class and called_ first, then the
// filter, and only passing records reach the genotype, singleton and dbSNP counters. The two flags
// come from the caller and merely choose between known and novel counters.
void VariantCallingCounter::countRecord(const VCFCache::Event& event, bool dbSnpSnp, bool dbSnpIndel) {
    const int cls = parseCallRecord(event);
    // Only plain SNP and indel records are counted: MNPs, symbolic alleles
    // and mixtures count nowhere.
    if (cls != kAlleleSnp && cls != kAlleleIndel) return;
    // Not counted when no sample has a call, or all are 0/0.
    if (!called_) return;

    // s gains 1 per het and 2 per hom-var sample, so it is 1 only when one sample is het and none
    // is hom var; lastHet is then that sample.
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

    typedef VariantCallingSummaryMetrics M;
    const char* filter = event.filter();
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
        int64_t M::*field = cls == kAlleleSnp ? &M::FILTERED_SNPS : &M::FILTERED_INDELS;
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

    // The counters the record adds one to, the same for the summary and for
    // every variant sample: chosen once.
    const size_t n = alts.size() + 1;
    const AlleleText ref{event.ref(), event.refLength()};
    const AlleleText& alt = alts[0];
    int64_t M::*whole[3] = {nullptr, nullptr, nullptr};
    double M::*real[2] = {nullptr, nullptr};
    if (n == 2 && cls == kAlleleSnp) {
        const bool ti = isTransition(ref, alt);
        whole[0] = &M::TOTAL_SNPS;
        if (dbSnpSnp) {
            whole[1] = &M::NUM_IN_DB_SNP;
            whole[2] = ti ? &M::dbSnpTransitions : &M::dbSnpTransversions;
        } else {
            whole[1] = ti ? &M::novelTransitions : &M::novelTransversions;
        }
    } else if (cls == kAlleleIndel) {
        // Simple means one alt, a shared first base and an allele of length 1: A to AT is an
        // insertion, ATG to A a deletion. ATG to AT has no allele of length 1 and counts as
        // complex.
        const bool simple = n == 2 && ref.length > 0 && alt.length > 0 && ref.text[0] == alt.text[0] &&
                            (ref.length == 1 || alt.length == 1);
        if (simple) {
            const bool insertion = ref.length == 1;
            whole[0] = &M::TOTAL_INDELS;
            if (dbSnpIndel) {
                whole[1] = &M::NUM_IN_DB_SNP_INDELS;
                whole[2] = insertion ? &M::dbSnpInsertions : &M::dbSnpDeletions;
            } else {
                whole[1] = insertion ? &M::novelInsertions : &M::novelDeletions;
            }
        } else {
            real[0] = &M::TOTAL_COMPLEX_INDELS;
            if (dbSnpIndel) real[1] = &M::NUM_IN_DB_SNP_COMPLEX_INDELS;
        }
    } else if (n > 2 && cls == kAlleleSnp) {
        real[0] = &M::TOTAL_MULTIALLELIC_SNPS;
        if (dbSnpSnp) real[1] = &M::NUM_IN_DB_SNP_MULTIALLELIC;
    }
    // The summary rises once per record, a detail row once per record in which its sample varies,
    // so the detail rows can add up to more than the summary.
    auto apply = [&](M& m) {
        for (int64_t M::*f : whole)
            if (f) m.*f += 1;
        for (double M::*f : real)
            if (f) m.*f += 1.0;
    };
    apply(summary);
    for (int i : variantSamples_) apply(details[size_t(i)]);

    // Depths enter the reference bias only for het samples with at least two AD values at a
    // single-alt SNP. 12,8 adds 12 and 8, which alone would give 12 / 20 = 0.6. Unlike the
    // counters above, the summary grows here once per sample.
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
