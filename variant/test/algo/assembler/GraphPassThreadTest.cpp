#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "D1GraphPasses.h"
#include "TestUtil.h"

namespace {

#if defined(__SANITIZE_THREAD__)
const int kStep = 16;  // the race check needs few regions, and runs slowly
#else
const int kStep = 4;
#endif

}  // namespace

// Graphs of different regions cleaned, pruned (fixed and adaptive),
// converted and tested for cycles at once on the pool give what they give
// one by one.
TEST(GraphPassThreadTest, ConcurrentRegionsMatchOneByOne)
{
    const asmtest::D1RegionSet set(kStep);
    std::vector<std::string> once(set.regions.size());
    for (size_t i = 0; i < set.regions.size(); ++i)
        once[i] = asmtest::runAllGraphPasses(set.regions[i], asmtest::PassOptions());
    for (int threads : {2, 8}) {
        std::vector<std::string> got(set.regions.size());
        testutil::Pool pool(threads);
        std::vector<std::future<void>> done;
        for (size_t i = 0; i < set.regions.size(); ++i)
            done.push_back(thread_coop::submit(&pool.pool, [&set, &got, i] {
                got[i] = asmtest::runAllGraphPasses(set.regions[i], asmtest::PassOptions());
            }));
        for (auto& f : done) f.get();
        for (size_t i = 0; i < set.regions.size(); ++i)
            ASSERT_EQ(got[i], once[i]) << set.regions[i].name() << " on " << threads << " threads";
    }
}
