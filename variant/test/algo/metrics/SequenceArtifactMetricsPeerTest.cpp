// The sequencing-artifact stage against picard CollectSequencingArtifactMetrics
// (and ConvertSequencingArtifactToOxoG for the oxidation table) on D1 and
// DS1's tumour, with and without known sites, context sizes 0 to 2 and the
// inclusion options: every file's rows matched by key, field by field. Also
// the same files at any thread count and step size.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace sequenceartifactmetricspeertest {

namespace {

using metricstest::TempDir;

const std::string kData = std::string(QUANDREL_SHARED_DATA);
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kKnown = kData + "/D1/known_sites.vcf.gz";
const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};

struct PeerRun {
    std::string input;
    int k;
    bool known;
    std::string options, picardOptions;
    std::string ours, theirs;  // prefixes
    std::string what() const {
        return input.substr(input.rfind('/') + 1) + " k=" + std::to_string(k) + (known ? " dbsnp " : " ") + options;
    }
};

std::vector<PeerRun> makeRuns() {
    std::vector<PeerRun> runs;
    // Both inputs at k 0 to 2 with known sites, D1 also without; DS1 at
    // k 1 without.
    for (const std::string& in : {metricstest::kD1, kTumor})
        for (int k = 0; k <= 2; k++)
            for (bool known : {true, false})
                if (in == metricstest::kD1 || known || k == 1) runs.push_back({in, k, known, "", ""});
    // D1 with duplicates marked, so that including them changes counts.
    runs.push_back({metricstest::picardInputs().markedD1, 1, false, "--include_duplicates true --tandem_reads true",
                    "INCLUDE_DUPLICATES=true TANDEM_READS=true"});
    runs.push_back({kTumor, 1, true, "--include_unpaired true", "INCLUDE_UNPAIRED=true"});
    for (size_t i = 0; i < runs.size(); i++) runs[i].theirs = "p" + std::to_string(i);
    return runs;
}

// One file's rows by key columns, each row a map from column to cell.
typedef std::map<std::string, std::map<std::string, std::string>> Keyed;
Keyed keyed(const std::string& path, const std::vector<std::string>& keys) {
    Keyed out;
    const auto t = metricstest::tables(path);
    if (t.empty()) return out;
    const metricstest::Rows& rows = t[0];
    for (size_t i = 1; i < rows.size(); i++) {
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < rows[0].size() && c < rows[i].size(); c++) row[rows[0][c]] = rows[i][c];
        std::string key;
        for (const std::string& k : keys) key += row[k] + "|";
        out[key] = row;
    }
    return out;
}

bool isQ(const std::string& column) {
    return column.find("QSCORE") != std::string::npos ||
           (column.size() > 1 && column.compare(column.size() - 2, 2, "_Q") == 0);
}

// Q values equal after rounding (picard keeps the oxidation Qs unrounded).
bool sameQ(const std::string& a, const std::string& b) {
    return std::round(std::stod(a)) == std::round(std::stod(b));
}

