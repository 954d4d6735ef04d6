// The main of every test binary. GoogleTest reports the tests of a suite
// whose SetUpTestSuite failed as skipped, and ctest counts a skipped test as
// no failure, so a broken fixture (a missing tool or data file, or our own
// code failing while building it) would pass the run unseen. Here each such
// test fails instead.

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class FailedSetUpFailsTests : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE_AT(info.file(), info.line())
                << "SetUpTestSuite() of " << info.test_suite_name()
                << " failed (see above), so this test cannot run";
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The peer picard runs are short: a JVM's parallel collector and its
    // optimising compiler threads burn more processor time than the run
    // itself needs (half of it on a small input), and results do not depend
    // on them. The PicardCommandLine wrapper reads JAVA_OPTIONS.
    setenv("JAVA_OPTIONS", "-XX:+UseSerialGC -XX:TieredStopAtLevel=1", 0);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FailedSetUpFailsTests);
    return RUN_ALL_TESTS();
}
