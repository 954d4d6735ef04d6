// Region calling of the long-read caller on hand-made haplotypes and reads:
// the variant-type filter over the haplotypes' events, single breakends at
// their soft clips (allele texts, padding, the BNDHAP haplotype and value),
// the region's clips cleaned and the haplotypes flagged for padded anchors,
// whole regions written with phasing fields in VCF, all and gvcf modes (one
// ALT allowed in gvcf), and the diploid genotype order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/HaplotyperFixture.h"
#include "algo/vcall/RegionCallFixture.h"
#include "algo/vcall/corvane/CorvaneEngine.h"
#include "algo/vcall/corvane/CorvaneRegion.h"

namespace {

using hcfixture::R;
typedef regioncall::Capturing<Corvane::Engine> CapturingEngine;

// The region caller with its clip step open.
class OpenRegionCaller : public CorvaneRegionCaller {
public:
    using CorvaneRegionCaller::CorvaneRegionCaller;
    using RegionCaller::regionClips_;
    // Over the engine's window, as a region prepared where it is called.
    void cut(Haplotyper::AssemblyTask& t) {
        ref_ = &engine_.refWindow;
        refStart_ = engine_.refWindowStart;
        cutRegionClips(t);
    }
};

const std::string kForeign = "GATTACAGATTACA";

class CorvaneRegion : public hcfixture::Fixture {
protected:
    void SetUp() override {
        stageName = "Corvane";
        hcfixture::Fixture::SetUp();
    }
    Corvane::Engine& corv() { return static_cast<Corvane::Engine&>(*engine); }
    std::unique_ptr<Haplotype> hap(int s, int e, const std::vector<std::pair<int, std::string>>& edits = {},
                                   const std::string& lead = "", const std::string& tail = "") {
        return regioncall::hapOf(ref, s, e, edits, lead, tail);
    }
    char other(int p) const { return ref[size_t(p)] == 'A' ? 'C' : 'A'; }
    std::string sub(int p) const { return std::string(1, other(p)); }
    void capture() { engine.reset(new CapturingEngine(ctx, static_cast<Corvane*>(stage.get()))); }
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const std::string& l : static_cast<CapturingEngine&>(*engine).lines)
            if (l.find("\tEND=") == std::string::npos) out.push_back(l);
        return out;
    }
    std::unique_ptr<Haplotyper::AssemblyTask> task(int rs, int re, std::vector<std::unique_ptr<Haplotype>> haps) {
        return regioncall::makeTask(ref, reads, engine->param, rs, re, std::move(haps), 0);
    }
    void callTask(Haplotyper::AssemblyTask& t) {
        engine->refWindow.swap(t.refBases);
        engine->refWindowStart = t.padded.start;
        engine->refWindowEnd = t.padded.end;
        engine->callTask(t);
    }
    // The haplotypes of the event tests: every kind of event once.
    std::vector<std::unique_ptr<Haplotype>> everyKind() {
        std::vector<std::unique_ptr<Haplotype>> h;
        h.push_back(hap(100, 200));
        h.push_back(hap(100, 200, {{150, sub(150)}}));
        h.push_back(hap(100, 200, {{120, "-2"}}));
        h.push_back(hap(100, 200, {{170, "+GT"}}));
        h.push_back(hap(105, 200, {}, kForeign));       // breakend before the reference at 105
        h.push_back(hap(100, 190, {}, "", kForeign));   // breakend after the reference base at 189
        h.push_back(hap(100, 200, {{160, "N"}}));       // no event, still a haplotype
        return h;
    }
    static std::vector<const Haplotype*> pointers(const std::vector<std::unique_ptr<Haplotype>>& owned) {
        std::vector<const Haplotype*> v;
        for (const auto& h : owned) v.push_back(h.get());
        return v;
    }
};

