// GC bias: window GC and exclusion, where reads start, the unit levels and
// twins, the engine's window bookkeeping across steps, failures, and the
// stage against picard CollectGcBiasMetrics on D1 (duplicates marked) and
// DS1 (two samples).

#include "algo/metrics/GCBias.h"

#include <gtest/gtest.h>

#include <memory>

#include "MetricsTestUtil.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace gcbiastest {

using metricstest::read;
using metricstest::TempDir;
using readstest::RecSpec;

namespace {

// Long enough for 900 windows of 100 bases by the engine's count, and short enough to recount each
// one naively.
const size_t kLength = 1000;

// Random bases with 4 Ns at 250..253 and 5 Ns at 500..504.
std::string referenceBases() {
    // A linear congruential generator with a fixed seed, relying on 32-bit wraparound, gives the
    // same bases on every run. Two of the six letters drawn from are G or C, so window GC centres
    // near a third.
    std::string s;
    uint32_t x = 777;
    for (size_t i = 0; i < kLength; i++) {
        x = x * 1103515245 + 12345;
        s += "ACGTAT"[(x >> 16) % 6];
    }
    // Both replacements keep the length, so positions after them do not shift. The runs sit on
    // either side of the limit in naiveGC: 4 Ns are tolerated, 5 exclude the window.
    s.replace(250, 4, "NNNN");
    s.replace(500, 5, "NNNNN");
    return s;
}

// Window GC counted from scratch: -1 for 5 Ns or more.
int naiveGC(const std::string& ref, size_t i) {
    // The caller must keep i + 100 within the reference, since the loop indexes without a check.
    int gc = 0, n = 0;
    for (size_t k = i; k < i + 100; k++) {
        gc += ref[k] == 'C' || ref[k] == 'G';
        n += ref[k] == 'N';
    }
    return n > 4 ? -1 : gc;
}

// A GCBias stage over ref.fa of the fixture with one engine on shard
// [0, kLength) of c1.
struct EngineFixture {
    EngineFixture() : dir("gcengine") {
        bases = referenceBases();
        fasta.reset(new FAHandle(metricstest::writeReference(dir, bases).c_str()));
        ctx.commandLine = "driver";
        ctx.reference = fasta.get();
        // The fake pointer must never be dereferenced, so this fixture suits only code that tests
        // it for null.
        ctx.readCache = reinterpret_cast<ReadCache*>(1);  // only its presence is checked
        testutil::ArgVector argv({"GCBias", "--summary", dir / "s.txt", dir / "gc.txt"});
        stage.reset(new GCBias(ctx, argv.argc(), argv.argv()));
        contig = Contig{"c1", 0, (uint32_t)kLength};
        // The shard context is a copy taken after the reference and cache are set; anything put
        // into ctx later would not reach the engine.
        shardCtx = ctx;
        shardCtx.shard.contig = "c1";
        shardCtx.shard.start = 0;
        shardCtx.shard.end = kLength;
        shardCtx.contig = &contig;
        engine.reset(static_cast<GCBias::Engine*>(stage->newEngine(shardCtx)));
        engine->init();
    }
    // Ends the engine's work and merges its result into the stage, so it comes after the last
    // processReads and is called once per fixture. The reference returned points at the stage's
    // own metric and must not outlive the fixture.
    GCBiasMetric& metric() {
        std::unique_ptr<Algo::Result> r(engine->done());
        stage->merge(shardCtx.shard, r.release());
        GCBiasMetric* m = static_cast<GCBiasMetric*>(stage->getMetrics()[0]);
        return *m;
    }
    // Members are destroyed in reverse order: the engine goes before the stage that made it, and
    // both go before the contexts, the contig and the FASTA handle they were given. Keep that
    // order when adding members.
    TempDir dir;
    std::string bases;
    std::unique_ptr<FAHandle> fasta;
    AlgoContext ctx, shardCtx;
    Contig contig;
    std::unique_ptr<GCBias> stage;
    std::unique_ptr<GCBias::Engine> engine;
};

// Without seq the record keeps an empty sequence, as the unmapped case below does.
RecSpec spec(int flag, int pos, const std::string& cigar, const std::string& seq = "") {
    RecSpec s;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.seq = seq;
    return s;
}

}  // namespace

