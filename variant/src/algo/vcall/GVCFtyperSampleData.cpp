/*
 * Translates the sample columns and INFO fields of each input record into the merged alleles of a
 * site and combines them over all inputs. A site begins with reset, then readSampleData runs for
 * each input that has a record; writeSampleFormats and accumulateInfo follow per input, and
 * outputInfo closes the site. alleleMaps ties these steps together: readSampleData stores, for
 * each merged allele, the number of the record's allele that stands for it, and the later steps
 * look values up through it. Values that need no arithmetic are kept as offsets into the record's
 * text, so the records must stay in memory until they are written.
 */
#include "algo/vcall/GVCFtyperSampleData.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/RawData.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/VariantContext.h"

ERROR_FORMATS("FORMAT column corrupted at %s:%u for sample %s\n", "Inconsistent PL length at %s:%u for sample %s\n",
              "Inconsistent ML length at %s:%u for sample %s\n", "Inconsistent AD length at %s:%u for sample %s\n",
              "Inconsistent SAC length at %s:%u for sample %s\n", "Invalid GT value at %s:%u for sample %s\n",
              "Invalid ML value at %s:%u for sample %s\n");

namespace {

bool isNonRef(const Allele& a) { return a == NON_REF_ALLELE; }

// Matches a lone "." only, so "./." is not missing by this test. The length is checked first,
// which keeps an empty text from being read.
bool isDot(const char* p, int32_t n) { return n == 1 && *p == '.'; }

// tri(x, y): the diploid genotype {x, y} in VCF order.
size_t tri(int x, int y) {
    // The order of x and y does not matter: {0, 1} gives 0 + 1 = 1, and {2, 1} gives 1 + 3 = 4.
    const size_t lo = size_t(std::min(x, y)), hi = size_t(std::max(x, y));
    return lo + hi * (hi + 1) / 2;
}

// A whole number from the start of [p, p + n), strtol-style: what follows
// the digits is ignored and a text without digits reads as 0; clamped to int.
int32_t leadingInt(const char* p, int32_t n) {
    int64_t v = 0;
    int32_t i = 0;
    const bool neg = n > 0 && p[0] == '-';
    if (neg || (n > 0 && p[0] == '+')) ++i;
    // Clamping at every digit keeps v small enough that the next multiplication cannot overflow,
    // however long the text: 3000000000 reads as 2147483647.
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (p[i] - '0'), INT32_MAX);
    return int32_t(neg ? -v : v);
}

// Comma-separated whole numbers of a list value ("." items read as 0).
void readIntList(const char* p, int32_t n, std::vector<int32_t>& out) {
    // The result has one entry more than there are commas: "3,.,5" gives 3, 0, 5 and an empty text
    // gives a single 0. Callers compare this size with the record's allele count.
    out.clear();
    const char* end = p + n;
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        const char* e = c ? c : end;
        out.push_back(leadingInt(p, int32_t(e - p)));
        if (!c) return;
        p = c + 1;
    }
}

// Item k of a comma-separated text, or false past its end.
bool listItem(const char* p, int32_t n, size_t k, const char*& item, int32_t& len) {
    // Scans from the start for each item. The item is not NUL-terminated, so it must be used
    // together with len.
    const char* end = p + n;
    for (size_t i = 0;; ++i) {
        const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        const char* e = c ? c : end;
        if (i == k) {
            item = p;
            len = int32_t(e - p);
            return true;
        }
        if (!c) return false;
        p = c + 1;
    }
}

}  // namespace

// The tables are kept by pointer and must outlive this object. Storage is sized from them here, so
// the samples and inputs have to be final before it is built.
GVCFtyperSampleData::GVCFtyperSampleData(const std::vector<std::vector<int32_t>>* sampleIndex,
                                         const std::vector<std::string>* samples,
                                         const std::vector<int32_t>* ploidies, const Algo* stage)
    : sampleIndex_(sampleIndex), samples_(samples), ploidies_(ploidies), stage_(stage) {
    likelihoods.resize(samples->size());
    formats.resize(samples->size());
    alleleMaps.resize(sampleIndex->size());
}

