// The annotators of TNhaplotyper2's records: its own versions of the count,
// strand, orientation and median annotators, which serve this stage (and
// stages derived from it) in place of the general ones of the same keys.
// Their values come from the reads the somatic calling step assigned to a
// site's alleles (readAllele), not from pileups. Alleles are reported REF
// first, then the kept ALTs (those of non-zero length) in site order.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationReads.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/SomaticAnnotationContext.h"
#include "algo/onco/StrandArtifactAnnotator.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "readdata/Read.h"
#include "readdata/VariantContext.h"

namespace {

const AnnotationDef kCoverageDefs[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kAlleleDepthDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kStrandArtifactDefs[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kOxoGDefs[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kMedianMetricsDefs[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kStrandBiasDefs[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer", "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect "
                              "strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The common shape: no fields of its own, raw data merged as medians.
class SomaticAnnotator : public Annotator {
public:
    static RawData* createRawData(const char* key) { return newMedianRawData(key); }

protected:
    // setInfo(vc, key, "%d", v) without the printf machinery.
    void setInfoInt(VariantContext& vc, const char* key, int v) const {
        if (isInfoSelected(key)) vc.addInfoInt(key, v);
    }
};

// Per-call work lists, one set per thread: the annotators are shared by the
// engines, and the lists keep their storage from site to site.
struct Scratch {
    std::vector<int> kept, sampleOf, counts;
    std::vector<std::vector<int>> fragment, baseQual, mapQual, distance;
    std::string text;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Output sample of every read (-1 for a sample not written): the engine's
// list when it gives one, else looked up into scratch.
const std::vector<int>& readSamples(const SomaticAnnotationContext& c, std::vector<int>& work) {
    if (c.readSample && c.readSample->size() == c.clips->size()) return *c.readSample;
    work.resize(c.clips->size());
    for (size_t i = 0; i < work.size(); ++i) work[i] = annot::outputSample(c, (*c.clips)[i].read);
    return work;
}

size_t sampleCount(const SomaticAnnotationContext& c) { return c.samples ? c.samples->size() : 0; }

const double* rowOf(const SomaticAnnotationContext& c, size_t i) {
    return c.readLikelihoods + i * (c.alts->size() + 1);
}

int assignedAllele(const SomaticAnnotationContext& c, size_t i) {
    return c.readAllele && i < c.readAllele->size() ? (*c.readAllele)[i] : -1;
}

int siteOffsetOf(const SomaticAnnotationContext& c, size_t i) {
    return c.readSiteOffset && i < c.readSiteOffset->size() ? (*c.readSiteOffset)[i]
                                                           : int(SomaticAnnotationContext::kNoOffset);
}

// What every count annotator starts from: the somatic context (a context
// of another type ends in bad_cast), each read's output sample, the kept
// alleles, and `width` zeroed counts per allele of each sample and of
// `extra` more rows.
struct SiteCounts {
    const SomaticAnnotationContext& c;
    Scratch& s;
    const std::vector<int>& sampleOf;
    const size_t nS, nA;
    SiteCounts(const AnnotationContext& ctx, size_t width, size_t extra = 0)
        : c(dynamic_cast<const SomaticAnnotationContext&>(ctx)),
          s(scratch()),
          sampleOf(readSamples(c, s.sampleOf)),
          nS(sampleCount(c)),
          nA(c.alts->size() + 1) {
        annot::keptAlleles(c, s.kept);
        s.counts.assign((nS + extra) * nA * width, 0);
    }
    // Read i's output sample, -1 when it is none of the record's.
    int sample(size_t i) const { return sampleOf[i] >= 0 && size_t(sampleOf[i]) < nS ? sampleOf[i] : -1; }
    // Read i's assigned allele, -1 when none or out of range.
    int allele(size_t i) const {
        const int a = assignedAllele(c, i);
        return a >= 0 && size_t(a) < nA ? a : -1;
    }
};

// INFO DP: reads scored at the site; FORMAT DP: a sample's assigned reads.
class CoverageAnnotator : public SomaticAnnotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        if (!carriesReads(ctx)) return;
        SiteCounts k(ctx, 1);
        int scored = 0;
        for (size_t i = 0; i < k.c.clips->size(); ++i) {
            if (std::isnan(rowOf(k.c, i)[0])) continue;
            ++scored;
            const int o = k.sample(i);
            if (o >= 0 && k.allele(i) >= 0) ++k.s.counts[size_t(o) * k.nA];
        }
        vc.addInfoInt("DP", scored);
        for (size_t o = 0; o < k.nS; ++o) vc.setFormatInt((*k.c.samples)[o], "DP", k.s.counts[o * k.nA]);
    }
};

// FORMAT AD: a sample's assigned reads per kept allele.
class AlleleDepthAnnotator : public SomaticAnnotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        if (!carriesReads(ctx)) return;
        SiteCounts k(ctx, 1);
        for (size_t i = 0; i < k.c.clips->size(); ++i) {
            const int o = k.sample(i), a = k.allele(i);
            if (o >= 0 && a >= 0) ++k.s.counts[size_t(o) * k.nA + size_t(a)];
        }
        for (size_t o = 0; o < k.nS; ++o)
            for (int a : k.s.kept) vc.setFormatInt((*k.c.samples)[o], "AD", k.s.counts[o * k.nA + size_t(a)]);
    }
};

// FORMAT F1R2 and F2R1: a sample's assigned reads per kept allele and pair
// orientation, when the base at the site has quality 20 or more.
class OxoGReadCountsAnnotator : public SomaticAnnotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        if (!carriesReads(ctx)) return;
        // Per sample and allele: F1R2, F2R1.
        SiteCounts k(ctx, 2);
        for (size_t i = 0; i < k.c.clips->size(); ++i) {
            const int o = k.sample(i), a = k.allele(i), off = siteOffsetOf(k.c, i);
            if (o < 0 || a < 0 || off < 0) continue;
            const ReadClip& clip = (*k.c.clips)[i];
            const Read* r = clip.read;
            if (off >= r->len || r->clipGetQual(clip, off) < 20) continue;
            // Unpaired reads count as second reads.
            const bool f1r2 = ((r->flag & 0x10) != 0) != ((r->flag & 0x40) != 0);
            ++k.s.counts[(size_t(o) * k.nA + size_t(a)) * 2 + (f1r2 ? 0 : 1)];
        }
        for (size_t o = 0; o < k.nS; ++o) {
            const std::string& name = (*k.c.samples)[o];
            for (int a : k.s.kept) {
                vc.setFormatInt(name, "F1R2", k.s.counts[(o * k.nA + size_t(a)) * 2]);
                vc.setFormatInt(name, "F2R1", k.s.counts[(o * k.nA + size_t(a)) * 2 + 1]);
            }
        }
    }
};

// FORMAT SB per sample (REF forward and reverse, the kept ALTs' summed
// forward and reverse) and INFO AS_SB_TABLE over the samples with more than
// 2 such reads.
class StrandBiasAnnotator : public SomaticAnnotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        if (!carriesReads(ctx)) return;
        // Per sample and allele: forward, reverse; then the site totals.
        SiteCounts k(ctx, 2, 1);
        const SomaticAnnotationContext& c = k.c;
        Scratch& s = k.s;
        const size_t nS = k.nS, nA = k.nA;
        int* total = &s.counts[nS * nA * 2];
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const int o = k.sample(i);
            const Read* r = (*c.clips)[i].read;
            if (o < 0 || r->mapq < 1 || r->mapq > 254) continue;
            // The calling step's assignment is this rule (a scored row whose
            // best allele wins by more than 0.2); without one, the rule here.
            int a = -1;
            if (c.readAllele) {
                a = k.allele(i);
            } else {
                double margin = 0;
                a = bestAlleleOfRead(*c.alts, rowOf(c, i), margin);
                if (!(margin > 0.2)) a = -1;
            }
            if (a < 0) continue;
            ++s.counts[(size_t(o) * nA + size_t(a)) * 2 + ((r->flag & 0x10) ? 1 : 0)];
        }
        const bool writeSB = isFormatSelected("SB");
        for (size_t o = 0; o < nS; ++o) {
            const int* sc = &s.counts[o * nA * 2];
            int sb[4] = {sc[0], sc[1], 0, 0};
            for (int a : s.kept)
                if (a > 0) sb[2] += sc[size_t(a) * 2], sb[3] += sc[size_t(a) * 2 + 1];
            if (writeSB)
                for (int v : sb) vc.setFormatInt((*c.samples)[o], "SB", v);
            if (sb[0] + sb[1] + sb[2] + sb[3] > 2)
                for (int a : s.kept) {
                    total[size_t(a) * 2] += sc[size_t(a) * 2];
                    total[size_t(a) * 2 + 1] += sc[size_t(a) * 2 + 1];
                }
        }
        if (!isInfoSelected("AS_SB_TABLE")) return;
        s.text.clear();
        auto number = [&s](int v) {
            char b[12];
            s.text.append(b, std::to_chars(b, b + sizeof b, v).ptr);
        };
        for (int a : s.kept) {
            if (!s.text.empty()) s.text += '|';
            number(total[size_t(a) * 2]);
            s.text += ',';
            number(total[size_t(a) * 2 + 1]);
        }
        setInfo(vc, "AS_SB_TABLE", "%s", s.text.c_str());
    }
};

