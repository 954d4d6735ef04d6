/*
 * Checks the driver's help output and the lookup of stages by name, comparing stderr with fixed
 * texts. The help function runs one dispatch with stderr captured and turns the exit, which
 * arrives as an exception, into a status to compare. UsageAlgo is a registered stage whose
 * constructor prints how it was called, so both the algo topic and createAlgo can be followed
 * through their output. Topics live in a registry shared by the process, so one added by a test
 * stays there for the tests after it.
 */
#include "driver/Usage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "algo/Algo.h"
#include "algo/OptionTable.h"
#include "driver/DriverOptions.h"

namespace {

// Descriptions start at column 24. An option that leaves no gap before that column, such as
// --interval_padding, which ends exactly there, has its description on a line of its own.
const char kUsage[] =
    "Usage: driver [options] --algo <algo_name> [algo_options]\n"
    "\n"
    "Options:\n"
    "  -r, --reference       Reference file (FASTA)\n"
    "  -i, --input           Read sequence input file (BAM/CRAM)\n"
    "  -q, --qual_cal        Base quality calibration table\n"
    "  -t, --thread_count    Number of threads\n"
    "      --interval        Interval string or file (BED/Picard)\n"
    "      --interval_padding\n"
    "                        Amount to pad all intervals\n"
    "      --skip_no_coor    Skip unmapped reads\n"
    "      --temp_dir        Directory for temporary files\n"
    "      --cram_read_options\n"
    "                        CRAM read options\n"
    "      --version         Display version string\n"
    "  -h, --help            Display help information\n"
    "      --read_filter     Read filter name and params\n"
    "\n"
    "For algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_bits\n";

// Same text as the end of kUsage, kept apart because an unknown topic prints it without the
// options. The leading newline is the blank line after the message.
const char kTopicList[] =
    "\nFor algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_bits\n";

// Stage that exists for its constructor's output: the mode and argc it prints show what createAlgo
// passed on. It is never run here, so newEngine can return null.
class UsageAlgo : public Algo {
public:
    UsageAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        fprintf(stderr, "%s usage (mode %d, argc %d)\n", argv[0], ctx.mode, argc);
    }
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};
// A global object, so the stage is registered under this name before the tests start.
TemplateAlgoBuilder<UsageAlgo> g_usageAlgo("UsageAlgo", "");

// Runs the help dispatch for args; returns (status, stderr).
std::pair<int, std::string> help(std::vector<std::string> args) {
    ArgVector av(args);
    DriverExitGuard guard;
    // Stays -1 if the dispatch returns instead of exiting, which matches no expected status, so a
    // topic that fails to exit is caught.
    int status = -1;
    testing::internal::CaptureStderr();
    try {
        dispatchHelpTopic(av.argc(), av.argv());
    } catch (const DriverExitCalled& e) {
        status = e.status;
    }
    return {status, testing::internal::GetCapturedStderr()};
}

TEST(UsageTest, UsageTextExact) {
    OptionTable table(driverOptionTable);
    testing::internal::CaptureStderr();
    printUsage("driver", table);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
}

TEST(UsageTest, TopicRegistry) {
    EXPECT_EQ(listHelpTopics(false),
              (std::vector<std::string>{"algo", "cram_read_options", "cram_write_options", "read_filter", "read_flag_bits"}));
    // The leading underscore keeps the topic out of listHelpTopics(false). In the full list it
    // comes first, although registered last, because an underscore sorts before lowercase letters.
    registerHelpTopic("_hidden_topic", [](int argc, char** argv) { fprintf(stderr, "hidden %d %s\n", argc, argv[1]); });
    const std::vector<std::string> all = listHelpTopics(true);
    EXPECT_EQ(all.front(), "_hidden_topic");
    EXPECT_EQ(listHelpTopics(false).size(), 5u);
    // Hidden from the lists, still callable.
    EXPECT_EQ(help({"_hidden_topic", "x"}), std::make_pair(0, std::string("hidden 2 x\n")));
}

TEST(UsageTest, TopicDispatch) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // expected prefix of standard error
    };
    // An unknown topic exits with 1, a known one with 0, even when a stage named after algo is
    // missing. The argc 1 in the algo case shows that each name is created as a stage with itself
    // as the sole argument; Missing is not passed to UsageAlgo.
    const Case cases[] = {
        {{"nope", "a"}, 1, std::string("Unknown --help nope\n") + kTopicList},
        {{"cram_read_options", "ignored"}, 0,
         "supported cram read options as key/value pairs, separated by \",\":\n  decode_md:   1/0 (default: 1)\n"},
        {{"cram_write_options"}, 0,
         "supported cram write options as key/value pairs, separated by \",\":\n"
         "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n"
         "  version:     2.1, 3.0 (default: 3.0)\n"},
        {{"read_filter"}, 0, "\nAvailable read filters:\n"},
        {{"read_flag_bits", "x"}, 0, std::string("  ") + std::string(8, ' ') + "abbr\tflag\tdescr\n  " + std::string(68, '-')},
        {{"algo", "UsageAlgo", "Missing"}, 0, "UsageAlgo usage (mode 31, argc 1)\nUnknown algo Missing\n"},
    };
    for (const Case& c : cases) {
        auto r = help(c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.first, c.status);
        // Compares just the first err.size() characters, so that the rest of a long list, such as
        // the read filters, can change. Output shorter than the prefix still fails.
        EXPECT_EQ(r.second.compare(0, c.err.size(), c.err), 0) << r.second;
    }
    // The unknown-topic text is exactly the line and the list.
    EXPECT_EQ(help({"nope"}).second, std::string("Unknown --help nope\n") + kTopicList);
}

TEST(UsageTest, CreateAlgo) {
    AlgoContext ctx;
    ctx.mode = kModeUsage;
    // Arrays rather than literals, because argv takes pointers to writable characters; the null
    // after the name ends the vector as in main.
    char known[] = "UsageAlgo", unknown[] = "NoSuchStage";
    char* a1[] = {known, nullptr};
    char* a2[] = {unknown, nullptr};
    testing::internal::CaptureStderr();
    // The two calls stay in this order because the captured text holds the output of both.
    std::unique_ptr<Algo> algo(createAlgo(ctx, 1, a1));
    Algo* none = createAlgo(ctx, 1, a2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "UsageAlgo usage (mode 31, argc 1)\nUnknown algo NoSuchStage\n");
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->name, "UsageAlgo");
    EXPECT_EQ(none, nullptr);
}

}  // namespace
