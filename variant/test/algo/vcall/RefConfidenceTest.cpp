// Reference confidence of the haplotype caller: the indel-informativeness
// test, and on small BAMs what a clip adds to a position and the cap by the
// number of informative reads.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/HaplotyperFixture.h"
#include "algo/vcall/RefConfidence.h"
#include "TestUtil.h"

namespace {

using hcfixture::R;

TEST(RefConfidence, SuffixMismatchQuals) {
    const char read[] = "ACGTACGTAA";
    const char ref[] = "ACCTACGTTAGG";
    const uint8_t q[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    int32_t out[10];
    suffixMismatchQuals(read, q, 10, ref, 12, 10, out);
    // Mismatches at 2 (12) and 8 (18).
    const int32_t want[10] = {30, 30, 30, 18, 18, 18, 18, 18, 18, 0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(out[k], want[k]) << k;
    // Only the first 4 outputs asked: the tail still counts.
    suffixMismatchQuals(read, q, 10, ref, 12, 4, out);
    EXPECT_EQ(out[3], 18);
    // A shorter overlap leaves zeros past it.
    suffixMismatchQuals(read, q, 5, ref, 12, 8, out);
    EXPECT_EQ(out[2], 12);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[7], 0);
}

TEST(RefConfidence, IndelInformativeness) {
    std::string ref;
    uint32_t x = 7;
    for (int i = 0; i < 60; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    std::vector<uint8_t> q(60, 30);
    std::vector<int32_t> out;
    // A read equal to the reference over 50 bases: informative up to 10
    // bases before the end of the overlap, not at 5 before it.
    countIndelInformative(ref.data(), q.data(), 50, ref.data(), 60, 10, 50, out);
    ASSERT_EQ(out.size(), 100u);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(out[size_t(k)], 0) << k;
    EXPECT_EQ(out[45], -1);
    // Nothing left once the overlap is K or shorter.
    countIndelInformative(ref.data(), q.data(), 10, ref.data(), 60, 10, 5, out);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[size_t(k)], -1);
    // A homopolymer reaching the end of the overlap: a shift of one base
    // explains it as well, so no position of the run is informative.
    std::string poly = ref.substr(0, 30) + std::string(30, 'A');
    countIndelInformative(poly.data(), q.data(), 60, poly.data(), 60, 10, 60, out);
    for (int k = 30; k < 50; ++k) EXPECT_EQ(out[size_t(k)], -1) << k;
    EXPECT_EQ(out[20], 0);
}

// The vector engine against the scalar one: random and repetitive reads
// against references they do or do not match, overlaps shorter and longer
// than the run and than the 16-byte loads, K from 0 to 16, qualities up to
// 255. The machines this runs on have AVX2: a false return is a failure.
TEST(RefConfidence, VectorIndelInformativenessEqualsScalar) {
    uint32_t x = 11;
    auto next = [&x](uint32_t m) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % m;
    };
    auto seq = [&](int len, const char* alphabet, uint32_t a) {
        std::string s;
        for (int i = 0; i < len; ++i) s += alphabet[next(a)];
        return s;
    };
    const struct {
        const char* name;
        const char* alphabet;
        uint32_t size;
    } kinds[] = {{"random", "ACGT", 4}, {"with N", "ACGTN", 5}, {"two letters", "AC", 2}, {"one letter", "A", 1}};
    std::vector<int32_t> want, got;
    int informative = 0, lost = 0, cases = 0;
    for (const auto& kind : kinds)
        for (int readLen : {1, 10, 11, 17, 26, 27, 40, 151, 400})
            for (int refDelta : {-20, -1, 0, 1, 30})
                for (int K : {0, 1, 10, 16})
                    for (int edits : {0, 3, 30}) {
                        const int refLen = std::max(1, readLen + refDelta);
                        const std::string ref = seq(refLen, kind.alphabet, kind.size);
                        // The read: the reference with edits (some shifted
                        // copies), qualities 0..255.
                        std::string read = ref.substr(0, size_t(readLen));
                        read.resize(size_t(readLen), 'A');
                        for (int e = 0; e < edits; ++e) {
                            const int at = int(next(uint32_t(readLen)));
                            if (e % 3 == 2 && at + 1 < readLen)
                                read.insert(read.begin() + at, read[size_t(at)]), read.pop_back();
                            else
                                read[size_t(at)] = "ACGTN"[next(5)];
                        }
                        std::vector<uint8_t> q(static_cast<size_t>(readLen));
                        for (uint8_t& v : q) v = uint8_t(next(4) ? next(61) : next(256));
                        for (int n : {1, 5, readLen / 2 + 1, readLen, readLen + 7}) {
                            ++cases;
                            countIndelInformativeScalar(read.data(), q.data(), readLen, ref.data(), refLen, K, n, want);
                            got.assign(3, 99);
                            ASSERT_TRUE(countIndelInformativeAVX2(read.data(), q.data(), readLen, ref.data(), refLen, K,
                                                                  n, got));
                            ASSERT_EQ(got.size(), want.size());
                            bool same = true;
                            for (int k = 0; k < n; ++k) {
                                same = same && got[size_t(k)] == want[size_t(k)];
                                informative += want[size_t(k)] >= 0;
                                lost += want[size_t(k)] < 0;
                            }
                            ASSERT_TRUE(same) << kind.name << " read " << readLen << " ref " << refLen << " K " << K
                                              << " edits " << edits << " n " << n;
                        }
                    }
    // Both outcomes were met often.
    EXPECT_GT(informative, cases);
    EXPECT_GT(lost, cases);
    // K past the lanes goes to the scalar engine.
    std::vector<uint8_t> q(60, 30);
    const std::string s = seq(60, "ACGT", 4);
    EXPECT_FALSE(countIndelInformativeAVX2(s.data(), q.data(), 60, s.data(), 60, 17, 30, got));
    countIndelInformative(s.data(), q.data(), 60, s.data(), 60, 17, 30, got);
    countIndelInformativeScalar(s.data(), q.data(), 60, s.data(), 60, 17, 30, want);
    EXPECT_EQ(got, want);
}

// The same on D1's reads against the reference from their mapped start:
// real qualities, soft clips and repeats, runs from three offsets.
TEST(RefConfidence, VectorIndelInformativenessEqualsScalarOnD1Reads) {
    const std::string data = QUANDREL_SHARED_DATA;
    const long from = 1549001;
    std::string ref;
    for (const std::string& l : testutil::lines(
             testutil::peer("samtools faidx " + data + "/ref/ref.fa.gz chr20_10M:1549001-1571000")))
        if (l.compare(0, 1, ">") != 0) ref += l;
    ASSERT_EQ(ref.size(), 22000u);
    std::vector<int32_t> want, got;
    size_t reads = 0, informative = 0, lost = 0;
    for (const std::string& l : testutil::lines(testutil::peer(
             "samtools view " + data + "/D1/D1.bam chr20_10M:1550001-1570000 | cut -f 4,10,11"))) {
        const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
        const long off = std::stol(l.substr(0, t1)) - from;
        const std::string seq = l.substr(t1 + 1, t2 - t1 - 1), qual = l.substr(t2 + 1);
        if (off < 0 || seq == "*" || qual.size() != seq.size()) continue;
        ++reads;
        std::vector<uint8_t> q;
        for (char c : qual) q.push_back(uint8_t(c - 33));
        const int len = int(seq.size());
        for (int s : {0, len / 4, len / 2})
            for (int n : {len - s, 20}) {
                const int refLen = int(ref.size()) - int(off) - s;
                countIndelInformativeScalar(seq.data() + s, q.data() + s, len - s, ref.data() + off + s, refLen, 10, n,
                                            want);
                ASSERT_TRUE(countIndelInformativeAVX2(seq.data() + s, q.data() + s, len - s, ref.data() + off + s,
                                                      refLen, 10, n, got));
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(got[size_t(k)], want[size_t(k)]) << l << " s " << s << " k " << k;
                    (want[size_t(k)] >= 0 ? informative : lost)++;
                }
            }
    }
    EXPECT_GT(reads, 1000u);
    EXPECT_GT(informative, reads * 20);
    EXPECT_GT(lost, reads * 20);
}