TEST(GCBiasEngine, EveryWindowOnceWhateverTheSteps) {
    const std::string bases = referenceBases();
    // One slot for each GC count from 0 to 100; excluded windows, where naiveGC gives -1, must not
    // index it.
    int64_t want[101] = {};
    // The contig's first window and the one ending at its end are left out.
    for (size_t i = 1; i + 100 < kLength; i++)
        if (naiveGC(bases, i) >= 0) want[naiveGC(bases, i)]++;
    EXPECT_GE(naiveGC(bases, 200), 0);  // 4 Ns still give a GC
    // Window 420 covers 420..519 and so holds all five Ns at 500..504, while window 200 covers
    // 200..299 with the four at 250..253.
    EXPECT_EQ(naiveGC(bases, 420), -1);

    // The result must not depend on how the shard is cut. Step 37 does not divide 1000: 27 steps
    // reach 999 and the last one is clipped to a single base. Step 1 makes every window span many
    // steps.
    for (Locus step : {1000u, 100u, 37u, 1u}) {
        EngineFixture f;
        // With no reads, only the window bookkeeping is exercised.
        std::list<Read*> none;
        for (Locus b = 0; b < kLength; b += step) f.engine->processReads(none, b, std::min<Locus>(b + step, kLength), 0);
        // 900 for each step size: a window computed again at a step border would raise the count,
        // a skipped one would lower it.
        EXPECT_EQ(f.engine->windowsComputed, (int64_t)(kLength - 100)) << step;
        const GCBiasMetric& m = f.metric();
        for (int g = 0; g <= 100; g++) ASSERT_EQ(m.counts[0].windows[g], want[g]) << "step " << step << " gc " << g;
    }
}

TEST(GCBiasEngine, WhereReadsStart) {
    EngineFixture f;
    const std::string& r = f.bases;
    struct Case {
        RecSpec read;
        int gc;               // GC bin of the read start; -1: none
        int64_t clusters, aligned;
        int errors;
    };
    // One base is changed, at reference position 305, to a letter that surely differs from the
    // original.
    std::string mismatched = r.substr(300, 20);
    mismatched[5] = mismatched[5] == 'A' ? 'C' : 'A';
    // A forward read is binned by the window starting one base after it, so position 299 takes
    // window 300. A reverse read takes the window ending where it ends: 400 with 50M ends at 450,
    // hence window 350. The read 10M1I5M1D4M has three errors: the mismatch at 305, the inserted T
    // and the deleted base 315. The second of a pair adds an aligned read but no cluster, and an
    // unmapped read the reverse.
    const std::vector<Case> cases = {
        {spec(0, 299, "50M", r.substr(299, 50)), naiveGC(r, 300), 1, 1, 0},        // one base after the start
        {spec(0x10, 400, "50M", r.substr(400, 50)), naiveGC(r, 350), 1, 1, 0},     // window ending with the read
        {spec(0x10, 50, "50M", r.substr(50, 50)), -1, 1, 1, 0},                    // ends at 100: no start
        {spec(0, 0, "20M", r.substr(0, 20)), naiveGC(r, 1), 1, 1, 0},               // window 1
        {spec(0, 950, "10M", r.substr(950, 10)), 0, 1, 1, 0},                      // past the computed windows
        {spec(0, 419, "30M", r.substr(419, 30)), -1, 1, 1, 0},                     // 5 Ns in its window
        {spec(0x1 | 0x80, 299, "50M", r.substr(299, 50)), naiveGC(r, 300), 0, 1, 0},  // second of pair
        {spec(0x4, 299, "50M"), -1, 1, 0, 0},                                      // unmapped
        {spec(0, 300, "10M1I5M1D4M", mismatched.substr(0, 10) + "T" + r.substr(310, 5) + r.substr(316, 4)),
         naiveGC(r, 301), 1, 1, 3},
        {spec(0, 300, "20M", mismatched), naiveGC(r, 301), 1, 1, 1},
    };
    for (const Case& c : cases) {
        // A new engine per case, so counts start from zero and metric() can be called again.
        EngineFixture e;
        auto rd = read(c.read);
        std::list<Read*> list{rd.get()};
        // The last argument reaches at least one base past the read's start, whatever end the read
        // reports.
        e.engine->processReads(list, 0, 500, std::max<Locus>(rd->end, rd->pos + 1));
        const GCBiasCounts& counts = e.metric().counts[0];
        // Summing over all bins shows that nothing landed elsewhere: a total of 1 together with 1
        // in the expected bin leaves the others empty.
        int64_t starts = 0, errors = 0;
        for (int g = 0; g <= 100; g++) {
            starts += counts.readStarts[g];
            errors += counts.errors[g];
        }
        const std::string what = rd->getCigarString() + " flag " + std::to_string(c.read.flag) + " at " +
                                 std::to_string(c.read.pos);
        EXPECT_EQ(counts.totalClusters, c.clusters) << what;
        EXPECT_EQ(counts.alignedReads, c.aligned) << what;
        EXPECT_EQ(starts, c.gc >= 0 ? 1 : 0) << what;
        // The guard also keeps the -1 of "no start" from being used as an index.
        if (c.gc >= 0) {
            EXPECT_EQ(counts.readStarts[c.gc], 1) << what;
            EXPECT_EQ(counts.bases[c.gc], rd->len) << what;
        }
        EXPECT_EQ(errors, c.errors) << what;
    }

    // A one-base read at the step's last base looks one past the GC table:
    // GC 0, never a read beyond it.
    EngineFixture last;
    // Position 199 asks for window 200, but the step [0, 200) ends right there.
    auto rd = read(spec(0, 199, "1M", r.substr(199, 1)));
    std::list<Read*> list{rd.get()};
    last.engine->processReads(list, 0, 200, 200);
    EXPECT_EQ(last.metric().counts[0].readStarts[0], 1);

    // The per-read call of the framework is refused.
    EngineFixture plain;
    // Reads reach this metric through the engine's processReads, which has the windows at hand.
    EXPECT_THROW(plain.metric().handleRead(rd.get(), "", 0), RuntimeError);
}

