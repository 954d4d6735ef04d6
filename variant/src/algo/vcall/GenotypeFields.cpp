// The fields every caller writes for a site before its annotators run: GT,
// PL, GQ, AD and DP per sample, and the ID and DB flag of a known variant.
// They are operations of the per-site AnnotationContext.

#include <climits>
#include <cmath>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"
#include "readdata/bam1.h"

namespace {

// Cap for a PL, and the mark of a genotype that can't be called: the search in fillGenotypes skips
// a PL equal to it.
const int kMaxPL = INT_MAX;

// Scales a log10 likelihood to a rounded PL and clamps it to the int range: -3.26 gives 32.6 and
// so 33. The negated test on the next lines also catches NaN, for which every comparison is false.
int toPL(double gl) {
    double v = std::round(-10 * gl);  // halves away from zero
    if (!(v < (double)kMaxPL)) return kMaxPL;  // NaN too: never the best
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

// Upper case only, so N, a lower-case base and the 0 that baseAt returns all fail and add nothing
// to DP.
bool isACGT(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// The read's base at the reference position `site`, 0 when the site falls
// outside its non-adaptor part, in a deletion, a skip or a clip.
char baseAt(const Read& r, Locus site) {
    // The bounds are local copies because clipToAdaptor narrows them in place. The CIGAR walk
    // below still starts at r.pos, since q and rpos must count from the read's real first base.
    Locus wb = r.pos, we = r.end;
    r.clipToAdaptor(wb, we);
    const char* bases = r.getBases();
    if (!bases || site < wb || site >= we) return 0;
    int64_t rpos = r.pos;
    int q = 0;
    // q counts read bases used and rpos reference bases passed. For a read at 100 with 5M2D5M and
    // site 108, the second match starts with q = 5 and rpos = 107, so the base is bases[6].
    for (int i = 0; i < r.ncigar; ++i) {
        int op = r.cigar[i] & 0xf;
        int len = (int)(r.cigar[i] >> 4);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            int64_t sb = rpos > wb ? rpos : wb, se = rpos + len < we ? rpos + len : we;
            if (sb < se) {
                // Blocks come in reference order, so one that starts past the site means the site
                // lies in a gap. With 5M2D5M at 100, site 105 meets the second block at 107 and
                // gives 0.
                if (sb > site) return 0;
                // The index is checked against r.len because a CIGAR may claim more bases than the
                // read holds.
                if (se > site) return q + (site - rpos) < r.len ? bases[q + (site - rpos)] : 0;
            }
        }
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            q += len;
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            rpos += len;
    }
    return 0;
}

// Lengths are compared first, so memcmp runs just on tails of equal size.
bool sameTail(const char* x, int lx, const char* y, int ly) { return lx == ly && memcmp(x, y, lx) == 0; }

}  // namespace

// Makes two passes over the samples. The first picks the genotype and writes GT, PL and GQ,
// leaving its allele counts in calls[s]; the second adds AD and DP. An empty calls[s] marks a
// no-call, and the second pass skips that sample.
void AnnotationContext::fillGenotypes(VariantContext& vc) {
    size_t nSamples = gls && samples ? gls->size() : 0;
    if (nSamples > samples->size()) nSamples = samples->size();
    calls.resize(nSamples);
    int nAlleles = 1 + (alts ? (int)alts->size() : 0);
    // Maps an allele's index to its number in the output, -1 for an alternate of length 0, which
    // is dropped. Alternates of lengths 1, 0 and 1 give 0, 1, -1, 2, so the numbers written in GT
    // have no holes.
    present_.assign(nAlleles, -1);
    present_[0] = 0;
    for (int a = 1, next = 1; a < nAlleles; ++a)
        if ((*alts)[a - 1].length != 0) present_[a] = next++;

    int64_t gqCount = 0, gqSum = 0;
    double gqSumSq = 0;  // GQ may reach 2^31: squares do not fit an integer sum
    GenotypeIndex& gi = gi_;
    // Writes one dot per chromosome copy: "./." for ploidy 2, and a single "." for ploidy 1 or
    // less.
    auto noCall = [&](const std::string& name, int ploidy) {
        text_.clear();
        for (int i = 0; i < (ploidy > 1 ? ploidy : 1); ++i) text_ += i ? "/." : ".";
        vc.setFormat(name, "GT", "%s", text_.c_str());
    };
    for (size_t s = 0; s < nSamples; ++s) {
        const GenotypeLikelihoods& g = (*gls)[s];
        const std::string& name = (*samples)[s];
        std::vector<int>& call = calls[s];
        call.clear();
        int ploidy = g.ploidy;
        // A vector too short for its genotypes is no data, not a read past its end.
        if (g.gl.empty() || ploidy < 0 || (int64_t)g.gl.size() < GenotypeIndex::count(ploidy, nAlleles)) {
            noCall(name, ploidy);
            continue;
        }
        // Both start at the cap, so if just one genotype lies below it, second stays at the cap
        // and GQ comes out as large as it can.
        int best = kMaxPL, second = kMaxPL;
        int64_t evaluated = 0, sum = 0;
        for (gi.first(ploidy, nAlleles); gi.index >= 0; gi.next()) {
            // A genotype that holds a copy of a dropped allele takes no part in the choice, the
            // sum or the PL list. The PL loop further down must skip the same genotypes.
            bool dropped = false;
            for (int a = 1; a < nAlleles; ++a) dropped |= gi.counts[a] > 0 && present_[a] < 0;
            if (dropped) continue;
            int pl = toPL(g.gl[gi.index]);
            ++evaluated;
            sum += pl;
            if (pl == kMaxPL) continue;
            // The strict comparison keeps the first of equal genotypes in GenotypeIndex order. The
            // former best moves to second, so a tie ends with second equal to best and a GQ of 0.
            if (pl < best) {
                second = best;
                best = pl;
                call.assign(gi.counts.begin(), gi.counts.end());
            } else if (pl < second) {
                second = pl;
            }
        }
        // With genotypes left out, the smallest remaining PL need not be 0, so the sum is taken
        // relative to it. Three remaining PLs of 10 give 30 - 3 * 10 = 0, which counts as flat.
        if (evaluated < (int64_t)g.gl.size()) sum -= (int64_t)best * evaluated;
        // Flat means that the likelihoods prefer no genotype. At a variant site this becomes a
        // no-call; when variantType is 0 the first best genotype is still written, but without PL
        // and GQ.
        bool flat = ploidy == 0 || sum == 0;
        if (flat && variantType != 0) {
            call.clear();
            noCall(name, ploidy);
            continue;
        }
        // Limits the PL list, which grows fast with the alleles. For a diploid sample 13 alleles
        // give 91 genotypes and are written in any case; 14 give 105 and are written only when a
        // pileup or clips are present.
        if (!flat && variantType != 0 && (evaluated <= 100 || (ploidy == 2 && (pileup || clips)))) {
            for (gi.first(ploidy, nAlleles); gi.index >= 0; gi.next()) {
                bool dropped = false;
                for (int a = 1; a < nAlleles; ++a) dropped |= gi.counts[a] > 0 && present_[a] < 0;
                if (dropped) continue;
                // Shifts the values so that the best genotype has PL 0. The difference is taken in
                // 64 bits because best can be as low as INT_MIN, and is then capped to fit an int.
                int64_t v = (int64_t)toPL(g.gl[gi.index]) - best;
                vc.setFormatInt(name, "PL", v > INT_MAX ? INT_MAX : (int)v);
            }
        }
        if (call.empty()) {  // every genotype at the PL cap
            noCall(name, ploidy);
            continue;
        }
        // Writes each kept allele's number once per copy, lowest first: counts of 1, 0 and 1 with
        // all alleles present become "/0/2", and the leading slash is skipped when GT is set. With
        // ploidy 0 the text is empty, so there is no slash to skip.
        text_.clear();
        for (int a = 0; a < nAlleles; ++a)
            for (int c = 0; present_[a] >= 0 && c < call[a]; ++c) {
                text_ += '/';
                text_ += std::to_string(present_[a]);
            }
        vc.setFormat(name, "GT", "%s", text_.c_str() + (text_.empty() ? 0 : 1));
        if (!flat && variantType != 0) {
            // GQ is the distance from the best PL to the next one. The file gets at most 99, but
            // the mean and deviation use the full value: a distance of 240 is written as 99 and
            // summed as 240.
            int64_t q = (int64_t)second - best;
            ++gqCount;
            gqSum += q;
            gqSumSq += (double)q * (double)q;
            vc.setFormatInt(name, "GQ", q < 99 ? (int)q : 99);
        }
    }
    // The deviation divides by n - 1, so a single GQ has none and gives NaN. GQs of 30 and 50 give
    // mean 40 and sqrt((3400 - 80 * 40) / 1), about 14.1.
    if (gqCount == 0) {
        gqMean = gqStdDev = NAN;
    } else {
        gqMean = (double)gqSum / gqCount;
        gqStdDev = gqCount == 1 ? NAN : std::sqrt((gqSumSq - gqSum * gqMean) / (gqCount - 1));
    }

    // Depth part.
    int nCols = nAlleles;
    // Translates a position in samples to the index that reads carry in sampleIndex(); without
    // sampleOrder the two are the same.
    auto readSample = [&](size_t s) { return sampleOrder ? (*sampleOrder)[s] : (int)s; };
    // Best allele of an informative read, -1 otherwise.
    auto informative = [&](size_t clip) {
        // The likelihoods form one row per clip with a column for every allele, dropped ones
        // included, so the row step is nCols and not the count of present alleles.
        const double* row = readLikelihoods + clip * nCols;
        if (std::isnan(row[0])) return -1;
        int bestA = -1;
        double b = -INFINITY, sec = -INFINITY;
        for (int a = 0; a < nAlleles; ++a) {
            if (present_[a] < 0) continue;
            double v = row[a];
            if (bestA < 0 || v > b) {
                if (bestA >= 0) sec = b;
                b = v;
                bestA = a;
            } else if (v > sec) {
                sec = v;
            }
        }
        // A read counts for an allele only when it beats the runner-up by more than 0.2: -1.0
        // against -1.5 is informative, -1.0 against -1.1 is not. If every present allele is at
        // minus infinity the difference is NaN and the result is -1.
        return b - sec > 0.2 ? bestA : -1;
    };
    for (size_t s = 0; s < nSamples; ++s) {
        if (calls[s].empty()) continue;
        const std::string& name = (*samples)[s];
        int ploidy = (*gls)[s].ploidy;
        int sampleId = readSample(s);
        ad_.assign(nAlleles, 0);
        int dp = 0;
        if (clips && readLikelihoods) {
            // DP has three rules here. With a pileup and a ploidy other than 2, a read counts if
            // it shows A, C, G or T at the site; with a pileup and ploidy 2, every clip of the
            // sample counts; without a pileup, only informative reads do.
            bool pileupDepth = pileup && ploidy != 2;
            for (size_t i = 0; i < clips->size(); ++i) {
                const Read* r = (*clips)[i].read;
                if (!r || r->sampleIndex() != sampleId) continue;
                int a = informative(i);
                if (a >= 0) ++ad_[a];
                if (pileupDepth)
                    dp += isACGT(baseAt(*r, pos));
                else if (pileup || a >= 0)
                    ++dp;
            }
        } else if (pileup) {
            // Looks up the allele from a read's base by the allele's first base, -1 for no match.
            // The casts to unsigned char keep the index from going negative.
            int table[256];
            for (int& t : table) t = -1;
            if (ref && ref->length > 0) table[(unsigned char)ref->bases[0]] = 0;
            for (int a = 1; a < nAlleles; ++a) {
                const Allele& alt = (*alts)[a - 1];
                if (alt.length > 0) table[(unsigned char)alt.bases[0]] = a;
            }
            for (const Read* r : *pileup) {
                // Stopping here relies on the pileup being sorted by start position.
                if ((int64_t)r->pos > pos) break;
                if ((int64_t)r->end <= pos || r->sampleIndex() != sampleId) continue;
                char b = baseAt(*r, pos);
                if (!b) continue;
                // A base that matches no allele still adds to DP. With reference A and alternate
                // G, a read showing T raises DP but no AD, so AD need not add up to DP.
                int a = table[(unsigned char)b];
                if (a >= 0) ++ad_[a];
                dp += isACGT(b);
            }
        } else {
            // Without reads to count there is no AD or DP. The one thing left is a diploid call
            // with two copies of the same alternate: a PGT value already set for the sample is
            // replaced by "1|1", and none is added where it is absent.
            if (ploidy == 2 && calls[s][0] == 0) {
                for (int a = 1; a < nAlleles; ++a) {
                    if (present_[a] < 0 || calls[s][a] != 2) continue;
                    auto sit = vc.FORMAT.find(name);
                    if (sit == vc.FORMAT.end()) break;
                    auto pgt = sit->second.find("PGT");
                    if (pgt != sit->second.end()) pgt->second.assign(1, "1|1");
                }
            }
            continue;
        }
        if (variantType != 0)
            for (int a = 0; a < nAlleles; ++a)
                if (present_[a] >= 0) vc.setFormatInt(name, "AD", ad_[a]);
        vc.setFormatInt(name, "DP", dp);
    }
}

// Finds the known variant at this position that shares the most alternates with the site, and
// takes its ID. The scan needs the events sorted by position: it skips earlier ones and stops at
// the first later one. Without a match, vc is left unchanged.
void AnnotationContext::fillKnownId(VariantContext& vc, const std::vector<VCFCache::Event*>& known) const {
    if (!ref || !alts) return;
    const VCFCache::Event* winner = nullptr;
    int bestPairs = 0, bestUnmatched = 0;
    for (const VCFCache::Event* e : known) {
        if (!e || e->pos < pos) continue;
        if (e->pos > pos) break;
        // Symbolic texts compare by their codes, as the context's alleles do.
        const char* rref = e->ref();
        int rrefLen = e->refLength();
        if (rrefLen > 2 && rref[0] == '<' && rref[rrefLen - 1] == '>') {
            const char* code = encodeSymbolicAllele(rref, rrefLen);
            if (*code) rref = code, rrefLen = 1;
        }
        // Two records may write the same change with references of different lengths. Alternates
        // can then only agree if their lengths differ by the same amount d.
        int d = rrefLen - ref->length;
        int pairs = 0, nAlts = 0;
        // Walks the comma-separated alternates in place, without copying; the last one has no
        // comma after it and ends the loop.
        for (const char* p = e->alt(); *p;) {
            const char* q = strchr(p, ',');
            int la = q ? (int)(q - p) : (int)strlen(p);
            const char* a = p;
            if (la > 2 && a[0] == '<' && a[la - 1] == '>') {
                const char* code = encodeSymbolicAllele(a, la);
                if (*code) a = code, la = 1;
            }
            ++nAlts;
            for (const Allele& b : *alts) {
                int lb = b.length;
                if (la - lb != d) continue;
                // The shorter alternate must equal the start of the longer one, and the rest of
                // the longer one must equal the extra end of its reference. Known CAG to C matches
                // the site's CAGAG to CAG: d is -2, both begin with C, and the leftover AG equals
                // the end of CAGAG.
                bool match;
                if (la == lb)
                    match = la == 0 || memcmp(a, b.bases, la) == 0;
                else if (lb > la)
                    match = memcmp(a, b.bases, la) == 0 && rrefLen <= ref->length &&
                            sameTail(b.bases + la, lb - la, ref->bases + rrefLen, ref->length - rrefLen);
                else
                    match = memcmp(b.bases, a, lb) == 0 && ref->length <= rrefLen &&
                            sameTail(a + lb, la - lb, rref + ref->length, rrefLen - ref->length);
                pairs += match;
            }
            if (!q) break;
            p = q + 1;
        }
        int unmatched = nAlts - pairs;
        // More shared alternates win, then fewer unshared ones, and on a full tie the earlier
        // event stays. For a site with alternate G, a known "G,T" has one pair and one unmatched,
        // so a later plain "G" replaces it.
        if (pairs > 0 && (pairs > bestPairs || (pairs == bestPairs && unmatched < bestUnmatched))) {
            winner = e;
            bestPairs = pairs;
            bestUnmatched = unmatched;
        }
    }
    if (!winner) return;
    vc.ID = winner->id();
    vc.setInfoFlag("DB", true);
}
