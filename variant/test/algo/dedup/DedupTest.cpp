// The Dedup stage's set-up: options, what the score-info header switches
// on, refusals with their messages, the @PG text, the report lines, and the
// window range a step writes.

#include "algo/dedup/Dedup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/ReadWriterAlgo.h"
#include "algo/StageTestUtil.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"

namespace {

using testutil::TempDir;

// Score-info files made here: header lines as given, one record.
struct ScoreInfoFiles {
    // Holds every generated file; being a member of the shared static, it lasts until the test
    // program exits, not just until one test ends.
    TempDir tmp{"dedupsetup"};
    // Writes the text under name.txt, compresses it to name itself and indexes that, then returns
    // the compressed path. Calling it again with the same name overwrites the earlier file, so
    // callers that need several files at once must give different names.
    std::string make(const std::string& name, const std::string& headerLines) {
        const std::string path = tmp.file(name);
        testutil::writeFile(path + ".txt", "##fileformat=VCFv4.2\n" + headerLines +
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                               "chr20_10M\t1001\t*\t*\t*\t*\t*\t5009;300;147;1;10M;a\n");
        // tabix can only index BGZF data, hence bgzip and not plain gzip. The -f replaces an index
        // left by an earlier call with the same name, and the && chain prints ok only when both
        // tools succeeded.
        testutil::peer("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -f -p vcf '" + path + "' && echo ok");
        return path;
    }
};

// One set of files for the whole program, made on the first call and so after main has started.
// SetUp runs before each test and writes the fixed names again with the same contents.
ScoreInfoFiles& files() {
    static ScoreInfoFiles f;
    return f;
}

// Fixture for the option tests: make(args) gives a configured stage to inspect, error(args) the
// refusal text, or an empty string when the arguments are accepted. Both work on the fixture's
// ctx, so a change to ctx holds for the later calls in the same test.
class DedupSetup : public stagetest::StageSetup<Dedup> {
protected:
    DedupSetup() : StageSetup("Dedup") {}
    void SetUp() override {
        StageSetup::SetUp();
        // The recorded command line carries a user and password on purpose: Settings checks that
        // they are hidden when the line is copied into the output's @PG text.
        plain = files().make("plain.txt.gz",
                             "##QuandrelCommandLine.LocusCollector=<ID=LocusCollector,Version=\"1\","
                             "CommandLine=\"driver -i https://u:pw@host/in.bam --algo LocusCollector s.txt.gz\">\n");
        // A span of 5000 lies below the 20000 the stage ends up with, while the 30000 in the next
        // file lies above it, so the two files show both outcomes.
        rna = files().make("rna.txt.gz", "##rna_options=max_read_span=5000,is_se=1\n");
        rnaWide = files().make("rnawide.txt.gz", "##rna_options=max_read_span=30000,is_se=0,coord_tol=3,step_size=1000\n");
        umi = files().make("umi.txt.gz", "##umi_options=umi_tag=RX\n");
        // 99999999999 does not fit in 32 bits, so reading it into an int without a range check
        // would give some other distance.
        umiBadDist = files().make("umibad.txt.gz", "##umi_options=umi_ecc_dist=99999999999,umi_tag=RX\n");
        consensus = files().make("consensus.txt.gz", "##consensus_mod_1=abc\n");
        names = files().tmp.file("n.txt");
        testutil::writeFile(names, "r1\n");
    }
    // Paths, not contents. All but names are bgzipped and indexed score-info files; names is a
    // plain text list with one read name.
    std::string plain, rna, rnaWide, umi, umiBadDist, consensus, names;
};

} // namespace

