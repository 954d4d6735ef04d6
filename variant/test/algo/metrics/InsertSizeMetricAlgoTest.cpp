// Insert size metrics: which reads count, orientations, the statistics of
// the Parts' cases, option errors, and the stage against picard
// CollectInsertSizeMetrics on D1 (duplicates marked) and DS1 (two samples).

#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <gtest/gtest.h>

#include "MetricsTestUtil.h"
#include "base/Exception.h"

using metricstest::read;
using metricstest::TempDir;
using readstest::RecSpec;

namespace {

// A second-of-pair read at pos with its mate and insert size.
RecSpec pairRead(int flag, int pos, int mpos, int isize) {
    // The flag is stored as given, so a case that wants a counted read sets the pairing bits
    // itself. The sign of isize is kept too, since it takes part in choosing the orientation. The
    // mate goes on reference index 0.
    RecSpec s;
    s.flag = flag;
    s.pos = pos;
    s.mtid = 0;
    s.mpos = mpos;
    s.isize = isize;
    return s;
}

// The positions are fixed at 200 and 100, so for a forward read (0x20 set, 0x10 clear) the sign of
// isize alone picks the orientation: positive gives FR, negative gives RF. The same read is handed
// in n times, and each call counts as one more pair.
void addPairs(InsertSizeMetric& m, int flag, int isize, int n) {
    for (int i = 0; i < n; i++) m.handleRead(read(pairRead(flag, 200, 100, isize)).get(), "", 0);
}

// Element 0 holds the summary rows and element 1 the histogram rows, both without their headers,
// which getTitles returns under the same two indices.
std::vector<std::vector<std::string>> outputs(const InsertSizeMetric& m) {
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    return lines;
}

}  // namespace

// Each row feeds one read to a fresh metric, so a count can't leak from one case into the next.
// The rejected rows differ from a counted one in a flag bit or in the zero insert size, which ties
// the rejection to that one property.
TEST(InsertSizeMetric, CountsEachPairOnceByOrientation) {
    struct Case {
        int flag;
        int pos, mpos, isize;
        int orientation;  // -1: not counted
    } cases[] = {
        {0x1 | 0x80 | 0x10, 200, 100, -110, InsertSizeMetric::FR},  // reverse, mate starts before our end
        {0x1 | 0x80 | 0x20, 100, 200, 110, InsertSizeMetric::FR},   // forward, positive insert
        {0x1 | 0x80 | 0x20, 200, 100, -90, InsertSizeMetric::RF},   // forward, negative insert
        {0x1 | 0x80 | 0x10, 100, 300, 210, InsertSizeMetric::RF},   // reverse, mate past our end
        {0x1 | 0x80 | 0x10 | 0x20, 100, 200, 110, InsertSizeMetric::TANDEM},
        {0x1 | 0x80, 100, 200, 110, InsertSizeMetric::TANDEM},
        {0x1 | 0x80 | 0x200 | 0x20, 100, 200, 110, InsertSizeMetric::FR},  // QC failure does not exclude
        {0x1 | 0x80 | 0x20, 100, 5, -200, InsertSizeMetric::RF},  // insert larger than the start
        {0x80 | 0x20, 100, 200, 110, -1},                           // not paired
        {0x1 | 0x40 | 0x20, 100, 200, 110, -1},                     // first of pair
        {0x1 | 0x80 | 0x20 | 0x4, 100, 200, 110, -1},
        {0x1 | 0x80 | 0x20 | 0x8, 100, 200, 110, -1},
        {0x1 | 0x80 | 0x20 | 0x100, 100, 200, 110, -1},
        {0x1 | 0x80 | 0x20 | 0x400, 100, 200, 110, -1},
        {0x1 | 0x80 | 0x20 | 0x800, 100, 200, 110, -1},
        {0x1 | 0x80 | 0x20, 100, 200, 0, -1},                       // no insert size
        {0x1 | 0x20, 100, 200, 110, InsertSizeMetric::FR},          // neither first nor second: counts
    };
    for (const Case& c : cases) {
        InsertSizeMetric m(10, 0.05, 0);
        m.handleRead(read(pairRead(c.flag, c.pos, c.mpos, c.isize)).get(), "", 0);
        for (int o = 0; o < InsertSizeMetric::kOrientations; o++) {
            // An orientation of -1 equals no index, so for those rows every histogram must be
            // empty.
            const size_t want = o == c.orientation ? 1 : 0;
            // The size of the map is its number of distinct insert sizes, which after one read is
            // 0 or 1. This has to be an ASSERT, because the next line dereferences begin().
            ASSERT_EQ(m.hist[o].size(), want) << "flag " << c.flag << " orientation " << o;
            // Sizes are keyed by absolute value: -110 is stored under 110.
            if (want) EXPECT_EQ(m.hist[o].begin()->first, std::abs(c.isize));
        }
    }
}

