// Haplotypes: events against the reference haplotype, the text forms and the
// duplicate and reference rules of the assembly result set.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/BaseCode.h"
#include "algo/assembler/Haplotype.h"

namespace {
const char* kContig = "chr1";

std::string describe(const std::vector<Event>& events)
{
    std::string s;
    for (const Event& e : events)
        s += std::to_string(e.type) + ":" + e.loc.toString() + ":" + std::to_string(e.offset) + "+" +
             std::to_string(e.length) + "=" + e.allele() + " ";
    return s;
}

std::string events(const char* ref, const char* alt, const char* cigar, int mnp, bool check = true, int altStart = 100)
{
    Haplotype r(ref, strlen(ref), GenomeLoc(kContig, 100, 100 + (int)strlen(ref)), true);
    Haplotype h(alt, strlen(alt), GenomeLoc(kContig, altStart, altStart + (int)strlen(alt)));
    h.cigar = parseCigar(cigar);
    std::vector<Event> ev;
    if (check)
        h.getEvents(r, ev, mnp);
    else
        h.getEventsWithoutBaseCheck(r, ev, mnp);
    return describe(ev);
}
}  // namespace

TEST(HaplotypeEvents, SubstitutionsAndMnpRuns)
{
    const struct {
        int mnp;
        const char* expected;
    } cases[] = {
        {0, "0:chr1:101-101:0+1=A 0:chr1:103-103:2+1=G 0:chr1:104-104:3+1=T "},
        {1, "0:chr1:101-101:0+1=A 0:chr1:103-104:2+2=GT "},
        // Closed at the last position of the operation.
        {2, "0:chr1:101-104:0+4=ACGT "},
    };
    for (const auto& c : cases) EXPECT_EQ(events("TCAAA", "ACGTA", "5M", c.mnp), c.expected) << c.mnp;
}

