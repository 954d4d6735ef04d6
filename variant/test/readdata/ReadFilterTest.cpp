/*
 * Checks how read filters are parsed, looked up, created and chained. Filters mostly come out of
 * ReadFilterBuilder through rftest::create, which captures standard error, so that a filter's
 * messages can be compared word for word with the expected text. The chain tests then hand created
 * filters to rftest::runChain or to a comparison with samtools, where the order of the filters and
 * the ownership of replaced reads matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReadFilterTestUtil.h"
#include "ReadsTestUtil.h"
#include "readdata/filters/Clip3EndSoftclipNearHomopolymerReadTransform.h"
#include "readdata/filters/ReadLengthFilter.h"

using rftest::create;

// The codes 22 and 34 are EINVAL and ERANGE on Linux. Text without a leading number leaves out as
// it was, while a number out of range is clamped and still reported: 256 stores 255. A minus sign
// counts as overflow, so -1 gives the upper bound 255 and not 0. Prefixes choose the base (010 is
// 8), and text after the digits is ignored, as in 7abc.
TEST(ReadFilterBoundedUnsigned, ResultsAndClamping) {
    struct Case { const char* text; int rc; uint32_t out; };
    const Case cases[] = {
        {"255", 0, 255}, {"256", 34, 255}, {"0x10", 0, 16}, {"010", 0, 8}, {"", 22, 77},
        {"abc", 22, 77}, {"-1", 34, 255}, {"7abc", 0, 7}, {" 12", 0, 12},
        {"99999999999999999999999", 34, 255},
    };
    for (const Case& c : cases) {
        // 77 lies inside the range and is no row's number, so finding it afterwards proves that
        // the parser wrote nothing.
        uint32_t out = 77;
        EXPECT_EQ(parseBoundedUnsigned(c.text, 0, 255, out), c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
    uint32_t out = 0;
    // Below the range the clamp goes to the lower bound, 5 here.
    EXPECT_EQ(parseBoundedUnsigned("3", 5, 9, out), 34);
    EXPECT_EQ(out, 5u);
    // The largest 32-bit value must pass as valid and not be taken for an overflow.
    EXPECT_EQ(parseBoundedUnsigned("4294967295", 0, 4294967295u, out), 0);
    EXPECT_EQ(out, 4294967295u);
}

TEST(ReadFilterRegistry, NamesCategoriesAndListing) {
    struct Case { const char* name; bool listed; };
    const Case cases[] = {
        {"MapQualFilter", false}, {"OverclippingFilter", true}, {"AlgoFlagFilterModifier", false},
        {"ReadFlagFilter", false}, {"MalformedReadFilter", false}, {"WellformedReadFilter", false},
        {"BadCigarReadFilter", false}, {"GoodCigarReadFilter", false}, {"ReadLengthFilter", false},
        {"ClipPalindromeReadTransform", false},
        {"Clip3EndSoftclipNearHomopolymerReadTransform", false}, {"ReadTagFilter", false},
        {"QualCalFilter", true},
    };
    for (const Case& c : cases) {
        ReadFilterBuilder* b = ReadFilterBuilder::find(c.name);
        // An assertion and not an expectation, since b is dereferenced next.
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->listed(), c.listed) << c.name;
        // Unlisted builders share one category, while a listed one is filed under its own name.
        EXPECT_EQ(b->category, c.listed ? std::string(c.name) : std::string("__INTERNAL__")) << c.name;
    }
    EXPECT_EQ(ReadFilterBuilder::find("NoSuchFilter"), nullptr);
}

TEST(ReadFilterRegistry, HelpTopics) {
    // The listing: every listed builder in byte-wise name order.
    std::string expect = "\nAvailable read filters:\n";
    // The expected text is built from the registry itself, so one more listed filter needs no
    // change here; the finds below pin down names that must or must not appear.
    for (const auto& e : ReadFilterBuilder::registry())
        if (e.second->listed()) expect += "  " + e.first + "\n";
    expect += "\nFor specific read filter help information, type\n"
              "  driver --help read_filter read_filter_name\n";
    const char* topic[] = {"read_filter"};
    testing::internal::CaptureStderr();
    read_filter_help(1, const_cast<char**>(topic));
    std::string listing = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listing, expect);
    // The two spaces after the line break demand another entry right behind this one.
    EXPECT_NE(listing.find("  OverclippingFilter\n  "), std::string::npos);
    EXPECT_NE(listing.find("  QualCalFilter\n"), std::string::npos);
    EXPECT_EQ(listing.find("MapQualFilter"), std::string::npos);

    // Named help: known names print, unknown ones are passed over.
    const char* named[] = {"read_filter", "MapQualFilter", "NoSuchFilter", "ReadTagFilter"};
    testing::internal::CaptureStderr();
    // MapQualFilter and ReadTagFilter are unlisted, yet asking for them by name still prints their
    // help.
    read_filter_help(4, const_cast<char**>(named));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"
              "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n");

    const char* bits[] = {"read_flag_bits", "ignored"};
    testing::internal::CaptureStderr();
    read_flag_bits_help(2, const_cast<char**>(bits));
    std::string table = testing::internal::GetCapturedStderr();
    const std::string head = "          abbr\tflag\tdescr\n  " + std::string(68, '-') + "\n";
    EXPECT_EQ(table.substr(0, head.size()), head);
    EXPECT_NE(table.find("\n        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"),
              std::string::npos);
    // With its 13 letters this name runs one column past the 14 to which abbr and PAIRED are
    // aligned.
    EXPECT_NE(table.find("\n  SUPPLEMENTARY\t0x800\tsupplementary alignment\n\n"), std::string::npos);
    // Two head lines, twelve flag bits from 0x1 to 0x800 and the blank last line make 15.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 15);
}

TEST(ReadFilterRegistry, SettingsErrors) {
    struct Case { const char* name; const char* settings; const char* err; };
    // One bad option does not stop the parsing: mapq=3,min_map_qual reports both, the second with
    // an empty value because it has no equals sign. For QualCalFilter a null string and an empty
    // one differ: the empty one is refused here, the null one is accepted in the next test.
    const Case cases[] = {
        {"NoSuchFilter", "a=1", "Unknown ReadFilter NoSuchFilter\n"},
        {"MapQualFilter", "min_map_qual=300",
         "MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n"},
        {"MapQualFilter", "min_map_qual=30,max_map_qual=20",
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter", "mapq=3,min_map_qual", "MapQualFilter: Unknown option mapq\n"
                                                 "MapQualFilter: Invalid min_map_qual value \n"},
        {"ReadLengthFilter", "min_read_len=abc", "ReadLengthFilter: Invalid min_read_len value abc\n"},
        {"ReadLengthFilter", "min_read_len=5000000000",
         "ReadLengthFilter: min_read_len val 5000000000 is out of range [0, 4294967295]\n"},
        {"ReadLengthFilter", "min_read_len=10,max_read_len=9",
         "ReadLengthFilter: min_read_len 10 is larger than max_read_len 9\n"},
        {"OverclippingFilter", "min_align_len=-5", "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter", "count_both_ends=yes", "OverclippingFilter: Unknown count_both_ends val yes\n"},
        {"ReadTagFilter", nullptr, "ReadTagFilter: tag missing\n"},
        {"ReadTagFilter", "-NM:i", "ReadTagFilter: invalid tag NM:i\n"},
        {"ReadTagFilter", "NMi:0", "ReadTagFilter: invalid tag NMi:0\n"},
        {"ClipPalindromeReadTransform", "min_match_fraction=1.5",
         "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"},
        {"ClipPalindromeReadTransform", "min_palindrome_size=1",
         "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
        {"ClipPalindromeReadTransform", "min_palindrome_size=99999999999999999999",
         "ClipPalindromeReadTransform: min_palindrome_size val 99999999999999999999 is out of range [2, 2147483647]\n"},
        {"Clip3EndSoftclipNearHomopolymerReadTransform", "min_hp_len=x",
         "Clip3EndSoftclipNearHomopolymerReadTransform: Invalid min_hp_len value x\n"},
        {"Clip3EndSoftclipNearHomopolymerReadTransform", "max_dist_to_hp=0,size=2",
         "Clip3EndSoftclipNearHomopolymerReadTransform: max_dist_to_hp val 0 is out of range [1, 2147483647]\n"
         "Clip3EndSoftclipNearHomopolymerReadTransform: Unknown option size\n"},
        {"QualCalFilter", "table=x.csv", "QualCalFilter: base quality recalibration is not available yet\n"},
        {"QualCalFilter", "", "QualCalFilter: base quality recalibration is not available yet\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Null settings are printed as (null), since streaming a null char pointer is undefined.
        EXPECT_FALSE(create(c.name, c.settings, &err)) << c.name << " " << (c.settings ? c.settings : "(null)");
        EXPECT_EQ(err, c.err) << c.name << " " << (c.settings ? c.settings : "(null)");
    }
}

TEST(ReadFilterRegistry, AcceptedSettingsAndDefaults) {
    struct Case { const char* name; const char* settings; };
    // A repeated key is no error, hexadecimal is read, and FALSE is taken in capitals.
    // OverclippingFilter accepts abc for its number where ReadLengthFilter refuses it.
    const Case cases[] = {
        {"MapQualFilter", nullptr}, {"MapQualFilter", ""}, {"MapQualFilter", "min_map_qual=0x14"},
        {"ReadLengthFilter", "max_read_len=100,max_read_len=200"}, {"OverclippingFilter", "min_align_len=abc"},
        {"OverclippingFilter", "count_both_ends=FALSE"}, {"ReadTagFilter", "+NM:i:0"},
        {"ClipPalindromeReadTransform", "min_palindrome_size=5,min_match_fraction=0.8"},
        {"Clip3EndSoftclipNearHomopolymerReadTransform", "min_hp_len=4,max_dist_to_hp=1,debug=0"},
        {"QualCalFilter", nullptr}, {"ReadFlagFilter", nullptr}, {"AlgoFlagFilterModifier", ""},
    };
    for (const Case& c : cases) {
        std::string err;
        std::unique_ptr<ReadFilter> f = create(c.name, c.settings, &err);
        EXPECT_TRUE(f) << c.name << " " << (c.settings ? c.settings : "(null)");
        EXPECT_EQ(err, "");
        // EXPECT_TRUE does not end the test, so f may still be null here.
        if (f) EXPECT_EQ(f->name, c.name);
    }
    // A bare recalibration filter changes nothing.
    std::unique_ptr<ReadFilter> q = create("QualCalFilter", nullptr);
    auto r = readstest::makeRead({});
    // The same pointer must come back, not an equal copy.
    EXPECT_EQ(q->filter(r.get()), r.get());
    // The stage form of an instance name is kept as the message prefix.
    testing::internal::CaptureStderr();
    // make is called directly because create passes one name for both arguments: the first selects
    // the builder, the second is the instance name.
    std::unique_ptr<ReadFilter> s(ReadFilterBuilder::make("MapQualFilter", "TNhaplotyper2:MapQualFilter", "x=1"));
    EXPECT_FALSE(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TNhaplotyper2:MapQualFilter: Unknown option x\n");
}

TEST(ReadFilterChain, RunsInOrder) {
    // Clipping first shortens the read below the length bound; the other way
    // round the length filter sees the full read.
    readstest::RecSpec s;
    s.cigar = "80M20S";
    // Counted from 0, the ten As fill bases 69 to 78, one C follows, and the soft clip starts at
    // base 80, so the homopolymer ends one base before the clip.
    s.seq = std::string(69, 'G') + std::string(10, 'A') + "C" + std::string(20, 'T');
    auto clip = create("Clip3EndSoftclipNearHomopolymerReadTransform", nullptr);
    auto len = create("ReadLengthFilter", "min_read_len=90");
    ASSERT_TRUE(clip && len);
    {
        auto r = readstest::makeRead(s);
        // Clipping leaves 80 bases, fewer than 90, so the length filter drops the read; runChain
        // has then deleted the clipped copy itself.
        EXPECT_EQ(rftest::runChain({clip.get(), len.get()}, r.get()), nullptr);
    }
    {
        auto r = readstest::makeRead(s);
        Read* out = rftest::runChain({len.get(), clip.get()}, r.get());
        // The full 100 bases pass the bound first; clipping then returns a new read, which the
        // test owns and must delete.
        ASSERT_TRUE(out && out != r.get());
        EXPECT_EQ(out->len, 80);
        delete out;
    }
}

TEST(ReadFilterChain, ChainedFiltersMatchSamtools) {
    auto mq = create("MapQualFilter", "min_map_qual=20");
    // The flags under mask 0x14 must equal 0x10: bit 0x4 clear and bit 0x10 set, which samtools
    // writes as -F 0x4 -f 0x10.
    auto flags = create("ReadFlagFilter", "0x14:0x10");
    ASSERT_TRUE(mq && flags);
    // The chain runs on clones, so they must carry over the parsed settings for the counts to
    // agree.
    std::unique_ptr<ReadFilter> mqClone(mq->clone(nullptr)), flagsClone(flags->clone(nullptr));
    rftest::expectKeepsLikeSamtools(rftest::kD1, {mqClone.get(), flagsClone.get()}, "-q 20 -f 0x10 -F 0x4",
                                    "min_map_qual=20, then 0x14:0x10");
}
