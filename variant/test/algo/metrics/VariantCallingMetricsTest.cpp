#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllocCounter.h"
#include "algo/metrics/VariantCallingMetrics.h"

namespace {

typedef VariantCallingSummaryMetrics S;

// A call-set line from its columns after CHROM and POS; FORMAT and samples
// given as one text.
VCFCache::Event event(const std::string& ref, const std::string& alt, const std::string& filter,
                      const std::string& formatAndSamples, int pos = 100) {
    std::string line = "c1\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.";
    if (!formatAndSamples.empty()) line += "\t" + formatAndSamples;
    VCFCache::Event e;
    EXPECT_GE(e.parse(line.data(), line.size()), 0) << line;
    return e;
}

std::vector<AlleleText> texts(const std::vector<std::string>& v) {
    std::vector<AlleleText> out;
    for (const std::string& s : v) out.push_back({s.data(), int(s.size())});
    return out;
}

} // namespace

TEST(VariantCallingMetricsTest, ClassifiesAlleles) {
    struct Case {
        std::string ref;
        std::vector<std::string> alts;
        int bits;
    } cases[] = {
        {"A", {"G"}, kAlleleSnp},
        {"A", {"AT"}, kAlleleIndel},
        {"AT", {"GC"}, kAlleleMnp},
        {"A", {"<DEL>"}, kAlleleOther},
        {"A", {".AC."}, kAlleleOther},
        {"A", {"A[c1:5["}, kAlleleOther},    // breakends use one kind of bracket
        {"A", {"]c1:5]A"}, kAlleleOther},
        {"A", {"G]c1:5["}, kAlleleOther},
        {"A", {"."}, 0},
        {"A", {"A"}, 0},                     // equal to REF
        {"AT", {"AT"}, 0},
        {"A", {"*"}, kAlleleSnp},            // by its length like any allele
        {"AT", {"*"}, kAlleleIndel},
        {"A", {"<>"}, kAlleleIndel},         // too short to be symbolic
        {"A", {""}, kAlleleIndel},
        {"A", {"G", "AT"}, kAlleleSnp | kAlleleIndel},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyAlleles({c.ref.data(), int(c.ref.size())}, texts(c.alts)), c.bits) << c.ref << ">" << c.alts[0];
    }
    const std::string ref = "A";
    const std::vector<std::string> alts{"G", "AT"};
    const std::vector<char> onlySecond{0, 1};
    EXPECT_EQ(classifyAlleles({ref.data(), 1}, texts(alts), &onlySecond), kAlleleIndel);
}

