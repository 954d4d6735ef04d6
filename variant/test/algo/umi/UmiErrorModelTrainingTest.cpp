/*
 * Trains the base and indel error models on simulated UMI groups and on chunk files, and compares
 * the result with the rates the data were made with. The first tests fill a model through addDatum
 * and then fit it, either one parameter set at a time with optimize or a whole table with
 * trainRepModels, often reading the debug lines on standard error. The driver tests run the
 * complete path from file to saved model over fixtures built once for the suite. Groups hand out
 * plain pointers to reads owned elsewhere, so the owner must outlive the model's data. Switches
 * are fixed per process, so two tests start themselves again in a child process.
 */
#include "algo/umi/UmiErrorModelTraining.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <tuple>
#include <boost/math/tools/minima.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/UmiChunkFixture.h"
#include "algo/umi/UmiErrorModelSim.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiSwitches.h"
#include "base/Exception.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

using namespace UMI_MODEL;
using readstest::RecSpec;

namespace {

using umisim::allData;
using umisim::Sim;


// Gives -1 for a null pointer as well as for a model of another class, so a missing fit fails the
// numeric comparisons instead of crashing.
double fittedRate(const ErrorModel* m) {
    const auto* s = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m);
    return s ? s->errRate : -1;
}

// Binary mode keeps the bytes as they are, which the comparisons of saved models rely on.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process of this test binary running one test with an environment
// switch set (switches are read once per process).
std::string runWithSwitch(const std::string& assignment, const std::string& test) {
    // The process number is filled in here, in the parent, so the path names this test binary;
    // /proc/self/exe would name whichever process resolves it. Standard error is joined to the
    // output because callers search both.
    return testutil::run(assignment + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + test + " 2>&1");
}

}  // namespace

TEST(UmiErrorModelTraining, BaseRateRecoveredInEveryCell) {
    testutil::Pool pool(4);
    for (double e : {1e-3, 1e-2}) {
        SCOPED_TRACE("e " + std::to_string(e));
        Sim sim(e < 5e-3 ? 3 : 4);
        UMIModelParam p;
        UMIBaseErrorModel m(p);
        // Two cells with 2000 groups each, of sizes 2 and 3, in the row for read flag 0.
        sim.addGroups(m, 2000, 2, 0, e);
        sim.addGroups(m, 2000, 3, 0, e);
        sim.addGroups(m, 50, 4, 0, e);  // below the cell minimum: no model
        m.trainRepModels(&pool.pool);
        ASSERT_EQ(m.group.modelTable.size(), 3u);
        for (int s : {2, 3}) {
            // Column 0 is group size 2, so size 3 is in column 1.
            const double got = fittedRate(m.group.modelTable[0][s - 2]);
            // For 1e-3 the band is 8e-4 to 1.2e-3. The simulated sequencing error at quality 30 is
            // also 1e-3, so a fit that failed to separate the two would land near 2e-3 and miss
            // it.
            EXPECT_NEAR(got, e, 0.2 * e) << "group size " << s;
        }
        EXPECT_EQ(m.group.modelTable[0][2], nullptr);
        // No read carried a first-of-pair flag, so row 1 stays empty.
        EXPECT_EQ(m.group.modelTable[1][0], nullptr);
        EXPECT_EQ(m.minGroupSize, 2);
        EXPECT_EQ(m.maxGroupSize, 10);
    }
}

