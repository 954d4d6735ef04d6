// --algo TNcnv end to end on a simulated tumour-normal pair with planted
// one-copy, three-copy and copy-neutral LOH stretches (make_allelic_pair.sh):
// the panel of its twelve normals, the tumour's CNV call, then the allelic
// model over the two whole regions. Each stretch's segments against the
// truth, and the minor copy number of cnvkit's clonal call beside ours.
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CnvPanelData.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tncnvtruthtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = " -r " + kData + "/ref/ref.fa.gz";

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string x;
    while (std::getline(in, x, '\t')) f.push_back(x);
    return f;
}

struct Stretch {
    const char* name;
    const char* contig;
    long start, end;
    double log2, maf;
};

const Stretch kStretches[] = {
    {"one copy", "chr20_10M", 1540000, 1580000, -1, 0},
    {"three copies", "chr20_10M", 1610000, 1650000, 0.585, 1.0 / 3},
    {"copy-neutral LOH", "ecoli_MG1655", 2030000, 2070000, 0, 0},
};

long overlap(long a, long b, long c, long d) { return std::max(0L, std::min(b, d) - std::max(a, c)); }

}  // namespace

TEST(TNcnvTruth, PlantedStretchesAndCnvkitMinorCopies) {
    const std::string pair = cnvtest::allelicPair();
    testutil::TempDir dir;
    std::string normals;
    for (int i = 1; i <= 12; ++i) {
        char n[16];
        snprintf(n, sizeof n, "/n%02d.bam", i);
        normals += " -i " + pair + n;
    }
    testutil::DriverRun r = testutil::runDriver(
        kRef + " -t 4" + normals + " --algo CNV --target " + pair + "/t.bed --create_pon pon.h5", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    r = testutil::runDriver(kRef + " -t 4 -i " + pair + "/tumor.bam --algo CNV --pon pon.h5 t.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    r = testutil::runDriver(kRef + " -t 4 -i " + pair + "/tumor.bam -i " + pair + "/normal.bam --interval " + pair +
                                "/regions.bed --algo TNcnv --tumor_sample tumor --normal_sample normal --tan_normal "
                                "t.seg.tn.tsv --cnv t.seg out",
                            dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string seg = testutil::readFile(dir.path + "/out.seg");
    printf("%s", seg.c_str());

    struct Row {
        std::string contig;
        long start, end;
        double crMode, mafMode;
    };
    std::vector<Row> rows;
    for (const std::string& line : testutil::lines(seg)) {
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(30u, f.size()) << line;
        if (f[0] == "Sample") continue;
        EXPECT_EQ("tumor", f[0]);
        rows.push_back({f[1], std::stol(f[2]), std::stol(f[3]), std::stod(f[6]), std::stod(f[18])});
    }
    ASSERT_GE(rows.size(), 5u);

    // A segment mostly inside a stretch carries its truth; one outside every
    // stretch the neutral truth; one that only touches a stretch is listed.
    int covered[3] = {0, 0, 0};
    for (const Row& row : rows) {
        const Stretch* in = nullptr;
        bool touches = false;
        for (const Stretch& s : kStretches) {
            if (row.contig != s.contig) continue;
            const long o = overlap(row.start, row.end, s.start, s.end);
            if (2 * o > row.end - row.start) in = &s;
            touches = touches || o > 0;
        }
        char where[128];
        snprintf(where, sizeof where, "%s:%ld-%ld", row.contig.c_str(), row.start, row.end);
        if (in) {
            ++covered[in - kStretches];
            EXPECT_NEAR(in->maf, row.mafMode, 0.05) << in->name << " " << where;
            EXPECT_NEAR(in->log2, row.crMode, 0.2) << in->name << " " << where;
        } else if (!touches) {
            EXPECT_NEAR(0.5, row.mafMode, 0.05) << where;
            EXPECT_NEAR(0, row.crMode, 0.2) << where;
        } else {
            printf("boundary segment %s: log2 %.3f, MAF %.3f\n", where, row.crMode, row.mafMode);
        }
    }
    for (int k = 0; k < 3; ++k) EXPECT_GE(covered[k], 1) << kStretches[k].name;

    // Per target: cnvkit's minor copy number 0 against our MAF mode below
    // 0.1, both ways; every disagreement listed and decided by the truth.
    const std::string peer = cnvtest::allelicCnvkit(pair);
    std::map<std::string, int> minorCopies;
    for (const std::string& line : testutil::lines(testutil::readFile(peer + "/clonal.cns"))) {
        const std::vector<std::string> f = fields(line);
        if (f.size() < 11 || f[0] == "chromosome") continue;
        std::stringstream names(f[3]);
        std::string x;
        while (std::getline(names, x, ',')) minorCopies[x] = f[10].empty() ? -1 : std::stoi(f[10]);
    }
    ASSERT_GT(minorCopies.size(), 250u);
    int compared = 0, agree = 0, peerOnly = 0, oursOnly = 0, oursWrong = 0;
    for (const std::string& line : testutil::lines(testutil::readFile(pair + "/t.bed"))) {
        const std::vector<std::string> f = fields(line);
        auto it = minorCopies.find(f[3]);
        if (it == minorCopies.end() || it->second < 0) continue;
        const long mid = (std::stol(f[1]) + std::stol(f[2])) / 2;
        const Row* row = nullptr;
        for (const Row& x : rows)
            if (x.contig == f[0] && x.start <= mid && mid < x.end) row = &x;
        if (!row || std::isnan(row->mafMode)) continue;
        ++compared;
        const bool ours = row->mafMode < 0.1, theirs = it->second == 0;
        if (ours == theirs) {
            ++agree;
            continue;
        }
        bool truthLoh = false, nearEdge = false;
        for (const Stretch& s : kStretches) {
            if (f[0] != s.contig) continue;
            truthLoh = truthLoh || (s.start <= mid && mid < s.end && s.maf == 0);
            nearEdge = nearEdge || std::labs(mid - s.start) < 2500 || std::labs(mid - s.end) < 2500;
        }
        printf("differs at %s %s:%s: cnvkit cn2 %d, our MAF mode %.3f, truth %s%s\n", f[3].c_str(), f[0].c_str(),
               f[1].c_str(), it->second, row->mafMode, truthLoh ? "LOH" : "both alleles",
               nearEdge ? " (stretch edge)" : "");
        peerOnly += theirs;
        oursOnly += ours;
        if (ours != truthLoh && !nearEdge) ++oursWrong;
    }
    printf("minor copies over %d targets: %d agree, %d cnvkit-only losses, %d ours only, %d of ours wrong away from "
           "the stretch edges\n",
           compared, agree, peerOnly, oursOnly, oursWrong);
    ASSERT_GT(compared, 250);
    // Where the two differ, the truth sides with us except within a couple
    // of targets of a stretch's edge.
    EXPECT_EQ(0, oursWrong);
    EXPECT_GE(agree * 10, compared * 8);
}

}  // namespace tncnvtruthtest
