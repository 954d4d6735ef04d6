// Region calling of the haplotype caller on hand-made haplotypes and reads:
// job sizes, candidate alleles and their padding, per-read allele columns,
// pruning, genotype orders, the two-base margin, and whole regions written
// as VCF and gVCF records (given alleles, phasing, chunked likelihoods).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HaplotyperFixture.h"
#include "RegionCallFixture.h"
#include "algo/vcall/PairHMM.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/RegionCaller.h"
#include "base/thread_coop.h"
#include "readdata/VariantContext.h"

namespace {

using hcfixture::R;

typedef regioncall::Capturing<Haplotyper::Engine> CapturingEngine;

class RegionCall : public hcfixture::Fixture {
protected:
    // A haplotype over [s, e) of the reference with edits (regioncall::hapOf).
    std::unique_ptr<Haplotype> hap(int s, int e, const std::vector<std::pair<int, std::string>>& edits = {}) {
        return regioncall::hapOf(ref, s, e, edits);
    }

    void capture() { engine.reset(new CapturingEngine(ctx, stage.get())); }
    CapturingEngine& cap() { return static_cast<CapturingEngine&>(*engine); }

    // A task of region [rs, re) padded by 100, haplotypes over [rs - 50,
    // re + 50), with every read of the fixture.
    std::unique_ptr<Haplotyper::AssemblyTask> task(int rs, int re, std::vector<std::unique_ptr<Haplotype>> haps) {
        return regioncall::makeTask(ref, reads, engine->param, rs, re, std::move(haps), 2);
    }
    void callTask(Haplotyper::AssemblyTask& t) {
        engine->refWindow.swap(t.refBases);
        engine->refWindowStart = t.padded.start;
        engine->refWindowEnd = t.padded.end;
        callRegion(*engine, t);
    }
    // n reads over p carrying base b there (none when b is 0), starting
    // from `first` and one base apart.
    static void over(std::vector<R>& rs, int first, int n, std::map<int, char> subs) {
        for (int i = 0; i < n; ++i) rs.push_back(R{first + i, "100M", subs});
    }
};

TEST(RegionCallerJobs, ChunkSizesFollowTheRegionAndThePool) {
    const struct {
        int chunk;
        size_t nR, nH;
        bool pool;
        size_t rows;
    } cases[] = {
        {0, 5000, 3, true, 0},      // chunking off
        {-5, 5000, 3, true, 0},     // likewise
        {1000, 300, 3, true, 0},    // below one chunk
        {900, 300, 3, true, 0},     // exactly one chunk
        {1000, 1000, 3, true, 334}, // ceil(1000 / 3) reads a job
        {1000, 1000, 3, false, 0},  // no pool: the engine's thread
        {1000, 5000, 1, true, 1000},
        {1, 10, 4, true, 1},
        {1000, 200, 5, true, 0},    // 1000 cells: one call
        {1000, 201, 5, true, 200},  // jobs of 200 reads
    };
    for (const auto& c : cases)
        EXPECT_EQ(likelihoodChunkRows(c.chunk, c.nR, c.nH, c.pool), c.rows) << c.chunk << " " << c.nR << "x" << c.nH;
    EXPECT_EQ(realignChunkClips(201, true), 200u);  // jobs of 200 and 1
    EXPECT_EQ(realignChunkClips(200, true), 0u);    // one call
    EXPECT_EQ(realignChunkClips(5000, false), 0u);
}

TEST_F(RegionCall, EventsBecomeSiteRecords) {
    ASSERT_NO_FATAL_FAILURE(load({}));
    RegionCaller rc(*engine);
    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(hap(100, 200));
    owned.push_back(hap(100, 200, {{150, "T"}, {150, "+GG"}}));  // SNP and insertion at one position
    owned.push_back(hap(100, 200, {{120, "-3"}}));
    owned.push_back(hap(100, 200, {{120, "+CA"}}));
    owned.push_back(hap(100, 200, {{170, std::string(1, ref[170] == 'A' ? 'C' : 'A')}}));
    owned.push_back(hap(100, 200, {{170, std::string(1, ref[170] == 'A' ? 'C' : 'A')}}));
    std::vector<const Haplotype*> haps;
    for (auto& h : owned) haps.push_back(h.get());
    EXPECT_EQ(rc.collectAlleles(haps, VarMap(), false), 0);
    ASSERT_EQ(rc.sites.size(), 3u);
    const std::vector<RegionCaller::SiteRecord>& at150 = rc.sites[150];
    ASSERT_EQ(at150.size(), 1u);
    EXPECT_EQ(at150[0].haplotype, 1);
    EXPECT_EQ(at150[0].ref.length, 1);
    EXPECT_EQ(std::string(at150[0].alt.bases, size_t(at150[0].alt.length)), "TGG");
    ASSERT_EQ(rc.haplotypeAlleles.size(), 6u);
    EXPECT_EQ(rc.haplotypeAlleles[0].flags, 1);
    EXPECT_EQ(rc.haplotypeAlleles[1].flags, 0);
    EXPECT_EQ(rc.haplotypeAlleles[2].length, 97);

    // Two haplotypes with one SNP: one allele, both haplotypes on it; the
    // others on the reference allele.
    rc.reservePadding(100, 200);
    bool snp = false;
    const int R170 = rc.buildSite(170, ref.data() + 170, haps.size(), false, false, snp);
    EXPECT_EQ(R170, 1);
    EXPECT_TRUE(snp);
    ASSERT_EQ(engine->siteAlleles.size(), 1u);
    EXPECT_EQ(rc.alleleHaplotypes, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5}}));

    // A deletion of 3 and an insertion of 2 at one anchor: REF spans 4
    // bases; the insertion is padded with the 3 bases after the anchor.
    const int R120 = rc.buildSite(120, ref.data() + 120, haps.size(), false, true, snp);
    EXPECT_EQ(R120, 4);  // the deletion is 3 bases
    EXPECT_FALSE(snp);
    ASSERT_EQ(engine->siteAlleles.size(), 3u);  // deletion, insertion, <NON_REF>
    const Allele del = engine->siteAlleles[0], ins = engine->siteAlleles[1];
    EXPECT_EQ(std::string(del.bases, size_t(del.length)), ref.substr(120, 1));
    EXPECT_EQ(del.flags, 0);
    EXPECT_EQ(std::string(ins.bases, size_t(ins.length)), ref.substr(120, 1) + "CA" + ref.substr(121, 3));
    EXPECT_EQ(ins.flags, 3);
    EXPECT_TRUE(engine->siteAlleles[2] == NON_REF_ALLELE);
    // Only the insertion written: the common padding goes again.
    engine->siteAlleles[0].length = 0;
    EXPECT_EQ(rc.trimPadding(R120, 1), 1);
    EXPECT_EQ(std::string(engine->siteAlleles[1].bases, size_t(engine->siteAlleles[1].length)),
              ref.substr(120, 1) + "CA");
    EXPECT_EQ(engine->siteAlleles[2].length, 1);  // <NON_REF> untouched
}