// Starts from the defaults, then changes one or two options per case, and last covers the two
// forms that have no BAM writer: names as output and the first pass.
TEST_F(DedupSetup, Settings) {
    auto d = make({"--score_info", plain, "o.bam"});
    EXPECT_EQ(d->function, kDedupMark);
    EXPECT_EQ(d->params.readahead, 600);
    // Twice the readahead, which is how readbehind is derived when it is not given: 600 gives
    // 1200, and 50 in the cases below gives 100.
    EXPECT_EQ(d->params.readbehind, 1200);
    EXPECT_EQ(d->stepSize, -1);
    // The low bits are SAM flags: 0x4 unmapped, 0x100 secondary, 0x200 QC failure and 0x800
    // supplementary. With either form of fixmate the mask becomes 0x20900, which drops 0x4 and
    // 0x200, so unmapped and QC-failed reads are no longer masked out.
    EXPECT_EQ(d->markMask, 0x20B04u);
    EXPECT_EQ(d->opticalDist, -1);  // nothing optical is counted without a metrics file
    EXPECT_EQ(d->params.rna, 0);
    // The ASSERT ends the test here if there is no writer, since the @PG check below reads through
    // the pointer.
    ASSERT_TRUE(d->writer);
    ASSERT_TRUE(d->engineParams);
    EXPECT_EQ(d->libraryNames, std::vector<std::string>{"D1-lib1"});
    // The @PG text: how the score-info file was made, then this run, with
    // credentials hidden.
    EXPECT_EQ(d->writer->commandLine, "driver -i https://REDACTED@host/in.bam --algo LocusCollector s.txt.gz;"
                                      "driver -t 2 -i in.bam --algo Dedup --score_info " + plain + " o.bam");
    std::vector<std::string> outs;
    d->outputFiles(outs);
    // The index counts as an output of its own, named by adding .bai to the BAM's full name.
    EXPECT_EQ(outs, (std::vector<std::string>{"o.bam", "o.bam.bai"}));

    struct Case {
        std::vector<std::string> args;
        // fixmate is a bit set: --fixmate gives 1, --fun fixmate gives 2, and both together 3. A
        // --dup_read_name list takes over function but leaves the 2 from --fun fixmate in place.
        int function, fixmate;
        uint32_t mask;
        // optical is -1 without --metrics, and 100 with it unless a distance is given. For ahead
        // and behind, zero or a negative number means the default, so 0 and -3 end as 600 and
        // 1200, while an explicit readbehind of 7000 stands by itself.
        int optical, ahead, behind;
    } cases[] = {
        {{"--metrics", "m.txt"}, kDedupMark, 0, 0x20B04, 100, 600, 1200},
        {{"--metrics", "m.txt", "--optical_dup_pix_dist", "2500"}, kDedupMark, 0, 0x20B04, 2500, 600, 1200},
        {{"--fun", "fixmate"}, kDedupFixmate, 2, 0x20900, -1, 600, 1200},
        {{"--fixmate"}, kDedupMark, 1, 0x20900, -1, 600, 1200},
        {{"--fun", "fixmate", "--fixmate"}, kDedupFixmate, 3, 0x20900, -1, 600, 1200},
        {{"--readahead", "50"}, kDedupMark, 0, 0x20B04, -1, 50, 100},
        {{"--readahead", "0", "--readbehind", "-3"}, kDedupMark, 0, 0x20B04, -1, 600, 1200},
        {{"--readbehind", "7000"}, kDedupMark, 0, 0x20B04, -1, 600, 7000},
        {{"--readahead", "abc"}, kDedupMark, 0, 0x20B04, -1, 600, 1200},  // lenient: 0, the default
        {{"--dup_read_name", names, "--fun", "fixmate"}, kDedupReadName, 2, 0x20900, -1, 600, 1200},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output is a positional argument, so it goes after the options of the case.
        args.insert(args.end(), {"--score_info", plain, "o.bam"});
        auto s = make(args);
        EXPECT_EQ(s->function, c.function) << args[0];
        EXPECT_EQ(s->fixmate, c.fixmate) << args[0];
        EXPECT_EQ(s->markMask, c.mask) << args[0];
        EXPECT_EQ(s->opticalDist, c.optical) << args[0];
        EXPECT_EQ(s->params.readahead, c.ahead) << args[0];
        EXPECT_EQ(s->params.readbehind, c.behind) << args[0];
    }
    // The read-name function needs no score-info file.
    EXPECT_EQ(error({"--dup_read_name", names, "o.bam"}), "");

    // Names instead of reads: no writer, the output is the names file.
    auto n = make({"--output_dup_read_name", "--score_info", plain, "names.txt"});
    EXPECT_FALSE(n->writer);
    EXPECT_EQ(n->namesPath, "names.txt");
    EXPECT_EQ(n->params.nameTieBreak, 1);

    // --fun score_info is a LocusCollector built from the pass-1 options.
    auto c = make({"--fun", "score_info", "--rna", "--readahead", "50", "--bam_compression", "1", "s.txt.gz"});
    ASSERT_TRUE(c->collector);
    EXPECT_FALSE(c->writer);
    // --bam_compression and its value are dropped because they are not for the first pass; the
    // other options keep their order behind the stage name, and the output path stays last.
    EXPECT_EQ(c->collectorArgs,
              (std::vector<std::string>{"Dedup", "--fun", "score_info", "--rna", "--readahead", "50", "s.txt.gz"}));
    EXPECT_EQ(c->params.rna, 1);
    // The 50 asked for does not survive --rna, which puts the readahead at 20000.
    EXPECT_EQ(c->params.readahead, 20000);
    EXPECT_EQ(c->collector->commandLine, c->commandLine);
}

