// Events from input records, the genotype test, read alleles and the read
// event threads over small hand-made reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/phaser/PhaserTestUtil.h"
#include "algo/phaser/ReadEvtThread.h"
#include "readdata/ReadsTestUtil.h"

namespace {

using phasertest::event;

// Follows an input record to the alleles a read shows: text becomes a record through rec() and
// event(), the record becomes an SNPEvent, and event positions pick bases out of a read. The tests
// are tables of hand-derived cases, one stage to a test, so a failure points at one stage. The
// records say POS 101 because the parsed position is expected 0-based, as 100. threadText() turns
// a read event thread into a string, so that one comparison covers its bases and qualities.
std::string rec(const std::string& ref, const std::string& alt, const std::string& gt = "0/1",
                const std::string& format = "GT") {
    return "chr1\t101\t.\t" + ref + "\t" + alt + "\t.\tPASS\t.\t" + format + "\t" + gt;
}

TEST(SNPEvent, FromRecord) {
    struct Case {
        std::string ref, alt;
        bool ok;
        std::string alts;
    } cases[] = {
        {"A", "C", true, "C"},       {"A", "C,T", true, "CT"}, {"A", ".", true, ""},
        {"AT", "A", false, ""},      {"A", "A,<DEL>", false, "A"}, {"A", "CT", false, ""},
        {"A", "C,", false, "C"},
    };
    for (const Case& c : cases) {
        auto ev = event(rec(c.ref, c.alt));
        PHASER::SNPEvent e;
        EXPECT_EQ(e.setFromVcfEvt(ev.get()), c.ok) << c.ref << " " << c.alt;
        // Alternates read before the refused one stay in the event: "A,<DEL>" leaves A and "C,"
        // leaves C, while a two-base REF leaves none. The return value decides, not whether alts
        // is empty.
        EXPECT_EQ(std::string(e.alts.begin(), e.alts.end()), c.alts) << c.ref << " " << c.alt;
        EXPECT_EQ(e.chr, "chr1");
        EXPECT_EQ(e.pos, 100u);
        if (c.ok) EXPECT_EQ(e.ref, c.ref[0]);
    }
}

TEST(SNPEvent, HeterozygousTest) {
    struct Case {
        std::string alt, gt, format;
        bool het;
    } cases[] = {
        {"C", "0/1", "GT", true},    {"C", "1/0", "GT", true},     {"C,T", "1/2", "GT", true},
        {"C", "0|1", "GT", true},    {"C", "1|0", "GT", true},     {"C", "1/1", "GT", false},
        {"C", "./.", "GT", false},   {"C", "./1", "GT", false},    {"C", "0/1/2", "GT", false},
        {"C", "0", "GT", false},     {"C", "0/1", "AD", false},    {"C,G,T", "0/1", "GT", false},
        {"C", "12:0/1", "AD:GT", true}, {"C", "0/x", "GT", false},
    };
    for (const Case& c : cases) {
        auto ev = event(rec("A", c.alt, c.gt, c.format));
        PHASER::SNPEvent e;
        e.setFromVcfEvt(ev.get());
        // The genotype is found by its FORMAT key: 12:0/1 under AD:GT counts, 0/1 under AD does
        // not. Both alleles must be known and differ, and three alternates are refused even with
        // 0/1.
        EXPECT_EQ(isHetGtFromVcfEvt(e, ev.get()), c.het) << c.alt << " " << c.format << " " << c.gt;
    }
    EXPECT_EQ(getGtStrFromVcfEvt(event(rec("A", "C", "7:1|0", "AD:GT")).get()), "1|0");
    EXPECT_EQ(getGtStrFromVcfEvt(event(rec("A", "C", "7", "AD")).get()), "");
}

TEST(SNPEvent, AlleleOfBase) {
    PHASER::SNPEvent e;
    e.ref = 'A';
    e.alts = {'C', 'T'};
    struct Case {
        char base;
        int qual, allele;
    } cases[] = {{'A', 10, 0}, {'A', 9, -1}, {'C', 30, 1}, {'T', 30, 2}, {'T', 9, -1}, {'G', 40, -1}, {'N', 10, -1}};
    // Quality 10 is the lowest that counts: A at 10 is allele 0, at 9 it is -1. Alternates number
    // from 1 in the order of alts, and a base that is neither REF nor an alternate is -1 even at
    // quality 40.
    for (const Case& c : cases)
        EXPECT_EQ(e.getAllele({uint8_t(c.base), uint8_t(c.qual)}), c.allele) << c.base << " q" << c.qual;
}

TEST(PhaserTables, SymbolsWeightsAndDebugLevel) {
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('A')], 0);
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('C')], 1);
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('G')], 2);
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('T')], 3);
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('N')], 0);
    EXPECT_EQ(PHASER::baseSymbol[uint8_t('c')], 0);
    EXPECT_EQ(PHASER::baseSymbol[2], 4);
    EXPECT_DOUBLE_EQ(PHASER::qualWeight[0], 1.0);
    EXPECT_DOUBLE_EQ(PHASER::qualWeight[10], 10.0);
    EXPECT_DOUBLE_EQ(PHASER::qualWeight[30], 1000.0);
    // Quality 30 weighs 10^3, but 60 weighs 10^4 and not 10^6, so the growth stops in between.
    EXPECT_DOUBLE_EQ(PHASER::qualWeight[60], 10000.0);
    EXPECT_DOUBLE_EQ(PHASER::qualWeight[255], 0.0);
    EXPECT_EQ(PHASER::debugLevelFromText("chr1:100"), 1);
    EXPECT_EQ(PHASER::debugLevelFromText("#3"), 3);
    EXPECT_EQ(PHASER::debugLevelFromText("x#y"), 0);
    // The level is the number after the first # and ends at the next one; without a # it is 1.
    EXPECT_EQ(PHASER::debugLevelFromText("chr1:5#2#7"), 2);
}

