// The trainable UMI error models: their model files against a writer of the
// layouts written here field by field, damaged files, and model choice.

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiErrorModel.h"
#include "base/Exception.h"

using namespace UMI_MODEL;

namespace {

// Little-endian fields packed with no gaps.
struct Pack {
    // The bytes written so far. Callers read it directly, and the damaged files append raw bytes
    // to it where the name writer would produce a well-formed name.
    std::string b;
    // Shifting the unsigned value puts the low byte first on a host of either byte order, and a
    // negative count keeps its two's complement form: -1 becomes four 0xFF bytes.
    Pack& i32(int32_t v) {
        for (int i = 0; i < 4; ++i) b += (char)((uint32_t)v >> (8 * i));
        return *this;
    }
    // The bits are copied, not converted, so a NaN or a value such as 2.5e-5 reaches the file
    // exactly.
    Pack& f64(double v) {
        uint64_t u;
        memcpy(&u, &v, 8);
        for (int i = 0; i < 8; ++i) b += (char)(u >> (8 * i));
        return *this;
    }
    // The stored length counts the closing NUL: the 17 letters of UMIBaseErrorModel give length 18
    // and 22 bytes in total.
    Pack& name(const std::string& n) {
        i32((int32_t)n.size() + 1);
        b += n;
        b += '\0';
        return *this;
    }
};

// A table file: head, group sizes, rows of entries; rec writes one record.
template <class Rec> std::string tableFile(const std::string& cls, int lo, int hi, const std::vector<int>& rowSizes,
                                           Rec rec) {
    // Each entry starts with a flag of 1 for "present" and rec adds only what follows it. Null
    // entries, whose flag is 0 with no record after it, have to be packed by hand.
    Pack p;
    p.name(cls).i32(lo).i32(hi).i32((int32_t)rowSizes.size());
    for (size_t r = 0; r < rowSizes.size(); ++r) {
        p.i32(rowSizes[r]);
        for (int c = 0; c < rowSizes[r]; ++c) {
            p.i32(1);
            rec(p, (int)r, c);
        }
    }
    return p.b;
}

// Gives each cell of a 3 by 8 table its own rate, so a swapped row or column shows up: columns add
// at most 7e-6, less than the 1e-4 between rows. Row 1, column 2 gives 2.02e-4.
double rateOf(int r, int c) { return 1e-4 * (1 + r) + 1e-6 * c; }

// Field order is the indel length n, insertion rate and extension, deletion rate and extension,
// then the weight count, here 0. The deletion values differ from the insertion ones so that an
// exchange of the two is noticed.
void indelRecord(Pack& p, int r, int c) {
    p.i32(4).f64(rateOf(r, c)).f64(0.1).f64(2 * rateOf(r, c)).f64(0.2).i32(0);
}

std::string bigBaseFile(const std::vector<double>& mu) {
    Pack p;
    p.name("UMIBaseErrorModelByBigData").i32((int32_t)mu.size());
    for (double m : mu) p.f64(m);
    return p.b;
}

std::string bigIndelFile(int L, const std::vector<double>& v) {
    Pack p;
    p.name("UMIIndelErrorModelByBigData").i32(L).i32((int32_t)v.size());
    for (double x : v) p.f64(x);
    return p.b;
}

// Two groups of three values, each ending in a length ratio. Index 2 is therefore the ratio that
// the damaged files push up to 1.
std::vector<double> indelParams() { return {1e-3, 5e-4, 0.1, 2e-3, 1e-3, 0.1}; }

// Loads the bytes through the factory, which picks the class from the name in the file, and
// returns what that object saves to a second path. A null out drops the model; otherwise the
// caller owns it. The save is checked with EXPECT because a function returning a value cannot use
// ASSERT.
std::string roundTrip(const testutil::TempDir& dir, const std::string& bytes, std::unique_ptr<UMIErrorModel>* out) {
    std::string in = dir / "in.model", again = dir / "again.model";
    testutil::writeFile(in, bytes);
    std::unique_ptr<UMIErrorModel> m = UMIErrorModel::createFromFile(UMIModelParam(), in.c_str());
    EXPECT_TRUE(m->save(again.c_str()));
    if (out) *out = std::move(m);
    return testutil::readFile(again);
}

// An empty result means the load succeeded, so a caller searching it for a message fails as it
// should. Exceptions of another type pass through to the test.
std::string loadError(const std::string& path) {
    try {
        UMIErrorModel::createFromFile(UMIModelParam(), path.c_str());
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(UmiErrorModelTest, FilesMatchTheirLayoutsAndRoundTrip) {
    testutil::TempDir dir("umimodel");
    UMIModelParam param;
    // One row of one base model: 50 bytes, written by the model itself.
    UMIBaseErrorModel single(param);
    const double e = 2.5e-5;
    // With one parameter the table becomes one row of one column. The file head then holds group
    // sizes 0 and 1, the upper one set on the next line.
    single.setSingleModel(&e, 1);
    single.maxGroupSize = 1;
    std::string path = dir / "single.model";
    ASSERT_TRUE(single.save(path.c_str()));
    // 22 bytes of name, 12 for the two sizes and the row count, 4 for the row's entry count and 12
    // for the flagged entry make the 50.
    std::string want = tableFile("UMIBaseErrorModel", 0, 1, {1}, [&](Pack& p, int, int) { p.f64(e); });
    EXPECT_EQ(50u, want.size());
    EXPECT_EQ(want, testutil::readFile(path));
    std::unique_ptr<UMIErrorModel> loaded;
    EXPECT_EQ(want, roundTrip(dir, want, &loaded));
    EXPECT_EQ("UMIBaseErrorModel", loaded->name);
    // Size 7 and row 2 both lie outside this one-cell table, yet the lookup still answers with its
    // single model.
    const auto* lm = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(loaded->getErrorModel(7, 2));
    ASSERT_TRUE(lm);
    EXPECT_EQ(e, lm->errRate);
    EXPECT_TRUE(lm->lookupDuplex(0, 30, 1, 30));  // loaded models have duplex tables

    // Three rows of eight indel models (n = 4, no weights): 1,103 bytes.
    want = tableFile("UMIIndelErrorModel", 2, 10, {8, 8, 8}, indelRecord);
    // 23 bytes of name, 12 of head, 3 row counts of 4 bytes and 24 entries of 44 bytes: 23 + 12 +
    // 12 + 1056 = 1103.
    EXPECT_EQ(1103u, want.size());
    EXPECT_EQ(want, roundTrip(dir, want, &loaded));
    EXPECT_EQ(2, loaded->minGroupSize);
    EXPECT_EQ(10, loaded->maxGroupSize);
    const auto* im = dynamic_cast<const IndelErrorModel*>(loaded->getErrorModel(4, 1));
    ASSERT_TRUE(im);
    // Columns start at the smallest group size, so size 4 is column 4 - 2 = 2, and the second
    // argument picks row 1.
    EXPECT_EQ(rateOf(1, 2), im->insRate);
    EXPECT_EQ(2 * rateOf(1, 2), im->delRate);
    EXPECT_EQ(0.2, im->delExt);

    // Weights, null entries and an empty table round-trip as well.
    want = tableFile("UMIIndelErrorModel", 2, 10, {3, 0, 1}, [](Pack& p, int, int c) {
        // Here n is 1 and four weights follow. They shift with the column, so the weights of
        // different entries cannot be mixed up unnoticed.
        p.i32(1).f64(1e-4).f64(0.1).f64(1e-4).f64(0.1).i32(4);
        for (int i = 0; i < 4; ++i) p.f64(0.25 * (i + c));
    });
    EXPECT_EQ(want, roundTrip(dir, want, nullptr));
    Pack nulls;
    // Row 0 has two entries, a null and then a real one; row 1 has none; row 2 has a single null.
    // The calls below continue in that order, so moving one changes the meaning of the bytes after
    // it.
    nulls.name("UMIIndelErrorModel").i32(2).i32(10).i32(3).i32(2).i32(0);
    indelRecord(nulls.i32(1), 0, 1);
    nulls.i32(0).i32(1).i32(0);
    EXPECT_EQ(nulls.b, roundTrip(dir, nulls.b, &loaded));
    // Size 3 is column 1, the one real entry. The lookup returns the table's own pointer, not a
    // copy.
    EXPECT_EQ(loaded->group.modelTable[0][1], loaded->getErrorModel(3, 0));
    EXPECT_EQ(nullptr, loaded->getErrorModel(2, 0));  // nothing at or below column 0
    EXPECT_EQ(nullptr, loaded->getErrorModel(2, 2));  // a row of only null entries
    Pack none;
    none.name("UMIBaseErrorModel").i32(0).i32(0).i32(0);
    EXPECT_EQ(none.b, roundTrip(dir, none.b, &loaded));
    EXPECT_EQ(nullptr, loaded->getErrorModel(3, 1));
    EXPECT_TRUE(loaded->empty());

    // Big-data files: the rate vector after the head.
    std::vector<double> mu(63);
    // The rates all differ, so a vector saved in another order would not match.
    for (int i = 0; i < 63; ++i) mu[i] = 1e-3 / (i + 1);
    want = bigBaseFile(mu);
    EXPECT_EQ(4u + 27 + 4 + 63 * 8, want.size());
    EXPECT_EQ(want, roundTrip(dir, want, &loaded));
    EXPECT_TRUE(dynamic_cast<const PCRAsBranchTreeBaseErrorModel*>(loaded->getErrorModel(1, 0)));
    want = bigIndelFile(10, indelParams());
    EXPECT_EQ(want, roundTrip(dir, want, &loaded));
    const auto* bi = dynamic_cast<const PCRAsBranchTreeIndelErrorModel*>(loaded->getErrorModel(30, 2));
    ASSERT_TRUE(bi);
    // The length limit L is 10 in this file and the dimension is 2 * 10 + 2 = 22; the table model
    // with a cutoff of 4 has 10 in the same way.
    EXPECT_EQ(22, bi->dim);
    EXPECT_EQ(3, bi->K);
}

// Three rows of eight base models: 334 bytes; loading builds every table.
TEST(UmiErrorModelTest, FullBaseTableFile) {
    testutil::TempDir dir("umimodel");
    std::string want = tableFile("UMIBaseErrorModel", 2, 10, {8, 8, 8}, [](Pack& p, int r, int c) { p.f64(rateOf(r, c)); });
    EXPECT_EQ(334u, want.size());
    std::unique_ptr<UMIErrorModel> loaded;
    EXPECT_EQ(want, roundTrip(dir, want, &loaded));
    // One owned model for each of the 3 * 8 entries.
    EXPECT_EQ(24u, loaded->group.models.size());
}

TEST(UmiErrorModelTest, DamagedFilesAreRefused) {
    testutil::TempDir dir("umimodel");
    std::string good = tableFile("UMIIndelErrorModel", 2, 10, {2, 2, 2}, indelRecord);
    Pack longName;
    // The 17 letters plus 12 NULs really are 29 bytes, so the file agrees with its own length. It
    // is one more than the 28 of UMIIndelErrorModelByBigData, the longest name written here.
    longName.i32(29).b += std::string("UMIBaseErrorModel") + std::string(12, '\0');
    Pack name65;
    name65.i32(65).b += std::string(65, 'A');
    Pack noNul;
    // Length 18 is right for UMIBaseErrorModel with its NUL, but the last byte is an X.
    noNul.i32(18).b += "UMIBaseErrorModelX";
    // Ends straight after the row count. A loader that read on before checking the count would
    // report a different reason.
    auto rows = [](int r) {
        Pack p;
        p.name("UMIBaseErrorModel").i32(2).i32(10).i32(r);
        return p.b;
    };
    // The c entries are well formed, which leaves the count as the only thing to refuse.
    auto oneRow = [](int c) {
        Pack p;
        p.name("UMIBaseErrorModel").i32(0).i32(1).i32(1).i32(c);
        for (int i = 0; i < c; ++i) p.i32(1).f64(1e-4);
        return p.b;
    };
    // Takes the indel length, the insertion extension and the weight count, and writes as many
    // weights as it announces, so a refusal is about the value and not about a short file.
    auto indelRec = [](int n, double ext, int m) {
        Pack p;
        p.name("UMIIndelErrorModel").i32(0).i32(1).i32(1).i32(1).i32(1);
        p.i32(n).f64(1e-4).f64(ext).f64(1e-4).f64(0.1).i32(m);
        for (int i = 0; i < m; ++i) p.f64(1);
        return p.b;
    };
    Pack nanRate;
    nanRate.name("UMIBaseErrorModel").i32(0).i32(1).i32(1).i32(1).i32(1).f64(NAN);
    std::vector<double> odd = indelParams();
    odd.pop_back();
    std::vector<double> ratioOne = indelParams();
    ratioOne[2] = 1;
    // Each file should break one rule, and reason is the part of the message that names that rule.
    // A file refused for another cause fails the second search below.
    struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"name length 29", longName.b, "class name length"},
        {"name length 65", name65.b, "class name length"},
        {"name without NUL", noNul.b, "without its NUL"},
        {"unknown class", Pack().name("UMIOtherModel").b, "unknown model class"},
        {"4 rows", rows(4), "row count"},
        {"-1 rows", rows(-1), "row count"},
        {"2 rows", rows(2), "row count"},
        {"one row of 2", oneRow(2), "single row"},
        {"one row of 0", oneRow(0), "single row"},
        {"9 entries", tableFile("UMIBaseErrorModel", 2, 10, {9, 1, 1}, [](Pack& p, int, int) { p.f64(0.1); }),
         "entry count"},
        {"negative entries", rows(3) + Pack().i32(-1).b, "entry count"},
        {"indel n 33", indelRec(33, 0.1, 0), "indel length"},
        {"indel n -1", indelRec(-1, 0.1, 0), "indel length"},
        {"indel extension 1", indelRec(4, 1.0, 0), "extension"},
        {"weights 3", indelRec(1, 0.1, 3), "weight count"},
        {"NaN rate", nanRate.b, "base error rate"},
        {"K 0", bigBaseFile({}), "rate count"},
        {"K 65", bigBaseFile(std::vector<double>(65, 0.01)), "rate count"},
        {"rate 2", bigBaseFile({0.01, 2}), "rate outside"},
        {"indel N 0", bigIndelFile(4, {}), "parameter count"},
        {"indel N 2", bigIndelFile(4, {1e-3, 1e-3}), "parameter count"},
        {"indel N odd", bigIndelFile(4, odd), "parameter count"},
        {"indel ratio 1", bigIndelFile(4, ratioOne), "length ratio"},
        {"indel L 40", bigIndelFile(40, indelParams()), "indel length"},
    };
    // A message has to carry the path, the reason and the byte position, so that a user can find
    // the damage.
    for (const auto& c : cases) {
        std::string path = dir / "bad.model";
        testutil::writeFile(path, c.bytes);
        std::string msg = loadError(path);
        EXPECT_NE(std::string::npos, msg.find("Failed to load model file " + path)) << c.what << ": " << msg;
        EXPECT_NE(std::string::npos, msg.find(c.reason)) << c.what << ": " << msg;
        EXPECT_NE(std::string::npos, msg.find(" at byte ")) << c.what << ": " << msg;
    }
    // Every truncation of valid files fails and names the file.
    for (const std::string& file : {good, bigIndelFile(4, indelParams())}) {
        // Length 0 is included. The two files have 311 and 88 bytes, which makes 399 cut files;
        // ASSERT stops at the first that loads instead of reporting hundreds.
        for (size_t n = 0; n < file.size(); ++n) {
            std::string path = dir / "cut.model";
            testutil::writeFile(path, file.substr(0, n));
            std::string msg = loadError(path);
            ASSERT_NE(std::string::npos, msg.find("Failed to load model file " + path)) << n << ": " << msg;
        }
    }
    // A class's own load takes a head up to 64 bytes but checks the name.
    std::string path = dir / "base.model";
    testutil::writeFile(path, bigBaseFile({0.01}));
    // The braces matter: with parentheses this line would declare a function.
    UMIIndelErrorModelByBigData other{UMIModelParam()};
    try {
        other.load(path.c_str());
        ADD_FAILURE() << "loaded another class";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("another model kind")) << e.what();
    }
    // A refused load leaves the object without models.
    EXPECT_TRUE(other.empty());
    // Missing files and unwritable paths.
    std::string missing = dir / "missing.model";
    EXPECT_NE(std::string::npos, loadError(missing).find("Cannot open file " + missing));
    UMIBaseErrorModel base{UMIModelParam()};
    std::string unwritable = dir / "no/such/dir.model";
    EXPECT_THROW(base.save(unwritable.c_str()), InvalidArgument);
    // Opening this device works but writing to it fails for lack of space, so save has to notice
    // write errors as well as a failed open. Systems without the device skip the step.
    if (access("/dev/full", W_OK) == 0) {
        const double e = 1e-4;
        base.setSingleModel(&e, 1);
        EXPECT_THROW(base.save("/dev/full"), InvalidArgument);
    }
}