TEST_F(DedupSetup, UmiModelFromTheHeader) {
    // dist -1: exact grouping; mode: that of the match model.
    struct Case {
        const char* header;
        // Expected model settings. Without umi_ecc_dist the distance is 1, and 0 selects exact
        // grouping. Any non-zero umi_ecc_lev_dist, even -1, turns lev to 1. With an rna_options
        // line the default mode is 10, or 90 once a distance of 2 or lev is set; an explicit
        // umi_ecc_mode wins over both, as in the last case.
        int dist, lev, mode;
    } cases[] = {
        {"##umi_options=umi_tag=RX\n", 1, 0, 0},
        {"##umi_options=umi_ecc_dist=0,umi_tag=RX\n", -1, 0, 0},
        {"##umi_options=umi_ecc_dist=2,umi_ecc_mode=91,umi_tag=RX\n", 2, 0, 91},
        {"##umi_options=umi_ecc_lev_dist=-1,umi_tag=RX\n", 1, 1, 0},
        {"##rna_options=max_read_span=0,is_se=0\n##umi_options=umi_tag=RX\n", 1, 0, 10},
        {"##rna_options=max_read_span=0,is_se=0\n##umi_options=umi_ecc_dist=2,umi_tag=RX\n", 2, 0, 90},
        {"##rna_options=max_read_span=0,is_se=0\n##umi_options=umi_ecc_lev_dist=1,umi_tag=RX\n", 1, 1, 90},
        {"##rna_options=max_read_span=0,is_se=0\n##umi_options=umi_ecc_mode=1,umi_tag=RX\n", 1, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The counter gives each header its own file name, so no case reads a file or index
        // written for another.
        auto d = make({"--score_info", files().make("umimodel" + std::to_string(n++) + ".txt.gz", c.header), "o.bam"});
        ASSERT_TRUE(d->umi);
        BarcodeECCModelBase* model = d->umi->barcodeModel();
        ASSERT_TRUE(model);
        EXPECT_EQ(model->tag(), "RX");
        // Exact grouping uses a different model class, so the cast gives null there; that null is
        // what the dist -1 case expects.
        auto* match = dynamic_cast<BarcodeECCModelByMatch*>(model);
        if (c.dist < 0) {
            EXPECT_FALSE(match);
            // There is no match model to question in this case, and the ASSERT below would end the
            // whole test instead of going on to the next header.
            continue;
        }
        ASSERT_TRUE(match);
        EXPECT_EQ(match->maxDistance(), c.dist);
        EXPECT_EQ(match->levenshtein(), c.lev);
        EXPECT_EQ(match->mode(), c.mode);
    }
}

TEST_F(DedupSetup, RnaOptionsFromTheHeader) {
    // max_read_span 5000 and is_se 1: the span rule comes last.
    auto r = make({"--score_info", rna, "o.bam"});
    EXPECT_EQ(r->params.rna, 1);
    EXPECT_EQ(r->params.single_ended, 1);
    // The header's 5000 is replaced by 20000, and the windows follow the new value: readahead
    // equals the span and readbehind is twice that, 40000. The 30000 of the second file is kept as
    // it is.
    EXPECT_EQ(r->maxReadSpan, 20000);
    EXPECT_EQ(r->params.readbehind, 40000);
    EXPECT_EQ(r->params.readahead, 20000);
    // The header names no step size, yet the RNA setting gives one, unlike the -1 of a plain
    // header. In the second file step_size=1000 takes precedence.
    EXPECT_EQ(r->stepSize, 200000);
    EXPECT_TRUE(r->largeSpanCache);
    auto w = make({"--score_info", rnaWide, "o.bam"});
    EXPECT_EQ(w->maxReadSpan, 30000);
    EXPECT_EQ(w->params.coord_tol, 3);
    EXPECT_EQ(w->stepSize, 1000);
    // The engine has its own parameters, so the tolerance read from the header must arrive there
    // as well as in the stage's params.
    EXPECT_EQ(w->engineParams->coord_tol, 3);
}

TEST_F(DedupSetup, Refusals) {
    struct Case {
        std::vector<std::string> args;
        // The full text expected, with an empty string for arguments that must be accepted.
        // Oversized numbers have to be named as typed: 4294967396 is 2^32 + 100, so cut to 32 bits
        // it would pass for the ordinary distance 100.
        std::string message;
    } cases[] = {
        {{"--score_info", plain}, "Error: Dedup: missing output file"},
        {{"--score_info", plain, "a.bam", "b.bam"}, "Error: Dedup: extra argument after output"},
        {{"--no_such", "a.bam"}, "Error: Dedup: invalid option --no_such"},
        {{"--fun", "markdup", "a.bam"}, "Error: Dedup: unknown function markdup"},
        {{"a.bam"}, "Error: Dedup: missing score_info file"},
        // Pass-1-only options: table order, each once.
        {{"--coord_tol", "5", "--rna", "--coord_tol", "6", "--score_info", plain, "a.bam"},
         "Error: Dedup: invalid pass1 only options: --rna --coord_tol"},
        {{"--step_size", "9", "--block_size", "1", "--score_info_reduce", "0", "a.bam"},
         "Error: Dedup: invalid pass1 only options: --score_info_reduce --block_size --step_size"},
        {{"--umi_tag", "RX", "--score_info", plain, "a.bam"}, "Error: Dedup: unknown option umi_tag"},
        {{"--dup_read_name", names, "--dup_read_name", "/no/such/list", "a.bam"},
         "Error: Dedup: Cannot open files " + names + "|/no/such/list"},
        {{"--umi_tag", "RX", "--consensus", "--score_info", plain, "a.bam"}, "Error: Dedup: unknown option consensus"},
        {{"--output_dup_read_name", "--dup_read_name", "n.txt", "a.txt"},
         "Error: Dedup: --output_dup_read_name cannot be combined with --dup_read_name"},
        {{"--output_dup_read_name", "--fun", "fixmate", "--score_info", plain, "a.txt"},
         "Error: Dedup: --output_dup_read_name cannot be combined with --fun fixmate"},
        // Values that would wrap the window sums.
        {{"--readahead", "99999999999", "--score_info", plain, "a.bam"}, "Error: Dedup: invalid readahead 99999999999"},
        {{"--readbehind", "2000000000", "--score_info", plain, "a.bam"}, "Error: Dedup: invalid readbehind 2000000000"},
        {{"--optical_dup_pix_dist", "4294967396", "--score_info", plain, "a.bam"},
         "Error: Dedup: invalid optical_dup_pix_dist 4294967396"},
        {{"--merge", "m.txt", "p1.txt"}, "Error: Dedup: --merge must not have input reference or bam files"},
        // A distance that would wrap, from the pass-1 header.
        {{"--score_info", umiBadDist, "a.bam"}, "Error: Dedup: invalid umi_ecc_dist 99999999999"},
        {{"--score_info", consensus, "a.bam"}, "Error: Dedup: Missing reference"},
        {{"--output_dup_read_name", "--score_info", umi, "a.txt"},
         "Error: Dedup: dup by read name and consensus mode are exclusive\n"},
        // The first pass trains the UMI models: accepted.
        {{"--fun", "score_info", "--consensus", "s.txt.gz"}, ""},
        {{"--score_info", plain, "--metrics", "/no/such/dir/m.txt", "a.bam"},
         "Error: Dedup: cannot write output file /no/such/dir/m.txt: No such file or directory"},
        {{"--score_info", plain, "--cell_barcode_counts", "c.txt", "--umi_len", "4", "a.bam"},
         "Error: Dedup: cell_barcode_counts requires positive cell_barcode_len and umi_len"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.args), c.message) << c.args[0];
    // Only the file name is looked for, not the whole message as in the table above.
    EXPECT_NE(error({"--score_info", files().tmp.file("missing.txt.gz"), "a.bam"}).find("missing.txt.gz"),
              std::string::npos);

    // Any non-null pointer serves here, because the stage must refuse on its presence alone; the
    // object behind it is not an IntervalList and must not be read.
    ctx.intervals = reinterpret_cast<IntervalList*>(this);
    EXPECT_EQ(error({"--score_info", plain, "a.bam"}), "Error: Dedup: interval not supported.");
    // Cleared so that the next call gets past the interval refusal and reaches the one for the
    // missing reads. The read cache then stays null for the rest of the test.
    ctx.intervals = nullptr;
    ctx.readCache = nullptr;
    EXPECT_EQ(error({"--score_info", plain, "a.bam"}), "Error: Dedup: Missing bam input");
    // Without reads and reference only --merge does anything.
    ctx.mode = kModeNonTraversal;
    // The one positional argument is taken as the output, which leaves no partial files to merge.
    EXPECT_EQ(error({"--merge", "m.txt"}), "Error: Dedup: no partial files for merge");
    EXPECT_EQ(error({"m.txt"}), "Error: Dedup: Missing bam input");
    ctx.mode = kModeUsage;
    // Capturing has to start before make, since the usage text is printed while the stage is being
    // set up.
    testing::internal::CaptureStderr();
    auto u = make({});
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usage.find("Usage for Dedup:\n  driver -i input.bam [driver_options] \\\n         --algo Dedup "
                         "--score_info score.txt[.gz] [algo_options] output.bam\n\nOptions for Dedup:\n"),
              0u)
        << usage;
    EXPECT_NE(usage.find("umi tag name (default: \"\")"), std::string::npos);
    // readahead is accepted, as Settings shows, but it must not appear in the listing.
    EXPECT_EQ(usage.find("readahead"), std::string::npos);
    EXPECT_FALSE(u->writer);
}