TEST(InsertSizeMetric, StatisticsOfThePartsCases) {
    // 100 FR and 3 RF pairs with the default ratio: threshold 5, FR alone.
    InsertSizeMetric a(10, 0.05, 0), b(10, 0.05, 0);
    addPairs(a, 0x1 | 0x80 | 0x20, 150, 60);
    addPairs(b, 0x1 | 0x80 | 0x20, 160, 40);
    // A negative insert on a forward read makes these RF. 3 of the 43 pairs in b is about 7 %,
    // above the ratio of 0.05, but 3 of the merged 103 is under 3 %. The orientation is therefore
    // dropped only if the ratio is applied to the merged total.
    addPairs(b, 0x1 | 0x80 | 0x20, -150, 3);
    a.merge(&b);
    // Must follow the merge, as the threshold and statistics are taken from the combined counts:
    // 0.05 * 103 is 5.15, held as 5.
    a.finalize();
    EXPECT_EQ(a.threshold, 5);
    // The read count still includes the 3 RF pairs that are left out of the tables.
    EXPECT_EQ(a.getReadCount(), 103);
    std::vector<std::string> titles;
    a.getTitles(titles);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count");
    auto lines = outputs(a);
    ASSERT_EQ(lines[0].size(), 1u);
    // 60 of the 100 sizes are 150, so the median is 150 and the deviation 0. The maximum still
    // shows 160, but the mean leaves it out. Width 1 already covers 60 %, which serves the first
    // six columns; from 70 % on the window must reach 160, giving 2 * 10 + 1 = 21.
    EXPECT_EQ(lines[0][0],
              "150.000000\t0.000000\t150\t160\t150.000000\t0.000000\t100\tFR\t1\t1\t1\t1\t1\t1\t21\t21\t21\t21");
    EXPECT_EQ(lines[1], (std::vector<std::string>{"150\t60"}));  // 160 lies past 150 + 10 * 0

    // min_read_ratio 0 keeps RF too; both columns.
    InsertSizeMetric all(10, 0, 0);
    // Merging b into a left b's own counts as they were, so it can be used again here with 40 FR
    // and 3 RF pairs.
    all.merge(&b);
    all.finalize();
    titles.clear();
    all.getTitles(titles);
    EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count");
    // Rows run over the sizes of both orientations, and a size that one of them lacks is written
    // as 0.
    EXPECT_EQ(outputs(all)[1], (std::vector<std::string>{"150\t0\t3", "160\t40\t0"}));

    // 100..103: median 101.5, widths from 101.
    InsertSizeMetric even(10, 0.05, 0);
    for (int s : {100, 101, 102, 103}) addPairs(even, 0x1 | 0x80 | 0x20, s, 1);
    even.finalize();
    const InsertSizeStats& e = even.stats[InsertSizeMetric::FR];
    // An even count averages the two middle sizes, 101 and 102. The distances from 101.5 are 0.5,
    // 0.5, 1.5 and 1.5, whose median is 1.0.
    EXPECT_DOUBLE_EQ(e.MEDIAN_INSERT_SIZE, 101.5);
    EXPECT_DOUBLE_EQ(e.MEDIAN_ABSOLUTE_DEVIATION, 1.0);
    // Index i stands for (i + 1) * 10 percent, except the last, which is 99 percent. The window
    // grows by one on each side, so widths are odd.
    EXPECT_EQ(e.WIDTH_OF[0], 1);   // 101 alone is 25 %
    EXPECT_EQ(e.WIDTH_OF[4], 3);   // 100..102
    EXPECT_EQ(e.WIDTH_OF[9], 5);   // 99..103
    EXPECT_DOUBLE_EQ(e.MEAN_INSERT_SIZE, 101.5);
    // Sample deviation: the squared distances sum to 5, divided by n - 1 = 3, and the root of
    // 1.6667 is 1.290994.
    EXPECT_NEAR(e.STANDARD_DEVIATION, 1.290994, 1e-6);

    // A single pair.
    InsertSizeMetric one(10, 0.05, 0);
    // With one pair n - 1 is 0, and the deviation is expected as 0 rather than a division result.
    addPairs(one, 0x1 | 0x80 | 0x20, 300, 1);
    one.finalize();
    EXPECT_EQ(outputs(one)[0][0],
              "300.000000\t0.000000\t300\t300\t300.000000\t0.000000\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");

    // hist_width 150: sizes above it leave the mean and the table, not the median.
    InsertSizeMetric cut(10, 0.05, 150);
    // Sorted, the sizes are 100, 100, 200, 200, 200, so the median is 200, while the mean uses
    // just the two sizes within the width.
    addPairs(cut, 0x1 | 0x80 | 0x20, 100, 2);
    addPairs(cut, 0x1 | 0x80 | 0x20, 200, 3);
    cut.finalize();
    const InsertSizeStats& c = cut.stats[InsertSizeMetric::FR];
    EXPECT_DOUBLE_EQ(c.MEDIAN_INSERT_SIZE, 200);
    EXPECT_EQ(c.MAX_INSERT_SIZE, 200);
    EXPECT_DOUBLE_EQ(c.MEAN_INSERT_SIZE, 100);
    EXPECT_EQ(outputs(cut)[1], (std::vector<std::string>{"100\t2"}));
    // With every size above the width nothing is left to average, and the mean and deviation must
    // come out as 0, not NaN.
    InsertSizeMetric over(10, 0.05, 150);
    addPairs(over, 0x1 | 0x80 | 0x20, 200, 3);
    over.finalize();
    EXPECT_EQ(over.stats[0].MEAN_INSERT_SIZE, 0);
    EXPECT_EQ(over.stats[0].STANDARD_DEVIATION, 0);
    EXPECT_TRUE(outputs(over)[1].empty());

    // No pair: headers only.
    InsertSizeMetric none(10, 0.05, 0);
    none.finalize();
    titles.clear();
    none.getTitles(titles);
    EXPECT_EQ(titles[1], "insert_size");
    EXPECT_TRUE(outputs(none)[0].empty());
    EXPECT_TRUE(outputs(none)[1].empty());
}

