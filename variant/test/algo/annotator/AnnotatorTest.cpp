/*
 * Checks builder selection, the INFO and FORMAT setters, site filling and adaptor clipping, then
 * runs whole VCF records through bcftools and through eight threads. Builders at namespace scope
 * register test-only keys before any test runs, and chooseAnnotatorBuilder and createAnnotators
 * then find them by key and stage. The record tests build alleles and likelihoods from fixed
 * random seeds, fill a VariantContext from an AnnotationContext, and let the annotators add their
 * values. The thread tests share one set of annotators, while each thread has its own contexts and
 * records.
 */
#include "algo/annotator/Annotator.h"

#include <gtest/gtest.h>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"
#include "readdata/ReadsTestUtil.h"
#include "TestUtil.h"
#include "algo/annotator/AnnotatorTestUtil.h"

#include <random>
#include <thread>

namespace {

// Test classes under keys of their own, so the standard registrations of
// the binary do not interfere.
const AnnotationDef kGeneralDefs[] = {
    {1, "TST_X", "1", "Integer", "\"general X\""},
    {1, "TST_SAME", "1", "Integer", "\"first\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Repeats TST_X from kGeneralDefs, so two builders compete for the same key and the stage has to
// decide between them.
const AnnotationDef kSpecificDefs[] = {
    {1, "TST_X", "1", "Integer", "\"specific X\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Repeats TST_SAME from kGeneralDefs with the same kind of builder, so only registration order can
// separate the two.
const AnnotationDef kSecondDefs[] = {
    {1, "TST_SAME", "1", "Integer", "\"second\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// One class with two INFO keys and one FORMAT key, which lets a test select some of them and leave
// TST_GQ_MEAN out.
const AnnotationDef kStatDefs[] = {
    {1, "TST_NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "TST_GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {2, "TST_FMT", "A", "Integer", "\"per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kIdleDefs[] = {
    {1, "TST_IDLE", "1", "Integer", "\"never selected\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Gives the selection test classes a concrete annotate, without which they could not be
// instantiated. The subclasses differ only in type, which dynamic_cast and the builders tell
// apart.
struct NamedAnnotator : Annotator {
    void annotate(VariantContext& vc, const AnnotationContext&) const override { setInfo(vc, "TST_X", "%d", 1); }
};
struct General : NamedAnnotator {};
// The static createRawData is what makes its builder return raw data; General has none, and its
// builder returns null for the same key.
struct Specific : NamedAnnotator {
    static RawData* createRawData(const char* key) { return newMedianRawData(key); }
};
struct Second : NamedAnnotator {};
struct Stat : NamedAnnotator {};
struct Idle : NamedAnnotator {};

// The smallest concrete Algo, used only as the stage argument of a lookup. merge takes ownership
// of the result and deletes it; newEngine returns null, so a stub stage cannot process anything.
struct StageStub : Algo {
    explicit StageStub(AlgoContext& c) : Algo(c, "stub") {}
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};
struct StageA : StageStub {
    using StageStub::StageStub;
};
// Shows that a builder tied to StageA also accepts classes derived from it, not just the exact
// type.
struct StageADerived : StageA {
    using StageA::StageA;
};
struct StageB : StageStub {
    using StageStub::StageStub;
};

// Objects in one source file are initialized in the order written, so generalBuilder registers
// TST_SAME before secondBuilder. Swapping the two would change the winner that BuilderChoice
// expects.
TemplateAnnotatorBuilder<General> generalBuilder(kGeneralDefs);
AlgoSpecificAnnotatorBuilder<Specific, StageA> specificBuilder(kSpecificDefs);
TemplateAnnotatorBuilder<Second> secondBuilder(kSecondDefs);
TemplateAnnotatorBuilder<Stat> statBuilder(kStatDefs);
TemplateAnnotatorBuilder<Idle> idleBuilder(kIdleDefs);

TEST(Annotator, BuilderChoice) {
    AlgoContext ctx;
    StageA a(ctx);
    StageADerived ad(ctx);
    StageB b(ctx);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", &a), &specificBuilder);
    // The highest priority wins. For TST_X with a StageA or a derived stage that is 10 against 1,
    // so the specific builder is taken; with StageB it is 0 against 1, and the general one is.
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", &ad), &specificBuilder);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", &b), &generalBuilder);
    // Without a stage the stage-bound builder cannot apply, which leaves the general one.
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", nullptr), &generalBuilder);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_SAME", &b), &generalBuilder);  // first registered
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationFormat, "TST_X", &b), nullptr);            // wrong kind
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_NONE", &b), nullptr);
    EXPECT_EQ(specificBuilder.priority(&a), 10);
    EXPECT_EQ(specificBuilder.priority(&b), 0);
    EXPECT_EQ(generalBuilder.priority(&a), 1);

    // The caller owns the raw data, hence the unique_ptr.
    std::unique_ptr<Annotator::RawData> raw(specificBuilder.createRawData("TST_X"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->key, "TST_X");
    EXPECT_EQ(generalBuilder.createRawData("TST_X"), nullptr);

    // Both builders stay registered under the key in registration order; a later one does not
    // replace an earlier one. This order settles the tie tested above.
    auto range = infoAnnotatorRegistry().equal_range("TST_SAME");
    ASSERT_NE(range.first, range.second);
    EXPECT_EQ(range.first->second, &generalBuilder);
    EXPECT_EQ(std::next(range.first)->second, &secondBuilder);
}

TEST(Annotator, OneAnnotatorPerClassAndHeaderLines) {
    AlgoContext ctx;
    StageB b(ctx);
    std::vector<std::unique_ptr<Annotator>> anns;
    std::vector<std::string> unserved;
    // Four keys go in and two annotators come out: TST_NCC and TST_FMT share one Stat object,
    // TST_X gets its own, and TST_MISSING has no builder, so it is reported in unserved.
    createAnnotators({"TST_NCC", "TST_X", "TST_MISSING"}, {"TST_FMT"}, &b, true, anns, &unserved);
    ASSERT_EQ(anns.size(), 2u);
    Annotator* stat = anns[0].get();
    EXPECT_NE(dynamic_cast<Stat*>(stat), nullptr);
    EXPECT_EQ(stat->defs, kStatDefs);
    EXPECT_EQ(stat->gvcf, 1);
    EXPECT_EQ(stat->infoKeys, (Annotator::KeySet{"TST_NCC"}));
    EXPECT_EQ(stat->formatKeys, (Annotator::KeySet{"TST_FMT"}));
    // The stage is a StageB, for which the specific builder has priority 0, so TST_X is served by
    // General.
    EXPECT_NE(dynamic_cast<General*>(anns[1].get()), nullptr);
    EXPECT_EQ(unserved, std::vector<std::string>{"TST_MISSING"});

    VCFHeader h;
    // Stand for header lines carried over from an input file. They must be added before
    // addHeaderLines, which is expected to drop the first and keep the second.
    h.addInfo("TST_GQ_MEAN", "1", "Float", "\"from an input\"");
    h.addInfo("TST_IDLE", "1", "Integer", "\"from an input\"");
    for (auto& a : anns) a->addHeaderLines(h);
    EXPECT_FALSE(h.getInfoDef("TST_GQ_MEAN"));  // unselected key of a class with an annotator
    EXPECT_TRUE(h.getInfoDef("TST_IDLE"));      // class without an annotator: untouched
    std::string number, type, desc;
    ASSERT_TRUE(h.getInfoDef("TST_NCC", &number, &type, &desc));
    EXPECT_EQ(number + type + desc, "1Integer\"Number of no-called samples\"");
    ASSERT_TRUE(h.getFormatDef("TST_FMT", &number));
    EXPECT_EQ(number, "A");
}

TEST(Annotator, SettersAppendOnlySelectedKeys) {
    Stat s;
    s.infoKeys.insert("TST_NCC");
    s.formatKeys.insert("TST_FMT");
    VariantContext vc;
    // TST_GQ_MEAN is in kStatDefs but was not inserted into infoKeys, so the call must write
    // nothing. Annotators can therefore set every value they compute without testing the selection
    // first.
    s.setInfo(vc, "TST_GQ_MEAN", "%d", 5);
    EXPECT_TRUE(vc.INFO.empty());
    for (int i = 1; i <= 3; ++i) s.setInfo(vc, "TST_NCC", "%d", i);
    EXPECT_EQ(vc.INFO["TST_NCC"], (std::vector<std::string>{"1", "2", "3"}));
    // The selection is kept per kind: TST_NCC is selected for INFO, which does not let it through
    // as a FORMAT key.
    s.setFormat(vc, "S1", "TST_NCC", "%d", 1);
    EXPECT_TRUE(vc.FORMAT.empty());
    s.setFormat(vc, "S1", "TST_FMT", "%.1f", 2.5);
    EXPECT_EQ(vc.FORMAT["S1"]["TST_FMT"], std::vector<std::string>{"2.5"});
    EXPECT_TRUE(s.isInfoSelected("TST_NCC"));
    EXPECT_FALSE(s.isInfoSelected("TST_FMT"));
}

TEST(AnnotationContext, FillSite) {
    static const char bases[] = "GACT";
    Allele ref(bases, 1), a(bases + 1, 1), c(bases + 2, 1);
    // The zero-length allele in the middle stands for a dropped ALT. It keeps its place in the
    // list but must not appear in the ALT column, which reads A,C.
    std::vector<Allele> alts = {a, Allele(bases, 0), c};
    AnnotationContext ctx;
    ctx.contig = "chr1";
    // Positions are 0-based here and 1-based in VCF, so 99 is written as 100. END is 100 as well,
    // since the REF is one base long.
    ctx.pos = 99;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 31.5;
    ctx.variantType = Allele::SNP;
    VariantContext vc;
    ctx.fillSite(vc);
    std::string line;
    vc.format(line, {});
    EXPECT_EQ(line, "chr1\t100\t.\tG\tA,C\t31.50\t.\t.\n");
    EXPECT_EQ(vc.END, 100);
    vc.clear();
    ctx.variantType = Allele::SYMBOLIC;
    ctx.fillSite(vc);
    EXPECT_EQ(vc.INFO["SVTYPE"], std::vector<std::string>{"BND"});
}

TEST(Read, ClipToAdaptor) {
    struct Case {
        const char* what;
        // isize is signed as in BAM: positive for the leftmost read of the pair, negative for the
        // other.
        int flag, pos, mpos, isize;
        // Half-open windows. The read covers 1000 to 1100. A forward read with insert 60 ends at
        // 1000 + 60 = 1060; a reverse read starts no earlier than its mate, at 1020. The other
        // cases expect no adaptor cut, only the limits of the read or of the window passed in.
        Locus beg, end;  // window in
        Locus wantBeg, wantEnd;
    } cases[] = {
        {"forward, short insert", 0x1 | 0x20, 1000, 1040, 60, 0, 5000, 1000, 1060},
        {"forward, long insert", 0x1 | 0x20, 1000, 1040, 150, 0, 5000, 1000, 1100},
        {"reverse, mate inside", 0x1 | 0x10, 1000, 1020, -80, 0, 5000, 1020, 1100},
        {"same strand", 0x1, 1000, 1040, 60, 0, 5000, 1000, 1100},
        {"mate unmapped", 0x1 | 0x8 | 0x20, 1000, 1040, 60, 0, 5000, 1000, 1100},
        {"not paired", 0x20, 1000, 1040, 60, 0, 5000, 1000, 1100},
        {"window inside", 0x1 | 0x20, 1000, 1040, 60, 1010, 1050, 1010, 1050},
        {"insert 100", 0x1 | 0x20, 1000, 1040, 100, 0, 5000, 1000, 1100},
        {"insert 0", 0x1 | 0x20, 1000, 1040, 0, 0, 5000, 1000, 1100},
    };
    for (const Case& c : cases) {
        readstest::RecSpec s;
        s.flag = c.flag;
        s.pos = c.pos;
        s.cigar = "100M";
        s.mtid = 0;
        s.mpos = c.mpos;
        s.isize = c.isize;
        auto r = readstest::makeRead(s);
        // clipToAdaptor narrows both bounds in place, so each case works on copies.
        Locus b = c.beg, e = c.end;
        r->clipToAdaptor(b, e);
        EXPECT_EQ(b, c.wantBeg) << c.what;
        EXPECT_EQ(e, c.wantEnd) << c.what;
    }
}

// Writes per-allele values from the calls, the way the standard classes do.
const AnnotationDef kEchoDefs[] = {
    {1, "TST_AC", "A", "Integer", "\"ALT copies in calls\""},
    {1, "TST_RC", "R", "Integer", "\"copies in calls per allele\""},
    {1, "TST_GQM", "1", "Float", "\"GQ mean\""},
    {2, "TST_FR", "R", "Integer", "\"copies per allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
struct Echo : Annotator {
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        // n counts the REF and every ALT, dropped ones included, because the calls hold one copy
        // count per allele in that full numbering.
        int n = 1 + (int)ctx.alts->size();
        for (int a = 0; a < n; ++a) {
            // ALT number a sits at alts[a - 1]. Skipping a dropped one keeps Number=A and Number=R
            // values in step with the ALT column: with ALTs C, dropped, G, TST_AC gets two values
            // and TST_RC three.
            if (a > 0 && (*ctx.alts)[a - 1].length == 0) continue;
            int total = 0;
            // An empty call is a sample without a genotype. It must be tested before indexing and
            // adds no copies.
            for (const auto& c : ctx.calls) total += c.empty() ? 0 : c[a];
            if (a > 0) setInfo(vc, "TST_AC", "%d", total);
            setInfo(vc, "TST_RC", "%d", total);
            for (size_t s = 0; s < ctx.calls.size(); ++s)
                if (!ctx.calls[s].empty()) setFormat(vc, (*ctx.samples)[s].c_str(), "TST_FR", "%d", ctx.calls[s][a]);
        }
        // gqMean is NaN when there is no mean to report, and the key is then left out of the
        // record.
        if (!std::isnan(ctx.gqMean)) setInfo(vc, "TST_GQM", "%.2f", ctx.gqMean);
    }
};
TemplateAnnotatorBuilder<Echo> echoBuilder(kEchoDefs);

// Random multi-sample sites with dropped ALTs, their records and header.
struct SiteSet {
    // These strings own the bases that the Allele objects in record point to, so they must stay
    // unchanged while records are being made.
    std::vector<std::string> refs;
    std::vector<std::vector<std::string>> altTexts;
    std::vector<std::vector<GenotypeLikelihoods>> gls;
    std::vector<std::string> samples = {"S1", "S2", "S3"};
    std::vector<int> order = {0, 1, 2};

    explicit SiteSet(int n) {
        // The fixed seed gives the same sites for the same library, so a failure can be repeated.
        std::mt19937 rng(110);
        for (int i = 0; i < n; ++i) {
            std::string bases = "ACGT";
            // REF and the ALTs are taken from different places of one permutation, so no
            // single-base ALT equals the REF or another ALT.
            std::shuffle(bases.begin(), bases.end(), rng);
            refs.push_back(bases.substr(0, 1));
            int nAlts = 1 + rng() % 3;
            std::vector<std::string> alts;
            // Only ALTs after the first can be empty, which leaves at least one real ALT at every
            // site.
            for (int a = 0; a < nAlts; ++a) alts.push_back(a > 0 && rng() % 3 == 0 ? "" : bases.substr(a + 1, 1));
            if (rng() % 5 == 0) alts.push_back("ACGT");  // an indel too
            altTexts.push_back(alts);
            std::vector<GenotypeLikelihoods> site;
            for (size_t s = 0; s < samples.size(); ++s) {
                GenotypeLikelihoods g;
                // The third sample is haploid at odd sites, so both genotype orders of Number=G
                // are covered.
                g.ploidy = s == 2 && i % 2 ? 1 : 2;
                // About one sample in seven keeps an empty likelihood vector and so has no call.
                if (rng() % 7 != 0) {
                    // The size counts dropped ALTs too: a diploid sample with one REF and two ALTs
                    // has 6 likelihoods, a haploid one 3.
                    g.gl.resize(GenotypeIndex::count(g.ploidy, 1 + (int)alts.size()));
                    for (double& x : g.gl) x = -(double)(rng() % 400) / 10;
                }
                site.push_back(g);
            }
            gls.push_back(site);
        }
    }

    // The record of site i as one VCF line.
    std::string record(int i, const std::vector<std::unique_ptr<Annotator>>& anns, AnnotationContext& ctx,
                       VariantContext& vc) const {
        // ctx keeps pointers to these locals, so it is valid for this site only until record
        // returns; the next call sets them again.
        Allele ref(refs[i].data(), 1);
        std::vector<Allele> alts;
        for (const auto& t : altTexts[i]) alts.emplace_back(t.data(), (int)t.size());
        ctx.contig = "chr1";
        // Sites lie 10 bases apart in rising order, within the contig length of 100000 given in
        // makeHeader.
        ctx.pos = 100 + 10 * i;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.gls = &gls[i];
        ctx.samples = &samples;
        ctx.sampleOrder = &order;
        ctx.variantType = Allele::calcVariantType(ref, alts);
        // The caller reuses vc, and setters append, so values of the previous site would otherwise
        // remain.
        vc.clear();
        ctx.fillSite(vc);
        // Must come before the annotators: Echo reads the calls and the GQ mean from ctx, and
        // nothing else here fills them.
        ctx.fillGenotypes(vc);
        for (const auto& a : anns) a->annotate(vc, ctx);
        std::string line;
        vc.format(line, samples);
        return line;
    }
};

// Creates the annotators into anns as well as the header, since both must come from the same key
// selection. Samples are added in the order that record passes to format, so columns match.
void makeHeader(VCFHeader& h, std::vector<std::unique_ptr<Annotator>>& anns, const SiteSet& set) {
    createAnnotators({"TST_AC", "TST_RC", "TST_GQM"}, {"TST_FR"}, nullptr, false, anns);
    h.addLine("source", "AnnotatorTest");
    h.addItem("contig", "chr1", "length", "100000", nullptr);
    for (const char* k : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(k);
    h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    for (auto& a : anns) a->addHeaderLines(h);
    for (const auto& s : set.samples) h.addSample(s.c_str());
}

// Keeps empty fields, so the result always has one more entry than there are separators: "a,,b"
// gives three, and an empty string gives one.
std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> v;
    size_t b = 0;
    for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
    v.push_back(s.substr(b));
    return v;
}

TEST(Annotator, RecordsPassBcftoolsWithMatchingCounts) {
    SiteSet set(60);
    VCFHeader h;
    std::vector<std::unique_ptr<Annotator>> anns;
    makeHeader(h, anns, set);
    ASSERT_EQ(anns.size(), 1u);
    std::string text;
    h.format(text);
    AnnotationContext ctx;
    VariantContext vc;
    for (int i = 0; i < (int)set.refs.size(); ++i) text += set.record(i, anns, ctx, vc);
    testutil::TempDir dir("annvcf");
    testutil::writeFile(dir / "sites.vcf", text);
    int status = 0;
    std::string out = testutil::run("bcftools view " + dir / "sites.vcf" + " 2>" + dir / "err.txt" + " >/dev/null", &status);
    ASSERT_EQ(status, 0) << "bcftools is needed";
    // bcftools can report a badly formed record as a warning and still exit with 0, so its error
    // output must be empty too.
    EXPECT_EQ(testutil::readFile(dir / "err.txt"), "");
    // Counts per record: ALTs, Number=A, Number=R, and PL (Number=G) of
    // every diploid and haploid sample with a call.
    std::string q = testutil::run("bcftools query -f '%ALT\\t%TST_AC\\t%TST_RC[\\t%GT:%PL:%TST_FR:%AD]\\n' " +
                                      dir / "sites.vcf" + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> rows = testutil::lines(q);
    ASSERT_EQ(rows.size(), set.refs.size());
    int called = 0;
    for (const auto& row : rows) {
        auto f = splitOn(row, '\t');
        // Three site columns and one for each of the three samples.
        ASSERT_EQ(f.size(), 6u) << row;
        size_t nAlt = splitOn(f[0], ',').size();
        EXPECT_EQ(splitOn(f[1], ',').size(), nAlt) << row;
        EXPECT_EQ(splitOn(f[2], ',').size(), nAlt + 1) << row;
        for (int s = 3; s < 6; ++s) {
            auto g = splitOn(f[s], ':');
            ASSERT_EQ(g.size(), 4u) << row;
            // A no-call has no genotype to take the ploidy from, so its counts are not checked.
            if (g[0].find('.') != std::string::npos) continue;
            ++called;
            int ploidy = (int)splitOn(g[0], '/').size();
            size_t k = nAlt + 1;
            // With two ALTs written, k is 3: a haploid sample needs 3 PL values, a diploid one 3 *
            // 4 / 2 = 6. Dropped ALTs must already be gone from PL for this to hold.
            size_t nG = ploidy == 1 ? k : k * (k + 1) / 2;
            EXPECT_EQ(splitOn(g[1], ',').size(), nG) << row;
            EXPECT_EQ(splitOn(g[2], ',').size(), k) << row;
        }
    }
    // Guards against a run in which nearly every sample was skipped and the checks above proved
    // nothing. There are 60 * 3 = 180 sample columns.
    EXPECT_GT(called, 100);
}

// The annotators of a stage are shared by its engines: eight threads
// writing the same sites get the records one thread gets.
TEST(Annotator, SharedAnnotatorsGiveSameRecordsOnEightThreads) {
    SiteSet set(200);
    VCFHeader h;
    std::vector<std::unique_ptr<Annotator>> anns;
    makeHeader(h, anns, set);
    std::vector<std::string> one(set.refs.size());
    {
        AnnotationContext ctx;
        VariantContext vc;
        for (size_t i = 0; i < one.size(); ++i) one[i] = set.record((int)i, anns, ctx, vc);
    }
    // Sized before the threads start, so each thread writes only to strings in its own row and no
    // lock is needed.
    std::vector<std::vector<std::string>> got(8, std::vector<std::string>(one.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            AnnotationContext ctx;
            VariantContext vc;
            // Each pass overwrites the strings of the one before, so the comparison sees the last
            // pass; the repeats make overlap between threads more likely.
            for (int rep = 0; rep < 5; ++rep)
                for (size_t i = 0; i < one.size(); ++i) {
                    size_t k = (i + t * 37) % one.size();  // different orders per thread
                    got[t][k] = set.record((int)k, anns, ctx, vc);
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], one) << "thread " << t;
}

// The standard annotators too: eight threads annotating pileup, clip and
// mixed sites with one shared set get the records of one thread.
TEST(Annotator, StandardAnnotatorsGiveSameRecordsOnEightThreads) {
    annottest::Reads reads;
    std::mt19937 rng(9);
    for (int i = 0; i < 60; ++i) {
        std::string seq(30, 'A');
        // Reads start at 90, so in a 30M read offset 10 lies on site position 100, and the random
        // base makes it support REF or one of the ALTs.
        seq[10] = "ACGT"[rng() % 4];
        // Every seventh read has a two-base deletion instead, which shifts its later bases by two.
        Read* r = reads.add(90, i % 7 ? "30M" : "5M2D25M", seq, (rng() % 2) ? 0x10 : 0, int(rng() % 61), {}, 0,
                            int(rng() % 400) - 200);
        // One value per allele, for a REF and two ALTs, which is the allele count of all three
        // sites below. The random zero marks the best allele.
        std::vector<double> row{-3, -3, -3};
        row[rng() % 3] = 0;
        reads.clip(r, row);
    }
    const std::vector<std::string> keys = {
        "AN", "AC", "AF", "MLEAC", "MLEAF", "DP", "UDP", "MQ", "QD", "AS_MQ", "AS_QD", "NCC", "GQ_MEAN",
        "InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet", "MQ0", "BaseQRankSum", "ClippingRankSum",
        "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ", "AS_BaseQRankSum", "AS_MQRankSum",
        "AS_ReadPosRankSum", "FS", "SOR", "AS_FS", "AS_SOR", "SAC", "RU", "RPA", "STR", "GC", "MBQ", "MPOS",
        "MFRL", "MMQ", "Entropy"};
    // Only the annotators of this Site are used; its alleles take no part in the records.
    annottest::Site shared("A", {"C"}, 1);
    shared.select(keys);
    // Site k: 0 pileup SNP, 1 clips with a dropped ALT, 2 an insertion seen both ways.
    auto record = [&](int k) {
        // Each call builds a Site of its own, but all of them point to the same reads and clips,
        // so the annotators may only read those while threads run.
        std::unique_ptr<annottest::Site> s(k == 0   ? new annottest::Site("A", {"C", "G"}, 1)
                                           : k == 1 ? new annottest::Site("A", {"C", ""}, 1)
                                                    : new annottest::Site("A", {"AAA", "C"}, 3));
        // Six diploid likelihoods for three alleles, best at index 1, the heterozygote of REF and
        // first ALT.
        s->add(2, {-3, 0, -4, -6, -5, -9});
        // Site 0 gets the pileup only, site 1 the clips only, and site 2 both.
        s->reads(reads, k != 1, k != 0);
        s->setWindow(95, "AAAAAAAAAAAAAAAAAAAA");
        s->ac.mleac = {1, 0};
        // This Site has selected no annotators, so run only fills the site and genotypes. The
        // shared set is applied afterwards.
        s->run();
        for (const auto& a : shared.annotators) a->annotate(s->vc, s->ctx);
        std::string text;
        s->vc.format(text, s->samples);
        return text;
    };
    std::vector<std::string> one;
    for (int k = 0; k < 3; ++k) one.push_back(record(k));
    // Makes sure the clip site really yields a rank sum value; without it, equal but empty results
    // would also pass.
    ASSERT_NE(one[1].find("AS_MQRankSum"), std::string::npos) << one[1];
    std::vector<std::vector<std::string>> got(8, std::vector<std::string>(3));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep)
                for (int i = 0; i < 3; ++i) got[size_t(t)][size_t((i + t) % 3)] = record((i + t) % 3);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(got[size_t(t)], one) << "thread " << t;
}

}  // namespace