// Checks the per-unit arithmetic on hand-made counts, without an engine. Only bins 30, 60 and 90
// are filled, so the expected values can be worked out by hand.
TEST(GCBiasMetric, UnitFinalisation) {
    GCBiasCounts c;
    c.windows[30] = 10;
    c.windows[60] = 30;
    c.readStarts[30] = 20;
    c.readStarts[60] = 20;
    c.readStarts[90] = 5;  // starts without windows
    c.bases[30] = 2000;
    c.errors[30] = 2;
    GCBiasMetric::computeUnitMetrics(c);
    ASSERT_EQ(c.rows.size(), 101u);
    // Mean starts per window over the whole unit: 45 / 40 = 1.125. The 5 starts at GC 90 count
    // here although that bin has no windows. Bin 30 then has 20 / 10 = 2 starts per window and a
    // normalized coverage of 2 / 1.125, about 1.78.
    const double m = 45.0 / 40;
    EXPECT_DOUBLE_EQ(c.rows[30].normalizedCoverage, 2.0 / m);
    EXPECT_DOUBLE_EQ(c.rows[30].errorBarWidth, std::sqrt(20.0) / 10 / m);
    // A Phred value from the error rate: 2 errors in 2000 bases is 0.001, and -10 * log10(0.001) =
    // 30.
    EXPECT_EQ(c.rows[30].meanBaseQuality, 30);
    EXPECT_EQ(c.rows[60].meanBaseQuality, 0);  // no errors
    // A bin without windows gives 0 instead of a division by zero.
    EXPECT_EQ(c.rows[90].normalizedCoverage, 0);
    EXPECT_EQ(c.rows[90].errorBarWidth, 0);
    // dg: gc30 (0.25 - 20/45) < 0, gc60 (0.75 - 20/45) > 0.
    EXPECT_DOUBLE_EQ(c.atDropout, 0);
    // Bin 60 holds 30 of 40 windows but 20 of 45 starts, so 75 - 44.4 leaves about 30.6 percent.
    // Bin 30 has more starts than its share, and such a surplus is not subtracted.
    EXPECT_NEAR(c.gcDropout, (0.75 - 20.0 / 45) * 100, 1e-9);
    EXPECT_DOUBLE_EQ(c.gcNc[1], 20 / (10 * m));
    EXPECT_DOUBLE_EQ(c.gcNc[4], 0);  // GC 90 has no windows
    // A unit without counts gets no rows at all, rather than 101 rows of zeros.
    GCBiasCounts empty;
    GCBiasMetric::computeUnitMetrics(empty);
    EXPECT_TRUE(empty.rows.empty());
}