// Read r1 at 100 with the given CIGAR, bases ACGT... and quality 30, except
// quality 9 at read offset 3.
std::string threadText(const std::string& cigar, const std::vector<unsigned>& loci, size_t* s = nullptr,
                       size_t* e = nullptr) {
    readstest::RecSpec spec;
    spec.cigar = cigar;
    std::vector<uint32_t> cig = readstest::parseCigar(cigar);
    const int ql = cigar_query_len(int(cig.size()), cig.data());
    spec.qual.assign(size_t(ql), 30);
    if (ql > 3) spec.qual[3] = 9;
    auto read = readstest::makeRead(spec);
    PHASER::ReadEvtThread t;
    PHASER::getReadEvtThread(read.get(), loci, t);
    EXPECT_EQ(t.start, 100u);
    EXPECT_EQ(t.read, read.get());
    EXPECT_EQ(t.basequals.size(), t.iEvt_e - t.iEvt_s);
    if (s) *s = t.iEvt_s;
    if (e) *e = t.iEvt_e;
    std::string out;
    for (const auto& bq : t.basequals) out += std::string(1, char(bq.first)) + std::to_string(bq.second) + " ";
    return out;
}

TEST(ReadEvtThread, BasesAtEvents) {
    // bases of the read: A C G T A C G T ...
    struct Case {
        std::string cigar;
        std::vector<unsigned> loci;
        // Half-open range of indexes into loci, not positions. A read without events still gets a
        // place: loci 50 and 120 give 1 and 1.
        size_t s, e;
        std::string text;
    } cases[] = {
        // start covered, end (110) not
        {"10M", {99, 100, 103, 109, 110}, 1, 4, "A30 T9 C30 "},
        // no event on the read
        {"10M", {50, 120}, 1, 1, ""},
        // 102 and 103 lie in the deletion
        {"2M2D6M", {101, 102, 103, 104}, 0, 4, "C30 N10 N10 G30 "},
        // an insertion has no reference position: 102 is read offset 4
        {"2M2I6M", {101, 102}, 0, 2, "C30 A30 "},
        // soft clips are not aligned bases
        {"2S8M", {100, 101}, 0, 2, "G30 T9 "},
        // events after the last match inside a trailing deletion
        {"4M3D", {101, 104, 106}, 0, 3, "C30 N10 N10 "},
    };
    // Traced for 2M2D6M: 101 is read offset 1 (C), 102 and 103 are deleted and get N with quality
    // 10, and 104 is offset 2 (G). getAllele() gives -1 for such an N.
    for (const Case& c : cases) {
        size_t s = 0, e = 0;
        EXPECT_EQ(threadText(c.cigar, c.loci, &s, &e), c.text) << c.cigar;
        EXPECT_EQ(s, c.s) << c.cigar;
        EXPECT_EQ(e, c.e) << c.cigar;
    }
}

}  // namespace