class RefConfidenceFixture : public hcfixture::Fixture {};

TEST_F(RefConfidenceFixture, WhatAClipAdds) {
    // 9- and 10-base reads; qualities 6 and 7; a deletion.
    const R q6{700, "100M", {}, '\''};
    const R q7{900, "100M", {}, '('};
    load({R{500, "9M"}, R{600, "10M"}, q6, q7, R{1500, "50M2D50M"}}, {"--min_base_qual", "5"});
    const RefConfTable& t = stage->refConf;
    refConfidence(0, 2000);
    EXPECT_EQ(depth(0, 504), 0);
    EXPECT_EQ(depth(0, 604), 1);
    EXPECT_EQ(depth(0, 720), 0);
    EXPECT_EQ(depth(0, 920), 1);
    // The deletion: quality 30 against the reference, never indel-informative.
    EXPECT_EQ(depth(0, 1550), 1);
    EXPECT_EQ(engine->counts[1550], 0);
    const double* g = engine->likelihoodsAt(0, 1550, 3);
    // Hom-ref is the least likely here: the cap leaves the values as they are.
    EXPECT_DOUBLE_EQ(g[0], t.rowA(30)[2]);
}

TEST_F(RefConfidenceFixture, BadMatesCountForActivityOnly) {
    load({R{100}});
    reads.front()->status |= Read::BADMATE;
    refConfidence(0, 300);
    EXPECT_EQ(depth(0, 150), 0);
    activity(0, 300);
    EXPECT_EQ(depth(0, 150), 1);
}

TEST_F(RefConfidenceFixture, CapByIndelInformativeReads) {
    std::vector<R> rs(50, R{1200});
    load(rs);
    const double* row = stage->refConf.indelRow();
    refConfidence(1000, 1400);
    // 50 informative reads: capped at what 40 reads could show.
    EXPECT_EQ(engine->counts[220], 50);
    const double* g = engine->likelihoodsAt(0, 220, 3);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], row[j] * 40) << j;
    // 5 bases before the reads' end none is informative: no confidence at all.
    EXPECT_EQ(engine->counts[295], 0);
    g = engine->likelihoodsAt(0, 295, 3);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(g[j], 0.0) << j;
    EXPECT_EQ(depth(1000, 1295), 50);
}

}  // namespace
