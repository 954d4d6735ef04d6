#ifndef TEST_ALGO_DEDUP_UMITRAININGFIXTURE_H
#define TEST_ALGO_DEDUP_UMITRAININGFIXTURE_H

// A deep UMI-tagged BAM for the error-model training: read pairs of
// molecules over windows of ecoli_MG1655 (inside D1's region), families of
// 1-8 copies whose PCR errors are inherited along a simulated amplification
// tree, sequencing errors drawn from binned qualities, and (optionally)
// duplex molecules whose strands carry "-0"/"-1" UMIs, some with a variant on
// both strands. Every copy is kept with its truth so a test can count what
// the training should see.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadFileHeader.h"

namespace umitrain {

// A read header of one contig c1 (5,000 bases) for reads made in memory.
struct OneContigHeader {
    testutil::TempDir dir{"umitrainheader"};
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadFileHeader> header;
    OneContigHeader() {
        testutil::writeFile(dir / "h.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n");
        testutil::peer("samtools view --no-PG -b -o '" + (dir / "h.bam") + "' '" + (dir / "h.sam") + "' && echo ok");
        bam.reset(BAMHandle::create((dir / "h.bam").c_str(), nullptr, 0));
        header.reset(new ReadFileHeader({bam.get()}, nullptr, 0));
    }
};

struct Options {
    int windows = 4;
    int windowLen = 1500;
    int depth = 2500;
    double pcrRate = 2e-3;
    bool duplex = false;
    int snvs = 0;  // true substitutions per molecule
    uint32_t seed = 7;
};

struct Copy {
    std::string name;
    int pos1, pos2;  // 0-based starts of the forward and reverse read
    std::string seq1, seq2;
    std::string qual1, qual2;  // Phred values, not offset
    int strand;  // 0: read 1 forward; 1: read 1 reverse
};

struct Molecule {
    int start;  // 0-based
    std::string umi;
    std::string truth;  // the molecule's bases from start
    std::vector<Copy> copies;
};

constexpr int kReadLen = 150, kInsert = 300;
constexpr const char* kContig = "ecoli_MG1655";
constexpr int kRegionStart = 2050000;  // 0-based start of the fetched stretch

struct Fixture {
    std::string ref;  // the stretch from kRegionStart
    std::vector<Molecule> molecules;
    std::string bam;
};

inline char otherBase(char b, std::mt19937& rng) {
    static const char kBases[] = "ACGT";
    char c;
    do c = kBases[rng() % 4];
    while (c == b);
    return c;
}

// What std::uniform_real_distribution<double>(0, 1) draws from rng, bit for
// bit, without the library's logarithms per call: two 32-bit draws, the
// first the low half.
inline double canonical(std::mt19937& rng) {
    const double low = (double)rng();
    const double r = (low + (double)rng() * 4294967296.0) / 18446744073709551616.0;
    return r >= 1.0 ? std::nextafter(1.0, 0.0) : r;
}

// The driver run in dir with args (env: variable settings put before it);
// standard error kept.
inline testutil::DriverRun driver(const std::string& args, const std::string& dir, const std::string& env = "") {
    const std::string errFile = dir + "/stderr.txt";
    int st = 0;
    testutil::run("cd " + dir + " && " + env + " " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver " + args +
                      " > /dev/null 2> " + errFile,
                  &st);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testutil::readFile(errFile)};
}