TEST(UmiErrorModelTest, UnfittedBigDataModelSavesNothing) {
    testutil::TempDir dir("umimodel");
    UMIModelParam param;
    UMIBaseErrorModelByBigData b(param);
    UMIIndelErrorModelByBigData i(param);
    std::string path = dir / "none.model";
    // Having nothing to save is reported by false rather than by an exception, and no file is
    // created.
    EXPECT_FALSE(b.save(path.c_str()));
    EXPECT_FALSE(i.save(path.c_str()));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(nullptr, b.getErrorModel(3, 1));
}

TEST(UmiErrorModelTest, ModelChoiceAndRepeatWrappers) {
    UMIModelParam param;
    param.indel_err_cutoff = 4;
    UMIIndelErrorModel indel(param);
    EXPECT_TRUE(indel.empty());
    // Cutoff 4 gives 2 * 4 + 2 = 10 states.
    EXPECT_EQ(10, indel.numStates());
    EXPECT_EQ(param.indel_err_model_train_mode, indel.trainMode());
    EXPECT_EQ(param.indel_err_model_min_train_data_size, indel.minTrainDataSize());
    // Insertion rate, insertion extension, deletion rate, deletion extension.
    const double p[4] = {1e-4, 0.1, 2e-4, 0.2};
    indel.setSingleModel(p, 4);
    EXPECT_FALSE(indel.empty());
    const auto* m = dynamic_cast<const IndelErrorModel*>(indel.getErrorModel(5, 1));
    ASSERT_TRUE(m);
    EXPECT_EQ(10, m->dim);
    EXPECT_EQ(2e-4, m->delRate);

    // No repeat groups: an empty rep_em, usable without a mask.
    std::unique_ptr<RepAwareErrorModel> w(indel.getRepAwareModel(5, 1));
    EXPECT_TRUE(w->rep_em.empty());
    EXPECT_EQ(m, w->defaultModel);
    w->initContext(0, 10, nullptr);
    EXPECT_EQ(m->lookup(1, 2), w->lookupAt(1, 2, 3));

    // With a repeat group that has a model for the group.
    auto rg = std::unique_ptr<ErrorModelGroup>(new ErrorModelGroup());
    rg->models.emplace_back(indel.newErrorModel(p));
    rg->modelTable.assign(1, {rg->models.back().get()});
    // Taken before the group is moved into the map. Moving the unique_ptr leaves the model where
    // it is, so the pointer stays good for the comparison.
    const ErrorModel* repModel = rg->models.back().get();
    indel.repGroups[{2, 10}] = std::move(rg);
    w.reset(indel.getRepAwareModel(5, 1));
    ASSERT_EQ(1u, w->rep_em.size());
    EXPECT_EQ(repModel, w->rep_em.begin()->second);

    // A repeat-category model: null for a mask without repeats, else a
    // wrapper over the consensus window with only the repeat model.
    indel.isRepModel = 1;
    std::vector<unsigned char> flat(20, 0), marked(20, 0);
    // Value 3 at index 5 is the single mark. Below, position 6 finds the repeat model and position
    // 10 finds none.
    marked[5] = 3;
    EXPECT_EQ(nullptr, indel.newRepAwareModel(m, flat, 20));
    w.reset(indel.newRepAwareModel(m, marked, 20));
    ASSERT_TRUE(w);
    EXPECT_EQ(nullptr, w->defaultModel);
    // The wrapper keeps the address of the mask, so the vector has to live as long as the wrapper.
    EXPECT_EQ(&marked, w->rep_mask);
    EXPECT_EQ(20, w->end);
    EXPECT_EQ(10, w->dim);
    EXPECT_EQ(m, w->modelAt(6));
    EXPECT_EQ(nullptr, w->modelAt(10));
    // Back to the general kind: the same call on an unmarked mask now gives a wrapper with the
    // default model instead of null.
    indel.isRepModel = 0;
    w.reset(indel.newRepAwareModel(m, flat, 20));
    EXPECT_EQ(m, w->defaultModel);
    EXPECT_TRUE(w->rep_em.empty());

    UMIBaseErrorModel base(param);
    EXPECT_EQ(4, base.numStates());
    EXPECT_EQ(param.err_model_min_train_data_size, base.minTrainDataSize());
    std::unique_ptr<ErrorModel> bm(base.newErrorModel(p));
    EXPECT_EQ(nullptr, bm->lookupDuplex(0, 30, 0, 30));  // training models have no duplex table
}