TEST_F(DedupSetup, ReportLines) {
    auto d = make({"--score_info", plain, "--optical_dup_histogram", "o.bam"});
    // The report pairs names, stats and histograms by position, so all three are given two
    // entries, replacing what the set-up made for the one library of the input.
    d->libraryNames = {"libA", "libB"};
    d->stats.assign(2, LibraryDupStat(DS_COUNT, 0));
    d->hists.assign(2, Histogram());
    d->stats[0][DS_UNMAPPED] = 4;
    // Three bins merged into one: three bins, the first the sum.
    Histogram three;
    three.add(1);
    three.add(2);
    three.add(3);
    d->hists[1].add(1);
    // Adding three to the existing single 1 gives bin 1 a count of 2 and bins 2 and 3 a count of 1
    // each, which are the histogram lines expected below.
    d->hists[1] += three;
    d->stats[1][DS_READS] = 10;
    d->stats[1][DS_OPTICAL_DUP] = 3;
    // Counters at zero are left out, so libA shows only unmapped, but its optical line is printed
    // even when all zero. For libB the clusters are the sum of the bins, 2 + 1 + 1 = 4, and maxdup
    // is the highest bin, 3.
    EXPECT_EQ(d->report(),
              "library libA:\nunmapped 4\noptical dup clusters 0, maxdup 0, total optical dup pairs 0\n"
              "library libB:\noptical_dup 3\nreads 10\noptical dup clusters 4, maxdup 3, total optical dup pairs 3\n"
              "optical duplicates histogram:\n1.000000 2\n2.000000 1\n3.000000 1\n");
}

