// The pileup genotyper's vector additions: every instruction set's form
// gives the scalar form's sums bit for bit, and the choice follows the
// processor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/LikelihoodLookup.h"
#include "algo/vcall/PhmmCpu.h"
#include "algo/vcall/PileupKernels.h"
#include "base/Exception.h"

// Apart from the file-local names of the other files of a unity batch.
namespace pileupkernelstest {

namespace {

struct PretendCpu {
    explicit PretendCpu(int features) { PhmmCpu::setFeaturesForTest(features); }
    ~PretendCpu() { PhmmCpu::setFeaturesForTest(-1); }
};

std::vector<const PileupKernels*> vectorForms() {
    std::vector<const PileupKernels*> v{&PileupKernels::sse2()};
    if (PhmmCpu::hasAVX()) v.push_back(&PileupKernels::avx());
    return v;
}

// Random reads over a 300-position step, its reference either with N and
// lower-case bases or of A, C, G, T only (the clean step's path), N read
// bases, qualities 0-45 (some under minQ, some over the cap) and reads
// without qualities; sums and depths of every form, the scalar one
// included, against a plain loop over the lookup.
TEST(PileupKernels, EveryFormGivesThePlainSumsAtEveryPloidy) {
    for (int ploidy = 1; ploidy <= 4; ++ploidy) {
        LikelihoodLookup l;
        l.init(ploidy, 17, 1);
        const int n = 300, stride = l.stride;
        for (const bool clean : {false, true}) {
            std::mt19937 rng{static_cast<unsigned>(ploidy * 2 + clean)};
            std::string ref(n, 'A');
            for (char& c : ref) c = clean ? "ACGT"[rng() % 4] : "ACGTNacgR"[rng() % 9 < 7 ? rng() % 4 : 4 + rng() % 5];
            ASSERT_EQ(PileupKernels::onlyBases(ref.data(), ref.size()), clean);
            struct Case {
                std::string bases;
                std::vector<uint8_t> quals;
                int start, len, cap;
                bool noQual;
                const double* rowVec;
            };
            std::vector<Case> reads;
            for (int k = 0; k < 200; ++k) {
                Case c;
                c.len = 1 + int(rng() % 150);
                c.start = int(rng() % unsigned(n - c.len + 1));
                c.bases.resize(size_t(c.len) + 3);
                c.quals.resize(c.bases.size());
                for (size_t j = 0; j < c.bases.size(); ++j) {
                    c.bases[j] = "ACGTN"[rng() % 20 == 0 ? 4 : rng() % 4];
                    c.quals[j] = uint8_t(rng() % 46);
                }
                c.cap = rng() % 4 ? 255 : 20 + int(rng() % 20);
                c.noQual = rng() % 10 == 0;
                c.rowVec = ploidy == 2 ? l.pair(int(rng() % 42), int(rng() % 42), c.len % 4, c.start % 4)
                                       : l.single(int(rng() % 42), c.len % 4);
                reads.push_back(c);
            }
            // Rows start 16 bytes into 32 (off 2) or on 32 (off 0).
            const auto pile = [&](const PileupKernels* k, int off, std::vector<double>& acc,
                                  std::vector<SiteCounts>& counts) {
                std::vector<double> mem(size_t(n) * size_t(stride) + 6, 0.0);
                counts.assign(size_t(n), SiteCounts{0, 0});
                double* a =
                    reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(mem.data()) + 31) & ~uintptr_t(31)) + off;
                std::vector<uint32_t> rows;
                std::vector<const double*> vecs;
                for (const Case& c : reads) {
                    // Offset 3 into the read: the run need not start at its first base.
                    if (k) {
                        const PileupKernels::Read r{a,      l.single(0, 0), counts.data(), ref.data(), c.bases.data(),
                                                    c.quals.data(), stride, c.cap, 17, c.noQual, clean};
                        k->addRun(r, size_t(c.start), 3, c.len);
                    } else {
                        for (int j = 0; j < c.len; ++j) {
                            const size_t i = size_t(c.start + j);
                            if (kBaseCode[(unsigned char)ref[i]] > 3) continue;
                            ++counts[i].depth;
                            const int b = kBaseCode[(unsigned char)c.bases[size_t(j) + 3]];
                            const int q = std::min(int(c.quals[size_t(j) + 3]), c.cap);
                            if (c.noQual || b > 3 || q < 17) continue;
                            for (int e = 0; e < stride; ++e) a[i * size_t(stride) + size_t(e)] += l.single(q, b)[e];
                        }
                    }
                    rows.push_back(uint32_t(c.start));
                    vecs.push_back(c.rowVec);
                }
                if (k) {
                    k->addRows(a, stride, rows.data(), vecs.data(), rows.size());
                } else {
                    for (size_t j = 0; j < rows.size(); ++j)
                        for (int e = 0; e < stride; ++e) a[rows[j] * size_t(stride) + size_t(e)] += vecs[j][e];
                }
                acc.assign(a, a + size_t(n) * size_t(stride));
            };
            std::vector<double> want;
            std::vector<SiteCounts> wantCounts;
            pile(nullptr, 0, want, wantCounts);
            int depth = 0, added = 0;
            for (const SiteCounts& c : wantCounts) depth += c.depth;
            for (double v : want) added += v != 0;
            ASSERT_GT(depth, 0);
            ASSERT_GT(added, 0);
            std::vector<const PileupKernels*> forms = vectorForms();
            forms.push_back(&PileupKernels::scalar());
            for (const PileupKernels* k : forms)
                for (const int off : {0, 2}) {
                    std::vector<double> got;
                    std::vector<SiteCounts> gotCounts;
                    pile(k, off, got, gotCounts);
                    ASSERT_EQ(got.size(), want.size());
                    EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
                        << k->name << " ploidy " << ploidy << " clean " << clean << " offset " << off;
                    for (int i = 0; i < n; ++i) {
                        EXPECT_EQ(gotCounts[size_t(i)].depth, wantCounts[size_t(i)].depth) << k->name << " at " << i;
                        // Depth counts only A, C, G, T reference positions.
                        if (kBaseCode[(unsigned char)ref[size_t(i)]] > 3) EXPECT_EQ(gotCounts[size_t(i)].depth, 0) << i;
                    }
                }
        }
    }
}

TEST(PileupKernels, ChoiceFollowsTheProcessor) {
    {
        PretendCpu cpu(PhmmCpu::SSE41);
        EXPECT_STREQ(PileupKernels::get().name, "sse2");
        try {
            PileupKernels::avx();
            ADD_FAILURE() << "AVX kernels on a processor without AVX";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: AVX instructions are not supported");
        }
    }
    EXPECT_STREQ(PileupKernels::get().name, PhmmCpu::hasAVX() ? "avx" : "sse2");
}

}  // namespace

}  // namespace pileupkernelstest
