/*
 * Tests OptionTable's help layout and parsing, and the clamping done by parse_int_range. The help
 * tests capture printed text through helpText, and kTable serves both help and parsing. Parsing
 * reports through the getopt globals optarg and optind, so each result has to be read before the
 * next parse call.
 */
#include "algo/OptionTable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace {

std::string helpText(OptionTable& table, const char* header) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header) table.printHelp(f, "%s", header);
    else table.printHelp(f, nullptr);
    // Closing flushes the stream and makes buf and len final; the buffer is then copied and freed.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

using Args = testutil::ArgVector;

// The number after the name says whether an argument is barred (0), required (1) or optional (2).
// A null help text hides an entry from the listing but it still parses, and a null name ends the
// table.
const OptionTable::Entry kTable[] = {
    {"thread_count", 1, 't', "Number of threads"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"hidden", 0, 0, nullptr},
    {"multi", 2, 'm', "first line\nsecond line"},
    {"trailing", 0, 0, "ends in newline\n"},
    {"abcdefghijklmno", 0, 0, "fifteen letters"},
    {nullptr, 0, 0, "never reached"},
};

// Help text starts in column 24. Fifteen letters after "      --" take 23 columns and leave one
// space; the sixteen of interval_padding take all 24, so its text moves to the next line.
TEST(OptionTableTest, HelpColumnsAndLines) {
    OptionTable table(kTable);
    const std::string b24(24, ' ');
    const std::string expected = std::string("\nOptions:\n") +
        "  -t, --thread_count    Number of threads\n" +
        "      --interval_padding\n" + b24 + "Amount to pad all intervals\n" +
        "  -m, --multi           first line\n" + b24 + "second line\n" +
        "      --trailing        ends in newline\n" + b24 + "\n" +
        "      --abcdefghijklmno fifteen letters\n";
    EXPECT_EQ(helpText(table, "\nOptions:\n"), expected);
}

// A table without entries prints not even the header, while one with only hidden entries does.
TEST(OptionTableTest, EmptyAndHiddenTables) {
    OptionTable empty;
    EXPECT_EQ(helpText(empty, "header\n"), "");
    const OptionTable::Entry hidden[] = {{"a", 0, 'a', nullptr}, {"b", 1, 0, nullptr}, {nullptr, 0, 0, nullptr}};
    OptionTable onlyHidden(hidden);
    EXPECT_EQ(onlyHidden.entries.size(), 2u);
    EXPECT_EQ(helpText(onlyHidden, "header\n"), "header\n");
    EXPECT_EQ(helpText(onlyHidden, nullptr), "");
}

TEST(OptionTableTest, ParseShortLongOptionalAndUnknown) {
    OptionTable table(kTable);
    Args args({"prog", "in.bam", "-t", "4", "--interval_padding=10", "-mx", "--multi", "--hidden", "-z", "out"});
    // Keeps getopt from printing a message about the unknown -z.
    opterr = 0;
    std::vector<std::string> seen;
    int c, idx = -1;
    while ((c = table.parse(args.argc(), args.argv(), &idx)) != -1) {
        // Zero means an option without a short letter, known only by its index; others return
        // their letter. An optional argument must be attached, so --multi does not swallow
        // --hidden.
        if (c == 0) seen.push_back(std::string("long:") + table.nameAt(idx) + "=" + (optarg ? optarg : "-"));
        else seen.push_back(std::string(1, (char)c) + "=" + (optarg ? optarg : "-"));
    }
    opterr = 1;
    EXPECT_EQ(table.shortopts, "t:m::");
    const std::vector<std::string> expected = {"t=4", "long:interval_padding=10", "m=x", "m=-", "long:hidden=-", "?=-"};
    EXPECT_EQ(seen, expected);
    // Non-options are moved behind the options.
    ASSERT_EQ(optind, args.argc() - 2);
    EXPECT_STREQ(args.argv()[optind], "in.bam");
    EXPECT_STREQ(args.argv()[optind + 1], "out");
}

TEST(OptionTableTest, AddEntryRestartsParsing) {
    OptionTable table;
    table.addEntry({"alpha", 0, 'a', "a"});
    Args args({"prog", "-a", "-b", "-a"});
    int idx;
    EXPECT_EQ(table.parse(args.argc(), args.argv(), &idx), 'a');
    // Adding an entry discards the built option arrays, and the next parse starts over, so the
    // first -a is seen twice.
    table.addEntry({"beta", 0, 'b', "b"});
    EXPECT_EQ(table.longopts, nullptr);
    EXPECT_TRUE(table.shortopts.empty());
    EXPECT_EQ(table.parse(args.argc(), args.argv(), &idx), 'a');  // from argv[1] again
    EXPECT_EQ(table.parse(args.argc(), args.argv(), &idx), 'b');
    EXPECT_EQ(table.parse(args.argc(), args.argv(), &idx), 'a');
    EXPECT_EQ(table.parse(args.argc(), args.argv(), &idx), -1);
    EXPECT_EQ(table.nameAt(5), nullptr);
}

// Out-of-range input stores the nearest bound and returns ERANGE: 101 gives 100. Text without a
// number returns EINVAL and leaves the value alone. The prefix picks the base, so "010" is 8, and
// trailing text is ignored.
TEST(OptionTableTest, ParseIntRange) {
    const int lo = 0, hi = 100;
    struct Case {
        const char* text;
        int ret;
        int value;  // -999: untouched
    };
    const Case cases[] = {
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"-5", ERANGE, 0},
        {"abc", EINVAL, -999},
        {"", EINVAL, -999},
        {"99999999999999999999", ERANGE, 100},
        {"-99999999999999999999", ERANGE, 0},
        {"7 apples", 0, 7},
        {"100", 0, 100},
        {"101", ERANGE, 100},
        {"  42", 0, 42},
    };
    for (const Case& c : cases) {
        int v = -999;
        EXPECT_EQ(parse_int_range(c.text, &lo, &hi, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // Without bounds the int range still applies.
    int v = 0;
    EXPECT_EQ(parse_int_range("3000000000", nullptr, nullptr, &v), ERANGE);
    EXPECT_EQ(v, INT_MAX);
    EXPECT_EQ(parse_int_range("-2147483648", nullptr, nullptr, &v), 0);
    EXPECT_EQ(v, INT_MIN);
}

}  // namespace
