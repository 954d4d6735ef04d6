/*
 * Compiles a list of arithmetic expressions once against a header and checks that it gives the
 * same numbers for three forms of one VCF record: a parsed context, the raw text line and a cached
 * event. A table pairs each expression with its value, and results come back in list order, so one
 * index serves table, expressions and outputs. Missing data shows as NaN, which has to be tested
 * apart from ordinary numbers. The other tests cover absent columns, refused expressions and
 * threads sharing one compiled list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"
#include "readdata/VariantExpression.h"

namespace {

// DP is declared for both INFO and FORMAT so that a bare DP has to choose, and FS is declared but
// left out of kLine, so it compiles and then evaluates as missing.
VCFHeader header()
{
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("AF", "A", "Float", "\"Frequency\"");
    h.addInfo("DB", "0", "Flag", "\"dbSNP\"");
    h.addInfo("H2", "0", "Flag", "\"HapMap2\"");
    h.addInfo("MQ", "1", "Float", "\"Mapping quality\"");
    h.addInfo("CSQ.x", "1", "String", "\"Dotted name\"");
    h.addInfo("FS", "1", "Float", "\"Fisher strand\"");
    h.addFormat("GT", "1", "String", "\"Genotype\"");
    h.addFormat("AD", "R", "Integer", "\"Allelic depths\"");
    h.addFormat("GQ", "1", "Integer", "\"Genotype quality\"");
    h.addFormat("DP", "1", "Integer", "\"Depth\"");
    // The order must match the sample columns of kLine: T is FORMAT[0], N is FORMAT[1], and
    // FORMAT[2] is out of range.
    h.addSample("T");
    h.addSample("N");
    return h;
}

const char* kLine =
    "chr1\t1000\t.\tA\tG,T\t45.5\tPASS\tDP=30;AF=0.25,0.5;DB;MQ=.;CSQ.x=7\tGT:AD:GQ:DP\t0/1:20,8,2:60:30\t0/0:15,0:.:15";

const double NaN = std::nan("");

struct Case { const char* expr; double value; };
// Worked values: FORMAT/AD[1] / (FORMAT/AD[0] + FORMAT/AD[1]) is 8 / (20 + 8) and leaves out the
// third depth, 2; min(3, DP, 7) + max(1, 2) is 3 + 2. NaN wins over a true operand of ||, as in FS
// > 3 || 1.
const Case kCases[] = {
    {"DP", 30},
    {"INFO/DP", 30},
    {"INFO.DP", 30},
    {"AF[1]", 0.5},
    {"AF", 0.25},
    {"AF[2]", NaN},           // beyond the list
    {"DB", 1},                // flag present
    {"H2", 0},                // flag absent
    {"MQ", NaN},              // "."
    {"FS", NaN},              // absent key
    {"CSQ.x * 2", 14},
    {"QUAL", 45.5},
    {"POS", 1000},
    {"N_ALT", 2},
    {"FORMAT/AD[1]", 8},
    {"FORMAT.AD[2]", 2},
    {"FORMAT[1]/AD[0]", 15},
    {"FORMAT[1]/AD[1] + 1", 1},
    {"FORMAT[1]/GQ", NaN},    // "." in sample 1
    {"FORMAT[1]/AD[2]", NaN}, // shorter list
    {"FORMAT/AD[1] / (FORMAT/AD[0] + FORMAT/AD[1])", 8.0 / 28},
    {"GQ", 60},               // bare FORMAT key: sample 0
    {"FORMAT/DP - DP", 0},    // a bare name prefers INFO
    {"GT", NaN},              // text is not a number
    {"1 + 2 * 3 - 4 / 2", 5},
    {"-(2 + 3) * -1", 5},
    {"2 * 3 > 5", 1},
    {"2 * 3 <= 5", 0},
    {"DP >= 30 && QUAL < 50", 1},
    {"DP != 30 || !DB", 0},
    {"1.5e1 == 15", 1},
    {"FS > 3", NaN},          // missing compares to missing
    {"FS > 3 || 1", NaN},
    {"missing(FS)", 1},
    {"missing(DP)", 0},
    {"ifmissing(FS, -1)", -1},
    {"ifmissing(DP, -1)", 30},
    {"log10(100) + ln(exp(2)) + log(1)", 4},
    {"abs(-3) + sqrt(16)", 7},
    {"min(3, DP, 7) + max(1, 2)", 5},
    {"max(FS, 1)", NaN},
    {"1 / 0", INFINITY},
};

// NaN is unequal to itself, so an expected NaN needs its own branch. Other values may differ by a
// few units in the last place, and infinity matches infinity.
void expectValue(double expect, double got, const char* expr)
{
    if (std::isnan(expect))
        EXPECT_TRUE(std::isnan(got)) << expr << " gave " << got;
    else
        EXPECT_DOUBLE_EQ(expect, got) << expr;
}

} // namespace

TEST(VariantExpressionTest, ValuesOnContextLineAndCachedRecord)
{
    VCFHeader h = header();
    std::vector<std::string> exprs;
    for (const Case& c : kCases) exprs.push_back(c.expr);
    VariantExpression ve(h, exprs);
    ASSERT_EQ(exprs.size(), ve.size());

    VariantContext vc;
    ASSERT_TRUE(vc.parse(kLine, std::strlen(kLine), h));
    VCFCache::Event ev;
    ASSERT_GE(ev.parse(kLine, std::strlen(kLine)), 0);

    std::vector<double> onContext, onLine, onEvent;
    ve.evaluate(vc, onContext);
    ve.evaluateLine(kLine, std::strlen(kLine), onLine);
    ve.evaluate(ev, onEvent);
    ASSERT_EQ(exprs.size(), onContext.size());
    ASSERT_EQ(exprs.size(), onLine.size());
    ASSERT_EQ(exprs.size(), onEvent.size());
    for (size_t i = 0; i < exprs.size(); ++i) {
        expectValue(kCases[i].value, onContext[i], kCases[i].expr);
        expectValue(kCases[i].value, onLine[i], kCases[i].expr);
        expectValue(kCases[i].value, onEvent[i], kCases[i].expr);
    }
}

TEST(VariantExpressionTest, MissingRecordPartsGiveNaN)
{
    VCFHeader h = header();
    VariantExpression ve(h, {"DP", "QUAL", "FORMAT/GQ", "FORMAT[1]/DP", "DB", "N_ALT"});
    // Ends after INFO: there is no FORMAT and no sample column, though the header declares two
    // samples.
    const char* line = "chr1\t5\t.\tA\t.\t.\t.\t.";
    std::vector<double> a, b;
    VariantContext vc;
    ASSERT_TRUE(vc.parse(line, std::strlen(line), h));
    ve.evaluate(vc, a);
    ve.evaluateLine(line, std::strlen(line), b);
    for (const std::vector<double>* v : {&a, &b}) {
        ASSERT_EQ(6u, v->size());
        // The first four are missing values; an absent flag and the count of a "." ALT are real
        // zeros instead.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan((*v)[i])) << i;
        EXPECT_EQ(0, (*v)[4]);
        EXPECT_EQ(0, (*v)[5]);
    }
}

TEST(VariantExpressionTest, CompileErrors)
{
    VCFHeader h = header();
    // GQ is declared only for FORMAT and AF only for INFO, so a known name under the wrong prefix
    // has to fail like an unknown one.
    const std::string bad[] = {
        "", "1 +", "(DP", "DP)", "NOPE", "INFO/GQ", "FORMAT/AF", "FORMAT[2]/GQ", "FORMAT[x]/GQ",
        "AF[", "AF[-1]", "AF[1", "foo(1)", "min()", "log10(1, 2)", "ifmissing(1)", "DP $ 3", "1 2",
        "DP <", "&& DP", std::string(500, '('),
    };
    for (const std::string& e : bad) {
        try {
            // The valid DP comes first, so one bad entry has to refuse the whole list.
            VariantExpression ve(h, {"DP", e});
            ADD_FAILURE() << "compiled: " << e;
        } catch (const RuntimeError& err) {
            EXPECT_NE(nullptr, std::strstr(err.what(), "Cannot compile expression")) << err.what();
        }
    }
}

TEST(VariantExpressionTest, ThreadsShareOneCompiledList)
{
    VCFHeader h = header();
    VariantExpression ve(h, {"FORMAT/AD[1] / (FORMAT/AD[0] + FORMAT/AD[1])", "DP * QUAL", "AF[1] > 0.3"});
    VariantContext vc;
    ASSERT_TRUE(vc.parse(kLine, std::strlen(kLine), h));
    std::vector<double> expect;
    // None of the three values is NaN (8/28, 1365 and 1), which the plain vector comparison in the
    // threads depends on.
    ve.evaluate(vc, expect);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while threads run. Each thread writes only its
        // own slot of bad and its own out, so no lock is needed.
        threads.emplace_back([&, t] {
            std::vector<double> out;
            for (int i = 0; i < 20000; ++i) {
                if (i % 2)
                    ve.evaluate(vc, out);
                else
                    ve.evaluateLine(kLine, std::strlen(kLine), out);
                if (out != expect) ++bad[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(0, bad[t]);
}
