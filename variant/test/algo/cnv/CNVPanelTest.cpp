// Panel-of-normals creation and panel input of --algo CNV through the
// driver: twelve normals made from D1 (own subsamples and sample names),
// the panel against a numpy transcription run on the written read-count
// table, thread counts and coverage input, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/Segments.h"
#include "CnvPanelData.h"

// Apart from the file-local names of the other files of a unity batch.
namespace cnvpaneltest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = " -r " + kData + "/ref/ref.fa.gz";
const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/pon_reference.py";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A tumour from D1 (its own 70 % subsample): half the reads of targets
// c40-c89 (one copy), one and a half times those of c120-c179 (three).
std::string tumour(const std::string& normalsDir) {
    std::string error;
    const std::string dir = testutil::peerCache(
        "cnv-call-tumour-v2",
        [&](const std::string& d) {
            const std::string cmd =
                "set -e; cd " + d + "\nsamtools view -h -s 200.7 " + kData +
                "/D1/D1.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }"
                " $3 == \"chr20_10M\" && $4 >= 1539800 && $4 < 1590000 { if (++a % 2) print; next }"
                " $3 == \"chr20_10M\" && $4 >= 1619800 && $4 < 1680000 { print; if (++b % 2) { $1 = $1 \"_x\"; print }"
                " next } { print }' | samtools addreplacerg -r 'ID:T' -r 'SM:tumor' -O BAM -o tumor.bam - &&"
                " samtools index tumor.bam\n";
            int st = 0;
            std::string out = testutil::run(cmd + " 2>&1", &st);
            return st == 0 ? std::string() : out;
        },
        &error);
    EXPECT_EQ("", error);
    return dir + "/tumor.bam";
}

class CNVPanel : public ::testing::Test {
protected:
    void SetUp() override { normalsDir = cnvtest::normals(); }
    testutil::DriverRun createPon(const std::string& driverArgs, const std::string& algoArgs, const std::string& out) {
        return testutil::runDriver(kRef + driverArgs + " --algo CNV " + algoArgs + " --create_pon " + out, dir.path);
    }
    // numpy's panel from the written table, against every dataset.
    void expectNumpy(const std::string& pon, const std::string& extra) {
        int st = -1;
        std::string out = testutil::run("/usr/bin/python3 " + kReference + " check " + dir.path + "/" + pon +
                                            ".targetWeights " + dir.path + "/" + pon + " " + extra + " 2>&1",
                                        &st);
        EXPECT_EQ(0, st) << out;
        EXPECT_TRUE(has(out, "checked 18 datasets, 0 mismatches")) << out;
    }
    // numpy's tangent-normalised table of a calling run from its read-count
    // table and the panel, against the written one.
    void expectTnNumpy(const std::string& seg, const std::string& pon) {
        int st = -1;
        const std::string out = testutil::run("/usr/bin/python3 " + kReference + " tn " + dir.path + "/" + seg +
                                                  ".targetWeights " + dir.path + "/" + pon + " " + dir.path + "/" +
                                                  seg + ".tn.tsv 2>&1",
                                              &st);
        EXPECT_EQ(0, st) << out;
        EXPECT_TRUE(has(out, " 0 mismatches")) << out;
    }
    // The --dump_pon files of prefix against the datasets of the panel.
    void expectDumpMatches(const std::string& pon, const std::string& prefix) {
        testutil::writeFile(
            dir.path + "/cmp.py",
            "import sys, h5py, numpy as np\n"
            "d = sys.argv[1]; f = h5py.File(d + '/' + sys.argv[2], 'r')\n"
            "t = lambda n: np.loadtxt(d + '/' + sys.argv[3] + '.pon_' + n, ndmin=2)\n"
            "pairs = [('inverse.txt', f['log_normals_pinv/block0_values'][()]),\n"
            "         ('reduced_counts.txt', f['reduced_pon/block0_values'][()].T),\n"
            "         ('reduced_counts_inverse.txt', f['reduced_pon_pinv/block0_values'][()]),\n"
            "         ('singular.txt', f['log_normals_singular_values/block0_values'][()][:, None]),\n"
            "         ('targetVar.txt', f['target_variances/block0_values'][()][:, None]),\n"
            "         ('targetFactor.txt', f['target_factors/values'][()][:, None])]\n"
            "for n, want in pairs:\n"
            "    assert np.allclose(t(n), want, rtol=1e-5, atol=1e-12), n\n"
            "lists = [('logNormTargetList.txt', 'log_normals_targets/block0_values', 'reduced_pon/axis1'),\n"
            "         ('rawTargetList.txt', 'raw_targets/block0_values', 'raw_targets/index'),\n"
            "         ('targetList.txt', 'targets/block0_values', 'target_factors/index')]\n"
            "for n, l, i in lists:\n"
            "    v = [s.decode() for s in f[l][()]]; names = [s.decode() for s in f[i][()]]\n"
            "    want = ['\\t'.join(v[3 * k:3 * k + 3] + [names[k]]) for k in range(len(names))]\n"
            "    assert open(d + '/' + sys.argv[3] + '.pon_' + n).read().splitlines() == want, n\n"
            "print('dump matches')\n");
        int st = -1;
        std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/cmp.py " + dir.path + " " + pon + " " + prefix + " 2>&1", &st);
        EXPECT_EQ(0, st) << out;
        EXPECT_EQ("dump matches\n", out);
    }
    // Every dataset as text, without the first line that names the file.
    std::string dump(const std::string& pon) {
        return testutil::peer("cd " + dir.path + " && h5dump " + pon + " | tail -n +2");
    }
    testutil::TempDir dir;
    std::string normalsDir;
};

}  // namespace