GVCFtyperSampleData::~GVCFtyperSampleData() = default;

// The table's ploidy stands for samples without a record at the site; readSampleData overwrites it
// for the others. A dp or gq of -1 means no value. INFO accumulators are not touched here, because
// outputInfo resets them.
void GVCFtyperSampleData::reset() {
    for (size_t s = 0; s < likelihoods.size(); ++s) {
        GenotypeLikelihoods& g = likelihoods[s];
        g.ploidy = s < ploidies_->size() ? (*ploidies_)[s] : 2;
        g.gl.clear();
        SampleFormat& f = formats[s];
        f.dp = -1;
        f.gq = -1;
        f.gtCounts.clear();
        f.ad.clear();
        f.sac.clear();
        f.copies.clear();
    }
}

// number is an allele of the record and must not exceed its ALT count; counts needs merged_ + 1
// entries. With M = 3 and ALT flags {2, spanning deletion}, allele 1 is counted at index 2 and
// allele 2 at index 3, because "*" is taken to be the last merged allele. An ALT without a merged
// counterpart counts as REF.
void GVCFtyperSampleData::countAllele(const InputRecord& rec, int32_t number, std::vector<int32_t>& counts) const {
    if (number == 0) {
        ++counts[0];
        return;
    }
    const int m = rec.alts[size_t(number - 1)].flags;
    if (m == kAltMapSpanDel)
        ++counts[merged_];
    else if (m >= 1 && size_t(m) <= merged_)
        ++counts[size_t(m)];
    else
        ++counts[0];
}

// Each merged genotype takes the PL of the record genotype its alleles map to, scaled so that a PL
// of 30 becomes -3. With map {0, 2, 1}, merged genotype {0, 1} reads record genotype {0, 2}, which
// is PL item 3. ints_ must hold the record's full PL list, as its length is not checked here.
void GVCFtyperSampleData::remapLikelihoods(const std::vector<int>& map, int ploidy, size_t nAlts,
                                           std::vector<double>& out) {
    out.clear();
    const size_t M = merged_;
    if (ploidy == 2) {
        for (size_t i = 0; i <= M; ++i)
            for (size_t j = 0; j <= i; ++j) out.push_back(-0.1 * ints_[tri(map[i], map[j])]);
        return;
    }
    for (gi_.first(ploidy, int(M + 1)); gi_.index >= 0; gi_.next()) {
        // Counts are added up and not copied, since several merged alleles can share one record
        // allele. For ploidy 3 with map {0, 2, 2}, merged counts {1, 1, 1} become record counts
        // {1, 0, 2}, and recalc finds their index.
        std::vector<int32_t>& in = inputGi_.counts;
        in.assign(nAlts + 1, 0);
        for (size_t a = 0; a <= M; ++a) in[size_t(map[a])] += gi_.counts[a];
        inputGi_.recalc();
        out.push_back(-0.1 * ints_[size_t(inputGi_.index)]);
    }
}

