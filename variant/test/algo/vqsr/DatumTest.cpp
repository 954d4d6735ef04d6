// The datum's own value and flag storage, inline and past its inline room.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "algo/vqsr/VariantDatum.h"

namespace {

std::vector<double> values(const DatumValues& v) { return std::vector<double>(v.begin(), v.end()); }

std::vector<bool> flags(const NullMask& m) {
    std::vector<bool> out;
    for (bool b : m) out.push_back(b);
    return out;
}

// Sizes on both sides of the inline room, grown by push_back, copied, moved
// and assigned over one another: every copy keeps its own values.
TEST(DatumValues, GrowCopyMoveAcrossInlineRoom) {
    for (size_t n : {size_t(0), size_t(1), size_t(DatumValues::kInline), size_t(DatumValues::kInline + 1), size_t(40)}) {
        SCOPED_TRACE(n);
        std::vector<double> want;
        DatumValues v;
        for (size_t i = 0; i < n; ++i) {
            v.push_back(0.5 * double(i) - 3);
            want.push_back(0.5 * double(i) - 3);
        }
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(values(v), want);

        DatumValues copy(v);
        if (n) copy[0] = 99;
        EXPECT_EQ(values(v), want);  // the copy owns its storage
        DatumValues assigned;
        assigned = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        assigned = v;
        EXPECT_EQ(values(assigned), want);
        DatumValues moved(std::move(copy));
        EXPECT_EQ(moved.size(), n);
        EXPECT_TRUE(copy.empty());
        copy = want;  // a moved-from one is usable again
        EXPECT_EQ(values(copy), want);
        moved = std::move(assigned);
        EXPECT_EQ(values(moved), want);

        v.resize(n + 3, -1);
        ASSERT_EQ(v.size(), n + 3);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], want[i]);
        for (size_t i = n; i < n + 3; ++i) EXPECT_EQ(v[i], -1);
    }
}

// Flags past one word, set and cleared one by one, copied and moved, and
// resize keeping the old ones while the new take the given value.
TEST(NullMask, FlagsAcrossWords) {
    for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(130)}) {
        SCOPED_TRACE(n);
        NullMask m;
        EXPECT_TRUE(m.empty());
        m.assign(n, false);
        std::vector<bool> want(n, false);
        for (size_t i = 0; i < n; i += 3) m[i] = want[i] = true;
        if (n > 1) m[1] = m[0];  // one flag copied to another
        if (n > 1) want[1] = want[0];
        EXPECT_EQ(flags(m), want);

        NullMask copy(m);
        copy[n - 1] = !want[n - 1];
        EXPECT_EQ(flags(m), want);
        NullMask moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(moved[n - 1], !want[n - 1]);
        moved = m;
        EXPECT_EQ(flags(moved), want);

        m.resize(n + 70, true);
        want.resize(n + 70, true);
        EXPECT_EQ(flags(m), want);
        m.clear();
        EXPECT_TRUE(m.empty());
    }
    NullMask listed;
    listed = {true, false, true};
    EXPECT_EQ(flags(listed), (std::vector<bool>{true, false, true}));
}

// A datum grown to more annotations than fit inline: the old values stay, the
// new ones are 0 and missing, and copies of the whole datum are deep.
TEST(DatumStorage, ResizeAndCopyOfVariantDatum) {
    VariantDatum d;
    d.x = {1.5, NAN};
    d.isNull = {false, true};
    d.pos = 77;
    d.truth = true;
    d.resize(12);
    ASSERT_EQ(d.x.size(), 12u);
    ASSERT_EQ(d.isNull.size(), 12u);
    EXPECT_EQ(d.x[0], 1.5);
    EXPECT_TRUE(std::isnan(d.x[1]));
    EXPECT_FALSE(d.isNull[0]);
    for (size_t j = 1; j < 12; ++j) EXPECT_TRUE(d.isNull[j]) << j;
    for (size_t j = 2; j < 12; ++j) EXPECT_EQ(d.x[j], 0.0) << j;

    std::vector<VariantDatum> list(3, d);
    list[1].x[11] = 4;
    list[1].isNull[11] = false;
    EXPECT_EQ(d.x[11], 0.0);
    EXPECT_TRUE(d.isNull[11]);
    VariantDatum moved(std::move(list[1]));
    list.push_back(std::move(moved));  // through reallocation
    EXPECT_EQ(list.back().x[11], 4);
    EXPECT_FALSE(list.back().isNull[11]);
    EXPECT_EQ(list.back().pos, 77);
    EXPECT_TRUE(list.back().truth);
    EXPECT_EQ(list[0].x[11], 0.0);
}

}  // namespace