// Runs the driver on five small records and compares which units appear, in which order, and their
// cluster and aligned counts. Read groups lacking tags and units without a read start are the
// cases of interest.
TEST(GCBiasStage, AccumulationUnits) {
    TempDir dir("gcunits");
    const std::string bases = referenceBases();
    const std::string ref = metricstest::writeReference(dir, bases);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kLength) + "\n";
    sam += "@RG\tID:g1\tSM:s1\tLB:l1\tPU:u1\n@RG\tID:g2\tSM:s1\tLB:l1\tPU:u2\n";
    sam += "@RG\tID:g3\tLB:l2\n@RG\tID:g4\tSM:s4\tLB:l4\tPU:u4\n";
    // Takes a 0-based position and writes SAM's 1-based one. The bases are copied from the
    // reference, so mapped records carry no mismatch.
    auto rec = [&](const std::string& name, int flag, int pos0, const std::string& rg) {
        return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t30M\t*\t0\t0\t" +
               bases.substr(pos0, 30) + "\t" + std::string(30, 'I') + "\tRG:Z:" + rg + "\n";
    };
    // The records stay in position order, with the unplaced one last, to match the SO:coordinate
    // header.
    sam += rec("a", 0, 300, "g1");
    sam += rec("b", 0x400, 310, "g2");  // duplicate
    sam += rec("c", 0, 320, "g3");      // no SM, no PU
    sam += rec("d", 0x4, 330, "g4");    // g4 has no read start
    sam += "e\t4\t*\t0\t0\t*\t*\t0\t0\t" + bases.substr(0, 30) + "\t" + std::string(30, 'I') +
           "\tRG:Z:g1\n";  // unplaced: a cluster, nothing else
    ASSERT_TRUE(bamtest::samToBam(sam, dir / "in.bam"));

    const std::string summary = dir / "s.txt", detail = dir / "gc.txt";
    std::string err;
    ASSERT_EQ(metricstest::driver("-t 2 -r " + ref + " -i " + dir / "in.bam" +
                                      " --algo GCBias --accum_level READ_GROUP,SAMPLE,LIBRARY"
                                      " --also_ignore_duplicates --summary " + summary + " " + detail,
                                  &err, dir.path),
              0)
        << err;
    auto t = metricstest::tables(summary);
    ASSERT_EQ(t.size(), 1u);
    std::vector<std::string> keys;
    for (size_t i = 1; i < t[0].size(); i++) {
        const auto& row = t[0][i];
        // The key joins the level, the read set, sample, library, read group, clusters and aligned
        // reads; the loop starts at 1 to skip the header row.
        keys.push_back(row[0] + "/" + row[1] + "/" + row[12] + "/" + row[13] + "/" + row[14] + "/" + row[3] + "/" +
                       row[4]);
    }
    // All five records are clusters and a, b, c are aligned, giving 5/3; leaving out duplicate b
    // gives 4/2. Sample s1 has a, b and e, hence 3/2. Read d is the only one of g4 and unmapped,
    // so s4, l4 and u4 have no rows. For g3 the sample reads "unknown" and the read group falls
    // back to its ID. The order does not follow the one given to --accum_level, and All Reads
    // appears without being asked for.
    const std::vector<std::string> want = {
        "All Reads/ALL////5/3", "All Reads/UNIQUE////4/2",
        "Sample/ALL/s1///3/2", "Sample/UNIQUE/s1///2/1",
        "Sample/ALL/unknown///1/1", "Sample/UNIQUE/unknown///1/1",
        "Library/ALL//l1//3/2", "Library/UNIQUE//l1//2/1",
        "Library/ALL//l2//1/1", "Library/UNIQUE//l2//1/1",
        "Read Group/ALL///u1/2/1", "Read Group/UNIQUE///u1/2/1",
        "Read Group/ALL///u2/1/1",  // its twin skipped the duplicate: no start, no row
        "Read Group/ALL///g3/1/1", "Read Group/UNIQUE///g3/1/1",
    };
    EXPECT_EQ(keys, want);
    auto d = metricstest::tables(detail);
    ASSERT_EQ(d.size(), 1u);
    // One header plus 101 GC rows for each of the 15 units: 1516 rows.
    EXPECT_EQ(d[0].size(), 1 + 101 * want.size());

    // An unknown level keeps the all-reads unit alone.
    ASSERT_EQ(metricstest::driver("-r " + ref + " -i " + dir / "in.bam" + " --algo GCBias --accum_level FOO --summary " +
                                      summary + " " + detail,
                                  &err, dir.path),
              0)
        << err;
    t = metricstest::tables(summary);
    ASSERT_EQ(t.size(), 1u);
    // The header and a single unit; without --also_ignore_duplicates there is no UNIQUE twin
    // either.
    ASSERT_EQ(t[0].size(), 2u);
    EXPECT_EQ(t[0][1][0], "All Reads");
}

