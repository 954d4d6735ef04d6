// CIGAR text: the parser's refusals, merging, round trips over real reads,
// and random damage (this file also runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TestUtil.h"
#include "algo/assembler/Cigar.h"

TEST(CigarText, ParsesMergesAndRefuses)
{
    const struct {
        const char* text;
        const char* formatted;  // "" = invalid (empty Cigar)
        size_t ops;
    } cases[] = {
        {"", "", 0},
        {"0M", "", 0},
        {"M", "", 0},
        {"5Q", "", 0},
        {"5", "", 0},
        {"-3M", "", 0},
        {"3M2D", "3M2D", 2},
        {"3M3M", "6M", 1},
        {"10M5M", "15M", 1},
        {"1M1I1D1N1S1H1P1=1X1B", "1M1I1D1N1S1H1P1=1X1B", 10},
        {"3M2", "", 0},
        {"3M 2D", "3M2D", 2},  // leading blanks of a number are read past
        // Lengths that do not fit the 28 bits of an operation.
        {"268435455M", "268435455M", 1},
        {"268435456M", "", 0},
        {"4294967297M", "", 0},
        {"99999999999999999999M", "", 0},
        {"268435000M455M", "268435455M", 1},
        {"268435000M456M", "", 0},
    };
    for (const auto& c : cases) {
        const Cigar cigar = parseCigar(c.text);
        EXPECT_EQ(formatCigar(cigar), c.formatted) << c.text;
        EXPECT_EQ(cigar.size(), c.ops) << c.text;
    }
    const Cigar c = parseCigar("2S3M1I2D4N1=2X1H");
    EXPECT_EQ(c.getReferenceLength(), 3 + 2 + 4 + 1 + 2);
    EXPECT_EQ(c.getQueryLength(), 2 + 3 + 1 + 1 + 2);
}

TEST(CigarText, EveryCigarOfD1RoundTrips)
{
    const std::string bam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
    int status = 0;
    const std::string out = testutil::run("samtools view " + bam + " | cut -f6 | sort -u", &status);
    ASSERT_EQ(status, 0);
    size_t seen = 0, pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const std::string t = out.substr(pos, nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (t == "*") continue;
        ++seen;
        ASSERT_EQ(formatCigar(parseCigar(t)), t);
    }
    EXPECT_GT(seen, 100u);
}

TEST(CigarText, RandomDamageNeverBreaksTheParser)
{
    std::mt19937 rng(11);
    const std::string alphabet = "0123456789MIDNSHP=XB -+ \t\nQ";
    for (int round = 0; round < 200000; ++round) {
        std::string t(rng() % 24, ' ');
        for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
        const Cigar c = parseCigar(t);
        // Whatever was accepted formats to text that parses to the same operations.
        if (!c.empty()) {
            const std::string f = formatCigar(c);
            ASSERT_EQ(parseCigar(f), c) << t;
            for (uint32_t op : c) {
                ASSERT_LT(cigarCode(op), 10u);
                ASSERT_GE(cigarLen(op), 1u);
            }
        }
    }
}

TEST(CigarClip, ClipToQueryKeepsTheCoveredPart)
{
    const struct {
        const char* cigar;
        int64_t a, b;
        const char* clipped;
        int64_t offset;
    } cases[] = {
        {"30M", 5, 33, "25M", 5},           // the range may reach past the end
        {"30M", 0, 25, "25M", 0},
        {"10M2I6M", 0, 25, "10M2I6M", 0},
        {"5M3D5M", 0, 10, "5M3D5M", 0},     // a deletion strictly inside stays
        {"5M3D5M", 5, 10, "5M", 8},         // one at the range's edge goes
        {"5M3D5M", 0, 5, "5M", 0},
        {"4S6M2I4M", 2, 12, "2S6M2I", 0},
        {"4S6M2I4M", 11, 16, "1I4M", 6},
        {"3M2I3M", 4, 6, "1I1M", 3},
        {"3M", 5, 9, "", 3},                // nothing covered
        {"", 0, 4, "", 0},
    };
    for (const auto& c : cases) {
        Cigar cigar = parseCigar(c.cigar);
        const int64_t offset = cigar.clipToQuery(c.a, c.b);
        EXPECT_EQ(formatCigar(cigar), c.clipped) << c.cigar << " " << c.a << "-" << c.b;
        EXPECT_EQ(offset, c.offset) << c.cigar << " " << c.a << "-" << c.b;
    }
}
