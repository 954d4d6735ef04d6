// TNsnv's outputs from constructed call records: the call-statistics table,
// the VCF (checked with bcftools), the tracks joined across shards, and the
// --merge of partial runs.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/TNsnv.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnsnvoutputtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const char kContig[] = "chr20_10M";
const char kOther[] = "chr20_34M";

// Splits at every tab and keeps empty pieces, so "a\t\tb" gives three fields and an empty line
// gives one empty field. The tests address columns by number and count them, so dropping empty
// pieces would shift whatever follows a blank column, such as the empty reasons column before
// KEEP.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    return f;
}

// Data lines of a text (no '#' lines).
std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> v;
    // Removes the "##" lines and the VCF's "#CHROM" line. The column header of the call-statistics
    // table starts with "contig", not '#', so it stays as element 0 and the first row of that
    // table is element 1.
    for (const std::string& l : testutil::lines(text))
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

// A candidate with a value of its own in every printed field.
void fillCall(LocusCall& l, AlleleCall& a) {
    // Position and failure_reasons are left for the caller to set. Most values differ so that
    // swapped columns show up, and the fractions are short enough to print exactly with six
    // decimals.
    l.ref_allele = 'G';
    l.site_flags = kSiteDbsnp | kSiteCovered;
    l.dbsnp_id = "rs42";
    l.power = 0.5;
    l.tumor_power = 0.25;
    l.normal_power = 0.125;
    l.normal_power_nsp = 0.0625;
    l.normal_power_wsp = 0.75;
    l.total_reads = 101;
    l.map_Q0_reads = 3;
    l.t_q20_count = 90;
    l.n_q20_count = 40;
    l.t_ins_count = 1;
    l.t_del_count = 2;
    l.normal_depth = 45;
    // These five counts fit the ratios expected with --more_info_in_vcf: RLOWBQ 0.200 is 1 -
    // 80/100, RMAPQ0 0.100 is 8/80 and RSC 0.100 is 5/50.
    l.t_all_count = 100;
    l.t_bq_count = 80;
    l.t_mapq0_count = 8;
    l.t_clip_count = 5;
    l.t_read_count = 50;
    a.alt_allele = 'T';
    a.init_t_lod = 12.5;
    a.t_lod_fstar = 11.25;
    a.t_lod_fstar_forward = 6.5;
    a.t_lod_fstar_reverse = 4.75;
    // Differs on purpose from 30/90, the ratio of alt reads to depth, so an FA of 0.375 in the VCF
    // can come from this field but not from a division of the counts.
    a.tumor_f = 0.375;
    a.contaminant_lod = 1.5;
    a.t_dp = 90;
    a.t_ref_count = 60;
    a.t_alt_count = 30;
    a.t_ref_sum = 1800;
    // With 30 alt reads a quality sum of 900 gives the mean of 30 that the VCF tests expect as BQ.
    a.t_alt_sum = 900;
    a.t_ref_max_mapq = 60;
    a.t_alt_max_mapq = 59;
    a.normal_best_gt = 3;
    a.init_n_lod = 7.25;
    a.n_ref_count = 40;
    a.n_ref_sum = 1200;
    a.power_to_detect_positive_strand_artifact = 0.9;
    a.power_to_detect_negative_strand_artifact = 0.8;
    for (int i = 0; i < 4; ++i) a.strand_bias_counts[i] = uint64_t(i + 1);
    a.tumor_alt_fpir_median = 20;
    a.tumor_alt_fpir_mad = 5;
    // Both -1 values are expected to print as "n/a", while the forward pair above prints as
    // numbers.
    a.tumor_alt_rpir_median = -1;
    a.tumor_alt_rpir_mad = -1;
    // These two are the exponents of the QUAL formula in the tests: 10^-5 for the tumour and 10^-2
    // for the normal.
    a.qual_t_lod = 5;
    a.qual_n_lod = 2;
}