void GVCFtyperSampleData::readModel(const char* contig, Locus pos, const InputRecord& rec, Span ml, int ploidy,
                                    size_t nAlts, const char* name, SampleFormat& f, double& contribution) {
    doubles_.clear();
    const char* end = ml.p + ml.n;
    for (const char* p = ml.p;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        const char* e = c ? c : end;
        // strtod needs a terminated text, while the item is followed by a comma or the next field,
        // hence the copy. Empty items, items of 64 characters or more, trailing characters and
        // values that are not finite are all refused.
        char buf[64];
        const size_t n = std::min(size_t(e - p), sizeof buf - 1);
        memcpy(buf, p, n);
        buf[n] = 0;
        char* stop = nullptr;
        const double v = strtod(buf, &stop);
        if (n == 0 || size_t(e - p) >= sizeof buf || *stop || !std::isfinite(v))
            throw RuntimeError(format_error("Invalid ML value at %s:%u for sample %s\n", contig, pos + 1, name));
        doubles_.push_back(v);
        if (!c) break;
        p = c + 1;
    }
    // One value per genotype is required: a diploid sample with 2 ALTs needs 6.
    if (GenotypeIndex::count(ploidy, int(nAlts + 1)) != int64_t(doubles_.size()))
        throw RuntimeError(format_error("Inconsistent ML length at %s:%u for sample %s\n", contig, pos + 1, name));
    double refProb = doubles_[0], best = -1;
    bestGenotype_.clear();
    // A genotype containing an ALT that the merge left out cannot be written any more. Its
    // probability is added to that of REF, and it cannot become the best genotype.
    for (gi_.first(ploidy, int(nAlts + 1)); gi_.index >= 0; gi_.next()) {
        bool absent = false;
        for (size_t a = 1; a <= nAlts && !absent; ++a)
            absent = gi_.counts[a] > 0 && rec.alts[a - 1].flags == kAltMapNone;
        const double p = doubles_[size_t(gi_.index)];
        if (absent) {
            refProb += p;
        } else if (p > best) {
            best = p;
            bestGenotype_.assign(gi_.counts.begin(), gi_.counts.end());
        }
    }
    // The floor of 1e-4 caps both values at 40 and keeps log10 away from 0. A refProb of 0.01
    // contributes 20, and a best probability of 0.99 gives a gq of 20.
    contribution = -10 * std::log10(std::max(1e-4, refProb));
    f.gq = int32_t(std::lround(-10 * std::log10(std::max(1e-4, 1 - best))));
    // Counts already read from GT take precedence; the most likely genotype only fills in when GT
    // was missing.
    if (f.gtCounts.empty() && !bestGenotype_.empty()) {
        f.gtCounts.assign(merged_ + 1, 0);
        for (size_t a = 0; a < bestGenotype_.size(); ++a)
            for (int32_t k = 0; k < bestGenotype_[a]; ++k) countAllele(rec, int32_t(a), f.gtCounts);
    }
}

