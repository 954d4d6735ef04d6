// The panel of normals: decomposition into a panel, the HDF5 file against
// h5dump and h5py (save, reload, damaged files) and the text dump.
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
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A panel built the way the stage builds one, from a random log matrix of
// 7 targets (on two contigs) and 4 samples.
class PanelFile : public ::testing::Test {
protected:
    // Runs before each test, so every test has its own directory, matrices and freshly saved file.
    // The full matrix fnt has 7 targets and 4 samples; log lacks target T0 and sample B. These
    // unequal sizes make a mix-up of the two target lists, the two sample lists or the two matrix
    // axes show up as a wrong shape or name.
    void SetUp() override {
        std::mt19937 rng(3);
        std::normal_distribution<double> g(0, 1);
        const char* contigs[] = {"chr1", "chr2"};
        for (int t = 0; t < 7; ++t)
            targets.push_back(
                {contigs[t / 4], (Locus)(t * 1000), (Locus)(t * 1000 + 200), '+', "T" + std::to_string(t)});
        targets[0].start = 0;  // stored as "1"
        // Pointers are taken only once targets is complete. The matrices and the panel refer to
        // these same objects, so targets must not be changed in length afterwards.
        for (const IntervalList::Target& t : targets) list.push_back(&t);
        fnt.reset(new TargetWeightMatrix(7, 4));
        log.reset(new TargetWeightMatrix(6, 3));
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 4; ++j) fnt->set(i, j, 1 + 0.1 * g(rng));
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 3; ++j) log->set(i, j, g(rng));
        fnt->targets = list;
        fnt->sampleNames = {"A", "B", "C", "D"};
        // Row i of log belongs to target i + 1 of the raw list, because T0 is left out.
        log->targets.assign(list.begin() + 1, list.end());
        log->sampleNames = {"A", "C", "D"};
        panel = log->svd(2);
        // The decomposition fills in the matrices and singular values; the rest is set here before
        // saving. The panel only borrows log and fnt, whose ownership stays with the fixture.
        panel->logNormals = log.get();
        panel->fntControlMatrix = fnt.get();
        // One factor for each of the 7 raw targets, but one variance for each of the 6 panel
        // targets.
        panel->targetFactors = {1, 2, 3, 4, 5, 6, 7};
        panel->targetVariances = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        panel->rawTargets = list;
        path = dir.path + "/pon.h5";
        panel->save(path.c_str());
    }

    // Runs a python3 snippet with h5py and numpy on the file; fails the test
    // when it does.
    std::string py(const std::string& code) {
        // The snippet finds the path of the file in p. Because the error stream is merged into the
        // output, a Python traceback appears in the failure message.
        testutil::writeFile(dir.path + "/s.py", "import sys, h5py, numpy as np\np = sys.argv[1]\n" + code);
        int st = -1;
        std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/s.py " + path + " 2>&1", &st);
        // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that
        // returns a value.
        EXPECT_EQ(0, st) << "python3 with h5py is needed: " << out;
        return out;
    }

    testutil::TempDir dir;
    // Members are destroyed in reverse order, so the panel goes before the matrices it borrows,
    // and those before the targets they point to.
    std::deque<IntervalList::Target> targets;
    std::vector<const IntervalList::Target*> list;
    std::unique_ptr<TargetWeightMatrix> fnt, log;
    std::unique_ptr<PanelOfNormals> panel;
    // The file that py() works on. DamagedFiles points it at a damaged copy.
    std::string path;
};

}  // namespace

TEST_F(PanelFile, BuiltPanel) {
    EXPECT_FALSE(panel->ownsData);
    EXPECT_EQ(6.0, panel->version);
    EXPECT_EQ(6, panel->numTargets);
    EXPECT_EQ(3, panel->numSamples);
    // A 6 x 3 matrix has three singular values. All are kept, although the panel is reduced to two
    // eigensamples.
    EXPECT_EQ(3, panel->numSingularValues);
    EXPECT_EQ(2, panel->numEigenSamples);
    EXPECT_EQ(3, panel->logNormalsPinv->nRows);
    EXPECT_EQ(6, panel->logNormalsPinv->nCols);
    EXPECT_EQ(6, panel->reducedPon->nRows);
    EXPECT_EQ(2, panel->reducedPon->nCols);
    EXPECT_EQ(2, panel->reducedPonPinv->nRows);
    // pinv(reduced) x reduced is the 2 x 2 identity (full column rank).
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            double s = 0;
            for (int t = 0; t < 6; ++t) s += panel->reducedPonPinv->get(r, t) * panel->reducedPon->get(t, c);
            // The comparison r == c converts to 1 on the diagonal and 0 elsewhere, which is the
            // identity matrix.
            EXPECT_NEAR(r == c, s, 1e-12);
        }
    // A matrix of zeros has no panel.
    TargetWeightMatrix zeros(6, 3);
    // Caught by hand instead of with EXPECT_THROW because the message is checked as well.
    try {
        zeros.svd(-1);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(has(e.what(), "CNV: The largest singular value of the log-normal matrix is 0, not above 1e-9"))
            << e.what();
    }
}

