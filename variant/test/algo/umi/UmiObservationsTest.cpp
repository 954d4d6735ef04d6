#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UmiObservations.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

using namespace UMI_MODEL;
using readstest::RecSpec;

struct ReadSpec {
    std::string name;
    int flag, pos;
    std::string cigar, seq;
    std::vector<std::pair<int, int>> quals;  // (offset, quality) overrides of 30
};

struct Expect {
    int c;
    int base, qual;
    int base2 = -1, qual2 = 0;  // base2 >= 0: a pair observation
};

int code(char b) { return baseCodes[(uint8_t)b]; }

TEST(UmiObservationsTest, BaseObservationsAndRows) {
    struct Case {
        const char* what;
        std::vector<ReadSpec> reads;
        const char* cigar;  // consensus over [100, 110)
        int len;
        std::vector<Expect> expect;
    };
    const std::string s = "ACGTACGTAC";
    auto singles = [&](int from, int to, int off, const std::string& seq) {
        std::vector<Expect> v;
        for (int c = from; c < to; ++c) v.push_back({c, code(seq[(size_t)(c - from + off)]), 30});
        return v;
    };
    auto cat = [](std::vector<Expect> a, const std::vector<Expect>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"one read", {{"r", 0x41, 100, "10M", s, {}}}, "10M", 10, singles(0, 10, 0, s)},
        {"overlapping mates pair up where both cover",
         {{"p", 0x41, 100, "6M", "ACGTAC", {}}, {"p", 0x81, 104, "6M", "ACGTAC", {}}}, "10M", 10,
         cat(cat(singles(0, 4, 0, "ACGTAC"), {{4, 0, 30, 0, 30}, {5, 1, 30, 1, 30}}), singles(6, 10, 2, "ACGTAC"))},
        {"an odd read without its mate counts nothing",
         {{"p", 0x41, 100, "10M", s, {}}, {"p", 0x81, 100, "10M", s, {}}, {"q", 0x41, 100, "10M", s, {}}}, "10M", 10,
         [&] {
             std::vector<Expect> v;
             for (int c = 0; c < 10; ++c) v.push_back({c, code(s[(size_t)c]), 30, code(s[(size_t)c]), 30});
             return v;
         }()},
        {"a low base counts alone only in a pair",
         {{"p", 0x41, 100, "6M", "ACGTAC", {{1, 5}, {4, 5}}}, {"p", 0x81, 104, "6M", "ACGTAC", {}}}, "10M", 10,
         cat(cat({{0, 0, 30}, {2, 2, 30}, {3, 3, 30}}, {{4, 0, 5, 0, 30}, {5, 1, 30, 1, 30}}),
             singles(6, 10, 2, "ACGTAC"))},
        {"consensus insertion: equal length observed, other lengths not",
         {{"a", 0x41, 100, "5M2I5M", "ACGTAGGCGTAC", {}},
          {"b", 0x41, 100, "5M1I5M", "ACGTATCGTAC", {}},
          {"c", 0x41, 100, "10M", s, {}}},
         "5M2I5M", 12,
         cat(cat(cat(singles(0, 7, 0, "ACGTAGGCGTAC"), singles(7, 12, 7, "ACGTAGGCGTAC")),
                 cat(singles(0, 5, 0, "ACGTATCGTAC"), singles(7, 12, 6, "ACGTATCGTAC"))),
             cat(singles(0, 5, 0, s), singles(7, 12, 5, s)))},
        {"soft clips under a clip consensus",
         {{"a", 0x41, 102, "2S8M", s, {}}, {"b", 0x41, 102, "2S8M", s, {}}}, "2S8M", 10,
         cat(singles(0, 10, 0, s), singles(0, 10, 0, s))},
    };
    SimpleBaseErrorModelWithLookupTable model;
    model.init(0, true, 1e-3);
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::vector<BAMRead*> reads;
        SoftClipList clips;
        for (const ReadSpec& r : c.reads) {
            RecSpec rs;
            rs.name = r.name;
            rs.flag = r.flag;
            rs.pos = r.pos;
            rs.cigar = r.cigar;
            rs.seq = r.seq;
            rs.qual.assign(r.seq.size(), 30);
            for (const auto& q : r.quals) rs.qual[(size_t)q.first] = (uint8_t)q.second;
            owned.push_back(readstest::makeRead(rs));
            reads.push_back(owned.back().get());
            int h, t;
            owned.back()->getSoftClips(h, t);
            clips.emplace_back(h, t);
        }
        std::vector<uint32_t> cigar = readstest::parseCigar(c.cigar);
        std::vector<uint8_t> raw;
        for (uint32_t w : cigar)
            if ((w & 0xf) != BAM_CINS) raw.insert(raw.end(), w >> 4, (uint8_t)(w & 0xf));
        RepAwareErrorModel ctx;
        ctx.defaultModel = &model;
        ctx.dim = 4;
        ctx.initContext(0, c.len, nullptr);
        std::vector<double> lik((size_t)c.len * 4, 1.0), want((size_t)c.len * 4, 1.0);
        std::vector<int32_t> counts((size_t)c.len * 4, 0), wantCounts((size_t)c.len * 4, 0);
        collect_base_error_data(ctx, 20, reads, nullptr, clips, 100, 110, c.len, raw, cigar, InsertionSet(),
                                lik.data(), counts.data(), false);
        for (const Expect& e : c.expect) {
            const double* v = e.base2 >= 0 ? model.lookupDuplex(e.base, e.qual, e.base2, e.qual2) : model.lookup(e.base, e.qual);
            for (int k = 0; k < 4; ++k) want[(size_t)e.c * 4 + k] *= v[k];
            ++wantCounts[(size_t)e.c * 4 + e.base];
            if (e.base2 >= 0) ++wantCounts[(size_t)e.c * 4 + e.base2];
        }
        EXPECT_EQ(counts, wantCounts) << c.what;
        for (size_t i = 0; i < lik.size(); ++i)
            EXPECT_NEAR(lik[i], want[i], 1e-12 * want[i]) << c.what << " position " << i / 4 << " state " << i % 4;
    }
}

} // namespace