TEST_F(CNVPanel, FromBamsAgainstNumpy) {
    const std::string targets = "--target " + normalsDir + "/t.bed";
    testutil::DriverRun r = createPon(" -t 8" + cnvtest::normalBams(normalsDir), targets, "pon.h5");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "Sample list (total 12):")) << r.err;
    EXPECT_TRUE(has(r.err, "Singular value decomposition by LAPACK from ")) << r.err;
    EXPECT_TRUE(has(r.err, "Saving panel of normals to pon.h5.\n")) << r.err;
    expectNumpy("pon.h5", "");
    const std::string eight = dump("pon.h5");
    EXPECT_TRUE(has(eight, "DATASET \"block0_values\"")) << eight;
    // Same bytes of every dataset at any thread count, and from the table.
    for (const char* t : {" -t 1", " -t 2"}) {
        r = createPon(t + cnvtest::normalBams(normalsDir), targets, "p.h5");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(eight, dump("p.h5")) << t;
    }
    r = createPon("", "--coverage pon.h5.targetWeights", "c.h5");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(eight, dump("c.h5"));

    // Without the QC pass, with debug dumps.
    r = createPon(" -t 4" + cnvtest::normalBams(normalsDir), targets + " --no_qc --debug 1", "nq.h5");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(has(r.err, "Starting QC with")) << r.err;
    expectNumpy("nq.h5", "--no_qc");
    for (const char* f : {"nq.h5_inverse.txt", "nq.h5_singular.txt", "nq.h5_targetList.txt", "nq.h5.tn.tsv",
                          "nq.h5.betaHats.txt", "nq.h5.preTangent.txt"})
        EXPECT_TRUE(testutil::exists(dir.path + "/" + f)) << f;
    r = createPon(cnvtest::normalBams(normalsDir), targets + " --debug 1", "qc.h5");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "Starting QC with 12 eigen-samples.\n")) << r.err;
    for (const char* f : {"qc.h5.QC.logNorm.txt", "qc.h5.QC.norm.txt", "qc.h5.QC.tn.tsv", "qc.h5.QC_inverse.txt"})
        EXPECT_TRUE(testutil::exists(dir.path + "/" + f)) << f;

    // A calling run would write one segment file for several samples.
    r = testutil::runDriver(
        kRef + " -i " + normalsDir + "/n01.bam -i " + normalsDir + "/n02.bam --algo CNV --pon pon.h5 out", dir.path);
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "ERROR: Only a single-sample BAM file is supported for CNV call.")) << r.err;
    // A coverage table whose targets are not the panel's.
    testutil::run("cd " + dir.path + " && head -n -1 pon.h5.targetWeights | cut -f 1-5 > fewer.tsv");
    r = testutil::runDriver(kRef + " --algo CNV --coverage fewer.tsv --pon pon.h5 out", dir.path);
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "ERROR: Target list in Coverage file does not match that in the Panel of Normals."))
        << r.err;

    // Panel input: loaded and dumped; a normal of the panel calls nothing.
    r = testutil::runDriver(kRef + " -i " + normalsDir + "/n01.bam --algo CNV --pon pon.h5 --dump_pon case", dir.path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "Target list (total 400).\n")) << r.err;
    for (const std::string& line : testutil::lines(testutil::readFile(dir.path + "/case")))
        if (line.compare(0, 6, "Sample") != 0) EXPECT_EQ("0", line.substr(line.rfind('\t') + 1)) << line;
    expectDumpMatches("pon.h5", "case");
}