namespace {

// The windows an engine decides and writes, without writing.
struct WindowEngine : Dedup::Engine {
    using Dedup::Engine::Engine;
    // Stands in for the real marking and writing, so that exec can be run for its window
    // arithmetic alone.
    void processWindow(Locus begin, Locus end_, std::list<Read*>& reads) override {
        windows.push_back({begin, end_});
        fetched = reads.size();
    }
    // One entry per processWindow call, which lets the test tell no window from one, and one from
    // several.
    std::vector<std::pair<Locus, Locus>> windows;
    size_t fetched = 0;
};

} // namespace

TEST_F(DedupSetup, StepWindows) {
    // A read-name list lets the stage be built without a score-info file; the window defaults of
    // 600 and 1200 still apply.
    auto d = make({"--dup_read_name", names, "o.bam"});
    d->writer->outputFormat = "bam";  // what init would settle; no part file is opened here
    const Contig contig{"chr20_10M", 0, 3000000};
    struct Case {
        // Each step runs from begin to end, and its window is both ends moved back by the
        // readahead of 600: 1000 to 2000 gives 400 to 1400. Consecutive steps thus meet without a
        // gap, the next one starting at 1400. A step from 0 to 500 would end at -100, so it writes
        // nothing, marked here by a window of {0, 0}.
        Locus shardStart, shardEnd, begin, end;
        std::pair<Locus, Locus> window;
    } cases[] = {
        {0, 3000, 1000, 2000, {400, 1400}},         // decided readahead bases late
        {700, 3000, 1000, 2000, {700, 1400}},       // never before the shard
        {0, 3000, 2000, 3000, {1400, 3000}},        // the shard's last step reaches its end
        {0, 3000000, 2999000, 3000000, {2998400, Interval::kContigEnd}},  // and past the contig's end
        {0, 3000, 0, 500, {0, 0}},                  // nothing decided yet: no window
    };
    // The cache must be on this contig before the engines below fetch reads from it.
    cache->setContig("chr20_10M");
    for (const Case& c : cases) {
        // A copy for each case, so the shard and contig set here do not carry over into the
        // fixture's ctx.
        AlgoContext wctx = ctx;
        wctx.shard.contig = contig.name;
        wctx.shard.start = c.shardStart;
        wctx.shard.end = c.shardEnd;
        wctx.contig = &contig;
        WindowEngine e(wctx, d.get());
        e.exec(c.begin, c.end);
        if (c.window.second == 0) {
            EXPECT_TRUE(e.windows.empty()) << c.begin;
            continue;
        }
        // An ASSERT, because the next line indexes the first window.
        ASSERT_EQ(e.windows.size(), 1u) << c.begin;
        EXPECT_EQ(e.windows[0], c.window) << c.begin;
        // The engine's region keeps readbehind bases before the step's end.
        EXPECT_EQ(e.start, c.end - 1200) << c.begin;
    }
}
