#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "D1RegionSet.h"
#include "RegionAssembly.h"
#include "TestUtil.h"

namespace {

// Both assemblers on a few D1 and DS1 truth windows, as text: a header per
// region and assembler, then one line per haplotype.
std::string assembleFixtureRegions()
{
    const asmtest::D1RegionSet d1(40);
    const asmtest::D1RegionSet ds1(10, QUANDREL_SHARED_DATA, "DS1/tumor.bam", "DS1/truth_somatic.vcf.gz", true);
    std::ostringstream out;
    auto put = [&](const char* what, const asmtest::D1Region& r, const std::vector<asmtest::HapText>& haps) {
        out << "# " << what << " " << r.name() << "\n";
        for (const asmtest::HapText& h : haps) out << h.start << " " << h.stop << " " << h.cigar << " " << h.bases << "\n";
    };
    for (const asmtest::D1RegionSet* set : {&d1, &ds1})
        for (const asmtest::D1Region& r : set->regions) {
            put("read-threading", r, asmtest::assembleReadThreading(r));
            put("multi-k", r, asmtest::assembleMultiKmer(r));
        }
    return out.str();
}

}  // namespace

// The haplotype sets of both assemblers on a checked-in region set, with the
// Smith-Waterman engine and stitching pinned. Set QUANDREL_ASSEMBLY_FIXTURE_OUT
// to a file to write what this build produces.
TEST(AssemblyRegressionTest, HaplotypeSetsOfCheckedInRegions)
{
    // Engines are made per thread at first use: a fresh thread picks these
    // up. The caller's values come back afterwards.
    const char* names[] = {"swimpl", "stitch"};
    const char* pinned[] = {"sse2-ar", "1"};
    std::string saved[2];
    bool had[2];
    for (int i = 0; i < 2; ++i) {
        const char* v = getenv(names[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
        setenv(names[i], pinned[i], 1);
    }
    std::string got;
    std::thread([&] { got = assembleFixtureRegions(); }).join();
    for (int i = 0; i < 2; ++i) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
    if (const char* out = getenv("QUANDREL_ASSEMBLY_FIXTURE_OUT")) testutil::writeFile(out, got);
    const std::string want =
        testutil::readFile(std::string(QUANDREL_TEST_DATA) + "/assembler/assembly_regression.txt");
    const std::vector<std::string> a = testutil::lines(got), b = testutil::lines(want);
    ASSERT_FALSE(b.empty());
    std::string header;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (b[i][0] == '#') header = b[i];
        ASSERT_EQ(a[i], b[i]) << "line " << i + 1 << " under " << header;
    }
    EXPECT_EQ(a.size(), b.size());
}