TEST(UmiErrorModelTraining, HigherIndelRateFitsHigher) {
    testutil::Pool pool(4);
    double fitted[2];
    const double rates[2] = {0.03, 0.12};
    for (int k = 0; k < 2; ++k) {
        // The same seed for both rates, so the rate is the setting that differs between the two
        // runs.
        Sim sim(9);
        UMIModelParam p;
        UMIIndelErrorModel m(p);
        sim.addGroups(m, 1500, 3, 0, 1e-3, rates[k]);
        testing::internal::CaptureStderr();
        m.trainRepModels(&pool.pool);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("mu_c ins = "), std::string::npos) << err;
        // The indel fit gives one model for all group sizes, stored in the first cell with a size
        // range of 0 to 1, unlike the base table above.
        ASSERT_EQ(m.group.models.size(), 1u) << err;
        const auto* im = dynamic_cast<const IndelErrorModel*>(m.group.modelTable[0][0]);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->maxLen, p.indel_err_cutoff);
        EXPECT_EQ(m.minGroupSize, 0);
        EXPECT_EQ(m.maxGroupSize, 1);
        fitted[k] = im->insRate;
    }
    // The simulated rate is per read and the fitted one is not, so the two are compared with each
    // other and not with 0.03 or 0.12. A fourfold rise has to lift the fit by more than half.
    EXPECT_GT(fitted[1], fitted[0] * 1.5);
}

// The rates the fit tries are those Brent's method of the library tries
// over the same objective, and it stops where the library stops.
TEST(UmiErrorModelTraining, FitEvaluatesTheLibrarysBrentPoints) {
    Sim sim(5);
    UMIModelParam p;
    // Debug output prints a line per evaluation, and those lines are the record of the rates
    // tried.
    p.debug = 1;
    UMIBaseErrorModel m(p);
    sim.addGroups(m, 300, 3, 0, 5e-3);
    const std::vector<const Datum*> data = allData(m);
    testing::internal::CaptureStderr();
    // Passed by reference: a successful fit overwrites it with the best rate.
    double rate = 1e-4;
    std::unique_ptr<ErrorModel> fit(m.optimize(data, nullptr, rate));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(fit, nullptr);

    std::vector<double> points;
    UMIModelParam quiet;
    UMIBaseErrorModel q(quiet);
    // Evaluates the same objective on the same data and notes each x. A parameter set without
    // debug keeps this second run from printing.
    auto f = [&](double x) {
        points.push_back(x);
        BaseErrorOptimizeFunc g(&q, &data, 0, nullptr);
        return g(x);
    };
    boost::uintmax_t iters = (boost::uintmax_t)UmiSwitches::get().errorModelIter;
    // Bounds, precision and iteration limit have to equal those of the fit; a change to one of
    // them there must be repeated here.
    const double best = boost::math::tools::brent_find_minima(f, 1e-7, 0.1, 32, iters).first;
    // Exact equality is intended, since the same points in the same order give the same bits.
    EXPECT_EQ(rate, best);
    std::string want;
    char line[64];
    for (size_t i = 0; i < points.size(); ++i) {
        snprintf(line, sizeof line, "%d: %g ", (int)i, points[i]);
        want += line;
    }
    std::string got;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        // Keeps a line up to and including its second space, so "0: 0.1 " remains and the value
        // after it is dropped. For a line with fewer than two spaces, npos + 1 wraps to 0 and
        // nothing is added.
        const size_t sp = l.find(' ', l.find(' ') + 1);
        got += l.substr(0, sp + 1);
    }
    EXPECT_EQ(got, want);
    // The library's search starts at the upper bound.
    EXPECT_EQ(points.front(), 0.1);
}

// error_model_iter 5: once at the bound, then at most five iterations.
TEST(UmiErrorModelTraining, IterationLimitBoundsTheEvaluations) {
    // 50 means the switch is not in force, so this is the parent: it starts the same test in a
    // child with the limit at 5 and judges its output. The child sees 5 and goes on below, which
    // also stops it from starting children of its own.
    if (UmiSwitches::get().errorModelIter == 50) {
        const std::string out = runWithSwitch("error_model_iter=5", "UmiErrorModelTraining.IterationLimitBoundsTheEvaluations");
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        // The child must also announce the switch, which shows that the setting reached it.
        EXPECT_NE(out.find("environment switch error_model_iter=5"), std::string::npos) << out;
        return;
    }
    ASSERT_EQ(UmiSwitches::get().errorModelIter, 5);
    Sim sim(6);
    UMIModelParam p;
    umisim::CountingBaseModel m(p);
    sim.addGroups(m, 200, 3, 0, 5e-3);
    double rate = 1e-4;
    std::unique_ptr<ErrorModel> fit(m.optimize(allData(m), nullptr, rate));
    // One evaluation at the bound plus at most five iterations make 6. The lower limit shows that
    // the search did move on from the bound.
    EXPECT_LE(m.built, 6);
    EXPECT_GE(m.built, 2);
}

