/*
 * Damages valid seed texts with a seeded generator, so that a failure repeats on the next run, and
 * feeds them to the parsers. Refused input is a normal outcome; accepted input is written out,
 * parsed again and written a second time, and the two written texts must agree. The damaged text
 * itself is not compared, since writing may bring it into another form. Floors on the number of
 * accepted inputs keep two of the tests from passing with nearly everything refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VcfTestUtil.h"
#include "base/Exception.h"
#include "readdata/GQBlock.h"
#include "readdata/MemoryIOHandle.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"
#include "readdata/VariantExpression.h"
#include "readdata/VcfRecordConvert.h"

// Random damage to VCF lines, header text, FGQB lines and expressions: no
// crash (run under AddressSanitizer too), and whatever parses writes a text
// that parses back to the same text.

using namespace vcftest;

namespace {

// Each seed has two sample columns, matching the two samples set in the test. Between them they
// hold symbolic and breakend ALTs, a phased genotype, several filters and samples given as a lone
// dot.
const char* kSeedLines[] = {
    "chr1\t100\trs1\tA\tG\t29.53\tPASS\tAC=1;AF=0.167;DB;DP=30\tGT:AD:DP:GQ:PL\t0/1:10,5:15:40:40,0,200\t0/0:12,0:12:36:0,36,400",
    "chr1\t200\t.\tAT\tA,ATT,<NON_REF>\t50.25\tq10;s50\tEND=300;AF=0.1,0.2\tGT:AD\t1/2:0,5,6\t.",
    "chr2\t1\t.\tN\tC[chr2:500[,<DEL>\t.\t.\t.\tGT\t0|1\t1|1",
    "chrM\t16000\tx;y\tacgtn\t*\t1e3\t.\tSVTYPE=BND;K\t.\t.\t.",
};

// Separators are repeated to make them likelier picks, because damage to the column and list
// structure reaches more parsing branches than changed letters do.
const char kAlphabet[] = "\t\t\t::,,;;==<>[].*0123456789ACGTNacgt-+eE\r\nGTADPLENDx";

// Makes one to four edits, each on the result of the one before. The position may equal the
// length, which lets an insertion append, so erasing and overwriting check it first. After a cut
// to nothing only an insertion can add text again.
std::string mutate(std::mt19937& rng, std::string s)
{
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
        case 0: s = s.substr(0, at); break;  // truncate
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
        // The -1 keeps the literal's closing NUL out of the draw; NUL bytes come only from the
        // edit that writes an arbitrary byte.
        case 2: s.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]); break;
        case 3: if (at < s.size()) s[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)]; break;
        case 4: if (at < s.size()) s[at] = (char)(rng() % 256); break;
        default: {  // duplicate a piece
            // An empty string is handled apart because a remainder by zero is undefined.
            size_t from = s.empty() ? 0 : rng() % s.size();
            s.insert(at, s.substr(from, rng() % 12));
        }
        }
    }
    return s;
}

} // namespace

TEST(VariantRecordFuzzTest, DamagedRecordLines)
{
    VCFHeader h;
    h.samples = {"S1", "S2"};
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("AF", "A", "Float", "\"f\"");
    h.addInfo("DB", "0", "Flag", "\"b\"");
    h.addFormat("AD", "R", "Integer", "\"a\"");
    h.addFormat("GQ", "1", "Integer", "\"q\"");
    VariantExpression ve(h, {"DP + AF[1]", "FORMAT[1]/AD[0] > 3 && DB", "QUAL / N_ALT", "POS"});
    std::mt19937 rng(12345);
    // The same objects take line after line, so state left over from an earlier record would show
    // up as a difference between the two written texts.
    VariantContext v, again;
    VCFCache::Event ev;
    std::vector<double> vals;
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string line = mutate(rng, kSeedLines[i % 4]);
        // Runs on lines that no parser has accepted yet, so evaluation from text has to cope with
        // damage by itself.
        ve.evaluateLine(line.data(), line.size(), vals);
        if (ev.parse(line.data(), line.size()) >= 0) {
            const VariantContext* out;
            vcfRecordToVariantContext(out, ev, h, &again);
            ve.evaluate(ev, vals);
        }
        // The cached event and the context are tried independently: one may refuse a line that the
        // other accepts.
        if (!v.parse(line.data(), line.size(), h)) continue;
        ++parsed;
        ve.evaluate(v, vals);
        std::string once;
        v.format(once, h.samples);
        ASSERT_TRUE(again.parse(once.data(), once.size(), h)) << "[" << line << "]\n[" << once << "]";
        std::string twice;
        again.format(twice, h.samples);
        ASSERT_EQ(once, twice) << line;
    }
    // At least one line in twenty has to get through, or the comparison above would prove little.
    EXPECT_GT(parsed, 1000);
}

TEST(VariantRecordFuzzTest, DamagedHeaders)
{
    const std::string seed =
        "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, \\\"raw\\\"\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n##contig=<ID=chr1,length=100>\n"
        "##source=x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    std::mt19937 rng(777);
    for (int i = 0; i < 5000; ++i) {
        std::string text = mutate(rng, seed);
        VCFHeader h;
        MemoryIOHandle in(text.data(), text.size());
        if (!h.read(&in, "fuzz.vcf")) {
            // A refusal without a message would leave the user with no reason, so it counts as a
            // failure.
            EXPECT_FALSE(h.errorText().empty());
            continue;
        }
        std::string once;
        h.format(once);
        VCFHeader back;
        ASSERT_TRUE(back.parse(once.data(), once.size())) << back.errorText() << "\n" << once;
        std::string twice;
        back.format(twice);
        ASSERT_EQ(once, twice);
    }
}

TEST(VariantRecordFuzzTest, DamagedFGQBLines)
{
    const std::string seed = "#FGQB\t9\t20\t30\tchr1\t100\tA4CG.1\t30x5+31+-1x2+7\t20+21x3+22x4+29\t0,30,450\n";
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; ++i) {
        std::string line = mutate(rng, seed);
        GQBlock b;
        char name[16];
        MemoryIOHandle in(line.data(), line.size());
        if (!b.readFGQB(&in, name, sizeof name)) continue;
        if (name[0] == 0) continue;  // not an FGQB line
        std::string once = captured([&](IOHandle* o) { b.writeFGQB(o, name); });
        GQBlock r;
        char name2[16];
        ASSERT_TRUE(r.parseFGQB(once.data(), once.size(), name2, sizeof name2)) << line << "\n" << once;
        std::string twice = captured([&](IOHandle* o) { r.writeFGQB(o, name2); });
        ASSERT_EQ(once, twice);
    }
}

TEST(VariantRecordFuzzTest, RandomExpressions)
{
    VCFHeader h;
    h.samples = {"S1"};
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("DB", "0", "Flag", "\"b\"");
    h.addFormat("AD", "R", "Integer", "\"a\"");
    // Tokens such as "INFO/" and "FORMAT[" are incomplete by themselves and become valid only when
    // a suitable token happens to follow.
    const char* tokens[] = {"DP", "DB", "FORMAT/AD", "[", "]", "0", "1", "2.5", "(", ")", "+", "-", "*", "/",
                            "<", "<=", "==", "!=", "&&", "||", "!", "min", "max", "log10", ",", "QUAL",
                            "INFO/", "FORMAT[", "missing", "ifmissing", " "};
    const char* line = "chr1\t7\t.\tA\tG\t12\t.\tDP=5;DB\tAD\t3,4";
    VariantContext v;
    ASSERT_TRUE(v.parse(line, std::strlen(line), h));
    std::mt19937 rng(4242);
    std::vector<double> out;
    int compiled = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string e;
        int n = 1 + rng() % 10;
        // Nothing separates the tokens, so neighbours can fuse: "1" and "2.5" become 12.5, while
        // "DP" and "DB" become the undeclared name DPDB.
        for (int k = 0; k < n; ++k) e += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        try {
            VariantExpression ve(h, {e});
            ve.evaluate(v, out);
            ve.evaluateLine(line, std::strlen(line), out);
            // Reached only when the expression compiled and both evaluations returned; a
            // RuntimeError is accepted, and another kind of exception would fail the test.
            ++compiled;
        } catch (const RuntimeError&) {
        }
    }
    EXPECT_GT(compiled, 100);
}
