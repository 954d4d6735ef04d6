/*
 * Tests the path of truth sensitivity tranches from scored calls to a text file and back.
 * Synthetic calls go into computeTranches, which appends heap-allocated tranches in ascending
 * order of sensitivity; writeTranchesFile sorts them and gives them their range names, and
 * readTranchesFile returns them highest first. The order therefore flips between the computed and
 * the read vectors, and the index arithmetic in the tests relies on that. Malformed files must
 * raise InvalidArgument with the path in the message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Exception.h"

namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Builds a call set one datum at a time. The pointers from ptrs refer to elements of the vector,
// so they must be taken after the last add: a further add may move the elements and leave them
// dangling.
struct Calls {
    std::vector<VariantDatum> d;
    // lod, truth, known, snp, ti
    void add(double lod, bool truth, bool known, bool snp, bool ti) {
        d.emplace_back();
        VariantDatum& v = d.back();
        v.lod = lod;
        v.truth = truth;
        v.known = known;
        v.snp = snp;
        v.ti = ti;
    }
    std::vector<Datum*> ptrs() {
        std::vector<Datum*> p;
        for (auto& v : d) p.push_back(&v);
        return p;
    }
};

// Owns the raw tranche pointers and deletes them on scope exit, also when an ASSERT leaves the
// test early. It must not be copied, or both copies would delete the same objects.
struct Owned {
    std::vector<Tranche*> v;
    ~Owned() {
        for (Tranche* t : v) delete t;
    }
};

TEST(TrancheTest, CutsByTruthSensitivityAndCountsTiTvAmongSnpsOnly) {
    Calls c;
    // Ten truth SNPs with lods 1..10 (odd ones transitions), all known.
    for (int i = 1; i <= 10; ++i) c.add(i, true, true, true, i % 2 == 1);
    // Above every cut: a novel transition, a novel transversion, a novel
    // indel and a known indel; the indels count in numKnown/numNovel only.
    c.add(20, false, false, true, true);
    // These four calls are not truth sites, so they raise the known and novel counts of each
    // tranche without moving a cut.
    c.add(21, false, false, true, false);
    c.add(22, false, false, false, false);
    c.add(23, false, true, false, false);
    Owned out;
    // The levels are given in descending order and the results are expected in ascending order.
    // With ten truth calls, 50 needs five of them (lods 10 to 6), 90 needs nine (down to 2) and
    // 100 needs all ten (down to 1).
    computeTranches(out.v, c.ptrs(), {100, 90, 50}, 1);
    ASSERT_EQ(out.v.size(), 3u);
    EXPECT_EQ(out.v[0]->ts, 50);
    EXPECT_EQ(out.v[0]->minVQSLod, 6);  // 5 of 10 truth calls at or above 6
    EXPECT_EQ(out.v[0]->callsAtTruthSites, 5);
    EXPECT_EQ(out.v[0]->accessibleTruthSites, 10);
    EXPECT_EQ(out.v[0]->numKnown, 6);   // lods 6..10 and the known indel
    EXPECT_EQ(out.v[0]->numNovel, 3);
    EXPECT_DOUBLE_EQ(out.v[0]->knownTiTv, 2.0 / 3.0);  // 7, 9 against 6, 8, 10
    EXPECT_DOUBLE_EQ(out.v[0]->novelTiTv, 1.0);        // the novel indel is not a transversion
    EXPECT_EQ(out.v[1]->minVQSLod, 2);
    EXPECT_EQ(out.v[2]->minVQSLod, 1);  // 100 keeps everything
    // The lowest cut admits the ten truth calls and the four extra ones.
    EXPECT_EQ(out.v[2]->numKnown + out.v[2]->numNovel, 14);
    // Tranches keep this placeholder name after the computation; the range names first appear in
    // the written file.
    EXPECT_EQ(out.v[2]->name, "anonymous");
    EXPECT_EQ(out.v[2]->model, 1);
}

// Without truth sites a sensitivity has no denominator, so the result is empty instead of a
// division by zero. An empty list still gives a file with its two comment lines and the column
// line.
TEST(TrancheTest, NoTruthOrNoCallsGivesNoTranche) {
    Calls c;
    c.add(1, false, false, true, true);
    Owned a, b;
    computeTranches(a.v, c.ptrs(), {90, 100}, 1);
    computeTranches(b.v, {}, {90, 100}, 1);
    EXPECT_TRUE(a.v.empty());
    EXPECT_TRUE(b.v.empty());
    TempDir dir;
    writeTranchesFile(a.v, dir / "t");
    EXPECT_EQ(readFile(dir / "t"),
              "# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
}

// Runs three orders of the same levels with three models. A name spans from the next lower level
// to the tranche's own, and the first one starts at 0.00, so naming has to follow sorting.
TEST(TrancheTest, NamesFollowTheSortedLevelsWhateverTheirOrder) {
    Calls c;
    for (int i = 0; i < 1000; ++i) c.add(i * 0.01, true, i % 3 == 0, true, i % 2 == 0);
    for (const std::vector<double>& levels :
         {std::vector<double>{90, 99, 99.9, 100}, {100, 99.9, 99, 90}, {99.9, 90, 100, 99}}) {
        for (int model : {1, 2, 3}) {
            Owned out;
            computeTranches(out.v, c.ptrs(), levels, model);
            std::reverse(out.v.begin(), out.v.end());  // the writer sorts by itself
            TempDir dir;
            writeTranchesFile(out.v, dir / "t");
            const auto rows = testutil::lines(readFile(dir / "t"));
            // Three header lines and four tranches, which is why the rows below start at index 3.
            ASSERT_EQ(rows.size(), 7u);
            const std::string m = variantModelName(model);
            const char* names[] = {"0.00to90.00", "90.00to99.00", "99.00to99.90", "99.90to100.00"};
            for (int i = 0; i < 4; ++i)
                EXPECT_NE(rows[size_t(3 + i)].find(",VQSRTranche" + m + names[i] + "," + m + ","), std::string::npos)
                    << rows[size_t(3 + i)];
        }
    }
    // Number 4 has a name as well, although the reader refuses that model; 5 and -1 have none and
    // give empty text.
    EXPECT_EQ(variantModelName(4), "MNP");
    EXPECT_EQ(variantModelName(5), "");
    EXPECT_EQ(variantModelName(-1), "");
}

// Every second of the 200 calls is a truth site, so there are 100 of them and the 90 level holds
// exactly 90. That gives the row ending 100,90,0.9000.
TEST(TrancheTest, WrittenFileReadsBackHighestFirst) {
    Calls c;
    for (int i = 0; i < 200; ++i) c.add(i * 0.123456, i % 2 == 0, i % 5 == 0, i % 7 != 0, i % 3 == 0);
    Owned out;
    computeTranches(out.v, c.ptrs(), {90, 99, 99.9, 100}, 2);
    TempDir dir;
    writeTranchesFile(out.v, dir / "t");
    const auto rows = testutil::lines(readFile(dir / "t"));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[3].substr(0, 6), "90.00,");
    EXPECT_NE(rows[3].find(",INDEL,100,90,0.9000"), std::string::npos) << rows[3];
    Owned back;
    back.v = readTranchesFile(dir / "t");
    // The reader reverses the order of the file: index 3 here is the 90 tranche, which is index 0
    // in the computed vector.
    ASSERT_EQ(back.v.size(), 4u);
    EXPECT_EQ(back.v[0]->ts, 100);
    EXPECT_EQ(back.v[3]->ts, 90);
    EXPECT_EQ(back.v[0]->name, "VQSRTrancheINDEL99.90to100.00");
    EXPECT_EQ(back.v[3]->model, 2);
    EXPECT_EQ(back.v[3]->callsAtTruthSites, 90);
    // The file keeps four decimals of the score, so a value read back may differ by half a unit in
    // the last place, 5e-5.
    EXPECT_NEAR(back.v[3]->minVQSLod, out.v[0]->minVQSLod, 5e-5);
}

TEST(TrancheTest, ReaderCases) {
    const std::string head = "# Variant quality score tranches file\n# Version number 5\n"
                             "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
                             "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
    // The two rows spell the model as snp and Snp, and both must read as model 1: the name is
    // matched without regard to case.
    const std::string r90 = "90.00,10,5,2.1000,1.9000,3.5000,VQSRTrancheSNP0.00to90.00,snp,100,90,0.9000\n";
    const std::string r99 = "99.00,12,6,2.0000,1.8000,-1.2500,VQSRTrancheSNP90.00to99.00,Snp,100,99,0.9900\n";
    // The refused texts cover a blank line between rows, a row with 9 of the 11 fields, models
    // other than SNP and INDEL, and a sensitivity above 100 or not a number. A NaN compares false
    // with both limits, so a check written as "below 0 or above 100" would let it through.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
        size_t n;
    } cases[] = {
        {head + r90 + r99, "", 2},
        {r99 + "# note\n" + head + r90, "", 2},  // comment and column lines anywhere
        {head, "", 0},
        {head + r90 + "\n" + r99, "Unsupported tranche file ", 0},
        {head + "90.00,10,5,2.1,1.9,3.5,X,SNP,100\n", "Unsupported tranche file ", 0},
        {head + "90.00,10,5,2.1,1.9,3.5,X,MNP,100,90,0.9\n", "Unsupported model=MNP in tranche file ", 0},
        {head + "90.00,10,5,2.1,1.9,3.5,X,NON_VARIANT,100,90,0.9\n", "Unsupported model=NON_VARIANT", 0},
        {head + "100.5,10,5,2.1,1.9,3.5,X,INDEL,100,90,0.9\n", "Invalid targetTruthSensitivity 100.500000", 0},
        {head + "nan,10,5,2.1,1.9,3.5,X,INDEL,100,90,0.9\n", "Invalid targetTruthSensitivity", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeFile(dir / "t", c.text);
        if (c.error.empty()) {
            Owned back;
            back.v = readTranchesFile(dir / "t");
            ASSERT_EQ(back.v.size(), c.n) << c.text;
            // A file with headers alone reads as an empty vector. The two-row cases store their
            // rows in opposite orders, yet 99 must come first in both.
            if (c.n) {
                EXPECT_EQ(back.v[0]->ts, 99);
                EXPECT_EQ(back.v[0]->model, 1);
                EXPECT_EQ(back.v[1]->name, "VQSRTrancheSNP0.00to90.00");
                EXPECT_EQ(back.v[1]->numNovel, 5);
                EXPECT_DOUBLE_EQ(back.v[1]->knownTiTv, 2.1);
            }
        } else {
            // Reaching the line after the read counts as a failure. The message must hold both the
            // expected fragment and the path, so that a user can tell which file was refused.
            try {
                Owned back;
                back.v = readTranchesFile(dir / "t");
                ADD_FAILURE() << "read: " << c.text;
            } catch (const InvalidArgument& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(dir / "t"), std::string::npos) << e.what();
            }
        }
    }
    // A file that does not exist is reported with the same exception type as a malformed one.
    EXPECT_THROW(readTranchesFile(dir / "missing"), InvalidArgument);
}

}  // namespace
