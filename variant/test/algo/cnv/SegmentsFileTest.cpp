// The segment file of the copy-number caller: writing, and reading back
// against the target list.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

// chr1: 6 targets, chr2: 4, chrM: 2, starts 1000 apart.
struct Panel {
    // store owns the targets and targets points into it, so store must not grow once the pointers
    // are taken, and a copied Panel would still point into the first one.
    std::vector<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    std::vector<double> values;

    Panel() {
        // Target i of a contig covers 1000 * i + 10 to 1000 * i + 510. The file counts starts from
        // 1, so target 0 appears there as 11 to 510: the start gains one, the end stays.
        const std::pair<const char*, int> contigs[] = {{"chr1", 6}, {"chr2", 4}, {"chrM", 2}};
        for (auto& c : contigs)
            for (int i = 0; i < c.second; ++i)
                store.push_back({c.first, (Locus)(1000 * i + 10), (Locus)(1000 * i + 510), '+',
                                 std::string(c.first) + "_" + std::to_string(i)});
        for (auto& t : store) targets.push_back(&t);
        for (size_t i = 0; i < store.size(); ++i) values.push_back(0.1 * i);
    }
    // spans, means and calls run in parallel and need equal lengths. A span is half-open in target
    // indices and takes its contig from its first target, so it must not cross into the next
    // contig.
    std::unique_ptr<Segments> list(const std::vector<std::pair<int, int>>& spans, const std::vector<double>& means,
                                   const std::vector<int>& calls) {
        auto l = std::make_unique<Segments>(targets, values.data());
        for (size_t k = 0; k < spans.size(); ++k) {
            auto s = std::make_unique<Segment>(*l);
            s->contig = targets[spans[k].first]->contig;
            s->resize(spans[k].first, spans[k].second);
            s->mean = means[k];
            s->call = calls[k];
            l->segments.push_back(std::move(s));
        }
        return l;
    }
};

const char* kHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";

// Returns the exception's text, or "" when the read succeeds. An unexpected success therefore
// fails the callers' searches for a message.
std::string errorOf(const std::string& path, Panel& p, const std::string& sample = "S1") {
    try {
        Segments::readResultFile(sample, path.c_str(), p.targets, p.values.data());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CnvSegmentsFile, WritesHeaderLinesAndContigOrder) {
    testutil::TempDir dir;
    Panel p;
    // The mean 1.0000004 shows the rounding to six decimals: it is written as 1.000000. The last
    // segment lies on chrM and should leave no line.
    auto list = p.list({{0, 2}, {2, 6}, {6, 10}, {10, 12}}, {0.5, 1.0000004, 1.7, 1.0}, {-1, 0, 1, 0});
    const std::string path = dir.path + "/s.seg";
    // chr2 before chr1 as the reference orders them; chrM is not in it.
    list->writeResultFile(path.c_str(), "S1", {"chr2", "chr1", "chr5"});
    // The chr2 segment covers targets 6 to 9, the contig's own 0 to 3, hence 11 to 3510. Calls 1,
    // -1 and 0 become +, - and 0, and chr5, which has no segments, adds nothing.
    EXPECT_EQ(std::string(kHeader) +
                  "S1\tchr2\t11\t3510\t4\t1.700000\t+\n"
                  "S1\tchr1\t11\t1510\t2\t0.500000\t-\n"
                  "S1\tchr1\t2011\t5510\t4\t1.000000\t0\n",
              testutil::readFile(path));
    // The directory does not exist, so the file cannot be opened for writing.
    EXPECT_THROW(list->writeResultFile((dir.path + "/none/s.seg").c_str(), "S1", {"chr1"}), RuntimeError);
}

TEST(CnvSegmentsFile, RoundTrip) {
    testutil::TempDir dir;
    Panel p;
    const std::vector<double> means = {0.1234567891, 2.718281828, 1.0, 0.333333333, 5e-7};
    auto list = p.list({{0, 1}, {1, 6}, {6, 9}, {9, 10}, {10, 12}}, means, {-1, 1, 0, 0, -1});
    const std::string path = dir.path + "/s.seg";
    // The contigs are given in target order because the reader matches lines to targets from the
    // first one on; another order would be refused as a mismatch.
    list->writeResultFile(path.c_str(), "S1", {"chr1", "chr2", "chrM"});
    auto back = Segments::readResultFile("S1", path.c_str(), p.targets, p.values.data());
    ASSERT_EQ(list->segments.size(), back->segments.size());
    for (size_t k = 0; k < means.size(); ++k) {
        const Segment& a = *list->segments[k];
        const Segment& b = *back->segments[k];
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.numProbes, b.numProbes);
        EXPECT_EQ(a.call, b.call);
        EXPECT_EQ(a.contig, b.contig);
        // The file has no column for the values of single targets, so these come from the array
        // handed to the reader.
        EXPECT_EQ(a.values, b.values);
        char six[32];
        snprintf(six, sizeof six, "%f", means[k]);
        // The mean loses precision twice, in the six printed decimals and in a float: 0.1234567891
        // becomes 0.123457 and then the float nearest to that.
        EXPECT_EQ((double)(float)std::stod(six), b.mean) << k;
    }
    EXPECT_EQ((int)p.targets.size(), back->count);
    EXPECT_TRUE(back->contigRuns.empty());
}