TEST_F(RegionCall, DeletionAndInsertionOfTheSameSizeKeepTheirPadding) {
    // The example of a 3-base REF: deletion REF 3 / ALT 1, insertion REF 1 /
    // ALT 3; both written keeps everything, the insertion alone drops 2.
    ASSERT_NO_FATAL_FAILURE(load({}));
    RegionCaller rc(*engine);
    std::vector<std::unique_ptr<Haplotype>> owned;
    owned.push_back(hap(100, 200));
    owned.push_back(hap(100, 200, {{140, "-2"}}));
    owned.push_back(hap(100, 200, {{140, "+TT"}}));
    std::vector<const Haplotype*> haps;
    for (auto& h : owned) haps.push_back(h.get());
    rc.collectAlleles(haps, VarMap(), false);
    rc.reservePadding(100, 200);
    bool snp = true;
    const int R = rc.buildSite(140, ref.data() + 140, 3, false, false, snp);
    ASSERT_EQ(R, 3);
    ASSERT_EQ(engine->siteAlleles.size(), 2u);
    EXPECT_EQ(engine->siteAlleles[0].length, 1);
    EXPECT_EQ(engine->siteAlleles[0].flags, 0);
    EXPECT_EQ(engine->siteAlleles[1].length, 5);
    EXPECT_EQ(engine->siteAlleles[1].flags, 2);
    std::vector<Allele> both = engine->siteAlleles;
    EXPECT_EQ(rc.trimPadding(R, 2), 3);
    EXPECT_EQ(engine->siteAlleles[1].length, 5);
    engine->siteAlleles = both;
    engine->siteAlleles[0].length = 0;
    EXPECT_EQ(rc.trimPadding(R, 1), 1);
    EXPECT_EQ(engine->siteAlleles[1].length, 3);
}

