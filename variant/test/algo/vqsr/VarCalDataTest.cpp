/*
 * Tests how VCF text becomes the training data of the recalibration. classifyAlleles turns REF and
 * ALT into a type mask, extractVariantDatum fills a datum from an input record and decides whether
 * it is kept, and labelDatum adds flags and priors from resource records. The type has to be set
 * on the datum before labelling, because a resource record labels by matching types. Resource
 * descriptions and the conversion of priors to log odds are checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/VarCalData.h"
#include "base/Exception.h"

namespace {

// The mask has one bit per kind: 1 for a SNP, 2 for an indel, 4 for an MNP. Several ALT alleles
// combine their bits, so G,AT against A gives 1 + 2 = 3 and GT,A against AC gives 4 + 2 = 6. An
// allele equal to REF or empty adds no bit but is still counted.
TEST(VarCalDataTest, ClassifyAlleles) {
    struct Case {
        const char* ref;
        const char* alt;
        int mask;
        int numAlts;
    } cases[] = {
        {"A", "G", 1, 1},       {"A", "G,T", 1, 2},   {"AC", "GT", 4, 1},  {"A", "A", 0, 1},
        {"A", ".", 1, 1},       {"A", "AT", 2, 1},    {"AT", "A", 2, 1},   {"A", "G,AT", 3, 2},
        {"AC", "GT,A", 6, 2},   {"A", "<DEL>", 2, 1}, {"A", "*", 1, 1},    {"A", "A,", 0, 2},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a call that leaves the count unset fails.
        int16_t n = -1;
        EXPECT_EQ(classifyAlleles(c.ref, c.alt, &n), c.mask) << c.ref << ">" << c.alt;
        EXPECT_EQ(n, c.numAlts) << c.ref << ">" << c.alt;
    }
}

// Parses one VCF line; a negative result from parse means that the line was refused, and the test
// reports it.
struct Record {
    VCFCache::Event ev;
    explicit Record(const std::string& line) { EXPECT_GE(ev.parse(line.data(), line.size()), 0) << line; }
};

const std::map<std::string, int> kContigs = {{"chr1", 0}, {"chr2", 1}};

// Sets type and allele count first, then lets extractVariantDatum fill the rest. The datum is
// returned even when kept is false, so callers check the flag before they rely on the fields.
VariantDatum extract(const std::string& line, const std::vector<std::string>& annotations, bool* kept,
                     const std::set<std::string>* ignored = nullptr) {
    Record r(line);
    VariantDatum d;
    d.varType = int16_t(classifyAlleles(r.ev.ref(), r.ev.alt(), &d.numAlts));
    *kept = extractVariantDatum(r.ev, d, annotations, kContigs, ignored, 0);
    return d;
}

TEST(VarCalDataTest, ExtractFillsTypeFlagsAndAnnotations) {
    bool kept = false;
    VariantDatum d = extract("chr2\t100\t.\tC\tT\t35.5\tPASS\tDP=20;FS=0;QD=abc;MQ;SOR=inf;DP=30\tGT\t0/1",
                             {"DP", "FS", "QD", "MQ", "SOR", "ReadPosRankSum"}, &kept);
    ASSERT_TRUE(kept);
    // POS 100 is stored as 99, since positions in the datum count from zero.
    EXPECT_EQ(d.pos, 99);
    EXPECT_EQ(d.refLen, 1);
    EXPECT_EQ(d.contig, 1);
    EXPECT_TRUE(d.snp);
    EXPECT_TRUE(d.ti);
    EXPECT_EQ(d.qual, 35.5);
    ASSERT_EQ(d.x.size(), 6u);
    EXPECT_EQ(d.x[0], 30);  // the later key wins
    EXPECT_EQ(d.x[1], 0);
    for (int j : {2, 3, 4, 5}) EXPECT_TRUE(std::isnan(d.x[size_t(j)])) << j;  // text, flag, infinite, absent
    // At this stage a missing annotation is a NaN in x; the mask is not filled yet.
    EXPECT_TRUE(d.isNull.empty());

    // The snp flag is narrower than the type mask: A to G,T has mask 1 but two ALT alleles, so it
    // is neither snp nor ti. A transition is A with G or C with T, in both directions.
    struct Case {
        const char* refAlt;
        bool snp, ti;
    } cases[] = {{"A\tG", true, true}, {"G\tA", true, true}, {"C\tT", true, true}, {"A\tC", true, false},
                 {"A\tG,T", false, false}, {"AC\tGT", false, false}, {"A\tAT", false, false}};
    for (const Case& c : cases) {
        VariantDatum e = extract(std::string("chr9\t5\t.\t") + c.refAlt + "\t.\t.\t.", {"DP"}, &kept);
        EXPECT_TRUE(kept);
        EXPECT_EQ(e.snp, c.snp) << c.refAlt;
        EXPECT_EQ(e.ti, c.ti) << c.refAlt;
        // A missing QUAL reads as 0 and a contig absent from the map as -1; neither causes the
        // record to be dropped.
        EXPECT_EQ(e.qual, 0);
        EXPECT_EQ(e.contig, -1);
        EXPECT_TRUE(std::isnan(e.x[0]));
    }
}

TEST(VarCalDataTest, InputAndResourceFilterRules) {
    const std::set<std::string> ignored = {"LowQual", ""};
    // One FILTER text is tried in three roles. The filter passes when it is "." or PASS in either
    // case, or when each name besides PASS is in the ignored set. Ignored names are matched with
    // their case, so lowqual stays refused, and one unlisted name such as q10 is enough to refuse
    // the record. Resource records get no ignored set.
    struct Case {
        const char* filter;
        bool input;         // kept without ignored filters
        bool withIgnored;   // kept with LowQual ignored
        bool labels;        // a resource record with this FILTER labels
    } cases[] = {
        {".", true, true, true},           {"PASS", true, true, true},          {"pass", true, true, true},
        {"LowQual", false, true, false},   {"PASS;LowQual", false, true, false}, {"lowqual", false, false, false},
        {"PASS;q10", false, false, false}, {"LowQual;q10", false, false, false},
    };
    for (const Case& c : cases) {
        bool kept = false;
        extract(std::string("chr1\t10\t.\tA\tG\t50\t") + c.filter + "\tDP=3", {"DP"}, &kept);
        EXPECT_EQ(kept, c.input) << c.filter;
        extract(std::string("chr1\t10\t.\tA\tG\t50\t") + c.filter + "\tDP=3", {"DP"}, &kept, &ignored);
        EXPECT_EQ(kept, c.withIgnored) << c.filter;
        VariantDatum d;
        // Gives the datum the SNP type of the A to G resource record; otherwise the labels would
        // be withheld for the type and not for the FILTER.
        d.varType = 1;
        TrainingDataSource s;
        s.truth = s.training = true;
        s.prior = 15;
        labelDatum(d, s, "A", "G", c.filter);
        EXPECT_EQ(d.truth, c.labels) << c.filter;
        EXPECT_EQ(d.training, c.labels) << c.filter;
        // A datum that receives no label keeps the default prior of 2.
        EXPECT_EQ(d.prior, c.labels ? 15.0 : 2.0) << c.filter;
    }
}

TEST(VarCalDataTest, ResourceLabels) {
    TrainingDataSource bad, known, truth;
    // The first field is the name and the rest are key=value pairs. True is accepted in several
    // spellings, and a key that is not known, such as other, is skipped.
    bad.parse("bad,bad=true,known=TRUE,prior=10");
    known.parse("dbsnp,known=true,prior=2,other=1");
    truth.parse("hapmap,known=false,training=true,truth=true,prior=15.0,consensus=true,truth=True");
    EXPECT_EQ(bad.name, "bad");
    EXPECT_TRUE(bad.bad && bad.known);
    EXPECT_TRUE(truth.training && truth.truth && truth.consensus && !truth.known);
    EXPECT_EQ(truth.prior, 15.0);

    // A bad resource's deletion at an input SNP: bad, nothing else.
    VariantDatum snp;
    // The bad flag does not depend on the variant type, whereas known does: the resource lists a
    // deletion and the datum is a SNP, so known stays false.
    snp.varType = 1;
    labelDatum(snp, bad, "AT", "A", "PASS");
    EXPECT_TRUE(snp.bad);
    EXPECT_FALSE(snp.known);
    EXPECT_EQ(snp.prior, 2.0);
    // The same deletion labels an indel datum; ALT "." labels nothing.
    VariantDatum indel;
    indel.varType = 2;
    labelDatum(indel, known, "AT", "A", ".");
    labelDatum(indel, truth, "A", ".", ".");
    labelDatum(indel, truth, "A", "A", ".");
    EXPECT_TRUE(indel.known);
    EXPECT_FALSE(indel.truth);
    EXPECT_EQ(indel.prior, 2.0);
    // An MNP resource record labels a SNP datum; the larger prior wins.
    labelDatum(snp, truth, "AC", "GT", ".");
    labelDatum(snp, known, "A", "C", ".");
    EXPECT_TRUE(snp.truth && snp.training && snp.known);
    // The prior of 15 came first and the later 2 did not replace it, so the result does not depend
    // on the order of the resources.
    EXPECT_EQ(snp.prior, 15.0);
    // Of the three resources applied to this datum one has consensus set, hence a count of 1.
    EXPECT_EQ(snp.cc, 1);

    // The prior is a Phred value Q with probability p = 1 - 10^(-Q/10), and the result is log10(p
    // / (1 - p)). For Q = 2, p is 0.369 and the odds are 0.585, whose log10 is -0.233.
    EXPECT_NEAR(priorToLog10Odds(2.0), -0.2329, 5e-5);
    EXPECT_NEAR(priorToLog10Odds(15.0), 1.4860, 5e-5);

    TrainingDataSource s;
    // Two kinds of error: a text without a comma has no key=value part at all and is reported as a
    // source that cannot be parsed, while a bad value after a valid name is reported as an invalid
    // parameter. The search for a comma selects the message to expect.
    for (const char* text : {"hapmap", "x,known=maybe", "x,prior=abc"}) {
        try {
            s.parse(text);
            ADD_FAILURE() << text;
        } catch (const RuntimeError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(strchr(text, ',') ? "resource_param: Invalid" : "ValCal: Failed to parse training "
                                                                               "data source hapmap"),
                      std::string::npos)
                << m;
        }
    }
    // An unknown key raises no error and leaves the flags at false.
    TrainingDataSource odd;
    odd.parse("x,foo=bar");
    EXPECT_FALSE(odd.known || odd.training || odd.truth || odd.bad || odd.consensus);
}

}  // namespace