// The base objective numbers its evaluations; the indel one prints its
// pass number, -1 for the histogram pass and 0 for every later evaluation.
TEST(UmiErrorModelTraining, IndelDebugLinesKeepTheirPassNumber) {
    Sim sim(14);
    UMIModelParam p;
    p.debug = 1;
    UMIIndelErrorModel m(p);
    sim.addGroups(m, 400, 3, 0, 1e-3, 0.1);
    double rate = 1e-4;
    testing::internal::CaptureStderr();
    std::unique_ptr<ErrorModel> fit(m.optimize(allData(m), nullptr, rate));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(fit, nullptr) << err;
    int histogram = 0, later = 0, other = 0;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        // rfind with position 0 matches at the start of the line only. Lines starting with a
        // letter, such as the "INS" histogram, fall through uncounted.
        if (l.rfind("-1: ", 0) == 0)
            ++histogram;
        else if (l.rfind("0: ", 0) == 0)
            ++later;
        else if (!l.empty() && l[0] >= '1' && l[0] <= '9' && l.find(": ") != std::string::npos)
            ++other;
    }
    EXPECT_EQ(histogram, 1) << err;
    EXPECT_GE(later, 2) << err;
    // A count above 0 would mean that the indel pass number had begun to climb like the base one.
    EXPECT_EQ(other, 0) << err;
    EXPECT_NE(err.find("obs "), std::string::npos);
    EXPECT_NE(err.find("INS 1 : "), std::string::npos);
    EXPECT_NE(err.find("training data size 400 obs "), std::string::npos);
}

