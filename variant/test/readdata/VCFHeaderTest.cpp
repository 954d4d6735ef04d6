/*
 * Parses, edits, merges and writes VCF headers in memory, and checks the result either field by
 * field or as whole text. Cases start from calls that add items or from a text parsed by readText,
 * and written turns the header back into text for comparison. One rich sample header serves the
 * parsing, fixed-point and editing cases. The bcftools case runs the external program on files in
 * a temporary directory and compares sorted lines, because writing regroups the items. Malformed
 * input must make reading return false and leave a message that tells where it failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "VcfTestUtil.h"
#include "readdata/MemoryIOHandle.h"
#include "readdata/VCFHeader.h"

using namespace vcftest;

namespace {

// Writes the header through an IOHandle that captured supplies and returns what arrived there, so
// tests can compare the output as one string.
std::string written(const VCFHeader& h)
{
    return captured([&](IOHandle* out) { h.write(out); });
}

// Reads from a memory handle over the text, so no file named by path has to exist. The name
// matters for error messages, which quote it.
bool readText(VCFHeader& h, const std::string& text, const char* path = "test.vcf")
{
    MemoryIOHandle in(text.data(), text.size());
    return h.read(&in, path);
}

// The lines hold the awkward cases together: a comma, an escaped quote and a '>' inside quoted
// text, contigs out of name order, one contig without an assembly, a bracketed list, and a
// structured PEDIGREE line that has no ID. Several tests count its entries, so adding a line here
// changes the numbers they expect.
const char* kRich =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality, with a comma\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency \\\"quoted\\\" > here\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
    "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"MLE count\",Source=\"x\",Version=\"1\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Strand counts\">\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##contig=<ID=chr2,length=5000,assembly=hg38>\n"
    "##contig=<ID=chr1,length=10000,assembly=hg38>\n"
    "##contig=<ID=chrM,length=16569>\n"
    "##source=unit test\n"
    "##reference=file:///ref.fa\n"
    "##PEDIGREE=<Child=C,Mother=M>\n"
    "##META=<ID=Assay,Type=String,Number=.,Values=[WholeGenome, Exome]>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tC\tM\tF\n";

} // namespace

TEST(VCFHeaderTest, WriteOrdersItemsByKindAndId)
{
    VCFHeader h;
    h.addLine("source", "me");
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    // Key and value pairs follow the ID, and the null pointer ends the list.
    h.addItem("contig", "chr2", "length", "50", (const char*)nullptr);
    h.addItem("FILTER", "q10", "Description", "\"Quality below 10\"", (const char*)nullptr);
    h.addInfo("AF", "A", "Float", "\"Frequency\"");
    h.addItem("contig", "chr1", "length", "100", (const char*)nullptr);
    h.addStandardFormat("GT");
    h.addStandardFormat("AD");
    h.addStandardFormat("XX");  // not a standard key: ignored
    // AD is already defined by the standard format above. Adding the same ID again replaces the
    // definition, so the output has one AD line, with the new description.
    h.addFormat("AD", "R", "Integer", "\"Replaced\"");
    h.addSample("S2");
    h.addSample("S1");
    // Kinds come out as FILTER, FORMAT, INFO, contig, and the plain lines follow. FORMAT and INFO
    // are sorted by ID, so AD precedes GT although GT was added first. Contigs keep the order of
    // adding, chr2 before chr1, since that order carries meaning, and so do the samples, S2 before
    // S1.
    EXPECT_EQ("##fileformat=VCFv4.2\n"
              "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Replaced\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##contig=<ID=chr2,length=50>\n"
              "##contig=<ID=chr1,length=100>\n"
              "##source=me\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS2\tS1\n",
              written(h));
    // Without samples the column line must end at INFO; the newline in the searched text proves
    // that FORMAT is gone too.
    h.samples.clear();
    EXPECT_NE(std::string::npos, written(h).find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"));
}

TEST(VCFHeaderTest, ReadParsesLinesItemsAndSamples)
{
    VCFHeader h;
    ASSERT_TRUE(readText(h, kRich)) << h.errorText();
    EXPECT_EQ((std::vector<std::string>{"C", "M", "F"}), h.samples);
    // Only lines that are not items with an ID end up here. META has an ID and becomes an item,
    // PEDIGREE has none and stays as raw text, and the fileformat line is not kept in the list.
    EXPECT_EQ((std::vector<std::string>{"source=unit test", "reference=file:///ref.fa", "PEDIGREE=<Child=C,Mother=M>"}),
              h.lines);
    std::string number, type, desc;
    ASSERT_TRUE(h.getInfoDef("AF", &number, &type, &desc));
    EXPECT_EQ("A", number);
    EXPECT_EQ("Float", type);
    // Values are kept as written, with the outer quotes and the backslashes, which lets the writer
    // put them back unchanged.
    EXPECT_EQ("\"Allele frequency \\\"quoted\\\" > here\"", desc);
    // A null output pointer means that the caller does not want that field.
    EXPECT_TRUE(h.getFormatDef("SB", &number, nullptr, nullptr));
    EXPECT_EQ("4", number);
    // INFO and FORMAT are separate name spaces: SB is defined as FORMAT, so asking for it as INFO
    // finds nothing.
    EXPECT_FALSE(h.getInfoDef("SB"));
    ASSERT_NE(nullptr, h.findItem("INFO", "MLEAC"));
    EXPECT_STREQ("\"x\"", h.findItem("INFO", "MLEAC")->get("Source"));
    EXPECT_STREQ("\"Low quality, with a comma\"", h.findItem("FILTER", "LowQual")->get("Description"));

    // pos is a cursor that a successful search moves past its match. The second call therefore
    // goes on after the one reference line and returns null.
    size_t pos = 0;
    const char* v = h.getValue("reference", pos);
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("file:///ref.fa", v);
    EXPECT_EQ(nullptr, h.getValue("reference", pos));
    // The cursor has to go back to 0 for a new search. A null key matches each of the three plain
    // lines.
    pos = 0;
    int all = 0;
    while (h.getValue(nullptr, pos)) ++all;
    EXPECT_EQ(3, all);
    // A null ID walks through the items of one kind: DP, AF, DB and MLEAC make four.
    pos = 0;
    int infos = 0;
    while (h.findItem("INFO", nullptr, pos)) ++infos;
    EXPECT_EQ(4, infos);

    // Contigs are grouped by their assembly value and keep file order inside a group, so chr2 is
    // first under hg38. chrM names no assembly and lands under the empty key.
    auto contigs = h.getContigs();
    ASSERT_EQ(2u, contigs.size());
    ASSERT_EQ(2u, contigs["hg38"].size());
    EXPECT_STREQ("chr2", contigs["hg38"][0].name);
    EXPECT_EQ(5000u, contigs["hg38"][0].length);
    ASSERT_EQ(1u, contigs[""].size());
    EXPECT_EQ(16569u, contigs[""][0].length);
}

// The first output is compared with the second, not with the input, because writing moves items
// into groups. Once that order is reached, another read and write must not change a byte.
TEST(VCFHeaderTest, WriteReadIsAFixedPoint)
{
    VCFHeader h;
    ASSERT_TRUE(readText(h, kRich));
    std::string once = written(h);
    VCFHeader again;
    ASSERT_TRUE(readText(again, once)) << again.errorText();
    EXPECT_EQ(once, written(again));
}

// Headers written by bcftools keep every line through parse and write; only
// the order changes (items grouped by kind, INFO/FORMAT sorted by ID).
TEST(VCFHeaderTest, RoundTripOfBcftoolsHeaders)
{
    TempDir dir;
    std::string rich = kRich;
    // A data record makes this a complete VCF file for bcftools, with three sample columns to
    // match C, M and F.
    rich += "chr1\t10\t.\tA\tG\t.\tPASS\tDP=3\tGT:AD\t0/1:1,2\t0/0:3,0\t./.:.\n";
    writeFile(dir.file("rich.vcf"), rich);
    const std::string inputs[] = {std::string(QUANDREL_SHARED_DATA) + "/D1/known_sites.vcf.gz", dir.file("rich.vcf")};
    for (const std::string& in : inputs) {
        int status = 0;
        std::string text = run("bcftools view -h " + in + " 2>&1", &status);
        ASSERT_EQ(0, status) << text;
        VCFHeader h;
        ASSERT_TRUE(readText(h, text, in.c_str())) << h.errorText();
        std::string ours = written(h);
        std::vector<std::string> a = lines(text), b = lines(ours);
        // Sorting both sides removes the allowed difference in order, while a lost, added or
        // altered line still shows.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << in;

        // bcftools reads our header back to the same set of lines.
        writeFile(dir.file("ours.vcf"), ours);
        // Without --no-version bcftools would add lines about itself, and the set could not equal
        // ours.
        std::string back = run("bcftools view -h --no-version " + dir.file("ours.vcf") + " 2>&1", &status);
        ASSERT_EQ(0, status) << back;
        std::vector<std::string> c = lines(back);
        std::sort(c.begin(), c.end());
        EXPECT_EQ(b, c) << in;
    }
}

TEST(VCFHeaderTest, MalformedLinesNameFileAndLine)
{
    struct Case { const char* text; const char* expect; };
    const Case cases[] = {
        {"##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
         "line 2 in file bad.vcf"},
        {"##fileformat=VCFv4.2\n##source\n", "line 2 in file bad.vcf"},
        {"##fileformat=VCFv4.2\n##a=1\n##INFO=<ID=X,Description=\"open>\n", "line 3"},
        {"##fileformat=VCFv4.2\n##INFO=<ID=X,Number>\n", "line 2"},
        {"##fileformat=VCFv4.2\n##META=<ID=A,Values=[x, y>\n", "line 2 in file bad.vcf: unterminated '['"},
        {"##fileformat=VCFv4.2\nchr1\t1\t.\tA\tG\t.\t.\t.\n", "line 2"},
        {"##fileformat=VCFv4.2\n\n", "line 2"},
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\n", "line 2"},
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tS1\n", "line 2"},
        {"##fileformat=VCFv4.2\n##a=1\n", "Truncated VCF header in file bad.vcf"},
        {"", "Truncated"},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        // The header already holds a sample, so the failure is also tried on an object that is not
        // empty.
        h.addSample("stale");
        EXPECT_FALSE(readText(h, c.text, "bad.vcf")) << c.text;
        EXPECT_NE(std::string::npos, h.errorText().find(c.expect)) << h.errorText();
        // parse takes the text and its length directly, and must refuse the same inputs as reading
        // through a handle.
        VCFHeader p;
        EXPECT_FALSE(p.parse(c.text, std::strlen(c.text), "bad.vcf")) << c.text;
    }
}

// Structured values may be bracketed lists whose commas do not split them;
// they are kept and written back as read.
TEST(VCFHeaderTest, BracketedListValuesKeptWhole)
{
    struct Case { const char* line; const char* kind; const char* id; const char* key; const char* value; };
    // Commas split fields only outside quotes and brackets. In the Disease line the ']' in "c]"
    // does not close the list, and the '[' in "[x" does not open one. Tissue nests a list, so the
    // first ']' closes the inner one and the value runs on to the second.
    const Case cases[] = {
        {"##META=<ID=Assay,Type=String,Number=.,Values=[WholeGenome, Exome]>", "META", "Assay", "Values",
         "[WholeGenome, Exome]"},
        {"##META=<ID=Disease,Type=String,Number=.,Values=[\"a, b\", \"c]\"],Description=\"[x\">", "META", "Disease",
         "Values", "[\"a, b\", \"c]\"]"},
        {"##META=<ID=Tissue,Type=String,Number=.,Values=[Blood, [Liver, Lung], Skin]>", "META", "Tissue", "Values",
         "[Blood, [Liver, Lung], Skin]"},
        {"##SAMPLE=<ID=S1,Assay=[WholeGenome],Description=\"tumour\">", "SAMPLE", "S1", "Description",
         "\"tumour\""},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("##fileformat=VCFv4.3\n") + c.line + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        VCFHeader h;
        ASSERT_TRUE(readText(h, text)) << h.errorText();
        const VCFHeader::Item* it = h.findItem(c.kind, c.id);
        ASSERT_NE(nullptr, it) << c.line;
        EXPECT_STREQ(c.value, it->get(c.key)) << c.line;
        // The newline on both sides makes this a match of the entire line, not of a part of a
        // longer one.
        EXPECT_NE(std::string::npos, written(h).find(std::string("\n") + c.line + "\n")) << written(h);
    }
}

TEST(VCFHeaderTest, LongLinesAreReadWhole)
{
    // With 5000 characters in the description, a reader that took lines in small fixed pieces
    // would cut this one.
    std::string desc(5000, 'd');
    std::string text = "##fileformat=VCFv4.2\n##INFO=<ID=L,Number=1,Type=String,Description=\"" + desc +
                       "\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    VCFHeader h;
    ASSERT_TRUE(readText(h, text));
    std::string d;
    ASSERT_TRUE(h.getInfoDef("L", nullptr, nullptr, &d));
    EXPECT_EQ("\"" + desc + "\"", d);
}

TEST(VCFHeaderTest, EditingOperations)
{
    VCFHeader h;
    ASSERT_TRUE(readText(h, kRich));
    h.removeInfo("DB");
    h.removeFormat("SB");
    // NON_REF is the one ALT item, and with it the entry for the kind must leave the map, as the
    // count of 0 below checks.
    h.removeItem("ALT", "NON_REF");
    h.removeItem("ALT", "NON_REF");  // absent: nothing happens
    h.removeLines("source");
    EXPECT_FALSE(h.getInfoDef("DB"));
    EXPECT_FALSE(h.getFormatDef("SB"));
    EXPECT_EQ(0u, h.items.count("ALT"));
    EXPECT_EQ(2u, h.lines.size());

    // DP exists as Integer; adding the ID again replaces it, so the type read back is Float.
    h.addItem("INFO", "DP", "Number", "1", "Type", "Float", (const char*)nullptr);
    std::string type;
    h.getInfoDef("DP", nullptr, &type);
    EXPECT_EQ("Float", type);

    std::vector<Contig> cs = {{"c1", 0, 10}, {"c2", 0, 20}};
    // Setting contigs replaces the earlier ones: the hg38 group and the one without an assembly
    // are gone, and one group remains.
    h.setContigs(cs, "GRCh38");
    auto m = h.getContigs();
    ASSERT_EQ(1u, m.size());
    ASSERT_EQ(2u, m["GRCh38"].size());
    EXPECT_STREQ("c2", m["GRCh38"][1].name);
    EXPECT_EQ(20u, m["GRCh38"][1].length);
    EXPECT_NE(std::string::npos, written(h).find("##contig=<ID=c1,length=10,assembly=GRCh38>\n"));
    // Without an assembly name the contigs are grouped under the empty key. The other form of
    // getContigs fills a map that the caller owns.
    h.setContigs(cs);
    std::map<std::string, std::vector<Contig>> filled;
    h.getContigs(filled);
    EXPECT_EQ(2u, filled[""].size());
}

TEST(VCFHeaderTest, MergeAppendsSamplesLinesAndNewItems)
{
    VCFHeader a, b;
    a.addSample("S1");
    a.addLine("source", "x");
    a.addInfo("DP", "1", "Integer", "\"Depth\"");
    a.addItem("contig", "chr1", "length", "100", (const char*)nullptr);
    b.addSample("S2");
    b.addSample("S3");
    b.addLine("source", "x");
    b.addLine("source", "y");
    b.addInfo("DP", "1", "Float", "\"Other depth\"");
    b.addInfo("AF", "A", "Float", "\"Frequency\"");
    b.addItem("contig", "chr1", "length", "100", (const char*)nullptr);
    b.addItem("contig", "chr2", "length", "50", (const char*)nullptr);
    // Receives, for each sample of b in order, its position in the merged list: S2 and S3 follow
    // S1, hence 1 and 2.
    std::vector<int> idx;
    // The DP definitions differ in type, yet the merge succeeds and keeps the one in a. The equal
    // source line and the equal chr1 are not repeated.
    EXPECT_TRUE(a.merge(b, idx));
    EXPECT_EQ((std::vector<int>{1, 2}), idx);
    EXPECT_EQ((std::vector<std::string>{"S1", "S2", "S3"}), a.samples);
    EXPECT_EQ((std::vector<std::string>{"source=x", "source=y"}), a.lines);
    std::string type;
    a.getInfoDef("DP", nullptr, &type);
    EXPECT_EQ("Integer", type);  // existing ID kept
    EXPECT_TRUE(a.getInfoDef("AF"));
    EXPECT_EQ(2u, a.items["contig"].size());

    // A contig with the same name but another length, 101 against 100, means different references,
    // so the merge must report failure.
    VCFHeader c;
    c.addItem("contig", "chr1", "length", "101", (const char*)nullptr);
    EXPECT_FALSE(a.merge(c, idx));
}

// The first holder of a name keeps it, later ones get a number. In the third case the second A
// would become A:2, but that name is taken, so it becomes A:3. The return value tells whether a
// name changed.
TEST(VCFHeaderTest, UniquifySamples)
{
    struct Case { std::vector<std::string> in, out; bool changed; };
    const Case cases[] = {
        {{"A", "B"}, {"A", "B"}, false},
        {{"A", "A", "B", "A"}, {"A", "A:2", "B", "A:3"}, true},
        {{"A", "A:2", "A"}, {"A", "A:2", "A:3"}, true},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(c.changed, h.uniquifySamples());
        EXPECT_EQ(c.out, h.samples);
    }
}
