/*
 * Computes depth, mapping quality and quality by depth for a site from a pileup, from scored clips
 * or, with neither, from the values in a merged record. annotate totals AD first, because the
 * later steps count reads or take DP only for variant samples left without an AD total; QUAL is
 * divided by depth last. c.calls and the record's AD must therefore be filled beforehand. In gVCF
 * mode sums of squares are written instead of roots, so that records can still be merged.
 * addHeaderLines changes the key selection for the mode and must run before annotate, which only
 * reads it.
 */
#include "algo/annotator/CoverageAnnotator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/AnnotationReads.h"
#include "algo/annotator/RawData.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

namespace {

// Inserts the new key only when the old one was selected, so a swap never switches on an
// annotation nobody asked for.
void swapKey(Annotator::KeySet& keys, const char* from, const char* to) {
    if (keys.erase(from)) keys.insert(to);
}

// First value of an INFO key, null when absent or empty.
const std::string* firstInfo(const VariantContext& vc, const char* key) {
    auto it = vc.INFO.find(key);
    return it == vc.INFO.end() || it->second.empty() ? nullptr : &it->second[0];
}

bool parseInt(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* e = nullptr;
    v = strtol(s.c_str(), &e, 10);
    // The whole text must be a number: "12" passes, "." and "12x" fail. On failure v may still
    // have been overwritten, so callers reset or ignore it.
    return *e == 0;
}

// Buffers reused per thread, since the annotator itself is const and shared. In depth, -1 means no
// reads counted and -4 means three, which keeps a counted depth apart from an AD total of 0.
struct Scratch {
    std::vector<int> kept;
    std::vector<int64_t> depth;  // per sample: >= 0 an AD total, < 0 -1 - counted reads
    std::vector<int32_t> allSums, variantSums;
    std::vector<int64_t> alleleSq;  // per allele index
};

// Per-allele sums of squares, REF first, in the accumulator's text form.
std::string sqText(const Scratch& sc) {
    std::string text;
    char buf[32];
    for (size_t k = 0; k < sc.kept.size(); ++k) {
        // Only kept alleles are written, though alleleSq is indexed by all of them: with kept 0
        // and 2 and sums 3600 and 7200 the text is "3600.000|7200.000".
        snprintf(buf, sizeof buf, "%s%.3f", k ? "|" : "", double(sc.alleleSq[size_t(sc.kept[k])]));
        text += buf;
    }
    return text;
}

}  // namespace

void CoverageAnnotator::addHeaderLines(VCFHeader& header) {
    if (gvcf) {
        if (isInfoSelected("DP")) formatKeys.insert("MIN_DP");
        swapKey(infoKeys, "MQ", "RAW_MQandDP");
        swapKey(infoKeys, "AS_MQ", "AS_RAW_MQ");
    } else {
        // A MIN_DP selection is traded for QD outside gVCF mode.
        if (formatKeys.erase("MIN_DP")) infoKeys.insert("QD");
        swapKey(infoKeys, "RAW_MQ", "MQ");
        swapKey(infoKeys, "RAW_MQandDP", "MQ");
        swapKey(infoKeys, "AS_RAW_MQ", "AS_MQ");
    }
    // The base method adds lines by the selected keys, so the swaps have to come before it.
    Annotator::addHeaderLines(header);
}

void CoverageAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    thread_local Scratch sc;
    annot::keptAlleles(c, sc.kept);
    const size_t ns = c.samples ? c.samples->size() : 0;
    const int nAlleles = annot::alleleCount(c);
    sc.depth.assign(ns, -1);
    sc.allSums.clear();
    sc.variantSums.clear();
    bool haveVariantSums = false;
    int64_t qdDepth = 0;

    auto isCalled = [&](size_t s) { return s < c.calls.size() && !c.calls[s].empty(); };
    auto isVariant = [&](size_t s) {
        if (!isCalled(s)) return false;
        int ploidy = c.gls && s < c.gls->size() ? (*c.gls)[s].ploidy : 2;
        // Compares the REF copies with the ploidy: a diploid 0/1 has copies 1, 1 and is variant,
        // while 0/0 has 2, 0 and is not.
        return c.calls[s][0] != ploidy;
    };

    // Sample depths from AD.
    for (size_t s = 0; s < ns; ++s) {
        if (!isCalled(s)) continue;
        auto sit = vc.FORMAT.find((*c.samples)[s]);
        if (sit == vc.FORMAT.end()) continue;
        auto ait = sit->second.find("AD");
        if (ait == sit->second.end() || ait->second.empty()) continue;
        const std::vector<std::string>& ad = ait->second;
        if (sc.allSums.empty()) sc.allSums.assign(ad.size(), 0);
        int64_t m = 0, ad0 = 0;
        for (size_t k = 0; k < ad.size(); ++k) {
            long v = 0;
            // A missing or malformed count adds 0 but keeps its place, so later alleles stay
            // aligned.
            if (!parseInt(ad[k], v)) v = 0;
            if (k == 0) ad0 = v;
            m += v;
            // Sums take their length from the first sample; longer lists
            // add nothing past it.
            if (k < sc.allSums.size()) sc.allSums[k] += int32_t(v);
        }
        if (!isVariant(s)) continue;
        // Needs at least two reads off the REF: AD 10,1 fails (11 < 11) and 10,2 passes (11 < 12).
        // A variant sample that fails still records its depth below, but stays out of qdDepth and
        // the AS_QD sums.
        if (ad0 + 1 < m) {
            if (sc.variantSums.empty()) sc.variantSums.assign(sc.allSums.size(), 0);
            haveVariantSums = true;
            for (size_t k = 0; k < ad.size() && k < sc.variantSums.size(); ++k) {
                long v = 0;
                if (parseInt(ad[k], v)) sc.variantSums[k] += int32_t(v);
            }
            qdDepth += m;
        }
        sc.depth[s] = m;
    }

    // AS_QD: each kept ALT against the REF, over the variant samples' AD.
    if (!gvcf && haveVariantSums && isInfoSelected("AS_QD")) {
        for (size_t j = 1; j < sc.kept.size(); ++j) {
            // j is the slot among kept alleles, used for the AD sums, and i the ALT's index with
            // dropped ones counted. With alleles 0, 1 and 3 kept, j = 2 reads AD slot 2 and
            // posterior 2.
            int i = sc.kept[j] - 1;
            double q = 0;
            if (c.alleleCounts) {
                const std::vector<double>& by = c.alleleCounts->log10PosteriorAC0ByAllele;
                // The per-allele posterior is used only when there are at least two and i is in
                // range; otherwise the site-wide one stands in.
                q = by.size() >= 2 && size_t(i) < by.size() ? by[size_t(i)] : c.alleleCounts->log10PosteriorAC0;
            }
            int64_t div = int64_t(sc.variantSums[0]) + (j < sc.variantSums.size() ? sc.variantSums[j] : 0);
            // A log10 posterior of -30 over 10 REF and 20 ALT reads gives 300 / 30 = 10.
            vc.addInfoDouble("AS_QD", div == 0 ? 0.0 : -10 * q / double(div));
        }
    }

    const bool pileupMode = c.pileup != nullptr;
    // A pileup takes precedence when the context carries both.
    const bool clipMode = !pileupMode && c.clips != nullptr;
    sc.alleleSq.assign(size_t(nAlleles), 0);
    int udp = 0, dp = 0, count = 0;
    int64_t sumsq = 0;
    auto countForSample = [&](const Read* r) {
        int s = annot::outputSample(c, r);
        // Counts downwards from -1, and only for a variant sample without an AD total; any other
        // sample is left as it is.
        if (s >= 0 && size_t(s) < ns && isVariant(size_t(s)) && sc.depth[size_t(s)] < 0) --sc.depth[size_t(s)];
    };
    if (pileupMode) {
        for (const Read* r : *c.pileup) {
            // Starts ascend, so no later read can cover the site. Ends do not, so a read that ends
            // too early is only skipped.
            if (int64_t(r->pos) > c.pos) break;
            if (int64_t(r->end) <= c.pos) continue;
            ++udp;
            Locus wb, we;
            annot::usableSpan(*r, wb, we);
            // A read that covers the site only with the part clipToAdaptor removed counts in UDP
            // but not in DP.
            if (int64_t(wb) > c.pos || int64_t(we) <= c.pos) continue;
            ++dp;
            // In SAM, 255 means the mapping quality is unavailable; such a read counts in DP but
            // stays out of the mean.
            if (r->mapq != 255) {
                ++count;
                sumsq += int64_t(r->mapq) * r->mapq;
            }
            countForSample(r);
        }
        // With no usable read, UDP, DP, MQ and QD are all left unwritten, even if udp is above
        // zero.
        if (dp == 0) return;
    } else if (clipMode) {
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const ReadClip& clip = (*c.clips)[i];
            const Read* r = clip.read;
            if (!r) continue;
            if (int64_t(r->pos) <= c.pos && c.pos < int64_t(r->end)) ++udp;
            const double* row = annot::likelihoodRow(c, i);
            double r0 = row ? row[0] : NAN;
            // A positive NaN leaves the clip out of DP and MQ. A negative one lets it count in
            // both, but supports no allele.
            if (annot::positiveNaN(r0)) continue;
            const int64_t mq2 = int64_t(r->mapq) * r->mapq;
            if (r->mapq != 255) {
                ++count;
                sumsq += mq2;
                if (!std::isnan(r0)) {
                    // Dropped ALTs stay in the ranking, so a read that fits one of them best adds
                    // to no kept allele.
                    int a = annot::supportedAllele(c, row, false);
                    if (a >= 0) sc.alleleSq[size_t(a)] += mq2;
                }
            }
            ++dp;
            countForSample(r);
        }
    }

    if (pileupMode || clipMode) {
        setInfo(vc, "UDP", "%d", udp);
        setInfo(vc, "DP", "%d", dp);
        if (gvcf) {
            // The second number counts the reads behind the sum, not DP: two reads of quality 60
            // and one of 255 give "7200,2" with a DP of 3.
            setInfo(vc, "RAW_MQandDP", "%ld,%d", long(sumsq), count);
            // Pileups gather no per-allele sums: zeros would merge into an
            // AS_MQ that was never measured.
            if (clipMode && isInfoSelected("AS_RAW_MQ")) {
                setInfo(vc, "AS_RAW_MQ", "%s", sqText(sc).c_str());
            }
        } else {
            if (isInfoSelected("MQ")) vc.addInfoDouble("MQ", count ? std::sqrt(double(sumsq) / count) : 0.0);
            if (clipMode && !sc.allSums.empty() && isInfoSelected("AS_MQ"))
                for (size_t j = 1; j < sc.kept.size(); ++j) {
                    // The divisor is the AD total of all called samples in slot j, not the number
                    // of clips that added squares; without AD for the allele the value is 0.
                    int32_t g = j < sc.allSums.size() ? sc.allSums[j] : 0;
                    vc.addInfoDouble("AS_MQ", g ? std::sqrt(double(sc.alleleSq[size_t(sc.kept[j])]) / g) : 0.0);
                }
        }
    } else {
        // Merged record: finish the merged raw values.
        auto mq = vc.INFO.find("MQ");
        const std::string* raw = firstInfo(vc, "RAW_MQandDP");
        // The merged value is taken over as text, and only when the record has no MQ yet.
        if ((mq == vc.INFO.end() || mq->second.empty()) && raw && isInfoSelected("MQ"))
            vc.INFO["MQ"] = vc.INFO["RAW_MQandDP"];
        vc.INFO.erase("RAW_MQandDP");
        bool haveSq = false;
        const std::string* asRaw = firstInfo(vc, "AS_RAW_MQ");
        if (asRaw && (isInfoSelected("AS_MQ") || isInfoSelected("AS_RAW_MQ"))) {
            // The accumulator serves as a parser here: the identity map keeps each value at its
            // allele's index, and a text without exactly one value per allele is rejected.
            ASSumRawData<double> acc("AS_RAW_MQ", 1);
            std::vector<int> map(static_cast<size_t>(nAlleles));
            for (int a = 0; a < nAlleles; ++a) map[size_t(a)] = a;
            haveSq = acc.accumulate(map, asRaw->data(), asRaw->size()) && acc.values.size() == size_t(nAlleles);
            // Sums of squares out of range are left out, not wrapped.
            for (int a = 0; a < nAlleles && haveSq; ++a) {
                double v = acc.values[size_t(a)];
                // NaN fails the first test, and the upper bound keeps llround within int64_t. One
                // bad value drops the annotation for every allele.
                haveSq = v >= 0 && v < 9.2e18;
                if (haveSq) sc.alleleSq[size_t(a)] = std::llround(v);
            }
        }
        vc.INFO.erase("AS_RAW_MQ");
        for (size_t s = 0; s < ns; ++s) {
            auto sit = vc.FORMAT.find((*c.samples)[s]);
            if (sit == vc.FORMAT.end()) continue;
            sit->second.erase("MIN_DP");
            if (!isVariant(s) || sc.depth[s] >= 0) continue;
            auto d = sit->second.find("DP");
            long v = 0;
            // Stores the sample's DP in the counted form: 30 becomes -31, which the QD step turns
            // back into 30.
            if (d != sit->second.end() && !d->second.empty() && parseInt(d->second[0], v) && v >= 0)
                sc.depth[s] = -1 - v;
        }
        if (gvcf) {
            // The merged sums stay raw; the merged RMS is no raw pair, so no
            // RAW_MQandDP is written.
            if (haveSq && isInfoSelected("AS_RAW_MQ")) {
                setInfo(vc, "AS_RAW_MQ", "%s", sqText(sc).c_str());
            }
            return;
        }
        if (haveSq && !sc.allSums.empty() && isInfoSelected("AS_MQ"))
            for (size_t j = 1; j < sc.kept.size(); ++j) {
                int32_t g = j < sc.allSums.size() ? sc.allSums[j] : 0;
                vc.addInfoDouble("AS_MQ", g ? std::sqrt(double(sc.alleleSq[size_t(sc.kept[j])]) / g) : 0.0);
            }
    }

    // QD.
    int64_t depth = qdDepth;
    // When no variant sample had two reads off the REF, QD falls back on the depths of all variant
    // samples, whether from AD, counted reads or DP.
    if (depth == 0) {
        if (ns == 0) return;
        for (size_t s = 0; s < ns; ++s) depth += sc.depth[s] >= 0 ? sc.depth[s] : -sc.depth[s] - 1;
    }
    // A site without a usable depth, a differing ALT or a finite QUAL gets no QD.
    if (depth <= 0 || c.variantType == 0 || !std::isfinite(c.qual)) return;
    double factor = 1;
    // Larger changes enlarge the divisor. For one called copy of a 12-base insertion w / n is 12
    // and the factor 4, so QUAL 800 at depth 20 gives 10 instead of 40. Changes averaging 3 bases
    // or fewer keep the factor at 1.
    if (c.variantType != 1 && c.pileup && c.clips && c.ref) {
        double n = 0, w = 0;
        for (size_t j = 1; j < sc.kept.size(); ++j) {
            int a = sc.kept[j];
            const Allele& alt = (*c.alts)[size_t(a - 1)];
            int64_t copies = 0;
            for (const auto& call : c.calls)
                if (size_t(a) < call.size()) copies += call[size_t(a)];
            int64_t size = std::llabs(int64_t(c.ref->length) - int64_t(alt.length));
            // Alleles of equal length have no length difference, so their size is the number of
            // mismatching bases.
            if (c.ref->length == alt.length)
                for (int k = 0; k < alt.length; ++k) size += c.ref->bases[k] != alt.bases[k];
            n += double(copies);
            w += double(copies) * double(size);
        }
        // Without a called ALT copy the ratio would be 0 / 0, so the factor stays 1.
        if (n != 0) factor = std::max(1.0, w / n / 3);
    }
    if (isInfoSelected("QD")) vc.addInfoDouble("QD", c.qual / (double(depth) * factor));
}
