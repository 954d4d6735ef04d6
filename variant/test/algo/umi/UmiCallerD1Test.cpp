// Consensus of UMI families made at loci of D1's confident region: each a
// true molecule with SNVs, a deletion and an insertion, read 2-20 times with
// sequencing errors at binned qualities and PCR errors carried by fewer
// than half of the reads. The consensus bases are checked against
// samtools consensus over the same reads and against the true molecule,
// and every record against ValidateSamFile.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "UmiCallerTestUtil.h"

using namespace callertest;

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kContig = "chr20_10M";
constexpr int kRegionStart = 1501000, kRegionEnd = 1699000;

// (1-based reference position, insertion index) -> base or '*'.
using Layout = std::map<std::pair<int64_t, int>, char>;

// The layout of an alignment: M bases at their column, D as '*', inserted
// bases after the column before them.
Layout layoutOf(int64_t pos, const std::vector<uint32_t>& cigar, const std::string& seq,
                std::vector<std::pair<int64_t, int>>* keys = nullptr) {
    Layout l;
    int64_t r = pos;
    int q = 0;
    for (uint32_t w : cigar) {
        const int op = (int)(w & 0xf), n = (int)(w >> 4);
        for (int j = 0; j < n; ++j) {
            if (op == BAM_CMATCH) {
                l[{r + 1, 0}] = seq[(size_t)q];
                if (keys) keys->push_back({r + 1, 0});
                ++r;
                ++q;
            } else if (op == BAM_CDEL) {
                l[{r + 1, 0}] = '*';
                ++r;
            } else if (op == BAM_CINS) {
                l[{r, j + 1}] = seq[(size_t)q];
                if (keys) keys->push_back({r, j + 1});
                ++q;
            } else if (op == BAM_CSOFT_CLIP) {
                if (keys) keys->push_back({-1, 0});
                ++q;
            }
        }
    }
    return l;
}

struct FamilyRead {
    std::string name, seq, cigar;
    int pos = 0;
    std::vector<uint8_t> qual;
    std::vector<int> molOffset;  // per read base, its offset in the molecule
    std::vector<bool> wrong;     // per read base, differs from the molecule
};

struct Family {
    int pos = 0;
    std::string mol;
    std::vector<uint32_t> molCigar;
    std::vector<FamilyRead> reads;
};