// Text that is no number gets the "Invalid" wording, while a number outside the range gets the
// wording that names the range. 3000000000 is a valid integer but exceeds a 32-bit int.
TEST(InsertSizeMetricAlgoStage, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--hist_width", "-1", "x.txt"}, "InsertSizeMetricAlgo: hist_width value -1 is not an integer >= 0.\n"},
        {{"--hist_width", "3000000000", "x.txt"},
         "InsertSizeMetricAlgo: hist_width value 3000000000 is not an integer >= 0.\n"},
        {{"--hist_width", "x", "x.txt"}, "InsertSizeMetricAlgo: Invalid hist_width value x.\n"},
        {{"--min_read_ratio", "0.6", "x.txt"},
         "InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000].\n"},
        {{"--deviation", "abc", "x.txt"}, "InsertSizeMetricAlgo: Invalid deviation value abc.\n"},
        {{"--deviation", "-1", "x.txt"}, "InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000.\n"},
        {{"--bogus", "x.txt"}, "InsertSizeMetricAlgo: unknown option"},
        {{}, "InsertSizeMetricAlgo: missing output file"},
        {{"a.txt", "b.txt"}, "InsertSizeMetricAlgo: extra argument after output"},
    };
    for (const Case& c : cases) {
        const std::string what = metricstest::optionError<InsertSizeMetricAlgo>("InsertSizeMetricAlgo", c.args);
        // A substring match, so the expected text may stop early, as it does for the last three
        // cases.
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
}

