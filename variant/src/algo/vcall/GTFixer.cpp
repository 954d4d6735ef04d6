/*
 * Rewrites the genotype fields of a joint record sample by sample, matching the engine's
 * SampleFormat entries, the likelihoods and the sample names by index. addHeaderLines removes the
 * header lines of unselected fields, which annotate erases from the records. With model inputs,
 * annotate also stores the model's allele counts in the context's calls, so it has to run before
 * the annotators that read them.
 */
#include "algo/vcall/GTFixer.h"

#include <cassert>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/GVCFtyperSampleData.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

void GTFixer::addHeaderLines(VCFHeader& header) {
    for (const char* key : {"PL", "ML"})
        if (!keys_.count(key)) header.removeFormat(key);
}

void GTFixer::annotate(VariantContext& vc, const AnnotationContext& ctx) const {
    assert(vc.priv && "priv");
    if (!vc.priv || !ctx.gls || !ctx.samples) return;
    const std::vector<SampleFormat>& formats = *static_cast<const std::vector<SampleFormat>*>(vc.priv);
    const bool keepPL = keys_.count("PL") != 0, keepML = keys_.count("ML") != 0;
    // The allele-count annotators after this one count the model's genotypes.
    AnnotationContext& c = const_cast<AnnotationContext&>(ctx);
    // The three lists may differ in length; a sample is handled when all of them reach it.
    const size_t n = std::min(ctx.gls->size(), std::min(formats.size(), ctx.samples->size()));
    if (model_ && c.calls.size() < n) c.calls.resize(n);
    thread_local std::string gt;
    for (size_t s = 0; s < n; ++s) {
        const int ploidy = (*ctx.gls)[s].ploidy;
        if (ploidy == 0) continue;
        const std::string& name = (*ctx.samples)[s];
        auto sit = vc.FORMAT.find(name);
        const SampleFormat& f = formats[s];
        if (sit != vc.FORMAT.end()) {
            VariantContext::ValueMap& values = sit->second;
            if (!keepPL || (!model_ && f.gq == -2)) values.erase("PL");
            if (!keepML) values.erase("ML");
            if (!model_ && (s >= ctx.calls.size() || ctx.calls[s].empty())) {
                values.erase("PGT");
                values.erase("PID");
            }
        }
        // A negative gq leaves GT, GQ and the calls entry as they were, though PL and ML have been
        // filtered by now.
        if (!model_ || f.gq < 0) continue;
        if (sit != vc.FORMAT.end()) sit->second.erase("GQ");
        vc.setFormatInt(name, "GQ", f.gq);
        // Alleles are numbered by their place among those written.
        std::vector<int>& call = c.calls[s];
        call.clear();
        gt.clear();
        int number = 0;
        // Alternates of length 0 take no number: counts 1, 0, 1 with such a first alternate give
        // 0/1, not 0/2.
        for (size_t a = 0; a < f.gtCounts.size(); ++a) {
            const bool kept = a == 0 || (ctx.alts && a - 1 < ctx.alts->size() && (*ctx.alts)[a - 1].length != 0);
            if (!kept) continue;
            for (int k = 0; k < f.gtCounts[a]; ++k) {
                if (!gt.empty()) gt += '/';
                gt += std::to_string(number);
            }
            ++number;
        }
        if (!f.gtCounts.empty()) call.assign(f.gtCounts.begin(), f.gtCounts.end());
        // No counted allele gives a missing genotype of the right ploidy, ./. for 2.
        if (gt.empty())
            for (int k = 0; k < ploidy; ++k) gt += k ? "/." : ".";
        // A sample without a FORMAT entry may have gained one from setFormatInt, so it is looked
        // up again.
        if (sit == vc.FORMAT.end()) sit = vc.FORMAT.find(name);
        if (sit != vc.FORMAT.end()) sit->second.erase("GT");
        vc.setFormat(name, "GT", "%s", gt.c_str());
    }
}