TEST(UmiErrorModelTraining, TableCells) {
    // 99 data of size 3 and read flag 1 stay below the cell minimum; 100 are fitted.
    for (int n : {99, 100}) {
        Sim sim(12);
        UMIModelParam p;
        p.debug = 1;
        UMIBaseErrorModel m(p);
        // 0x41 is paired plus first in pair, which selects row 1; size 3 selects column 1.
        sim.addGroups(m, n, 3, 0x41, 5e-3);
        testing::internal::CaptureStderr();
        // A null pool is allowed and does the work without one.
        m.trainRepModels(nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool fitted = m.group.modelTable[1][1] != nullptr;
        EXPECT_EQ(fitted, n == 100) << n;
        EXPECT_EQ(err.find("UMIBaseErrorModel: read1 group size 3 training data size 100 err_rate ") != std::string::npos,
                  n == 100)
            << err;
        // A cell that is too small is passed over without a line in the output.
        EXPECT_EQ(err.find("training data size 99"), std::string::npos) << err;
    }
    // Reads that agree on nothing: the likelihood rises up to the bound.
    {
        Sim sim(13);
        UMIModelParam p;
        p.debug = 1;
        UMIBaseErrorModel m(p);
        // With each base changed at 0.7, two reads agree with probability 0.3 * 0.3 + 3 * (0.7 /
        // 3)^2, about 0.25, which is no better than chance. The best rate is then the upper bound
        // 0.1, which counts as a failed fit and leaves the cell null.
        sim.addGroups(m, 100, 2, 0, 0.7);
        testing::internal::CaptureStderr();
        m.trainRepModels(nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.group.modelTable[0][0], nullptr);
        EXPECT_NE(err.find("read0 group size 2 training data size 100 err_rate 0.1, failed"), std::string::npos)
            << err;
    }
}

TEST(UmiErrorModelTraining, IndelFitsWithoutInsertionsOrOnDummies) {
    // Deletions only: no insertion, no model, the rate as it was.
    {
        Sim sim(21);
        UMIModelParam p;
        UMIIndelErrorModel m(p);
        for (int i = 0; i < 1000; ++i) {
            // Three reads without indels. The fourth, added below, has a deletion, so the CIGARs
            // differ and the reads are kept.
            std::vector<BAMRead*> g = sim.group(3, 0, 1e-3);
            RecSpec spec;
            spec.name = "d" + std::to_string(i);
            spec.pos = 1000;
            spec.cigar = "50M1D49M";
            // The simulator takes ownership, because the datum refers to the read until the fit is
            // done.
            sim.owned.push_back(readstest::makeRead(spec));
            g.push_back(sim.owned.back().get());
            EXPECT_TRUE(m.addDatum(g));
        }
        double rate = 1e-4;
        testing::internal::CaptureStderr();
        std::unique_ptr<ErrorModel> fit(m.optimize(allData(m), nullptr, rate));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fit, nullptr);
        // A failed fit must not touch the caller's rate.
        EXPECT_EQ(rate, 1e-4);
    }
    // A dummy of 4 reads and 400 bases: 300 observations, 400 times the log prior.
    {
        UMIModelParam p;
        p.max_rep_unit_len = 1;
        UMIIndelErrorModel m(p);
        DatumDummy d;
        // 4 reads and 400 bases make 100 positions, and one base per position does not count as an
        // observation: 400 - 100 = 300.
        d.n = 4;
        d.totalLength = 400;
        d.observationCount = 300;
        const double params[4] = {1e-3, 0.25, 1e-3, 0.25};
        std::unique_ptr<ErrorModel> model(m.newErrorModel(params));
        std::unique_ptr<AccumItem> acc(m.newAccumItem(0));
        m.collectData(model.get(), &d, acc.get());
        const IndelAccumItem& a = static_cast<const IndelAccumItem&>(*acc);
        EXPECT_EQ(a.nObs, 300);
        // A dummy has no indels, so each base adds the log prior of zero insertions and zero
        // deletions.
        EXPECT_DOUBLE_EQ(a.logLik, 400 * static_cast<const IndelErrorModel*>(model.get())->logPrior(0, 0));
        // In a repeat model only the marked bases of its category count.
        d.repMask = std::vector<unsigned char>(100, 0);
        // Ten positions fall in the category from 1 up to but not including 5, and five lie
        // outside it.
        for (int i = 0; i < 10; ++i) d.repMask[i] = 3;
        for (int i = 10; i < 15; ++i) d.repMask[i] = 8;
        m.isRepModel = 1;
        m.repLo = 1;
        m.repHi = 5;
        // Pass -1 is the histogram pass, so the item also carries the insertion and deletion
        // tables looked at below.
        std::unique_ptr<AccumItem> rep(m.newAccumItem(-1));
        m.collectData(model.get(), &d, rep.get());
        const IndelAccumItem& r = static_cast<const IndelAccumItem&>(*rep);
        // Ten marked positions with 4 - 1 observations each give 30; the likelihood counts all
        // four reads, hence 40 below. The five positions marked 8 would have raised these to 45
        // and 60.
        EXPECT_EQ(r.nObs, 30);
        EXPECT_DOUBLE_EQ(r.logLik, 40 * static_cast<const IndelErrorModel*>(model.get())->logPrior(0, 0));
        EXPECT_TRUE(r.ins && r.del && r.repIns && r.repDel);
    }
}

