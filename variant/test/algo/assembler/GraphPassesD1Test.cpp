#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "D1GraphPasses.h"
#include "D1RegionSet.h"
#include "TestUtil.h"

namespace {

const asmtest::D1RegionSet& regionSet()
{
    static const asmtest::D1RegionSet set(1);
    return set;
}

// The lines of text that start with prefix, without it. Found in place: the
// texts are long, and copying every line out was most of the test's time.
std::vector<std::string> lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0)
            out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
        at = end + 1;
    }
    return out;
}

}  // namespace

// Every pass on every region graph keeps the reference path whole (no pass
// removes a reference edge), and the same graph built twice and put through
// the same passes gives the same DOT text at every step.
TEST(GraphPassesD1Test, PassesKeepTheReferenceAndRepeatExactly)
{
    const asmtest::D1RegionSet& set = regionSet();
    ASSERT_GE(set.regions.size(), 400u);
    int graphs = 0, cyclic = 0, cyclicAfter = 0;
    for (size_t i = 0; i < set.regions.size(); ++i) {
        const asmtest::D1Region& r = set.regions[i];
        const std::string text = asmtest::runAllGraphPasses(r, asmtest::PassOptions());
        if (i % 4 == 0) {
            ASSERT_EQ(asmtest::runAllGraphPasses(r, asmtest::PassOptions()), text) << r.name();
        }
        for (const std::string& path : lines(text, "reference path ")) EXPECT_EQ(path, r.window) << r.name();
        const std::vector<std::string> before = lines(text, "cycle before pruning ");
        graphs += (int)before.size();
        for (const std::string& c : before) cyclic += c == "1";
        for (const std::string& c : lines(text, "cycle after pruning ")) cyclicAfter += c == "1";
    }
    // 412 regions, 2 k-mer sizes, 2 prunings: a few windows repeat a k-mer.
    // Pruning removes most cycles (they are made of weak read edges).
    EXPECT_GT(graphs, (int)set.regions.size() * 4 * 8 / 10);
    std::cout << "graphs " << graphs << " cyclic before/after pruning " << cyclic << "/" << cyclicAfter << "\n";
    EXPECT_LE(cyclicAfter, cyclic);
}

// Dumps on (files and debug flag 4) change no result; every dump is written
// once to its file and once to standard error with the same text; every
// file renders with graphviz without a warning. Every 32nd region (the
// layouts are slow).
TEST(GraphPassesD1Test, DumpsChangeNothingAndRender)
{
    const asmtest::D1RegionSet& set = regionSet();
    testutil::TempDir tmp("graphdumps");
    asmtest::PassOptions on;
    on.dump.dumpGraphs = true;
    on.dump.debugFlags = 4;
    on.dumpDir = tmp.path;
    for (const char* sub : {"fixed", "adaptive"}) ASSERT_EQ(mkdir((tmp / sub).c_str(), 0755), 0);
    size_t dumps = 0;
    for (size_t i = 0; i < set.regions.size(); i += 32) {
        const asmtest::D1Region& r = set.regions[i];
        const std::string off = asmtest::runAllGraphPasses(r, asmtest::PassOptions());
        testing::internal::CaptureStderr();
        const std::string with = asmtest::runAllGraphPasses(r, on);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(with, off) << r.name();
        // Split standard error at its "C <file>" lines.
        const std::string mark = "C " + tmp.path + "/";
        size_t at = 0, n = 0;
        while (at < err.size()) {
            ASSERT_EQ(err.compare(at, mark.size(), mark), 0) << r.name() << " at " << at;
            const size_t eol = err.find('\n', at);
            const size_t next = err.find("\n" + mark, eol);
            const std::string name = err.substr(at + 2, eol - at - 2);
            const std::string dot = err.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol);
            // Each step's name is new in this region, so its file holds it.
            ASSERT_EQ(testutil::readFile(name), dot) << name;
            const std::string dir = name.substr(0, name.rfind('/'));
            EXPECT_TRUE(dir == tmp / "fixed" || dir == tmp / "adaptive") << name;
            at = next == std::string::npos ? err.size() : next + 1;
            ++n;
        }
        EXPECT_EQ(n, lines(off, "cycle before pruning ").size() * 7) << r.name();
        dumps += n;
    }
    // Every file of the directory, each laid out once (identical steps are
    // common: a pass that changes nothing).
    std::vector<std::string> files;
    for (const char* sub : {"fixed", "adaptive"}) {
        DIR* d = opendir((tmp / sub).c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(std::string(sub) + "/" + e->d_name);
        closedir(d);
    }
    EXPECT_EQ(files.size(), dumps);
    std::map<std::string, std::string> unique;
    for (const std::string& f : files) unique.emplace(testutil::readFile(tmp / f), f);
    std::string list;
    for (const auto& u : unique) list += "'" + u.second + "'\n";
    testutil::writeFile(tmp / ".list", list);
    int status = 0;
    const std::string out = testutil::run("cd '" + tmp.path + "' && xargs -P 4 -n 8 dot -Tsvg -O < .list 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
    size_t svgs = 0;
    for (const auto& u : unique) svgs += std::filesystem::exists(tmp / (u.second + ".svg"));
    EXPECT_EQ(svgs, unique.size());
    std::cout << "dumps " << dumps << ", " << unique.size() << " distinct, rendered\n";
}
