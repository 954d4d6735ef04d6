// CollectVCMetrics against picard CollectVariantCallingMetrics on the shared
// data: call sets made by bcftools and freebayes, D1's known sites as dbSNP.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PeerCalls.h"
#include "TestUtil.h"
#include "algo/metrics/MetricsTestUtil.h"

namespace {

using metricstest::Rows;
using metricstest::tables;
using testutil::TempDir;

const std::string kShared = QUANDREL_SHARED_DATA;
const std::string kRef = kShared + "/ref/ref.fa.gz";
const std::string kKnown = kShared + "/D1/known_sites.vcf.gz";
const char* const kCallSets[] = {"d1_bcftools", "d1_freebayes", "d1_freebayes_lowqual", "ds1_bcftools"};

// The call sets and picard's tables for each, made once per build tree.
struct PeerRuns {
    std::string dir, error;
    PeerRuns() {
        dir = testutil::peerCache("vcmetrics-peer", [](const std::string& d) -> std::string {
            // The call sets of the callers' suites.
            std::string error;
            const std::string d1Bcftools = peercalls::bcftoolsD1(&error);
            if (!error.empty()) return error;
            const std::string d1Freebayes = peercalls::freebayesD1(&error);
            if (!error.empty()) return error;
            const std::string ds1Bcftools = peercalls::bcftoolsDS1(&error);
            if (!error.empty()) return error;
            const std::string steps[] = {
                "cp " + d1Bcftools + " d1_bcftools.vcf.gz",
                "cp " + d1Freebayes + " d1_freebayes.vcf.gz",
                "bcftools filter -s LowQual -e 'QUAL<20' -Oz -o d1_freebayes_lowqual.vcf.gz d1_freebayes.vcf.gz",
                "cp " + ds1Bcftools + " ds1_bcftools.vcf.gz",
            };
            for (const std::string& s : steps) {
                int status = 0;
                testutil::run("cd " + d + " && (" + s + ") 2> step.log", &status);
                if (status) return "failed: " + s + "\n" + testutil::readFile(d + "/step.log");
            }
            for (const char* name : kCallSets) {
                int status = 0;
                const std::string vcf = std::string(name) + ".vcf.gz";
                testutil::run("cd " + d + " && tabix -p vcf " + vcf + " && PicardCommandLine CollectVariantCallingMetrics I=" +
                                  vcf + " O=pc_" + name + " DBSNP=" + kKnown + " SEQUENCE_DICTIONARY=" + kShared +
                                  "/ref/ref.dict > picard.log 2>&1",
                              &status);
                if (status) return "picard failed on " + vcf + ": " + testutil::readFile(d + "/picard.log");
            }
            return "";
        }, &error);
    }
};

const PeerRuns& peerRuns() {
    static PeerRuns runs;
    return runs;
}

// Our tables for each call set, one driver run per call set and process.
struct OurRuns {
    TempDir dir{"qvcmpeer"};
    std::map<std::string, std::string> prefix, error;
    const std::string& of(const std::string& name) {
        if (!prefix.count(name)) {
            const std::string p = dir / name;
            std::string err;
            const int status = metricstest::driver("-t 4 -r " + kRef + " --algo CollectVCMetrics -v " + peerRuns().dir + "/" +
                                                       name + ".vcf.gz -d " + kKnown + " " + p,
                                                   &err, dir.path);
            error[name] = status ? err : "";
            prefix[name] = p;
        }
        return prefix[name];
    }
};

OurRuns& ourRuns() {
    static OurRuns runs;
    return runs;
}

const std::set<std::string> kReals = {"HET_HOMVAR_RATIO", "PCT_DBSNP", "DBSNP_TITV", "NOVEL_TITV",
                                      "PCT_DBSNP_INDELS", "DBSNP_INS_DEL_RATIO", "NOVEL_INS_DEL_RATIO",
                                      "SNP_REFERENCE_BIAS"};

// picard prints reals to six decimals and "?" where it has no value; ours
// prints six significant digits and 0 there.
bool sameValue(const std::string& column, const std::string& ours, const std::string& theirs) {
    if (!kReals.count(column)) return ours == theirs;
    const double a = atof(ours.c_str());
    const double b = theirs == "?" ? 0.0 : atof(theirs.c_str());
    return std::fabs(a - b) <= std::max(0.51e-6, std::fabs(a) * 5.1e-6);
}

// Differences left, by call set and column, with their cause. freebayes
// writes MNPs (ATA>ATG, TT>CC, GCC>ACC,TCC): picard counts their het and
// hom-var calls and singletons; here a record whose class is neither SNP nor
// indel is counted nowhere (REF AT, ALT GC). D1 freebayes has four hom-var
// MNPs and one het (a singleton) among the passing records.
struct Allowed {
    const char* callSet;
    const char* column;
};
const Allowed kAllowed[] = {
    {"d1_freebayes", "NUM_SINGLETONS"},
    {"d1_freebayes", "HET_HOMVAR_RATIO"},
    {"d1_freebayes_lowqual", "NUM_SINGLETONS"},
    {"d1_freebayes_lowqual", "HET_HOMVAR_RATIO"},
};

bool allowed(const std::string& callSet, const std::string& column) {
    for (const Allowed& a : kAllowed)
        if (callSet == a.callSet && column == a.column) return true;
    return false;
}

// Every column both tables have, row by row keyed by the first column
// (SAMPLE_ALIAS, or the only row of the summary); differences as text.
// Allowed columns must differ as their cause says: the singletons by one,
// the het to hom-var ratio lower in picard's table.
std::string compare(const Rows& ours, const Rows& theirs, bool keyed, const std::string& callSet) {
    std::string diff;
    if (ours.empty() || theirs.empty()) return "empty table";
    std::map<std::string, size_t> theirCol;
    for (size_t i = 0; i < theirs[0].size(); i++) theirCol[theirs[0][i]] = i;
    std::map<std::string, size_t> theirRow;
    for (size_t r = 1; r < theirs.size(); r++) theirRow[keyed ? theirs[r][0] : ""] = r;
    if (ours.size() != theirs.size()) diff += "row counts differ\n";
    for (size_t r = 1; r < ours.size(); r++) {
        const std::string key = keyed ? ours[r][0] : "";
        if (!theirRow.count(key)) {
            diff += "no picard row " + key + "\n";
            continue;
        }
        const std::vector<std::string>& t = theirs[theirRow[key]];
        for (size_t c = 0; c < ours[0].size(); c++) {
            const std::string& col = ours[0][c];
            if (!theirCol.count(col)) {
                diff += "picard lacks " + col + "\n";
                continue;
            }
            const std::string& mine = ours[r][c];
            const std::string& peer = t[theirCol[col]];
            if (allowed(callSet, col)) {
                const double a = atof(mine.c_str()), b = atof(peer.c_str());
                if (col == "NUM_SINGLETONS" ? b != a + 1 : !(b < a))
                    diff += key + " " + col + " (listed): ours " + mine + " picard " + peer + "\n";
            } else if (!sameValue(col, mine, peer)) {
                diff += key + " " + col + ": ours " + mine + " picard " + peer + "\n";
            }
        }
    }
    return diff;
}

class CollectVCMetricsPeerTest : public testing::TestWithParam<const char*> {};

} // namespace