// Returns the sum of this record's sample contributions to the site's QUAL. merged is stored in
// merged_, which countAllele, remapLikelihoods and readModel rely on.
double GVCFtyperSampleData::readSampleData(const char* contig, Locus pos, size_t input, const InputRecord& rec,
                                           size_t merged) {
    merged_ = merged;
    const VCFCache::Event& e = *rec.event;
    const size_t nAlts = rec.alts.size();
    const size_t M = merged;

    std::vector<int>& map = alleleMaps[input];
    int nonRef = 0;
    for (size_t k = 0; k < nAlts && !nonRef; ++k)
        if (isNonRef(rec.alts[k])) nonRef = int(k + 1);
    // Merged alleles the record does not have fall back to its <NON_REF>, or to REF if it has
    // none. For M = 2 and a record with ALT 1 flagged 2 and an unmapped <NON_REF> as ALT 2, the
    // map starts as {0, 2, 2} and ends as {0, 2, 1}.
    map.assign(M + 1, nonRef);
    map[0] = 0;
    bool star = false;
    int stars = 0;
    for (size_t k = 0; k < nAlts; ++k) {
        const int m = rec.alts[k].flags;
        if (m == kAltMapSpanDel) {
            ++stars;
            // The first spanning deletion stands for "*" for now; if there are several, the PLs of
            // a sample decide further down.
            if (!star) map[M] = int(k + 1);
            star = true;
        } else if (m >= 1 && size_t(m) <= M) {
            map[size_t(m)] = int(k + 1);
        }
    }

    // The FORMAT keys.
    const char* format = e.format();
    keys_.clear();
    for (const char* p = format;;) {
        const char* c = strchr(p, ':');
        const int32_t n = c ? int32_t(c - p) : int32_t(strlen(p));
        keys_.push_back({p, n});
        if (!c) break;
        p = c + 1;
    }
    enum { kPL, kAD, kDP, kMinDP, kGT, kSAC, kGQ, kML, kKeys };
    static const char* const kNames[kKeys] = {"PL", "AD", "DP", "MIN_DP", "GT", "SAC", "GQ", "ML"};
    int at[kKeys];
    for (int k = 0; k < kKeys; ++k) {
        // -1 marks a key the record's FORMAT lacks; value() then returns an empty span, so each
        // field below needs only a length test.
        at[k] = -1;
        const int32_t len = int32_t(strlen(kNames[k]));
        for (size_t j = 0; j < keys_.size() && at[k] < 0; ++j)
            if (keys_[j].n == len && memcmp(keys_[j].p, kNames[k], size_t(len)) == 0) at[k] = int(j);
    }

    const std::vector<int32_t>& columns = (*sampleIndex_)[input];
    double total = 0;
    const char* s = e.samples();
    const char *sample, *end;
    for (size_t k = 0; k < columns.size() && nextSample(s, sample, end); ++k) {
        const int32_t column = columns[k];
        // nextSample has already moved past this sample, so skipping it keeps k and the text in
        // step.
        if (column < 0) continue;
        const char* name = (*samples_)[size_t(column)].c_str();
        GenotypeLikelihoods& g = likelihoods[size_t(column)];
        SampleFormat& f = formats[size_t(column)];
        if (isDot(sample, int32_t(end - sample))) {
            g.ploidy = 0;
            continue;
        }
        values_.clear();
        for (const char* p = sample;;) {
            const char* c = static_cast<const char*>(memchr(p, ':', size_t(end - p)));
            const char* ve = c ? c : end;
            values_.push_back({p, int32_t(ve - p)});
            if (!c) break;
            p = c + 1;
        }
        // Fewer values than keys are accepted, as VCF lets trailing fields be left out; more
        // values have no key to belong to.
        if (values_.size() > keys_.size())
            throw RuntimeError(format_error("FORMAT column corrupted at %s:%u for sample %s\n", contig, pos + 1, name));
        auto value = [&](int key) -> Span {
            return key >= 0 && size_t(key) < values_.size() ? values_[size_t(key)] : Span{end, 0};
        };
        double contribution = 0;
        const Span gt = value(at[kGT]);
        // GT decides whether the likelihood fields are read at all. Without it the ploidy is 0 and
        // PL, GQ and ML are ignored, while depths and the other fields are still read.
        if (gt.n > 0) {
            const int ploidy = gtPloidy(gt.p, gt.p + gt.n);
            // A GT that starts with "." yields a ploidy but no allele counts. In "0/." the missing
            // allele is skipped and only the 0 is counted.
            if (gt.p[0] != '.') {
                f.gtCounts.assign(M + 1, 0);
                const char* ge = gt.p + gt.n;
                for (const char* p = gt.p;;) {
                    const char* q = p;
                    while (q < ge && *q != '/' && *q != '|') ++q;
                    if (!isDot(p, int32_t(q - p))) {
                        int64_t a = 0;
                        bool ok = q > p;
                        // The bound is tested after every digit, so a long number fails early and
                        // cannot overflow. An empty allele, as in "0/", fails as well.
                        for (const char* d = p; d < q && ok; ++d) {
                            ok = *d >= '0' && *d <= '9';
                            a = a * 10 + (*d - '0');
                            ok = ok && a <= int64_t(nAlts);
                        }
                        // An allele past the record's ALTs has nothing to stand for.
                        if (!ok)
                            throw RuntimeError(
                                format_error("Invalid GT value at %s:%u for sample %s\n", contig, pos + 1, name));
                        countAllele(rec, int32_t(a), f.gtCounts);
                    }
                    if (q == ge) break;
                    p = q + 1;
                }
            }
            g.ploidy = ploidy;
            const Span pl = value(at[kPL]);
            if (ploidy > 0 && pl.n > 0 && !isDot(pl.p, pl.n)) {
                readPLValues(pl.p, pl.p + pl.n, ints_, contig, pos, name);
                if (GenotypeIndex::count(ploidy, int(nAlts + 1)) != int64_t(ints_.size()))
                    throw RuntimeError(
                        format_error("Inconsistent PL length at %s:%u for sample %s\n", contig, pos + 1, name));
                if (stars > 1) {
                    // The spanning deletion most likely homozygous stands for "*".
                    int32_t bestPL = 0;
                    bool first = true;
                    for (size_t a = 1; a <= nAlts; ++a) {
                        if (rec.alts[a - 1].flags != kAltMapSpanDel) continue;
                        // The homozygous genotype of allele a is the last one that uses only
                        // alleles 0 to a. For a diploid and a = 2 there are 6 such genotypes, so
                        // its index is 5. On a tie the earlier ALT is kept.
                        const int32_t hom = ints_[size_t(GenotypeIndex::count(ploidy, int(a + 1)) - 1)];
                        if (first || hom < bestPL) {
                            bestPL = hom;
                            map[M] = int(a);
                            first = false;
                        }
                    }
                }
                remapLikelihoods(map, ploidy, nAlts, g.gl);
                // Item 0 is the all-REF genotype, so its PL measures how strongly the sample
                // speaks against REF: PL 45,0,60 adds 45.
                contribution = ints_[0];
            }
            const Span gq = value(at[kGQ]);
            // Made-up likelihoods cover REF and one ALT only.
            if (ploidy == 2 && g.gl.empty() && nAlts == 1 && gq.n > 0 && !isDot(gq.p, gq.n)) {
                const int64_t q = leadingInt(gq.p, gq.n);
                // Builds the three diploid PLs for one ALT from GQ alone: a GQ of 20 gives
                // 0,20,200, which become 0, -2 and -20. The product is formed in 64 bits and
                // clamped.
                ints_.assign({0, int32_t(q), int32_t(std::min<int64_t>(10 * q, INT32_MAX))});
                remapLikelihoods(map, ploidy, nAlts, g.gl);
                // -2 marks likelihoods derived from GQ, as opposed to -1 for no value. They favour
                // REF by construction, so they add nothing to QUAL.
                f.gq = -2;
                contribution = 0;
            }
            // Comes after PL on purpose of order: when a sample has both, the contribution set by
            // readModel replaces the one from PL.
            const Span ml = value(at[kML]);
            if (ploidy > 0 && ml.n > 0 && !isDot(ml.p, ml.n))
                readModel(contig, pos, rec, ml, ploidy, nAlts, name, f, contribution);
        } else {
            g.ploidy = 0;
        }
        total += contribution;

        // MIN_DP is read second and wins when both are present: DP 30 with MIN_DP 22 gives a depth
        // of 22.
        for (int key : {at[kDP], at[kMinDP]}) {
            const Span d = value(key);
            if (d.n > 0 && !isDot(d.p, d.n)) f.dp = leadingInt(d.p, d.n);
        }
        const Span ad = value(at[kAD]);
        if (ad.n > 0 && !isDot(ad.p, ad.n)) {
            readIntList(ad.p, ad.n, ints_);
            if (ints_.size() != nAlts + 1)
                throw RuntimeError(format_error("Inconsistent AD length at %s:%u for sample %s\n", contig, pos + 1, name));
            f.ad.resize(M + 1);
            // With map {0, 2, 1}, an AD of 10,5,0 is rearranged to 10,0,5.
            for (size_t m = 0; m <= M; ++m) f.ad[m] = ints_[size_t(map[m])];
        }
        const Span sac = value(at[kSAC]);
        if (sac.n > 0 && !isDot(sac.p, sac.n)) {
            readIntList(sac.p, sac.n, ints_);
            if (ints_.size() != 2 * (nAlts + 1))
                throw RuntimeError(
                    format_error("Inconsistent SAC length at %s:%u for sample %s\n", contig, pos + 1, name));
            // SAC holds two values per allele, so allele a of the record sits at 2a and 2a + 1 and
            // both move together.
            f.sac.resize(2 * (M + 1));
            for (size_t m = 0; m <= M; ++m) {
                f.sac[2 * m] = ints_[2 * size_t(map[m])];
                f.sac[2 * m + 1] = ints_[2 * size_t(map[m]) + 1];
            }
        }
        // Everything not handled above is kept for output as it stands, and so are MIN_DP and ML.
        // Key and value are stored as offsets from the FORMAT text, which lies in the same record
        // as the samples.
        for (size_t j = 0; j < keys_.size() && j < values_.size(); ++j) {
            const int key = int(j);
            if (key == at[kPL] || key == at[kAD] || key == at[kDP] || key == at[kGT] || key == at[kSAC] ||
                key == at[kGQ])
                continue;
            const Span v = values_[j];
            if (v.n == 0 || isDot(v.p, v.n)) continue;
            FormatCopy copy;
            copy.base = format;
            copy.keyOffset = int32_t(keys_[j].p - format);
            copy.keyLength = keys_[j].n;
            copy.valueOffset = int32_t(v.p - format);
            copy.valueLength = v.n;
            copy.perGenotype = key == at[kML];
            f.copies.push_back(copy);
        }
    }
    return total;
}

