// Tangent normalisation against a numpy transcription, with the floor and
// zeroing cases, and its text outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TangentNormalizationResult.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tangentnormalizationresulttest {

using namespace cnv;

namespace {

const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/pon_reference.py";

void writeRows(const std::string& path, const Matrix& m) {
    std::ostringstream o;
    o.precision(17);
    for (int i = 0; i < m.nRows; ++i) {
        for (int j = 0; j < m.nCols; ++j) o << m.get(i, j) << ' ';
        o << '\n';
    }
    testutil::writeFile(path, o.str());
}

}  // namespace

TEST(TangentNormalization, AgainstNumpy) {
    testutil::TempDir dir;
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0, 1);
    std::uniform_real_distribution<double> depth(20, 200);
    const int T = 40, S = 5;
    std::deque<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    for (int t = 0; t < T; ++t)
        store.push_back({"c", (Locus)(t * 100), (Locus)(t * 100 + 50), '+', "t" + std::to_string(t)});
    for (const auto& t : store) targets.push_back(&t);
    // A panel from random log values, three eigen-samples.
    TargetWeightMatrix logs(T, 8);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < 8; ++j) logs.set(i, j, 0.3 * g(rng));
    logs.targets = targets;
    std::unique_ptr<PanelOfNormals> pon = logs.svd(3);
    // Coverage with a sample of zeros, zero cells (floored) and a cell whose
    // ratio is exactly 1e-9 of its sample's mean.
    TargetWeightMatrix x(T, S);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < S; ++j) x.set(i, j, depth(rng));
    for (int i = 0; i < T; ++i) x.set(i, 1, 0);
    x.set(3, 0, 0);
    x.set(7, 0, 0);
    x.set(5, 2, 0);
    x.targets = targets;
    const char* names[] = {"a", "b", "c", "d", "e"};
    x.sampleNames.assign(names, names + S);
    std::unique_ptr<TangentNormalizationResult> r = tangentNormalize(&x, pon.get());
    // The input is unchanged and kept as counts.
    ASSERT_EQ(T, r->counts->nRows);
    EXPECT_EQ(x.toRowMajorArray(), r->counts->toRowMajorArray());
    // The zero sample: floor before centring, 0 after.
    for (int i = 0; i < T; ++i) EXPECT_EQ(0.0, r->preTangent->get(i, 1));
    EXPECT_EQ(3, r->betaHats->nRows);

    writeRows(dir.path + "/x.txt", x);
    writeRows(dir.path + "/red.txt", *pon->reducedPon);
    writeRows(dir.path + "/pinv.txt", *pon->reducedPonPinv);
    testutil::writeFile(dir.path + "/tn.py",
                        "import sys, numpy as np\n"
                        "sys.path.insert(0, sys.argv[1])\n"
                        "import pon_reference as ref\n"
                        "d = sys.argv[2]\n"
                        "x, red, pinv = (np.loadtxt(d + '/' + n + '.txt', ndmin=2) for n in ('x', 'red', 'pinv'))\n"
                        "for v in np.ravel(ref.tangent_normalize(x, red, pinv)): print(repr(float(v)))\n");
    int st = -1;
    std::string out = testutil::run(
        "/usr/bin/python3 " + dir.path + "/tn.py " + kReference.substr(0, kReference.rfind('/')) + " " + dir.path, &st);
    ASSERT_EQ(0, st) << "python3 with numpy is needed: " << out;
    std::istringstream in(out);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < S; ++j) {
            double want;
            ASSERT_TRUE(in >> want);
            EXPECT_NEAR(want, r->tangentNormalized->get(i, j), 1e-12 * std::max(1.0, std::fabs(want))) << i << " " << j;
        }
}

TEST(TangentNormalization, FloorAndZeroingBounds) {
    // One eigen-sample whose pseudo-inverse is all zero: the result is the
    // pre-tangent matrix.
    std::deque<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    for (int t = 0; t < 4; ++t) store.push_back({"c", (Locus)t, (Locus)(t + 1), '+', "t"});
    for (const auto& t : store) targets.push_back(&t);
    PanelOfNormals pon(4, 1, 1, 1, std::vector<double>(4, 0.0), {1.0}, std::vector<double>(4, 1.0),
                       std::vector<double>(4, 0.0), targets);
    // A cell of 2e-9 of the mean goes through the logarithm, a zero cell
    // takes the floor; the column's median centres both.
    TargetWeightMatrix x(4, 1);
    x.set(0, 0, 2e-9);
    x.set(1, 0, 0);
    x.set(2, 0, 2);
    x.set(3, 0, 2);
    x.targets = targets;
    std::unique_ptr<TangentNormalizationResult> r = tangentNormalize(&x, &pon);
    const double mean = (2e-9 + 0 + 2 + 2) / 4;
    const double l0 = std::log2(2e-9 / mean), floorV = -29.897352853986263, l2 = std::log2(2 / mean);
    ASSERT_GT(2e-9 / mean, 1e-9);
    const double med = (l0 + l2) * 0.5;  // sorted: floor, l0, l2, l2
    EXPECT_EQ(l0 - med, r->preTangent->get(0, 0));
    EXPECT_EQ(floorV - med, r->preTangent->get(1, 0));
    EXPECT_EQ(l2 - med, r->preTangent->get(2, 0));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->preTangent->get(i, 0), r->tangentNormalized->get(i, 0));
    EXPECT_EQ(0.0, r->betaHats->get(0, 0));
}

