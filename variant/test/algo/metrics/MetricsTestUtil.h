#ifndef TEST_ALGO_METRICS_METRICSTESTUTIL_H
#define TEST_ALGO_METRICS_METRICSTESTUTIL_H

// Shared pieces of the read-metric tests: reads with aux tags, a small
// reference and BAM made from SAM text, driver runs, picard tables.

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/dedup/PicardMarkDuplicates.h"
#include "algo/Algo.h"
#include "base/Exception.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadsTestUtil.h"

namespace metricstest {

using readstest::RecSpec;
using testutil::TempDir;

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// A read with aux tags in SAM form ("MQ:i:30", "SA:Z:x", "XN:i:1").
inline std::unique_ptr<BAMRead> read(const RecSpec& s, const std::vector<std::string>& tags = {}) {
    readstest::BamPtr b = readstest::makeRecord(s);
    for (const std::string& t : tags) {
        const std::string key = t.substr(0, 2), value = t.substr(5);
        if (t[3] == 'i') {
            int32_t v = atoi(value.c_str());
            bam1_aux_append(b.get(), key.c_str(), 'i', 4, &v);
        } else {
            bam1_aux_append(b.get(), key.c_str(), 'Z', (int)value.size() + 1, value.c_str());
        }
    }
    return std::unique_ptr<BAMRead>(new BAMRead(b.get(), nullptr, 0));
}

// ref.fa with contig "c1" (and its .fai) in dir, bases given; SAM text
// turned into in.bam with index.
inline std::string writeReference(const TempDir& dir, const std::string& bases) {
    std::string fa = ">c1\n";
    for (size_t i = 0; i < bases.size(); i += 60) fa += bases.substr(i, 60) + "\n";
    testutil::writeFile(dir / "ref.fa", fa);
    testutil::run("samtools faidx " + dir / "ref.fa");
    return dir / "ref.fa";
}

inline std::string samHeader(size_t length) {
    return "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(length) +
           "\n@RG\tID:g1\tSM:s1\tLB:l1\n";
}

// Runs the driver, its standard error into *err; the exit status.
inline int driver(const std::string& args, std::string* err = nullptr, const std::string& dir = "/tmp") {
    int status = 0;
    const std::string errFile = dir + "/driver.err";
    testutil::run(kDriver + " " + args + " > /dev/null 2> " + errFile, &status);
    if (err) *err = testutil::readFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file without its first line.
inline std::string body(const std::string& path) {
    std::string text = testutil::readFile(path);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// Rows of a tab-separated table as maps keyed by the first column, the
// header line being the first non-comment, non-empty line; later tables
// of the file are left out.
typedef std::map<std::string, std::map<std::string, std::string>> Table;
inline Table table(const std::string& path) {
    Table t;
    std::vector<std::string> header;
    for (const std::string& line : testutil::lines(testutil::readFile(path))) {
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            if (!header.empty() && !t.empty()) break;
            continue;
        }
        std::vector<std::string> cells;
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            cells.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        if (header.empty()) {
            header = cells;
            continue;
        }
        for (size_t i = 1; i < cells.size() && i < header.size(); i++) t[cells[0]][header[i]] = cells[i];
    }
    return t;
}

// Numbers equal to six decimals (picard rounds its fractions to six).
inline bool sameNumber(const std::string& a, const std::string& b) {
    if (a == b) return true;
    char* ea = nullptr;
    char* eb = nullptr;
    double x = strtod(a.c_str(), &ea), y = strtod(b.c_str(), &eb);
    if (ea == a.c_str() || eb == b.c_str()) return false;
    return std::fabs(x - y) <= 1.01e-6;
}


// Inputs of the picard comparisons, made once per build tree: D1 with
// duplicates marked by picard, and DS1's tumour and normal merged (two
// samples), both indexed. A failing tool fails the test that asked.
struct PicardInputs {
    std::string markedD1, mergedDS1;
    std::string error;
    PicardInputs() {
        const std::string dir = testutil::peerCache("metrics-inputs", [](const std::string& d) -> std::string {
            int status = 0;
            // The duplicate-marking tests' picard run, indexed here.
            const std::string marked = deduptest::picardMarkedD1();
            testutil::run("ln -s " + marked + "/p.bam " + d + "/D1.marked.bam && samtools index " + d +
                              "/D1.marked.bam",
                          &status);
            if (status) return "picard MarkDuplicates failed: " + testutil::readFile(marked + "/p.txt");
            const std::string ds1 = std::string(QUANDREL_SHARED_DATA) + "/DS1/";
            testutil::run("samtools merge -f -o " + d + "/DS1.merged.bam " + ds1 + "tumor.bam " + ds1 +
                              "normal.bam && samtools index " + d + "/DS1.merged.bam",
                          &status);
            return status ? "samtools merge failed" : "";
        }, &error);
        markedD1 = dir + "/D1.marked.bam";
        mergedDS1 = dir + "/DS1.merged.bam";
    }
};
inline const PicardInputs& picardInputs() {
    static PicardInputs inputs;
    return inputs;
}

// D1 with changed flags, made once per build tree, so that the read
// selection options of the metric stages have reads to act on: every 37th
// record fails the vendor checks, every 53rd is secondary, every 71st
// supplementary, and every 61st is stored without qualities.
inline std::string flaggedD1(std::string* error) {
    const std::string dir = testutil::peerCache("metrics-flagged-d1", [](const std::string& d) -> std::string {
        int status = 0;
        const std::string out = d + "/D1.flagged.bam";
        testutil::run("set -o pipefail; samtools view -h " + kD1 +
                          " | perl -ne 'if (/^@/) { print; next } chomp; my @f = split /\\t/; $n++;"
                          " $f[1] |= 512 if $n % 37 == 0; $f[1] |= 256 if $n % 53 == 0;"
                          " $f[1] |= 2048 if $n % 71 == 0; $f[10] = \"*\" if $n % 61 == 0;"
                          " print join(\"\\t\", @f), \"\\n\"' | samtools view -b -o " +
                          out + " - && samtools index " + out,
                      &status);
        return status ? "samtools failed making " + out : "";
    }, error);
    return dir + "/D1.flagged.bam";
}

// Every table of a metric file, each as its rows (header line first) split
// at tabs; comment lines are skipped.
typedef std::vector<std::vector<std::string>> Rows;
inline std::vector<Rows> tables(const std::string& path) {
    std::vector<Rows> out;
    bool open = false;
    for (const std::string& line : testutil::lines(testutil::readFile(path))) {
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            open = false;
            continue;
        }
        if (!open) out.emplace_back();
        open = true;
        std::vector<std::string> cells;
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            cells.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        out.back().push_back(cells);
    }
    return out;
}

// A cell of a table by row and column name; "" when absent.
inline std::string cell(const Rows& t, size_t row, const std::string& column) {
    if (t.empty() || row + 1 >= t.size()) return "";
    for (size_t i = 0; i < t[0].size(); i++)
        if (t[0][i] == column) return i < t[row + 1].size() ? t[row + 1][i] : "";
    return "";
}

// The InvalidArgument text of the stage constructed from these arguments
// (its name put first), "" when it accepts them. The context's reference and
// reads are placeholders: construction checks only that they are there.
template <class Stage>
std::string optionError(const std::string& name, std::vector<std::string> args) {
    AlgoContext ctx;
    ctx.commandLine = "driver";
    ctx.reference = reinterpret_cast<FAHandle*>(1);
    ctx.readCache = reinterpret_cast<ReadCache*>(1);
    args.insert(args.begin(), name);
    testutil::ArgVector argv(args);
    try {
        Stage stage(ctx, argv.argc(), argv.argv());
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

}  // namespace metricstest

#endif