TEST_F(CorvaneRegion, EventsFollowTheVariantTypes) {
    const struct {
        const char* types;
        std::map<Locus, int> want;  // position -> kind
    } cases[] = {
        {"snp", {{150, 0}}},
        {"indel", {{120, 1}, {170, 1}}},
        {"snp,indel", {{120, 1}, {150, 0}, {170, 1}}},
        {"snp,indel,bnd", {{105, 2}, {120, 1}, {150, 0}, {170, 1}, {189, 3}}},
        {"bnd", {{105, 2}, {189, 3}}},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(load({}, {"--var_type", c.types}));
        CorvaneRegionCaller rc(corv());
        const auto owned = everyKind();
        EXPECT_EQ(rc.collectAlleles(pointers(owned), VarMap(), false), 0) << c.types;
        std::map<Locus, int> got;
        for (const auto& kv : rc.sites) {
            ASSERT_EQ(kv.second.size(), 1u) << c.types << " " << kv.first;
            got[kv.first] = kv.second[0].kind;
        }
        EXPECT_EQ(got, c.want) << c.types;
        EXPECT_EQ(rc.haplotypeAlleles.size(), owned.size()) << c.types;
    }
    // The haplotype caller keeps every event but the clips.
    stageName = "Haplotyper";
    ASSERT_NO_FATAL_FAILURE(load({}));
    RegionCaller hc(*engine);
    const auto owned = everyKind();
    hc.collectAlleles(pointers(owned), VarMap(), false);
    EXPECT_EQ(hc.sites.size(), 3u);
}

TEST_F(CorvaneRegion, BreakendAllelesAreNeverPadded) {
    ASSERT_NO_FATAL_FAILURE(load({}, {"--var_type", "all"}));
    CorvaneRegionCaller rc(corv());
    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(hap(100, 200));
    owned.push_back(hap(100, 190, {}, "", kForeign));  // after 189
    owned.push_back(hap(100, 200, {{189, "-2"}}));     // a deletion at the same base
    owned.push_back(hap(100, 200, {{189, sub(189)}}));  // and a SNP
    owned.push_back(hap(105, 200, {}, kForeign));
    rc.collectAlleles(pointers(owned), VarMap(), false);
    rc.reservePadding(100, 200);
    bool snp = true;
    const int R = rc.buildSite(189, ref.data() + 189, owned.size(), false, false, snp);
    EXPECT_EQ(R, 3);
    EXPECT_FALSE(snp);
    const std::vector<Allele>& a = engine->siteAlleles;
    ASSERT_EQ(a.size(), 3u);
    const std::string bnd = ref.substr(189, 1) + kForeign + ".";
    EXPECT_EQ(alleleString(a[0]), bnd);
    EXPECT_EQ(a[0].flags, 2);
    EXPECT_EQ(alleleString(a[1]), ref.substr(189, 1));
    EXPECT_EQ(alleleString(a[2]), sub(189) + ref.substr(190, 2));
    EXPECT_EQ(rc.alleleHaplotypes, (std::vector<std::vector<int>>{{0, 4}, {1}, {2}, {3}}));
    const std::vector<Allele> all = a;
    // Trailing trim, by the alleles written: (emitted, REF length, texts).
    const struct {
        std::vector<bool> emitted;
        int refLength;
        std::vector<std::string> texts;
    } cases[] = {
        {{true, true, true}, 3, {bnd, ref.substr(189, 1), sub(189) + ref.substr(190, 2)}},
        {{true, false, true}, 1, {bnd, "", sub(189)}},
        {{true, false, false}, 1, {bnd, "", ""}},
        {{false, true, false}, 3, {"", ref.substr(189, 1), ""}},
    };
    for (const auto& c : cases) {
        engine->siteAlleles = all;
        int count = 0;
        for (size_t i = 0; i < 3; ++i) {
            if (!c.emitted[i]) engine->siteAlleles[i].length = 0;
            count += c.emitted[i];
        }
        EXPECT_EQ(rc.trimPadding(R, count), c.refLength);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(engine->siteAlleles[i].length ? alleleString(engine->siteAlleles[i]) : "", c.texts[i]) << i;
    }
    // The breakend before the reference: ".", the foreign bases, the
    // reference base.
    const int R105 = rc.buildSite(105, ref.data() + 105, owned.size(), false, true, snp);
    EXPECT_EQ(R105, 1);
    ASSERT_EQ(engine->siteAlleles.size(), 2u);
    EXPECT_EQ(alleleString(engine->siteAlleles[0]), "." + kForeign + ref.substr(105, 1));
    EXPECT_TRUE(engine->siteAlleles[1] == NON_REF_ALLELE);
}