TEST_F(CNVPanel, Failures) {
    const std::string targets = "--target " + normalsDir + "/t.bed";
    // A normal without reads: named, no panel.
    testutil::DriverRun r = createPon(cnvtest::normalBams(normalsDir) + " -i " + normalsDir + "/empty.bam", targets, "e.h5");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(
        has(r.err, "CNV: sample empty has no reads on the targets; a Panel of Normals cannot be built with it."))
        << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/e.h5"));

    // A table count that is no finite number.
    r = createPon(cnvtest::normalBams(normalsDir), targets, "ok.h5");
    ASSERT_EQ(0, r.status) << r.err;
    testutil::run("cd " + dir.path + " && sed '10s/[0-9]*$/nan/' ok.h5.targetWeights > nan.tsv");
    r = createPon("", "--coverage nan.tsv", "n.h5");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "CNV: sample n12 has a count of nan at target c6; a Panel of Normals cannot be built")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/n.h5"));

    // Four targets left after the low-median filter.
    std::string table = "contig\tstart\tstop\tname\tA\tB\tC\n";
    for (int t = 0; t < 5; ++t)
        table += "chr20_10M\t" + std::to_string(1000 * t) + "\t" + std::to_string(1000 * t + 100) + "\tt" +
                 std::to_string(t) + "\t" + std::to_string(10 + 10 * t) + "\t" + std::to_string(11 + 10 * t) + "\t" +
                 std::to_string(12 + 10 * t) + "\n";
    testutil::writeFile(dir.path + "/five.tsv", table);
    r = createPon("", "--coverage five.tsv", "f.h5");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "Only 4 target probes left after filtering.\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Not enough target probes left to create Panel of Normals. Exiting...")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/f.h5"));

    // A panel file that cannot be created.
    r = createPon(cnvtest::normalBams(normalsDir), targets, "nodir/x.h5");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "CNV: Failed to open file nodir/x.h5")) << r.err;

    // A disk that fills while the panel is written: the read-count table
    // fits, the panel does not and is removed.
    const std::string small = dir.path + "/small";
    testutil::run("mkdir -p " + small);
    int st = 0;
    testutil::run("mount -t tmpfs -o size=160k tmpfs " + small, &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    r = createPon(cnvtest::normalBams(normalsDir), targets, "small/pon.h5");
    const std::string left = testutil::run("ls " + small);
    testutil::run("umount " + small);
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "small/pon.h5")) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    EXPECT_EQ("pon.h5.targetWeights\n", left);
}

namespace {

// Per target name, the call of the segment line covering it.
std::map<std::string, std::string> callsByTarget(const std::string& segFile, const std::string& tnFile) {
    std::map<std::string, std::string> calls;
    std::vector<std::vector<std::string>> segs;
    for (const std::string& line : testutil::lines(testutil::readFile(segFile))) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        if (f.size() == 7 && f[0] != "Sample") segs.push_back(f);
    }
    for (const std::string& line : testutil::lines(testutil::readFile(tnFile))) {
        std::stringstream in(line);
        std::string contig, start, end, name;
        in >> contig >> start >> end >> name;
        if (contig == "contig") continue;
        for (auto& f : segs)
            if (f[1] == contig && std::stol(start) >= std::stol(f[2]) && std::stol(end) <= std::stol(f[3])) calls[name] = f[6];
    }
    return calls;
}

// Per target name, the calls of a cnvkit .call.cns file: "-" below 2
// copies, "+" above, "0" at 2.
std::map<std::string, std::string> cnvkitCallsIn(const std::string& callCns) {
    std::map<std::string, std::string> calls;
    for (const std::string& line : testutil::lines(testutil::readFile(callCns))) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        if (f.size() < 6 || f[0] == "chromosome") continue;
        const int cn = std::stoi(f[5]);
        std::stringstream names(f[3]);
        while (std::getline(names, x, ',')) calls[x] = cn < 2 ? "-" : cn > 2 ? "+" : "0";
    }
    EXPECT_FALSE(calls.empty()) << callCns;
    return calls;
}