// A molecule of 170 reference bases: a 2-base deletion and a 1-3 base
// insertion between M runs of at least 35, two SNVs. Odd families trim
// the ends of some reads by up to 10 bases (column consensus); even ones
// keep one alignment (aligned consensus).
Family makeFamily(std::mt19937& rng, const std::string& ref, int pos, int index) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Family f;
    f.pos = pos;
    const int a = pick(35, 55), b = pick(35, 50), k = pick(1, 3);
    const int c = 170 - a - 2 - b;
    const std::string seg = ref.substr((size_t)(pos - kRegionStart), 170);
    std::string ins;
    for (int i = 0; i < k; ++i) ins += "ACGT"[pick(0, 3)];
    f.mol = seg.substr(0, (size_t)a) + seg.substr((size_t)a + 2, (size_t)b) + ins + seg.substr((size_t)(a + 2 + b));
    f.molCigar = {(uint32_t)a << 4 | BAM_CMATCH, 2u << 4 | BAM_CDEL, (uint32_t)b << 4 | BAM_CMATCH,
                  (uint32_t)k << 4 | BAM_CINS, (uint32_t)c << 4 | BAM_CMATCH};
    for (int s = 0; s < 2; ++s) {
        const int o = pick(5, (int)f.mol.size() - 6);
        f.mol[(size_t)o] = "ACGT"[(baseCodes[(uint8_t)f.mol[(size_t)o]] + pick(1, 3)) % 4];
    }
    const int n = pick(2, 20), L = (int)f.mol.size();
    // PCR errors: a base changed in a subset of fewer than half the reads.
    std::vector<std::vector<std::pair<int, char>>> pcr((size_t)n);
    for (int e = 0; e < 2 && n >= 3; ++e) {
        const int o = pick(12, L - 13);
        const char alt = "ACGT"[(baseCodes[(uint8_t)f.mol[(size_t)o]] + pick(1, 3)) % 4];
        const int carriers = pick(1, (n - 1) / 2);
        std::vector<int> idx(n);
        for (int i = 0; i < n; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        for (int i = 0; i < carriers; ++i) pcr[(size_t)idx[i]].push_back({o, alt});
    }
    const uint8_t bins[] = {12, 23, 37, 37};
    for (int r = 0; r < n; ++r) {
        FamilyRead fr;
        fr.name = "fam" + std::to_string(index) + "_r" + std::to_string(r);
        // Fewer than half the reads are trimmed: the consensus keeps every
        // column the majority covers.
        const bool trim = index % 2 && 2 * r < n - 1;
        const int qs = trim ? pick(0, 10) : 0, qe = L - (trim ? pick(0, 10) : 0);
        fr.seq = f.mol.substr((size_t)qs, (size_t)(qe - qs));
        for (const auto& e : pcr[(size_t)r]) fr.seq[(size_t)(e.first - qs)] = e.second;
        for (size_t i = 0; i < fr.seq.size(); ++i) {
            fr.qual.push_back(bins[pick(0, 3)]);
            if (pick(0, 99) == 0) fr.seq[i] = "ACGT"[(baseCodes[(uint8_t)fr.seq[i]] + pick(1, 3)) % 4];
            fr.molOffset.push_back(qs + (int)i);
            fr.wrong.push_back(fr.seq[i] != f.mol[(size_t)(qs + (int)i)]);
        }
        fr.pos = pos + qs;
        fr.cigar = std::to_string(a - qs) + "M2D" + std::to_string(b) + "M" + std::to_string(k) + "I" +
                   std::to_string(c - (L - qe)) + "M";
        f.reads.push_back(fr);
    }
    return f;
}

std::string refRegion() {
    std::string fa = testutil::peer("samtools faidx " + testutil::shellQuote(kData + "/ref/ref.fa.gz") + " " + kContig +
                                    ":" + std::to_string(kRegionStart + 1) + "-" + std::to_string(kRegionEnd));
    std::string seq;
    for (const std::string& l : testutil::lines(fa))
        if (!l.empty() && l[0] != '>') seq += l;
    for (char& ch : seq) ch = (char)toupper((unsigned char)ch);
    return seq;
}