TEST(CorvaneBreakendHaplotype, ReadsThatFavourTheColumnChooseIt) {
    // Columns: REF, the breakend (haplotypes 1 and 2), a SNP (haplotype 3).
    const std::vector<std::vector<int>> lists = {{0}, {1, 2}, {3}};
    const double N = NAN;
    const struct {
        const char* name;
        std::vector<double> alleles;  // 3 per read
        std::vector<double> matrix;   // 4 per read
        int want;
        double sum;
    } cases[] = {
        {"clear reads sum per haplotype", {-9, -1, -5, -9, -2, -5}, {-9, -1, -3, -5, -9, -6, -2, -5}, 2, -5},
        {"a margin under 0.2 does not count", {-1.1, -1, -5, -9, -2, -5}, {-1.1, -1, -9, -5, -9, -4, -2, -5}, 2, -2},
        {"a margin of 0.2 counts", {-1.25, -1, -5}, {-1.25, -1, -9, -5}, 1, -1},
        {"a read left out", {N, -1, -5, -9, -2, -5}, {N, -1, -9, -5, -9, -4, -2, -5}, 2, -2},
        {"no read: the first of the list", {-1, -2, -5}, {-1, -2, -3, -5}, 1, 0},
        {"a tie: the first of the list", {-9, -1, -5}, {-9, -1, -1, -5}, 1, -1},
    };
    for (const auto& c : cases) {
        double sum = 99;
        const size_t nReads = c.alleles.size() / 3;
        EXPECT_EQ(selectBreakendHaplotype(1, 3, nReads, 4, lists, c.matrix.data(), c.alleles.data(), &sum), c.want)
            << c.name;
        EXPECT_DOUBLE_EQ(sum, c.sum) << c.name;
    }
    const std::vector<double> row = {-1, -2, -3}, hap = {-1, -2, -3, -4};
    EXPECT_EQ(selectBreakendHaplotype(2, 3, 1, 4, {{0}, {1}, {}}, hap.data(), row.data(), nullptr), -1);
}

TEST_F(CorvaneRegion, BreakendValuesOnePerAllele) {
    ASSERT_NO_FATAL_FAILURE(load({}, {"--var_type", "all"}));
    CorvaneRegionCaller rc(corv());
    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(hap(100, 200));
    owned.push_back(hap(100, 190, {}, "", kForeign));
    owned.push_back(hap(100, 200, {{189, sub(189)}}));
    owned.push_back(hap(105, 200, {}, kForeign));
    const auto haps = pointers(owned);
    rc.collectAlleles(haps, VarMap(), false);
    rc.reservePadding(100, 200);
    bool snp = true;
    rc.buildSite(189, ref.data() + 189, haps.size(), false, true, snp);
    ASSERT_EQ(engine->siteAlleles.size(), 3u);  // breakend, SNP, <NON_REF>
    // One read, on the breakend's haplotype.
    rc.columns = 4;
    rc.readAlleleLikelihoods = {-9, -1, -9, -9};
    const std::vector<double> matrix = {-9, -1, -9, -9};
    std::string v;
    ASSERT_TRUE(rc.breakendValues(haps, matrix.data(), haps.size(), v));
    EXPECT_EQ(v, ref.substr(100, 90) + "|90M" + std::to_string(kForeign.size()) + "S,,");
    // Before the reference: the haplotype from the clip's last base on.
    rc.buildSite(105, ref.data() + 105, haps.size(), false, false, snp);
    rc.columns = 2;
    rc.readAlleleLikelihoods = {-9, -1};
    const std::vector<double> m2 = {-9, -9, -9, -1};
    ASSERT_TRUE(rc.breakendValues(haps, m2.data(), haps.size(), v));
    EXPECT_EQ(v, ref.substr(105, 95) + "|" + std::to_string(kForeign.size()) + "S95M");
    // An ALT left out of the record (length 0) has no value.
    rc.reservePadding(100, 200);  // a site is built once per region
    rc.buildSite(189, ref.data() + 189, haps.size(), false, true, snp);
    rc.columns = 4;
    rc.readAlleleLikelihoods = {-9, -1, -9, -9};
    engine->siteAlleles[1].length = 0;
    ASSERT_TRUE(rc.breakendValues(haps, matrix.data(), haps.size(), v));
    EXPECT_EQ(v, ref.substr(100, 90) + "|90M" + std::to_string(kForeign.size()) + "S,");
    // No breakend allele: no value.
    rc.buildSite(150, ref.data() + 150, haps.size(), false, false, snp);
    EXPECT_FALSE(rc.breakendValues(haps, matrix.data(), haps.size(), v));
}