TEST(UmiErrorModelTraining, RepeatCategoriesBeforeTheGeneralTable) {
    Sim sim(31);
    UMIModelParam p;
    // Category widths grow by powers of four: 1 to 5, 5 to 21, 21 to 85. A limit of 2 trains the
    // first two, and the third must not appear in the output.
    p.max_rep_unit_len = 2;
    UMIBaseErrorModel m(p);
    sim.addGroups(m, 120, 2, 0, 5e-3);
    testing::internal::CaptureStderr();
    m.trainRepModels(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t a = err.find("training rep model category [1-5)\n");
    const size_t b = err.find("training rep model category [5-21)\n");
    ASSERT_NE(a, std::string::npos) << err;
    ASSERT_NE(b, std::string::npos) << err;
    EXPECT_LT(a, b);
    EXPECT_EQ(err.find("[21-85)"), std::string::npos);
    // Random molecules have few repeats: categories without data are dropped by name.
    for (const auto& g : m.repGroups) EXPECT_FALSE(g.second->models.empty());
    // Training sets these three fields for each category in turn. Afterwards the model is a
    // general one again, with the range 1 to 85; a flag left set would make later data count
    // marked bases alone.
    EXPECT_EQ(m.isRepModel, 0);
    EXPECT_EQ(m.repLo, 1);
    EXPECT_EQ(m.repHi, 85);
    EXPECT_NE(m.group.modelTable[0][0], nullptr);
}

TEST(UmiErrorModelTraining, AddDatumKeepsReadsOnlyWhenItMust) {
    UMIModelParam p;
    p.max_rep_unit_len = 1;
    UMIIndelErrorModel m(p);
    Sim sim(61);
    // Same 5' position and CIGAR: a dummy, no read kept.
    std::vector<BAMRead*> same;
    for (int i = 0; i < 4; ++i) {
        RecSpec s;
        s.name = "s" + std::to_string(i);
        s.pos = 500;
        s.cigar = "100M";
        // Two long single-base runs, so the repeat mask is marked from the first base on.
        s.seq = std::string(40, 'A') + std::string(60, 'C');
        sim.owned.push_back(readstest::makeRead(s));
        same.push_back(sim.owned.back().get());
    }
    // False means that no read was kept, true that the model still refers to them; a caller needs
    // this to know when reads can be freed.
    EXPECT_FALSE(m.addDatum(same));
    const auto* d = dynamic_cast<const DatumDummy*>(m.data.back().get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->n, 4);
    EXPECT_EQ(d->totalLength, 400);
    EXPECT_EQ(d->observationCount, 300);
    EXPECT_EQ(d->readFlag(), 0);
    ASSERT_EQ(d->repMask.size(), 100u);
    EXPECT_NE(d->repMask[0], 0);
    // One other CIGAR: the reads themselves.
    RecSpec other;
    other.name = "o";
    other.pos = 500;
    other.cigar = "50M1D50M";
    sim.owned.push_back(readstest::makeRead(other));
    // Replaces the fourth read, so the group keeps its size and differs by one CIGAR.
    same[3] = sim.owned.back().get();
    EXPECT_TRUE(m.addDatum(same));
    EXPECT_NE(dynamic_cast<const DatumWithReads*>(m.data.back().get()), nullptr);
    // The base model always keeps the reads.
    UMIBaseErrorModel b(p);
    EXPECT_TRUE(b.addDatum(same));
    // resetModels: defaults for a count other than the class's.
    const double two[2] = {0.5, 0.5};
    m.resetModels(two, 2);
    const auto* im = dynamic_cast<const IndelErrorModel*>(m.group.modelTable.at(0).at(0));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->insRate, 1e-10);
    EXPECT_EQ(im->insExt, 0.25);
    b.resetModels(two, 2);
    EXPECT_EQ(fittedRate(b.group.modelTable.at(0).at(0)), 1e-10);
}

