// ApplyVarCal end to end on D1: VarCal's SNP and INDEL models of the
// freebayes and bcftools calls applied back to them, the output read by the
// peer tools and checked record by record against the recalibration files,
// the tranches and the sample's truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/VarCalTestUtil.h"

namespace {

using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;

const std::string& inputs() { return varcaltest::d1CallSets(); }
const std::string kD1 = varcaltest::sharedData() + "/D1";

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string piece;
    while (std::getline(in, piece, sep)) v.push_back(piece);
    if (!s.empty() && s.back() == sep) v.push_back("");
    return v;
}

// 2 when any ALT allele changes the length, else 1 (SNP, MNP), 0 without a
// variant allele: the class that picks the model.
int recordClass(const std::string& ref, const std::string& alts) {
    int c = 0;
    for (const std::string& a : split(alts, ','))
        if (!a.empty() && a != ref) c |= a.size() != ref.size() ? 2 : 1;
    return c & 2 ? 2 : c;
}

typedef std::tuple<std::string, long, long> Locus3;  // chrom, pos, END

// INFO of a recalibration record, keyed by position and END.
std::map<Locus3, std::map<std::string, std::string>> recalByLocus(const std::string& path) {
    std::map<Locus3, std::map<std::string, std::string>> out;
    for (const std::string& l : lines(peer("bgzip -dc " + path + " | grep -v '^#'"))) {
        const auto c = split(l, '\t');
        std::map<std::string, std::string> info;
        for (const std::string& kv : split(c.at(7), ';')) {
            const size_t eq = kv.find('=');
            info[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        const long end = atol(info["END"].c_str());
        info.erase("END");
        out[Locus3(c[0], atol(c[1].c_str()), end)] = info;
    }
    return out;
}

struct TrancheRow {
    double ts, minLod;
    std::string name;
    int accessible, atTruth;
};

// The tranches at or above the level, highest first.
std::vector<TrancheRow> tranchesAtLevel(const std::string& path, double level) {
    std::vector<TrancheRow> v;
    for (const std::string& l : lines(readFile(path))) {
        if (l.empty() || l[0] == '#' || l.compare(0, 22, "targetTruthSensitivity") == 0) continue;
        const auto c = split(l, ',');
        TrancheRow t{atof(c.at(0).c_str()), atof(c.at(5).c_str()), c.at(6), atoi(c.at(8).c_str()),
                     atoi(c.at(9).c_str())};
        if (t.ts >= level) v.push_back(t);
    }
    std::sort(v.begin(), v.end(), [](const TrancheRow& a, const TrancheRow& b) { return a.ts > b.ts; });
    return v;
}

std::string expectedFilter(const std::vector<TrancheRow>& t, double lod) {
    if (lod >= t.back().minLod) return "PASS";
    for (size_t i = t.size() - 1; i-- > 0;)
        if (lod >= t[i].minLod) return t[i].name;
    return t.front().name + "+";
}

// Truth sites as VarCal labels them: position and class.
std::set<std::tuple<std::string, long, int>> truthSites() {
    std::set<std::tuple<std::string, long, int>> out;
    for (const std::string& l :
         lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER\\n' " + kD1 + "/truth.vcf.gz"))) {
        const auto c = split(l, '\t');
        const int cls = recordClass(c.at(2), c.at(3));
        if (cls && c[3] != "." && (c[4] == "PASS" || c[4] == ".")) out.emplace(c[0], atol(c[1].c_str()), cls);
    }
    return out;
}

const char* const kResources[] = {"--resource ", "/truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=15 --resource ",
                                  "/known_sites.vcf.gz --resource_param known,known=true,prior=2"};

// VarCal's SNP and INDEL models of one call set, made once per process.
struct Models {
    TempDir dir{"applyd1"};
    std::string calls;
    bool ok = true;

    Models(const std::string& callSet, const std::string& snpAnnotations, const std::string& indelAnnotations)
        : calls(inputs() + "/" + callSet) {
        const std::string res = kResources[0] + kD1 + kResources[1] + kD1 + kResources[2];
        for (const auto& m : {std::make_pair(std::string("snp"), "--var_type SNP " + snpAnnotations),
                              std::make_pair(std::string("indel"), "--var_type INDEL " + indelAnnotations)}) {
            const auto r = runDriver("-t 8 -r " + inputs() + "/ref.fa --algo VarCal --vcf " + calls + " " + res +
                                         " --max_gaussians 4 --min_training_variants 10 --tranches_file " +
                                         dir / (m.first + ".tranches") + " " + m.second + " " +
                                         dir / (m.first + ".recal.vcf.gz"),
                                     dir.path);
            EXPECT_EQ(r.status, 0) << m.second << "\n" << r.err;
            ok = ok && r.status == 0;
        }
    }

    std::string models(const std::string& level = "sensitivity=99") const {
        std::string s;
        for (const char* m : {"SNP", "INDEL"}) {
            const std::string lower = m == std::string("SNP") ? "snp" : "indel";
            s += std::string(" --vqsr_model var_type=") + m + ",recal=" + dir / (lower + ".recal.vcf.gz") +
                 ",tranches_file=" + dir / (lower + ".tranches") + "," + level;
        }
        return s;
    }

    testutil::DriverRun apply(const std::string& driverOptions, const std::string& input, const std::string& out,
                              const std::string& level = "sensitivity=99") const {
        return runDriver(driverOptions + " -r " + inputs() + "/ref.fa --algo ApplyVarCal --vcf " + input + models(level) +
                             " " + out,
                         dir.path);
    }
};

const Models& freebayesModels() {
    static const Models m("fb.vcf.gz", "--annotation DP --annotation QA --annotation MQM --annotation SAP --annotation ODDS",
                          "--annotation DP --annotation QA --annotation MQM --annotation ODDS");
    return m;
}

const Models& bcftoolsModels() {
    static const Models m("bc.vcf.gz", "--annotation DP --annotation MQ --annotation VDB --annotation MQBZ",
                          "--annotation DP --annotation MQ --annotation VDB --annotation MQBZ --annotation RPBZ");
    return m;
}

// The text of a compressed VCF without the command-line header lines.
std::string withoutCommandLines(const std::string& path) {
    return peer("bgzip -dc " + path + " | grep -v '^##QuandrelCommandLine'");
}

// Every input record written in order, each with its model's values and
// filter: by the tranches at level 99, or by the cut-off 0.
void checkOutput(const Models& m, const std::string& out, bool byCutoff = false) {
    // The peer tools read the output and its index.
    const std::string viewed = peer("bcftools view -H " + out);
    const auto inText = lines(peer("bgzip -dc " + m.calls + " | grep -v '^#'"));
    const auto outText = lines(peer("bgzip -dc " + out + " | grep -v '^#'"));
    EXPECT_EQ(lines(viewed).size(), inText.size());
    ASSERT_EQ(outText.size(), inText.size());
    EXPECT_EQ(peer("tabix -l " + out), peer("tabix -l " + m.calls));
    EXPECT_EQ(lines(peer("tabix " + out + " chr20_10M:1500000-2000000")).size(),
              lines(peer("tabix " + m.calls + " chr20_10M:1500000-2000000")).size());

    const std::map<Locus3, std::map<std::string, std::string>> recal[3] = {
        {}, recalByLocus(m.dir / "snp.recal.vcf.gz"), recalByLocus(m.dir / "indel.recal.vcf.gz")};
    const std::vector<TrancheRow> tranches[3] = {
        {}, tranchesAtLevel(m.dir / "snp.tranches", 99), tranchesAtLevel(m.dir / "indel.tranches", 99)};
    ASSERT_FALSE(tranches[1].empty());
    ASSERT_FALSE(tranches[2].empty());
    const auto truth = truthSites();
    int truthCalls[3] = {0, 0, 0}, truthPass[3] = {0, 0, 0}, matched[3] = {0, 0, 0};
    const std::set<std::string> recalKeys = {"VQSLOD", "culprit", "POSITIVE_TRAIN_SITE", "NEGATIVE_TRAIN_SITE"};
    for (size_t i = 0; i < inText.size(); ++i) {
        const auto a = split(inText[i], '\t'), b = split(outText[i], '\t');
        ASSERT_EQ(a.size(), b.size()) << outText[i];
        for (size_t k = 0; k < a.size(); ++k) {
            if (k == 6 || k == 7) continue;
            ASSERT_EQ(a[k], b[k]) << "column " << k << " of " << outText[i];
        }
        const int cls = recordClass(a[3], a[4]);
        const long pos = atol(a[1].c_str()), end = pos + long(a[3].size()) - 1;
        // INFO: the input's keys, then the recalibration ones, all sorted.
        std::map<std::string, std::string> in, got;
        std::vector<std::string> order;
        for (const std::string& kv : split(a[7], ';')) {
            const size_t eq = kv.find('=');
            in[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        for (const std::string& kv : split(b[7], ';')) {
            const size_t eq = kv.find('=');
            got[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
            order.push_back(kv.substr(0, eq));
        }
        ASSERT_TRUE(std::is_sorted(order.begin(), order.end())) << outText[i];
        std::map<std::string, std::string> rest = got, recalPart;
        for (const std::string& k : recalKeys)
            if (rest.count(k)) recalPart[k] = rest[k], rest.erase(k);
        EXPECT_EQ(rest, in) << outText[i];
        ASSERT_TRUE(a[6] == "." || a[6] == "PASS") << inText[i];
        if (!cls) {
            EXPECT_EQ(b[6], a[6]) << outText[i];
            continue;
        }
        auto q = recal[cls].find(Locus3(a[0], pos, end));
        ASSERT_NE(q, recal[cls].end()) << "no recalibration record for " << inText[i];
        EXPECT_EQ(recalPart, q->second) << outText[i];
        ++matched[cls];
        const double lod = atof(got["VQSLOD"].c_str());
        const std::string want = byCutoff ? (lod < 0 ? "LOW_VQSLOD" : "PASS") : expectedFilter(tranches[cls], lod);
        EXPECT_EQ(b[6], want) << outText[i];
        if (truth.count(std::make_tuple(a[0], pos, cls))) {
            ++truthCalls[cls];
            truthPass[cls] += b[6] == "PASS";
        }
    }
    for (int cls : {1, 2}) {
        EXPECT_EQ(size_t(matched[cls]), recal[cls].size()) << cls;
        if (byCutoff) continue;
        // The kept tranche's truth sensitivity is the PASS share at truth sites.
        const TrancheRow& kept = tranches[cls].back();
        EXPECT_EQ(kept.ts, 99.0);
        EXPECT_EQ(truthCalls[cls], kept.accessible) << cls;
        EXPECT_EQ(truthPass[cls], kept.atTruth) << cls;
        EXPECT_GT(truthCalls[cls], 10) << cls;
    }

    // Header: FILTER and INFO lines sorted by ID, the stage's line last
    // before #CHROM (the call sets carry no command-line block).
    const auto h = lines(peer("bgzip -dc " + out + " | grep '^#'"));
    std::vector<std::string> filters, infos;
    for (const std::string& l : h) {
        const size_t id = l.find("<ID=");
        if (l.compare(0, 9, "##FILTER=") == 0) filters.push_back(l.substr(id + 4, l.find(',', id) - id - 4));
        if (l.compare(0, 7, "##INFO=") == 0) infos.push_back(l.substr(id + 4, l.find(',', id) - id - 4));
    }
    EXPECT_TRUE(std::is_sorted(filters.begin(), filters.end()));
    EXPECT_TRUE(std::is_sorted(infos.begin(), infos.end()));
    EXPECT_EQ(std::set<std::string>(filters.begin(), filters.end()).size(), filters.size());
    const std::vector<std::string> ids =
        byCutoff ? std::vector<std::string>{"LOW_VQSLOD", "PASS"}
                 : std::vector<std::string>{"PASS", "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP99.90to100.00",
                                            "VQSRTrancheSNP99.90to100.00+"};
    for (const std::string& id : ids) EXPECT_NE(std::find(filters.begin(), filters.end(), id), filters.end()) << id;
    for (const char* id : {"VQSLOD", "culprit", "POSITIVE_TRAIN_SITE", "NEGATIVE_TRAIN_SITE"})
        EXPECT_NE(std::find(infos.begin(), infos.end(), id), infos.end()) << id;
    ASSERT_GE(h.size(), 4u);
    EXPECT_EQ(h[h.size() - 2].compare(0, 34, "##QuandrelCommandLine.ApplyVarCal="), 0) << h[h.size() - 2];
    EXPECT_EQ(h[h.size() - 3].compare(0, 29, "##QuandrelCommandLine.VarCal="), 0) << h[h.size() - 3];
    EXPECT_EQ(h[h.size() - 4].compare(0, 29, "##QuandrelCommandLine.VarCal="), 0) << h[h.size() - 4];
    EXPECT_EQ(h[h.size() - 5].compare(0, 7, "##INFO="), 0) << h[h.size() - 5];
}

TEST(ApplyVarCalRunTest, FreebayesCallsAgainstTheirModels) {
    const Models& m = freebayesModels();
    ASSERT_TRUE(m.ok);
    TempDir work;
    const auto r = m.apply("-t 8", m.calls, work / "out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    checkOutput(m, work / "out.vcf.gz");

    // Applied again to its own output: the same file, command lines aside.
    const auto again = m.apply("-t 4", work / "out.vcf.gz", work / "again.vcf.gz");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(withoutCommandLines(work / "again.vcf.gz") == withoutCommandLines(work / "out.vcf.gz"));
}

TEST(ApplyVarCalRunTest, BcftoolsCallsAgainstTheirModels) {
    const Models& m = bcftoolsModels();
    ASSERT_TRUE(m.ok);
    TempDir work;
    const auto r = m.apply("-t 3", m.calls, work / "out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    checkOutput(m, work / "out.vcf.gz");
    const auto cut = m.apply("-t 3", m.calls, work / "cut.vcf.gz", "vqslod_cutoff=0");
    ASSERT_EQ(cut.status, 0) << cut.err;
    checkOutput(m, work / "cut.vcf.gz", true);
}

TEST(ApplyVarCalRunTest, OutputRepeatsWhateverTheThreadsAndShards) {
    const Models& m = freebayesModels();
    ASSERT_TRUE(m.ok);
    TempDir work;
    const auto base = m.apply("-t 1", m.calls, work / "base.vcf.gz");
    ASSERT_EQ(base.status, 0) << base.err;
    const std::string want = withoutCommandLines(work / "base.vcf.gz");
    int n = 0;
    for (const char* driver : {"-t 2", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 8 --traverse_param 10000/1000"}) {
        const std::string out = work / ("run" + std::to_string(n++) + ".vcf.gz");
        const auto r = m.apply(driver, m.calls, out);
        ASSERT_EQ(r.status, 0) << driver << "\n" << r.err;
        EXPECT_TRUE(withoutCommandLines(out) == want) << driver;
        EXPECT_EQ(peer("tabix " + out + " chr20_10M:1-5000000"), peer("tabix " + work / "base.vcf.gz" + " chr20_10M:1-5000000"))
            << driver;
    }
}

}  // namespace
