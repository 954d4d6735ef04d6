#ifndef TEST_ALGO_VCALL_GVCFTYPERSITE_H
#define TEST_ALGO_VCALL_GVCFTYPERSITE_H

// One site of the joint genotyper built from hand-written gVCF lines (one
// input per line, one sample each): the allele merge, then the sample data
// read through the merged alleles.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/GVCFtyperSampleData.h"
#include "algo/vcall/GVCFtyperSiteMerge.h"
#include "base/Exception.h"
#include "readdata/VariantContext.h"

namespace gvcfsite {

// Position 10 (0-based) of the window starts "ACTT".
const std::string kWindow = "GGGGGGGGTAACTTGACCAGGTTAACCGGTT";
const Locus kPos = 10;

inline std::string alleleText(const Allele& a) { return alleleString(a); }

// The inputs of one site, one or more samples each.
struct Site {
    GVCFtyperParam param;
    std::vector<std::vector<int32_t>> columns;
    std::vector<std::string> samples;
    std::vector<std::unique_ptr<VCFCache::Event>> events;
    std::vector<InputRecord> inputs;
    std::unique_ptr<GVCFtyperSiteMerge> merge;
    std::vector<int32_t> ploidies;
    std::unique_ptr<GVCFtyperSampleData> data;
    VariantContext vc;
    double qual = 0;

    // Each line is one input ("" for an input without a record here).
    Site(const std::vector<std::string>& lines, int maxAlt = 100, int emitMode = 0) {
        param.maxAltAlleles = maxAlt;
        int next = 0;
        for (const std::string& l : lines) {
            events.emplace_back(l.empty() ? nullptr : new VCFCache::Event);
            if (!l.empty()) EXPECT_GE(events.back()->parse(l.data(), l.size()), 0) << l;
            columns.push_back({next});
            samples.push_back("S" + std::to_string(++next));
        }
        merge.reset(new GVCFtyperSiteMerge(&param, &columns, &samples, emitMode));
        ploidies.assign(samples.size(), 2);
        data.reset(new GVCFtyperSampleData(&columns, &samples, &ploidies, nullptr));
        inputs.resize(lines.size());
    }
    GVCFtyperSiteMerge::Outcome run() {
        for (size_t i = 0; i < inputs.size(); ++i) inputs[i].set(events[i].get());
        return merge->mergeAlleles("c1", kPos, inputs, 0, Locus(kWindow.size()), kWindow.data());
    }
    // The sample step after the allele merge: likelihoods, FORMAT values
    // and INFO raw data into vc (cleared first).
    void samplesStep() {
        vc.clear();
        data->reset();
        qual = 0;
        const size_t M = merge->mergedAlleles.size();
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].event) qual += data->readSampleData("c1", kPos, i, inputs[i], M);
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (!inputs[i].event) continue;
            const int depth = data->writeSampleFormats(vc, i, merge->mergedAlleles);
            data->accumulateInfo(i, inputs[i], kPos, depth);
        }
        data->outputInfo(vc);
    }
    // FORMAT values of a sample ("KEY=v,v;..."), or INFO with sample "".
    std::string values(const std::string& sample) const {
        std::string out;
        const VariantContext::ValueMap* m = &vc.INFO;
        if (!sample.empty()) {
            auto it = vc.FORMAT.find(sample);
            if (it == vc.FORMAT.end()) return out;
            m = &it->second;
        }
        for (const auto& kv : *m) {
            out += (out.empty() ? "" : ";") + kv.first + "=";
            for (size_t i = 0; i < kv.second.size(); ++i) out += (i ? "," : "") + kv.second[i];
        }
        return out;
    }
    // The text of the RuntimeError the merge (and with samples, the sample
    // step) ends in, or "(none)".
    std::string errorOf(bool withSamples) {
        try {
            run();
            if (withSamples) samplesStep();
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "(none)";
    }
    std::string alts() const {
        std::string s;
        for (const Allele& a : merge->mergedAlleles) s += (s.empty() ? "" : ",") + alleleText(a);
        return s;
    }
    // Per input: the merged number of each of its ALTs.
    std::string maps() const {
        std::string s;
        for (const InputRecord& r : inputs) {
            if (!s.empty()) s += " ";
            std::string m;
            for (const Allele& a : r.alts) m += (m.empty() ? "" : ",") + std::to_string(a.flags);
            s += r.event ? m : "-";
        }
        return s;
    }
};

inline std::string rec(const std::string& pos, const std::string& ref, const std::string& alt,
                const std::string& info = ".", const std::string& sample = "0/1:30,0,40,99,99,99") {
    return "c1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t50\t.\t" + info + "\tGT:PL\t" + sample;
}

// D1's truth sites with one ALT: their first five columns.
inline std::vector<std::vector<std::string>> d1TruthSites() {
    const std::string truth = std::string(QUANDREL_SHARED_DATA) + "/D1/truth.vcf.gz";
    EXPECT_TRUE(testutil::exists(truth)) << truth;
    std::vector<std::vector<std::string>> sites;
    for (const std::string& l : testutil::lines(testutil::peer("bcftools view -H " + truth + " | cut -f1-5"))) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream in(l);
        while (std::getline(in, field, '\t')) f.push_back(field);
        if (f.size() < 5 || f[4].find(',') != std::string::npos) continue;
        sites.push_back(f);
    }
    return sites;
}

}  // namespace gvcfsite

#endif