TEST(UmiErrorModelTest, FitGeometricRatio) {
    // Counts 1000, 100, 10 fall tenfold per length, hence 0.1. In the second case the zero is
    // passed over, and 1000, 10, 1 at lengths 1, 3, 4 lie on the same slope. Equal counts give 1,
    // as do lengths whose counts are all zero. With one length or none the output is not written.
    struct {
        std::map<int32_t, int64_t> counts;
        double want;
    } cases[] = {
        {{{1, 1000}, {2, 100}, {3, 10}}, 0.1},
        {{{1, 1000}, {2, 0}, {3, 10}, {4, 1}}, 0.1},  // lengths 1, 3 and 4
        {{{1, 5}, {2, 5}}, 1},
        {{{1, 0}, {2, 0}}, 1},
        {{{3, 50}}, -1},  // left alone
        {{}, -1},
    };
    for (const auto& c : cases) {
        // No fitted ratio is negative, so -1 still standing shows that the value was left alone.
        double r = -1;
        fitGeometricRatio(c.counts, &r);
        EXPECT_NEAR(c.want, r, 1e-12) << c.counts.size();
    }
}

TEST(UmiErrorModelTest, IndelProfileDrawing) {
    std::vector<std::pair<int32_t, int32_t>> profile = {{-1, 0}, {0, 0}, {0, 2}, {-1, 0}, {1, -3}};
    EXPECT_EQ("r1 5M\n#-II\n#--#DDD\n#--#-\n", indelProfileText("r1", "5M", profile));
    // An empty profile still yields the header and one blank line.
    EXPECT_EQ("r1 *\n\n", indelProfileText("r1", "*", {}));
}