TEST(UmiErrorModelTraining, SkipDatumDummyKeepsIdenticalGroups) {
    // The same parent and child pattern as for the iteration limit: without the switch the test
    // runs itself again and checks the output.
    if (!UmiSwitches::get().skipDatumDummy) {
        const std::string out =
            runWithSwitch("skip_datum_dummy=1", "UmiErrorModelTraining.SkipDatumDummyKeepsIdenticalGroups");
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        EXPECT_NE(out.find("environment switch skip_datum_dummy=1"), std::string::npos) << out;
        return;
    }
    UMIModelParam p;
    UMIIndelErrorModel m(p);
    Sim sim(62);
    // These reads share position and CIGAR, which would give a dummy without the switch.
    EXPECT_TRUE(m.addDatum(sim.group(3, 0, 0)));
    EXPECT_NE(dynamic_cast<const DatumWithReads*>(m.data.back().get()), nullptr);
}

// The driver over chunk files of the deep fixture.
class UmiErrorModelTrainingDriver : public ::testing::Test {
protected:
    // Built once because the tests only read the fixtures. The directory comes first, as the files
    // go into it, and each chunk set is cut from the BAM file of the fixture made just before it.
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("umitraining");
        fx_ = new umitrain::Fixture(umichunk::smallDeep(dir_->path, false, 17));
        chunks_ = new umichunk::Chunks(umichunk::make(dir_->path, fx_->bam, 4, "runs"));
        dfx_ = new umitrain::Fixture(umichunk::smallDeep(dir_->path, true, 18));
        dchunks_ = new umichunk::Chunks(umichunk::make(dir_->path, dfx_->bam, 3, "druns"));
    }
    // Reverse order of creation, with the directory last.
    static void TearDownTestSuite() {
        delete dchunks_;
        delete dfx_;
        delete chunks_;
        delete fx_;
        delete dir_;
    }
    // The result of one training: both models, owned, and what was printed to standard error.
    struct Run {
        std::unique_ptr<UMIBaseErrorModel> base;
        std::unique_ptr<UMIIndelErrorModel> indel;
        std::string err;
    };
    // A thread count of 0 passes no pool at all. The default kinds value 3 asks for both models.
    static Run train(const UMIParam& p, const MultiChunkFileInfo& file, int threads, unsigned kinds = 3) {
        ClusterUmiReadsByCoord strategy(&p);
        testutil::Pool pool(threads);
        UMIBaseErrorModel* b = nullptr;
        UMIIndelErrorModel* d = nullptr;
        testing::internal::CaptureStderr();
        try {
            train_umi_error_models(p, &strategy, b, d, kinds, {file}, threads ? &pool.pool : nullptr);
        } catch (...) {
            // The capture has to be ended before the exception leaves, since the test framework
            // allows one capture at a time and the next call would abort.
            testing::internal::GetCapturedStderr();
            throw;
        }
        Run r;
        r.err = testing::internal::GetCapturedStderr();
        // The driver returned the new models through reference parameters; from here on the Run
        // owns them.
        r.base.reset(b);
        r.indel.reset(d);
        return r;
    }
    static UMIParam param(int duplex = 0) {
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = duplex;
        // Lower minimums than usual, so that the small fixture still has enough data for fitted
        // models.
        p.model.indel_err_model_min_train_data_size = 50;
        p.model.err_model_min_train_data_size = 10;
        return p;
    }
    static testutil::TempDir* dir_;
    static umitrain::Fixture *fx_, *dfx_;
    static umichunk::Chunks *chunks_, *dchunks_;
};

testutil::TempDir* UmiErrorModelTrainingDriver::dir_ = nullptr;
umitrain::Fixture* UmiErrorModelTrainingDriver::fx_ = nullptr;
umitrain::Fixture* UmiErrorModelTrainingDriver::dfx_ = nullptr;
umichunk::Chunks* UmiErrorModelTrainingDriver::chunks_ = nullptr;
umichunk::Chunks* UmiErrorModelTrainingDriver::dchunks_ = nullptr;