// merged must have as many ALTs as when the record was read, since f.ad, f.sac and the map are
// indexed by it. Returns the summed depth of the input's samples, which accumulateInfo uses when
// INFO has no DP.
int GVCFtyperSampleData::writeSampleFormats(VariantContext& vc, size_t input, const std::vector<Allele>& merged) {
    const std::vector<int32_t>& columns = (*sampleIndex_)[input];
    const std::vector<int>& map = alleleMaps[input];
    const size_t M = merged.size();
    // ALTs dropped since the read have length 0 and are left out of the per-allele and
    // per-genotype lists; REF always stays.
    auto kept = [&](size_t a) { return a == 0 || merged[a - 1].length != 0; };
    int sum = 0;
    for (int32_t column : columns) {
        if (column < 0) continue;
        const std::string& name = (*samples_)[size_t(column)];
        SampleFormat& f = formats[size_t(column)];
        if (f.dp >= 0) {
            vc.setFormatInt(name, "DP", f.dp);
            // A sample with a depth but no AD is taken as all REF: depth 30 with two ALTs gives
            // 30,0,0.
            if (f.ad.empty()) {
                f.ad.assign(M + 1, 0);
                f.ad[0] = f.dp;
            }
            sum += f.dp;
        }
        for (size_t a = 0; a <= M; ++a) {
            if (!kept(a)) continue;
            if (!f.ad.empty()) vc.setFormatInt(name, "AD", f.ad[a]);
            if (!f.sac.empty()) {
                vc.setFormatInt(name, "SAC", f.sac[2 * a]);
                vc.setFormatInt(name, "SAC", f.sac[2 * a + 1]);
            }
        }
        const int ploidy = likelihoods[size_t(column)].ploidy;
        for (const FormatCopy& c : f.copies) {
            keyScratch_.assign(c.base + c.keyOffset, size_t(c.keyLength));
            const char* v = c.base + c.valueOffset;
            if (!c.perGenotype) {
                vc.setFormat(name, keyScratch_, "%.*s", c.valueLength, v);
                continue;
            }
            auto put = [&](size_t k) {
                const char* item;
                int32_t len;
                if (listItem(v, c.valueLength, k, item, len))
                    vc.setFormat(name, keyScratch_, "%.*s", len, item);
                else
                    vc.setFormat(name, keyScratch_, "%s", ".");
            };
            // Walks the merged genotypes in VCF order, so the values stay in order after dropped
            // alleles are passed over. With map {0, 2, 1} and merged allele 1 dropped, the
            // genotypes {0,0}, {0,2} and {2,2} take items 0, 1 and 2 of the record's list.
            if (ploidy == 2) {
                for (size_t i = 0; i <= M; ++i)
                    for (size_t j = 0; j <= i && kept(i); ++j)
                        if (kept(j)) put(tri(map[i], map[j]));
            } else if (ploidy == 1) {
                for (size_t i = 0; i <= M; ++i)
                    if (kept(i)) put(size_t(map[i]));
            }
        }
    }
    return sum;
}

