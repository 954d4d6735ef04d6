/*
 * Checks, case by case, which repeat unit and copy counts are reported for an indel. Each case
 * lays a reference window from the anchor base on, runs the annotator on one record and compares
 * RU, RPA and STR as text.
 */
#include "algo/annotator/TandemRepeatAnnotator.h"

#include <gtest/gtest.h>

#include "algo/annotator/AnnotatorTestUtil.h"

namespace {

using annottest::Site;

TEST(TandemRepeatAnnotator, Cases) {
    struct Case {
        const char* what;
        std::string window;  // from the site on: anchor base first
        std::string ref;
        std::vector<std::string> alts;
        // RPA gives copies after the anchor base, REF first: CACACA holds 3 of CA and inserting
        // one makes 4; TTT with three more T gives 3,6.
        std::string ru, rpa, str;
    } cases[] = {
        {"insertion of CA", "ACACACAG", "A", {"ACA"}, "CA", "3,4", "<flag>"},
        {"deletion of CA", "ACACACAG", "ACA", {"A"}, "CA", "3,2", "<flag>"},
        {"unit not in the reference", "ACACACAG", "A", {"AGT"}, "<none>", "<none>", "<none>"},
        {"with a substitution ALT", "ACACACAG", "A", {"ACA", "C"}, "<none>", "<none>", "<none>"},
        {"homopolymer", "ATTTG", "AT", {"ATTTT"}, "T", "3,6", "<flag>"},
        {"two copies of CAG", "ACAGCAGT", "A", {"ACAGCAG"}, "CAG", "2,4", "<flag>"},
        {"no proper unit", "ACAGCAT", "A", {"ACAGCA"}, "CAGCA", "1,2", "<flag>"},
        {"no kept ALT", "ACACACAG", "A", {""}, "<none>", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(c.ref, c.alts, 2);
        s.addCalled("0/1");
        s.setWindow(100, c.window);
        s.select({"RU", "RPA", "STR"});
        s.run();
        EXPECT_EQ(s["RU"], c.ru);
        EXPECT_EQ(s["RPA"], c.rpa);
        EXPECT_EQ(s["STR"], c.str);
    }
}

}  // namespace