// Each run must exit nonzero with its own message. The checks that gc.txt is absent also rely on
// the earlier runs not having left one, so the order of the runs matters.
TEST(GCBiasStage, Failures) {
    TempDir dir("gcfail");
    const std::string base = "-r " + metricstest::kRef + " -i " + metricstest::kD1 + " --algo GCBias ";
    std::string err;
    // The / of TempDir binds tighter than +, so the path is built before it is appended.
    EXPECT_NE(metricstest::driver(base + dir / "gc.txt", &err, dir.path), 0);
    EXPECT_NE(err.find("GCBias: missing option --summary"), std::string::npos) << err;
    EXPECT_NE(metricstest::driver(base + "--summary /nonexistent-dir/s.txt " + dir / "gc.txt", &err, dir.path), 0);
    EXPECT_NE(err.find("cannot open file /nonexistent-dir/s.txt"), std::string::npos) << err;
    EXPECT_NE(access((dir / "gc.txt").c_str(), F_OK), 0);
    // On Linux /dev/full opens normally but fails writes with "no space left", so the error shows
    // up only when buffered output is flushed at close.
    EXPECT_NE(metricstest::driver(base + "--summary /dev/full " + dir / "gc.txt", &err, dir.path), 0);
    EXPECT_NE(err.find("GCBias: Failed to close file /dev/full"), std::string::npos) << err;
    EXPECT_NE(access((dir / "gc.txt").c_str(), F_OK), 0) << "detail table left after a failed summary";
    EXPECT_NE(metricstest::driver(base + "--summary " + dir / "s.txt /dev/full", &err, dir.path), 0);
    EXPECT_NE(err.find("GCBias: Failed to close file /dev/full"), std::string::npos) << err;
    EXPECT_NE(metricstest::driver(base + "--bogus --summary " + dir / "s.txt " + dir / "gc.txt", &err, dir.path), 0);
    EXPECT_NE(err.find("GCBias: invalid option ?"), std::string::npos) << err;
}

