#include "base/RandomPermutations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

// The rows for n = 2..10 and 256 fix the generator, the draw and the walk.
TEST(RandomPermutationsTest, KnownRows) {
    const std::vector<std::vector<int32_t>> rows = {
        {1, 0},
        {1, 2, 0},
        {1, 3, 0, 2},
        {1, 3, 0, 2, 4},
        {4, 5, 0, 2, 1, 3},
        {5, 6, 0, 2, 4, 1, 3},
        {4, 5, 0, 7, 1, 3, 6, 2},
        {5, 6, 0, 8, 4, 1, 3, 7},
        {4, 5, 0, 7, 1, 9, 6, 8},
    };
    int32_t table[256][8];
    for (auto& row : table) std::fill(row, row + 8, -1);
    init_random_permutations(table);
    typedef const int32_t(*Rows)[8];
    for (Rows tab : {Rows(table), Rows(random_permutations)}) {
        for (int k = 0; k < 8; ++k) EXPECT_EQ(tab[0][k], 0);
        for (size_t r = 0; r < rows.size(); ++r) {
            const int n = (int)r + 2;
            std::vector<int32_t> want = rows[r];
            want.resize(8, 0);  // zeros past min(n, 8)
            EXPECT_EQ(std::vector<int32_t>(tab[n - 1], tab[n - 1] + 8), want) << "n " << n;
        }
        EXPECT_EQ(std::vector<int32_t>(tab[255], tab[255] + 8),
                  (std::vector<int32_t>{169, 212, 49, 105, 37, 142, 39, 24}));
    }
    // The build-time table is the shuffles' output, every row.
    for (int n = 1; n <= 256; ++n)
        EXPECT_EQ(std::vector<int32_t>(table[n - 1], table[n - 1] + 8),
                  std::vector<int32_t>(random_permutations[n - 1], random_permutations[n - 1] + 8))
            << "n " << n;
}

TEST(RandomPermutationsTest, ShuffleAndDraw) {
    // Every row is the start of a permutation: distinct entries below n.
    for (int n = 2; n <= 256; ++n) {
        const int32_t* row = random_permutations[n - 1];
        std::vector<int32_t> head(row, row + std::min(n, 8));
        std::sort(head.begin(), head.end());
        EXPECT_EQ(std::unique(head.begin(), head.end()), head.end()) << n;
        EXPECT_LT(head.back(), n) << n;
    }
    // A full walk permutes; the draw stays within its bounds, ends included.
    std::mt19937 gen(41777);
    std::vector<int32_t> p(1001);
    std::iota(p.begin(), p.end(), 0);
    shuffle_pairwise(gen, p.data(), (int)p.size());
    std::vector<int32_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i <= 1000; ++i) ASSERT_EQ(sorted[i], i);
    EXPECT_NE(p, sorted);
    bool low = false, high = false;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t x = uniform_draw(gen, 7, 9);
        ASSERT_GE(x, 7u);
        ASSERT_LE(x, 9u);
        low |= x == 7;
        high |= x == 9;
    }
    EXPECT_TRUE(low && high);
    // The whole word needs no scaling (and must not divide by zero).
    std::mt19937 a(5), b(5);
    EXPECT_EQ(uniform_draw(a, 0, 4294967295u), b());
}

}  // namespace