TEST_F(PanelFile, AgainstH5dump) {
    std::string header = testutil::peer("h5dump -H " + path);
    EXPECT_FALSE(has(header, "ATTRIBUTE")) << header;
    // Expected type and shape of each dataset. Interval lists are flattened to three strings per
    // target, so 7 targets give 21 and 6 give 18. Matrices with targets as rows are stored
    // transposed, for example the 7 x 4 fnt as 4 x 7, while the pseudoinverses already have
    // targets as columns and keep their shape.
    struct {
        const char* dataset;
        const char* type;
        const char* space;
    } table[] = {
        {"/version/values", "H5T_IEEE_F64LE", "( 1 ) / ( 1 )"},
        {"/targets/block0_values", "H5T_VARIABLE", "( 21 ) / ( 21 )"},
        {"/num_target_cols/values", "H5T_IEEE_F64LE", "( 1 ) / ( 1 )"},
        {"/raw_targets/block0_values", "H5T_VARIABLE", "( 21 ) / ( 21 )"},
        {"/log_normals_targets/block0_values", "H5T_VARIABLE", "( 18 ) / ( 18 )"},
        {"/target_factors/values", "H5T_IEEE_F64LE", "( 7 ) / ( 7 )"},
        {"/target_variances/block0_values", "H5T_IEEE_F64LE", "( 6 ) / ( 6 )"},
        {"/fnt_control_matrix/block0_values", "H5T_IEEE_F64LE", "( 4, 7 ) / ( 4, 7 )"},
        {"/log_normals/block0_values", "H5T_IEEE_F64LE", "( 3, 6 ) / ( 3, 6 )"},
        {"/log_normals_pinv/block0_values", "H5T_IEEE_F64LE", "( 3, 6 ) / ( 3, 6 )"},
        {"/reduced_pon/block0_values", "H5T_IEEE_F64LE", "( 2, 6 ) / ( 2, 6 )"},
        {"/reduced_pon_pinv/block0_values", "H5T_IEEE_F64LE", "( 2, 6 ) / ( 2, 6 )"},
        {"/target_factors/index", "H5T_VARIABLE", "( 7 ) / ( 7 )"},
        {"/raw_targets/index", "H5T_VARIABLE", "( 7 ) / ( 7 )"},
        {"/reduced_pon/axis1", "H5T_VARIABLE", "( 6 ) / ( 6 )"},
        {"/fnt_control_matrix/axis0", "H5T_VARIABLE", "( 4 ) / ( 4 )"},
        {"/log_normals/block0_items", "H5T_VARIABLE", "( 3 ) / ( 3 )"},
        {"/log_normals_singular_values/block0_values", "H5T_IEEE_F64LE", "( 3 ) / ( 3 )"},
    };
    // The count equals the number of table rows, so together with the loop below it shows that the
    // file holds these datasets and no others.
    std::string all = testutil::peer("h5dump -H " + path + " | grep -c DATASET");
    EXPECT_EQ("18\n", all);
    for (const auto& t : table) {
        std::string one = testutil::peer(std::string("h5dump -H -d ") + t.dataset + " " + path);
        EXPECT_TRUE(has(one, t.type)) << one;
        // h5dump prints the current size and then the maximum. Both being equal means the dataset
        // has a fixed size.
        EXPECT_TRUE(has(one, std::string("DATASPACE  SIMPLE { ") + t.space + " }")) << one;
    }
    EXPECT_TRUE(has(testutil::peer("h5dump -d /version/values " + path), "(0): 6\n"));
    // Every value as h5py reads it, in the file's orientation.
    std::ostringstream want;
    want.precision(17);
    // Writes one line per dataset; the order of the calls below must follow the order in which the
    // script prints.
    auto row = [&](const std::vector<double>& v) {
        for (double x : v) want << x << ' ';
        want << '\n';
    };
    // Reading a matrix column by column gives the row order of its transpose. For fnt this puts
    // the seven values of sample A first, as in the stored 4 x 7 dataset.
    auto stored = [&](const Matrix* m, bool transposed) {
        std::vector<double> v = transposed ? m->toColumnMajorArray() : m->toRowMajorArray();
        row(v);
    };
    // The version and the number of columns per target share a line, as the script prints both
    // with one call.
    row({6.0, 3.0});
    row(panel->targetFactors);
    row(panel->targetVariances);
    stored(fnt.get(), true);
    stored(log.get(), true);
    stored(panel->logNormalsPinv.get(), false);
    stored(panel->reducedPon.get(), true);
    stored(panel->reducedPonPinv.get(), false);
    row(panel->singularValues);
    std::string got =
        py("f = h5py.File(p, 'r')\n"
           "num = lambda n: ' '.join(repr(float(v)) for v in np.ravel(f[n][()])) + ' '\n"
           "print(num('version/values'), num('num_target_cols/values'), sep='')\n"
           "for n in ['target_factors/values', 'target_variances/block0_values', 'fnt_control_matrix/block0_values',\n"
           "          'log_normals/block0_values', 'log_normals_pinv/block0_values', 'reduced_pon/block0_values',\n"
           "          'reduced_pon_pinv/block0_values', 'log_normals_singular_values/block0_values']: print(num(n))\n"
           "for n in ['targets/block0_values', 'raw_targets/index', 'reduced_pon/axis1', "
           "'log_normals_targets/block0_values',\n"
           "          'fnt_control_matrix/axis0', 'log_normals/block0_items']:\n"
           "    print(','.join(s.decode() for s in f[n][()]))\n");
    std::vector<std::string> lines = testutil::lines(got), wantLines = testutil::lines(want.str());
    // Nine lines of numbers and six of names. This check is fatal because the lines are indexed up
    // to 14 below.
    ASSERT_EQ(15u, lines.size()) << got;
    for (size_t i = 0; i < wantLines.size(); ++i) {
        std::istringstream a(lines[i]), b(wantLines[i]);
        double x, y;
        int n = 0;
        while (b >> y) {
            ASSERT_TRUE(a >> x) << "line " << i;
            // Exact equality holds because both the 17 digits here and Python's repr restore the
            // same double.
            EXPECT_EQ(y, x) << "line " << i << " value " << n++;
        }
    }
    // Starts are 0-based in memory and 1-based in the file, while ends are unchanged: 1000 to 1200
    // becomes 1001,1200.
    EXPECT_EQ("chr1,1,200,chr1,1001,1200,chr1,2001,2200,chr1,3001,3200,chr2,4001,4200,chr2,5001,5200,chr2,6001,6200",
              lines[9]);
    EXPECT_EQ("T0,T1,T2,T3,T4,T5,T6", lines[10]);
    // The row names of the reduced panel follow the panel targets, so T0 is absent.
    EXPECT_EQ("T1,T2,T3,T4,T5,T6", lines[11]);
    EXPECT_EQ("A,B,C,D", lines[13]);
    EXPECT_EQ("A,C,D", lines[14]);
}