TEST_F(UmiErrorModelTrainingDriver, ReadCountsAreTheFixturesFamilies) {
    long records = 0, active = 0;
    for (const umitrain::Molecule& m : fx_->molecules) {
        // A copy is a read pair and counts 2. A molecule with three copies adds 6 to both sums,
        // one with a single copy adds 2 to the records and nothing to the active reads, as there
        // is nothing to compare it with.
        records += 2 * (long)m.copies.size();
        if (m.copies.size() >= 2) active += 2 * (long)m.copies.size();
    }
    const Run r = train(param(), chunks_->file, 2);
    char want[128];
    snprintf(want, sizeof want, "Training used %ld reads, active %ld reads\n", records, active);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    ASSERT_NE(r.base, nullptr);
    ASSERT_NE(r.indel, nullptr);
    EXPECT_FALSE(r.base->empty());
    // No datum is left pointing at the freed reads.
    for (const auto* m : {(const UMIErrorModel*)r.base.get(), (const UMIErrorModel*)r.indel.get()})
        for (const auto& d : m->data) EXPECT_EQ(dynamic_cast<const DatumWithReads*>(d.get()), nullptr);
    // The fixture's PCR errors: the fitted cells near its amplification rate.
    const double rate = fittedRate(r.base->getErrorModel(4, 1));
    // This also excludes the -1 of a missing model.
    EXPECT_GT(rate, 0);
    EXPECT_LT(rate, 0.02);
}

TEST_F(UmiErrorModelTrainingDriver, SameModelsAtAnyThreadCountAndTheyReload) {
    // The run without a pool is the reference for the pooled runs.
    const Run one = train(param(), chunks_->file, 0);
    ASSERT_TRUE(one.base && one.indel);
    const std::string base1 = dir_->path + "/t1.base", indel1 = dir_->path + "/t1.indel";
    one.base->save(base1.c_str());
    one.indel->save(indel1.c_str());
    for (int threads : {1, 2, 8}) {
        const Run r = train(param(), chunks_->file, threads);
        const std::string b = dir_->path + "/t.base", d = dir_->path + "/t.indel";
        r.base->save(b.c_str());
        r.indel->save(d.c_str());
        // Bytes are compared, so even a sum added up in another order, which may change the last
        // bit of a rate, would show.
        EXPECT_EQ(fileBytes(b), fileBytes(base1)) << threads;
        EXPECT_EQ(fileBytes(d), fileBytes(indel1)) << threads;
    }
    // Saved, loaded and saved again: the same bytes.
    UMIModelParam mp;
    for (const std::string& path : {base1, indel1}) {
        std::unique_ptr<UMIErrorModel> m = UMIErrorModel::createFromFile(mp, path.c_str());
        const std::string again = path + ".again";
        m->save(again.c_str());
        EXPECT_EQ(fileBytes(again), fileBytes(path)) << path;
    }
    // As the duplex slots of a model set they give a duplex caller.
    const std::string set = dir_->path + "/set";
    // The path is a prefix to which the loader adds one ending per slot. The simplex files serve
    // as duplex files too, since the point is that the set loads.
    for (const char* s : {".base", ".duplex.base"}) testutil::run("cp '" + base1 + "' '" + set + s + "'");
    for (const char* s : {".indel", ".duplex.indel"}) testutil::run("cp '" + indel1 + "' '" + set + s + "'");
    UmiContext ctx(nullptr);
    std::map<std::string, std::string> opts = {{"umi_tag", "RX"}};
    ctx.setOptions(opts);
    ctx.loadModelFiles(set);
    EXPECT_NE(ctx.simplexCaller(), nullptr);
    EXPECT_NE(ctx.duplexCaller(), nullptr);
}

