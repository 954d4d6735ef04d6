#ifndef TEST_ALGO_CNV_ALLELICFIXTURE_H
#define TEST_ALGO_CNV_ALLELICFIXTURE_H

// Small builders for the allele-fraction tests: sites, a chosen SNP
// segmentation, copy-ratio target lists with their segments.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"

namespace allelic {

using cnv::AllelicFraction;
using cnv::HetSite;
using cnv::Segment;
using cnv::Segments;
using Target = IntervalList::Target;

// A segment [start, end) of list appended to its segments.
inline Segment* addSegment(Segments& list, int start, int end) {
    auto s = std::make_unique<Segment>(list);
    s->contig = start >= 0 && start < list.count ? list.targets[start]->contig : "";
    s->start = start;
    s->end = end;
    s->numProbes = end - start;
    if (start >= 0) s->values.assign(list.signal.begin() + start, list.signal.begin() + end);
    list.segments.push_back(std::move(s));
    return list.segments.back().get();
}

// The sites as given (already grouped), their pseudo-targets and estimates,
// and a SNP segmentation cut at the given site indexes.
inline void setSites(AllelicFraction& af, const std::vector<HetSite>& sites, const std::vector<int>& cuts) {
    af.inputSites = sites;
    af.groupSitesByContig();
    af.initialize();
    auto list = std::make_unique<Segments>(af.siteTargets, nullptr);
    list->signal.assign(af.sites.size(), 0.0);
    int at = 0;
    for (int c : cuts) {
        addSegment(*list, at, c);
        at = c;
    }
    if (at < (int)af.sites.size()) addSegment(*list, at, (int)af.sites.size());
    af.snpSegmentation = std::move(list);
}

// Copy-ratio targets [start, end) of one contig with their values.
struct CopyRatioList {
    std::deque<std::string> contigs;
    std::deque<Target> store;
    std::unique_ptr<Segments> list;

    CopyRatioList(const std::vector<std::tuple<std::string, uint32_t, uint32_t, double>>& targets) {
        std::vector<const Target*> ptrs;
        std::vector<double> values;
        for (auto& t : targets) {
            if (contigs.empty() || contigs.back() != std::get<0>(t)) contigs.push_back(std::get<0>(t));
            store.push_back({contigs.back().c_str(), std::get<1>(t), std::get<2>(t), '+', ""});
            ptrs.push_back(&store.back());
            values.push_back(std::get<3>(t));
        }
        list = std::make_unique<Segments>(ptrs, values.data());
        list->source = nullptr;
    }
    Segment* segment(int start, int end) { return addSegment(*list, start, end); }
};

}  // namespace allelic

#endif