TEST(VariantCallingMetricsTest, ReadsGenotypesAndAlleleDepths) {
    struct Case {
        std::string gt;
        int cls;
    } cases[] = {
        {"0/1", kGtHet}, {"1|0", kGtHet},   {"1/2", kGtHet},    {"0/0", kGtHomRef}, {"1/1", kGtHomVar},
        {"2|2", kGtHomVar}, {"./.", kGtNone}, {".|.", kGtNone}, {"1", kGtNone},     {"./1", kGtNone},
        {"1/.", kGtNone},  {"1\\1", kGtNone}, {"0/1/1", kGtHet}, {"", kGtNone},     {"a/1", kGtNone},
        {"1x/1", kGtNone},
    };
    for (const Case& c : cases) {
        VariantCallingCounter counter(1);
        counter.parseCallRecord(event("A", "G,T", "PASS", "GT\t" + c.gt));
        EXPECT_EQ(counter.genotypes[0], c.cls) << c.gt;
    }
    // AD: leading digits of each piece, missing pieces 0, a single value for
    // a sample without AD.
    // Blanks and a sign before the digits, an empty piece, AD before GT, and
    // a later key after AD.
    VariantCallingCounter counter(9);
    counter.parseCallRecord(event("A", "G", "PASS",
                                  "GT:AD:DP\t0/1:10,5:7\t0/1:7x,3\t0/1\t0/1:.\t0/1:4,x,9\t0/1: 6,-2\t0/1:+8,,\t"
                                  "0/1:99999999999999999999,1:3\t0/1:,4"));
    EXPECT_EQ(counter.adCount, (std::vector<int>{2, 2, 1, 1, 3, 2, 3, 2, 2}));
    EXPECT_EQ(counter.adRef, (std::vector<int64_t>{10, 7, 0, 0, 4, 6, 8, INT64_MAX, 0}));
    EXPECT_EQ(counter.adAlt, (std::vector<int64_t>{5, 3, 0, 0, 0, -2, 0, 1, 4}));
    VariantCallingCounter adFirst(2);
    adFirst.parseCallRecord(event("A", "G", "PASS", "AD:GT\t3,4:1/1\t2,1:0/1"));
    EXPECT_EQ(adFirst.adRef, (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(adFirst.adAlt, (std::vector<int64_t>{4, 1}));
    EXPECT_EQ(adFirst.genotypes, (std::vector<int>{kGtHomVar, kGtHet}));
}

// One record counted into a fresh counter of n samples.
struct Counted {
    VariantCallingCounter c;
    Counted(int n, const VCFCache::Event& e, bool knownSnp = false, bool knownIndel = false) : c(size_t(n)) {
        c.countRecord(e, knownSnp, knownIndel);
    }
};

TEST(VariantCallingMetricsTest, CountsOnlyRecordsWithACalledAlternateAllele) {
    // All reference, or reference and no call: no allele is considered.
    EXPECT_EQ(Counted(2, event("A", "G", "PASS", "GT\t0/0\t0/0")).c.summary.TOTAL_SNPS, 0);
    EXPECT_EQ(Counted(2, event("A", "G", "PASS", "GT\t0/0\t./.")).c.summary.TOTAL_SNPS, 0);
    EXPECT_EQ(Counted(2, event("A", "G", "q10", "GT\t0/0\t0/0")).c.summary.FILTERED_SNPS, 0);
    // A haploid call names allele 1 without a class: the summary only.
    Counted haploid(2, event("A", "G", "PASS", "GT:AD\t0/0:9,0\t1:0,9"));
    EXPECT_EQ(haploid.c.summary.TOTAL_SNPS, 1);
    EXPECT_EQ(haploid.c.summary.NUM_SINGLETONS, 0);
    for (const auto& d : haploid.c.details) {
        EXPECT_EQ(d.TOTAL_SNPS, 0);
        EXPECT_EQ(d.hetCount + d.homVarCount, 0);
    }
    // Without GT no sample has a class.
    EXPECT_EQ(Counted(1, event("A", "G", "PASS", "AD\t3,3")).c.summary.TOTAL_SNPS, 0);
    // No samples at all.
    EXPECT_EQ(Counted(0, event("A", "G", "PASS", "")).c.summary.TOTAL_SNPS, 0);
}

TEST(VariantCallingMetricsTest, ClassesEachRecordOnce) {
    struct Case {
        const char* what;
        std::string ref, alt, gt;
        int64_t S::*field;  // the one int64 field that goes up, or null
        double S::*real;    // or the one real field
    } cases[] = {
        {"transition", "A", "G", "0/1", &S::novelTransitions, nullptr},
        {"lower-case transition is a transversion", "a", "g", "0/1", &S::novelTransversions, nullptr},
        {"transversion", "C", "A", "1/1", &S::novelTransversions, nullptr},
        {"ALT C,T with allele 1 only", "A", "C,T", "0/1", nullptr, &S::TOTAL_MULTIALLELIC_SNPS},
        {"multi-allelic SNP", "A", "C,T", "1/2", nullptr, &S::TOTAL_MULTIALLELIC_SNPS},
        {"insertion", "A", "AT", "0/1", &S::novelInsertions, nullptr},
        {"deletion", "AT", "A", "0/1", &S::novelDeletions, nullptr},
        {"first bases differ", "A", "TG", "0/1", nullptr, &S::TOTAL_COMPLEX_INDELS},
        {"neither side one base", "AT", "ATT", "0/1", nullptr, &S::TOTAL_COMPLEX_INDELS},
        {"two indel alleles", "A", "AT,ATT", "1/2", nullptr, &S::TOTAL_COMPLEX_INDELS},
        {"MNP", "AT", "GC", "0/1", nullptr, nullptr},
        {"SNP and indel", "A", "G,AT", "1/2", nullptr, nullptr},
        {"symbolic", "A", "<DEL>", "0/1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Counted k(1, event(c.ref, c.alt, "PASS", "GT\t" + c.gt));
        const S& s = k.c.summary;
        const S& d = k.c.details[0];
        const int64_t S::*ints[] = {&S::TOTAL_SNPS, &S::TOTAL_INDELS, &S::novelTransitions, &S::novelTransversions,
                                    &S::novelInsertions, &S::novelDeletions, &S::NUM_SINGLETONS};
        int64_t totals = 0;
        for (auto f : ints) totals += s.*f;
        if (c.field) {
            EXPECT_EQ(s.*c.field, 1) << c.what;
            EXPECT_EQ(d.*c.field, 1) << c.what;
        }
        if (c.real) {
            EXPECT_EQ(s.*c.real, 1.0) << c.what;
            EXPECT_EQ(d.*c.real, 1.0) << c.what;
        }
        const double reals = s.TOTAL_MULTIALLELIC_SNPS + s.TOTAL_COMPLEX_INDELS;
        if (!c.field && !c.real) {
            // Counted nowhere, not even as a singleton or a het call.
            EXPECT_EQ(totals + reals, 0) << c.what;
            EXPECT_EQ(k.c.details[0].hetCount + k.c.details[0].homVarCount, 0) << c.what;
        } else {
            EXPECT_EQ(reals, c.real ? 1.0 : 0.0) << c.what;
        }
        // Filtered, the same record adds only to its filtered count.
        Counted f(1, event(c.ref, c.alt, "PASS;q10", "GT\t" + c.gt));
        std::vector<std::string> alts;
        for (size_t p = 0;;) {
            const size_t comma = c.alt.find(',', p);
            alts.push_back(c.alt.substr(p, comma == std::string::npos ? comma : comma - p));
            if (comma == std::string::npos) break;
            p = comma + 1;
        }
        const int cls = classifyAlleles({c.ref.data(), int(c.ref.size())}, texts(alts));
        EXPECT_EQ(f.c.summary.FILTERED_SNPS, cls == kAlleleSnp ? 1 : 0) << c.what;
        EXPECT_EQ(f.c.summary.FILTERED_INDELS, cls == kAlleleIndel ? 1 : 0) << c.what;
        EXPECT_EQ(f.c.details[0].FILTERED_SNPS + f.c.details[0].FILTERED_INDELS, cls == 1 || cls == 2 ? 1 : 0);
        EXPECT_EQ(f.c.summary.TOTAL_SNPS + f.c.summary.TOTAL_INDELS + f.c.summary.NUM_SINGLETONS, 0) << c.what;
        EXPECT_EQ(f.c.summary.TOTAL_MULTIALLELIC_SNPS + f.c.summary.TOTAL_COMPLEX_INDELS, 0.0) << c.what;
        EXPECT_EQ(f.c.details[0].hetCount + f.c.details[0].homVarCount, 0) << c.what;
    }
    // "." passes as PASS does.
    EXPECT_EQ(Counted(1, event("A", "G", ".", "GT\t0/1")).c.summary.TOTAL_SNPS, 1);
}

TEST(VariantCallingMetricsTest, KnownFlagsChooseTheKnownCounts) {
    Counted snp(1, event("A", "G", "PASS", "GT\t0/1"), true, false);
    EXPECT_EQ(snp.c.summary.NUM_IN_DB_SNP, 1);
    EXPECT_EQ(snp.c.summary.dbSnpTransitions, 1);
    EXPECT_EQ(snp.c.details[0].dbSnpTransitions, 1);
    // An indel flag does not make a SNP known, nor a SNP flag an indel.
    EXPECT_EQ(Counted(1, event("A", "G", "PASS", "GT\t0/1"), false, true).c.summary.NUM_IN_DB_SNP, 0);
    EXPECT_EQ(Counted(1, event("AT", "A", "PASS", "GT\t0/1"), true, false).c.summary.novelDeletions, 1);
    Counted del(1, event("AT", "A", "PASS", "GT\t0/1"), false, true);
    EXPECT_EQ(del.c.summary.NUM_IN_DB_SNP_INDELS, 1);
    EXPECT_EQ(del.c.summary.dbSnpDeletions, 1);
    EXPECT_EQ(Counted(1, event("A", "AT", "PASS", "GT\t0/1"), false, true).c.summary.dbSnpInsertions, 1);
    EXPECT_EQ(Counted(1, event("A", "TG", "PASS", "GT\t0/1"), false, true).c.summary.NUM_IN_DB_SNP_COMPLEX_INDELS, 1.0);
    EXPECT_EQ(Counted(1, event("A", "C,T", "PASS", "GT\t1/2"), true, false).c.summary.NUM_IN_DB_SNP_MULTIALLELIC, 1.0);
}

TEST(VariantCallingMetricsTest, CountsSamplesSingletonsAndReferenceBias) {
    // Samples: het with AD, hom-var, hom-ref, no call, het without AD, het
    // with one AD value, triploid het.
    VariantCallingCounter c(7);
    c.countRecord(event("A", "G", "PASS", "GT:AD\t0/1:10,5\t1/1:0,8\t0/0:9,0\t./.:0,0\t0/1\t0/1:6\t0/1/1:2,4"), false,
                  false);
    EXPECT_EQ(c.summary.TOTAL_SNPS, 1);
    EXPECT_EQ(c.summary.NUM_SINGLETONS, 0);
    EXPECT_EQ(c.summary.refAlleleObs, 12);
    EXPECT_EQ(c.summary.altAlleleObs, 9);
    const int64_t het[] = {1, 0, 0, 0, 1, 1, 1}, homVar[] = {0, 1, 0, 0, 0, 0, 0}, snps[] = {1, 1, 0, 0, 1, 1, 1};
    const int64_t refObs[] = {10, 0, 0, 0, 0, 0, 2};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(c.details[i].hetCount, het[i]) << i;
        EXPECT_EQ(c.details[i].homVarCount, homVar[i]) << i;
        EXPECT_EQ(c.details[i].TOTAL_SNPS, snps[i]) << i;
        EXPECT_EQ(c.details[i].refAlleleObs, refObs[i]) << i;
    }
    // One het sample and nothing else: a singleton of that sample; one
    // hom-var sample is not.
    VariantCallingCounter s(3);
    s.countRecord(event("A", "G", "PASS", "GT\t0/0\t0/1\t./."), false, false);
    s.countRecord(event("A", "G", "PASS", "GT\t0/0\t1/1\t./."), false, false);
    s.countRecord(event("A", "AT", "q10", "GT\t0/0\t0/1\t./."), false, false);
    EXPECT_EQ(s.summary.NUM_SINGLETONS, 1);
    EXPECT_EQ(s.details[1].NUM_SINGLETONS, 1);
    EXPECT_EQ(s.details[1].FILTERED_INDELS, 1);
    EXPECT_EQ(s.details[0].NUM_SINGLETONS + s.details[2].NUM_SINGLETONS, 0);

    // A sample without a GT value among samples with one (an empty value,
    // "." for the whole column, a missing column) is a no-call: the record
    // counts for the others only.
    VariantCallingCounter g(4);
    g.countRecord(event("A", "G", "PASS", "GT:AD	:4,4	.	0/1:3,3"), false, false);
    EXPECT_EQ(g.genotypes, (std::vector<int>{kGtNone, kGtNone, kGtHet, kGtNone}));
    EXPECT_EQ(g.summary.TOTAL_SNPS, 1);
    EXPECT_EQ(g.summary.NUM_SINGLETONS, 1);
    EXPECT_EQ(g.details[0].TOTAL_SNPS + g.details[1].TOTAL_SNPS + g.details[3].TOTAL_SNPS, 0);
    EXPECT_EQ(g.details[2].refAlleleObs, 3);
}

TEST(VariantCallingMetricsTest, DerivesAndPrintsValues) {
    VariantCallingDetailMetrics m;
    m.TOTAL_SNPS = 3;
    m.NUM_IN_DB_SNP = 1;
    m.novelTransitions = 5;  // no novel transversion: ratio 0
    m.dbSnpTransitions = 5;
    m.dbSnpTransversions = 2;
    m.TOTAL_INDELS = 3;
    m.NUM_IN_DB_SNP_INDELS = 2;
    m.dbSnpInsertions = 1;
    m.dbSnpDeletions = 1;
    m.refAlleleObs = 1;
    m.altAlleleObs = 2;
    m.TOTAL_MULTIALLELIC_SNPS = 1234567;
    m.TOTAL_COMPLEX_INDELS = 1e6;
    m.hetCount = 3;
    m.homVarCount = 2;
    m.finalize();
    std::string row;
    m.appendRow(row, "s1");
    EXPECT_EQ(row, "s1\t1.5\t3\t1\t2\t0\t0.333333\t2.5\t0\t3\t1\t0\t0.666667\t2\t1\t0\t1234567\t0\t1000000\t0\t"
                   "0.333333\t0");
    // Single-precision division, widened: 1/3 in float prints as 0.333333.
    EXPECT_EQ(m.PCT_DBSNP, 1.0f / 3.0f);
    // Zero denominators keep 0.
    VariantCallingDetailMetrics z;
    z.finalize();
    row.clear();
    z.appendRow(row, "s2");
    EXPECT_EQ(row, "s2\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
    EXPECT_EQ(std::string(VariantCallingDetailMetrics::header()).substr(0, 31), "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tT");
    // Adding carries the counts, not the derived values.
    VariantCallingDetailMetrics sum;
    sum.add(m);
    sum.add(m);
    EXPECT_EQ(sum.TOTAL_SNPS, 6);
    EXPECT_EQ(sum.hetCount, 6);
    EXPECT_EQ(sum.TOTAL_MULTIALLELIC_SNPS, 2469134.0);
    EXPECT_EQ(sum.PCT_DBSNP, 0.0f);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST(VariantCallingMetricsTest, CountingAllocatesNothingOnceWarm) {
    const VCFCache::Event records[] = {
        event("A", "G", "PASS", "GT:AD\t0/1:10,5\t1/1:0,8\t0/0:9,0"),
        event("AT", "A", "q10", "GT:AD\t0/1:3,3\t./.:0,0\t0/0:1,0"),
        event("A", "C,T,AT", "PASS", "GT\t1/2\t2/3\t0/0"),
    };
    VariantCallingCounter c(3);
    for (const auto& r : records) c.countRecord(r, false, false);
    const long before = testutil::allocationCount();
    for (int i = 0; i < 1000; i++)
        for (const auto& r : records) c.countRecord(r, i & 1, i & 2);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}
#endif
