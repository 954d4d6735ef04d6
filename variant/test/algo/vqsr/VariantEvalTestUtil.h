#ifndef TEST_ALGO_VQSR_VARIANTEVALTESTUTIL_H
#define TEST_ALGO_VQSR_VARIANTEVALTESTUTIL_H

// Records for the evaluation-stage tests: VCF lines tokenised as the cache
// holds them, and pairs built from them.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vqsr/VariantEvalCounting.h"
#include "algo/vqsr/VariantEvalRecord.h"
#include "readdata/VCFCache.h"

namespace vevaltest {

// Owns the events its views point into.
struct Records {
    std::vector<std::unique_ptr<VCFCache::Event>> events;

    // "chr1 100 . A G 50 PASS DP=3 GT 0/1" with blanks for tabs; "-" after
    // the INFO column ends the line there (a sites-only record).
    const VCFCache::Event* event(const std::string& spaced) {
        std::string line;
        for (char c : spaced) line += c == ' ' ? '\t' : c;
        events.emplace_back(new VCFCache::Event());
        EXPECT_GE(events.back()->parse(line.data(), line.size()), 0) << spaced;
        return events.back().get();
    }
    vareval::RecordView view(const std::string& spaced, int track = 0) {
        return vareval::RecordView(event(spaced), track);
    }
    // A site at position 100 with the given alleles, filter and samples.
    vareval::RecordView site(const std::string& ref, const std::string& alt, const std::string& samples = "",
                             const std::string& filter = "PASS", int track = 0, const std::string& info = "DP=9") {
        std::string line = "chr1 100 . " + ref + " " + alt + " 50 " + filter + " " + info;
        if (!samples.empty()) line += " GT:DP " + samples;
        return view(line, track);
    }
};

inline vareval::RecordPair pair(const vareval::RecordView& eval, const vareval::RecordView& comp) {
    return vareval::RecordPair{eval, comp};
}

// One printed row of an evaluator's slot object (the values only).
inline std::vector<std::string> row(const vareval::Evaluator& ev, const vareval::Evaluation* e, int r = 0) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ev.printRow(f, e, r);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        EXPECT_EQ(text[p], '\t');
        size_t q = text.find('\t', p + 1);
        if (q == std::string::npos) q = text.size();
        out.push_back(text.substr(p + 1, q - p - 1));
        p = q;
    }
    EXPECT_EQ(out.size(), ev.columns().size()) << ev.name();
    return out;
}

// Value of a named column in a printed row.
inline std::string col(const vareval::Evaluator& ev, const std::vector<std::string>& values, const char* name) {
    const auto& cols = ev.columns();
    for (size_t i = 0; i < cols.size() && i < values.size(); ++i)
        if (std::string(cols[i].name) == name) return values[i];
    ADD_FAILURE() << "no column " << name << " in " << ev.name();
    return "";
}

} // namespace vevaltest

#endif