TEST(UmiCallerD1Test, FamiliesAgainstSamtoolsConsensusAndTruth) {
    const std::string ref = refRegion();
    ASSERT_EQ(ref.size(), (size_t)(kRegionEnd - kRegionStart));
    std::mt19937 rng(2024);
    std::vector<Family> fams;
    for (int i = 0, pos = kRegionStart + 2000; i < 60; ++i, pos += 3000) {
        const std::string seg = ref.substr((size_t)(pos - kRegionStart), 200);
        if (seg.find_first_not_of("ACGT") != std::string::npos) continue;
        fams.push_back(makeFamily(rng, ref, pos, i));
    }
    ASSERT_GE(fams.size(), 40u);

    // The reads, for the peer.
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:" + kContig + "\tLN:3000000\n@RG\tID:fam\tSM:s\n";
    for (const Family& f : fams)
        for (const FamilyRead& r : f.reads) {
            std::string q;
            for (uint8_t x : r.qual) q += (char)(x + 33);
            sam += r.name + "\t0\t" + kContig + "\t" + std::to_string(r.pos + 1) + "\t60\t" + r.cigar + "\t*\t0\t0\t" +
                   r.seq + "\t" + q + "\tRG:Z:fam\n";
        }
    testutil::TempDir dir("umicallerd1");
    testutil::writeFile(dir / "fam.sam", sam);
    testutil::peer("samtools sort -o " + testutil::shellQuote(dir / "fam.bam") + " " + testutil::shellQuote(dir / "fam.sam") +
                       " && samtools index " + testutil::shellQuote(dir / "fam.bam"),
                   true);
    Layout peer;
    for (const std::string& l : testutil::lines(testutil::peer(
             "samtools consensus -m simple -a --show-ins yes --show-del yes -f PILEUP -r " + kContig + ":" +
             std::to_string(kRegionStart + 1) + "-" + std::to_string(kRegionEnd) + " " + testutil::shellQuote(dir / "fam.bam")))) {
        std::istringstream in(l);
        std::string contig, call;
        int64_t pos;
        int idx, depth;
        if (in >> contig >> pos >> idx >> depth >> call && depth > 0) peer[{pos, idx}] = call[0];
    }
    ASSERT_GT(peer.size(), 5000u);

    Models m(5e-3);
    UMIParam p;
    p.mode = 2;
    p.min_base_qual = 10;
    p.prepare();
    UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    Out all;
    int compared = 0, truthChecked = 0, peerN = 0;
    for (size_t fi = 0; fi < fams.size(); ++fi) {
        const Family& f = fams[fi];
        SCOPED_TRACE("family " + std::to_string(fi) + " at " + std::to_string(f.pos));
        Group g;
        for (const FamilyRead& r : f.reads) {
            readstest::RecSpec s;
            s.name = r.name;
            s.pos = r.pos;
            s.cigar = r.cigar;
            s.seq = r.seq;
            s.qual = r.qual;
            g.add(s, {{"RG", "fam"}});
        }
        ConsensusCounts st;
        ASSERT_EQ(caller.callConsensus("UMI-" + std::to_string(fi), UMIConsensusCaller::noWindow(), g.reads, nullptr,
                                       all.recs, st, nullptr),
                  1);
        const bam1_t* b = all.recs.back();
        const std::vector<uint32_t> cig(bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar);
        std::vector<std::pair<int64_t, int>> keys;
        const Layout ours = layoutOf(b->core.pos, cig, basesOf(b), &keys);
        EXPECT_EQ(ztag(b, "BI").size(), (size_t)b->core.l_qseq);
        EXPECT_EQ(ztag(b, "BD").size(), (size_t)b->core.l_qseq);

        // Wherever the peer calls a base (or a deletion) on our columns.
        for (const auto& e : ours) {
            auto it = peer.find(e.first);
            if (it == peer.end()) continue;
            if (it->second == 'N' || (it->second == '*' && e.first.second > 0)) continue;
            ++peerN;
            EXPECT_EQ(e.second, it->second) << "at " << e.first.first << "+" << e.first.second;
            ++compared;
        }
        // The true molecule wherever 3 or more reads cover a base and fewer
        // than half of them carry an error there.
        std::vector<std::pair<int64_t, int>> molKeys;
        const Layout mol = layoutOf(f.pos, f.molCigar, f.mol, &molKeys);
        std::vector<int> cover(f.mol.size(), 0), wrong(f.mol.size(), 0);
        for (const FamilyRead& r : f.reads)
            for (size_t i = 0; i < r.seq.size(); ++i) {
                ++cover[(size_t)r.molOffset[i]];
                wrong[(size_t)r.molOffset[i]] += r.wrong[i];
            }
        for (size_t o = 0; o < f.mol.size(); ++o) {
            if (cover[o] < 3 || 2 * wrong[o] >= cover[o]) continue;
            auto it = ours.find(molKeys[o]);
            ASSERT_NE(it, ours.end()) << "molecule offset " << o;
            EXPECT_EQ(it->second, f.mol[o]) << "molecule offset " << o << " cover " << cover[o] << " wrong " << wrong[o];
            ++truthChecked;
        }
    }
    EXPECT_GT(compared, 5000);
    EXPECT_GT(truthChecked, 4000);

    // Every record, as the caller built it (bins included), passes picard.
    Header h({{kContig, 3000000}}, "@RG\tID:fam\tSM:s\tPL:ILLUMINA\n");
    std::vector<const bam1_t*> recs(all.recs.begin(), all.recs.end());
    writeBam(dir / "cons.bam", h, recs);
    EXPECT_EQ(validate(dir / "cons.bam"), "");
}

} // namespace
