/*
 * Checks the flag expression parser, the filters built on it and the read flag mask. Hand-made
 * reads carry an extended word, with the BAM flag in the low 16 bits and the status bits above,
 * and the expected decision is worked out from mask and bits beside the filter's own. Filters made
 * from settings or presets are also run as clones on these reads. The last test compares the
 * filters with samtools on a BAM with varied flags.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../ReadFilterTestUtil.h"
#include "base/Exception.h"
#include "readdata/filters/ReadFlagFilter.h"

using rftest::create;

namespace {
// A read with the given extended flag word.
Read flagged(uint32_t word) {
    // The word 0x20004 becomes flag 0x4 and status 0x2. The status holds 8 bits, so bits 24 and up
    // are lost.
    Read r;
    r.flag = (uint16_t)(word & 0xffff);
    r.status = (uint8_t)(word >> 16);
    return r;
}
} // namespace

TEST(ReadFlagExpression, Values) {
    struct Case { const char* text; bool ok; uint32_t value; };
    // Names in upper, lower or mixed case and numbers may be joined with "+": read1+0x80+secondary
    // is 0x40 | 0x80 | 0x100 = 0x1c0. A leading or doubled "+" fails but a trailing one is
    // accepted. The largest value is 0x7fffffff.
    const Case cases[] = {
        {"", true, 0}, {"12", true, 12}, {"0x2", true, 2}, {"010", true, 8},
        {"dup", true, 0x400}, {"Dup", true, 0x400}, {"DUP", true, 0x400},
        {"UNMAP+MUNMAP", true, 0xc}, {"read1+0x80+secondary", true, 0x1c0},
        {"0x7fffffff", true, 0x7fffffff}, {"0x80000000", false, 0}, {"SUPP", false, 0},
        {"4++8", false, 0}, {"DUP+", true, 0x400}, {"+DUP", false, 0}, {"nonsense", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(parseReadFlagExpression(c.text, v), c.ok) << c.text;
        // The value counts only after success; what a failed parse leaves in v is not pinned down.
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ReadFlagFilter, SettingsAndDecisions) {
    struct Case { const char* settings; uint32_t mask; std::vector<uint32_t> values; };
    // A value repeated in the list is stored once, so 0,MUNMAP,0 becomes {0, 8}.
    const Case cases[] = {
        {"12:0", 0xc, {0}},
        {"0x2:0x2", 0x2, {0x2}},
        {"UNMAP+MUNMAP:0,MUNMAP,0", 0xc, {0, 8}},
        {"proper_pair+reverse:reverse+proper_pair", 0x12, {0x12}},
    };
    for (const Case& c : cases) {
        auto f = create("ReadFlagFilter", c.settings);
        ASSERT_TRUE(f) << c.settings;
        auto* rf = static_cast<ReadFlagFilter*>(f.get());
        EXPECT_EQ(rf->mask, c.mask) << c.settings;
        EXPECT_EQ(rf->values, c.values) << c.settings;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        // The masks here lie within the low six bits, so these 64 words cover each combination
        // that can matter.
        for (uint32_t w = 0; w < 0x40; ++w) {
            Read r = flagged(w);
            bool keep = false;
            // The masked word must equal one of the values exactly. With mask 0xc and values 0 and
            // 8, word 0x18 gives 8 and is kept, while 0x14 gives 4 and is dropped.
            for (uint32_t v : c.values) keep |= (w & c.mask) == v;
            EXPECT_EQ(f->filter(&r) == &r, keep) << c.settings << " " << w;
            EXPECT_EQ(clone->filter(&r) == &r, keep) << c.settings << " " << w;
        }
    }
    // Without settings nothing passes.
    auto none = create("ReadFlagFilter", nullptr);
    Read r = flagged(0);
    EXPECT_EQ(none->filter(&r), nullptr);
}

TEST(ReadFlagFilter, BadSettings) {
    struct Case { const char* settings; const char* err; };
    // Value 8 has a bit outside mask 0x4, so no masked word could ever equal it; it gets its own
    // message, while the malformed texts share the usage one.
    const Case cases[] = {
        {"0x4:8", "ReadFlagFilter: Invalid value 8, having bits not included mask\n"},
        {"1:1:1", "ReadFlagFilter: Invalid value 1:1:1. Should be \"mask:v1[,v2,v3]\"\n"},
        {"SUPP:0", "ReadFlagFilter: Invalid value SUPP:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"12:", "ReadFlagFilter: Invalid value 12:. Should be \"mask:v1[,v2,v3]\"\n"},
        {"12:x", "ReadFlagFilter: Invalid value 12:x. Should be \"mask:v1[,v2,v3]\"\n"},
        {"", "ReadFlagFilter: Invalid value . Should be \"mask:v1[,v2,v3]\"\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(create("ReadFlagFilter", c.settings, &err)) << c.settings;
        EXPECT_EQ(err, c.err);
    }
}

TEST(ReadFlagFilter, StatusPresets) {
    // Status bits: 0x2 malformed-N-CIGAR, 0x10 bad CIGAR, 0x20 N-CIGAR.
    struct Case { const char* name; std::vector<uint8_t> kept; std::vector<uint8_t> dropped; };
    // The first two presets look at 0x2 and 0x20 together: either bit makes a read malformed, and
    // wellformed needs both clear. The CIGAR presets look at 0x10 alone.
    const Case cases[] = {
        {"MalformedReadFilter", {0x2, 0x20, 0x22, 0x32}, {0, 0x10, 0x1}},
        {"WellformedReadFilter", {0, 0x10, 0x1}, {0x2, 0x20, 0x22}},
        {"BadCigarReadFilter", {0x10, 0x12}, {0, 0x2, 0x20}},
        {"GoodCigarReadFilter", {0, 0x2, 0x20}, {0x10, 0x30}},
    };
    for (const Case& c : cases) {
        auto f = create(c.name, nullptr);
        ASSERT_TRUE(f) << c.name;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        for (uint8_t st : c.kept) {
            // The added unmapped flag shows that the presets judge the status and ignore the BAM
            // flag.
            Read r = flagged((uint32_t)st << 16 | 0x4);
            EXPECT_EQ(f->filter(&r), &r) << c.name << " " << (int)st;
            EXPECT_EQ(clone->filter(&r), &r) << c.name << " " << (int)st;
        }
        for (uint8_t st : c.dropped) {
            Read r = flagged((uint32_t)st << 16);
            EXPECT_EQ(f->filter(&r), nullptr) << c.name << " " << (int)st;
            EXPECT_EQ(clone->filter(&r), nullptr) << c.name << " " << (int)st;
        }
    }
}

TEST(AlgoFlagFilterModifier, RulesFoldAndFilter) {
    struct Case { const char* settings; bool dropMode; uint32_t bits; };
    // Rules apply from left to right and fold into one mode and one bit set. In drop mode the bits
    // are those that drop a read, otherwise those that let it pass. UNMAP+DUP is 0x404, and a
    // later pass=dup takes out 0x400 and leaves 0x4. Dropping 0xfff equals dropping all, and bits
    // above it are cut, so 0x1004 becomes 0x4.
    const Case cases[] = {
        {"", true, 0},
        {"drop=UNMAP+DUP", true, 0x404},
        {"drop=all,pass=READ1", false, 0x40},
        {"pass=all", true, 0},
        {"drop=all", false, 0},
        {"drop=0xfff", false, 0},
        {"drop=0x1004", true, 0x4},
        {"drop=UNMAP+DUP,pass=dup", true, 0x4},
        {"drop=all,pass=READ1+READ2,drop=read2", false, 0x40},
    };
    for (const Case& c : cases) {
        auto f = create("AlgoFlagFilterModifier", c.settings);
        ASSERT_TRUE(f) << c.settings;
        auto* m = static_cast<AlgoFlagFilterModifier*>(f.get());
        EXPECT_EQ(m->dropMode, c.dropMode) << c.settings;
        EXPECT_EQ(m->bits, c.bits) << c.settings;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        for (uint32_t w : {0u, 0x4u, 0x40u, 0x44u, 0x400u, 0x80u}) {
            Read r = flagged(w);
            // One shared bit is enough. Word 0x44 is dropped by drop bits 0x4 and kept by pass
            // bits 0x40, while word 0 passes only in drop mode.
            bool hit = (w & c.bits) != 0;
            bool keep = c.dropMode ? !hit : hit;
            EXPECT_EQ(f->filter(&r) == &r, keep) << c.settings << " " << w;
            EXPECT_EQ(clone->filter(&r) == &r, keep) << c.settings << " " << w;
        }
    }
}

TEST(AlgoFlagFilterModifier, BadSettings) {
    const std::string n = "AlgoFlagFilterModifier: ";
    struct Case { const char* settings; std::string err; };
    // The last case has three bad rules and expects three messages in order, so parsing goes on
    // after an error.
    const Case cases[] = {
        {"drop=all+DUP", n + "\"all\" cannot be combined with other flags with \"+\"\n"},
        {"drop=", n + "Empty drop\n"},
        {"keep=DUP", n + "Unknown option keep\n"},
        {"drop=0x80000000", n + "Unknown bam flag value 0x80000000\n"},
        {"Drop=DUP,pass=SUPP,drop=", n + "Unknown option Drop\n" + n + "Unknown bam flag value SUPP\n" + n +
                                         "Empty drop\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(create("AlgoFlagFilterModifier", c.settings, &err)) << c.settings;
        EXPECT_EQ(err, c.err) << c.settings;
    }
}

TEST(ReadFlagMask, Parse) {
    struct Case { uint32_t current; const char* text; uint32_t fixed; uint32_t result; };
    // Drop sets bits and pass clears them, starting from the current mask. Fixed bits keep their
    // current state: drop=all,pass=READ1 gives 0xfff & ~0x40 = 0xfbf, but with 0x4 fixed and clear
    // in 0x700 the result is 0xfbb.
    const Case cases[] = {
        {0x100, "drop=UNMAP+DUP", 0, 0x504},
        {0x704, "pass=DUP", 0, 0x304},
        {0x704, "drop=all,pass=READ1", 0, 0xfbf},
        {0x704, "drop=all,pass=READ1", 0x4, 0xfbf},
        {0x700, "drop=all,pass=READ1", 0x4, 0xfbb},
        {0x704, "pass=UNMAP+DUP", 0x4, 0x304},
        {0x100, "drop=UNMAP", 0x4, 0x100},
        {0x704, "", 0, 0x704},
        {0x704, "pass=all", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseReadFlagMask(c.current, c.text, c.fixed), c.result) << c.text << " " << c.current;
}

TEST(ReadFlagMask, ErrorsAndTrace) {
    testing::internal::CaptureStderr();
    try {
        // Bad text throws here, where the filters report failure by not being created; the detail
        // still goes to stderr first.
        parseReadFlagMask(0x704, "drop=bogus", 0);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("read_flag_mask: Invalid value \"drop=bogus\""), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_flag_mask: Unknown bam flag value bogus\n");

    setenv("PRINT_READ_FLAG_MASK", "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseReadFlagMask(0x100, "drop=UNMAP+DUP", 0), 0x504u);
    std::string trace = testing::internal::GetCapturedStderr();
    // Removed again so that the trace does not turn up in the stderr that other tests capture.
    unsetenv("PRINT_READ_FLAG_MASK");
    // One character per flag bit, highest of the twelve first: d is 0x400, s is 0x100 and u is
    // 0x4, which add up to 0x504.
    EXPECT_EQ(trace, "read_flag_mask: -d-s-----u--\n");
}

// On D1 with varied flags: D1 itself has no duplicates, no QC failures and
// no unpaired reads, so filters on those bits would keep everything there.
TEST(ReadFlagFilter, MatchesSamtoolsRecordByRecord) {
    bamtest::TempDir d;
    const std::string bam = d.file("flags.bam");
    ASSERT_TRUE(bamtest::variedFlagsBam(bam));
    struct Case { const char* filter; const char* settings; const char* samtools; };
    // The values 0x40,0x80 under mask 0xc0 accept exactly one of the two bits, while --rf 0xc0
    // accepts either or both. The two agree only as long as no record has both set.
    const Case cases[] = {
        {"ReadFlagFilter", "UNMAP:0", "-F 0x4"},
        {"ReadFlagFilter", "0x2:0x2", "-f 0x2"},
        {"ReadFlagFilter", "REVERSE+UNMAP:REVERSE", "-f 0x10 -F 0x4"},
        {"ReadFlagFilter", "0xc0:0x40,0x80", "--rf 0xc0"},
        {"ReadFlagFilter", "DUP+QCFAIL:0", "-F 0x600"},
        {"ReadFlagFilter", "0x100:0x100", "-f 0x100"},
        {"AlgoFlagFilterModifier", "drop=UNMAP+MUNMAP", "-F 0xc"},
        {"AlgoFlagFilterModifier", "drop=DUP", "-F 0x400"},
        {"AlgoFlagFilterModifier", "drop=all,pass=READ1+MREVERSE", "--rf 0x60"},
        {"AlgoFlagFilterModifier", "drop=all,pass=PAIRED", "-f 0x1"},
        {"AlgoFlagFilterModifier", "pass=all,drop=REVERSE", "-F 0x10"},
    };
    for (const Case& c : cases) {
        auto f = create(c.filter, c.settings);
        ASSERT_TRUE(f) << c.settings;
        rftest::expectKeepsLikeSamtools(bam, {f.get()}, c.samtools, std::string(c.filter) + " " + c.settings);
    }
}