TEST(TangentNormalization, WriteWholeNames) {
    testutil::TempDir dir;
    std::deque<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    store.push_back({"chr1", 0, 100, '+', "a"});
    store.push_back({"chr2", 99, 300, '+', "b"});
    for (const auto& t : store) targets.push_back(&t);
    TangentNormalizationResult r;
    r.tangentNormalized.reset(new RowMajorMatrix(2, 2, {0.5, -1, 2.25, 0}));
    r.betaHats.reset(new RowMajorMatrix(1, 2, {1, 2}));
    r.counts.reset(new TargetWeightMatrix(2, 2));
    r.counts->targets = targets;
    r.counts->sampleNames = {"S1", "S2"};
    r.preTangent = r.counts->clone();
    r.targets = targets;
    r.sampleNames = r.counts->sampleNames;
    // A prefix of 300 characters: the outputs keep their whole names.
    const std::string deep = dir.path + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    testutil::run("mkdir -p " + deep);
    const std::string prefix = deep + "/" + std::string(300 - deep.size() - 1, 'p');
    ASSERT_EQ(300u, prefix.size());
    r.write(prefix);
    EXPECT_EQ("contig\tstart\tstop\tname\tS1\nchr1\t1\t100\ta\t0.5\t-1\nchr2\t100\t300\tb\t2.25\t0\n",
              testutil::readFile(prefix + ".tn.tsv"));
    EXPECT_FALSE(testutil::exists(prefix + ".betaHats.txt"));
    cnvDebugLevel = 1;
    r.write(prefix);
    cnvDebugLevel = 0;
    EXPECT_EQ("1\t2\n", testutil::readFile(prefix + ".betaHats.txt"));
    EXPECT_EQ("contig\tstart\tstop\tname\tS1\nchr1\t1\t100\ta\t0\t0\nchr2\t100\t300\tb\t0\t0\n",
              testutil::readFile(prefix + ".preTangent.txt"));
}

// The panel's own normals are normalised without copies: straight from the
// count rows in the panel's target order, or a row at a time for the
// variances alone. Both give the copying path's values bit for bit, also
// for a panel target the input lacks, an input row the panel lacks and
// rows in another order.
TEST(TangentNormalization, ValuesWithoutCopiesEqualTheFullResult) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    std::uniform_real_distribution<double> depth(0, 300);
    const int T = 60, S = 7;
    std::deque<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    for (int t = 0; t < T + 1; ++t)
        store.push_back({"c", (Locus)(t * 100), (Locus)(t * 100 + 50), '+', "t" + std::to_string(t)});
    for (int t = 0; t < T; ++t) targets.push_back(&store[t]);
    TargetWeightMatrix logs(T, 9);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < 9; ++j) logs.set(i, j, 0.3 * g(rng));
    logs.targets = targets;
    std::unique_ptr<PanelOfNormals> pon = logs.svd(4);
    // Rows in reverse order, without t7, with t60 the panel lacks; zero and
    // floored cells.
    std::vector<const IntervalList::Target*> rowsOf;
    for (int t = T; t >= 0; --t)
        if (t != 7) rowsOf.push_back(&store[t]);
    TargetWeightMatrix x((int)rowsOf.size(), S);
    for (int i = 0; i < x.nRows; ++i)
        for (int j = 0; j < S; ++j) x.set(i, j, i % 11 == 3 ? 0 : depth(rng));
    x.targets = rowsOf;
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g"};
    x.sampleNames.assign(names, names + S);

    std::unique_ptr<TargetWeightMatrix> aligned = x.clone();
    aligned->alignRows(targets);
    std::unique_ptr<TangentNormalizationResult> full = tangentNormalize(std::move(aligned), pon.get());
    std::unique_ptr<TangentNormalizationResult> values = tangentNormalizeValues(x, targets, pon.get());
    EXPECT_EQ(values->counts, nullptr);
    EXPECT_EQ(values->preTangent, nullptr);
    EXPECT_EQ(values->targets, targets);
    EXPECT_EQ(values->sampleNames, x.sampleNames);
    EXPECT_EQ(full->targets, targets);
    EXPECT_EQ(values->tangentNormalized->data, full->tangentNormalized->data);
    EXPECT_EQ(values->betaHats->data, full->betaHats->data);
    for (bool stdDev : {false, true})
        EXPECT_EQ(tangentNormalizedRowVariances(x, targets, pon.get(), stdDev),
                  full->tangentNormalized->rowVariances(stdDev))
            << stdDev;
    // The missing target is a zero row: the floor everywhere before centring.
    for (int j = 0; j < S; ++j) EXPECT_EQ(full->counts->get(7, j), 0.0);
}

}  // namespace tangentnormalizationresulttest