// Per target name, cnvkit's call for the tumour against the same normals and
// targets (amplicon mode, haar segments): "-" below 2 copies, "+" above.
std::map<std::string, std::string> cnvkitCalls(const std::string& normalsDir, const std::string& bam) {
    std::string error;
    const std::string dir = testutil::peerCache(
        "cnv-call-cnvkit-v1",
        [&](const std::string& d) {
            std::string normals;
            for (int i = 1; i <= 12; ++i) {
                char n[16];
                snprintf(n, sizeof n, "/n%02d.bam", i);
                normals += " " + normalsDir + n;
            }
            const std::string cmd = "set -e; cd " + d + "\nzcat " + kData + "/ref/ref.fa.gz > ref.fa\nsamtools faidx ref.fa\n" +
                                    "CNVKIT=$(command -v cnvkit.py || echo /usr/lib/debian-med/bin/cnvkit.py)\n"
                                    "OMP_NUM_THREADS=1 \"$CNVKIT\" batch " + bam + " --normal" + normals + " --targets " +
                                    normalsDir + "/t.bed --fasta ref.fa -m amplicon --segment-method haar -d out\nrm ref.fa\n";
            int st = 0;
            std::string out = testutil::run(cmd + " 2>&1", &st);
            return st == 0 ? std::string() : out;
        },
        &error);
    EXPECT_EQ("", error);
    return cnvkitCallsIn(dir + "/out/tumor.call.cns");
}

}  // namespace