// Ours and picard's, default and with the ratio and width options, on both
// inputs, made once for the checks below.
class InsertSizePicard : public testing::Test {
protected:
    struct Run {
        // theirs starts as a bare file name and becomes a full path once the cache directory is
        // known. The two option strings are either empty or end in a space, because a further
        // argument is appended directly.
        std::string input, options, picardOptions, ours, theirs;
    };
    static void SetUpTestSuite() {
        const metricstest::PicardInputs& in = metricstest::picardInputs();
        // A failure here returns before runs is allocated, which is why each test first asserts
        // that runs is not null.
        ASSERT_EQ(in.error, "");
        dir = new TempDir("ispicard");
        runs = new std::vector<Run>;
        // picard's tables go to the shared peer cache, ours to this run's directory.
        int k = 0;
        // k numbers the runs 0 to 3, default options before changed ones for each input, and the
        // file names carry that number.
        for (const std::string& bam : {in.markedD1, in.mergedDS1}) {
            runs->push_back({bam, "", "", *dir / ("ours" + std::to_string(k) + ".txt"),
                             "picard" + std::to_string(k) + ".txt"});
            k++;
            runs->push_back({bam, "--min_read_ratio 0 --hist_width 150 ", "MINIMUM_PCT=0 HISTOGRAM_WIDTH=150 ",
                             *dir / ("ours" + std::to_string(k) + ".txt"), "picard" + std::to_string(k) + ".txt"});
            k++;
        }
        std::string error;
        const std::string peerDir = testutil::peerCache("insertsize-picard", [](const std::string& d) -> std::string {
            // In turn, in one JVM.
            std::vector<std::string> job;
            // Paths are built from d, because peerDir gets its value only after this callback has
            // returned.
            for (const Run& r : *runs) {
                const std::string theirs = d + "/" + r.theirs;
                job.push_back("CollectInsertSizeMetrics I=" + r.input + " O=" + theirs + " H=" + theirs + ".pdf " +
                              r.picardOptions);
            }
            return testutil::picardJobs({job}, 1, d + "/picard.log");
        }, &error);
        ASSERT_EQ(error, "");
        // Counting again in the same order gives each run the number already in its file name. The
        // driver gets the relative name and dir->path, and the result must be the file that r.ours
        // points to.
        k = 0;
        for (Run& r : *runs) {
            r.theirs = peerDir + "/" + r.theirs;
            const std::string n = std::to_string(k++);
            const testutil::DriverRun ours = testutil::cachedDriverRun(
                "insertsize-ours" + n,
                "-t 8 -r " + metricstest::kRef + " -i " + r.input + " --algo InsertSizeMetricAlgo " + r.options +
                    "ours" + n + ".txt",
                dir->path);
            ASSERT_EQ(ours.status, 0) << ours.err;
        }
    }
    static void TearDownTestSuite() {
        delete runs;
        delete dir;
    }
    static TempDir* dir;
    static std::vector<Run>* runs;
};
TempDir* InsertSizePicard::dir = nullptr;
std::vector<InsertSizePicard::Run>* InsertSizePicard::runs = nullptr;