TEST_P(CollectVCMetricsPeerTest, TablesMatchPicardColumnByColumn) {
    const PeerRuns& peer = peerRuns();
    ASSERT_EQ(peer.error, "");
    const std::string name = GetParam();
    const std::string ours = ourRuns().of(name);
    ASSERT_EQ(ourRuns().error[name], "");
    const std::string theirs = peer.dir + "/pc_" + name;
    for (const char* kind : {".variant_calling_summary_metrics", ".variant_calling_detail_metrics"}) {
        std::vector<Rows> a = tables(ours + kind), b = tables(theirs + kind);
        ASSERT_EQ(a.size(), 1u) << kind;
        ASSERT_EQ(b.size(), 1u) << kind;
        const bool detail = std::string(kind).find("detail") != std::string::npos;
        EXPECT_EQ(compare(a[0], b[0], detail, name), "") << name << kind;
        EXPECT_GE(a[0].size(), detail && name.find("ds1") == 0 ? 3u : 2u) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(CallSets, CollectVCMetricsPeerTest, testing::ValuesIn(kCallSets));

// Tables of a real call set do not depend on threads, cutting or interval
// file (first line aside).
TEST(CollectVCMetricsPeerTest, SameTablesAtAnyThreadCountAndCutting) {
    const PeerRuns& peer = peerRuns();
    ASSERT_EQ(peer.error, "");
    TempDir dir("qvcmdet");
    const std::string vcf = peer.dir + "/ds1_bcftools.vcf.gz";
    auto tablesOf = [&](const std::string& opts, const std::string& out) {
        std::string err;
        EXPECT_EQ(metricstest::driver(opts + " -r " + kRef + " --algo CollectVCMetrics -v " + vcf + " -d " + kKnown + " " +
                                          dir / out,
                                      &err, dir.path),
                  0)
            << opts << err;
        return metricstest::body(dir / out + ".variant_calling_summary_metrics") +
               metricstest::body(dir / out + ".variant_calling_detail_metrics");
    };
    const std::string base = tablesOf("-t 1", "t1");
    EXPECT_NE(base.find("DS1_TUMOR"), std::string::npos);
    EXPECT_EQ(tablesOf("-t 2", "t2"), base);
    EXPECT_EQ(tablesOf("-t 8", "t8"), base);
    EXPECT_EQ(tablesOf("-t 8 --traverse_param 10000/1000", "p1"), base);
    EXPECT_EQ(tablesOf("-t 8 --traverse_param 1000000/1000", "p2"), base);
    // Within an interval file: the same at any cutting, and the SNPs counted
    // are the biallelic SNP calls inside it.
    const std::string bed = kShared + "/DS1/confident.bed";
    const std::string inside = tablesOf("-t 1 --interval " + bed, "iv1");
    EXPECT_EQ(tablesOf("-t 8 --traverse_param 10000/1000 --interval " + bed, "iv8"), inside);
    const std::string snps = testutil::peer("bcftools view -H -m2 -M2 -v snps -T " + bed + " " + vcf + " | wc -l");
    const std::vector<Rows> t = tables(dir / "iv1.variant_calling_summary_metrics");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(metricstest::cell(t[0], 0, "TOTAL_SNPS"), std::to_string(atoi(snps.c_str())));
    EXPECT_LT(atoi(snps.c_str()), atoi(metricstest::cell(tables(dir / "t1.variant_calling_summary_metrics")[0], 0,
                                                         "TOTAL_SNPS").c_str()));
}