// A tumour with planted one- and three-copy stretches called against the
// twelve-normal panel, end to end: the calls against the truth, the
// tangent-normalised table against numpy, the files read back, and the same
// bytes at any thread count, traversal step and from the run's own table.
TEST_F(CNVPanel, CallsTumourAgainstPanel) {
    testutil::DriverRun r = createPon(" -t 8" + cnvtest::normalBams(normalsDir), "--target " + normalsDir + "/t.bed", "pon.h5");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string bam = tumour(normalsDir);
    r = testutil::runDriver(kRef + " -t 8 -i " + bam + " --algo CNV --pon pon.h5 case.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("case.seg\ncase.seg.targetWeights\ncase.seg.tn.tsv\npon.h5\npon.h5.targetWeights\n",
              testutil::run("cd " + dir.path + " && ls | grep -v '^stderr.txt$'"));

    const std::map<std::string, std::string> calls = callsByTarget(dir.path + "/case.seg", dir.path + "/case.seg.tn.tsv");
    int loss = 0, lossN = 0, gain = 0, gainN = 0, neutral = 0, neutralN = 0;
    for (const auto& kv : calls) {
        const std::string& n = kv.first;
        const int i = n[0] == 'c' ? std::stoi(n.substr(1)) : -1;
        if (i >= 40 && i < 90) {
            ++lossN;
            loss += kv.second == "-";
        } else if (i >= 120 && i < 180) {
            ++gainN;
            gain += kv.second == "+";
        } else {
            ++neutralN;
            neutral += kv.second == "0";
        }
    }
    printf("calls against the truth: loss %d/%d, gain %d/%d, neutral %d/%d\n", loss, lossN, gain, gainN, neutral,
           neutralN);
    // Against cnvkit on the same inputs: agreement with the truth and with
    // each other over the targets both call.
    const std::map<std::string, std::string> peer = cnvkitCalls(normalsDir, bam);
    auto truth = [](const std::string& n) {
        const int i = n[0] == 'c' ? std::stoi(n.substr(1)) : -1;
        return i >= 40 && i < 90 ? "-" : i >= 120 && i < 180 ? "+" : "0";
    };
    int both = 0, oursRight = 0, peerRight = 0, agree = 0;
    for (const auto& kv : calls) {
        auto it = peer.find(kv.first);
        if (it == peer.end()) continue;
        ++both;
        oursRight += kv.second == truth(kv.first);
        peerRight += it->second == truth(kv.first);
        agree += kv.second == it->second;
    }
    printf("over %d targets: ours with the truth %.1f %%, cnvkit with the truth %.1f %%, ours with cnvkit %.1f %%\n",
           both, 100.0 * oursRight / both, 100.0 * peerRight / both, 100.0 * agree / both);
    ASSERT_GT(both, 250);
    EXPECT_GE(100.0 * oursRight / both, 100.0 * peerRight / both - 2);
    ASSERT_GT(lossN, 40);
    ASSERT_GT(gainN, 40);
    EXPECT_GE(loss, lossN * 9 / 10);
    EXPECT_GE(gain, gainN * 9 / 10);
    EXPECT_GE(neutral * 100, neutralN * 98);

    expectTnNumpy("case.seg", "pon.h5");

    // Read back: the table with one-based starts, the segments through the
    // reader against its targets; each mean is 2 to the mean of the
    // smoothed values of its targets.
    cnv::TargetWeightTable tn = cnv::readTargetWeights((dir.path + "/case.seg.tn.tsv").c_str(), true);
    ASSERT_EQ(1, tn.matrix->nCols);
    const std::vector<double> values = tn.matrix->getColumn(0);
    auto back = cnv::Segments::readResultFile("tumor", (dir.path + "/case.seg").c_str(), tn.matrix->targets, values.data());
    cnv::Segments smoothed(tn.matrix->targets, values.data());
    smoothed.prepare(true, false);
    ASSERT_GE(back->segments.size(), 3u);
    EXPECT_EQ(tn.matrix->nRows, back->segments.back()->end);
    for (auto& s : back->segments) {
        double total = 0;
        for (int i = s->start; i < s->end; ++i) total += smoothed.signal[i];
        // The table's values carry six digits; the file's mean six decimals.
        EXPECT_NEAR(std::pow(2.0, total / s->numProbes), s->mean, 1e-4) << s->start;
    }

    const std::string seg = testutil::readFile(dir.path + "/case.seg");
    const std::string tnText = testutil::readFile(dir.path + "/case.seg.tn.tsv");
    const std::string counts = testutil::readFile(dir.path + "/case.seg.targetWeights");
    for (const char* opts : {" -t 1", " -t 2", " -t 8 --traverse_param 10000/1000", " -t 8 --traverse_param 1000000/1000",
                             " -t 8"}) {
        r = testutil::runDriver(kRef + opts + " -i " + bam + " --algo CNV --pon pon.h5 again.seg", dir.path);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(seg, testutil::readFile(dir.path + "/again.seg")) << opts;
        EXPECT_EQ(tnText, testutil::readFile(dir.path + "/again.seg.tn.tsv")) << opts;
        EXPECT_EQ(counts, testutil::readFile(dir.path + "/again.seg.targetWeights")) << opts;
    }
    r = testutil::runDriver(kRef + " --algo CNV --coverage case.seg.targetWeights --pon pon.h5 cov.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(seg, testutil::readFile(dir.path + "/cov.seg"));
    EXPECT_EQ(tnText, testutil::readFile(dir.path + "/cov.seg.tn.tsv"));

    // Debug level 1 adds the factor-divided counts, the two normalisation
    // tables and the processed targets in the working directory.
    r = testutil::runDriver(kRef + " -i " + bam + " --algo CNV --pon pon.h5 --debug 1 dbg.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* f : {"dbg.segfnt.txt", "dbg.seg.betaHats.txt", "dbg.seg.preTangent.txt", "processed.bed"})
        EXPECT_TRUE(testutil::exists(dir.path + "/" + f)) << f;
    EXPECT_TRUE(has(r.err, "Filtering threshold to call variant: ")) << r.err;
    EXPECT_EQ(seg, testutil::readFile(dir.path + "/dbg.seg"));
}

// The simulated set's twelve normals and tumour (art_illumina reads of the
// truth haplotypes): the panel against numpy with and without QC, and the
// tumour's calls against its planted stretches beside cnvkit's.
TEST_F(CNVPanel, SimulatedSetPanelAndCalls) {
    const std::string pair = cnvtest::allelicPair();
    // cnvkit's calls are made beside ours (an early return waits for them).
    std::future<std::string> peerDir = std::async(std::launch::async, [&pair] { return cnvtest::allelicCnvkit(pair); });
    testutil::DriverRun r = createPon(" -t 8" + cnvtest::normalBams(pair), "--target " + pair + "/t.bed", "pon.h5");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "Sample list (total 12):")) << r.err;
    expectNumpy("pon.h5", "");
    r = createPon("", "--coverage pon.h5.targetWeights --no_qc", "nq.h5");
    ASSERT_EQ(0, r.status) << r.err;
    expectNumpy("nq.h5", "--no_qc");
    r = testutil::runDriver(kRef + " -i " + pair + "/n01.bam --algo CNV --pon pon.h5 --dump_pon n01", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    expectDumpMatches("pon.h5", "n01");

    r = testutil::runDriver(kRef + " -t 8 -i " + pair + "/tumor.bam --algo CNV --pon pon.h5 case.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    expectTnNumpy("case.seg", "pon.h5");

    // The truth per target from its place: one copy, three copies, else two
    // (the copy-neutral LOH stretch on ecoli_MG1655 included).
    std::map<std::string, std::string> truth;
    for (const std::string& line : testutil::lines(testutil::readFile(pair + "/t.bed"))) {
        std::stringstream in(line);
        std::string contig, name;
        long start = 0, end = 0;
        in >> contig >> start >> end >> name;
        const bool chr20 = contig == "chr20_10M";
        truth[name] = chr20 && start >= 1540000 && end <= 1580000   ? "-"
                      : chr20 && start >= 1610000 && end <= 1650000 ? "+"
                                                                    : "0";
    }
    const std::map<std::string, std::string> calls = callsByTarget(dir.path + "/case.seg", dir.path + "/case.seg.tn.tsv");
    const std::map<std::string, std::string> peer =
        cnvkitCallsIn(peerDir.get() + "/out/tumor.call.cns");
    std::map<std::string, int> right, total;
    int both = 0, oursRight = 0, peerRight = 0, agree = 0;
    for (const auto& kv : calls) {
        ASSERT_TRUE(truth.count(kv.first)) << kv.first;
        const std::string& want = truth[kv.first];
        ++total[want];
        right[want] += kv.second == want;
        auto it = peer.find(kv.first);
        if (it == peer.end()) continue;
        ++both;
        oursRight += kv.second == want;
        peerRight += it->second == want;
        agree += kv.second == it->second;
    }
    printf("calls against the truth: loss %d/%d, gain %d/%d, neutral %d/%d\n", right["-"], total["-"], right["+"],
           total["+"], right["0"], total["0"]);
    printf("over %d targets: ours with the truth %.1f %%, cnvkit with the truth %.1f %%, ours with cnvkit %.1f %%\n",
           both, 100.0 * oursRight / both, 100.0 * peerRight / both, 100.0 * agree / both);
    ASSERT_GT(total["-"], 20);
    ASSERT_GT(total["+"], 20);
    ASSERT_GT(both, 200);
    EXPECT_GE(right["-"] * 10, total["-"] * 9);
    EXPECT_GE(right["+"] * 10, total["+"] * 9);
    EXPECT_GE(right["0"] * 100, total["0"] * 98);
    EXPECT_GE(100.0 * oursRight / both, 100.0 * peerRight / both - 2);
}

TEST_F(CNVPanel, CallingFailures) {
    testutil::DriverRun r = createPon(cnvtest::normalBams(normalsDir), "--target " + normalsDir + "/t.bed", "pon.h5");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string bam = tumour(normalsDir);
    auto call = [&](const std::string& input, const std::string& pon, const std::string& out) {
        return testutil::runDriver(kRef + " -i " + input + " --algo CNV --pon " + pon + " " + out, dir.path);
    };
    // A panel made on another reference: its contig is named, nothing written.
    testutil::run("cd " + dir.path + " && sed 's/^ecoli_MG1655/chrOther/' pon.h5.targetWeights > other.tsv");
    r = createPon("", "--coverage other.tsv", "other.h5");
    ASSERT_EQ(0, r.status) << r.err;
    r = call(bam, "other.h5", "o.seg");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "CNV: other.h5 has targets on contig chrOther, which the reference lacks.")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/o.seg"));
    // A damaged panel.
    testutil::run("cd " + dir.path + " && head -c 20000 pon.h5 > bad.h5");
    r = call(bam, "bad.h5", "b.seg");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "bad.h5")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/b.seg"));
    // Damaged past the targets, found by the load that runs beside the traversal.
    testutil::run("cd " + dir.path + " && cp pon.h5 rest.h5 && /usr/bin/python3 -c \"import h5py; "
                  "f = h5py.File('rest.h5', 'r+'); del f['reduced_pon_pinv']; f.close()\"");
    r = call(bam, "rest.h5", "r.seg");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "Failed to load inverse of reduced target count matrix")) << r.err;
    for (const char* f : {"/r.seg", "/r.seg.tn.tsv", "/r.seg.targetWeights"})
        EXPECT_FALSE(testutil::exists(dir.path + f)) << f;
    // A truncated case BAM (with the index of the whole one).
    testutil::run("cd " + dir.path + " && head -c 300000 " + bam + " > cut.bam && cp " + bam + ".bai cut.bam.bai");
    r = call(dir.path + "/cut.bam", "pon.h5", "t.seg");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "cut.bam")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/t.seg"));
    // An output in a missing directory.
    r = call(bam, "pon.h5", "nodir/c.seg");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.err, "nodir/c.seg")) << r.err;
}

}  // namespace cnvpaneltest
