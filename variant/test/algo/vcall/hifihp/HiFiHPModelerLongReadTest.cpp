// The repeat model on long reads: the simulator's planted repeat-length
// errors, aligned by minimap2, come back out of the fit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LongReadSim.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hifihpmodelerlongreadtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;

// Planted rates: longer repeats slip more, deletions more often than
// insertions, two units a sixth as often as one.
double plantedRate(int unitLen, int count, int delta)
{
    const double one = unitLen == 1 ? std::min(0.15, 0.012 * (count - 2)) : std::min(0.12, 0.02 * count);
    const double d = delta < 0 ? 1.25 * one : 0.8 * one;
    return std::abs(delta) == 1 ? d : d / 6;
}

// Probability of showing count + delta units, the true count included.
double plantedShare(int unitLen, int count, int delta)
{
    if (delta != 0) return std::abs(delta) <= 2 ? plantedRate(unitLen, count, delta) : 0;
    double p = 1;
    for (int e : {-2, -1, 1, 2}) p -= plantedRate(unitLen, count, e);
    return p;
}

TEST(LongReadSimTest, PlantsRepeatLengthErrorsAtTheirRates)
{
    // One homopolymer of 8 between unique flanks: every read spans it.
    const std::string left = "GATCCTGACGTTGCAGTCCAGTACGGTCG", right = "CTGCAGGTCTCGATGCATGCCATGTACGAC";
    longreadsim::Options o;
    o.minLength = o.maxLength = int(left.size() + 8 + right.size());
    o.depth = 20000;
    o.substitutionRate = 0;
    o.repeatRate = [](int l, int c, int d) { return l == 1 && c == 8 ? (d == 1 ? 0.2 : d == -2 ? 0.05 : 0) : 0; };
    std::ostringstream fq;
    const auto st = longreadsim::simulate({{"h", left + "AAAAAAAA" + right}}, o, fq);
    ASSERT_EQ(st.reads, 20000);
    std::map<size_t, int> byLength;
    std::istringstream in(fq.str());
    std::string name, seq, plus, qual;
    while (std::getline(in, name) && std::getline(in, seq) && std::getline(in, plus) && std::getline(in, qual)) {
        ASSERT_EQ(seq.size(), qual.size());
        for (char q : qual) ASSERT_TRUE(q >= 33 + 20 && q <= 33 + 40) << q;
        ++byLength[seq.size()];
    }
    const size_t r = left.size() + 8 + right.size();
    EXPECT_EQ(byLength.size(), 3u);
    EXPECT_NEAR(byLength[r + 1] / 20000.0, 0.2, 0.015);
    EXPECT_NEAR(byLength[r - 2] / 20000.0, 0.05, 0.008);
    EXPECT_EQ(st.lengthErrors, byLength[r + 1] + byLength[r - 2]);
}

// Model lines of flank-free contexts: unit and count -> length -> Phred.
std::map<std::pair<std::string, int>, std::map<int, double>> readModel(const std::string& text)
{
    std::map<std::pair<std::string, int>, std::map<int, double>> out;
    for (const std::string& line : testutil::lines(text)) {
        std::istringstream in(line);
        std::string context, values;
        int r = 0, a = 0, b = 0;
        in >> context >> r >> a >> b >> values;
        auto& row = out[{context, r}];
        std::istringstream v(values);
        std::string item;
        while (std::getline(v, item, ','))
            row[std::atoi(item.c_str())] = std::atof(item.c_str() + item.find(':') + 1);
    }
    return out;
}

// 10-20 kb reads, Q20-Q40, 15x from each D1 truth haplotype of the two D1
// regions. Only homopolymer contexts gather 100 reads at r - 1 and r + 1
// there; longer units are fitted but too thin to check.
TEST(RepeatModelLongReads, FitRecoversPlantedRates)
{
    testutil::TempDir dir("repmodellong");
    const std::string ref = kData + "/ref/ref.fa.gz", truth = kData + "/D1/truth.vcf.gz";
    const std::string d = testutil::shellQuote(dir.path) + "/";
    testutil::peer("samtools faidx " + ref + " ecoli_MG1655:2000001-2200000 chr20_10M:1500001-1700000 > " + d +
                       "regions.fa && echo ok");
    std::vector<longreadsim::Haplotype> haps;
    for (int h : {1, 2}) {
        const std::string fa = dir / ("h" + std::to_string(h) + ".fa");
        testutil::peer("bcftools consensus -H " + std::to_string(h) + " -f " + d + "regions.fa " + truth + " -o " +
                           testutil::shellQuote(fa) + " 2>&1");
        for (auto& x : longreadsim::readFasta(fa)) {
            x.name = "h" + std::to_string(h) + "_" + x.name.substr(0, x.name.find(':'));
            haps.push_back(x);
        }
    }
    ASSERT_EQ(haps.size(), 4u);
    longreadsim::Options o;
    o.seed = 61;
    o.repeatRate = plantedRate;
    {
        std::ofstream fq(dir / "reads.fq");
        const auto st = longreadsim::simulate(haps, o, fq);
        ASSERT_GT(st.lengthErrors, 10000);
    }
    testutil::peer("set -o pipefail; minimap2 -ax map-hifi -t 4 -R '@RG\\tID:sim\\tSM:sim' " + ref + " " + d +
                       "reads.fq 2> " + d + "mm.log | samtools sort -o " + d + "long.bam - && samtools index " + d +
                       "long.bam && echo ok");

    const std::string in = "-r " + ref + " -i long.bam --algo RepeatModel ";
    std::string first;
    for (const char* t : {"-t 8", "-t 1", "-t 3 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/7000"}) {
        auto r = testutil::runDriver(std::string(t) + " " + in + "--detail d.txt m.txt", dir.path);
        ASSERT_EQ(r.status, 0) << t << r.err;
        const std::string both = testutil::readFile(dir / "d.txt") + "|" + testutil::readFile(dir / "m.txt");
        if (first.empty()) first = both;
        EXPECT_EQ(both, first) << t;
    }

    const auto model = readModel(testutil::readFile(dir / "m.txt"));
    std::map<std::pair<std::string, int>, std::map<int, int64_t>> detail;
    for (const std::string& line : testutil::lines(testutil::readFile(dir / "d.txt"))) {
        std::istringstream in(line);
        std::string context, values, item;
        int r = 0;
        in >> context >> r >> values;
        std::istringstream v(values);
        while (std::getline(v, item, ','))
            detail[{context, r}][std::atoi(item.c_str())] = std::atoll(item.c_str() + item.find(':') + 1);
    }
    int checked = 0;
    for (const auto& e : model) {
        const std::string& unit = e.first.first;
        const int r = e.first.second, l = int(unit.size());
        auto& h = detail[e.first];
        if (h[r - 1] < 100 || h[r + 1] < 100) continue;
        // The planted rates over the fitted window, as probabilities summing
        // to 1 there.
        double sum = 0;
        for (const auto& kv : e.second) sum += plantedShare(l, r, kv.first - r);
        for (int k = r - 1; k <= r + 1; ++k) {
            ASSERT_TRUE(e.second.count(k)) << unit << " " << r << " " << k;
            const double p = plantedShare(l, r, k - r);
            EXPECT_NEAR(e.second.at(k), -10 * std::log10(p / sum), 1.0) << unit << " x" << r << " length " << k;
        }
        ++checked;
    }
    EXPECT_GE(checked, 8) << first;
}

}  // namespace

}  // namespace hifihpmodelerlongreadtest