TEST_F(CorvaneRegion, RegionClipsCleanedAndHaplotypesFlaggedForAnchors) {
    // Reads ending and starting at the window edges with read bases beyond
    // them (soft clips), and one inside.
    std::vector<R> rs = {R{940, "10S90M"}, R{1000, "100M"}, R{1070, "80M10S"}};
    const struct {
        std::vector<std::string> args;
        int headPad, tailPad;
        std::vector<int> flags;  // of the haplotype table
    } cases[] = {
        {{}, 0, 0, {1, 0, 0}},
        {{"--anchor_thresh", "5", "--anchor_length", "3"}, 3, 3, {7, 2, 4}},
        {{"--anchor_thresh", "21"}, 0, 0, {7, 2, 4}},  // 20 and 10 bases beyond: too few to pad
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(load(rs, c.args));
        OpenRegionCaller rc(corv());
        std::vector<std::unique_ptr<Haplotype>> owned;
        owned.push_back(hap(950, 1150));
        owned.push_back(hap(940, 1100, {{1050, sub(1050)}}));
        owned.push_back(hap(1000, 1160, {{1050, sub(1050)}}));
        auto t = task(1000, 1100, std::move(owned));  // window [950, 1150)
        // Reads over the window's edges.
        t->reads.clear();
        for (Read* r : reads) t->reads.push_back(r);
        rc.collectAlleles(pointers(t->haplotypes), VarMap(), false);
        engine->refWindow = t->refBases;
        engine->refWindowStart = t->padded.start;
        rc.cut(*t);
        int head = 0, tail = 0;
        for (const ReadClip& k : rc.regionClips_) {
            head = std::max(head, int(k.headPad));
            tail = std::max(tail, int(k.tailPad));
        }
        EXPECT_EQ(head, c.headPad) << c.args.size();
        EXPECT_EQ(tail, c.tailPad) << c.args.size();
        std::vector<int> flags;
        for (const Allele& a : rc.haplotypeAlleles) flags.push_back(a.flags);
        EXPECT_EQ(flags, c.flags) << c.args.size();
    }
}

TEST_F(CorvaneRegion, RegionClipsCutOverTheReferenceHandedToPrepare) {
    // Forward reads over [1020, 1030). A copy of the reference with a run
    // of ten T there and every base after it changed: the clips end at the
    // first of those mismatches when that copy is the one handed over,
    // whatever the engine's window holds at the time (a pool thread
    // prepares a region while the engine scans others), and not otherwise.
    std::vector<R> rs;
    for (int i = 0; i < 10; ++i) rs.push_back(R{960 + 4 * i});
    ASSERT_NO_FATAL_FAILURE(load(rs, {"--trim_str_errors", "2"}));
    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(hap(950, 1150));
    auto t = task(1000, 1100, std::move(owned));
    const Locus w0 = t->padded.start;
    const std::vector<char> plain = t->refBases;
    std::vector<char> run = plain;
    run[1019 - w0] = 'G';
    for (Locus p = 1020; p < 1030; ++p) run[p - w0] = 'T';
    for (Locus p = 1030; p < t->padded.end; ++p) run[p - w0] = plain[p - w0] == 'A' ? 'C' : 'A';
    const struct {
        const char* name;
        const std::vector<char>& handed;
        const std::vector<char>& window;
        Locus lastEnd;  // the largest clip end
    } cases[] = {
        {"run handed over", run, plain, 1030},
        {"run in the engine's window only", plain, run, 1096},  // the last read's end
    };
    for (const auto& c : cases) {
        OpenRegionCaller rc(corv());
        engine->refWindow = c.window;
        engine->refWindowStart = w0;
        rc.prepare(*t, c.handed, w0, nullptr);
        ASSERT_EQ(rc.regionClips_.size(), rs.size()) << c.name;
        Locus last = 0;
        for (const ReadClip& k : rc.regionClips_) last = std::max(last, k.eloc);
        EXPECT_EQ(last, c.lastEnd) << c.name;
    }
}