// Writes dir/name (sorted, indexed BAM with D1's header).
inline Fixture make(const std::string& dir, const std::string& name, const Options& o) {
    Fixture f;
    const std::string refGz = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
    const int span = o.windows * (o.windowLen + 2000) + 1000;
    std::string fa = testutil::peer("samtools faidx '" + refGz + "' " + kContig + ":" +
                                    std::to_string(kRegionStart + 1) + "-" + std::to_string(kRegionStart + span));
    for (const std::string& l : testutil::lines(fa))
        if (!l.empty() && l[0] != '>') f.ref += l;
    std::mt19937 rng(o.seed);
    std::string sam = testutil::peer("samtools view -H '" + std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam'");
    auto qualOf = [&]() { const double u = canonical(rng); return u < 0.85 ? 37 : (u < 0.95 ? 25 : 12); };
    const double error37 = std::pow(10.0, -37 / 10.0), error25 = std::pow(10.0, -25 / 10.0),
                 error12 = std::pow(10.0, -12 / 10.0);
    int serial = 0;
    for (int w = 0; w < o.windows; ++w) {
        const int wStart = 500 + w * (o.windowLen + 2000);
        const int molecules = (int)((double)o.depth * o.windowLen / (2.0 * kReadLen * 4.5));
        for (int m = 0; m < molecules; ++m) {
            Molecule mol;
            mol.start = wStart + (int)(rng() % (uint32_t)(o.windowLen - kInsert));
            for (int i = 0; i < 8; ++i) mol.umi += "ACGT"[rng() % 4];
            std::string truth = f.ref.substr((size_t)mol.start, kInsert);
            const bool duplexMol = o.duplex && rng() % 2 == 0;
            // A variant on both strands of some duplex molecules.
            if (duplexMol && rng() % 10 == 0) {
                const size_t at = 20 + rng() % (kInsert - 40);
                truth[at] = otherBase(truth[at], rng);
            }
            for (int v = 0; v < o.snvs; ++v) {
                const size_t at = 10 + rng() % (kInsert - 20);
                truth[at] = otherBase(truth[at], rng);
            }
            mol.truth = truth;
            const int k = 1 + (int)(rng() % 8);
            // Amplification: each new copy descends from an earlier one and
            // adds its own errors, which its descendants inherit.
            std::vector<std::string> copies{truth};
            while ((int)copies.size() < k + 1) {
                std::string c = copies[rng() % copies.size()];
                for (char& b : c)
                    if (canonical(rng) < o.pcrRate) b = otherBase(b, rng);
                copies.push_back(c);
            }
            for (int c = 1; c <= k; ++c) {
                Copy cp;
                cp.name = "m" + std::to_string(serial) + "_" + std::to_string(c);
                cp.strand = duplexMol ? (int)(rng() % 2) : 0;
                cp.pos1 = mol.start;
                cp.pos2 = mol.start + kInsert - kReadLen;
                cp.seq1 = copies[(size_t)c].substr(0, kReadLen);
                cp.seq2 = copies[(size_t)c].substr(kInsert - kReadLen);
                for (std::string* s : {&cp.seq1, &cp.seq2}) {
                    std::string& q = s == &cp.seq1 ? cp.qual1 : cp.qual2;
                    for (char& b : *s) {
                        const int qv = qualOf();
                        q += (char)qv;
                        if (canonical(rng) < (qv == 37 ? error37 : qv == 25 ? error25 : error12)) b = otherBase(b, rng);
                    }
                }
                mol.copies.push_back(cp);
            }
            ++serial;
            const std::string umi = duplexMol ? mol.umi : mol.umi;
            for (const Copy& cp : mol.copies) {
                auto line = [&](int flag, int pos, int mpos, int tlen, const std::string& seq, const std::string& q,
                                const std::string& rx) {
                    std::string qs;
                    for (char c : q) qs += (char)(c + 33);
                    sam += cp.name + "\t" + std::to_string(flag) + "\t" + kContig + "\t" +
                           std::to_string(kRegionStart + pos + 1) + "\t60\t150M\t=\t" +
                           std::to_string(kRegionStart + mpos + 1) + "\t" + std::to_string(tlen) + "\t" + seq +
                           "\t" + qs + "\tRG:Z:D1.L1\tRX:Z:" + rx + "\n";
                };
                const std::string rx = o.duplex ? umi + "-" + std::to_string(cp.strand) : umi;
                if (cp.strand == 0) {
                    line(99, cp.pos1, cp.pos2, kInsert, cp.seq1, cp.qual1, rx);
                    line(147, cp.pos2, cp.pos1, -kInsert, cp.seq2, cp.qual2, rx);
                } else {
                    // The other strand: read 1 is the reverse read.
                    line(163, cp.pos1, cp.pos2, kInsert, cp.seq1, cp.qual1, rx);
                    line(83, cp.pos2, cp.pos1, -kInsert, cp.seq2, cp.qual2, rx);
                }
            }
            f.molecules.push_back(std::move(mol));
        }
    }
    // The sorted BAM of these records, made once per build tree; a copy here.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : sam) h = (h ^ c) * 1099511628211ull;
    char key[40];
    snprintf(key, sizeof key, "umitrain-%016llx", (unsigned long long)h);
    std::string error;
    const std::string made = testutil::peerCache(key, [&sam](const std::string& d) -> std::string {
        testutil::writeFile(d + "/f.sam", sam);
        int st = 0;
        const std::string out = testutil::run("cd '" + d + "' && samtools sort -o f.bam f.sam 2>&1 && samtools index f.bam 2>&1 && rm f.sam", &st);
        return st == 0 ? std::string() : "samtools failed: " + out;
    }, &error);
    EXPECT_EQ(error, "");
    f.bam = dir + "/" + name;
    // The index after its BAM, so that it is not older.
    std::filesystem::copy_file(made + "/f.bam", f.bam, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(made + "/f.bam.bai", f.bam + ".bai", std::filesystem::copy_options::overwrite_existing);
    return f;
}

}  // namespace umitrain

#endif
