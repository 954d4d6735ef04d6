/*
 * Checks which soft-clipped reads are dropped, given the CIGAR, the minimum aligned length and
 * whether both ends must be clipped. Each CIGAR is made into a read and put through both the
 * filter and its clone.
 */
#include <gtest/gtest.h>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/filters/OverclippingFilter.h"

using rftest::create;

TEST(OverclippingFilter, Decisions) {
    struct Case { const char* settings; const char* cigar; bool kept; };
    // By default 24S16M passes because one end is unclipped; with count_both_ends=false it is
    // dropped. 12S16M12S passes at min_align_len=16 and fails at 17, so a length equal to the
    // minimum is enough.
    const Case cases[] = {
        {nullptr, "12S16M12S", false},
        {nullptr, "24S16M", true},
        {nullptr, "16M24S", true},
        {"count_both_ends=false", "24S16M", false},
        {"count_both_ends=False", "16M24S", false},
        {"count_both_ends=false", "5H16M5H", true},      // hard clips do not count
        {"count_both_ends=false", "10S30M10S", true},    // aligned part long enough
        {nullptr, "2H12S16M12S", false},
        {"min_align_len=16", "12S16M12S", true},
        {"min_align_len=abc", "30S1M30S", true},          // no digits: 0
        {"min_align_len=17", "12S16M12S", false},
    };
    for (const Case& c : cases) {
        auto f = create("OverclippingFilter", c.settings);
        ASSERT_TRUE(f);
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        readstest::RecSpec s;
        s.cigar = c.cigar;
        auto r = readstest::makeRead(s);
        EXPECT_EQ(f->filter(r.get()) == r.get(), c.kept) << c.cigar << " " << (c.settings ? c.settings : "");
        EXPECT_EQ(clone->filter(r.get()) == r.get(), c.kept) << c.cigar;
    }
}
