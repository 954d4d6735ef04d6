#ifndef TEST_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H
#define TEST_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H

// A site built in the test for the standard annotators: alleles, samples
// with likelihoods, reads or clips with likelihood rows, and the selected
// keys' annotators made through the registries.

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

namespace annottest {

// Comma-joined INFO values, "<none>" when absent, "<flag>" for a flag.
inline std::string info(const VariantContext& vc, const std::string& key) {
    auto it = vc.INFO.find(key);
    if (it == vc.INFO.end()) return "<none>";
    if (it->second.empty()) return "<flag>";
    std::string out;
    for (const auto& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}
inline std::string format(const VariantContext& vc, const std::string& sample, const std::string& key) {
    auto s = vc.FORMAT.find(sample);
    if (s == vc.FORMAT.end()) return "<none>";
    auto k = s->second.find(key);
    if (k == s->second.end()) return "<none>";
    std::string out;
    for (const auto& v : k->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

// Reads of up to four samples (read groups 0..3).
struct Reads {
    ReadGroup rg[4];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    std::vector<ReadClip> clips;
    std::vector<double> rows;  // likelihood rows of the clips
    Reads() {
        for (int i = 0; i < 4; ++i) rg[i].sampleIndex = i;
    }
    Read* add(int pos, const std::string& cigar, const std::string& seq = "", int flag = 0, int mapq = 60,
              std::vector<uint8_t> qual = {}, int sample = 0, int isize = 0, int mpos = -1) {
        readstest::RecSpec r;
        r.pos = pos;
        r.cigar = cigar;
        r.seq = seq;
        r.flag = flag;
        r.mapq = mapq;
        r.qual = std::move(qual);
        r.isize = isize;
        r.mpos = mpos;
        r.mtid = mpos >= 0 ? 0 : -1;
        owned.push_back(readstest::makeRead(r));
        owned.back()->rg = &rg[sample];
        list.push_back(owned.back().get());
        return owned.back().get();
    }
    // A clip over the whole read with its likelihood row.
    void clip(Read* r, std::vector<double> row) {
        ReadClip c;
        c.read = r;
        c.soff = 0;
        c.eoff = r->len;
        c.sloc = c.start = r->pos;
        c.eloc = c.end = r->end;
        clips.push_back(c);
        rows.insert(rows.end(), row.begin(), row.end());
    }
};

struct Site {
    std::string refText;
    std::vector<std::string> altTexts;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> samples;
    std::vector<int> order, index;
    std::vector<char> window;
    AlleleCountResult ac;
    AnnotationContext ctx;
    VariantContext vc;
    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;

    Site(const std::string& r, std::vector<std::string> a, int type, int pos = 100)
        : refText(r), altTexts(std::move(a)) {
        ref = Allele(refText.data(), int(refText.size()));
        for (const auto& t : altTexts)
            alts.push_back(t == "<NON_REF>" ? NON_REF_ALLELE : Allele(t.data(), int(t.size())));
        ctx.contig = "c";
        ctx.pos = pos;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.gls = &gls;
        ctx.samples = &samples;
        ctx.sampleOrder = &order;
        ctx.sampleIndex = &index;
        ctx.alleleCounts = &ac;
        ctx.variantType = type;
        ctx.qual = 100;
    }
    void add(int ploidy, std::vector<double> gl) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.gl = std::move(gl);
        gls.push_back(g);
        order.push_back(int(samples.size()));
        index.push_back(int(samples.size()));
        samples.push_back("S" + std::to_string(samples.size()));
    }
    // Diploid, one ALT, called by its likelihoods.
    void addCalled(const char* gt) {
        std::string g = gt;
        if (g == "0/0") add(2, {0, -5, -10});
        else if (g == "0/1") add(2, {-5, 0, -5});
        else if (g == "1/1") add(2, {-10, -5, 0});
        else add(2, {0, 0, 0});  // no call
    }
    void reads(Reads& r, bool pileup, bool clips) {
        if (pileup) ctx.pileup = &r.list;
        if (clips) {
            ctx.clips = &r.clips;
            ctx.readLikelihoods = r.rows.data();
        }
    }
    void setWindow(uint32_t start, const std::string& bases) {
        window.assign(bases.begin(), bases.end());
        ctx.refStart = start;
        ctx.refEnd = start + uint32_t(bases.size());
        ctx.refBases = &window;
    }
    // Annotators of the keys (INFO, or FORMAT when no INFO annotator serves
    // a stage-less run: a stage's own INFO variant of a FORMAT key does not
    // count), with their header adjustment.
    void select(const std::vector<std::string>& keys, bool gvcf = false) {
        std::vector<std::string> inf, fmt;
        for (const auto& k : keys) (chooseAnnotatorBuilder(kAnnotationInfo, k, nullptr) ? inf : fmt).push_back(k);
        annotators.clear();
        createAnnotators(inf, fmt, nullptr, gvcf, annotators);
        for (auto& a : annotators) a->addHeaderLines(header);
    }
    // fillSite, the genotype fill and every selected annotator.
    void run(bool fill = true) {
        if (fill) {
            vc.clear();
            ctx.fillSite(vc);
            ctx.fillGenotypes(vc);
        }
        for (auto& a : annotators) a->annotate(vc, ctx);
    }
    std::string operator[](const std::string& key) const { return info(vc, key); }
};

}  // namespace annottest

#endif
