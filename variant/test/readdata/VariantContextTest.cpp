/*
 * Checks VariantContext, the in-memory form of one VCF line, as it is built by hand or from a
 * GQBlock, written as text, parsed back, copied and reused. Two helpers carry much of the work:
 * site makes a one-base record, and text writes a record through an IOHandle and returns the line.
 * Positions are held 0-based and half-open but written 1-based, so a stored span of 99 to 100 is
 * text position 100. VCFHeader supplies the names for the sample columns and the state behind the
 * repeated-key warning. The last three tests run the bcftools program and need it on the path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VcfTestUtil.h"
#include "readdata/GQBlock.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"
#include "readdata/VcfRecordConvert.h"

using namespace vcftest;

namespace {

// The result includes the line's newline, so expectations must end in one too. The sample list
// passed in, not the record, decides which sample columns appear and in what order; the records
// written here with an empty list end at INFO.
std::string text(const VariantContext& vc, const std::vector<std::string>& samples)
{
    return captured([&](IOHandle* h) { vc.write(h, samples); });
}

// POS 99 is written as 100, and END 100 makes the span one base long. END is not written from this
// field: it shows up in the text only as an INFO value, so records from here have "." in INFO
// until a test adds something.
VariantContext site(const char* ref, const char* alt)
{
    VariantContext vc;
    vc.CHROM = "chr1";
    vc.POS = 99;
    vc.END = 100;
    vc.setAlleles(ref, std::strlen(ref), alt, std::strlen(alt));
    return vc;
}

// Stops before the #CHROM line because the sample names differ between the two inputs built from
// it: one has three samples, the other sixty. A new key, filter, symbolic ALT or contig used in
// the records below should be declared here as well, since bcftools reads them together.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
    "##FILTER=<ID=s50,Description=\"Less than half of the samples have data\">\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP member\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"SV type\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=50000>\n";

// Records with sorted INFO keys, FILTER names and FORMAT keys after GT, and
// QUAL with two decimals: the forms this writer produces.
const char* kRecords[] = {
    "chr1\t100\trs1\tA\tG\t29.53\tPASS\tAC=1;AF=0.167;DB;DP=30\tGT:AD:DP:GQ:PL\t0/1:10,5:15:40:40,0,200\t0/0:12,0:12:36:0,36,400\t./.:.:.:.:.",
    "chr1\t200\t.\tAT\tA,ATT\t50.25\tq10;s50\tAC=1,2;AF=0.1,0.2;DP=40\tGT:AD:DP:GQ:PL\t1/2:0,5,6:11:20:300,200,190,50,0,60\t0|1:3,3,0:6:10:10,0,90,40,100,200\t0/0:9,0,0:9:27:0,27,300,27,300,300",
    "chr1\t300\tsv1;sv2\tG\t<DEL>\t.\t.\tEND=450;SVTYPE=DEL\tGT\t0/1\t1/1\t0/0",
    "chr1\t400\t.\tC\tC[chr2:500[\t12.75\tPASS\tSVTYPE=BND\tGT\t0/1\t0/0\t./.",
    "chr1\t500\t.\tT\t<NON_REF>\t.\t.\tEND=520\tGT:DP:GQ:MIN_DP:PL\t0/0:20:30:15:0,30,450\t0/0:8:21:5:0,21,300\t0/0:0:0:0:0,0,0",
    "chr1\t600\t.\tCAG\tC,<NON_REF>\t99.99\tPASS\tDP=12\tGT:AD:DP:GQ:PL\t0/1:6,6,0:12:99:200,0,180,230,210,400\t./.:.:.:.:.\t0/0:4,0,0:4:12:0,12,120,12,120,120",
    "chr2\t20\t.\tN\tA,C,T\t0.55\t.\t.\tGT\t1/2\t2/3\t0/3",
    "chr2\t30\t.\tACGT\t*,A\t3.25\tPASS\tAC=1,1\tGT:AD\t1/2:0,3,4\t0/0:5,0,0\t.:.",
};

} // namespace

TEST(VariantContextTest, WriteFormatsEachColumn)
{
    // The edit is applied to a fresh A to G record, and expect is the whole line without its
    // newline. A null expect marks the one case whose text is built at run time, the 300-character
    // INFO value.
    struct Case {
        const char* name;
        std::function<void(VariantContext&)> edit;
        std::vector<std::string> samples;
        const char* expect;
    };
    // The dropped ALT cases turn on length: an allele of length 0 is left out of the column, and
    // if none remains the column becomes ".".
    const Case cases[] = {
        {"minimal record", [](VariantContext&) {}, {}, "chr1\t100\t.\tA\tG\t.\t.\t."},
        {"QUAL two decimals", [](VariantContext& v) { v.QUAL = 29.534; }, {}, "chr1\t100\t.\tA\tG\t29.53\t.\t."},
        {"huge QUAL printed whole", [](VariantContext& v) { v.QUAL = 1e70; }, {},
         "chr1\t100\t.\tA\tG\t10000000000000000725314363815292351261583744096465219555182101554790400.00\t.\t."},
        {"QUAL below one", [](VariantContext& v) { v.QUAL = 0.5; }, {}, "chr1\t100\t.\tA\tG\t0.50\t.\t."},
        {"ID and sorted FILTER", [](VariantContext& v) { v.ID = "rs7"; v.FILTER.insert("s50"); v.FILTER.insert("LowQual"); },
         {}, "chr1\t100\trs7\tA\tG\t.\tLowQual;s50\t."},
        {"REF as set, IUPAC letters and case kept",
         [](VariantContext& v) { v.setAlleles("acgtRYn", 7, "A", 1); }, {}, "chr1\t100\t.\tacgtRYn\tA\t.\t.\t."},
        {"symbolic ALT written as text",
         [](VariantContext& v) { v.ALT.push_back(NON_REF_ALLELE); }, {}, "chr1\t100\t.\tA\tG,<NON_REF>\t.\t.\t."},
        {"dropped ALT skipped", [](VariantContext& v) { v.ALT.insert(v.ALT.begin(), Allele("", 0)); }, {},
         "chr1\t100\t.\tA\tG\t.\t.\t."},
        {"all ALTs dropped", [](VariantContext& v) { v.ALT[0].length = 0; }, {}, "chr1\t100\t.\tA\t.\t.\t.\t."},
        {"INFO sorted, flag, appended values",
         [](VariantContext& v) {
             // Values added under one key pile up in call order while the keys are written sorted,
             // so DP comes last although it was added first. 0.125 has an exact binary form, and
             // two decimals round that tie to the even digit, giving 0.12.
             v.addInfoInt("DP", 30);
             v.addInfo("AF", "%s", "0.5");
             v.addInfoDouble("AF", 0.125);
             v.setInfoFlag("DB", true);
         },
         {}, "chr1\t100\t.\tA\tG\t.\t.\tAF=0.5,0.12;DB;DP=30"},
        {"flag drops values, absent erases",
         [](VariantContext& v) {
             // A flag is a key with an empty value list. Setting X therefore discards its 1 and
             // writes the bare key, while clearing Y removes the key together with its 2.
             v.addInfoInt("X", 1);
             v.setInfoFlag("X", true);
             v.addInfoInt("Y", 2);
             v.setInfoFlag("Y", false);
         },
         {}, "chr1\t100\t.\tA\tG\t.\t.\tX"},
        {"long INFO value", [](VariantContext& v) { v.addInfo("T", "%s", std::string(300, 'x').c_str()); }, {},
         nullptr},
        {"FORMAT with GT first and appended values",
         [](VariantContext& v) {
             // The keys are set in the order DP, AD, GT, MIN_DP but written with GT first and the
             // others sorted. The two AD calls append, giving 4,3 rather than replacing 4 with 3.
             v.setFormatInt("S1", "DP", 7);
             v.setFormatInt("S1", "AD", 4);
             v.setFormatInt("S1", "AD", 3);
             v.setFormat("S1", "GT", "%s", "0/1");
             v.setFormatSize("S1", "MIN_DP", (size_t)2);
         },
         {"S1"}, "chr1\t100\t.\tA\tG\t.\t.\t.\tGT:AD:DP:MIN_DP\t0/1:4,3:7:2"},
        {"only listed samples, in list order, missing values as '.'",
         [](VariantContext& v) {
             // FORMAT is the union of keys over the listed samples. S3 is not listed, so its GQ
             // adds no key; S4 is listed but holds nothing, so it gets "." for both GT and DP.
             v.setFormat("S1", "GT", "0/1");
             v.setFormatInt("S2", "DP", 9);
             v.setFormatInt("S3", "GQ", 50);
         },
         {"S2", "S1", "S4"}, "chr1\t100\t.\tA\tG\t.\t.\t.\tGT:DP\t.:9\t0/1:.\t.:."},
        {"samples without values", [](VariantContext&) {}, {"S1", "S2"}, "chr1\t100\t.\tA\tG\t.\t.\t.\t.\t.\t."},
    };
    for (const Case& c : cases) {
        // A new record per case keeps one edit from leaking into the next.
        VariantContext v = site("A", "G");
        c.edit(v);
        std::string got = text(v, c.samples);
        if (c.expect)
            EXPECT_EQ(std::string(c.expect) + "\n", got) << c.name;
        else
            EXPECT_EQ("chr1\t100\t.\tA\tG\t.\t.\tT=" + std::string(300, 'x') + "\n", got) << c.name;
    }
}

// Values and QUAL are written without printf for the common formats: the
// text must stay exactly what printf writes, ties, signs and extremes too.
TEST(VariantContextTest, FastFormatsWriteWhatPrintfWrites)
{
    // Picked for the edges of fixed-point output: signed zeros, the smallest subnormal, the
    // largest finite doubles, infinities, NaN, and decimals such as 1.005 or 2.675 whose stored
    // binary value is not quite the tie it looks like.
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, 0.125, 0.375, 1.005, 2.675, -2.675, 0.045, 1e-300,
                                  4.9e-324, -1e-7, 123456.785, 1e15 + 0.5, 1e22, 1.7976931348623157e308,
                                  -1.7976931348623157e308, INFINITY, -INFINITY, NAN, -NAN, 29.534, 99.995};
    // A fixed seed makes a failure repeatable on the same build.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1, 1);
    // The exponent runs from -4 to 9, so magnitudes stay below 1e9 and reach down to tiny
    // fractions that print as zero at low precision.
    for (int i = 0; i < 3000; ++i) values.push_back(unit(rng) * std::pow(10.0, double(int(rng() % 14)) - 4));
    // Exact ties in binary at every precision written.
    for (int i = 0; i < 200; ++i) values.push_back(double(int64_t(rng() % 100000)) / 1024.0);
    // The longest text is the negative extreme at nine decimals: a sign, 309 digits, a point and 9
    // decimals make 320 characters plus the terminator, so 400 is enough. Testing more decimals or
    // a wider format means checking this size again.
    char want[400];
    for (double d : values) {
        // An odd number over 1024 has exactly ten decimals ending in 5, which makes it a tie at
        // nine decimals; 128/1024 is 0.125, a tie at two. Ties are where a hand-written formatter
        // departs from printf first, hence the sweep over the precisions.
        for (int p = 0; p <= 9; ++p) {
            const std::string fmt = "%." + std::to_string(p) + "f";
            VariantContext v = site("A", "G");
            v.addInfo("K", fmt.c_str(), d);
            std::snprintf(want, sizeof want, fmt.c_str(), d);
            ASSERT_EQ("chr1\t100\t.\tA\tG\t.\t.\tK=" + std::string(want) + "\n", text(v, {})) << fmt << " " << d;
        }
        // NaN is how a record says it has no QUAL, and it is written as ".", so it has no printf
        // text to compare with. NaN as an INFO value was still compared above.
        if (std::isnan(d)) continue;  // a missing QUAL
        VariantContext v = site("A", "G");
        v.QUAL = d;
        // The width of 4 shows only for positive infinity, which comes out as " inf" with a
        // leading space. The shortest finite text, such as 0.50, already fills four characters.
        std::snprintf(want, sizeof want, "%4.2f", d);
        ASSERT_EQ("chr1\t100\t.\tA\tG\t" + std::string(want) + "\t.\t.\n", text(v, {})) << d;
    }
    // Formats next to the plain "%.Nf" with N up to 9: integer extremes, strings, ten decimals,
    // trailing text, %g and a field width. They must keep their printf meaning, so 2.25 under
    // %5.1f rounds to the even 2.2 and is padded to five characters.
    const struct {
        const char* fmt;
        std::function<void(VariantContext&, const char*)> add;
        const char* expect;
    } others[] = {
        {"%d", [](VariantContext& v, const char* f) { v.addInfo("K", f, INT32_MIN); }, "K=-2147483648"},
        {"%d", [](VariantContext& v, const char* f) { v.addInfo("K", f, INT32_MAX); }, "K=2147483647"},
        {"%s", [](VariantContext& v, const char* f) { v.addInfo("K", f, "a,b"); }, "K=a,b"},
        {"%.10f", [](VariantContext& v, const char* f) { v.addInfo("K", f, 0.1); }, "K=0.1000000000"},
        {"%.2fx", [](VariantContext& v, const char* f) { v.addInfo("K", f, 0.125); }, "K=0.12x"},
        {"%.3g", [](VariantContext& v, const char* f) { v.addInfo("K", f, 0.0012345); }, "K=0.00123"},
        {"%5.1f", [](VariantContext& v, const char* f) { v.addInfo("K", f, 2.25); }, "K=  2.2"},
    };
    for (const auto& c : others) {
        VariantContext v = site("A", "G");
        c.add(v, c.fmt);
        EXPECT_EQ("chr1\t100\t.\tA\tG\t.\t.\t" + std::string(c.expect) + "\n", text(v, {})) << c.fmt;
    }
}

// One record object is meant to serve for many lines, so clear must bring back the empty state,
// including NaN for QUAL rather than 0, which would be written as a real quality.
TEST(VariantContextTest, ClearResetsForReuse)
{
    VariantContext v = site("A", "G");
    v.ID = "x";
    v.QUAL = 3;
    v.FILTER.insert("q10");
    v.addInfoInt("DP", 3);
    v.setFormatInt("S1", "DP", 3);
    v.clear();
    EXPECT_TRUE(v.CHROM.empty() && v.ID.empty() && v.ALT.empty() && v.FILTER.empty() && v.INFO.empty() &&
                v.FORMAT.empty());
    EXPECT_EQ(0, v.POS);
    EXPECT_EQ(0, v.END);
    EXPECT_TRUE(std::isnan(v.QUAL));
    // Recycled nodes must not carry old values.
    v.CHROM = "chr2";
    // POS is left at the 0 that clear set, which is why the line below shows position 1. S1 had a
    // DP before the clear; now it must give a plain "." and DP must not return as a FORMAT key.
    v.setAlleles("C", 1, "T", 1);
    v.addInfoInt("AC", 1);
    v.setFormatInt("S2", "GQ", 9);
    EXPECT_EQ("chr2\t1\t.\tC\tT\t.\t.\tAC=1\tGQ\t.\t9\n", text(v, {"S1", "S2"}));
}

// Block start 100 is 0-based and becomes POS 101 in the text; the exclusive end 104 equals the
// 1-based last position, so it is written unchanged as END=104. REF is the first base in upper
// case.
TEST(VariantContextTest, ReferenceBlockRecord)
{
    GQBlock b;
    b.minGQ = 20;
    b.maxGQ = 30;
    b.start = 100;
    b.end = 104;
    b.bases = {'a', 'C', 'G', 'T'};
    b.DPs = {5, 3, 9, 7};
    b.GQs = {25, 21, 29, 22};
    b.minPL = {0, 30, 45};
    // Building the record sorts the block's DPs and GQs in place, so the block is changed by the
    // call. DPs become 3,5,7,9: MIN_DP is the first, 3, and DP is the one at index 4/2, 7. GQ
    // comes from the PLs, not from GQs: the second lowest of 0,30,45 is 30.
    VariantContext v(b, "chr1", "samples");
    EXPECT_EQ(100, v.POS);
    EXPECT_EQ(104, v.END);
    EXPECT_EQ("chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=104\tGT:DP:GQ:MIN_DP:PL\t0/0:7:30:3:0,30,45\n",
              text(v, {"samples"}));
    EXPECT_EQ((std::vector<int32_t>{3, 5, 7, 9}), b.DPs);
    EXPECT_EQ((std::vector<int32_t>{21, 22, 25, 29}), b.GQs);

    // GQ is capped at 99 and the lowest PL need not come first.
    b.minPL = {400, 0, 250};
    // The second lowest of 400,0,250 is 250, which the cap turns into 99. Reading the second entry
    // instead would give 0.
    EXPECT_EQ("99", VariantContext(b, "chr1", "s").FORMAT["s"]["GQ"][0]);
}

// Long blocks: depths and qualities of narrow and of wide ranges (negative
// and extreme values too) end sorted as std::sort sorts them, and the record
// takes the smallest and the middle of them.
TEST(VariantContextTest, ReferenceBlockOfManyPositions)
{
    std::mt19937 rng(3);
    // Each row is a count with inclusive value bounds. The rows cover 63 and 64 positions, few
    // distinct values, negative values, a span too wide for a 32-bit difference, and 65536 equal
    // values.
    const struct {
        size_t n;
        int32_t lo, hi;
    } shapes[] = {{63, 0, 5}, {64, 0, 99}, {1000, 20, 43}, {5000, 0, 99}, {4001, -3, 3}, {300, 0, 1000000},
                  {2000, INT32_MIN, INT32_MAX}, {1 << 16, 7, 7}};
    for (const auto& sh : shapes) {
        GQBlock b;
        b.start = 10;
        // The span matches the number of bases and depths, as in a real block: n positions from 10
        // end at 10 + n, exclusive.
        b.end = uint32_t(10 + sh.n);
        b.bases.assign(sh.n, 'A');
        std::uniform_int_distribution<int32_t> value(sh.lo, sh.hi);
        for (size_t i = 0; i < sh.n; ++i) {
            b.DPs.push_back(value(rng));
            b.GQs.push_back(value(rng));
        }
        b.minPL = {0, 40, 80};
        // The copies must be taken before the record is built, because the constructor reorders
        // the originals; copied afterwards, the comparison would prove nothing about the values
        // that went in.
        std::vector<int32_t> dps = b.DPs, gqs = b.GQs;
        std::sort(dps.begin(), dps.end());
        std::sort(gqs.begin(), gqs.end());
        VariantContext v(b, "chr1", "s");
        EXPECT_EQ(dps, b.DPs) << sh.n << " " << sh.lo << " " << sh.hi;
        EXPECT_EQ(gqs, b.GQs) << sh.n << " " << sh.lo << " " << sh.hi;
        EXPECT_EQ(std::to_string(dps[0]), v.FORMAT["s"]["MIN_DP"][0]);
        // For an even count this is the upper of the two middle values, with no averaging: index
        // 32 of 64. For 4001 it is index 2000, the true middle.
        EXPECT_EQ(std::to_string(dps[sh.n / 2]), v.FORMAT["s"]["DP"][0]);
    }
}

TEST(VariantContextTest, ParseRejectsMalformedLines)
{
    // Setting the names directly is enough for parse, which needs them to match sample columns to
    // names. Two names here make the line with three sample columns one too long.
    VCFHeader h;
    h.samples = {"S1", "S2"};
    const char* bad[] = {
        "",
        "chr1\t100\t.\tA\tG\t.\t.",                       // 7 columns
        "\t100\t.\tA\tG\t.\t.\t.",                        // empty CHROM
        "chr1\tx\t.\tA\tG\t.\t.\t.",                      // POS not a number
        "chr1\t-5\t.\tA\tG\t.\t.\t.",                     // negative POS
        "chr1\t99999999999\t.\tA\tG\t.\t.\t.",            // POS overflows
        "chr1\t100\t.\t\tG\t.\t.\t.",                     // empty REF
        "chr1\t100\t.\tA\tG,,T\t.\t.\t.",                 // empty ALT
        "chr1\t100\t.\tA\tG\t1.5x\t.\t.",                 // QUAL
        "chr1\t100\t.\tA\tG\t.\t.\t=3",                   // INFO without key
        "chr1\t100\t.\tA\tG\t.\t.\t.\tGT\t0/1\t0/1\t0/1", // more samples than the header
        "chr1\t100\t.\tA\tG\t.\t.\t.\tGT\t0/1:5",         // more values than keys
        "chr1\t100\t.\tA\tG\t.\t.\t.\tGT::DP\t0/1:5:3",  // empty FORMAT key
    };
    // The same record takes one failing line after another. Only the return value is checked, so
    // nothing here promises what the fields hold after a failure.
    VariantContext v;
    for (const char* line : bad) EXPECT_FALSE(v.parse(line, std::strlen(line), h)) << line;
}

// Reads one line that uses each column, then a second into the same record to show that earlier
// values do not stay behind.
TEST(VariantContextTest, ParseFillsFields)
{
    VCFHeader h;
    h.samples = {"S1", "S2"};
    VariantContext v;
    // The "\r\n" is part of the length passed in. It must be cut off before the columns are split,
    // or the last AD value would read "4\r". S2 has no column here, which is allowed: fewer
    // samples than the header are accepted, more are not.
    const std::string line = "chr1\t300\trs9\tG\t<DEL>,<FOO>,A\t7.5\tq10;PASS\tEND=450;DB;AF=0.1,0.2\tGT:AD\t0/1:3,4\r\n";
    ASSERT_TRUE(v.parse(line.data(), line.size(), h));
    EXPECT_EQ("chr1", v.CHROM);
    EXPECT_EQ(299, v.POS);
    // INFO END is 1-based and inclusive, which is the same number as a 0-based exclusive end, so
    // 450 is stored unchanged and takes precedence over the one-base REF.
    EXPECT_EQ(450, v.END);
    EXPECT_EQ("rs9", v.ID);
    EXPECT_EQ("G", alleleString(v.REF));
    ASSERT_EQ(3u, v.ALT.size());
    EXPECT_TRUE(v.ALT[0].isSymbolic());
    EXPECT_EQ("<DEL>", alleleString(v.ALT[0]));
    EXPECT_FALSE(v.ALT[1].isSymbolic());  // not in the table: kept as text
    EXPECT_EQ("<FOO>", alleleString(v.ALT[1]));
    EXPECT_DOUBLE_EQ(7.5, v.QUAL);
    EXPECT_EQ((std::set<std::string>{"PASS", "q10"}), v.FILTER);
    EXPECT_TRUE(v.INFO["DB"].empty());
    EXPECT_EQ((std::vector<std::string>{"0.1", "0.2"}), v.INFO["AF"]);
    EXPECT_EQ((std::vector<std::string>{"3", "4"}), v.FORMAT["S1"]["AD"]);
    // Uses count because indexing the map would create the very entry that must be absent.
    EXPECT_EQ(0u, v.FORMAT.count("S2"));

    // Without END the span is the REF length; a symbolic REF counts one.
    const std::string l2 = "chr1\t10\t.\tACG\tA\t.\t.\t.";
    ASSERT_TRUE(v.parse(l2.data(), l2.size(), h));
    EXPECT_EQ(9, v.POS);
    // The span is POS 9 plus the three bases of ACG, giving 12. The 450 from the previous line
    // must be gone, as must its 7.5 QUAL, now NaN.
    EXPECT_EQ(12, v.END);
    EXPECT_TRUE(std::isnan(v.QUAL));
}

// Copies and moves must not depend on allele text owned by the record they came from. The 24-base
// REF is there to give that text some length.
TEST(VariantContextTest, CopiesKeepTheirOwnAlleles)
{
    VCFHeader h;
    VariantContext v;
    const std::string line = "chr1\t5\t.\tACGTACGTACGTACGTACGTACGT\tA,<NON_REF>\t.\t.\t.";
    ASSERT_TRUE(v.parse(line.data(), line.size(), h));
    std::string expect = text(v, {}) ;
    VariantContext copy(v);
    VariantContext assigned;
    assigned = v;
    VariantContext moved(std::move(v));
    VariantContext moveAssigned;
    // The source is a temporary that dies at the end of this statement, so allele text still
    // pointing into it would be left dangling.
    moveAssigned = VariantContext(moved);
    // Clearing the moved-from record and parsing another line into it disturbs whatever storage it
    // still has. A copy that shared that storage would then no longer write the text saved in
    // expect.
    v.clear();
    const std::string other = "chr9\t1\t.\tT\tC\t.\t.\t.";
    ASSERT_TRUE(v.parse(other.data(), other.size(), h));
    EXPECT_EQ(expect, text(copy, {}));
    EXPECT_EQ(expect, text(assigned, {}));
    EXPECT_EQ(expect, text(moved, {}));
    EXPECT_EQ(expect, text(moveAssigned, {}));
}

// REF must come back letter for letter by both routes: parsed straight into a record, and parsed
// into a VCFCache::Event and converted. The records and the event are reused, so a short REF
// follows a longer one.
TEST(VariantContextTest, RefWrittenAsRead)
{
    VCFHeader h;
    h.samples = {"S1"};
    const char* refs[] = {"A", "ACGTN", "R", "acgtn", "NRYKMSWBDHV", "*", ".", "aRyN"};
    VariantContext v, work;
    VCFCache::Event ev;
    for (const char* ref : refs) {
        const std::string line = std::string("chr1\t10\t.\t") + ref + "\tA\t.\t.\t.\tGT\t0/1";
        ASSERT_TRUE(v.parse(line.data(), line.size(), h)) << line;
        EXPECT_EQ(line + "\n", text(v, h.samples));
        // POS is 9 and each REF character counts as one base, including "*" and ".", so ACGTN ends
        // at 14.
        EXPECT_EQ(9 + (int)std::strlen(ref), v.END) << ref;
        ASSERT_GE(ev.parse(line.data(), line.size()), 0) << line;
        const VariantContext* out = nullptr;
        ASSERT_TRUE(vcfRecordToVariantContext(out, ev, h, &work)) << line;
        EXPECT_EQ(line + "\n", text(work, h.samples));
    }
}

// A FORMAT column that names a key twice keeps the first value of each
// sample, as bcftools does; the record is written with the key once.
TEST(VariantContextTest, RepeatedFormatKeyKeepsFirstValue)
{
    VCFHeader h;
    h.samples = {"S1", "S2"};
    // columns holds FORMAT and the sample columns, gt1 the genotype expected for S1, and written
    // the same columns after rewriting. In the third case S2's first DP is ".", and it stays
    // missing although 8 follows: the first value wins even when it is missing.
    struct Case { const char* columns; const char* gt1; const char* written; };
    const Case cases[] = {
        {"GT:GT\t0/1:./.\t1/1:0/0", "0/1", "GT\t0/1\t1/1"},
        {"GT:DP:GT\t0/1:5:1/1\t./.:3:0/1", "0/1", "GT:DP\t0/1:5\t./.:3"},
        {"DP:GT:DP:DP\t4:1|0:7:9\t.:0|0:8", "1|0", "GT:DP\t1|0:4\t0|0:."},
        {"GT:GT\t0/1\t./.:1/1", "0/1", "GT\t0/1\t./."},  // values may stop early
    };
    // Repeated keys log a warning; capturing it keeps it out of the test output.
    testing::internal::CaptureStderr();
    VariantContext v;
    for (const Case& c : cases) {
        const std::string line = std::string("chr1\t10\t.\tA\tG\t.\t.\t.\t") + c.columns;
        ASSERT_TRUE(v.parse(line.data(), line.size(), h)) << line;
        EXPECT_EQ((std::vector<std::string>{c.gt1}), v.FORMAT["S1"]["GT"]) << line;
        EXPECT_EQ(std::string("chr1\t10\t.\tA\tG\t.\t.\t.\t") + c.written + "\n", text(v, h.samples)) << line;
    }
    // Too many values is still an error with a repeated key.
    const std::string extra = "chr1\t10\t.\tA\tG\t.\t.\t.\tGT:GT\t0/1:0/1:0/1\t.";
    // Values are counted against the keys as listed, repeats included: GT:GT allows two, as the
    // first case shows, and the third value here makes the line malformed.
    EXPECT_FALSE(v.parse(extra.data(), extra.size(), h));
    testing::internal::GetCapturedStderr();
}

// The repeated-key warning comes once per header read, however many records
// and threads meet a repeat, and names the key, the record and the file.
TEST(VariantContextTest, RepeatedFormatKeyWarnsOncePerFile)
{
    const std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // Counts log lines rather than matches, adding 0 or 1 for each line.
    auto warnings = [](const std::string& log) {
        size_t n = 0;
        for (const std::string& l : lines(log)) n += l.find("is repeated") != std::string::npos;
        return n;
    };
    // Two headers from the same text but with different file names, to show that the warning state
    // belongs to the header and not to the process.
    VCFHeader one, two;
    ASSERT_TRUE(one.parse(header.data(), header.size(), "one.vcf"));
    ASSERT_TRUE(two.parse(header.data(), header.size(), "two.vcf"));

    testing::internal::CaptureStderr();
    VariantContext v;
    // Empty keys make a malformed line, not a repeat.
    const std::string empty = "chr1\t5\t.\tA\tG\t.\t.\t.\tGT:::DP\t0/1";
    // This line must neither warn nor use up the header's single warning. If it did, the message
    // checked below would name chr1:5 instead of chr1:10.
    EXPECT_FALSE(v.parse(empty.data(), empty.size(), one));
    for (int pos = 10; pos < 13; ++pos) {
        const std::string line = "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t.\t.\t.\tGT:DP:GT\t0/1:4:1/1";
        ASSERT_TRUE(v.parse(line.data(), line.size(), one));
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, warnings(log)) << log;
    EXPECT_NE(std::string::npos, log.find("FORMAT key GT is repeated at chr1:10 in VCF file one.vcf")) << log;

    testing::internal::CaptureStderr();
    // Eight threads parse into their own records but share one header, so the decision to warn
    // must be made by exactly one of them.
    std::vector<std::thread> threads;
    std::atomic<int> parsed{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&two, &parsed, t] {
            VariantContext w;
            for (int i = 0; i < 500; ++i) {
                const std::string line = "chr" + std::to_string(t) + "\t" + std::to_string(i + 1) +
                                         "\t.\tA\tG\t.\t.\t.\tDP:DP\t3:4";
                // Successes are summed in an atomic and checked after the join, on the main
                // thread.
                parsed += w.parse(line.data(), line.size(), two);
            }
        });
    for (std::thread& t : threads) t.join();
    // The first file was warned about already; a new read of it warns again.
    const std::string again = "chr1\t1\t.\tA\tG\t.\t.\t.\tGT:GT\t0/1";
    // No warning is expected from this line. The next one reads the header again, which rearms the
    // warning, and the line after that sets it off. With the one from the threads that makes the
    // two counted below.
    ASSERT_TRUE(v.parse(again.data(), again.size(), one));
    ASSERT_TRUE(one.parse(header.data(), header.size(), "one.vcf"));
    ASSERT_TRUE(v.parse(again.data(), again.size(), one));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(8 * 500, parsed.load());
    EXPECT_EQ(2u, warnings(log)) << log;
    // Which thread warns first is not fixed, so only the key and the file are checked, not the
    // position.
    EXPECT_NE(std::string::npos, log.find("FORMAT key DP is repeated")) << log;
    EXPECT_NE(std::string::npos, log.find("in VCF file two.vcf")) << log;
}

// bcftools reads what we write back with the values it reads from the input:
// REFs with IUPAC letters, '*', '.' and lower case, a repeated FORMAT key
// (first value kept on both sides) and a header line with a bracketed list.
TEST(VariantContextTest, RewriteReadByBcftoolsFieldByField)
{
    const std::string meta = "##META=<ID=Assay,Type=String,Number=.,Values=[WholeGenome, Exome]>";
    const std::string in = "##fileformat=VCFv4.3\n" + meta +
                           "\n"
                           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                           "##contig=<ID=chr1,length=1000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
                           "chr1\t10\t.\tR\tA\t.\t.\t.\tGT:GT\t0/1:./.\t1/1:0/0\n"
                           "chr1\t11\t.\tacgt\tA\t5.5\tPASS\t.\tGT:DP:GT\t0/1:5:1/1\t./.:3:0/1\n"
                           "chr1\t20\t.\t*\tA\t.\t.\t.\tGT\t0/1\t1/1\n"
                           "chr1\t30\t.\tM\t<DEL>\t.\t.\t.\tDP:DP\t4:7\t.:8\n"
                           "chr1\t40\t.\tNRYKn\tA,C\t.\t.\t.\tGT:DP\t1/2:9\t0/0:2\n"
                           "chr1\t50\t.\t.\tG\t.\t.\t.\tGT\t0|1\t.\n";
    VCFHeader h;
    ASSERT_TRUE(h.parse(in.data(), in.size(), "in.vcf")) << h.errorText();
    // The rewritten header has to come first; the rewritten records are then appended to it to
    // make a complete file.
    std::string ours = captured([&](IOHandle* o) { h.write(o); });
    testing::internal::CaptureStderr();
    VariantContext v;
    for (const std::string& line : lines(in)) {
        if (line.empty() || line[0] == '#') continue;
        ASSERT_TRUE(v.parse(line.data(), line.size(), h)) << line;
        ours += text(v, h.samples);
    }
    testing::internal::GetCapturedStderr();
    TempDir dir;
    writeFile(dir.file("in.vcf"), in);
    writeFile(dir.file("ours.vcf"), ours);
    const std::string query = "bcftools query -f '%CHROM %POS %REF %ALT %QUAL %FILTER [ %GT %DP]\\n' ";
    int status = 0;
    // Error output is merged into the result so that a failed run explains itself in the assertion
    // message.
    std::string expect = run(query + dir.file("in.vcf") + " 2>&1", &status);
    ASSERT_EQ(0, status) << expect;
    // Pins one line of the reference output, so that two equally wrong or empty results cannot
    // pass as equal. It also shows the first genotype being kept: 0/1 and 1/1, not ./. and 0/0.
    EXPECT_NE(std::string::npos, expect.find("chr1 10 R A . .  0/1 . 1/1 .\n")) << expect;
    std::string got = run(query + dir.file("ours.vcf") + " 2>&1", &status);
    ASSERT_EQ(0, status) << got;
    EXPECT_EQ(expect, got);
    std::string head = run("bcftools view -h " + dir.file("ours.vcf") + " 2>&1", &status);
    ASSERT_EQ(0, status) << head;
    // The newlines on both sides require the bracketed line to survive whole and unaltered.
    EXPECT_NE(std::string::npos, head.find("\n" + meta + "\n")) << head;
}

// Every record of VCFs normalised by bcftools parses and writes back to the
// same text, reusing one record object throughout.
TEST(VariantContextTest, RoundTripThroughBcftools)
{
    TempDir dir;
    std::string in = kHeader;
    in += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
    for (const char* r : kRecords) in += std::string(r) + "\n";
    writeFile(dir.file("in.vcf"), in);

    // Many samples: 60 columns of mixed values.
    std::string many = kHeader;
    many += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int s = 0; s < 60; ++s) many += "\tM" + std::to_string(s);
    many += "\n";
    for (int r = 0; r < 40; ++r) {
        many += "chr2\t" + std::to_string(1000 + r * 7) + "\t.\tA\tC,T\t" + std::to_string(r) + ".25\tPASS\tDP=" +
                std::to_string(r * 3) + "\tGT:AD:DP:GQ:PL";
        for (int s = 0; s < 60; ++s) {
            // Spreads missing and filled cells unevenly over rows and columns. For r=0, s=1, k is
            // 17 % 7 = 3, giving 0/1:3,1,0:4:27:0,1,2,3,4,1. Allele numbers stay within 0 to 2,
            // and six PLs are what a diploid call with three alleles needs.
            int k = (r * 31 + s * 17) % 7;
            if (k == 0)
                many += "\t./.:.:.:.:.";
            else
                many += "\t" + std::to_string(k % 3) + "/" + std::to_string((k + 1) % 3) + ":" + std::to_string(k) +
                        "," + std::to_string(s) + ",0:" + std::to_string(k + s) + ":" + std::to_string(k * 9) +
                        ":0,1,2,3,4," + std::to_string(s);
        }
        many += "\n";
    }
    writeFile(dir.file("many.vcf"), many);

    for (const char* name : {"in.vcf", "many.vcf"}) {
        int status = 0;
        // The comparison uses bcftools' own output, not the text built above, so differences in
        // how it formats a value do not count against the writer.
        std::string norm = run("bcftools view -Ov " + dir.file(name) + " 2>&1", &status);
        ASSERT_EQ(0, status) << norm;
        VCFHeader h;
        ASSERT_TRUE(h.parse(norm.data(), norm.size(), name)) << h.errorText();
        VariantContext v, work;
        VCFCache::Event ev;
        int records = 0;
        for (const std::string& line : lines(norm)) {
            if (line.empty() || line[0] == '#') continue;
            ASSERT_TRUE(v.parse(line.data(), line.size(), h)) << line;
            EXPECT_EQ(line + "\n", text(v, h.samples));
            // The same through a cached record.
            ASSERT_GE(ev.parse(line.data(), line.size()), 0) << line;
            const VariantContext* out = nullptr;
            ASSERT_TRUE(vcfRecordToVariantContext(out, ev, h, &work)) << line;
            // The converter must fill the record lent to it and point out at that, so the caller
            // keeps ownership.
            ASSERT_EQ(&work, out);
            EXPECT_EQ(line + "\n", text(*out, h.samples));
            EXPECT_EQ(ev.pos, out->POS);
            EXPECT_EQ(ev.end, out->END);
            ++records;
        }
        // The first file has 8 records and the second 40; the check fails if the loop skipped
        // lines and so compared too little.
        EXPECT_GT(records, 7) << name;
    }
}

// A header and records built through the API are read by bcftools with the
// values they were given.
TEST(VariantContextTest, BuiltRecordsReadByBcftools)
{
    VCFHeader h;
    h.addItem("ALT", "NON_REF", "Description", "\"Any other allele\"", (const char*)nullptr);
    h.addInfo("END", "1", "Integer", "\"Block end\"");
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(f);
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum depth in the block\"");
    h.setContigs({{"chr1", 0, 100000}});
    // This name must match the one given to the block record and the setFormat calls below; under
    // another name their values would not be written.
    h.addSample("samples");

    std::string out = captured([&](IOHandle* o) { h.write(o); });
    GQBlock b;
    b.start = 10;
    b.end = 20;
    b.bases.assign(10, 'c');
    b.DPs = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    b.GQs.assign(10, 24);
    // Gives GQ 24, the second lowest PL. The ten depths put 13 at index 5 for DP and 8 first for
    // MIN_DP.
    b.minPL = {0, 24, 360};
    out += text(VariantContext(b, "chr1", "samples"), h.samples);
    VariantContext v = site("A", "G");
    // Moves the record to text position 21, just after the block that ends at 20. The END of 100
    // left from site is not written, so the query shows "." for INFO/END.
    v.POS = 20;
    v.setAlleles("T", 1, "G", 1);
    v.ALT.push_back(NON_REF_ALLELE);
    v.QUAL = 45.25;
    v.addInfoInt("DP", 21);
    v.setFormat("samples", "GT", "0/1");
    // Each call appends one number, so the loop order is the allele order: REF, G, then NON_REF.
    // The six PLs below follow the same three alleles.
    for (int x : {11, 10, 0}) v.setFormatInt("samples", "AD", x);
    for (int x : {75, 0, 80, 108, 110, 190}) v.setFormatInt("samples", "PL", x);
    v.setFormatInt("samples", "GQ", 75);
    v.setFormatInt("samples", "DP", 21);
    out += text(v, h.samples);

    TempDir dir;
    writeFile(dir.file("built.vcf"), out);
    int status = 0;
    std::string q = run("bcftools query -f '%POS %REF %ALT %QUAL %INFO/END %INFO/DP [%GT %AD %DP %GQ %MIN_DP %PL]\\n' " +
                            dir.file("built.vcf") + " 2>&1",
                        &status);
    ASSERT_EQ(0, status) << q;
    // A "." marks a value the record never had: INFO DP and AD for the block, INFO END and MIN_DP
    // for the variant.
    EXPECT_EQ("11 C <NON_REF> . 20 . 0/0 . 13 24 8 0,24,360\n"
              "21 T G,<NON_REF> 45.25 . 21 0/1 11,10,0 21 75 . 75,0,80,108,110,190\n",
              q);
}
