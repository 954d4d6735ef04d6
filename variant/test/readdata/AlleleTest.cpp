/*
 * Checks how alleles are encoded, compared and classified. Known symbolic texts become one-byte
 * codes from 1 to 31, and unlisted text gives an empty string. The helper for the classification
 * table uses that empty result to choose between code and plain text, so those cases rely on the
 * encoding checked first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "readdata/Allele.h"

namespace {

Allele a(const char* s)
{
    const char* code = encodeSymbolicAllele(s, (int)std::strlen(s));
    // An empty result means there is no code, so "<DEL>" becomes one byte while "<FOO>" keeps its
    // five characters.
    return *code ? Allele(code, 1) : Allele(s, (int)std::strlen(s));
}

} // namespace

TEST(AlleleTest, SymbolicCodes)
{
    EXPECT_EQ(4, encodeSymbolicAllele("<*:DEL>", 7)[0]);
    EXPECT_EQ(14, encodeSymbolicAllele("<NON_REF>", 9)[0]);
    EXPECT_EQ(1, (int)std::strlen(encodeSymbolicAllele("<DEL>", 5)));
    // Exact text only: not a prefix, not another case, not unknown names.
    for (const char* s : {"<NON_REF", "<non_ref>", "<NON_REF>X", "<FOO>", "A", "", "<>"})
        EXPECT_STREQ("", encodeSymbolicAllele(s, (int)std::strlen(s))) << s;
    // Length 5 covers just "<NON_", so nothing matches although the full text lies in memory.
    EXPECT_STREQ("", encodeSymbolicAllele("<NON_REF>", 5));  // the length counts
    EXPECT_STREQ("", encodeSymbolicAllele(nullptr, 0));

    // Every code decodes back to the text that encodes it.
    for (int code = 1; code < 32; ++code) {
        const char* text = symbolicAlleleText(code);
        ASSERT_NE(nullptr, text) << code;
        EXPECT_EQ(code, encodeSymbolicAllele(text, (int)std::strlen(text))[0]) << text;
    }
    // Code 0 can't be used: it is the string terminator, so it would read as "no code".
    EXPECT_EQ(nullptr, symbolicAlleleText(0));
    EXPECT_EQ(nullptr, symbolicAlleleText(32));

    EXPECT_TRUE(NON_REF_ALLELE.isSymbolic());
    EXPECT_EQ("<NON_REF>", alleleString(NON_REF_ALLELE));
    EXPECT_EQ("ACG", alleleString(Allele("ACGT", 3)));
    EXPECT_EQ("", alleleString(Allele()));
}

TEST(AlleleTest, SharedConstants)
{
    EXPECT_EQ(Allele("*", 1), SPAN_DEL_ALLELE);
    EXPECT_FALSE(SPAN_DEL_ALLELE.isSymbolic());
    EXPECT_EQ("*", alleleString(SPAN_DEL_ALLELE));
    EXPECT_EQ(0, EMPTY_ALLELE.length);
    ASSERT_NE(nullptr, EMPTY_ALLELE.bases);
    EXPECT_EQ(Allele(), EMPTY_ALLELE);
    EXPECT_EQ("", alleleString(EMPTY_ALLELE));
    EXPECT_TRUE(EMPTY_STRING_LIST.empty());
    EXPECT_EQ(14, NON_REF_ALLELE.bases[0]);
    EXPECT_EQ(1, NON_REF_ALLELE.length);
}

TEST(AlleleTest, EqualityIgnoresFlags)
{
    // The x lies beyond length 2, so just "AC" is compared; the differing third argument must not
    // matter.
    EXPECT_EQ(Allele("AC", 2, 1), Allele("ACx", 2, 0));
    EXPECT_NE(Allele("AC", 2), Allele("AG", 2));
    EXPECT_NE(Allele("AC", 2), Allele("ACG", 3));
    EXPECT_EQ(Allele(), Allele("", 0));
}

TEST(AlleleTest, VariantType)
{
    struct Case { const char* ref; std::vector<const char*> alts; int type; };
    // The expected type is the OR of what each ALT adds. In the last row GT adds MNP, A adds INDEL
    // through its shorter length, and AC equals REF and adds nothing.
    const Case cases[] = {
        {"A", {"G"}, Allele::SNP},
        {"A", {"AT"}, Allele::INDEL},
        {"AT", {"A"}, Allele::INDEL},
        {"AC", {"GT"}, Allele::MNP},
        {"A", {"<NON_REF>"}, Allele::SYMBOLIC},
        {"A", {"<FOO>"}, Allele::SYMBOLIC},
        {"A", {".A"}, Allele::SYMBOLIC},
        {"A", {"A."}, Allele::SYMBOLIC},
        {"G", {"G]17:198982]"}, Allele::SYMBOLIC},
        {"T", {"[13:123457[T"}, Allele::SYMBOLIC},
        {"A", {"A"}, 0},                        // equal to REF
        {"A", {}, 0},
        {"A", {"G", "AT", "<DEL>"}, Allele::SNP | Allele::INDEL | Allele::SYMBOLIC},
        {"AC", {"GT", "A", "AC"}, Allele::MNP | Allele::INDEL},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (const char* s : c.alts) alts.push_back(a(s));
        EXPECT_EQ(c.type, Allele::calcVariantType(a(c.ref), alts)) << c.ref;
    }
    // A dropped ALT (length 0) is skipped.
    EXPECT_EQ(0, Allele::calcVariantType(a("A"), {Allele("G", 0)}));
}