// INFO MFRL, MBQ and MMQ per kept allele and MPOS per kept ALT: medians over
// the assigned reads of both samples.
class MedianMetricsAnnotator : public SomaticAnnotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        if (!carriesReads(ctx)) return;
        const SomaticAnnotationContext& c = dynamic_cast<const SomaticAnnotationContext&>(ctx);
        Scratch& s = scratch();
        annot::keptAlleles(c, s.kept);
        const size_t nA = c.alts->size() + 1;
        for (auto* lists : {&s.fragment, &s.baseQual, &s.mapQual, &s.distance}) {
            if (lists->size() < nA) lists->resize(nA);
            for (size_t a = 0; a < nA; ++a) {
                (*lists)[a].clear();
                const int count = c.alleleReadCount && a < c.alleleReadCount->size() ? (*c.alleleReadCount)[a] : 0;
                (*lists)[a].reserve(size_t(std::max(count, 0)));
            }
        }
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const int a = assignedAllele(c, i);
            if (a < 0 || size_t(a) >= nA) continue;
            const ReadClip& clip = (*c.clips)[i];
            const Read* r = clip.read;
            s.fragment[size_t(a)].push_back(r->isize == INT32_MIN ? INT32_MAX : std::abs(r->isize));
            s.mapQual[size_t(a)].push_back(r->mapq);
            const int o = siteOffsetOf(c, i);
            if (o >= 0 && o < r->len) s.baseQual[size_t(a)].push_back(r->clipGetQual(clip, o));
            if (o != SomaticAnnotationContext::kNoOffset && a >= 1) {
                // From the nearer end of the read as sequenced, hard clips included.
                const int p = std::abs(o);
                int head = 0, tail = 0;
                r->getHardClips(head, tail);
                s.distance[size_t(a)].push_back(std::min(r->len + tail - p - 1, p + head));
            }
        }
        for (int a : s.kept) {
            const size_t k = size_t(a);
            setInfoInt(vc, "MFRL", annot::medianOf(s.fragment[k]));
            setInfoInt(vc, "MBQ", annot::medianOf(s.baseQual[k]));
            setInfoInt(vc, "MMQ", s.mapQual[k].empty() ? mmqWithoutReads : annot::medianOf(s.mapQual[k]));
            if (a >= 1)
                setInfoInt(vc, "MPOS", s.distance[k].empty() ? mposWithoutReads : annot::medianOf(s.distance[k]));
        }
    }

    int32_t mmqWithoutReads = 60;
    int32_t mposWithoutReads = 50;
};

AlgoSpecificAnnotatorBuilder<CoverageAnnotator, TNhaplotyper2> coverageBuilder(kCoverageDefs);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, TNhaplotyper2> alleleDepthBuilder(kAlleleDepthDefs);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, TNhaplotyper2> strandArtifactBuilder(kStrandArtifactDefs);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyper2> oxoGBuilder(kOxoGDefs);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, TNhaplotyper2> medianMetricsBuilder(kMedianMetricsDefs);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, TNhaplotyper2> strandBiasBuilder(kStrandBiasDefs);

}  // namespace
