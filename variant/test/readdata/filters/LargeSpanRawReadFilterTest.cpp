// The far-mate filter of duplicate marking: only primary, both-mapped pairs
// whose strand-corrected insert size reaches the threshold pass.

#include "readdata/filters/LargeSpanRawReadFilter.h"

#include <gtest/gtest.h>

#include <memory>

#include "readdata/ReadsTestUtil.h"

TEST(LargeSpanRawReadFilter, KeepsFarPairsOnly) {
    struct Case {
        int flag;
        int isize;
        bool kept;
    } cases[] = {
        {0x61, 20000, true},    // forward, at the threshold
        {0x61, 19999, false},
        {0x51, -25000, true},   // reverse: the insert size counts negated
        {0x51, 25000, false},
        {0x61, -25000, false},
        {0x60, 25000, false},   // not paired
        {0x69, 25000, false},   // mate unmapped
        {0x65, 25000, false},   // unmapped
        {0x161, 25000, false},  // secondary
        {0x861, 25000, false},  // supplementary
        {0x261, 25000, true},   // QC-failed copies still count
    };
    LargeSpanRawReadFilter f(20000);
    std::unique_ptr<RawReadFilter> copy(f.clone(nullptr));
    EXPECT_EQ(copy->name, "LargeSpanRawReadFilter");
    for (const Case& c : cases) {
        readstest::RecSpec s;
        s.flag = c.flag;
        s.mtid = 0;
        s.mpos = 30000;
        s.isize = c.isize;
        readstest::BamPtr b = readstest::makeRecord(s);
        EXPECT_EQ(f.filter(b.get(), 0) != nullptr, c.kept) << c.flag << " " << c.isize;
        EXPECT_EQ(copy->filter(b.get(), 0) != nullptr, c.kept) << c.flag << " " << c.isize;
    }
}
