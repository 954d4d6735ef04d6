/*
 * Builds tiny inputs whose content is known base by base, runs the driver on them and compares
 * tables, reports, statuses and messages with values worked out by hand. SmallSet's constructor
 * writes the reference and the VCFs, writeBam adds the reads, and args names all of them on a
 * command line, so writeBam has to come before a run; the fixture does this in SetUp. One test
 * drives the stage and an engine directly to look at counters and temporary files. The last test
 * makes its own longer contig and compares a normal run with one that reads every record.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/ContaminationAssessment.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamTestUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

// --algo ContaminationAssessment on a hand-made set: which bases count at
// which sites, categories, trimming options, the data stops and their exit
// statuses, and option and input errors.

namespace {

using oncotest::rows;
using testutil::TempDir;

// Entries of a directory (without . and ..).
std::vector<std::string> listDir(const std::string& path) {
    // A directory that cannot be opened gives an empty list, just like an empty one. The order is
    // whatever readdir returns, so callers compare emptiness or size.
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// One contig of 2,000 random bases. Hom-var sites (1-based) 300, 500 and
// 700 with population frequencies REF 0.9 / ALT 0.1; at 900 the genotype is
// phased 1|1; at 1100 the population record has a two-base REF; at 1300 the
// population's minor allele is REF, so the genotype's allele is not it.
// Read groups rgA (sample SA) and rgB (sample SB).
struct SmallSet {
    TempDir dir{"contassess"};
    // Indexed from 0, while the positions passed to the helpers below count from 1; ref makes the
    // shift.
    std::string seq;

    SmallSet() {
        // The seed is fixed and the raw generator output is reduced by hand. The standard fixes
        // what mt19937 returns but not what its distributions do, so the bases are the same with
        // any standard library.
        std::mt19937 gen(80);
        for (int i = 0; i < 2000; ++i) seq += "ACGT"[gen() % 4];
        testutil::writeFile(dir / "ref.fa", ">chrT\n" + seq + "\n");
        testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
        std::string pop, gt;
        // The positions ascend because tabix needs sorted records. With REF A and ALT C, an
        // ordinary site carries CEU={A=0.9,C=0.1} and 1300 carries CEU={A=0.3,C=0.7}.
        for (int p : {300, 500, 700, 900, 1100, 1300}) {
            const bool flipped = p == 1300;
            const std::string r(1, ref(p)), a(1, alt(p));
            // The two-base REF takes bases 1100 and 1101. The genotype record at 1100 keeps a
            // one-base REF, so the population record alone sets this site apart.
            if (p == 1100)
                pop += line(p, seq.substr(1099, 2), a, "CEU={A=0.9,C=0.1}");
            else
                pop += line(p, r, a, "CEU={" + r + (flipped ? "=0.3," : "=0.9,") + a + (flipped ? "=0.7}" : "=0.1}"));
            // With "." as INFO, line leaves the record open so that the FORMAT and genotype
            // columns can be added here.
            gt += line(p, r, a, ".") + (p == 900 ? "\tGT\t1|1\n" : "\tGT\t1/1\n");
        }
        writeVcf("pop", pop, false);
        writeVcf("gt", gt, true);
        // Phases the remaining genotypes too, so this file has no 1/1 left. It serves the case
        // that must stop for want of a hom-var site.
        writeVcf("phased", replaceAll(gt, "1/1", "1|1"), true);
    }
    char ref(int p) const { return seq[size_t(p - 1)]; }
    // Takes the next base in the cycle A, C, G, T, and third takes the one after it, so ref, alt
    // and third differ at any position. For a reference T the index is (3 + 1) & 3 = 0, which
    // gives A.
    char alt(int p) const { return "ACGT"[(std::string("ACGT").find(ref(p)) + 1) & 3]; }
    char third(int p) const { return "ACGT"[(std::string("ACGT").find(ref(p)) + 2) & 3]; }
    static std::string replaceAll(std::string s, const std::string& a, const std::string& b) {
        // The search resumes behind the inserted text, so a replacement that contains the searched
        // string cannot loop.
        for (size_t at = s.find(a); at != std::string::npos; at = s.find(a, at + b.size())) s.replace(at, a.size(), b);
        return s;
    }
    std::string line(int p, const std::string& r, const std::string& a, const std::string& info) const {
        std::string l = "chrT\t" + std::to_string(p) + "\t.\t" + r + "\t" + a + "\t.\tPASS\t" + info;
        return info == "." ? l : l + "\n";
    }
    // The body must already be in position order, as the tabix index depends on it. samples
    // chooses the header with FORMAT and one sample column, which has to agree with how the body's
    // lines were built.
    void writeVcf(const std::string& name, const std::string& body, bool samples) const {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=2000>\n";
        text += samples ? "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                        : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        testutil::writeFile(dir / (name + ".vcf"), text + body);
        testutil::peer("bgzip -f " + testutil::shellQuote(dir / (name + ".vcf")) + " && tabix -f -p vcf " +
                           testutil::shellQuote(dir / (name + ".vcf.gz")),
                       true);
    }
    // A 100M read at a 1-based start; subs: 1-based position -> base,
    // lowq: positions of base quality 10.
    std::string read(const std::string& name, int flag, int start, const std::string& rg,
                     const std::map<int, char>& subs, int mapq = 60, int mpos = 0, int isize = 0,
                     int lowq = 0) const {
        std::string s, q;
        for (int p = start; p < start + 100; ++p) {
            auto it = subs.find(p);
            s += it != subs.end() ? it->second : ref(p);
            // The default of 0 for lowq matches no position, since starts count from 1, so such a
            // read has quality 30 throughout.
            q += p == lowq ? '+' : '?';  // 10 and 30
        }
        // A mate position of 0 stands for no mate and writes "*" as the mate's contig; any other
        // value puts the mate on the same contig. The flag is passed separately and has to agree
        // with it.
        return name + "\t" + std::to_string(flag) + "\tchrT\t" + std::to_string(start) + "\t" + std::to_string(mapq) +
               "\t100M\t" + (mpos ? "=" : "*") + "\t" + std::to_string(mpos) + "\t" + std::to_string(isize) + "\t" +
               s + "\t" + q + "\tRG:Z:" + rg + "\n";
    }
    // Site 300: ten rgA reads of ALT, two rgB reads of REF, one rgA ALT at
    // base quality 10, one rgA ALT at mapping quality 5. Site 500: eight rgA
    // ALT, one rgA with N, one rgA with a third base. Site 700: six rgA ALT;
    // a reverse read of insert -300 that starts before its mate shows REF
    // left of the mate's start (left out), one of insert 300 shows ALT.
    void writeBam() const {
        // The header declares coordinate order and the reads are appended in ascending start, so a
        // new read belongs at its place in the sequence, not at the end.
        std::string body;
        int k = 0;
        auto nm = [&k] { return "r" + std::to_string(k++); };
        for (int i = 0; i < 10; ++i) body += read(nm(), 0, 250 + i, "rgA", {{300, alt(300)}});
        for (int i = 0; i < 2; ++i) body += read(nm(), 0, 260 + i, "rgB", {});
        body += read(nm(), 0, 270, "rgA", {{300, alt(300)}}, 60, 0, 0, 300);
        body += read(nm(), 0, 271, "rgA", {{300, alt(300)}}, 5);
        for (int i = 0; i < 8; ++i) body += read(nm(), 0, 450 + i, "rgA", {{500, alt(500)}});
        body += read(nm(), 0, 460, "rgA", {{500, 'N'}});
        body += read(nm(), 0, 461, "rgA", {{500, third(500)}});
        for (int i = 0; i < 6; ++i) body += read(nm(), 0, 650 + i, "rgA", {{700, alt(700)}});
        // Flag 81 marks a paired, reverse, first-of-pair read. It covers 660 to 759 while its mate
        // starts at 720, so site 700 lies left of the mate. The next read differs in the sign of
        // the insert size and does count, which makes seven ALT bases at 700 instead of six.
        body += read("pairA", 1 + 16 + 64, 660, "rgA", {}, 60, 720, -300);
        body += read("pairB", 1 + 16 + 64, 661, "rgA", {{700, alt(700)}}, 60, 720, 300);
        // These three sites get a read with the ALT base as well, so that when they are missing
        // from the results the cause is the site's record and not a lack of coverage.
        for (int p : {900, 1100, 1300}) body += read(nm(), 0, p - 40, "rgA", {{p, alt(p)}});
        const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:2000\n@RG\tID:rgA\tSM:SA\n"
                                "@RG\tID:rgB\tSM:SB\n" + body;
        ASSERT_TRUE(bamtest::samToBam(sam, dir / "set.bam"));
    }
    // gt picks the genotype file by its base name, either "gt" or "phased".
    std::string args(const std::string& gt = "gt") const {
        return "-r " + dir / "ref.fa" + " -i " + dir / "set.bam" + " --algo ContaminationAssessment --pop_vcf " +
               dir / "pop.vcf.gz" + " --genotype_vcf " + dir / (gt + ".vcf.gz");
    }
};

class ContaminationAssessmentRun : public testing::Test {
protected:
    // The assertion inside writeBam only leaves writeBam. The wrapper turns it into a fatal
    // failure of SetUp, and the test body is then not run on a missing BAM.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set.writeBam()); }
    testutil::DriverRun run(const std::string& extra) { return testutil::runDriver(set.args() + " " + extra, set.dir.path); }
    SmallSet set;
};

TEST_F(ContaminationAssessmentRun, BaseReportCountsSelectedBasesPerCategory) {
    testutil::DriverRun r = run("--type READGROUP --min_basecount 1 --base_report br.txt cont.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto br = rows(testutil::readFile(set.dir / "br.txt"));
    // One header and three sites times two read groups; 900, 1100 and 1300 yield no row.
    ASSERT_EQ(br.size(), 7u);
    EXPECT_EQ(br[0][0], "lane");
    EXPECT_EQ(br[0].size(), 15u);
    // Builds the last four columns in A, C, G, T order. If the reference at 500 is G, then alt is
    // T and third is A, and eight ALT bases with one third base give 1, 0, 0, 8.
    auto counts = [&](int p, int minor, int major, int other) {
        std::vector<std::string> c(4, "0");
        c[std::string("ACGT").find(set.alt(p))] = std::to_string(minor);
        if (major) c[std::string("ACGT").find(set.ref(p))] = std::to_string(major);
        if (other) c[std::string("ACGT").find(set.third(p))] = std::to_string(other);
        return c;
    };
    // A read group without reads at a used site still has its row, filled with zeros. The N at 500
    // appears nowhere, and the third base there shows up in the base columns but in neither the
    // major nor the minor count.
    struct Want {
        const char* lane;
        int pos, minor, major, other;
    } want[] = {{"rgA", 300, 10, 0, 0}, {"rgB", 300, 0, 2, 0}, {"rgA", 500, 8, 0, 1},
                {"rgB", 500, 0, 0, 0},  {"rgA", 700, 7, 0, 0}, {"rgB", 700, 0, 0, 0}};
    for (size_t i = 0; i < 6; ++i) {
        const Want& w = want[i];
        SCOPED_TRACE(std::string(w.lane) + " " + std::to_string(w.pos));
        const std::vector<std::string>& row = br[i + 1];
        ASSERT_EQ(row.size(), 15u);
        const std::string a(1, set.alt(w.pos)), rf(1, set.ref(w.pos));
        // The report puts the major count before the minor one, the reverse of the order in Want.
        const std::vector<std::string> head = {w.lane, "chrT", std::to_string(w.pos), "", rf, rf, a, a + a, "0.1000",
                                               std::to_string(w.major), std::to_string(w.minor)};
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 11), head);
        EXPECT_EQ(std::vector<std::string>(row.begin() + 11, row.end()), counts(w.pos, w.minor, w.major, w.other));
    }
    const auto table = rows(testutil::readFile(set.dir / "cont.txt"));
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], (std::vector<std::string>{"name", "population", "population_fit", "contamination",
                                                   "confidence_interval_95_width", "confidence_interval_95_low",
                                                   "confidence_interval_95_high", "sites"}));
    EXPECT_EQ(table[1][0], "rgA");
    EXPECT_EQ(table[1][1], "CEU");
    EXPECT_EQ(table[1][2], "n/a");
    EXPECT_EQ(table[1][3], "0.100");  // no major base at all: the lowest level
    EXPECT_EQ(table[1][7], "3");
    EXPECT_EQ(table[2][0], "rgB");
    EXPECT_EQ(table[2][3], "100.000");  // only major bases
}

TEST_F(ContaminationAssessmentRun, SamplesAndMetaCategories) {
    ASSERT_EQ(run("--type READGROUP --min_basecount 1 rg.txt").status, 0);
    testutil::DriverRun r = run("--type SAMPLE --min_basecount 1 sm.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rg = rows(testutil::readFile(set.dir / "rg.txt")), sm = rows(testutil::readFile(set.dir / "sm.txt"));
    ASSERT_EQ(sm.size(), 3u);
    // Each sample owns exactly one read group, so once the names are exchanged the two tables must
    // agree in every cell.
    rg[1][0] = "SA";
    rg[2][0] = "SB";
    EXPECT_EQ(sm, rg);
    // Without --type the reads are pooled under META. CEU is the one population in the file, so
    // naming it must not cost a site.
    r = run("--min_basecount 1 --population CEU meta.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto meta = rows(testutil::readFile(set.dir / "meta.txt"));
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta[1][0], "META");
    EXPECT_EQ(meta[1][7], "3");
}

// rgB at 300 has two major bases and no minor one: p = 1 - I_0.5(3, 1) =
// 0.875, trimmed at a threshold of 0.8 but not of 0.9.
TEST_F(ContaminationAssessmentRun, LastOfBetaAndTrimThresholdWins) {
    // I_0.5(3, 1) is 0.5 cubed, 0.125, which leaves the 0.875. Both options set the same threshold
    // and the later one counts: 0.8 is below 0.875 and removes the site, so 3 become 2, while 0.9
    // keeps it. The last case shows that the default keeps it too.
    struct Case {
        const char* opts;
        const char* sites;
    } cases[] = {{"--beta_thresh 0.9 --trim_thresh 0.8", "2"},
                 {"--trim_thresh 0.8 --beta_thresh 0.9", "3"},
                 {"--beta_thresh 0.8", "2"},
                 {"", "3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        // rgB has just two bases in the whole set, so the minimum base count is lowered to let it
        // reach the table.
        testutil::DriverRun r = run(std::string("--type READGROUP --min_basecount 1 --trim_frac 0.5 ") + c.opts + " t.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto table = rows(testutil::readFile(set.dir / "t.txt"));
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(table[2][0], "rgB");
        EXPECT_EQ(table[2][7], c.sites);
    }
}

// Each data stop ends the run with its status after every other stage has
// finished its output and the temporary directory is gone.
TEST_F(ContaminationAssessmentRun, DataStopsEndWithTheirStatusAfterOtherStagesFinish) {
    // The 27 in the last warning is the sum of major and minor bases: 10 + 2 at 300, 8 at 500 and
    // 7 at 700. The third base at 500 is not among them. It is below the default minimum of 500,
    // which is why other tests pass --min_basecount 1.
    struct Case {
        const char* opts;
        const char* gt;
        int status;
        const char* warning;
    } cases[] = {
        {"--population YRI", "gt", 1, "no valid site having variant for population YRI"},
        {"", "phased", 2, "no valid hom variant site from genotype vcf"},
        {"--min_depth 1000", "gt", 3, "no valid site with enough read coverage"},
        {"", "gt", 4, "cnt of total valid bases (27) is smaller than 500 for category META"},
    };
    // The number of records going in. The second stage must write out the same number although the
    // first one stops, which shows that the traversal ran to its end.
    const std::string records = testutil::peer("samtools view -c " + set.dir / "set.bam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        const std::string tmp = set.dir / ("tmp" + std::to_string(c.status));
        testutil::run("mkdir -p " + tmp);
        // The cases share one directory, so files from the case before are removed first;
        // otherwise they could satisfy the checks for a run that wrote nothing.
        for (const char* f : {"out.bam", "out.bam.bai", "c.txt"}) unlink((set.dir / f).c_str());
        const testutil::DriverRun r = testutil::runDriver(
            "--temp_dir " + tmp + " " + set.args(c.gt) + " " + c.opts + " c.txt --algo ReadWriter out.bam",
            set.dir.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(std::string("WARN :") + c.warning), std::string::npos) << r.err;
        EXPECT_EQ(testutil::peer("samtools view -c " + set.dir / "out.bam"), records);
        EXPECT_TRUE(testutil::exists(set.dir / "out.bam.bai"));
        EXPECT_EQ(testutil::peer("samtools quickcheck -v " + set.dir / "out.bam" + " && echo ok"), "ok\n");
        // The temporary directory is named after the status and starts out empty, so anything
        // listed here was left by this run.
        EXPECT_EQ(listDir(tmp), std::vector<std::string>());
        const auto table = testutil::lines(testutil::readFile(set.dir / "c.txt"));
        EXPECT_EQ(table.size(), 1u);  // the header only
    }
}

TEST_F(ContaminationAssessmentRun, BadInputIsRefusedWithNothingLeft) {
    const std::string inputs = "-r " + set.dir / "ref.fa" + " -i " + set.dir / "set.bam" + " --algo ContaminationAssessment ";
    const std::string vcfs = "--pop_vcf " + set.dir / "pop.vcf.gz" + " --genotype_vcf " + set.dir / "gt.vcf.gz ";
    // output is the file that must not exist after the failed run, empty when none was named. In
    // the two nodir cases it is the other output, whose own path is fine: it must not stay behind
    // when its partner cannot be opened.
    struct Case {
        std::string args, message, output;
    } cases[] = {
        {inputs + "--genotype_vcf " + set.dir / "gt.vcf.gz out.txt", "must provide population vcf name", "out.txt"},
        {inputs + "--pop_vcf " + set.dir / "pop.vcf.gz out.txt", "must provide genotype vcf name", "out.txt"},
        {inputs + vcfs, "missing output file", ""},
        {inputs + vcfs + "--precision 0 out.txt", "invalid precision 0", "out.txt"},
        {inputs + vcfs + "--precision x out.txt", "invalid precision x", "out.txt"},
        {inputs + vcfs + "--precision -1 out.txt", "invalid precision -1", "out.txt"},
        {inputs + vcfs + "--type meta out.txt", "invalid type (must be SAMPLE, READGROUP or META) meta", "out.txt"},
        {inputs + vcfs + "--base_report br.txt nodir/out.txt", "nodir/out.txt", "br.txt"},
        {inputs + vcfs + "--base_report nodir/br.txt out.txt", "nodir/br.txt", "out.txt"},
        {inputs + "--pop_vcf " + set.dir / "none.vcf.gz --genotype_vcf " + set.dir / "gt.vcf.gz out.txt",
         "none.vcf.gz", "out.txt"},
        {"-r " + set.dir / "ref.fa --algo ContaminationAssessment " + vcfs + "out.txt", "Missing bam input", "out.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const testutil::DriverRun r = testutil::runDriver(c.args, set.dir.path);
        // Status 1 is also what the missing-population stop returns, so the status alone does not
        // tell a refusal from a data stop; the message check below does.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (!c.output.empty()) EXPECT_FALSE(testutil::exists(set.dir / c.output));
    }
}

// The stage and one engine in-process over the set: without a base report
// a shard makes no temporary file and its result has no name.
TEST_F(ContaminationAssessmentRun, TemporaryFilesOnlyWithABaseReport) {
    for (bool report : {false, true}) {
        SCOPED_TRACE(report);
        const std::string tmp = set.dir / (report ? "tmpr" : "tmpn");
        testutil::run("mkdir -p " + tmp);
        FAHandle reference((set.dir / "ref.fa").c_str());
        // The handles are raw pointers owned by this test. The inner scope ends the cache, stage,
        // engine and result before the handle is deleted at the bottom of the loop.
        std::vector<BAMHandle*> inputs{BAMHandle::create((set.dir / "set.bam").c_str(), nullptr, 1)};
        std::vector<ReadGroupModifier*> modifiers;
        {
            ReadCache cache(inputs, modifiers);
            AlgoContext ctx;
            ctx.reference = &reference;
            ctx.readCache = &cache;
            ctx.tempDir = tmp;
            std::vector<std::string> a = {"ContaminationAssessment", "--pop_vcf", set.dir / "pop.vcf.gz",
                                          "--genotype_vcf", set.dir / "gt.vcf.gz"};
            if (report) a.insert(a.end(), {"--base_report", set.dir / "inproc_br.txt"});
            a.push_back(set.dir / "inproc.txt");
            testutil::ArgVector v(a);
            // getopt keeps its position in a global. Without the reset, the second pass of the
            // loop would start parsing where the first one stopped and miss its options.
            optind = 1;
            ContaminationAssessment stage(ctx, v.argc(), v.argv());
            stage.init();
            // The engine gets its own copy of the context with the shard filled in, from 0 up to
            // but not including 2000, which is the whole contig.
            AlgoContext engineCtx = ctx;
            engineCtx.shard.contig = "chrT";
            engineCtx.shard.start = 0;
            engineCtx.shard.end = 2000;
            std::unique_ptr<Algo::Engine> engine(stage.newEngine(engineCtx));
            // Reads have to be loaded for the contig and range before exec walks over it, here in
            // two steps of 1,000 loci that together make the 2,000 expected in lociCount.
            cache.setContig("chrT");
            cache.load(0, 2000);
            engine->init();
            for (Locus s = 0; s < 2000; s += 1000) engine->exec(s, s + 1000);
            std::unique_ptr<Algo::Result> result(engine->done());
            const auto* r = static_cast<const ContaminationAssessment::Result*>(result.get());
            EXPECT_EQ(r->homVarSites, 4u);  // 300, 500, 700 and 1300
            // Of the six population records, the one at 1100 is not counted because of its
            // two-base REF.
            EXPECT_EQ(r->populationSites, 5u);
            // Leaves out 1300: it is hom-var and has a population record, but the minor allele
            // there is REF at 0.3 and the genotype shows ALT. It does have a read, so it is still
            // among the four covered sites.
            EXPECT_EQ(r->siteCount, 3u);
            EXPECT_EQ(r->coveredSites, 4u);
            EXPECT_EQ(r->lociCount, 2000u);
            EXPECT_EQ(r->name.empty(), !report);
            EXPECT_EQ(listDir(tmp).size(), report ? 1u : 0u);
            // With one read group category in use, META, the shard's file holds one line for each
            // of the three sites and no header.
            if (report) EXPECT_EQ(testutil::lines(testutil::readFile(r->name)).size(), 3u);
        }
        delete inputs[0];
    }
}

// Steps without a hom-var locus may be passed over unread once a shard has
// counted a population site, and a hom-var locus read from itself once it
// has counted a hom-var site. A 6,000-base contig (steps of 1,000) with
// reads of 100 bases at the given starts: the data stops, the table and the
// base report are those of a run that reads every record (any read filter
// makes it so).
TEST(ContaminationAssessmentSkips, StepsPassedOverKeepTheDataStopsAndTheTable) {
    // popSites and homSites decide which sites can be used, and a het site serves as a population
    // record without a hom-var genotype. readStarts must ascend, as the reads are written in that
    // order under a coordinate-sorted header.
    struct Case {
        const char* what;
        std::vector<int> popSites, hetSites, homSites, readStarts;
        int status;
        const char* warning;
    } cases[] = {
        // The population site lies after a step without reads; the hom-var
        // locus has no population record.
        {"population site in a later step", {1300}, {1300}, {4500}, {1250, 1260, 4450, 4460}, 2,
         "no valid hom variant site from genotype vcf"},
        // The hom-var locus's step has reads, none over the locus.
        {"reads in the hom-var step end before the locus", {1300, 4500}, {1300}, {4500}, {1250, 4000, 4100, 4300}, 3,
         "no valid site with enough read coverage"},
        // Sites in steps 1, 3 and 5 with steps between them unread.
        {"sites apart", {1300, 2500, 3500, 5500}, {1300}, {2500, 3500, 5500},
         {1250, 2450, 2460, 2470, 3420, 3450, 5480, 5490}, 0, nullptr},
        // Hom-var loci without a population record (2200, 4200) between
        // those with one.
        {"hom-var loci off the population", {1300, 2500, 3500, 5500}, {1300}, {2200, 2500, 3500, 4200, 5500},
         {1250, 2150, 2450, 2460, 3420, 4150, 4160, 5480, 5490}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir("contskip");
        std::mt19937 gen(81);
        std::string seq;
        for (int i = 0; i < 6000; ++i) seq += "ACGT"[gen() % 4];
        auto ref = [&](int p) { return seq[size_t(p - 1)]; };
        auto alt = [&](int p) { return "ACGT"[(std::string("ACGT").find(ref(p)) + 1) & 3]; };
        testutil::writeFile(dir / "ref.fa", ">chrS\n" + seq + "\n");
        testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrS,length=6000>\n";
        // Ends after the FILTER column, so that the population lines can add frequencies and the
        // genotype lines a dot and the genotype.
        auto site = [&](int p) { return "chrS\t" + std::to_string(p) + "\t.\t" + ref(p) + "\t" + alt(p) + "\t.\tPASS\t"; };
        std::string pop = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (int p : c.popSites) pop += site(p) + "CEU={" + ref(p) + "=0.8," + alt(p) + "=0.2}\n";
        // The map merges het and hom sites into position order, which tabix needs and the two
        // separate lists do not give.
        std::map<int, std::string> gts;
        for (int p : c.hetSites) gts[p] = "0/1";
        for (int p : c.homSites) gts[p] = "1/1";
        std::string gt = head + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
        for (const auto& g : gts) gt += site(g.first) + ".\tGT\t" + g.second + "\n";
        for (const auto& v : {std::make_pair("pop", pop), std::make_pair("gt", gt)}) {
            testutil::writeFile(dir / (std::string(v.first) + ".vcf"), v.second);
            testutil::peer("bgzip -f " + testutil::shellQuote(dir / (std::string(v.first) + ".vcf")) +
                               " && tabix -f -p vcf " + testutil::shellQuote(dir / (std::string(v.first) + ".vcf.gz")),
                           true);
        }
        // Reads show the ALT base at hom-var loci, one in four the REF base.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrS\tLN:6000\n@RG\tID:rg\tSM:S\n";
        int k = 0;
        for (int start : c.readStarts) {
            std::string bases = seq.substr(size_t(start - 1), 100);
            // k counts all reads, not those over a locus. In the "sites apart" case, the reads at
            // 2450, 2460 and 2470 are numbers 1, 2 and 3, so 2500 shows two ALT bases and one REF
            // base. Some major bases are wanted because a table without them sits at the lowest
            // level and would hide differences.
            for (int p : c.homSites)
                if (p >= start && p < start + 100 && k % 4 != 3) bases[size_t(p - start)] = alt(p);
            sam += "r" + std::to_string(k++) + "\t0\tchrS\t" + std::to_string(start) + "\t60\t100M\t*\t0\t0\t" + bases +
                   "\t" + std::string(100, '?') + "\tRG:Z:rg\n";
        }
        ASSERT_TRUE(bamtest::samToBam(sam, dir / "s.bam"));
        const std::string args = "-r " + dir / "ref.fa" + " -i " + dir / "s.bam" +
                                 " --algo ContaminationAssessment --min_basecount 1 --pop_vcf " + dir / "pop.vcf.gz" +
                                 " --genotype_vcf " + dir / "gt.vcf.gz";
        // This run is the yardstick: the filter makes it read every record. The second run is the
        // same command without the filter, so a difference in status, table or report comes from
        // passing over steps.
        const testutil::DriverRun all =
            testutil::runDriver("--read_filter MapQualFilter " + args + " --base_report all_br.txt all.txt", dir.path);
        const testutil::DriverRun r = testutil::runDriver(args + " --base_report br.txt t.txt", dir.path);
        EXPECT_EQ(all.status, c.status) << all.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.warning) EXPECT_NE(r.err.find(std::string("WARN :") + c.warning), std::string::npos) << r.err;
        EXPECT_EQ(testutil::readFile(dir / "t.txt"), testutil::readFile(dir / "all.txt"));
        EXPECT_EQ(testutil::readFile(dir / "br.txt"), testutil::readFile(dir / "all_br.txt"));
        // The runs that finish have 2500, 3500 and 5500 as both hom-var and population sites. The
        // het site at 1300 and the hom-var loci 2200 and 4200 without a population record must add
        // no line.
        if (!c.status) EXPECT_EQ(testutil::lines(testutil::readFile(dir / "br.txt")).size(), 4u);  // header, 3 sites
    }
}

}  // namespace