namespace {

// The raw targets first, the rest on a thread of its own; finish() joins.
std::unique_ptr<PanelOfNormals> loadInBackground(const std::string& path) {
    PanelOfNormals::Loading loading(path.c_str());
    // The raw targets are complete as soon as the object is constructed, so a caller can use them
    // before start() and while the rest is being read.
    EXPECT_EQ(7u, loading.panel().rawTargets.size());
    loading.start();
    return loading.finish();
}

}  // namespace

TEST_F(PanelFile, ReloadEqualsSave) {
    // Declared outside the loop because the dump further down uses the panel from the last round,
    // the one loaded in the background.
    std::unique_ptr<PanelOfNormals> back;
    for (bool inBackground : {false, true}) {
        SCOPED_TRACE(inBackground ? "loaded in the background" : "loaded at once");
        back = inBackground ? loadInBackground(path) : PanelOfNormals::load(path.c_str());
        // Unlike the built panel, a loaded one owns its matrices and targets, as nobody else holds
        // them.
        EXPECT_TRUE(back->ownsData);
        EXPECT_EQ(6.0, back->version);
        EXPECT_EQ(panel->numTargets, back->numTargets);
        EXPECT_EQ(panel->numSamples, back->numSamples);
        EXPECT_EQ(panel->numEigenSamples, back->numEigenSamples);
        EXPECT_EQ(panel->numSingularValues, back->numSingularValues);
        EXPECT_EQ(panel->singularValues, back->singularValues);
        EXPECT_EQ(panel->targetFactors, back->targetFactors);
        EXPECT_EQ(panel->targetVariances, back->targetVariances);
        // Compares the fields and not the pointers, since the loaded panel has target objects of
        // its own.
        auto sameTargets = [](const std::vector<const IntervalList::Target*>& a,
                              const std::vector<const IntervalList::Target*>& b) {
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_STREQ(a[i]->contig, b[i]->contig);
                EXPECT_EQ(a[i]->start, b[i]->start);
                EXPECT_EQ(a[i]->end, b[i]->end);
                EXPECT_EQ(a[i]->name, b[i]->name);
            }
        };
        sameTargets(panel->rawTargets, back->rawTargets);
        sameTargets(fnt->targets, back->fntControlMatrix->targets);
        sameTargets(log->targets, back->logNormals->targets);
        // The file holds "1" for this start, and loading must turn it back into 0.
        EXPECT_EQ(0u, back->rawTargets[0]->start);
        auto sameMatrix = [](const Matrix* a, const Matrix* b) {
            ASSERT_EQ(a->nRows, b->nRows);
            ASSERT_EQ(a->nCols, b->nCols);
            EXPECT_EQ(a->toRowMajorArray(), b->toRowMajorArray());
        };
        // The matrices that were stored transposed must come back with targets as rows.
        sameMatrix(fnt.get(), back->fntControlMatrix);
        sameMatrix(log.get(), back->logNormals);
        sameMatrix(panel->logNormalsPinv.get(), back->logNormalsPinv.get());
        sameMatrix(panel->reducedPon.get(), back->reducedPon.get());
        sameMatrix(panel->reducedPonPinv.get(), back->reducedPonPinv.get());
        ASSERT_EQ(3u, back->logNormals->sampleNames.size());
        // Index 1 is C and not B, so the names come from the log matrix's own sample list.
        EXPECT_STREQ("C", back->logNormals->sampleNames[1]);
        // Both kinds of medians of the full matrix are already valid after loading, without a call
        // to calcMedians.
        EXPECT_TRUE(back->fntControlMatrix->rowMediansValid && back->fntControlMatrix->columnMediansValid);
    }

    // The dump: nine files, the values to the six digits of "%g".
    back->dump(dir.path + "/d");
    // The argument of dump is a prefix to which each file name is appended. This file has one line
    // per singular value.
    EXPECT_EQ(3u, testutil::lines(testutil::readFile(dir.path + "/d_singular.txt")).size());
    // The text dump uses the 1-based start too, so T0 begins at 1.
    EXPECT_EQ("chr1\t1\t200\tT0", testutil::lines(testutil::readFile(dir.path + "/d_rawTargetList.txt"))[0]);
    // One line for each of the 6 panel targets, so this matrix is written with targets as rows.
    EXPECT_EQ(6u, testutil::lines(testutil::readFile(dir.path + "/d_reduced_counts.txt")).size());
    std::string inv = testutil::lines(testutil::readFile(dir.path + "/d_inverse.txt"))[0];
    std::istringstream in(inv);
    for (int t = 0; t < 6; ++t) {
        double v;
        ASSERT_TRUE(in >> v);
        // Six significant digits leave a relative error of at most 5e-6, which 1e-5 covers; the
        // small constant allows for values at or near zero.
        EXPECT_NEAR(back->logNormalsPinv->get(0, t), v, 1e-5 * std::fabs(v) + 1e-12);
    }

    // Saving over the file replaces it.
    panel->targetFactors.assign(7, 9.0);
    panel->save(path.c_str());
    EXPECT_EQ(std::vector<double>(7, 9.0), PanelOfNormals::load(path.c_str())->targetFactors);
    try {
        panel->save((dir.path + "/no/such/dir/pon.h5").c_str());
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_TRUE(
            has(e.what(), "CNV: Failed to open file " + dir.path + "/no/such/dir/pon.h5: No such file or directory"))
            << e.what();
    }
}

