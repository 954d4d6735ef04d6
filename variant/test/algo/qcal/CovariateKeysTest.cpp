// Context and cycle keys of read positions.

#include "algo/qcal/CovariateKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace {

// With A, C, G, T as 0 to 3, a key is 4 times the base plus the base sequenced before it: C after
// A is 4, G after C is 9. The value 16, one past the last real key, means no context, as at the
// first base or beside an N. Reverse reads are complemented and walked from the last stored base.
// Tails of quality 2 or less count as N, which also costs the next base its key.
TEST(CovariateKeysTest, ContextKeys) {
    struct Case {
        const char* what;
        std::string bases;
        std::vector<uint8_t> quals;  // empty: 30 each
        bool reverse;
        std::vector<uint32_t> want;
    } cases[] = {
        {"forward ACGT", "ACGT", {}, false, {16, 4, 9, 14}},
        {"reverse ACGT", "ACGT", {}, true, {14, 9, 4, 16}},
        {"forward N", "ANCG", {}, false, {16, 16, 16, 9}},
        {"lower case", "acgt", {}, false, {16, 4, 9, 14}},
        {"all low", "ACGT", {2, 2, 1, 0}, false, {16, 16, 16, 16}},
        {"quality-2 tails", "ACGTACGTAC", {2, 30, 30, 30, 30, 30, 30, 30, 30, 2}, false,
         {16, 16, 9, 14, 3, 4, 9, 14, 3, 16}},
        {"reverse tails", "ACGTACGTAC", {2, 30, 30, 30, 30, 30, 30, 30, 30, 2}, true,
         {16, 9, 4, 3, 14, 9, 4, 3, 16, 16}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> q = c.quals.empty() ? std::vector<uint8_t>(c.bases.size(), 30) : c.quals;
        std::vector<uint32_t> out(c.bases.size());
        computeContextKeys((int)c.bases.size(), 2, out.data(), 16, c.bases.data(), q.data(), 2, c.reverse);
        EXPECT_EQ(c.want, out) << c.what;
    }
    // k = 3: base p in the top bits, p - 2 in the lowest.
    std::vector<uint32_t> out(4);
    const uint8_t q[4] = {30, 30, 30, 30};
    computeContextKeys(4, 3, out.data(), 64, "ACGT", q, 2, false);
    EXPECT_EQ((std::vector<uint32_t>{64, 64, 2 * 16 + 1 * 4 + 0, 3 * 16 + 2 * 4 + 1}), out);
}

// Builds the key table once for cycles -500 to 500 and turns keys back into signed cycles for the
// tests.
class CycleKeysTest : public testing::Test {
protected:
    void SetUp() override { makeCycleKeyTable(M, -M, M, table); }
    // Cycles (keys minus M) of a read, substitution or indel keys.
    std::vector<int> cycles(const std::string& bases, int platform, bool second, bool reverse, bool indel = false) {
        const int len = (int)bases.size();
        const int32_t* keys = computeCycleKeys(bases.data(), len, platform, second, reverse, -M, M, indelKeys,
                                               2 * M + 1, M, table, flowKeys);
        std::vector<int> v;
        for (int p = 0; p < len; ++p) {
            const int k = indel ? indelKeys[p] : keys[p];
            // Key 2 * M + 1 lies past the last cycle and stands for none; 9999 keeps it apart from
            // any real cycle.
            v.push_back(k == 2 * M + 1 ? 9999 : k - M);
        }
        return v;
    }
    const int M = 500;
    std::vector<int32_t> table, indelKeys, flowKeys;
};

TEST_F(CycleKeysTest, DiscretePlatforms) {
    const std::string r100(100, 'A');
    std::vector<int> fwd = cycles(r100, 0, false, false);
    for (int p = 0; p < 100; ++p) EXPECT_EQ(p + 1, fwd[p]);
    std::vector<int> rev2 = cycles(r100, 0, true, true);
    // The sign tells the reads of a pair apart, and the count follows the sequencing order. On a
    // reverse second read the first stored base was sequenced last, so it is -100.
    EXPECT_EQ(-100, rev2[0]);
    EXPECT_EQ(-1, rev2[99]);
    std::vector<int> rev1 = cycles(r100, 3, false, true);
    EXPECT_EQ(100, rev1[0]);
    EXPECT_EQ(1, rev1[99]);
    std::vector<int> fwd2 = cycles(r100, 2, true, false);
    EXPECT_EQ(-1, fwd2[0]);
    EXPECT_EQ(-100, fwd2[99]);
    // Insertion and deletion keys skip four bases at each end.
    EXPECT_EQ(std::vector<int>(8, 9999), cycles("ACGTACGT", 0, false, false, true));
    std::vector<int> nine = cycles("ACGTACGTA", 0, false, false, true);
    // Four bases off each end of nine leave only the middle one, cycle 5; eight bases leave none.
    EXPECT_EQ((std::vector<int>{9999, 9999, 9999, 9999, 5, 9999, 9999, 9999, 9999}), nine);
}

TEST_F(CycleKeysTest, FlowPlatforms) {
    // Bases are taken in rounds of T, A, C, G, and a base that no longer fits the current round
    // opens the next. TACG fills round 1 and the second T starts round 2; in "GA" the A comes too
    // late for round 1.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 2, 2}), cycles("TACGTA", 5, false, false));
    EXPECT_EQ((std::vector<int>{1, 2}), cycles("GA", 6, false, false));
    // The N takes the number of the next round, and the A after it joins that round.
    EXPECT_EQ((std::vector<int>{1, 2, 2}), cycles("ANA", 9, false, false));
    EXPECT_EQ((std::vector<int>{-1, -1, -1, -1, -2, -2}), cycles("TACGTA", 5, true, false));
    // Reverse: walked from the last stored base.
    EXPECT_EQ((std::vector<int>{2, 2, 1, 1, 1, 1}), cycles("ATGCAT", 5, false, true));
    // Flow keys serve the indel events too.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 2, 2}), cycles("TACGTA", 5, false, false, true));
}

TEST_F(CycleKeysTest, Errors) {
    struct Case {
        int platform;
        int len;
        const char* message;
    } cases[] = {
        {4, 10, "Error: the specified platform index 4 is not supported"},
        {10, 10, "Error: the specified platform index 10 is not supported"},
        {0, 501,
         "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to increase "
         "the maximum allowed value, which will increase the memory consumption"},
    };
    for (const Case& c : cases) {
        const std::string bases(c.len, 'A');
        try {
            cycles(bases, c.platform, false, false);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
    }
    // Exactly the maximum is still allowed; only base 501 fails.
    EXPECT_EQ(500u, cycles(std::string(500, 'A'), 0, false, false).size());
}

TEST(CycleKeyTableTest, RangesOfTheApplyingSide) {
    std::vector<int32_t> t;
    // With a maximum length of 3 there are four rows of three. A key is the cycle minus the low
    // bound, so cycle 1 becomes 1 + 2 = 3. Cycle -3 is below the range and gets 6, the value after
    // the highest key.
    makeCycleKeyTable(3, -2, 3, t);
    // forward first, reverse first, forward second, reverse second.
    EXPECT_EQ((std::vector<int32_t>{3, 4, 5, 5, 4, 3, 1, 0, 6, 6, 0, 1}), t);
    // A low bound above the high one is an empty range: no cycle has a key, and the value for none
    // becomes 0 - 1 + 1 = 0.
    makeCycleKeyTable(3, 1, 0, t);
    EXPECT_EQ(std::vector<int32_t>(12, 0), t);
}

} // namespace
