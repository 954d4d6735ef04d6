#include "algo/annotator/Annotator.h"

#include <gtest/gtest.h>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"
#include "readdata/ReadsTestUtil.h"

namespace {

// Test classes under keys of their own, so the standard registrations of
// the binary do not interfere.
const AnnotationDef kGeneralDefs[] = {
    {1, "TST_X", "1", "Integer", "\"general X\""},
    {1, "TST_SAME", "1", "Integer", "\"first\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSpecificDefs[] = {
    {1, "TST_X", "1", "Integer", "\"specific X\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSecondDefs[] = {
    {1, "TST_SAME", "1", "Integer", "\"second\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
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

struct NamedAnnotator : Annotator {
    void annotate(VariantContext& vc, const AnnotationContext&) const override { setInfo(vc, "TST_X", "%d", 1); }
};
struct General : NamedAnnotator {};
struct Specific : NamedAnnotator {
    static RawData* createRawData(const char* key) { return newMedianRawData(key); }
};
struct Second : NamedAnnotator {};
struct Stat : NamedAnnotator {};
struct Idle : NamedAnnotator {};

struct StageStub : Algo {
    explicit StageStub(AlgoContext& c) : Algo(c, "stub") {}
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};
struct StageA : StageStub {
    using StageStub::StageStub;
};
struct StageADerived : StageA {
    using StageA::StageA;
};
struct StageB : StageStub {
    using StageStub::StageStub;
};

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
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", &ad), &specificBuilder);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", &b), &generalBuilder);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_X", nullptr), &generalBuilder);
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_SAME", &b), &generalBuilder);  // first registered
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationFormat, "TST_X", &b), nullptr);            // wrong kind
    EXPECT_EQ(chooseAnnotatorBuilder(kAnnotationInfo, "TST_NONE", &b), nullptr);
    EXPECT_EQ(specificBuilder.priority(&a), 10);
    EXPECT_EQ(specificBuilder.priority(&b), 0);
    EXPECT_EQ(generalBuilder.priority(&a), 1);

    std::unique_ptr<Annotator::RawData> raw(specificBuilder.createRawData("TST_X"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->key, "TST_X");
    EXPECT_EQ(generalBuilder.createRawData("TST_X"), nullptr);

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
    createAnnotators({"TST_NCC", "TST_X", "TST_MISSING"}, {"TST_FMT"}, &b, true, anns, &unserved);
    ASSERT_EQ(anns.size(), 2u);
    Annotator* stat = anns[0].get();
    EXPECT_NE(dynamic_cast<Stat*>(stat), nullptr);
    EXPECT_EQ(stat->defs, kStatDefs);
    EXPECT_EQ(stat->gvcf, 1);
    EXPECT_EQ(stat->infoKeys, (Annotator::KeySet{"TST_NCC"}));
    EXPECT_EQ(stat->formatKeys, (Annotator::KeySet{"TST_FMT"}));
    EXPECT_NE(dynamic_cast<General*>(anns[1].get()), nullptr);
    EXPECT_EQ(unserved, std::vector<std::string>{"TST_MISSING"});

    VCFHeader h;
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
    s.setInfo(vc, "TST_GQ_MEAN", "%d", 5);
    EXPECT_TRUE(vc.INFO.empty());
    for (int i = 1; i <= 3; ++i) s.setInfo(vc, "TST_NCC", "%d", i);
    EXPECT_EQ(vc.INFO["TST_NCC"], (std::vector<std::string>{"1", "2", "3"}));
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
    std::vector<Allele> alts = {a, Allele(bases, 0), c};
    AnnotationContext ctx;
    ctx.contig = "chr1";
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
        int flag, pos, mpos, isize;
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
        Locus b = c.beg, e = c.end;
        r->clipToAdaptor(b, e);
        EXPECT_EQ(b, c.wantBeg) << c.what;
        EXPECT_EQ(e, c.wantEnd) << c.what;
    }
}

}  // namespace