TEST(HaplotypeEvents, IndelsClipsAndNonRegularBases)
{
    const struct {
        const char* ref;
        const char* alt;
        const char* cigar;
        bool check;
        const char* expected;
    } cases[] = {
        // One insertion of length 3 (anchor + 2) spanning one reference base.
        {"ACGTACGT", "ACGTAGGCGT", "5M2I3M", true, "1:chr1:105-105:4+3=AGG "},
        {"ACGTACGT", "ACGCGT", "3M2D3M", true, "2:chr1:103-105:2+1=G "},
        // A deletion at the very start has no anchor.
        {"ACGTACGT", "GTACGT", "2D6M", true, ""},
        // Leading and trailing insertions are never events.
        {"ACGT", "TTACGT", "2I4M", true, ""},
        {"ACGT", "ACGTTT", "4M2I", true, ""},
        // Soft clips cover the clipped bases and the neighbouring aligned base.
        {"ACGTACGT", "TTACGT", "2S4M", true, "3:chr1:101-101:0+3=TTA "},
        {"ACGTACGT", "ACGTTT", "4M2S", true, "3:chr1:104-104:3+3=TTT "},
        // N against a base is a difference only without the base check.
        {"ACNT", "ACGT", "4M", true, ""},
        {"ACNT", "ACGT", "4M", false, "0:chr1:103-103:2+1=G "},
        {"ACGT", "ANGT", "4M", true, ""},
        // An indel anchored on N gives no event with the check.
        {"ANGTACGT", "ANGGGTACGT", "2M2I6M", true, ""},
        {"ANGTACGT", "ANGGGTACGT", "2M2I6M", false, "1:chr1:102-102:1+3=NGG "},
        {"ANGTACGT", "ANACGT", "2M2D4M", true, ""},
        {"ACGTNNGT", "ACGT", "2M4D2M", true, ""},
        // Reference-only operations just move the cursors.
        {"ACGTACGT", "ACGTCGG", "4M1N3M", true, "0:chr1:108-108:6+1=G "},
        {"ACGTACGT", "ACGTAGGT", "1H8M1H", true, "0:chr1:106-106:5+1=G "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(events(c.ref, c.alt, c.cigar, 0, c.check), c.expected) << c.ref << " " << c.alt << " " << c.cigar;
    // A haplotype that starts inside the reference haplotype.
    EXPECT_EQ(events("ACGTACGT", "ACTT", "4M", 0, true, 104), "0:chr1:107-107:2+1=T ");
    // The vector is appended to, not cleared.
    Haplotype r("ACGT", 4, GenomeLoc(kContig, 0, 4), true), h("AGGT", 4, GenomeLoc(kContig, 0, 4));
    h.cigar = parseCigar("4M");
    std::vector<Event> ev(1);
    h.getEvents(r, ev, 0);
    EXPECT_EQ(ev.size(), 2u);
}

TEST(HaplotypeEventsDeathTest, SoftClipInsideTheAlignmentStops)
{
    Haplotype r("ACGTACGT", 8, GenomeLoc(kContig, 0, 8), true), h("ACGTACGT", 8, GenomeLoc(kContig, 0, 8));
    h.cigar = parseCigar("2M2S4M");
    std::vector<Event> ev;
    EXPECT_DEATH(h.getEvents(r, ev, 0), "iC == 0 \\|\\| iC == cigar.size\\(\\) - 1");
    GenomeLoc nameless;
    EXPECT_DEATH(nameless.toString(), "contigName");
}

TEST(HaplotypeText, ToStringAndPrintEvents)
{
    Haplotype r("ACGTACGT", 8, GenomeLoc(kContig, 99, 107), true);
    Haplotype h("ACGTAGGCGT", 10, GenomeLoc(kContig, 99, 107));
    h.cigar = parseCigar("5M2I3M");
    h.score = -1.2345;
    EXPECT_EQ(h.toString(true), "bases=ACGTAGGCGT,len=10,GenomeLoc=chr1:100-107,isRef=f,score=-1235*.001,cigar=5M2I3M");
    EXPECT_EQ(r.toString(false), "bases=ACGTACGT,len=8,GenomeLoc=chr1:100-107,isRef=t,score=0*.001,cigar=");
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    h.printEvents(f, r, false);
    fclose(f);
    EXPECT_EQ(std::string(buf, size), h.toString(false) + ",events=EventMap{chr1:104-104/AGG,}");
    free(buf);
    // A huge CIGAR is cut: the tail after the bases stays within 1023 characters.
    Haplotype big("A", 1, GenomeLoc(kContig, 0, 1));
    for (int k = 0; k < 2000; ++k) big.cigar.push_back(cigarOp(1, k % 2 ? CIGAR_I : CIGAR_M));
    const std::string s = big.toString(false);
    EXPECT_EQ(s.size(), std::string("bases=A").size() + 1023);
}

TEST(BaseCodes, TableClassifiesEveryByte)
{
    int regular = 0;
    for (int b = 0; b < 256; ++b) regular += isRegularBase((uint8_t)b);
    EXPECT_EQ(regular, 8);
    EXPECT_EQ(baseCodeTable['a'], 0);
    EXPECT_EQ(baseCodeTable['G'], 2);
    EXPECT_EQ(baseCodeTable['t'], 3);
    EXPECT_EQ(baseCodeTable['z'], 5);
    EXPECT_EQ(baseCodeTable['N'], 4);
    EXPECT_EQ(baseCodeTable['-'], 4);
    EXPECT_EQ(baseCodeTable[0xC1], 4);
}

TEST(AssemblyResultSetRules, DuplicatesAndReference)
{
    std::string a = "ACGTACGT", b = "ACGTACGT", c = "ACGTACG", d = "ACGTTCGT";
    AssemblyResultSet set;
    Haplotype alt(a.data(), a.size(), GenomeLoc(kContig, 0, 8));
    alt.cigar = parseCigar("8M");
    EXPECT_TRUE(set.add(&alt));
    EXPECT_FALSE(set.add(&alt));
    // Same bases, other flags, score and cigar: still a duplicate.
    Haplotype same(b.data(), b.size(), GenomeLoc(kContig, 5, 13), true);
    same.score = 9;
    EXPECT_FALSE(set.add(&same));
    EXPECT_EQ(set.getRefHaplotype(), nullptr);
    // A prefix is not a duplicate.
    Haplotype prefix(c.data(), c.size(), GenomeLoc(kContig, 0, 7), true);
    EXPECT_TRUE(set.add(&prefix));
    ASSERT_NE(set.getRefHaplotype(), nullptr);
    EXPECT_EQ(std::string(set.getRefHaplotype()->bases), "ACGTACG");
    // A second reference is held but does not replace the first.
    Haplotype ref2(d.data(), d.size(), GenomeLoc(kContig, 0, 8), true);
    EXPECT_TRUE(set.add(&ref2));
    EXPECT_EQ(std::string(set.getRefHaplotype()->bases), "ACGTACG");
    EXPECT_EQ(set.getHaplotypeCount(), 3u);
    // Deep copies: changing the caller's haplotype does not reach the set.
    a[0] = 'T';
    alt.cigar = parseCigar("1M");
    const auto& list = set.getHaplotypeList();
    EXPECT_EQ(std::string(list[0]->bases), "ACGTACGT");
    EXPECT_EQ(formatCigar(list[0]->cigar), "8M");
    EXPECT_TRUE(list[0]->ownsBases);
    EXPECT_EQ(list[1].get(), set.getRefHaplotype());
}