// Ours and picard's on both inputs with every level and the unique twins,
// made once for the checks below.
class GCBiasPicard : public testing::Test {
protected:
    // The paths for one input: the BAM, our two tables and picard's two.
    struct Run {
        std::string input, detail, summary, picardDetail, picardSummary;
    };
    // A failed assertion returns from here at once. If that happens before runs is allocated, it
    // stays null, which is why the tests begin by checking it.
    static void SetUpTestSuite() {
        const metricstest::PicardInputs& in = metricstest::picardInputs();
        ASSERT_EQ(in.error, "");
        std::string error;
        // The callback fills directory d and returns an empty string on success, or picard's log
        // for the first input that fails.
        const std::string peerDir = testutil::peerCache("gcbias-picard", [&in](const std::string& d) -> std::string {
            int k = 0;
            for (const std::string& bam : {in.markedD1, in.mergedDS1}) {
                const std::string n = std::to_string(k++), detail = d + "/pgc" + n;
                int status = 0;
                testutil::run("PicardCommandLine CollectGcBiasMetrics R=" + metricstest::kRef + " I=" + bam + " O=" +
                                  detail + " S=" + d + "/ps" + n + " CHART=" + detail +
                                  ".pdf METRIC_ACCUMULATION_LEVEL=ALL_READS METRIC_ACCUMULATION_LEVEL=SAMPLE"
                                  " METRIC_ACCUMULATION_LEVEL=LIBRARY METRIC_ACCUMULATION_LEVEL=READ_GROUP"
                                  " ALSO_IGNORE_DUPLICATES=true > " + detail + ".log 2>&1",
                              &status);
                if (status) return testutil::readFile(detail + ".log");
            }
            return "";
        }, &error);
        ASSERT_EQ(error, "");
        dir = new TempDir("gcpicard");
        runs = new std::vector<Run>;
        // The suffix is the input's index, 0 for markedD1 and 1 for mergedDS1. This loop must go
        // through the inputs in the same order as the picard loop above, or our tables would be
        // compared with those of the other input.
        int k = 0;
        for (const std::string& bam : {in.markedD1, in.mergedDS1}) {
            const std::string n = std::to_string(k++);
            runs->push_back({bam, *dir / ("gc" + n), *dir / ("s" + n), peerDir + "/pgc" + n, peerDir + "/ps" + n});
        }
        k = 0;
        for (const Run& r : *runs) {
            const std::string n = std::to_string(k++);
            // The output names are relative here and match the paths stored in runs only when the
            // driver works in dir->path.
            const testutil::DriverRun ours = testutil::cachedDriverRun(
                "gcbias-ours" + n,
                "-t 8 -r " + metricstest::kRef + " -i " + r.input +
                    " --algo GCBias --accum_level ALL_READS,SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates"
                    " --summary s" + n + " gc" + n,
                dir->path);
            ASSERT_EQ(ours.status, 0) << ours.err;
        }
    }
    static void TearDownTestSuite() {
        // Both pointers may still be null after an early return from the setup, and delete accepts
        // that.
        delete runs;
        delete dir;
    }
    // Tables equal cell by cell, numbers to six decimals.
    static void expectSameRows(const metricstest::Rows& a, const metricstest::Rows& b, const std::string& what) {
        // The sizes are asserted before any indexing, as b is read with a's indices. The first row
        // supplies column names for the messages.
        ASSERT_EQ(a.size(), b.size()) << what;
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(a[i].size(), b[i].size()) << what << " row " << i;
            for (size_t j = 0; j < a[i].size(); j++)
                EXPECT_TRUE(metricstest::sameNumber(a[i][j], b[i][j]))
                    << what << " row " << i << " " << a[0][j] << ": " << a[i][j] << " vs " << b[i][j];
        }
    }
    // Static, because googletest builds a new fixture object for each test while the costly runs
    // are shared by the suite.
    static TempDir* dir;
    static std::vector<Run>* runs;
};
TempDir* GCBiasPicard::dir = nullptr;
std::vector<GCBiasPicard::Run>* GCBiasPicard::runs = nullptr;

TEST_F(GCBiasPicard, DetailTableEqual) {
    ASSERT_TRUE(runs);
    for (const Run& r : *runs) {
        auto a = metricstest::tables(r.detail), b = metricstest::tables(r.picardDetail);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_GE(b.size(), 1u);
        // At least the all-reads unit and its unique twin: a header and 202 rows.
        EXPECT_GE(a[0].size(), 1 + 101 * 2u);
        expectSameRows(a[0], b[0], r.detail);
    }
}

