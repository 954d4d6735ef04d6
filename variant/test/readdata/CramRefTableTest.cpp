/*
 * Exercises a CramRefTable built over the CramRef cache of an FAHandle on the shared reference.
 * Targets are loaded first, since checksums and fetches by index both refer to that list. One test
 * has the table write M5 tags into header text and compares them with the reference's dictionary,
 * one checks how contig lengths are split into groups, and one compares bases fetched by target
 * index with those read directly from the FASTA.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/CramRef.h"
#include "readdata/CramRefTable.h"
#include "readdata/FAHandle.h"

namespace {

std::string refTableRef() { return QUANDREL_SHARED_DATA "/ref/ref.fa.gz"; }

// SN -> M5 of the @SQ lines of a header or dictionary text.
std::map<std::string, std::string> m5s(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "@SQ") != 0) continue;
        // Works for two-letter tags only, because the skip of 4 covers the tab, both letters and
        // the colon. A missing tag gives an empty string, so a line without M5 still gets a map
        // entry.
        auto tag = [&](const char* t) {
            size_t p = line.find(std::string("\t") + t + ":");
            if (p == std::string::npos) return std::string();
            p += 4;
            // For the last tag on a line find returns npos, and the huge length that results is
            // cut by substr to the end of the line.
            return line.substr(p, line.find('\t', p) - p);
        };
        out[tag("SN")] = tag("M5");
    }
    return out;
}

}  // namespace

// Our checksums of the shared reference equal its sequence dictionary's.
TEST(CramRefTableTest, ChecksumsEqualTheDictionary) {
    FAHandle fa(refTableRef().c_str());
    CramRefTable table(CramRef::forReference(&fa));
    std::string header = "@HD\tVN:1.6\n@SQ\tSN:chr20_10M\tLN:3000000\n@SQ\tSN:chr20_34M\tLN:3000000\n"
                         "@SQ\tSN:ecoli_MG1655\tLN:4639675\n@RG\tID:x\n";
    ASSERT_EQ(table.load(CramRefTable::sqTargets(header)), 0);
    EXPECT_EQ(table.count(), 3);
    std::string why;
    ASSERT_EQ(table.addSqChecksums(header, why), 0) << why;
    const auto ours = m5s(header);
    const auto dict = m5s(testutil::readFile(QUANDREL_SHARED_DATA "/ref/ref.dict"));
    ASSERT_EQ(dict.size(), 3u);
    EXPECT_EQ(ours, dict);
    EXPECT_NE(header.find("@RG\tID:x\n"), std::string::npos);
    // Lines that carry M5 already are left as they are.
    std::string given = "@SQ\tSN:chr20_10M\tLN:3000000\tM5:0123\n";
    CramRefTable one(CramRef::forReference(&fa));
    ASSERT_EQ(one.load(CramRefTable::sqTargets(given)), 0);
    const std::string before = given;
    ASSERT_EQ(one.addSqChecksums(given, why), 0);
    EXPECT_EQ(given, before);
    // A target the reference does not have fails the header.
    std::string missing = "@SQ\tSN:chrQ\tLN:100\n";
    CramRefTable bad(CramRef::forReference(&fa));
    // Loading accepts a name the reference lacks; the failure shows up only when its checksum is
    // asked for.
    ASSERT_EQ(bad.load(CramRefTable::sqTargets(missing)), 0);
    EXPECT_EQ(bad.addSqChecksums(missing, why), -1);
    EXPECT_NE(why.find("chrQ"), std::string::npos);
    CramRef::drop(&fa);
}

TEST(CramRefTableTest, Grouping) {
    struct Case {
        std::vector<int64_t> lengths;
        std::vector<size_t> sizes;  // targets per group
    };
    const Case cases[] = {
        {std::vector<int64_t>(17, 1), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
        {{5, 5, 5}, {1, 1, 1}},  // total below 16: every contig closes a group
        {{1000, 10, 10, 10}, {1, 3}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> sizes;
        for (const auto& g : CramRefTable::groups(c.lengths)) sizes.push_back(g.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(CramRefTableTest, FetchByIndex) {
    FAHandle fa(refTableRef().c_str());
    CramRef* cache = CramRef::forReference(&fa);
    CramRefTable table(cache);
    ASSERT_EQ(table.load({{"chr20_10M", 3000000}, {"ecoli_MG1655", 4639675}}), 0);
    // Two targets are loaded, so valid indexes are 0 and 1; -1 and 2 lie just outside on either
    // side.
    EXPECT_EQ(table.fetch(nullptr, -1, 1, 10, 0), nullptr);
    EXPECT_EQ(table.fetch(nullptr, 2, 1, 10, 0), nullptr);
    char expect[11] = {0};
    // FAHandle takes a 0-based half-open range, the table a 1-based inclusive one: 99 to 109 here
    // and 100 to 109 below are the same ten bases.
    ASSERT_EQ(fa.fetch("ecoli_MG1655", 99, 109, expect), 10);
    char* p = table.fetch(nullptr, 1, 100, 109, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p, 10), std::string(expect, 10));
    table.release(nullptr, p);
    // Whole contigs: the cache is asked again only past what was loaded.
    char* w1 = table.fetch(nullptr, 0, 1, 100, 1);
    char* w2 = table.fetch(nullptr, 0, 50, 90, 1);
    // Both pointers lie in one buffer: positions 1 and 50 are 49 bases apart.
    EXPECT_EQ(w2, w1 + 49);
    EXPECT_EQ(table.wholeCalls(), 1);
    table.fetch(nullptr, 0, 1, 3000000, 1);
    // An upper bound, since the first load may already have reached the contig's end, leaving the
    // count at 1.
    EXPECT_LE(table.wholeCalls(), 2);
    CramRef::drop(&fa);
}