TEST_F(RegionCall, AlleleColumnsPruningAndTheMargin) {
    // Reads: one ending one base before the site (inside the two-base
    // margin), one over it, one far away.
    ASSERT_NO_FATAL_FAILURE(load({R{200}, R{260}, R{1000}}));
    RegionCaller rc(*engine);
    std::vector<ReadClip> clips;
    makeReadClips(0, kContig, 10, reads, clips, 2);
    ASSERT_EQ(clips.size(), 3u);
    const Locus p = 301;
    // Five haplotypes, four alternate alleles at p on haplotypes 1..4.
    std::vector<double> matrix = {
        -20, -26, -26, -26, -26,  // read 0
        -10, -15, -11, -11, -13,  // read 1
        -30, -30, -30, -30, -30,  // read 2
    };
    static const char bases[] = "ACGT";
    engine->siteAlleles = {Allele(bases, 1), Allele(bases + 1, 1), Allele(bases + 2, 1), Allele(bases + 3, 1)};
    rc.alleleHaplotypes = {{0}, {1}, {2}, {3}, {4}};
    rc.alleleLikelihoods(p, 1, clips, matrix.data(), 5, false);
    ASSERT_EQ(rc.columns, 5u);
    EXPECT_EQ(rc.readAlleleLikelihoods[0], -20);  // last base at p - 2: counts
    EXPECT_EQ(rc.readAlleleLikelihoods[5], -10);
    EXPECT_EQ(rc.readAlleleLikelihoods[9], -13);
    EXPECT_TRUE(std::isnan(rc.readAlleleLikelihoods[10]) && !std::signbit(rc.readAlleleLikelihoods[10]));
    // Scores -5, -1, -1, -3 relative to each other.
    EXPECT_EQ(rc.columnScores, (std::vector<double>{0, -41, -37, -37, -39}));
    // Two alleles stay: the columns of the two best scores, in order.
    rc.prune(2, false);
    ASSERT_EQ(engine->siteAlleles.size(), 2u);
    EXPECT_EQ(engine->siteAlleles[0].bases[0], 'C');
    EXPECT_EQ(engine->siteAlleles[1].bases[0], 'G');
    EXPECT_EQ(rc.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {2}, {3}}));
    EXPECT_EQ(std::vector<double>(rc.readAlleleLikelihoods.begin(), rc.readAlleleLikelihoods.begin() + 6),
              (std::vector<double>{-20, -26, -26, -10, -11, -11}));
    // The genotype likelihoods count read 0; the annotations do not.
    rc.genotypeLikelihoods(clips, 2);
    const std::vector<double> withMargin = engine->sampleLikelihoods[0].gl;
    rc.markNonOverlapping(p, 1, clips);
    EXPECT_TRUE(std::isnan(rc.readAlleleLikelihoods[0]));
    EXPECT_FALSE(std::isnan(rc.readAlleleLikelihoods[3]));
    rc.genotypeLikelihoods(clips, 2);
    EXPECT_NE(engine->sampleLikelihoods[0].gl, withMargin);
}

TEST_F(RegionCall, NonRefColumnAndPruningInGvcfMode) {
    ASSERT_NO_FATAL_FAILURE(load({R{200}}));
    RegionCaller rc(*engine);
    std::vector<ReadClip> clips;
    makeReadClips(0, kContig, 10, reads, clips, 2);
    static const char bases[] = "ACGT";
    // No real alternate allele: <NON_REF> gets minus infinity.
    std::vector<double> one = {-4, -9};
    engine->siteAlleles = {NON_REF_ALLELE};
    rc.alleleHaplotypes = {{0, 1}};
    rc.alleleLikelihoods(250, 1, clips, one.data(), 2, true);
    EXPECT_EQ(rc.readAlleleLikelihoods, (std::vector<double>{-4, -INFINITY}));
    // Three real alleles: <NON_REF> holds the second best of the four.
    std::vector<double> row = {-7, -2, -5, -3};
    engine->siteAlleles = {Allele(bases, 1), Allele(bases + 1, 1), Allele(bases + 2, 1), NON_REF_ALLELE};
    rc.alleleHaplotypes = {{0}, {1}, {2}, {3}};
    rc.alleleLikelihoods(250, 1, clips, row.data(), 4, true);
    EXPECT_EQ(rc.readAlleleLikelihoods, (std::vector<double>{-7, -2, -5, -3, -3}));
    // A limit of 1 keeps the best real allele and <NON_REF>, never
    // <NON_REF> alone.
    rc.prune(1, true);
    ASSERT_EQ(engine->siteAlleles.size(), 2u);
    EXPECT_EQ(engine->siteAlleles[0].bases[0], 'A');
    EXPECT_TRUE(engine->siteAlleles[1] == NON_REF_ALLELE);
    EXPECT_EQ(rc.readAlleleLikelihoods, (std::vector<double>{-7, -2, -3}));
    EXPECT_EQ(rc.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {1}}));
}