// Drives the stage by hand in the order of a real run: make builds and initialises it, newEngine
// gives an engine, shard runs init, the test's writes, done and merge, and close ends the run.
// Outputs are read after close. The fixture owns the reference, contigs, BAM handles and read
// cache that ctx points to, so it has to outlive each stage built on them.
class TNsnvOutputTest : public testing::Test {
protected:
    void SetUp() override {
        reference.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        std::map<std::string, int> index;
        reference->getContigs(contigs, index);
        runDir.reset(new testutil::TempDir("tnsnvrun"));
    }
    void TearDown() override {
        // The cache was built over the raw handles in inputs, so it goes first and the handles are
        // deleted after it.
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    // Appends to inputs without clearing them, so a caller that wants a new set must first reset
    // the cache, delete the old handles and clear the vector.
    void open(bool normal) {
        inputs.push_back(BAMHandle::create((kData + "/DS1/tumor.bam").c_str(), nullptr, 1));
        if (normal) inputs.push_back(BAMHandle::create((kData + "/DS1/normal.bam").c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.mode = kModeTraversal;
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.tempDir = runDir->path;
    }
    std::unique_ptr<TNsnv> make(std::vector<std::string> args, bool normal = true) {
        // An existing cache is reused whatever the value of normal. A test that changes normal
        // between calls has to reset the cache itself, otherwise the stage sees the BAM files of
        // the earlier call.
        if (!cache) open(normal);
        args.insert(args.begin(), {"TNsnv", "--tumor_sample", "DS1_TUMOR"});
        // Goes in at index 1, behind the program name that the line above has just put at index 0,
        // because getopt starts its scan after argv[0].
        if (normal) args.insert(args.begin() + 1, {"--normal_sample", "DS1_NORMAL"});
        testutil::ArgVector v(args);
        // getopt keeps its scan position in this global. Without the reset a second stage in the
        // same process would start parsing where the first one stopped.
        optind = 1;
        std::unique_ptr<TNsnv> s(new TNsnv(ctx, v.argc(), v.argv()));
        s->init();
        return s;
    }
    // One shard of the run: the engine's init, what body writes, done and
    // the stage's merge.
    void shard(TNsnv& s, Algo::Engine* e, const char* contig, int serial,
               const std::function<void(TNsnv::Engine&)>& body) {
        // The bounds stay the same for every shard, since the body writes its records directly and
        // nothing here walks the interval. Contig and serial are what tell shards apart.
        ctx.shard.contig = contig;
        ctx.shard.start = 0;
        ctx.shard.end = 1000;
        ctx.shard.serial = serial;
        ctx.shard.index = serial;
        // ctx.contig points into the contigs vector, which therefore must not be changed while a
        // stage is in use.
        for (const Contig& c : contigs)
            if (std::string(c.name) == contig) ctx.contig = &c;
        auto* engine = static_cast<TNsnv::Engine*>(e);
        engine->init();
        // Set after init so that these bases are the ones in place when body runs. Eight bases
        // from position 0 let a test reach both the start of the contig and the end of the held
        // sequence.
        engine->refBases.assign({'A', 'C', 'G', 'T', 'A', 'C', 'G', 'T'});
        engine->refStart = 0;
        body(*engine);
        s.merge(ctx.shard, engine->done());
    }
    // A run of one shard writing the given calls at their positions.
    std::unique_ptr<TNsnv> runCalls(std::vector<std::string> args, const std::vector<std::pair<LocusCall, int>>& calls,
                                    bool normal = true) {
        // The int of each pair is the index into alleles of the candidate to write. An empty list
        // is valid and leaves outputs with headers alone. The stage is closed before it is
        // returned, so the caller can read the files at once.
        std::unique_ptr<TNsnv> s = make(args, normal);
        std::unique_ptr<Algo::Engine> e(s->newEngine(ctx));
        shard(*s, e.get(), kContig, 0, [&](TNsnv::Engine& en) {
            for (const auto& c : calls) en.writeVcfRecord(c.first.position, c.first, c.first.alleles[c.second]);
        });
        s->close();
        return s;
    }

    std::string out(const std::string& name) const { return dir / name; }

    testutil::TempDir dir;
    std::unique_ptr<testutil::TempDir> runDir;
    std::unique_ptr<FAHandle> reference;
    std::vector<Contig> contigs;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    // Holds raw pointers to the reference, the cache and a contig, so it goes stale when the cache
    // is reset, until open fills it again or a test replaces it.
    AlgoContext ctx;
};

}  // namespace

TEST_F(TNsnvOutputTest, CallStatisticsTable) {
    std::vector<std::pair<LocusCall, int>> calls(4);
    for (int i = 0; i < 4; ++i) {
        LocusCall& l = calls[i].first;
        AlleleCall& a = l.alleles[3];
        fillCall(l, a);
        calls[i].second = 3;
        // Positions 0, 1, 2 and 6 probe the context column, which shows three bases on each side
        // of an 'x'. Over ACGTACGT position 0 gives "---xCGT", with dashes before the contig
        // start, and position 6 gives "TACxTNN", with N past the last held base.
        l.position = uint32_t(i == 3 ? 6 : i);
    }
    // Reasons 0x10 and 0x400, and a panel-of-normals record.
    calls[1].first.alleles[3].failure_reasons = 0x410;
    // pon_event is a plain pointer to this record, so the record has to live until runCalls
    // returns. Its POS of 2 is the 1-based form of position 1, the call it is attached to.
    VCFCache::Event ponRecord;
    const std::string ponLine = "chr20_10M\t2\t.\tC\tT\t.\t.\tAN=10;AC=2,3";
    ASSERT_GE(ponRecord.parse(ponLine.data(), ponLine.size()), 0);
    calls[1].first.pon_event = &ponRecord;
    runCalls({"--call_stats_out", out("cs.txt"), out("o.vcf")}, calls);

    const std::vector<std::string> lines = testutil::lines(testutil::readFile(out("cs.txt")));
    // Two header lines and four rows.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "##quandel TNsnv");
    const std::vector<std::string> header = fields(lines[1]);
    ASSERT_EQ(header.size(), 51u);
    EXPECT_EQ(header[0], "contig");
    EXPECT_EQ(header[33], "normal_best_gt");
    EXPECT_EQ(header[43], "strand_bias_counts");
    EXPECT_EQ(header[50], "judgement");
    // The zero-based position 0 prints as 1, normal_best_gt 3 prints as AG, and the reasons column
    // is empty between two tabs because no reason bit is set.
    EXPECT_EQ(lines[2],
              "chr20_10M\t1\t---xCGT\tG\tT\tDS1_TUMOR\tDS1_NORMAL\t0\tDBSNP\tCOVERED\t0.500000\t0.250000\t0.125000\t"
              "0.062500\t0.750000\t101\t3\t12.500000\t11.250000\t6.500000\t4.750000\t0.375000\t0.020000\t1.500000\t90\t"
              "60\t30\t1800\t900\t60\t59\t1\t2\tAG\t7.250000\t0.000000\t40\t40\t0\t1200\t0\t0.900000\t0.800000\t"
              "(1,2,3,4)\t20.000000\t5.000000\tn/a\tn/a\t0\t\tKEEP");
    // The two bits of 0x410 become two names joined by a comma, and the judgement turns from KEEP
    // to REJECT. The VCF joins the same names with a semicolon.
    const std::vector<std::string> second = fields(lines[3]);
    ASSERT_EQ(second.size(), 51u);
    EXPECT_EQ(second[2], "--AxGTA");
    EXPECT_EQ(second[48], "5") << "every AC value counts, AC after AN included";
    EXPECT_EQ(second[49], "normal_lod,seen_in_panel_of_normals");
    EXPECT_EQ(second[50], "REJECT");
    EXPECT_EQ(fields(lines[4])[2], "-ACxTAC");
    // Past the bases the step holds.
    EXPECT_EQ(fields(lines[5])[2], "TACxTNN");
}

TEST_F(TNsnvOutputTest, ObservedInNormalsCount) {
    const struct {
        const char* info;
        int count;
    } cases[] = {
        {"AC=2,3;AN=10", 5}, {"AN=10;AC=2,3", 5}, {"MLEAC=7;AC=1", 1}, {"MLEAC=7", 0}, {"AC=4", 4},
        {"DP=3;AC=1,1,1", 3}, {".", 0}, {"", 0}, {"AC", 0},
    };
    // The key has to match a whole INFO entry: "MLEAC=7" counts 0 although it ends in "AC=7". A
    // comma list is summed, so "AC=2,3" gives 5 wherever it stands, and a missing value or an
    // empty INFO gives 0.
    for (const auto& c : cases) EXPECT_EQ(observedInNormalsCount(c.info), c.count) << c.info;
}

TEST_F(TNsnvOutputTest, VcfRecords) {
    for (bool moreInfo : {false, true}) {
        std::vector<std::pair<LocusCall, int>> calls(3);
        // Three variants of one call: the first passes, the second carries two failure reasons,
        // and the third has no alt reads and no dbSNP flag.
        for (int i = 0; i < 3; ++i) {
            fillCall(calls[i].first, calls[i].first.alleles[1]);
            calls[i].first.alleles[1].alt_allele = 'C';
            calls[i].first.position = uint32_t(100 + i);
            calls[i].second = 1;
        }
        calls[1].first.alleles[1].failure_reasons = 0x410;
        calls[2].first.alleles[1].t_alt_count = 0;
        calls[2].first.site_flags = kSiteCovered;
        std::vector<std::string> args = {out("o.vcf.gz")};
        if (moreInfo) args.insert(args.begin(), "--more_info_in_vcf");
        runCalls(args, calls);
        const std::vector<std::string> lines = dataLines(testutil::peer("bgzip -dc " + out("o.vcf.gz")));
        ASSERT_EQ(lines.size(), 3u);
        // bcftools reads every record back.
        const std::vector<std::string> peerLines = dataLines(testutil::peer("bcftools view " + out("o.vcf.gz")));
        ASSERT_EQ(peerLines.size(), 3u);
        // Nine fixed columns and two samples.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fields(peerLines[i]).size(), 11u);
        // QUAL combines both error terms as (a + b) / (a + 1 + b). With a = 0.00001 and b = 0.01
        // that is 0.01001 / 1.01001, about 0.00991, which gives 20.04. Without --more_info_in_vcf
        // the column stays ".".
        const double a = std::pow(10.0, -5.0), b = std::pow(10.0, -2.0);
        char qual[32];
        snprintf(qual, sizeof qual, "%.2f", -10 * std::log10((a + b) / (a + 1 + b)));
        if (!moreInfo) {
            EXPECT_EQ(lines[0],
                      "chr20_10M\t101\trs42\tG\tC\t.\tPASS\tDB;SOMATIC;VT=SNP\tGT:AD:BQ:DP:FA:SS\t"
                      "0/1:60,30:30:90:0.375:2\t0/0:40,0:.:45:0.000:0");
            // In the short form both reasons collapse into the single filter REJECT, and SOMATIC,
            // VT and SS are left out. The long form names each reason in FILTER.
            EXPECT_EQ(lines[1], "chr20_10M\t102\trs42\tG\tC\t.\tREJECT\tDB\tGT:AD:BQ:DP:FA\t"
                                "0/1:60,30:30:90:0.375\t0/0:40,0:.:45:0.000");
        } else {
            EXPECT_EQ(lines[0],
                      "chr20_10M\t101\trs42\tG\tC\t" + std::string(qual) +
                          "\tPASS\tDB;NLOD=7.25;SOMATIC;TLOD=11.25;VT=SNP\tGT:AD:BQ:DP:FA:RLOWBQ:RMAPQ0:RSC:SS\t"
                          "0/1:60,30:30:90:0.375:0.200:0.100:0.100:2\t0/0:40,0:.:45:0.000:0.000:0.000:0.000:0");
            EXPECT_EQ(fields(lines[1])[6], "normal_lod;seen_in_panel_of_normals");
            EXPECT_EQ(fields(peerLines[1])[6], "normal_lod;seen_in_panel_of_normals");
        }
        EXPECT_EQ(fields(lines[1])[7].find("SOMATIC"), std::string::npos);
        EXPECT_EQ(fields(lines[1])[8].find("SS"), std::string::npos);
        // No alt reads: no tumour BQ; no dbSNP: no ID, no DB.
        const std::vector<std::string> third = fields(lines[2]);
        EXPECT_EQ(third[2], ".");
        EXPECT_EQ(third[7].find("DB"), std::string::npos);
        // The first 14 characters end just after the tumour depth, so the check holds in both
        // modes, whose later fields differ.
        EXPECT_EQ(third[9].substr(0, 14), "0/1:60,0:.:90:");
        // A region query needs the index next to the compressed file, so this also shows that the
        // run wrote a usable one. Position 101 is found as 102.
        EXPECT_EQ(testutil::peer("tabix " + out("o.vcf.gz") + " chr20_10M:102-102 | cut -f2"), "102\n");
    }
}

TEST_F(TNsnvOutputTest, VcfHeader) {
    for (bool moreInfo : {false, true}) {
        std::vector<std::string> args = {out("h.vcf")};
        if (moreInfo) args.insert(args.begin(), "--more_info_in_vcf");
        runCalls(args, {});
        const std::string text = testutil::peer("bcftools view -h " + out("h.vcf"));
        std::vector<std::string> filters, infos, formats;
        int commandLines = 0;
        for (const std::string& l : testutil::lines(text)) {
            // 13 is the length of "##FILTER=<ID=", so the piece up to the first comma is the bare
            // ID. The INFO prefix is two characters shorter, hence 11 below.
            if (l.rfind("##FILTER=<ID=", 0) == 0) filters.push_back(l.substr(13, l.find(',') - 13));
            if (l.rfind("##INFO=<ID=", 0) == 0) infos.push_back(l.substr(11, l.find(',') - 11));
            if (l.rfind("##FORMAT=<ID=", 0) == 0) formats.push_back(l.substr(13, l.find(',') - 13));
            if (l.rfind("##QuandrelCommandLine.TNsnv=<ID=TNsnv,", 0) == 0) ++commandLines;
        }
        EXPECT_EQ(commandLines, 1);
        std::vector<std::string> expectFilters = {"PASS", "REJECT"};
        std::vector<std::string> expectInfos = {"DB", "MQ0", "SOMATIC", "VT"};
        std::vector<std::string> expectFormats = {"AD", "BQ", "DP", "FA", "GQ", "GT", "PL", "SS"};
        if (moreInfo) {
            for (int i = 0; i < kTNsnvReasons; ++i) expectFilters.push_back(kTNsnvReasonNames[i]);
            expectInfos = {"DB", "MQ0", "NLOD", "SOMATIC", "TLOD", "VT"};
            expectFormats = {"AD", "BQ", "DP", "FA", "GQ", "GT", "PL", "RLOWBQ", "RMAPQ0", "RSC", "SS"};
        }
        // Comparing whole vectors fixes the order of the header lines as well as their content, so
        // a new header line has to be added at the matching place in these lists.
        EXPECT_EQ(filters, expectFilters);
        EXPECT_EQ(infos, expectInfos);
        EXPECT_EQ(formats, expectFormats);
        // Looked up in the file itself instead of the bcftools output, so the text is checked as
        // the stage wrote it.
        EXPECT_NE(testutil::readFile(out("h.vcf"))
                      .find("##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">"),
                  std::string::npos);
        EXPECT_NE(text.find("##FORMAT=<ID=SS,Number=1,Type=Integer,Description=\"Variant status relative to "
                            "non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-transcriptional "
                            "modification,5=unknown\">"),
                  std::string::npos);
        EXPECT_NE(text.find("##reference=file://" + kData + "/ref/ref.fa.gz"), std::string::npos);
        EXPECT_NE(text.find("##contig=<ID=chr20_34M,length=3000000"), std::string::npos);
        EXPECT_NE(text.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tDS1_TUMOR\tDS1_NORMAL\n"),
                  std::string::npos);
    }
}

TEST_F(TNsnvOutputTest, TumourOnly) {
    std::vector<std::pair<LocusCall, int>> calls(1);
    fillCall(calls[0].first, calls[0].first.alleles[2]);
    calls[0].first.position = 10;
    calls[0].first.alleles[2].failure_reasons = 0;
    calls[0].second = 2;
    std::unique_ptr<TNsnv> s = runCalls({"--more_info_in_vcf", "--call_stats_out", out("cs.txt"), out("t.vcf")}, calls,
                                        false);
    // Element 0 is the column header, which dataLines keeps.
    const std::vector<std::string> row = fields(dataLines(testutil::readFile(out("cs.txt"))).at(1));
    EXPECT_EQ(row[6], "none");
    ASSERT_EQ(dataLines(testutil::peer("bcftools view " + out("t.vcf"))).size(), 1u);
    const std::vector<std::string> vcf = dataLines(testutil::readFile(out("t.vcf")));
    ASSERT_EQ(vcf.size(), 1u);
    const std::vector<std::string> f = fields(vcf[0]);
    ASSERT_EQ(f.size(), 10u) << "one sample column";
    char qual[32];
    // Without a normal the second error term drops out, although fillCall still sets qual_n_lod.
    // 0.00001 / 1.00001 gives a QUAL of 50.00, against 20.04 with a normal.
    snprintf(qual, sizeof qual, "%.2f", -10 * std::log10(1e-5 / (1 + 1e-5)));
    EXPECT_EQ(f[5], qual);
    EXPECT_EQ(testutil::peer("bcftools query -l " + out("t.vcf")), "DS1_TUMOR\n");
}

TEST_F(TNsnvOutputTest, TracksJoinAcrossShards) {
    for (bool normal : {true, false})
        for (bool verbose : {false, true}) {
            // The set of BAM files changes with normal, and make opens files only when there is no
            // cache. The cache is dropped before the handles it was built over, as in TearDown.
            cache.reset();
            for (BAMHandle* h : inputs) delete h;
            inputs.clear();
            std::vector<std::string> args = {"--stdcov_out", out("std.wig"), "--q20cov_out", out("q20.wig"),
                                             "--power_out", out("power.wig"), "--tumor_depth_out", out("td.wig"),
                                             "--normal_depth_out", out("nd.wig"), out("o.vcf")};
            if (verbose) args.insert(args.begin(), "--verbose_wiggle_file");
            std::unique_ptr<TNsnv> s = make(args, normal);
            std::unique_ptr<Algo::Engine> e(s->newEngine(ctx));
            auto lines = [normal](std::vector<int> positions) {
                // Captures by value, because the returned body runs after the positions argument
                // of the outer lambda is gone.
                return [positions, normal](TNsnv::Engine& en) {
                    for (int p : positions) {
                        LocusRecord r;
                        r.position = uint32_t(p);
                        // Each track gets a value that can be told from the others: tumour depth
                        // p, normal depth 2p, and the covered flag on odd positions alone. The
                        // normal's q20 count is 0 in a tumour-only run.
                        r.tumor_depth = uint64_t(p);
                        r.normal_depth = uint64_t(2 * p);
                        r.t_q20_count = uint64_t(p);
                        r.n_q20_count = normal ? uint64_t(p) : 0;
                        r.site_flags = p % 2 ? kSiteCovered : 0;
                        en.writeTrackLine(r);
                    }
                };
            };
            shard(*s, e.get(), kContig, 0, lines({10, 11, 12}));
            // An empty shard between two adjacent ones must not break the track: 13 has to
            // continue the block that ended at 12 in shard 0.
            shard(*s, e.get(), kContig, 1, lines({}));
            shard(*s, e.get(), kContig, 2, lines({13, 14, 20}));
            // 21 would follow 20 directly, but the change of contig has to start a new block.
            shard(*s, e.get(), kOther, 3, lines({21}));
            s->close();
            const std::string track = "track type=wiggle_0 name=SomaticCoverage\n";
            auto block = [&](const char* c, int start) {
                return "fixedStep chrom=" + std::string(c) + " start=" + std::to_string(start) + " step=1\n";
            };
            std::string expect = track;
            for (int p : {10, 11, 12, 13, 14, 20, 21}) {
                // Without the verbose option a block line appears where the run of positions
                // breaks, at 10, 20 and 21. With it each value has its own. Starts are 1-based, so
                // position 10 gives start=11.
                if (verbose || p == 10 || p == 20 || p == 21) expect += block(p == 21 ? kOther : kContig, p + 1);
                expect += std::to_string(p) + "\n";
            }
            EXPECT_EQ(testutil::readFile(out("td.wig")), expect) << normal << verbose;
            const std::vector<std::string> q20 = testutil::lines(testutil::readFile(out("q20.wig")));
            const std::vector<std::string> stdcov = testutil::lines(testutil::readFile(out("std.wig")));
            const std::vector<std::string> power = testutil::lines(testutil::readFile(out("power.wig")));
            const std::vector<std::string> nd = testutil::lines(testutil::readFile(out("nd.wig")));
            ASSERT_EQ(q20.size(), testutil::lines(expect).size());
            ASSERT_EQ(power.size(), q20.size());
            // The value line of position 20, the last but one line.
            const size_t at = q20.size() - 3;
            EXPECT_EQ(q20[at], normal ? "1" : "0");
            EXPECT_EQ(stdcov[at], "0");
            // Going back from 20 to 13 crosses the block line of 20 and the value of 14, and in
            // verbose mode also the block line of 14, hence 3 or 4 lines.
            EXPECT_EQ(stdcov[at - (verbose ? 4 : 3)], "1");  // position 13
            EXPECT_EQ(nd[at], "40");
            char text[32];
            // The expected power is the tumour power at depth 20 times the normal power at depth
            // 40, which is 2p for p = 20. A tumour-only run uses 1 for the second factor.
            const double p = s->tumorPower.getPower(20) * (normal ? s->normalPower.getPower(40) : 1.0);
            snprintf(text, sizeof text, "%.6f", p);
            EXPECT_EQ(power[at], text);
        }
}

TEST_F(TNsnvOutputTest, MergeOfPartialRuns) {
    // Two partial runs of one record each, on different contigs.
    std::vector<std::string> parts;
    for (int i = 0; i < 2; ++i) {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        inputs.clear();
        std::unique_ptr<TNsnv> s = make({"--call_stats_out", out("cs" + std::to_string(i) + ".txt"),
                                         out("p" + std::to_string(i) + ".vcf.gz")});
        std::unique_ptr<Algo::Engine> e(s->newEngine(ctx));
        // Both runs use serial 0, since each is a run of its own with its own stage. The contigs
        // follow reference order, so the parts can be joined in the order given.
        shard(*s, e.get(), i ? kOther : kContig, 0, [&](TNsnv::Engine& en) {
            LocusCall l;
            fillCall(l, l.alleles[0]);
            l.position = uint32_t(500 + i);
            l.alleles[0].alt_allele = 'A';
            en.writeVcfRecord(l.position, l, l.alleles[0]);
        });
        s->close();
        parts.push_back(out("p" + std::to_string(i) + ".vcf.gz"));
    }
    // A line longer than any buffer.
    testutil::writeFile(out("cs2.txt"), "##quandel TNsnv\nheader\n" + std::string(100000, 'x') + "\n");
    cache.reset();
    // A fresh context drops the pointers to the cache just destroyed. The merge runs get no reads
    // or reference through it.
    ctx = AlgoContext();
    ctx.mode = kModeNonTraversal;
    // A merge run needs no engine and no shards: construction, init and close do the whole job.
    auto merge = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"TNsnv", "--merge"});
        testutil::ArgVector v(args);
        optind = 1;
        std::unique_ptr<TNsnv> s(new TNsnv(ctx, v.argc(), v.argv()));
        s->init();
        s->close();
    };
    merge({"--merge_txt", out("cs.txt"), out("cs0.txt"), out("cs1.txt"), out("cs2.txt")});
    const std::vector<std::string> cs = testutil::lines(testutil::readFile(out("cs.txt")));
    // The two header lines come from the first part and are dropped from the later ones, which
    // leaves three rows. The row of 100000 characters has to arrive whole.
    ASSERT_EQ(cs.size(), 5u);
    EXPECT_EQ(cs[0], "##quandel TNsnv");
    EXPECT_EQ(fields(cs[1]).size(), 51u);
    EXPECT_EQ(fields(cs[2])[0], kContig);
    EXPECT_EQ(fields(cs[3])[0], kOther);
    EXPECT_EQ(cs[4], std::string(100000, 'x'));

