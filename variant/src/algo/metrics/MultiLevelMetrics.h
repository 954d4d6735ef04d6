/*
 * Wraps a read metric class so that its rows carry a leading category column. A read passes
 * through the scratch instance into one or two of the four category instances, and finalize and
 * the output methods then work on those four. The inner class must therefore support clear and
 * merge, and its merge must give the same totals when reads are added one at a time.
 */
#ifndef ALGO_METRICS_MULTILEVELMETRICS_H
#define ALGO_METRICS_MULTILEVELMETRICS_H

#include <cassert>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

// One inner metric per pairing category: UNPAIRED, FIRST_OF_PAIR,
// SECOND_OF_PAIR and PAIR (both mates). Each read is evaluated alone in a
// scratch instance and then added to its categories, so the inner metric
// needs no notion of categories. MetricType(const BuilderSettings*) makes
// an empty instance.
template <class MetricType, class MetricBuilderType>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum { UNPAIRED = 0, FIRST_OF_PAIR = 1, SECOND_OF_PAIR = 2, PAIR = 3, kCategories = 4 };

    explicit MultiCategroyReadMetric(const typename MetricBuilderType::Settings* settings) : scratch(settings) {
        // Slots are filled in enum order, since the enum values serve as indexes here and in
        // kNames.
        for (int i = 0; i < kCategories; i++) categories.emplace_back(new MetricType(settings));
    }

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override {
        // Without this the previous read would still be in scratch and would be added again.
        scratch.clear();
        scratch.handleRead(read, window, windowStart);
        if (read->flag & BAM_FPAIRED) {
            // A paired read that lacks the first-read flag goes to SECOND_OF_PAIR, even if it has
            // no second-read flag either. It is added to PAIR as well.
            categories[(read->flag & BAM_FREAD1) ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(&scratch);
            categories[PAIR]->merge(&scratch);
        } else {
            categories[UNPAIRED]->merge(&scratch);
        }
    }
    void merge(const ReadMetrics* other) override {
        const MultiCategroyReadMetric* o = static_cast<const MultiCategroyReadMetric*>(other);
        // scratch is left out: its read has already been added to the categories by handleRead.
        for (int i = 0; i < kCategories; i++) categories[i]->merge(o->categories[i].get());
    }
    void clear() override {
        for (auto& c : categories) c->clear();
    }
    void finalize() override {
        for (auto& c : categories) c->finalize();
    }
    int getNumTables() const override { return categories[0]->getNumTables(); }
    void getTitles(std::vector<std::string>& titles) const override {
        const int n = getNumTables();
        std::vector<std::string> inTitles;
        categories[0]->getTitles(inTitles);
        assert((int)inTitles.size() == n);
        for (int i = 0; i < n && i < (int)inTitles.size(); i++) titles.push_back("CATEGORY\t" + inTitles[i]);
    }
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
        static const char* const kNames[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
        const int n = getNumTables();
        std::vector<std::vector<std::string>> inTextOutput[kCategories];
        for (int i = 0; i < kCategories; i++) {
            categories[i]->getTextOutputs(inTextOutput[i]);
            assert((int)inTextOutput[i].size() == n);
            // Keeps the indexing in append within range when assert is compiled out.
            inTextOutput[i].resize(n);
        }
        lines.resize(lines.size() + n);
        // Taken after the resize, which may move the elements. Lists already in lines stay in
        // front, and out[k] is the new list for table k.
        std::vector<std::string>* out = &lines[lines.size() - n];
        auto append = [&](int cat) {
            for (int k = 0; k < n; k++)
                for (const std::string& row : inTextOutput[cat][k])
                    out[k].push_back(std::string(kNames[cat]) + "\t" + row);
        };
        const bool paired = categories[FIRST_OF_PAIR]->getReadCount() > 0;
        if (paired) {
            append(FIRST_OF_PAIR);
            append(SECOND_OF_PAIR);
            append(PAIR);
        }
        // Unpaired rows are left out when there are first reads and no unpaired ones. With no
        // reads at all this block is still written, so an inner metric that prints a row for empty
        // input shows it.
        if (categories[UNPAIRED]->getReadCount() >= 1 || !paired) append(UNPAIRED);
    }
    int64_t getReadCount() const override {
        // PAIR already holds both mates, so adding FIRST_OF_PAIR and SECOND_OF_PAIR too would
        // count paired reads twice.
        return categories[UNPAIRED]->getReadCount() + categories[PAIR]->getReadCount();
    }

    const MetricType& category(int i) const { return *categories[i]; }

private:
    std::vector<std::unique_ptr<MetricType>> categories;
    MetricType scratch;
};

#endif
