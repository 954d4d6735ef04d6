/*
 * Checks how a BAM record is trimmed to a range of its read bases and how it is turned into an
 * unmapped one. Each test builds a record, changes it in place, and then looks at CIGAR, position,
 * end, bin, flags, bases and tags together, since these have to stay consistent with one another.
 * The helpers turn packed record fields into strings for comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/filters/RecordTrim.h"

using namespace readstest;

namespace {

std::string cigarOf(const bam1_t* b) { return b->core.n_cigar ? cigar_array_to_string(b->core.n_cigar, bam1_cigar(b)) : "*"; }

std::string basesOf(const bam1_t* b) {
    std::string s(b->core.l_qseq, 'N');
    nt16_decode(b->core.l_qseq, bam1_seq(b), &s[0]);
    return s;
}

std::string textTag(const bam1_t* b, const char* tag) {
    const uint8_t* s = bam1_aux_get(b, tag);
    return s && *s == 'Z' ? std::string((const char*)s + 1) : std::string("<none>");
}

BamPtr withTags(const RecSpec& spec, bool emptyBI = false) {
    BamPtr b = makeRecord(spec);
    const int n = b->core.l_qseq;
    std::string bi(n, 'B'), bd(n, 'D'), oq(n, 'I');
    // BI letters change with position, so a cut at the wrong place shows up; BD and OQ repeat one
    // letter and can only show a wrong length.
    for (int i = 0; i < n; ++i) bi[i] = (char)('A' + i % 26);
    if (emptyBI) bi.clear();
    int32_t nm = 3;
    bam1_aux_append(b.get(), "NM", 'i', 4, &nm);
    bam1_aux_append(b.get(), "MD", 'Z', 4, "100");
    bam1_aux_append(b.get(), "BI", 'Z', (int)bi.size() + 1, bi.c_str());
    bam1_aux_append(b.get(), "BD", 'Z', (int)bd.size() + 1, bd.c_str());
    bam1_aux_append(b.get(), "OQ", 'Z', (int)oq.size() + 1, oq.c_str());
    bam1_aux_append(b.get(), "XY", 'Z', 3, "ok");
    return b;
}

TEST(RecordTrimTest, Examples) {
    // qs and qe are a half-open range of read bases to keep, counted with soft clips but not hard
    // ones. Mode 0 changes nothing, 1 clips softly and 2 cuts the bases away. For 15M2D85M from
    // 20, the dropped part spans 15 + 2 + 5 = 22 reference bases, the shift of pos. For 10M5I85M
    // from 12, two inserted bases go without moving pos past 10. A range with no aligned base left
    // unmaps the record, and the result is then true in mode 1 and false in mode 2.
    struct Case {
        const char* cigar;
        int qs, qe, mode;
        bool result;
        int posShift;
        const char* want;  // "*" = unmapped
    } cases[] = {
        {"100M", 20, 80, 1, true, 20, "20S60M20S"},
        {"100M", 20, 80, 2, true, 20, "20H60M20H"},
        {"15M2D85M", 20, 100, 1, true, 22, "20S80M"},
        {"5S95M", 3, 100, 1, true, 0, "5S95M"},
        {"10M5I85M", 12, 100, 1, true, 10, "12S3I85M"},
        {"10M5I85M", 15, 15, 1, true, 0, "*"},
        {"10M5I85M", 15, 15, 2, false, 0, "*"},
        {"20S80M", 2, 18, 1, true, 0, "*"},
        {"20S80M", 2, 18, 2, false, 0, "*"},
        {"100M", 0, 100, 1, true, 0, "100M"},
        {"100M", 0, 100, 2, true, 0, "100M"},
        {"100M", 20, 80, 0, true, 0, "100M"},
        {"3H50M10N50M", 60, 100, 1, true, 70, "60S40M"},  // N before qs stepped over, H before qs dropped
        {"50M10N50M", 0, 55, 2, true, 0, "50M10N5M45H"},
        {"40M20D60M", 0, 40, 1, true, 0, "40M60S"},              // a D at the cut is dropped
    };
    for (const Case& c : cases) {
        RecSpec spec;
        spec.cigar = c.cigar;
        spec.pos = 1000;
        spec.flag = BAM_FPAIRED | BAM_FPROPER_PAIR;
        BamPtr b = withTags(spec);
        // Bases and length are saved before the trim, because mode 2 shortens the record.
        const std::string bases = basesOf(b.get());
        const int len = b->core.l_qseq;
        EXPECT_EQ(bam1_trim(b.get(), c.qs, c.qe, c.mode), c.result) << c.cigar << " " << c.qs << " " << c.qe;
        EXPECT_EQ(cigarOf(b.get()), c.want) << c.cigar << " " << c.qs << " " << c.qe << " mode " << c.mode;
        EXPECT_EQ(b->core.pos, 1000 + c.posShift) << c.cigar;
        EXPECT_EQ(bam1_validate(b.get()), 0) << c.cigar;
        EXPECT_EQ(textTag(b.get(), "XY"), "ok");
        // A range as long as the read leaves the record alone. 5S95M from 3 counts as changed
        // although its CIGAR stays the same, so it loses NM and MD too.
        const bool changed = c.mode != 0 && c.qe - c.qs != len;
        if (std::string(c.want) == "*") {
            EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
            EXPECT_FALSE(b->core.flag & BAM_FPROPER_PAIR);
            EXPECT_EQ(b->core.qual, 0);
            // An unmapped record counts as one base long, so its end is pos + 1.
            EXPECT_EQ(b->end, 1001);
            EXPECT_EQ(basesOf(b.get()), bases);  // full length kept
        } else if (changed) {
            EXPECT_EQ(b->end, (int)bam1_calc_end(b.get(), bam1_cigar(b.get())));
            EXPECT_EQ(b->core.bin, bam_reg2bin(b->core.pos, b->end));
            EXPECT_EQ(bam1_aux_get(b.get(), "NM"), nullptr) << c.cigar;
            EXPECT_EQ(bam1_aux_get(b.get(), "MD"), nullptr) << c.cigar;
            if (c.mode == 2) {
                EXPECT_EQ(basesOf(b.get()), bases.substr(c.qs, c.qe - c.qs));
                EXPECT_EQ(b->core.l_qseq, c.qe - c.qs);
                EXPECT_EQ(textTag(b.get(), "BD"), std::string(c.qe - c.qs, 'D'));
                EXPECT_EQ(textTag(b.get(), "OQ"), std::string(c.qe - c.qs, 'I'));
                EXPECT_EQ(textTag(b.get(), "BI").size(), (size_t)(c.qe - c.qs));
                // The first letter shows where the cut fell: with qs 20 it is 'U', the letter at
                // offset 20.
                EXPECT_EQ(textTag(b.get(), "BI")[0], (char)('A' + c.qs % 26));
            } else {
                EXPECT_EQ(basesOf(b.get()), bases);
                EXPECT_EQ(textTag(b.get(), "OQ").size(), (size_t)len);
            }
        } else {
            EXPECT_NE(bam1_aux_get(b.get(), "NM"), nullptr) << "untouched record keeps NM";
        }
    }
}

TEST(RecordTrimTest, HardModeLeavesAnEmptyBIAlone) {
    RecSpec spec;
    spec.cigar = "100M";
    BamPtr b = withTags(spec, true);
    EXPECT_TRUE(bam1_trim(b.get(), 20, 80, 2));
    // An empty BI has no characters to cut by read offset, so it stays empty while BD shrinks to
    // 80 - 20 = 60.
    EXPECT_EQ(textTag(b.get(), "BI"), "");
    EXPECT_EQ(textTag(b.get(), "BD").size(), 60u);
}

TEST(RecordTrimTest, InvertedRangeIsRefused) {
    RecSpec spec;
    BamPtr b = makeRecord(spec);
    EXPECT_THROW(bam1_trim(b.get(), 6, 4, 1), InvalidArgument);
}

TEST(RecordTrimTest, SetUnmapped) {
    RecSpec spec;
    spec.pos = 16384;
    spec.cigar = "5S20M2I3M";
    spec.flag = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE;
    spec.mtid = 0;
    spec.mpos = 16000;
    spec.isize = -400;
    BamPtr b = makeRecord(spec);
    bam1_aux_append(b.get(), "XY", 'Z', 3, "ok");
    const std::string bases = basesOf(b.get());
    bam1_set_unmapped(b.get());
    // The bin follows from the one-base span 16384 to 16385: 4681 + (16384 >> 14) = 4682.
    EXPECT_EQ(b->core.bin, 4682);
    EXPECT_EQ(b->end, 16385);
    EXPECT_EQ(b->core.n_cigar, 0);
    // Only the proper-pair bit goes and the unmapped bit comes; pairing and strand stay, as do
    // position, mate position and insert size below.
    EXPECT_EQ(b->core.flag, BAM_FPAIRED | BAM_FUNMAP | BAM_FREVERSE);
    EXPECT_EQ(b->core.pos, 16384);
    EXPECT_EQ(b->core.mpos, 16000);
    EXPECT_EQ(b->core.isize, -400);
    EXPECT_EQ(basesOf(b.get()), bases);
    EXPECT_EQ(textTag(b.get(), "XY"), "ok");
    EXPECT_EQ(bam1_validate(b.get()), 0);
}

} // namespace