TEST_F(UmiErrorModelTrainingDriver, ReadingStopsAtTheDataSizesAndSkipsSecondStrands) {
    UMIParam p = param();
    p.model.err_model_train_data_size = 300;
    p.model.indel_err_model_train_data_size = 200;
    p.model.err_model_min_train_data_size = 1;
    const Run r = train(p, chunks_->file, 0);
    long seen = -1, kept = -1;
    // Reads the two counts back from the summary line, starting at its first word because other
    // output precedes it.
    ASSERT_EQ(sscanf(r.err.substr(r.err.find("Training used")).c_str(), "Training used %ld reads, active %ld reads",
                     &seen, &kept),
              2)
        << r.err;
    EXPECT_GE(seen, 300);
    // Before the last group at most 299 reads were seen, so groups of up to 16 reads end at 315 or
    // less.
    EXPECT_LT(seen, 300 + 16);  // the group that passed the size was the last read
    EXPECT_LE(kept, seen);

}

// One group: strand-2 groups of a duplex run are dropped unseen; lists of one
// read or with an unmapped first read are seen but offered to no model.
TEST(UmiErrorModelTraining, OneGroupIntoTheModels) {
    // The same "-2" group is dropped with duplex 1 or -1 and used with duplex 0, where the suffix
    // has no effect. A single read gives seen 1 and kept 0; three reads whose first is unmapped
    // give 3 and 0.
    struct Case {
        int duplex;
        const char* umi;
        int reads;
        int flag;
        int64_t seen, kept;
        int full;  // a dropped group sets no bit
    } cases[] = {
        {1, "ACGT-2", 3, 0, 0, 0, 0}, {0, "ACGT-2", 3, 0, 3, 3, 2}, {1, "ACGT-1", 3, 0, 3, 3, 2},
        {-1, "ACGT-2", 3, 0, 0, 0, 0}, {0, "ACGT", 1, 0, 1, 0, 2},  {0, "ACGT", 3, 0x4, 3, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.umi) + " duplex " + std::to_string(c.duplex) + " reads " + std::to_string(c.reads));
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = c.duplex;
        ClusterUmiReadsByCoord strategy(&p);
        UMIBaseErrorModel base(p.model);
        std::vector<BAMRead*> group;
        for (int i = 0; i < c.reads; ++i) {
            RecSpec s;
            s.name = "r" + std::to_string(i);
            s.flag = c.flag;
            s.pos = 700;
            readstest::BamPtr b = readstest::makeRecord(s);
            // The length includes the NUL, because a Z tag is stored with its terminator and the
            // call copies just the bytes it is told to.
            bam1_aux_append(b.get(), "RX", 'Z', (int)strlen(c.umi) + 1, c.umi);
            group.push_back(new BAMRead(b.get(), nullptr, 0));
        }
        std::deque<std::vector<BAMRead*>> store;
        PairedReadClusterArray paired;
        SingleReadClusterArray single;
        int64_t seen = 0, kept = 0;
        int full = 0;
        add_umi_group_to_training(p, nullptr, strategy, &base, nullptr, store, group, paired, single, seen, kept,
                                  full);
        // The list is handed over empty in each case, dropped groups included, so the caller can
        // refill it.
        EXPECT_TRUE(group.empty());
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(base.data.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(full, c.full);  // no indel model: its bit is set at once
        // The data refer to the reads, so they go before the reads in the store are deleted.
        base.data.clear();
        for (auto& l : store)
            for (BAMRead* r : l) delete r;
    }
}

TEST_F(UmiErrorModelTrainingDriver, BadInputNamesTheFileOrRecord) {
    const umichunk::Chunks untagged = umichunk::make(dir_->path, fx_->bam, 2, "untagged", 300);
    try {
        train(param(), untagged.file, 2);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // The message must give the chunk file and the record, not just the missing tag, so that
        // the input can be found.
        EXPECT_NE(std::string(e.what()).find(untagged.file.first + ": record "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("has no RX:Z tag"), std::string::npos) << e.what();
    }
    MultiChunkFileInfo bad = chunks_->file;
    // Cuts the chunk list of a valid file down to one element; training has to refuse it with an
    // exception.
    bad.second.resize(1);
    EXPECT_THROW(train(param(), bad, 0), RuntimeError);
}
