#ifndef QUANDREL_TEST_ALGO_ONCO_TNHAPLOTYPER2FIXTURE_H
#define QUANDREL_TEST_ALGO_ONCO_TNHAPLOTYPER2FIXTURE_H

// Small tumour/normal inputs for TNhaplotyper2 runs: a random reference of
// its own, reads written as SAM and turned into an indexed BAM by samtools,
// and the activity lines that dbgloc='*#1' makes the engine print.

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace tnh2test {

// One locus's activity lines: the tumour summary and the verdict.
struct LocusLines {
    int altCount = -1, refCount = -1, qualSum = -1;
    double lod = 0;  // log10, as the engine compares it
    int normalAltCount = -1, normalQualSum = -1;
    bool active = false;
    std::string reason;  // of "is not active due to ..."
};

inline std::map<int, LocusLines> activityLines(const std::string& err) {
    std::map<int, LocusLines> m;
    static const std::regex tumor("^At locus (\\d+) tumorAltCount=(\\d+) tumorRefCount=(-?\\d+) "
                                  "tumorQualSum=(\\d+) tumorLOD=(\\S+)$");
    static const std::regex normal("^At locus (\\d+) normalAltCount=(\\d+) normalQualSum=(\\d+)$");
    static const std::regex verdict("^Locus (\\d+) is (active|not active due to (\\S+?)(?:[ (].*)?)$");
    std::smatch g;
    for (const std::string& l : testutil::lines(err)) {
        if (std::regex_match(l, g, tumor)) {
            LocusLines& x = m[std::stoi(g[1])];
            x.altCount = std::stoi(g[2]);
            x.refCount = std::stoi(g[3]);
            x.qualSum = std::stoi(g[4]);
            x.lod = std::stod(g[5]) / 2.302585092994046;
        } else if (std::regex_match(l, g, normal)) {
            LocusLines& x = m[std::stoi(g[1])];
            x.normalAltCount = std::stoi(g[2]);
            x.normalQualSum = std::stoi(g[3]);
        } else if (std::regex_match(l, g, verdict)) {
            LocusLines& x = m[std::stoi(g[1])];
            x.active = g[2] == "active";
            x.reason = g[3];
        }
    }
    return m;
}

// A reference of one contig "c1" and reads for it, in a temporary directory.
struct PairFixture {
    testutil::TempDir dir;
    std::string ref;
    std::vector<std::string> records;
    std::vector<std::string> samples{"T", "N"};

    explicit PairFixture(int length = 2000, unsigned seed = 11) {
        std::mt19937 rng(seed);
        for (int i = 0; i < length; ++i) ref += "ACGT"[rng() % 4];
        std::string fa = ">c1\n";
        for (int i = 0; i < length; i += 60) fa += ref.substr(size_t(i), 60) + "\n";
        testutil::writeFile(dir / "ref.fa", fa);
        testutil::peer("samtools faidx " + dir / "ref.fa", true);
    }

    // The reference of [pos, pos + n) with the given bases replaced.
    std::string seq(int pos, int n, const std::map<int, char>& changes = {}) const {
        std::string s = ref.substr(size_t(pos), size_t(n));
        for (const auto& c : changes) s[size_t(c.first - pos)] = c.second;
        return s;
    }

    // One read (0-based pos); quals one per base; mpos -1 for no mate.
    void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
             const std::vector<int>& quals, const std::string& rg, int mpos = -1, int isize = 0) {
        std::string q;
        for (int v : quals) q += char(v + 33);
        records.push_back(name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
                          "\t" + (mpos >= 0 ? "=" : "*") + "\t" + std::to_string(mpos + 1) + "\t" +
                          std::to_string(isize) + "\t" + bases + "\t" + q + "\tRG:Z:" + rg);
    }
    // n plain reads of len bases from pos, all of quality qual.
    void addPlain(const std::string& prefix, int n, int pos, int len, int qual, const std::string& rg) {
        for (int i = 0; i < n; ++i)
            add(prefix + std::to_string(i), 0, pos, std::to_string(len) + "M", seq(pos, len),
                std::vector<int>(size_t(len), qual), rg);
    }

    // The reads as an indexed BAM; returns its path.
    std::string bam(const std::string& name = "in.bam") {
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(ref.size()) + "\n";
        for (const std::string& s : samples) sam += "@RG\tID:" + s + "\tSM:" + s + "\n";
        for (const std::string& r : records) sam += r + "\n";
        testutil::writeFile(dir / (name + ".sam"), sam);
        testutil::peer("samtools sort -o " + dir / name + " " + dir / (name + ".sam") + " 2>&1", true);
        testutil::peer("samtools index " + dir / name, true);
        return dir / name;
    }

    // The driver in the fixture's directory with env before it: exit status
    // and standard error.
    testutil::DriverRun run(const std::string& args, const std::string& env = "dbgloc='*#1'") const {
        int st = 0;
        testutil::run("cd " + dir.path + " && " + env + " " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver -r " +
                          dir / "ref.fa" + " " + args + " > /dev/null 2> " + dir / "err.txt",
                      &st);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testutil::readFile(dir / "err.txt")};
    }

    // The callable count of a statistics file.
    long callable(const std::string& stats) const {
        const std::vector<std::string> l = testutil::lines(testutil::readFile(dir / stats));
        return l.size() == 2 && l[1].rfind("callable\t", 0) == 0 ? std::stol(l[1].substr(9)) : -1;
    }
};

}  // namespace tnh2test

#endif
