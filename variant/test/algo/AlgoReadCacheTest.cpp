/*
 * Checks that a stage's read cache applies its filters to the reads of a shared ReadCache, runs
 * them once per read and remembers the outcomes only as long as they hold. The fixture opens a BAM
 * file, loads one window and points the context at that cache; each test then builds a stage on
 * the context, and most fetch through a clone of it. Two small filters registered here make the
 * expected result computable from the reads themselves. One counts its calls in static members, so
 * the tests see calls made through any clone.
 */
#include "algo/AlgoReadCache.h"

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/Algo.h"
#include "readdata/BAMHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/filters/ReadFilterRegistry.h"

namespace {

// Drops reads whose start is a multiple of 3 and counts its calls.
class DropThirdFilter : public ReadFilter {
public:
    explicit DropThirdFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override {
        ++calls;
        return read->pos % 3 == 0 ? nullptr : read;
    }
    // Only the settings "bad" are refused; null is accepted, so both outcomes of adding a filter
    // can be tested.
    bool parse(const char* settings) { return !settings || std::string(settings) != "bad"; }
    // Keeps the name the filter was given, which a test compares with
    // "TestStage:DropThirdTestFilter", the owner and the filter joined by a colon. Refusing a null
    // header gives AddFailures its case of a context without reads.
    bool init(const ReadFileHeader* header, FAHandle*, thread_coop*) override {
        lastName = name;
        return header != nullptr;
    }
    ReadTransform* clone(FAHandle*) const override { return new DropThirdFilter(*this); }
    static void printHelp(const char*) {}
    // Static, because the stage's clone filters with copies of the filter and a count kept in each
    // object would be out of the test's reach.
    static int calls;
    static std::string lastName;
};
int DropThirdFilter::calls = 0;
std::string DropThirdFilter::lastName;
TemplateReadFilterBuilder<DropThirdFilter> g_dropThird("DropThirdTestFilter");

class AlgoReadCacheTest : public testing::Test {
protected:
    void SetUp() override {
        BAMHandle* h = BAMHandle::create(QUANDREL_SHARED_DATA "/D1/D1.bam", nullptr, 1);
        ASSERT_NE(h, nullptr);
        inputs.push_back(h);
        cache.reset(new ReadCache(inputs, modifiers));
        ASSERT_NE(cache->setContig("chr20_10M"), nullptr);
        // The ranges fetched by the first two tests lie inside this window.
        cache->load(1500000, 1510000);
        ctx.readCache = cache.get();
        // Static members outlive a test, so the count starts again for each one when several run
        // in one process.
        DropThirdFilter::calls = 0;
    }
    void TearDown() override {
        // The cache was built over the handles, so it goes before they are deleted.
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    std::string owner = "TestStage";
};

TEST_F(AlgoReadCacheTest, NoFiltersPassesThrough) {
    AlgoReadCache stage(owner, ctx, 0);
    std::unique_ptr<AlgoReadCache> clone(stage.clone(ctx));
    std::list<Read*> direct, viaStage;
    const int n = cache->fetch(1500000, 1501000, 0, direct);
    ASSERT_GT(n, 0);
    EXPECT_EQ(clone->fetch(1500000, 1501000, viaStage), n);
    // Compares pointers and order: without filters the stage must hand out the very same Read
    // objects.
    EXPECT_EQ(viaStage, direct);
    EXPECT_EQ(clone->outcomeCount(), 0u);
}

TEST_F(AlgoReadCacheTest, FiltersEachReadOnce) {
    AlgoReadCache stage(owner, ctx, 0);
    ASSERT_TRUE(stage.add("DropThirdTestFilter", nullptr));
    EXPECT_EQ(DropThirdFilter::lastName, "TestStage:DropThirdTestFilter");
    std::unique_ptr<AlgoReadCache> clone(stage.clone(ctx));
    EXPECT_TRUE(clone->isClone);

    std::list<Read*> all;
    cache->fetch(1500000, 1502000, 0, all);
    std::set<Read*> kept, dropped;
    // Sorts the reads by the filter's rule but without calling it, so the expected sets do not
    // depend on the code under test.
    for (Read* r : all) (r->pos % 3 == 0 ? dropped : kept).insert(r);
    ASSERT_FALSE(dropped.empty());
    ASSERT_FALSE(kept.empty());

    std::list<Read*> first, second;
    const int n1 = clone->fetch(1500000, 1501000, first);
    // Overlaps the first range from 1500500 to 1501000. Together the two cover 1500000 to 1502000,
    // the range fetched directly above, so the union of their results must equal kept.
    const int n2 = clone->fetch(1500500, 1502000, second);
    EXPECT_EQ(n1, (int)first.size());
    EXPECT_EQ(n2, (int)second.size());
    std::set<Read*> seen(first.begin(), first.end());
    seen.insert(second.begin(), second.end());
    for (Read* r : seen) EXPECT_TRUE(kept.count(r));
    EXPECT_EQ(seen.size(), kept.size());
    // Reads in both ranges went through the filter once.
    EXPECT_EQ(DropThirdFilter::calls, (int)all.size());
    // Dropped reads are remembered as well; otherwise they would be filtered again at the next
    // fetch.
    EXPECT_EQ(clone->outcomeCount(), all.size());

    // advance forgets reads that end at or before the locus, keeps those spanning it.
    const Locus locus = 1500700;
    size_t spanning = 0, after = 0;
    for (Read* r : all) {
        // A read starting at 1500700 or later counts as after. An earlier one with end 1500701
        // spans the locus and stays, while one with end 1500700 is forgotten.
        if (r->pos >= locus) ++after;
        else if (r->end > locus) ++spanning;
    }
    clone->advance(locus);
    EXPECT_EQ(clone->outcomeCount(), spanning + after);
    DropThirdFilter::calls = 0;
    std::list<Read*> again;
    clone->fetch(1500000, 1502000, again);
    // Only the forgotten reads go through the filter again; the outcomes of the others are still
    // known.
    EXPECT_EQ(DropThirdFilter::calls, (int)(all.size() - spanning - after));
}

TEST_F(AlgoReadCacheTest, AddFailures) {
    AlgoReadCache stage(owner, ctx, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stage.add("NoSuchTestFilter", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown ReadFilter NoSuchTestFilter\n");
    EXPECT_FALSE(stage.add("DropThirdTestFilter", "bad"));
    // No read cache is set in this context, so there is no header to give to the filter.
    AlgoContext noReads;
    AlgoReadCache withoutHeader(owner, noReads, 0);
    EXPECT_FALSE(withoutHeader.add("DropThirdTestFilter", nullptr));  // init refuses
    // A filter that could not be added must leave nothing behind in the stage.
    EXPECT_TRUE(stage.filters.empty());
    EXPECT_TRUE(withoutHeader.filters.empty());
}

}  // namespace

namespace {

// Keeps reads by a property of the name only, so a remembered outcome given
// to the wrong read shows.
bool keepByName(const Read* r) {
    // Depends on nothing but the name, so the test can work out the expected reads without the
    // stage. A position rule could hide a mix-up between reads that share a start.
    return std::hash<std::string>()(r->name) % 2 == 0;
}

class NameParityFilter : public ReadFilter {
public:
    explicit NameParityFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override { return keepByName(read) ? read : nullptr; }
    bool parse(const char*) { return true; }
    ReadTransform* clone(FAHandle*) const override { return new NameParityFilter(*this); }
    static void printHelp(const char*) {}
};
TemplateReadFilterBuilder<NameParityFilter> g_nameParity("NameParityTestFilter");

}  // namespace

// The read cache reuses its reads once it is emptied (contig change, backward
// move): outcomes remembered for the old records must not be given to the
// new ones.
TEST_F(AlgoReadCacheTest, OutcomesDoNotOutliveTheWindow) {
    AlgoReadCache stage(owner, ctx, 0);
    ASSERT_TRUE(stage.add("NameParityTestFilter", nullptr));
    // One clone serves all windows, so outcomes from an earlier window are there to be misused in
    // a later one.
    std::unique_ptr<AlgoReadCache> clone(stage.clone(ctx));

    struct Window { const char* contig; Locus begin, end; };
    // Changes contig between most steps, returns to a window seen before, and once narrows the
    // window on the same contig (the fourth step).
    const Window walk[] = {
        {"chr20_10M", 1500000, 1504000}, {"ecoli_MG1655", 2000000, 2004000},
        {"chr20_10M", 1500000, 1504000}, {"chr20_10M", 1501000, 1503000},
        {"ecoli_MG1655", 2000500, 2003000}, {"chr20_10M", 1502000, 1506000},
    };
    for (const Window& w : walk) {
        ASSERT_NE(cache->setContig(w.contig), nullptr);
        cache->load(w.begin, w.end);
        std::list<Read*> plain, filtered;
        cache->fetch(w.begin, w.end, 0, plain);
        // Multisets, because the two reads of a pair share a name and a plain set would not show
        // that one of them is missing.
        std::multiset<std::string> expected, got;
        for (Read* r : plain)
            if (keepByName(r)) expected.insert(r->name);
        // Without this check a window with no kept reads would pass without testing anything.
        ASSERT_FALSE(expected.empty());
        clone->fetch(w.begin, w.end, filtered);
        for (Read* r : filtered) got.insert(r->name);
        EXPECT_EQ(got, expected) << w.contig << ":" << w.begin;
        // Only this window's reads are remembered after the cache was emptied.
        if (&w == &walk[3]) continue;  // same window as before: not emptied
        EXPECT_EQ(clone->outcomeCount(), plain.size()) << w.contig << ":" << w.begin;
    }
}
