#ifndef BENCH_UMI_FIXTURE_H
#define BENCH_UMI_FIXTURE_H

// The deep fixture of the UMI benches (families of copies of templates at
// 2,000x) and the scalar likelihood loop they measure the models against.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiModel.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace umibench {

using UMI_MODEL::bq_t;

inline double cpuNow() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

constexpr int kRefLen = 20000, kReadLen = 150, kDepth = 2000;

struct Family {
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
};

// Families of 1-8 copies of 150-base templates over a 20 kb stretch at
// 2,000x: sequencing errors, and now and then a copy with a deletion or an
// insertion, or a soft-clipped end.
inline std::vector<Family> makeFixture(std::string* sam) {
    std::mt19937 rng(15);
    std::string ref(kRefLen, 'A');
    for (char& c : ref) c = "ACGT"[rng() & 3];
    if (sam) *sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrB\tLN:" + std::to_string(kRefLen) + "\n";
    std::vector<Family> fams;
    long bases = 0, n = 0;
    std::vector<uint8_t> qual(kReadLen + 8);
    while (bases < (long)kDepth * kRefLen) {
        const int pos = (int)(rng() % (kRefLen - kReadLen - 10));
        const int copies = 1 + (int)(rng() % 8);
        fams.emplace_back();
        Family& f = fams.back();
        for (int k = 0; k < copies; ++k) {
            std::string seq = ref.substr((size_t)pos, kReadLen), cigar;
            std::vector<uint32_t> cig;
            const int kind = (int)(rng() % 20);
            if (kind == 0) {  // a 2-base deletion
                seq = ref.substr((size_t)pos, 70) + ref.substr((size_t)pos + 72, kReadLen - 70);
                cig = {70u << 4 | BAM_CMATCH, 2u << 4 | BAM_CDEL, (uint32_t)(kReadLen - 70) << 4 | BAM_CMATCH};
            } else if (kind == 1) {  // a 1-base insertion
                seq = ref.substr((size_t)pos, 80) + "G" + ref.substr((size_t)pos + 80, kReadLen - 81);
                cig = {80u << 4 | BAM_CMATCH, 1u << 4 | BAM_CINS, (uint32_t)(kReadLen - 81) << 4 | BAM_CMATCH};
            } else if (kind == 2) {  // a clipped start
                cig = {5u << 4 | BAM_CSOFT_CLIP, (uint32_t)(kReadLen - 5) << 4 | BAM_CMATCH};
            } else {
                cig = {(uint32_t)kReadLen << 4 | BAM_CMATCH};
            }
            for (size_t i = 0; i < seq.size(); ++i) {
                qual[i] = (uint8_t)(rng() % 5 == 0 ? 12 : 37);
                if (rng() % 200 == 0) seq[i] = "ACGT"[rng() & 3];
            }
            const int rpos = kind == 2 ? pos + 5 : pos;
            const std::string name = "t" + std::to_string(fams.size()) + "c" + std::to_string(k);
            bam1_t* b = bam1_init();
            const int end = rpos + cigar_ref_len((int)cig.size(), cig.data());
            bam1_build(b, name.c_str(), (int)name.size(), 0, 0, rpos, end, 60, (int)cig.size(), cig.data(), -1, -1, 0,
                       (int)seq.size(), seq.c_str(), qual.data(), 0, nullptr);
            f.owned.emplace_back(new BAMRead(b, nullptr, 0));
            f.reads.push_back(f.owned.back().get());
            f.owned.back()->getBases();
            if (sam) {
                std::string q(seq.size(), ' ');
                for (size_t i = 0; i < seq.size(); ++i) q[i] = (char)(qual[i] + 33);
                *sam += name + "\t0\tchrB\t" + std::to_string(rpos + 1) + "\t60\t" +
                        cigar_array_to_string((int)cig.size(), cig.data()) + "\t*\t0\t0\t" + seq + "\t" + q + "\n";
            }
            bam1_destroy(b);
            bases += (long)seq.size();
            ++n;
        }
    }
    fprintf(stderr, "# fixture: %ld reads in %zu families over %d bases (%.0fx)\n", n, fams.size(), kRefLen,
            (double)bases / kRefLen);
    return fams;
}

template <class Model>
__attribute__((optimize("no-tree-vectorize"))) inline void scalarRows(const Model& m,
                                                               const std::vector<std::vector<bq_t>>& cols,
                                                               double* lik) {
    for (size_t c = 0; c < cols.size(); ++c)
        for (const bq_t& o : cols[c]) {
            const double* v = m.lookup(o.value, o.qual);
            for (int i = 0; i < 4; ++i) lik[c * 4 + i] *= v[i];
        }
}

// "write DIR" as the arguments: writes the fixture as DIR/fam.sam and
// returns true with the exit status in status.
inline bool writeFixtureIfAsked(int argc, char** argv, int& status) {
    if (argc != 3 || std::string(argv[1]) != "write") return false;
    std::string sam;
    makeFixture(&sam);
    FILE* f = fopen((std::string(argv[2]) + "/fam.sam").c_str(), "w");
    status = !f || fwrite(sam.data(), 1, sam.size(), f) != sam.size() || fclose(f) ? 1 : 0;
    return true;
}

// Likelihood rows of deep columns (4096 of 16 observations): the model's
// vector products into rows (4096 x 4 doubles) against the scalar loop over
// the same lookups, CPU seconds best of 5. False when the rows differ.
template <class Model>
inline bool timeRows(const Model& bm, double* rows, double& ours, double& plain) {
    std::mt19937 rng(3);
    std::vector<std::vector<bq_t>> cols(4096);
    for (auto& c : cols)
        for (int k = 0; k < 16; ++k) c.push_back(bq_t{(uint8_t)(rng() & 3), (uint8_t)(10 + rng() % 30)});
    std::vector<double> b(cols.size() * 4);
    ours = plain = 1e9;
    for (int r = 0; r < 5; ++r) {
        std::fill(rows, rows + cols.size() * 4, 1.0);
        double t0 = cpuNow();
        for (int rep = 0; rep < 50; ++rep)
            for (size_t c = 0; c < cols.size(); ++c) bm.applyObs(cols[c], rows + c * 4);
        ours = std::min(ours, cpuNow() - t0);
        std::fill(b.begin(), b.end(), 1.0);
        t0 = cpuNow();
        for (int rep = 0; rep < 50; ++rep) scalarRows(bm, cols, b.data());
        plain = std::min(plain, cpuNow() - t0);
    }
    for (size_t i = 0; i < b.size(); ++i)
        if (rows[i] != b[i] && std::abs(rows[i] - b[i]) > 1e-9 * std::abs(b[i])) {
            fprintf(stderr, "rows differ at %zu\n", i);
            return false;
        }
    return true;
}

} // namespace umibench

#endif