class ArtifactPicard : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(metricstest::picardInputs().error, "");
        runs = new std::vector<PeerRun>(makeRuns());
        dir = new TempDir("artpicard");
        std::string error;
        const std::string peer = testutil::peerCache("artifact-picard", [](const std::string& d) -> std::string {
            // Up to three jobs at a time in one JVM.
            std::vector<std::vector<std::string>> jobs;
            for (const PeerRun& r : *runs) {
                const std::string p = d + "/" + r.theirs;
                jobs.push_back({"CollectSequencingArtifactMetrics I=" + r.input + " O=" + p + " R=" + metricstest::kRef +
                                    " USE_OQ=false CONTEXT_SIZE=" + std::to_string(r.k) +
                                    (r.known ? " DB_SNP=" + kKnown : "") + " " + r.picardOptions,
                                "ConvertSequencingArtifactToOxoG I=" + p + " R=" + metricstest::kRef});
            }
            return testutil::picardJobs(jobs, 3, d + "/picard.log");
        }, &error);
        ASSERT_EQ(error, "");
        // Our runs too are made once for all the suite's processes.
        std::vector<std::string> args;
        std::string spec;
        for (size_t i = 0; i < runs->size(); i++) {
            const PeerRun& r = (*runs)[i];
            args.push_back("-t 8 -r " + metricstest::kRef + " -i " + r.input +
                           " --algo SequenceArtifactMetricsAlgo --context_size " + std::to_string(r.k) +
                           (r.known ? " --dbsnp " + kKnown : "") + " " + r.options + " ours" + std::to_string(i));
            spec += args.back() + "\n";
        }
        const std::string ours = testutil::driverCache("artifact-ours", spec, [&args](const std::string& d) {
            for (const std::string& a : args) {
                const testutil::DriverRun r = testutil::runDriver(a, d);
                if (r.status != 0) return "driver " + a + ": " + r.err;
            }
            return std::string();
        }, &error);
        ASSERT_EQ(error, "");
        for (size_t i = 0; i < runs->size(); i++) {
            PeerRun& r = (*runs)[i];
            r.theirs = peer + "/" + r.theirs;
            r.ours = ours + "/ours" + std::to_string(i);
        }
    }
    static void TearDownTestSuite() {
        delete runs;
        delete dir;
        runs = nullptr;
        dir = nullptr;
    }

    // Every row of ours has picard's at the same key and the other way
    // round; counts and texts equal, rates to six decimals, Qs rounded.
    static void compare(int file, const std::vector<std::string>& keys) {
        ASSERT_TRUE(runs);
        for (const PeerRun& r : *runs) {
            const Keyed a = keyed(r.ours + kSuffixes[file], keys), b = keyed(r.theirs + kSuffixes[file], keys);
            ASSERT_FALSE(a.empty()) << r.what() << kSuffixes[file];
            ASSERT_EQ(a.size(), b.size()) << r.what() << kSuffixes[file];
            int differences = 0;
            for (const auto& row : a) {
                auto it = b.find(row.first);
                ASSERT_NE(it, b.end()) << r.what() << kSuffixes[file] << " " << row.first;
                ASSERT_EQ(row.second.size(), it->second.size()) << r.what() << kSuffixes[file];
                for (const auto& cell : row.second) {
                    const std::string& theirs = it->second.at(cell.first);
                    bool same = isQ(cell.first) ? sameQ(cell.second, theirs)
                                                : metricstest::sameNumber(cell.second, theirs);
                    // The oxidation rate is the G>T counter's pre-adapter
                    // rate, floored at 1e-10; picard's conversion floors
                    // ALT_OXO_BASES - ALT_NONOXO_BASES at 1 base instead.
                    // They meet where the difference is positive; below,
                    // ours must show the floor.
                    if (file == 5 && (cell.first == "OXIDATION_ERROR_RATE" || cell.first == "OXIDATION_Q") &&
                        std::stoll(row.second.at("ALT_OXO_BASES")) <= std::stoll(row.second.at("ALT_NONOXO_BASES")))
                        same = cell.second == (cell.first == "OXIDATION_Q" ? "100" : "0.000000");
                    if (!same && ++differences <= 10)
                        ADD_FAILURE() << r.what() << kSuffixes[file] << " " << row.first << " " << cell.first << ": "
                                      << cell.second << " vs " << theirs;
                }
            }
            EXPECT_EQ(differences, 0) << r.what() << kSuffixes[file];
        }
    }

    static std::vector<PeerRun>* runs;
    static TempDir* dir;
};
std::vector<PeerRun>* ArtifactPicard::runs = nullptr;
TempDir* ArtifactPicard::dir = nullptr;

TEST_F(ArtifactPicard, PreAdapterDetail) { compare(0, {"LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}); }
TEST_F(ArtifactPicard, BaitBiasDetail) { compare(2, {"LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}); }
TEST_F(ArtifactPicard, PreAdapterSummary) { compare(1, {"LIBRARY", "REF_BASE", "ALT_BASE"}); }
TEST_F(ArtifactPicard, BaitBiasSummary) { compare(3, {"LIBRARY", "REF_BASE", "ALT_BASE"}); }
TEST_F(ArtifactPicard, ErrorSummary) { compare(4, {"REF_BASE", "ALT_BASE"}); }
TEST_F(ArtifactPicard, Oxidation) { compare(5, {"LIBRARY", "CONTEXT"}); }

TEST_F(ArtifactPicard, SameFilesAtAnyThreadCountAndStepSize) {
    ASSERT_TRUE(runs);
    const PeerRun* found = nullptr;
    for (const PeerRun& r : *runs)
        if (!found && r.k == 1 && r.known && r.options.empty()) found = &r;
    ASSERT_TRUE(found);
    const PeerRun& r = *found;
    for (const std::string opts :
         {"-t 1", "-t 2", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        const std::string out = *dir / "again";
        std::string err;
        ASSERT_EQ(metricstest::driver(opts + " -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo SequenceArtifactMetricsAlgo --context_size " + std::to_string(r.k) +
                                          " --dbsnp " + kKnown + " " + out,
                                      &err, dir->path),
                  0)
            << err;
        for (const char* suffix : kSuffixes) {
            const std::string body = metricstest::body(out + suffix);
            EXPECT_FALSE(body.empty());
            EXPECT_EQ(body, metricstest::body(r.ours + suffix)) << opts << " " << suffix;
        }
    }
}

}  // namespace

}  // namespace sequenceartifactmetricspeertest