TEST_F(InsertSizePicard, SummaryColumnsEqual) {
    const char* columns[] = {"MEDIAN_INSERT_SIZE", "MEDIAN_ABSOLUTE_DEVIATION", "MIN_INSERT_SIZE", "MAX_INSERT_SIZE",
                             "MEAN_INSERT_SIZE", "STANDARD_DEVIATION", "READ_PAIRS", "PAIR_ORIENTATION",
                             "WIDTH_OF_10_PERCENT", "WIDTH_OF_20_PERCENT", "WIDTH_OF_30_PERCENT",
                             "WIDTH_OF_40_PERCENT", "WIDTH_OF_50_PERCENT", "WIDTH_OF_60_PERCENT",
                             "WIDTH_OF_70_PERCENT", "WIDTH_OF_80_PERCENT", "WIDTH_OF_90_PERCENT",
                             "WIDTH_OF_99_PERCENT"};
    ASSERT_TRUE(runs);
    for (const Run& r : *runs) {
        auto a = metricstest::tables(r.ours), b = metricstest::tables(r.theirs);
        ASSERT_EQ(a.size(), 2u) << r.ours;
        ASSERT_GE(b.size(), 2u) << r.theirs;
        // Rows by orientation; picard also writes empty orientations at
        // MINIMUM_PCT=0, which we leave out.
        ASSERT_GE(a[0].size(), 2u);
        size_t matched = 0;
        // The first row of a table is its header, so there is one data row fewer than size().
        for (size_t j = 0; j + 1 < b[0].size(); j++) {
            const std::string o = metricstest::cell(b[0], j, "PAIR_ORIENTATION");
            size_t row = 0;
            while (row + 1 < a[0].size() && metricstest::cell(a[0], row, "PAIR_ORIENTATION") != o) row++;
            // The search ran off the end: we have no row for this orientation, which is accepted
            // only if picard counted no pairs in it.
            if (row + 1 == a[0].size()) {
                EXPECT_EQ(metricstest::cell(b[0], j, "READ_PAIRS"), "0") << r.input << " " << r.options << " " << o;
                continue;
            }
            matched++;
            for (const char* col : columns) {
                const std::string x = metricstest::cell(a[0], row, col);
                std::string y = metricstest::cell(b[0], j, col);
                // picard prints "?" for the deviation of sizes that are all
                // equal; it is 0 here.
                if (y == "?" && !strcmp(col, "STANDARD_DEVIATION")) y = "0";
                // Keeps two blank cells from passing as equal.
                EXPECT_FALSE(x.empty()) << col;
                EXPECT_TRUE(metricstest::sameNumber(x, y))
                    << r.input << " " << r.options << " " << o << " " << col << ": " << x << " vs " << y;
            }
        }
        // Our rows plus the header must all be accounted for, so an orientation that picard does
        // not list fails here.
        EXPECT_EQ(matched + 1, a[0].size()) << r.input << " " << r.options;
    }
}

TEST_F(InsertSizePicard, HistogramRowsEqual) {
    ASSERT_TRUE(runs);
    for (const Run& r : *runs) {
        auto a = metricstest::tables(r.ours), b = metricstest::tables(r.theirs);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(a[1], b[1]) << r.input << " " << r.options;
        // Two equal tables with nothing below the header would otherwise pass.
        EXPECT_GE(a[1].size(), 2u);
    }
}

TEST_F(InsertSizePicard, SameFilesAtAnyThreadCountAndStepSize) {
    ASSERT_TRUE(runs);
    // The first run has empty options, so none need repeating below. Its output was made with -t
    // 8, and every variant is compared with that one result.
    const Run& r = runs->front();
    for (const std::string opts : {"-t 1", "-t 2", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        const std::string out = *dir / "again.txt";
        std::string err;
        ASSERT_EQ(metricstest::driver(opts + " -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo InsertSizeMetricAlgo " + out,
                                      &err, dir->path),
                  0)
            << err;
        EXPECT_EQ(metricstest::body(out), metricstest::body(r.ours)) << opts;
    }
}
