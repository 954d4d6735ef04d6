#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Allele.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace pairhmmthreadtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;

// One region per D1 truth site: a 300-base reference window, the haplotypes
// with each ALT allele in it, and the clips of the reads over the window.
struct Region {
    std::vector<std::string> hapText;
    std::vector<Allele> haps;
    std::vector<ReadClip> clips;
};

struct D1Regions {
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<Region> regions;
    size_t cells = 0;
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string col;
    while (std::getline(in, col, '\t')) f.push_back(col);
    return f;
}

void loadD1(D1Regions& d, int siteStep) {
    int status = 0;
    const std::string sites = testutil::run(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + kData + "/D1/truth.vcf.gz", &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> allSites = testutil::lines(sites);
    ASSERT_GE(allSites.size(), 400u);
    std::vector<std::string> siteLines;
    std::string windows;
    for (size_t k = 0; k < allSites.size(); k += siteStep) {
        siteLines.push_back(allSites[k]);
        const std::vector<std::string> f = fields(allSites[k]);
        const long pos = std::stol(f[1]);
        windows += " " + f[0] + ":" + std::to_string(pos - 150) + "-" + std::to_string(pos + 150);
    }
    // The reads over the windows, once each and in position order.
    const std::string sam =
        testutil::run("samtools view -M -F 0x904 " + kData + "/D1/D1.bam" + windows, &status);
    ASSERT_EQ(status, 0);
    std::map<std::string, std::vector<BAMRead*>> byContig;
    for (const std::string& line : testutil::lines(sam)) {
        const std::vector<std::string> f = fields(line);
        if (f.size() < 11 || f[5] == "*") continue;
        readstest::RecSpec s;
        s.name = f[0];
        s.flag = std::stoi(f[1]);
        s.pos = std::stoi(f[3]) - 1;
        s.mapq = std::stoi(f[4]);
        s.cigar = f[5];
        s.seq = f[9];
        for (char c : f[10]) s.qual.push_back((uint8_t)(c - 33));
        d.reads.push_back(readstest::makeRead(s));
        byContig[f[2]].push_back(d.reads.back().get());
    }
    // Nearby sites' windows share reads, and a read decodes its bases and
    // BI/BD lazily on first use: decode them here, as a caller's engine does
    // before it hands its reads to the pool, so the tasks only read them.
    for (auto& read : d.reads) {
        read->getBases();
        read->getBI();
        read->getBD();
    }
    FAHandle fa((kData + "/ref/ref.fa.gz").c_str());
    for (size_t k = 0; k < siteLines.size(); ++k) {
        const std::vector<std::string> f = fields(siteLines[k]);
        const Locus pos = std::stol(f[1]) - 1, beg = pos - 150, end = pos + 150;
        std::string window(300, 'N');
        ASSERT_EQ(fa.fetch(f[0].c_str(), beg, end, &window[0]), 300) << siteLines[k];
        Region r;
        r.hapText.push_back(window);
        std::istringstream alts(f[3]);
        std::string alt;
        while (std::getline(alts, alt, ','))
            r.hapText.push_back(window.substr(0, 150) + alt + window.substr(150 + f[2].size()));
        for (size_t h = 0; h < r.hapText.size(); ++h)
            r.haps.emplace_back(r.hapText[h].c_str(), (int)r.hapText[h].size(), h == 0 ? 1 : 0);
        for (BAMRead* read : byContig[f[0]]) {
            if (read->pos >= end) break;
            ReadClip c;
            if (read->end > beg && read->getClip(beg, end, c)) r.clips.push_back(c);
        }
        d.cells += r.clips.size() * r.haps.size();
        d.regions.push_back(std::move(r));
    }
}

// Every region's matrix, computed in chunks of 100 reads as pool tasks.
std::vector<double> computeAll(const PairHMM& hmm, const D1Regions& d, int threads) {
    std::vector<std::vector<double>> out(d.regions.size());
    std::vector<std::future<void>> done;
    testutil::Pool pool(threads);
    for (size_t k = 0; k < d.regions.size(); ++k) {
        const Region& r = d.regions[k];
        out[k].assign(r.clips.size() * r.haps.size(), 0.0);
        for (size_t b = 0; b < r.clips.size(); b += 100) {
            const unsigned e = (unsigned)std::min(r.clips.size(), b + 100);
            double* m = out[k].data();
            done.push_back(thread_coop::submit(&pool.pool, [&hmm, &r, m, b, e] {
                PairHMM::computeLikelihoods(&hmm, r.clips, r.haps, m, (unsigned)b, e, 0);
            }));
        }
    }
    for (auto& f : done) f.get();
    std::vector<double> all;
    for (auto& v : out) all.insert(all.end(), v.begin(), v.end());
    return all;
}

}  // namespace

// The same matrices, byte for byte, on 1, 2 and 8 pool threads.
TEST(PairHMMThreadTest, D1RegionsIdenticalAcrossThreadCounts) {
#if defined(__SANITIZE_THREAD__)
    const int step = 32;  // the race check needs coverage, not volume
#else
    const int step = 1;
#endif
    D1Regions d;
    loadD1(d, step);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(d.cells, 1000u);
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    const std::vector<double> one = computeAll(hmm, d, 1);
    int explained = 0, dropped = 0;
    for (double v : one) {
        if (std::isnan(v)) ++dropped;
        else if (v > -30) ++explained;
    }
    // Most reads carry the truth haplotypes well; a few are dropped.
    EXPECT_GT(explained, (int)(one.size() / 2));
    EXPECT_LT(dropped, (int)(one.size() / 10));
    for (int threads : {2, 8}) {
        const std::vector<double> many = computeAll(hmm, d, threads);
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0) << threads << " threads";
    }
}

// The default engines (vector ones where the processor has them, float first
// with double reruns) give the whole front end's cells within 1e-3 of double
// precision throughout; the read filter may only decide differently where
// the two runs straddle its threshold.
TEST(PairHMMThreadTest, D1DefaultEnginesAgreeWithDouble) {
#if defined(__SANITIZE_THREAD__)
    const int step = 16;  // precision is shown by the plain build; here the race check
#else
    const int step = 1;
#endif
    D1Regions d;
    loadD1(d, step);
    ASSERT_FALSE(HasFatalFailure());
    unsetenv("phmm");
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    const std::vector<double> fast = computeAll(hmm, d, 4);
    setenv("phmm", "drh", 1);
    const std::vector<double> exact = computeAll(hmm, d, 4);  // fresh pool threads read the variable
    unsetenv("phmm");
    ASSERT_EQ(fast.size(), exact.size());
    size_t compared = 0, filterDiffers = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        if (std::isnan(fast[i]) || std::isnan(exact[i])) {
            filterDiffers += std::isnan(fast[i]) != std::isnan(exact[i]);
            continue;
        }
        ++compared;
        ASSERT_NEAR(fast[i], exact[i], 1e-3) << "cell " << i;
    }
    EXPECT_GT(compared, fast.size() * 9 / 10);
    EXPECT_EQ(filterDiffers, 0u);
}

}  // namespace pairhmmthreadtest