TEST_F(CorvaneRegion, WholeRegionsWrittenWithPhasingInEveryMode) {
    // Het SNPs at 1050 and 1080 on the same 20 of 40 reads.
    std::vector<R> rs;
    for (int i = 0; i < 20; ++i) rs.push_back(R{985 + i});
    for (int i = 0; i < 20; ++i) rs.push_back(R{986 + i, "100M", {{1050, other(1050)}, {1080, other(1080)}}});
    std::sort(rs.begin(), rs.end(), [](const R& a, const R& b) { return a.start < b.start; });
    auto haps = [&](bool extra) {
        std::vector<std::unique_ptr<Haplotype>> h;
        h.push_back(hap(950, 1150));
        h.push_back(hap(950, 1150, {{1050, sub(1050)}, {1080, sub(1080)}}));
        if (extra) h.push_back(hap(950, 1150, {{1030, sub(1030)}}));  // no read carries it
        return h;
    };
    const std::string snp1 = ref.substr(1050, 1) + "\t" + sub(1050), snp2 = ref.substr(1080, 1) + "\t" + sub(1080);
    const std::string pid = "0|1:1051_" + ref.substr(1050, 1) + "_" + sub(1050) + ":";
    // In gvcf mode the written reference site at 1031 opens the phase set
    // (the phaser links a call whatever its genotype), its haplotype apart.
    const std::string gvcfPid = "1|0:1031_" + ref.substr(1030, 1) + "_" + sub(1030) + ":";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> want;  // per record: its start, then a text it holds
    } cases[] = {
        {"variant", {}, {"c1\t1051\t.\t" + snp1 + "\t", "\tGT:AD:DP:GQ:PGT:PID:PL\t0/1:20,20:40:99:" + pid,
                         "c1\t1081\t.\t" + snp2 + "\t", "\tGT:AD:DP:GQ:PGT:PID:PL\t0/1:20,20:40:99:" + pid}},
        {"all", {"--emit_mode", "all"}, {"c1\t1031\t", "\t0/0:",
                                         "c1\t1051\t.\t" + snp1 + "\t", "\t0/1:20,20:40:99:" + pid,
                                         "c1\t1081\t.\t" + snp2 + "\t", "\t0/1:20,20:40:99:" + pid}},
        // One ALT allowed: the real allele keeps its place beside <NON_REF>.
        {"gvcf, one ALT", {"--emit_mode", "gvcf", "--max_alt_alleles", "1"},
         {"c1\t1031\t.\t" + ref.substr(1030, 1) + "\t" + sub(1030) + ",<NON_REF>\t", "\t0/0:40,0,0:40:99:",
          "c1\t1051\t.\t" + snp1 + ",<NON_REF>\t", "\t0/1:20,20,0:40:99:" + gvcfPid,
          "c1\t1081\t.\t" + snp2 + ",<NON_REF>\t", "\t0/1:20,20,0:40:99:" + gvcfPid}},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(load(rs, c.args));
        capture();
        auto t = task(1000, 1100, haps(true));
        callTask(*t);
        const std::vector<std::string> recs = records();
        ASSERT_EQ(recs.size() * 2, c.want.size()) << c.name << ": " << (recs.empty() ? "" : recs[0]);
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].compare(0, c.want[2 * i].size(), c.want[2 * i]), 0) << c.name << ": " << recs[i];
            EXPECT_NE(recs[i].find(c.want[2 * i + 1]), std::string::npos) << c.name << ": " << recs[i];
        }
    }
}

TEST_F(CorvaneRegion, DiploidGenotypeOrderOfThreeAlleles) {
    // One read sure of allele A (column 1): the genotypes holding A twice,
    // then once, then not at all, in the order R/R, R/A, A/A, R/B, A/B, B/B.
    ASSERT_NO_FATAL_FAILURE(load({R{200}}));
    CorvaneRegionCaller rc(corv());
    std::vector<ReadClip> clips;
    makeReadClips(0, kContig, 10, reads, clips, 0);
    rc.columns = 3;
    rc.readAlleleLikelihoods = {-6, 0, -6};
    rc.genotypeLikelihoods(clips, 2);
    const double half = std::round(-10 * (std::log10((1 + 1e-6) / 2))) * -0.1;
    EXPECT_EQ(engine->sampleLikelihoods[0].ploidy, 2);
    const std::vector<double> want = {-6, half, 0, -6, half, -6};
    ASSERT_EQ(engine->sampleLikelihoods[0].gl.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(engine->sampleLikelihoods[0].gl[i], want[i], 1e-9) << i;
}

}  // namespace