// Files made with h5py from a good one: a missing optional dataset loads,
// every defect that would be read out of bounds, divide by zero or wrap a
// position is refused naming the file and the dataset.
TEST_F(PanelFile, DamagedFiles) {
    // Each row is one edit applied to a fresh copy of the good file. A null message means that the
    // edited file must still load.
    struct {
        const char* name;
        const char* edit;  // python on the open file f
        const char* message;
    } table[] = {
        {"no singular values", "del f['log_normals_singular_values']", nullptr},
        {"no version", "del f['version']", "dataset /version/values is missing or empty"},
        {"empty version", "del f['version/values']; f.create_dataset('version/values', shape=(0,), dtype='f8')",
         "dataset /version/values is missing or empty"},
        {"short names", "n = f['reduced_pon/axis1'][()][:-1]; del f['reduced_pon/axis1']; f['reduced_pon/axis1'] = n",
         "dataset /reduced_pon/axis1 holds 5 names for the 6 targets of /log_normals_targets/block0_values"},
        {"matrix of rank 1",
         "v = f['log_normals_pinv/block0_values'][()].ravel(); del f['log_normals_pinv/block0_values']; "
         "f['log_normals_pinv/block0_values'] = v",
         "dataset /log_normals_pinv/block0_values is not a matrix (rank 1)"},
        {"matrix against its lists",
         "v = f['log_normals/block0_values'][()][:2]; del f['log_normals/block0_values']; "
         "f['log_normals/block0_values'] = v",
         "dataset /log_normals/block0_values has shape [2][6] where /log_normals/block0_items and its target list give "
         "[3][6]"},
        {"reduced panel against the targets",
         "v = f['reduced_pon_pinv/block0_values'][()][:, :5]; del f['reduced_pon_pinv/block0_values']; "
         "f['reduced_pon_pinv/block0_values'] = v",
         "dataset /reduced_pon_pinv/block0_values has shape [2][5]"},
        {"zero factor", "f['target_factors/values'][3] = 0",
         "dataset /target_factors/values has no usable factor for panel target T3"},
        {"fewer factors",
         "v = f['target_factors/values'][()][:6]; del f['target_factors/values']; f['target_factors/values'] = v",
         "dataset /target_factors/values holds 6 factors for 7 targets"},
        {"start 0",
         "v = f['raw_targets/block0_values'][()]; v[1] = b'0'; del f['raw_targets/block0_values']; "
         "f.create_dataset('raw_targets/block0_values', data=v, dtype=h5py.string_dtype('ascii'))",
         "dataset /raw_targets/block0_values has target T0 at \"0\"-\"200\", not a 1-based interval"},
        {"variances",
         "v = f['target_variances/block0_values'][()][:5]; del f['target_variances/block0_values']; "
         "f['target_variances/block0_values'] = v",
         "dataset /target_variances/block0_values holds 5 values for 6 panel targets"},
        {"no panel targets", "del f['raw_targets']",
         "Failed to load raw target names from Panel of Normals input file.\n"},
        {"singular values against the panel",
         "v = f['log_normals_singular_values/block0_values'][()][:2]; del "
         "f['log_normals_singular_values/block0_values']; "
         "f['log_normals_singular_values/block0_values'] = v",
         "dataset /log_normals_singular_values/block0_values holds 2 values where the panel has 3"},
    };
    // Kept because path is redirected to the damaged copy, which both py() and the load calls use.
    const std::string good = path;
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        path = dir.path + "/bad.h5";
        testutil::run("cp " + good + " " + path);
        // Closing the file writes the edit to disk before the loader opens it.
        py(std::string("f = h5py.File(p, 'r+')\n") + t.edit + "\nf.close()\n");
        // googletest allows one capture of the error stream at a time, so each path below, loaded
        // or thrown, must end the capture before the next one begins.
        testing::internal::CaptureStderr();
        try {
            std::unique_ptr<PanelOfNormals> p = PanelOfNormals::load(path.c_str());
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(nullptr, t.message) << "loaded";
            // Only the row without singular values gets here. Their absence shows as a count of -1
            // with an empty list, not as 0.
            EXPECT_EQ(-1, p->numSingularValues);
            EXPECT_TRUE(p->singularValues.empty());
        } catch (const RuntimeError& e) {
            testing::internal::GetCapturedStderr();
            // Fatal, because the next line builds a string from the message, which must not be
            // null.
            ASSERT_NE(nullptr, t.message) << e.what();
            EXPECT_TRUE(has(e.what(), t.message)) << e.what();
            // Messages about a dataset carry the file's path in front. The one for missing raw
            // targets starts differently and is exempt.
            if (strncmp(t.message, "dataset", 7) == 0)
                EXPECT_TRUE(has(e.what(), "CNV: Panel of Normals file " + path + ": "));
        }
        // Loaded in the background, the same outcome and message.
        std::string atOnce, inBackground;
        // Loads the same file both ways and keeps either the message or the word "loaded", so a
        // difference in outcome shows up as well as one in wording.
        for (bool background : {false, true}) {
            std::string& what = background ? inBackground : atOnce;
            testing::internal::CaptureStderr();
            try {
                background ? loadInBackground(path) : PanelOfNormals::load(path.c_str());
                what = "loaded";
            } catch (const RuntimeError& e) {
                what = e.what();
            }
            testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(atOnce, inBackground);
    }
    // Not an HDF5 file at all.
    testutil::writeFile(path, "not hdf5\n");
    EXPECT_THROW(PanelOfNormals::load(path.c_str()), InvalidArgument);
}