// Accumulators are created once per key and reused at later sites. A null result is stored too, so
// the builder lookup is not repeated for keys that are not accumulated; callers must test for
// null.
Annotator::RawData* GVCFtyperSampleData::accumulator(const char* key, size_t length) {
    keyScratch_.assign(key, length);
    auto it = rawData_.find(keyScratch_);
    if (it != rawData_.end()) return it->second.get();
    // A key whose annotator keeps no raw data is worked out again at the
    // merged site (allele counts, MQ, QD, ...): it is not accumulated. Keys
    // no annotator knows keep the median of the inputs.
    AnnotatorBuilder* b = chooseAnnotatorBuilder(kAnnotationInfo, keyScratch_, stage_);
    Annotator::RawData* raw = b ? b->createRawData(keyScratch_.c_str()) : newMedianRawData(keyScratch_.c_str());
    return rawData_.emplace(keyScratch_, std::unique_ptr<Annotator::RawData>(raw)).first->second.get();
}

void GVCFtyperSampleData::accumulateInfo(size_t input, const InputRecord& rec, Locus pos, int formatDepth) {
    const VCFCache::Event& e = *rec.event;
    // A record that began earlier, such as a reference block reaching over pos, adds only its DP.
    // Its other annotations belong to its own start and would otherwise count again at each
    // position it covers.
    const bool begins = e.pos == int32_t(pos);
    const std::vector<int>& map = alleleMaps[input];
    bool rawPair = false, haveRawMQ = false, infoDepth = false;
    int64_t rawMQ = 0;
    int32_t dp = 0;
    double mq = 60;
    auto is = [](const VcfFieldIterator& it, const char* k) {
        return size_t(it.keyLength) == strlen(k) && memcmp(it.key, k, size_t(it.keyLength)) == 0;
    };
    for (VcfFieldIterator it(e, -1); it.index >= 0; it.next()) {
        if (it.valueLength <= 0) continue;
        if (begins ? is(it, "END") || is(it, "DB") || is(it, "BNDHAP") : !is(it, "DP")) continue;
        // strtod needs a terminated copy, cut here to 47 characters. The accumulator is still
        // given the whole value.
        const size_t n = size_t(std::min(it.valueLength, 47));
        memcpy(number_, it.value, n);
        number_[n] = 0;
        if (is(it, "RAW_MQandDP")) {
            rawPair = true;
        } else if (is(it, "RAW_MQ")) {
            rawMQ = std::llround(strtod(number_, nullptr));
            haveRawMQ = true;
        } else if (is(it, "DP")) {
            infoDepth = true;
            if (!rawPair) dp = leadingInt(it.value, it.valueLength);
        } else if (is(it, "MQ")) {
            mq = strtod(number_, nullptr);
        }
        if (Annotator::RawData* acc = accumulator(it.key, size_t(it.keyLength)))
            acc->accumulate(map, it.value, size_t(it.valueLength));
    }
    // Without a DP in INFO, the depth summed from the samples' FORMAT values takes its place.
    if (!infoDepth) {
        char* e = std::to_chars(number_, number_ + sizeof number_ - 1, formatDepth).ptr;
        *e = 0;
        const int n = int(e - number_);
        if (Annotator::RawData* acc = accumulator("DP", 2)) acc->accumulate(map, number_, size_t(n));
    }
    // Records lacking RAW_MQandDP get the pair built from what they have, so that all inputs can
    // be combined alike. Without RAW_MQ the sum of squares is MQ squared times depth, with 60 for
    // a missing MQ: 60 and depth 30 give "108000,30".
    if (begins && !rawPair && dp > 0) {
        if (!haveRawMQ) rawMQ = std::llround(mq * mq * dp);
        char* const end = number_ + sizeof number_ - 1;
        char* e = std::to_chars(number_, end, long(rawMQ)).ptr;
        *e++ = ',';
        e = std::to_chars(e, end, dp).ptr;
        *e = 0;
        const int n = int(e - number_);
        if (Annotator::RawData* acc = accumulator("RAW_MQandDP", 11)) acc->accumulate(map, number_, size_t(n));
    }
}

// Must run once after the last accumulateInfo of a site. The reset is what keeps one site's values
// out of the next, and it happens even if output has nothing to write.
void GVCFtyperSampleData::outputInfo(VariantContext& vc) {
    std::string& key = outKey_;
    std::string& value = outValue_;
    for (auto& kv : rawData_) {
        if (!kv.second) continue;
        if (kv.second->output(key, value)) vc.addInfo(key, "%s", value.c_str());
        kv.second->reset();
    }
}