TEST(CnvSegmentsFile, ReaderCases) {
    testutil::TempDir dir;
    Panel p;
    const std::string path = dir.path + "/s.seg";
    // Each call overwrites the same file, so a body never sees lines of an earlier one.
    auto read = [&](const std::string& body) {
        testutil::writeFile(path, body);
        return Segments::readResultFile("S1", path.c_str(), p.targets, p.values.data());
    };
    // Header only: no segments. Comment lines are skipped too.
    EXPECT_EQ(0u, read(kHeader)->segments.size());
    EXPECT_EQ(0u, read(std::string("# made by hand\n") + kHeader)->segments.size());
    // Calls: "+", "-", anything else 0; targets after the last line allowed.
    auto calls = read(std::string(kHeader) + "S1\tchr1\t11\t510\t1\t1.5\t+1\nS1\tchr1\t1011\t1510\t1\t1.5\tgain\n"
                                             "S1\tchr1\t2011\t2510\t1\t0.5\t-\nS1\tchr1\t3011\t3510\t1\t1.5\t+\n");
    ASSERT_EQ(4u, calls->segments.size());
    // The call column has to match exactly: "+1" is not "+" and counts as 0.
    EXPECT_EQ(0, calls->segments[0]->call);
    EXPECT_EQ(0, calls->segments[1]->call);
    EXPECT_EQ(-1, calls->segments[2]->call);
    EXPECT_EQ(1, calls->segments[3]->call);

    struct Bad {
        const char* body;
        const char* error;
    } bad[] = {
        {"S2\tchr1\t11\t510\t1\t1.0\t0\n", "Sample name of the CNV result file does not match."},
        {"S1\tchr1\t11\t510\t1\t1.0\n", "CNV result file  is ill-formed."},
        {"S1\tchr1\t11\t510\t1\t1.0\t0\textra\n", "CNV result file  is ill-formed."},
        // A gap, an overlap, another contig, a wrong end.
        {"S1\tchr1\t1011\t1510\t1\t1.0\t0\n", "Interval list contig/start/end locus does not match"},
        {"S1\tchr1\t11\t1510\t2\t1.0\t0\nS1\tchr1\t1011\t2510\t2\t1.0\t0\n", "Interval list contig/start/end locus"},
        {"S1\tchr2\t11\t510\t1\t1.0\t0\n", "Interval list contig/start/end locus does not match"},
        {"S1\tchr1\t11\t1510\t1\t1.0\t0\n", "Interval list contig/start/end locus does not match"},
        // Counts that reach no target or run past the list: refused with
        // the file and line.
        {"S1\tchr1\t11\t510\t0\t1.0\t0\n", "line 2: 0 probes from target 1 of 12"},
        {"S1\tchr1\t11\t510\t-3\t1.0\t0\n", "line 2: -3 probes"},
        {"S1\tchr1\t11\t510\t1\t1.0\t0\nS1\tchr1\t1011\t510\t40\t1.0\t0\n", "line 3: 40 probes from target 2 of 12"},
    };
    for (const Bad& b : bad) {
        testutil::writeFile(path, std::string(kHeader) + b.body);
        const std::string err = errorOf(path, p);
        EXPECT_NE(std::string::npos, err.find(b.error)) << b.body << " -> " << err;
    }
    // path still holds the last body of the table, the one with too many probes.
    EXPECT_NE(std::string::npos, errorOf(path, p).find(path)) << "the count error names the file";
    EXPECT_NE(std::string::npos, errorOf(dir.path + "/missing.seg", p).find("Failed to open file segment file."));
}
