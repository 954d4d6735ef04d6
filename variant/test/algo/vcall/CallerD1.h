#ifndef TEST_ALGO_VCALL_CALLERD1_H
#define TEST_ALGO_VCALL_CALLERD1_H

// The germline callers on the shared D1 data: a suite that runs the driver
// in a directory of its own, a call set scored against the truth by the
// shared vcfcompare.py, and the peer callers' call sets (bcftools mpileup |
// call -mv, freebayes) made once per build.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PeerCalls.h"
#include "TestUtil.h"

namespace d1scoring {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kBed = kData + "/D1/confident.bed";

// A VCF's header and records without the command-line header lines.
inline std::string vcfBody(const std::string& path) {
    std::string out;
    for (const std::string& l : testutil::lines(testutil::peer("bgzip -dc " + testutil::shellQuote(path))))
        if (l.compare(0, 22, "##QuandrelCommandLine.") != 0) out += l + "\n";
    return out;
}

// A suite whose tests run the driver in one temporary directory, named
// after Derived::kDirName.
template <class Derived>
class DriverSuite : public testing::Test {
protected:
    static inline testutil::TempDir* dir = nullptr;

    static void SetUpTestSuite() { dir = new testutil::TempDir(Derived::kDirName); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static int driver(const std::string& args, std::string* err = nullptr) {
        const testutil::DriverRun r = testutil::runDriver(args, dir->path);
        if (err) *err = r.err;
        return r.status;
    }
    // A call of D1 with `stage` that several test processes compare, made
    // once per driver build and copied into dir; the output path.
    static std::string cachedCall(const std::string& stage, const std::string& name, const std::string& stageArgs,
                                  const std::string& driverArgs) {
        const testutil::DriverRun r = testutil::cachedDriverRun(
            std::string(Derived::kDirName) + "-" + name,
            driverArgs + " -r " + kRef + " -i " + kD1 + " --algo " + stage + " " + stageArgs + " " + name, dir->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir->file(name);
    }
    // Calls D1 with `stage` into name (and name.bam with bamOut); the output
    // path.
    static std::string callStage(const std::string& stage, const std::string& name, const std::string& stageArgs,
                                 const std::string& driverArgs, bool bamOut) {
        const std::string out = dir->file(name);
        std::string err;
        const std::string bam = bamOut ? " --bam_output " + out + ".bam" : "";
        EXPECT_EQ(driver(driverArgs + " -r " + kRef + " -i " + kD1 + " --algo " + stage + " " + stageArgs + bam + " " +
                             out,
                         &err),
                  0)
            << err;
        return out;
    }
    // A run of `stage` over the confident regions whose haplotype BAM lands
    // on a 64 kB tmpfs: it fails naming the BAM, and neither the BAM nor
    // the VCF out is left.
    static void haplotypeBamOnAFullDisk(const std::string& stage, const std::string& out) {
        const std::string small = dir->file("small");
        testutil::run("mkdir -p " + small);
        int st = 0;
        testutil::run("mount -t tmpfs -o size=64k tmpfs " + small, &st);
        ASSERT_EQ(st, 0) << "a small tmpfs is needed for this test";
        const std::string full = small + "/h.bam";
        std::string err;
        const int status = driver("-t 4 -r " + kRef + " -i " + kD1 + " --interval " + kBed + " --algo " + stage +
                                      " --bam_output " + full + " " + out,
                                  &err);
        const std::string left = testutil::run("ls " + small);
        testutil::run("umount " + small);
        EXPECT_NE(status, 0) << err;
        EXPECT_NE(err.find(full), std::string::npos) << err;
        EXPECT_EQ(left, "") << left;
        EXPECT_FALSE(testutil::exists(out));
        EXPECT_FALSE(testutil::exists(out + ".tbi"));
    }
};

// The table columns: name type truth TP FP FN precision recall F1 GT.
struct Row {
    double precision = -1, recall = -1, f1 = -1, gt = -1;
};
struct Score {
    Row snp, indel, all;
    std::string table;
};

inline Score score(const std::string& vcf, const std::string& name) {
    Score s;
    s.table = testutil::peer("python3 " + kData + "/vcfcompare.py --truth " + kData + "/D1/truth.vcf.gz --bed " +
                             kBed + " --ref " + kRef + " --name " + name + " --query " + testutil::shellQuote(vcf));
    for (const std::string& l : testutil::lines(s.table)) {
        std::istringstream f(l);
        std::string n, type, gt;
        double v[7];
        if (!(f >> n >> type >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6])) continue;
        Row r;
        r.precision = v[4];
        r.recall = v[5];
        r.f1 = v[6];
        if (f >> gt) r.gt = gt == "NA" || gt == "." ? -1 : std::stod(gt);
        if (type == "SNP") s.snp = r;
        if (type == "INDEL") s.indel = r;
        if (type == "ALL") s.all = r;
    }
    return s;
}

inline const char* tableHeader() { return "name\ttype\ttruth\tTP\tFP\tFN\tprecision\trecall\tF1\tGT-concordance\n"; }

// The directory holding bcftools.vcf.gz and freebayes.vcf of D1; error
// is set when a peer failed.
inline std::string peers(std::string* error) {
    return testutil::peerCache(
        "caller-d1-peers",
        [](const std::string& d) -> std::string {
            int st = 0;
            testutil::run("bgzip -dc " + kRef + " > " + d + "/ref.fa && samtools faidx " + d + "/ref.fa", &st);
            if (st) return "cannot unpack the reference";
            // The call sets other suites read too.
            std::string error;
            const std::string bcftools = peercalls::bcftoolsD1(&error);
            if (!error.empty()) return error;
            const std::string freebayes = peercalls::freebayesD1(&error);
            if (!error.empty()) return error;
            testutil::run("cp " + bcftools + " " + d + "/bcftools.vcf.gz && bgzip -dc " + freebayes + " > " + d +
                              "/freebayes.vcf",
                          &st);
            return st ? "cannot copy the call sets" : "";
        },
        error);
}

inline std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string x;
    while (std::getline(in, x, '\t')) f.push_back(x);
    return f;
}

// A haplotype BAM as text without the @PG line of the stage's own command
// line ("quandrel-" and the stage name).
inline std::string bamBody(const std::string& path, const std::string& stage) {
    const std::string pg = "@PG\tID:quandrel-" + stage + "\t";
    std::string out;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -h --no-PG " + testutil::shellQuote(path))))
        if (l.compare(0, pg.size(), pg) != 0) out += l + "\n";
    return out;
}

// The ValidateSamFile errors a haplotype BAM may show: HAPLOTYPE records
// (flag 64 alone, mate "=") are no pair's first read and name an unpaired
// mate; a region's reads lose their mates, and a read written for two
// regions looks like two mates of one end.
inline const std::set<std::string>& hapBamMateErrors() {
    static const std::set<std::string> errors = {
        "ERROR:MATE_NOT_FOUND",
        "ERROR:MISMATCH_FLAG_MATE_NEG_STRAND",
        "ERROR:MISMATCH_MATE_ALIGNMENT_START",
        "ERROR:INVALID_FLAG_FIRST_OF_PAIR",
        "ERROR:INVALID_MATE_REF_INDEX",
        "ERROR:INVALID_UNPAIRED_MATE_REFERENCE",
        "ERROR:MATES_ARE_SAME_END",
    };
    return errors;
}

typedef std::map<std::string, std::vector<std::pair<long, long>>> Spans;  // 0-based, half-open

// The records' spans, folded where one ends where the next begins. A called
// site may lie inside an earlier site (a SNP under a deletion); a reference
// block overlapping anything, a site inside a block, or a step back is
// reported in *fault.
inline Spans covered(const std::string& vcf, std::string* fault) {
    Spans out;
    long lastStart = -1, lastBlockEnd = -1;
    std::string lastContig;
    for (const std::string& l :
         testutil::lines(testutil::peer("bcftools query -f '%CHROM\\t%POS\\t%END\\t%INFO/END\\n' " + vcf))) {
        std::istringstream f(l);
        std::string c, blockEnd;
        long p, e;
        if (!(f >> c >> p >> e >> blockEnd)) continue;
        const bool block = blockEnd != ".";
        if (c != lastContig) lastStart = lastBlockEnd = -1;
        lastContig = c;
        auto& v = out[c];
        const bool overlaps = !v.empty() && p - 1 < v.back().second;
        if (fault->empty() && (p - 1 < lastStart || (overlaps && block) || p - 1 < lastBlockEnd))
            *fault = "overlap or disorder at " + l;
        lastStart = p - 1;
        if (block) lastBlockEnd = e;
        if (!v.empty() && p - 1 <= v.back().second)
            v.back().second = std::max(v.back().second, e);
        else
            v.push_back({p - 1, e});
    }
    return out;
}

inline Spans bedSpans(const std::string& bed) {
    Spans out;
    for (const std::string& l : testutil::lines(testutil::readFile(bed))) {
        std::istringstream f(l);
        std::string c;
        long b, e;
        if (f >> c >> b >> e) out[c].push_back({b, e});
    }
    return out;
}

// A run whose output must equal the default run's: stage and driver options.
struct RunShape {
    const char* name;
    std::string stage, driver;
};

// Thread counts, the assembly queue length and shard sizes that change no
// record of an assembly caller.
inline std::vector<RunShape> sameOutputRuns() {
    return {
        {"t1", "", "-t 1"},
        {"t2", "", "-t 2"},
        {"qlen0", "--assemble_qlen 0", "-t 8"},
        {"shards10k", "", "-t 8 --traverse_param 10000/1000"},
        {"shards1m", "", "-t 8 --traverse_param 1000000/1000"},
    };
}

}  // namespace d1scoring

#endif