TEST_F(RegionCall, GenotypeOrdersOfOtherPloidies) {
    ASSERT_NO_FATAL_FAILURE(load({R{200}}));
    RegionCaller rc(*engine);
    std::vector<ReadClip> clips;
    makeReadClips(0, kContig, 10, reads, clips, 2);
    // Ploidy 1, three alleles: (1,0,0), (0,1,0), (0,0,1).
    rc.columns = 3;
    rc.readAlleleLikelihoods = {-3, -1, -2};
    rc.genotypeLikelihoods(clips, 1);
    EXPECT_EQ(engine->sampleLikelihoods[0].ploidy, 1);
    EXPECT_EQ(engine->sampleLikelihoods[0].gl, (std::vector<double>{-2, 0, -1}));
    // Ploidy 3, two alleles: (3,0), (2,1), (1,2), (0,3).
    rc.columns = 2;
    rc.readAlleleLikelihoods = {-1, -4};
    rc.genotypeLikelihoods(clips, 3);
    const auto mean = [](int r, int a) { return std::log10((r * 0.1 + a * 1e-4) / 3); };
    std::vector<double> want;
    for (int a = 0; a <= 3; ++a) want.push_back(std::round(-10 * (mean(3 - a, a) - mean(3, 0))) * -0.1);
    ASSERT_EQ(engine->sampleLikelihoods[0].gl.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(engine->sampleLikelihoods[0].gl[i], want[i], 1e-9) << i;
    EXPECT_NEAR(engine->sampleLikelihoods[0].gl[3], -3, 1e-9);
}

class RegionCallRun : public RegionCall {
protected:
    // A heterozygous SNP at 1050 and at 1080 on the same reads (20 of 40).
    void hetReads(bool second) {
        std::vector<R> rs;
        std::map<int, char> subs = {{1050, other(1050)}};
        if (second) subs[1080] = other(1080);
        over(rs, 985, 20, {});
        over(rs, 986, 20, subs);
        std::sort(rs.begin(), rs.end(), [](const R& a, const R& b) { return a.start < b.start; });
        ASSERT_NO_FATAL_FAILURE(load(rs, args));
        capture();
    }
    char other(int p) const { return ref[size_t(p)] == 'A' ? 'C' : 'A'; }
    std::vector<std::unique_ptr<Haplotype>> haps(bool second) {
        std::vector<std::unique_ptr<Haplotype>> out;
        out.push_back(hap(950, 1150));
        std::vector<std::pair<int, std::string>> e = {{1050, std::string(1, other(1050))}};
        if (second) e.push_back({1080, std::string(1, other(1080))});
        out.push_back(hap(950, 1150, e));
        return out;
    }
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const std::string& l : static_cast<CapturingEngine&>(*engine).lines)
            if (l.find("<NON_REF>\t") == std::string::npos || l.find("\tEND=") == std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<std::string> args;
};

TEST_F(RegionCallRun, HeterozygousSnpIsCalled) {
    ASSERT_NO_FATAL_FAILURE(hetReads(false));
    auto t = task(1000, 1100, haps(false));
    callTask(*t);
    const std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const std::string want = "c1\t1051\t.\t" + ref.substr(1050, 1) + "\t" + std::string(1, other(1050)) + "\t";
    EXPECT_EQ(recs[0].compare(0, want.size(), want), 0) << recs[0];
    EXPECT_NE(recs[0].find("\t0/1:"), std::string::npos) << recs[0];
}

TEST_F(RegionCallRun, SameRecordsWithChunkedLikelihoodsOnAPool) {
    ASSERT_NO_FATAL_FAILURE(hetReads(true));
    auto t = task(1000, 1100, haps(true));
    callTask(*t);
    const std::vector<std::string> whole = cap().lines;
    ASSERT_EQ(records().size(), 2u);
    thread_coop pool;
    pool.start(3);
    ctx.pool = &pool;
    for (int chunk : {1, 7, 50}) {
        stage->param.phmm_chunk_size = chunk;
        capture();
        auto t2 = task(1000, 1100, haps(true));
        callTask(*t2);
        EXPECT_EQ(cap().lines, whole) << chunk;
    }
    ctx.pool = nullptr;
    engine.reset();
    pool.stop();
}

TEST_F(RegionCallRun, NothingWhenNoReadCarriesTheEvent) {
    std::vector<R> rs;
    over(rs, 985, 30, {});
    ASSERT_NO_FATAL_FAILURE(load(rs));
    capture();
    auto t = task(1000, 1100, haps(false));
    callTask(*t);
    EXPECT_TRUE(cap().lines.empty());
}

TEST_F(RegionCallRun, NoUsableReadGivesBlocksOrNothing) {
    // Clips of 9 bases only, one carrying the SNP: nothing is scored.
    std::vector<R> rs;
    for (int i = 0; i < 90; ++i) rs.push_back(R{1000 + i, "9M", {{1050, other(1050)}}});
    for (const bool gvcf : {false, true}) {
        args = gvcf ? std::vector<std::string>{"--emit_mode", "gvcf"} : std::vector<std::string>{};
        ASSERT_NO_FATAL_FAILURE(load(rs, args));
        capture();
        auto t = task(1000, 1100, haps(false));
        callTask(*t);
        if (engine->block.start < engine->block.end) engine->flushGQBlock();
        if (!gvcf) {
            EXPECT_TRUE(cap().lines.empty());
            continue;
        }
        ASSERT_FALSE(cap().lines.empty());
        EXPECT_EQ(records().size(), 0u);
        EXPECT_EQ(cap().lines.front().compare(0, 8, "c1\t1001\t"), 0) << cap().lines.front();
        EXPECT_NE(cap().lines.back().find("\tEND=1100\t"), std::string::npos) << cap().lines.back();
    }
}

TEST_F(RegionCallRun, PhasedSitesOnTheSameReadsInGvcf) {
    args = {"--emit_mode", "gvcf"};
    ASSERT_NO_FATAL_FAILURE(hetReads(true));
    auto t = task(1000, 1100, haps(true));
    callTask(*t);
    const std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // Both sites on haplotype 1 alone: one phase set named after the first.
    for (const std::string& r : recs) {
        EXPECT_NE(r.find("\tGT:AD:DP:GQ:PGT:PID:PL\t0/1:20,20,0:40:99:0|1:1051_C_A:"), std::string::npos) << r;
    }
    if (engine->block.start < engine->block.end) engine->flushGQBlock();
    // Blocks and records cover the region once, in order.
    Locus at = 1000;
    for (const std::string& l : cap().lines) {
        std::vector<std::string> f;
        size_t s = 0;
        for (int i = 0; i < 8; ++i) {
            const size_t e = l.find('\t', s);
            f.push_back(l.substr(s, e - s));
            s = e + 1;
        }
        const Locus pos = Locus(std::stoul(f[1]) - 1);
        EXPECT_EQ(pos, at) << l;
        const size_t end = f[7].find("END=");
        at = end != std::string::npos ? Locus(std::stoul(f[7].substr(end + 4))) : pos + Locus(f[3].size());
    }
    EXPECT_EQ(at, 1100u);
}

TEST_F(RegionCallRun, GivenAllelesAreWrittenAndHaplotypeEventsAreNot) {
    // Given: a SNP at 1020 that no read carries; the haplotypes' SNP at
    // 1050 is not given.
    const std::string vcf = dir.file("given.vcf");
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\t"
                             "FILTER\tINFO\nc1\t1021\t.\t" + ref.substr(1020, 1) + "\t" + std::string(1, other(1020)) +
                             "\t.\t.\t.\n");
    testutil::run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz");
    args = {"--given", vcf + ".gz"};
    ASSERT_NO_FATAL_FAILURE(hetReads(false));
    std::vector<std::unique_ptr<Haplotype>> hs = haps(false);
    hs.push_back(hap(950, 1150, {{1020, std::string(1, other(1020))}}));  // as the assembly adds it
    auto t = task(1000, 1100, std::move(hs));
    GivenAllele g;
    g.ref = ref.substr(1020, 1);
    g.alt = std::string(1, other(1020));
    t->givenAlleles[1020].push_back(g);
    callTask(*t);
    const std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].compare(0, 8, "c1\t1021\t"), 0) << recs[0];
    EXPECT_NE(recs[0].find("\t0/0:40,0:40:99:0,120,1595"), std::string::npos) << recs[0];
}

}  // namespace