    // Without --merge_txt the first path is the output VCF and the rest are the parts.
    merge({out("m.vcf.gz"), parts[0], parts[1]});
    const std::vector<std::string> merged = dataLines(testutil::peer("bcftools view " + out("m.vcf.gz")));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], dataLines(testutil::peer("bcftools view " + parts[0])).at(0));
    EXPECT_EQ(merged[1], dataLines(testutil::peer("bcftools view " + parts[1])).at(0));
    // Position 501 of the second part prints as 502, and finding it by contig shows that the
    // merged file is indexed.
    EXPECT_EQ(testutil::peer("tabix " + out("m.vcf.gz") + " chr20_34M | cut -f2"), "502\n");
}

TEST_F(TNsnvOutputTest, MergeFailuresNameTheFile) {
    ctx.mode = kModeNonTraversal;
    testutil::writeFile(out("a.txt"), "##quandel TNsnv\nh\nl\n");
    // Returns the exception text, or an empty string when nothing is thrown. An empty string
    // contains no path, so a merge that wrongly succeeds fails the check. Construction, init and
    // close all lie inside the try, so it does not matter which of them reports the error.
    auto merge = [&](std::vector<std::string> args) -> std::string {
        args.insert(args.begin(), {"TNsnv", "--merge"});
        testutil::ArgVector v(args);
        optind = 1;
        try {
            std::unique_ptr<TNsnv> s(new TNsnv(ctx, v.argc(), v.argv()));
            s->init();
            s->close();
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_NE(merge({"--merge_txt", out("o.txt"), out("a.txt"), out("missing.txt")}).find(out("missing.txt")),
              std::string::npos);
    // /dev/full opens normally but refuses writes with "no space left", so this covers a failing
    // write, which buffering may delay until the flush. The next case covers an output that cannot
    // be opened at all.
    EXPECT_NE(merge({"--merge_txt", "/dev/full", out("a.txt")}).find("/dev/full"), std::string::npos);
    EXPECT_NE(merge({"--merge_txt", out("no/such/dir.txt"), out("a.txt")}).find(out("no/such/dir.txt")),
              std::string::npos);
    EXPECT_NE(merge({out("o.vcf.gz"), out("missing.vcf.gz")}).find(out("missing.vcf.gz")), std::string::npos);
}

// Timing for bench/tnsnv.sh (not a check): joining shard files against cat
// of the same files, and the stage's peak memory over many shards.
TEST_F(TNsnvOutputTest, DISABLED_JoinSpeed) {
    // The DISABLED_ prefix keeps gtest from running this unless disabled tests are requested.
    std::unique_ptr<TNsnv> s = make({"--call_stats_out", out("cs.txt"), out("o.vcf")});
    const int kShards = 16;
    const std::string block(1 << 20, 'x');
    std::vector<std::string> paths;
    std::string list;
    for (int i = 0; i < kShards; ++i) {
        paths.push_back(out("shard" + std::to_string(i)));
        std::string text;
        // Eight blocks of 1 MiB in each of 16 shards make the 128 MB named in the printed line.
        for (int k = 0; k < 8; ++k) text += block;
        testutil::writeFile(paths.back(), text);
        list += " " + paths.back();
    }
    auto seconds = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec) + t.tv_nsec * 1e-9;
    };
    double t0 = seconds();
    testutil::run("cat" + list + " > " + out("cat.txt"));
    const double catSeconds = seconds() - t0;
    unlink(out("cat.txt").c_str());
    auto mergeShard = [&](const std::string& path, int serial) {
        std::unique_ptr<TNsnv::Result> r(new TNsnv::Result);
        // Fills the call-statistics path and no other, so the time measured is that of joining one
        // kind of output.
        r->tempPaths[TNsnv::kCallStats] = path;
        Shard sh;
        sh.contig = kContig;
        sh.serial = serial;
        // merge receives the bare pointer, as it does from engine->done() in shard, so release
        // gives up ownership here.
        s->merge(sh, r.release());
    };
    t0 = seconds();
    for (int i = 0; i < kShards; ++i) mergeShard(paths[i], i);
    const double oursSeconds = seconds() - t0;
    rusage before, after;
    // ru_maxrss is a high-water mark, so the difference shows growth beyond the peak already
    // reached by the large shards, not the memory in use. Linux reports it in KiB.
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < 2000; ++i) {
        const std::string p = out("small" + std::to_string(i));
        testutil::writeFile(p, "line\n");
        // Serials go on from 16, so the small shards continue the sequence of the large ones
        // without a gap or a repeat.
        mergeShard(p, kShards + i);
    }
    getrusage(RUSAGE_SELF, &after);
    s->close();
    printf("tnsnv_join_128MB_vs_cat %.3f %.3f %.2f\n", oursSeconds, catSeconds, oursSeconds / catSeconds);
    printf("# peak memory growth over 2000 more shards: %ld KiB\n", after.ru_maxrss - before.ru_maxrss);
}

}  // namespace tnsnvoutputtest