TEST_F(GCBiasPicard, SummaryTableEqual) {
    ASSERT_TRUE(runs);
    for (const Run& r : *runs) {
        auto a = metricstest::tables(r.summary), b = metricstest::tables(r.picardSummary);
        auto d = metricstest::tables(r.detail);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_GE(b.size(), 1u);
        // Equal row counts let the loop below take unit u of picard's table from our detail rows.
        ASSERT_EQ(a[0].size(), b[0].size());
        // GC 50 counts in both dropouts here; picard leaves it out of
        // GC_DROPOUT. Add its share to picard's value, from our detail rows
        // (101 per unit in summary order).
        metricstest::Rows adjusted = b[0];
        size_t column = 0;
        while (column < b[0][0].size() && b[0][0][column] != "GC_DROPOUT") column++;
        ASSERT_LT(column, b[0][0].size());
        // Unit u is summary row u + 1, and its detail rows start at 1 + u * 101. For u = 1, GC 50
        // is row 1 + 101 + 50 = 152.
        for (size_t u = 0; u + 1 < adjusted.size(); u++) {
            double W = 0, R = 0;
            for (int g = 0; g <= 100; g++) {
                // Column 3 holds the windows and column 4 the read starts; their sums turn the
                // counts of one bin into shares.
                W += atof(d[0][1 + u * 101 + g][3].c_str());
                R += atof(d[0][1 + u * 101 + g][4].c_str());
            }
            // The share of windows minus the share of starts, in percent: 0.03 against 0.02 gives
            // 1. Only a positive difference is dropout, so a negative one adds nothing below.
            const double dg =
                (atof(d[0][1 + u * 101 + 50][3].c_str()) / W - atof(d[0][1 + u * 101 + 50][4].c_str()) / R) * 100;
            char buf[64];
            // %lf prints six decimals, the precision at which the cells are compared.
            snprintf(buf, sizeof(buf), "%lf", atof(adjusted[u + 1][column].c_str()) + (dg > 0 ? dg : 0));
            adjusted[u + 1][column] = buf;
        }
        expectSameRows(a[0], adjusted, r.summary);
    }
}

TEST_F(GCBiasPicard, SameFilesAtAnyThreadCountAndStepSize) {
    ASSERT_TRUE(runs);
    // The last input is the one with two samples, so several units are filled per level.
    const Run& r = runs->back();
    for (const std::string opts :
         {"-t 1", "-t 2", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        // Every round writes to the same two paths, so each result is compared before the next run
        // replaces it.
        const std::string detail = *dir / "again.txt", summary = *dir / "again_s.txt";
        std::string err;
        ASSERT_EQ(metricstest::driver(opts + " -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo GCBias --accum_level ALL_READS,SAMPLE,LIBRARY,READ_GROUP"
                                          " --also_ignore_duplicates --summary " + summary + " " + detail,
                                      &err, dir->path),
                  0)
            << err;
        // The reference tables come from the setup's run with -t 8 and no --traverse_param.
        EXPECT_EQ(metricstest::body(detail), metricstest::body(r.detail)) << opts;
        EXPECT_EQ(metricstest::body(summary), metricstest::body(r.summary)) << opts;
    }
}

TEST(GCBiasStage, UsageTextsOfTheNewStages) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
        std::vector<std::string> options;
    } cases[] = {
        {{"GCBias"},
         "Usage for GCBias:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "         --algo GCBias --summary gc_summary.txt gc_metrics.txt\n\nOptions for GCBias:\n",
         {"--summary", "--accum_level", "--also_ignore_duplicates"}},
        {{"InsertSizeMetricAlgo"},
         "Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "\t\t  --algo InsertSizeMetricAlgo is_metrics\n\nOptions for InsertSizeMetricAlgo:\n",
         {"--deviation", "--hist_width", "--min_read_ratio"}},
        {{"HsMetricAlgo"},
         "Usage for HsMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "         --algo HsMetricAlgo --targets_list targets --baits_list baits \\\n"
         "         hs_metrics.txt\n\nOptions for HsMetricAlgo:\n",
         {"--targets_list", "--baits_list", "--clip_overlapping_reads", "--min_map_qual", "--min_base_qual",
          "--coverage_cap"}},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        // In this mode creating the stage prints its help, so the stage name is the only argument
        // needed.
        ctx.mode = kModeUsage;
        testutil::ArgVector argv(c.args);
        // Capturing has to begin before create(), which does the printing.
        testing::internal::CaptureStderr();
        std::unique_ptr<Algo> stage(algoRegistry().at(c.args[0])->create(ctx, argv.argc(), argv.argv()));
        const std::string text = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // options may then follow anywhere in the text.
        EXPECT_EQ(text.rfind(c.usage, 0), 0u) << text;
        for (const std::string& o : c.options) EXPECT_NE(text.find(o), std::string::npos) << o;
    }
}

}  // namespace gcbiastest
