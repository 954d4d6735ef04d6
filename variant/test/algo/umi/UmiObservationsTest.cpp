/*
 * Checks what the base and indel collectors take from groups of reads laid against a consensus. In
 * likelihood mode the collector multiplies and counts into arrays, and the tests rebuild these
 * from the model's lookup rows; in locus mode a tally receives lists per position, and the tests
 * compare the lists themselves. Handwritten cases with small CIGARs come first, then seeded random
 * groups with known answers, then tallies limited to a span of sites and site tables filled from
 * counts or from lists. Each context is given its model and then initContext before a collector
 * uses it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestUtil.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiObservations.h"
#include "algo/umi/UmiObsTestUtil.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace umiobservationstest {

namespace {

using namespace UMI_MODEL;
using readstest::RecSpec;
using UMI_MODEL::TidInterval;

// Unlike in obstest::ReadSpec, seq has to be written out: the qualities are sized from it and
// nothing fills in an empty one. Overrides index those qualities, so their offsets must lie inside
// seq.
struct ReadSpec {
    std::string name;
    int flag, pos;
    std::string cigar, seq;
    std::vector<std::pair<int, int>> quals;  // (offset, quality) overrides of 30
};

// One observation at consensus position c, with bases as codes 0 to 3. Several entries may name
// the same position, one for each read or pair seen there; their rows multiply.
struct Expect {
    int c;
    int base, qual;
    int base2 = -1, qual2 = 0;  // base2 >= 0: a pair observation
};

int code(char b) { return baseCodes[(uint8_t)b]; }

// A context on one model alone over len columns.
template <class Model>
void useModel(RepAwareErrorModel& ctx, const Model& model, int dim, int len) {
    // The context keeps a pointer to the model, so the model must outlive it. The null mask means
    // no repeat columns.
    ctx.defaultModel = &model;
    ctx.dim = dim;
    ctx.initContext(0, len, nullptr);
}

// Each case runs in likelihood mode. The expected arrays are built from the same model's lookups,
// so the test checks which bases are observed where, and not the model's numbers.
TEST(UmiObservationsTest, BaseObservationsAndRows) {
    struct Case {
        const char* what;
        std::vector<ReadSpec> reads;
        const char* cigar;  // consensus over [100, 110)
        int len;
        std::vector<Expect> expect;
    };
    const std::string s = "ACGTACGTAC";
    // off is the read offset that belongs to position from. A read with one inserted base under a
    // two-base consensus insertion goes on at position 7 with its offset 6, hence the call with 7,
    // 12 and 6 below.
    auto singles = [&](int from, int to, int off, const std::string& seq) {
        std::vector<Expect> v;
        for (int c = from; c < to; ++c) v.push_back({c, code(seq[(size_t)(c - from + off)]), 30});
        return v;
    };
    auto cat = [](std::vector<Expect> a, const std::vector<Expect>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the second case the mates cover 100 to 105 and 104 to 109, so positions 4 and 5 give one
    // pair each and the rest single bases. In the low-base case, with a cutoff of 20, quality 5 at
    // offset 1 stands alone and drops out, while quality 5 at offset 4 stays because the mate
    // covers that position too.
    const Case cases[] = {
        {"one read", {{"r", 0x41, 100, "10M", s, {}}}, "10M", 10, singles(0, 10, 0, s)},
        {"overlapping mates pair up where both cover",
         {{"p", 0x41, 100, "6M", "ACGTAC", {}}, {"p", 0x81, 104, "6M", "ACGTAC", {}}}, "10M", 10,
         cat(cat(singles(0, 4, 0, "ACGTAC"), {{4, 0, 30, 0, 30}, {5, 1, 30, 1, 30}}), singles(6, 10, 2, "ACGTAC"))},
        {"an odd read without its mate counts nothing",
         {{"p", 0x41, 100, "10M", s, {}}, {"p", 0x81, 100, "10M", s, {}}, {"q", 0x41, 100, "10M", s, {}}}, "10M", 10,
         [&] {
             // Only the p mates are expected: each position gives one pair of equal bases, and q
             // adds neither a factor nor a count.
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
        useModel(ctx, model, 4, c.len);
        // The collector multiplies into the array it is given, so the array starts at 1, and a
        // position without observations keeps that value.
        std::vector<double> lik((size_t)c.len * 4, 1.0), want((size_t)c.len * 4, 1.0);
        std::vector<int32_t> counts((size_t)c.len * 4, 0), wantCounts((size_t)c.len * 4, 0);
        collect_base_error_data(ctx, 20, reads, nullptr, clips, 100, 110, c.len, raw, cigar, InsertionSet(),
                                lik.data(), counts.data(), nullptr, false);
        for (const Expect& e : c.expect) {
            // A pair brings one joint row of factors but two counts, one for each mate's base.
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

namespace {

using obstest::Group;
using obstest::rawOf;
using obstest::RecordingTally;

// One expected indel observation: v alone, or (v, v2) of both mates.
struct IndelExpect {
    // Values are signed lengths, positive for extra bases and negative for missing ones; v2 is
    // read only when pair is true.
    int c, v;
    bool pair = false;
    int v2 = 0;
};

// The indel lookups take sign and length apart: -2 goes in as -1 and 2.
int sgn(int v) { return (v > 0) - (v < 0); }

// Indel lengths up to 10; deletions twice as likely as insertions.
const IndelErrorModel& indelModel() {
    // Built on first use and kept until the process ends, so contexts in different tests can hold
    // pointers to it.
    static const IndelErrorModel* m = [] {
        IndelErrorModel* p = new IndelErrorModel;
        const double ins[2] = {1e-3, 0.25}, del[2] = {2e-3, 0.25};
        p->init(ins, del, 10, nullptr);
        return p;
    }();
    return *m;
}

// Compares rows, counts and length histograms of the indel collector with the listed observations.
// As the cases show, coordinateEnd changes the result for a reverse group and not for a forward
// one: a reverse read that stops short of the group's end shows the gap as a deletion at its last
// position.
TEST(UmiObservationsTest, IndelObservationsAgainstTheConsensus) {
    struct Case {
        const char* what;
        std::vector<obstest::ReadSpec> reads;
        const char* cigar;  // consensus from 100
        bool coordinateEnd;
        std::vector<IndelExpect> expect;
    };
    // A value of 0 is an observation too: the read has the consensus length there. Positions left
    // out of a case's list must stay untouched.
    auto zeros = [](int from, int to) {
        std::vector<IndelExpect> v;
        for (int c = from; c < to; ++c) v.push_back({c, 0});
        return v;
    };
    auto cat = [](std::vector<IndelExpect> a, const std::vector<IndelExpect>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the first case positions 5 and 6 are inserted. Read b shows -2 at 5, nothing at 6 nor at
    // 7, the base after the gap, and zeros again from 8. Where the consensus deletes two bases, a
    // read that keeps both gives +2 at position 4, and one that deletes a single base gives +1. In
    // the reverse group r2 covers 100 to 107, so its last position 7 gets -2 in place of 0.
    const Case cases[] = {
        {"a read lacking a 2-base consensus insertion gives -2 at its first position",
         {{"a", 0x41, 100, "5M2I5M", ""}, {"b", 0x41, 100, "10M", ""}}, "5M2I5M", false,
         cat(cat(zeros(0, 12), zeros(0, 5)), cat({{5, -2}}, zeros(8, 12)))},
        {"3 extra bases where the consensus has none give +3 at the next aligned base",
         {{"c", 0x41, 100, "5M3I5M", ""}}, "10M", false, cat(cat(zeros(0, 5), {{5, 3}}), zeros(6, 10))},
        {"a read deletion; a consensus deletion carried, lacked and half carried",
         {{"d", 0x41, 100, "4M2D4M", ""}}, "10M", false, cat(cat(zeros(0, 4), {{4, -2}}), zeros(6, 10))},
        {"consensus deletion", {{"e", 0x41, 100, "4M2D4M", ""}, {"f", 0x41, 100, "10M", ""},
                                {"g", 0x41, 100, "4M1D5M", ""}}, "4M2D4M", false,
         cat(cat(zeros(0, 8), cat(zeros(0, 4), cat({{4, 2}}, zeros(5, 8)))),
             cat(zeros(0, 4), cat({{4, 1}}, zeros(5, 8))))},
        {"reverse group: a read ending 2 short of the group's 5' end", {{"r1", 0x10, 100, "10M", ""},
                                                                        {"r2", 0x10, 100, "8M", ""}},
         "10M", true, cat(zeros(0, 10), cat(zeros(0, 7), {{7, -2}}))},
        {"the same without the coordinate end", {{"r1", 0x10, 100, "10M", ""}, {"r2", 0x10, 100, "8M", ""}},
         "10M", false, cat(zeros(0, 10), zeros(0, 8))},
        {"forward groups get no coordinate end", {{"r1", 0, 100, "10M", ""}, {"r2", 0, 100, "8M", ""}},
         "10M", true, cat(zeros(0, 10), zeros(0, 8))},
        {"mates pair up where both cover, and each stands alone elsewhere",
         {{"p", 0x41, 100, "4M1D3M", ""}, {"p", 0x81, 102, "2M1D6M", ""}}, "10M", false,
         cat(cat(zeros(0, 2), {{2, 0, true, 0}, {3, 0, true, 0}, {4, -1, true, -1}}),
             cat({{5, 0, true, 0}, {6, 0, true, 0}, {7, 0, true, 0}}, zeros(8, 10)))},
        {"an odd read without its mate counts nothing",
         {{"p", 0x41, 100, "10M", ""}, {"p", 0x81, 100, "10M", ""}, {"q", 0x41, 100, "5M2I3M", ""}}, "10M", false,
         [] {
             std::vector<IndelExpect> v;
             for (int c = 0; c < 10; ++c) v.push_back({c, 0, true, 0});
             return v;
         }()},
        {"an unmapped first read leaves everything alone", {{"u", 0x4, 100, "10M", ""}}, "10M", true, {}},
    };
    const IndelErrorModel& model = indelModel();
    const int dim = model.dim, n = model.maxLen;
    for (const Case& c : cases) {
        Group g(c.reads);
        std::vector<uint32_t> cigar = readstest::parseCigar(c.cigar);
        std::vector<uint8_t> raw = rawOf(cigar);
        const int len = cigar_query_len((int)cigar.size(), cigar.data());
        RepAwareErrorModel ctx;
        useModel(ctx, model, dim, len);
        // There is one row more than there are positions: position c lives in row c + 1, and row 0
        // keeps its start value.
        std::vector<double> lik((size_t)(len + 1) * dim, 1.0), want = lik;
        std::vector<int32_t> counts(lik.size(), 0), wantCounts = counts;
        IndelHistogram ins, del;
        // raw.size() counts reference columns, so the window takes in deleted ones: 10 for 4M2D4M,
        // where len is 8.
        collect_indel_error_data(ctx, g.reads, nullptr, g.clips, 100, 100 + (int64_t)raw.size(), len, raw, cigar,
                                 InsertionSet(), lik.data(), counts.data(), nullptr, &ins, &del, nullptr, nullptr,
                                 c.coordinateEnd);
        IndelHistogram wantIns, wantDel;
        for (const IndelExpect& e : c.expect) {
            const size_t row = (size_t)(e.c + 1) * dim;
            const double* v = e.pair ? model.lookupDuplex(sgn(e.v), std::abs(e.v), sgn(e.v2), std::abs(e.v2))
                                     : model.lookup(sgn(e.v), std::abs(e.v));
            for (int k = 0; k < dim; ++k) want[row + k] *= v[k];
            // Column n stands for value 0, so -2 with n = 10 is counted in column 8.
            ++wantCounts[row + n + e.v];
            // The histograms are keyed by absolute length and skip zeros; each mate of a pair
            // counts for itself.
            if (e.v) ++(e.v > 0 ? wantIns : wantDel)[std::abs(e.v)];
            if (e.pair) {
                ++wantCounts[row + n + e.v2];
                if (e.v2) ++(e.v2 > 0 ? wantIns : wantDel)[std::abs(e.v2)];
            }
        }
        for (size_t i = 0; i < counts.size(); ++i)
            EXPECT_EQ(counts[i], wantCounts[i]) << c.what << ": position " << (int)(i / dim) - 1 << " state "
                                                << (int)(i % dim) - n;
        for (size_t i = 0; i < lik.size(); ++i)
            EXPECT_NEAR(lik[i], want[i], 1e-12 * want[i]) << c.what << ": position " << (int)(i / dim) - 1;
        EXPECT_EQ(ins, wantIns) << c.what;
        EXPECT_EQ(del, wantDel) << c.what;
    }
}

TEST(UmiObservationsTest, IndelHistogramsAndRepeats) {
    // Keys are lengths for reads alone and for both mates of a pair; inside
    // a repeat the repeat histograms count too.
    Group g({{"a", 0x41, 100, "4M2D4M", ""}, {"b", 0x41, 100, "2M3I8M", ""}});
    // Both mates carry the one-base deletion, so this single pair adds 2 under length 1.
    Group p({{"p", 0x41, 100, "4M1D5M", ""}, {"p", 0x81, 100, "4M1D5M", ""}});
    const IndelErrorModel& model = indelModel();
    std::vector<uint32_t> cigar = readstest::parseCigar("10M");
    std::vector<uint8_t> raw = rawOf(cigar);
    RepAwareErrorModel ctx;
    ctx.defaultModel = &model;
    ctx.rep_em[{1, 5}] = &model;
    ctx.dim = model.dim;
    const std::vector<unsigned char> mask = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> repeatAt4 = mask;
    repeatAt4[4] = 1;
    // The cast gives both pointers one type, which the braced list needs. Each pass calls
    // initContext again, since the mask is handed over there.
    for (const std::vector<unsigned char>* m : {&mask, (const std::vector<unsigned char>*)&repeatAt4}) {
        ctx.initContext(0, 10, m);
        // One set of histograms takes both groups, so the collector has to add to them and not
        // start afresh: the deletion counts below combine length 2 from g with length 1 twice from
        // p.
        IndelHistogram ins, del, repIns, repDel;
        for (Group* grp : {&g, &p})
            collect_indel_error_data(ctx, grp->reads, nullptr, grp->clips, 100, 110, 10, raw, cigar, InsertionSet(),
                                     nullptr, nullptr, nullptr, &ins, &del, &repIns, &repDel, false);
        EXPECT_EQ(ins, (IndelHistogram{{3, 1}}));
        EXPECT_EQ(del, (IndelHistogram{{1, 2}, {2, 1}}));
        EXPECT_TRUE(repIns.empty());  // the insertion lies at position 2, outside
        // The deletions of a and of both p mates are noted at position 4, the one masked column,
        // so with that mask the repeat histogram equals the plain one.
        EXPECT_EQ(repDel, m == &mask ? IndelHistogram() : (IndelHistogram{{1, 2}, {2, 1}}));
    }
}

TEST(UmiObservationsTest, LocusModeHandsTheListsToTheTally) {
    // Locus mode: indel values against the reference; a position without a
    // model keeps only the sign; lengths past a signed byte are clamped.
    const IndelErrorModel& model = indelModel();
    // The consensus inserts two bases at positions 5 and 6. Measured against the reference, read a
    // has no indel there, and b has 3 inserted bases, noted at position 7, the first reference
    // base after them. Against the consensus, a would give -2 at position 5.
    std::vector<uint32_t> cigar = readstest::parseCigar("5M2I5M");
    std::vector<uint8_t> raw = rawOf(cigar);
    Group g({{"a", 0x41, 100, "10M", ""}, {"b", 0x41, 100, "5M3I5M", ""}});
    struct Mode {
        const ErrorModel* m;
        // The mode without a model also gets a window of no columns; there the +3 of read b comes
        // back as 1.
        int windowEnd;
        std::vector<std::vector<int>> want;  // per position, the values in read order
    };
    const Mode modes[] = {
        {&model, 12, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {}, {}, {0, 3}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {nullptr, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {}, {}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Mode& md : modes) {
        RepAwareErrorModel ctx;
        ctx.defaultModel = md.m;
        ctx.dim = model.dim;
        ctx.initContext(0, md.windowEnd, nullptr);
        RecordingTally tally;
        collect_indel_error_data(ctx, g.reads, nullptr, g.clips, 100, 110, 12, raw, cigar, InsertionSet(), nullptr,
                                 nullptr, &tally, nullptr, nullptr, nullptr, nullptr, true);
        EXPECT_EQ(tally.tid, 0);
        EXPECT_FALSE(tally.isBase);
        EXPECT_EQ(tally.dim, model.dim);
        EXPECT_EQ(tally.bqCalls, 1);
        // The two inserted positions have no reference base and are marked -1; position 7 goes on
        // at 105.
        EXPECT_EQ(tally.refPos, (std::vector<int32_t>{100, 101, 102, 103, 104, -1, -1, 105, 106, 107, 108, 109}));
        ASSERT_EQ(tally.single.size(), 12u);
        for (int c = 0; c < 12; ++c) {
            std::vector<int> got;
            for (const bq_t& o : tally.single[(size_t)c]) got.push_back((int8_t)o.value);
            EXPECT_EQ(got, md.want[(size_t)c]) << "position " << c;
        }
    }
    // A 200-base deletion is stored as -127, never wrapped into an insertion.
    Group d({{"d", 0x41, 100, "5M200D5M", ""}});
    // The 210M consensus spans the read's 5 + 200 + 5 reference bases. Cut to a signed byte, -200
    // would read as +56, a long insertion.
    std::vector<uint32_t> wide = readstest::parseCigar("210M");
    std::vector<uint8_t> wideRaw = rawOf(wide);
    for (const ErrorModel* m : {(const ErrorModel*)&model, (const ErrorModel*)nullptr}) {
        RepAwareErrorModel ctx;
        ctx.defaultModel = m;
        ctx.dim = model.dim;
        ctx.initContext(0, 210, nullptr);
        RecordingTally tally;
        collect_indel_error_data(ctx, d.reads, nullptr, d.clips, 100, 310, 210, wideRaw, wide, InsertionSet(),
                                 nullptr, nullptr, &tally, nullptr, nullptr, nullptr, nullptr, false);
        // The deletion is seen at position 5, its first missing base. The assertion guards the
        // element read next.
        ASSERT_EQ(tally.single[5].size(), 1u);
        EXPECT_EQ((int8_t)tally.single[5][0].value, m ? -127 : -1);
    }
    // Likelihood mode, the same deletion: state 0 counted, not an insertion.
    RepAwareErrorModel ctx;
    useModel(ctx, model, model.dim, 210);
    std::vector<int32_t> counts((size_t)211 * model.dim, 0);
    IndelHistogram del;
    collect_indel_error_data(ctx, d.reads, nullptr, d.clips, 100, 310, 210, wideRaw, wide, InsertionSet(), nullptr,
                             counts.data(), nullptr, nullptr, &del, nullptr, nullptr, false);
    // Row 6 is position 5, and its column 0 stands for -10, the longest deletion the model knows;
    // the deletion of 200 is counted there. The histogram still gets the full length.
    EXPECT_EQ(counts[(size_t)6 * model.dim], 1);
    EXPECT_EQ(del, (IndelHistogram{{200, 1}}));
}

// The first half drives collect_group_bq_data, where a column is a read offset and no consensus is
// passed. The second half gives the base collector a pair of mates in locus mode.
TEST(UmiObservationsTest, BaseLocusModeAndGroupBaseQualities) {
    SimpleBaseErrorModelWithLookupTable model;
    model.init(0, true, 1e-3);
    RepAwareErrorModel ctx;
    useModel(ctx, model, 4, 8);
    // Reads of one alignment: offsets of the first read are the positions;
    // clipped and inserted offsets have no reference position.
    Group g({{"a", 0x41, 102, "2S3M1I2M", "ACGTACGT", {{3, 10}}}, {"b", 0x41, 102, "2S3M1I2M", "ACGAACGN"},
             {"c", 0x41, 102, "2S3M1I", "ACGTAC"}});
    RecordingTally tally;
    std::vector<int32_t> counts(8 * 4, 0);
    collect_group_bq_data(ctx, 20, g.reads, nullptr, counts.data(), &tally);
    // Offsets 0 and 1 are clipped, 2 to 4 are 102 to 104, 5 is inserted, and 6 and 7 go on at 105
    // and 106.
    EXPECT_EQ(tally.refPos, (std::vector<int32_t>{-1, -1, 102, 103, 104, -1, 105, 106}));
    EXPECT_TRUE(tally.isBase);
    EXPECT_EQ(tally.bqCalls, 1);
    EXPECT_TRUE(tally.duplex.empty());
    // Offset 3 loses a, which has quality 10 there. Offset 6 lies past the end of c, which has 6
    // bases. At offset 7 c is missing again and b has an N, which leaves a alone.
    const std::vector<size_t> sizes = {3, 3, 3, 2, 3, 3, 2, 1};  // offset 3 of a is low; N and a short read
    for (size_t o = 0; o < 8; ++o) EXPECT_EQ(tally.single[o].size(), sizes[o]) << o;
    EXPECT_EQ(counts[3 * 4 + 0], 1);  // b's A at offset 3
    EXPECT_EQ(counts[3 * 4 + 3], 1);  // c's T; a's T is below 20
    // Likelihood mode: rows are the products of the lookups.
    std::vector<double> lik(8 * 4, 1.0);
    // The low T of read a must not enter row 3 here either, so that row is the product of the
    // lookups for c's T and b's A.
    collect_group_bq_data(ctx, 20, g.reads, lik.data(), nullptr, nullptr);
    const double* t = model.lookup(3, 30);
    const double* a = model.lookup(0, 30);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(lik[3 * 4 + k], t[k] * a[k], 1e-15);
    // The base collector in locus mode gives its lists, pairs included.
    Group p({{"p", 0x41, 100, "6M", "ACGTAC"}, {"p", 0x81, 104, "6M", "ACGTAC"}});
    std::vector<uint32_t> cigar = readstest::parseCigar("10M");
    std::vector<uint8_t> raw = rawOf(cigar);
    // The context was set up for 8 read offsets; this consensus has 10 columns, so the window is
    // set again before the next call.
    ctx.initContext(0, 10, nullptr);
    RecordingTally bt;
    collect_base_error_data(ctx, 20, p.reads, nullptr, p.clips, 100, 110, 10, raw, cigar, InsertionSet(), nullptr,
                            nullptr, &bt, true);
    EXPECT_EQ(bt.refPos, (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
    ASSERT_EQ(bt.duplex.size(), 10u);
    // Position 4 is covered by both mates. A pair goes into the duplex list and must not appear in
    // the single list as well.
    EXPECT_EQ(bt.duplex[4].size(), 1u);
    EXPECT_EQ(bt.duplex[4][0].value1, 0);
    EXPECT_EQ(bt.duplex[4][0].value2, 0);
    EXPECT_EQ(bt.single[3].size(), 1u);
    EXPECT_TRUE(bt.single[4].empty());
}

} // namespace

namespace {

// Random groups around a known consensus: the lists, counts and rows of both
// collectors against what the test worked out read by read.
TEST(UmiObservationsTest, RandomGroupsMatchAReadByReadWalk) {
    // The seed is fixed, so a failing round can be repeated. Odd rounds have mates, even rounds do
    // not.
    std::mt19937 rng(69);
    SimpleBaseErrorModelWithLookupTable baseModel;
    baseModel.init(0, true, 1e-3);
    const IndelErrorModel& indel = indelModel();
    const int dim = indel.dim, n = indel.maxLen;
    const int minQ = 20;
    int pairsSeen = 0, singlesSeen = 0, indelsSeen = 0;
    for (int round = 0; round < 300; ++round) {
        const obstest::RandomGroup rg = obstest::randomGroup(rng, round % 2 == 1);
        Group g(rg.specs);
        const int len = rg.len;
        // Expected lists, in the order the reads give them.
        std::vector<std::vector<std::pair<int, int>>> singles((size_t)len);
        std::vector<std::vector<std::array<int, 4>>> duplexes((size_t)len);
        std::vector<std::vector<int>> indelSingles((size_t)len);
        std::vector<std::vector<std::pair<int, int>>> indelPairs((size_t)len);
        // With mates, reads i and i + 1 belong together, so the walk goes in steps of two and b is
        // the second mate.
        const size_t step = rg.paired ? 2 : 1;
        for (size_t i = 0; i < rg.expect.size(); i += step) {
            for (int c = 0; c < len; ++c) {
                const obstest::Expected& a = rg.expect[i][(size_t)c];
                const obstest::Expected* b = rg.paired ? &rg.expect[i + 1][(size_t)c] : nullptr;
                // When both mates show a base they make a pair whatever the qualities; a base
                // without its mate's must reach minQ. Quality 10 is thus kept in a pair and
                // dropped alone.
                if (b && a.offset >= 0 && b->offset >= 0) {
                    duplexes[(size_t)c].push_back({a.code, a.qual, b->code, b->qual});
                } else {
                    for (const obstest::Expected* e : {&a, b})
                        if (e && e->offset >= 0 && e->qual >= minQ) singles[(size_t)c].emplace_back(e->code, e->qual);
                }
                // Pairing is decided separately for indels: a mate that deletes column c has no
                // base there but does have an indel value, so c can hold a single base and an
                // indel pair at once.
                if (b && a.indel && b->indel) {
                    indelPairs[(size_t)c].emplace_back(a.value, b->value);
                } else {
                    for (const obstest::Expected* e : {&a, b})
                        if (e && e->indel) indelSingles[(size_t)c].push_back(e->value);
                }
            }
        }
        // Base collector, locus mode: the lists themselves.
        RepAwareErrorModel ctx;
        useModel(ctx, baseModel, 4, len);
        RecordingTally tally;
        collect_base_error_data(ctx, minQ, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                                InsertionSet(), nullptr, nullptr, &tally, false);
        // The size checks allow for a tally that never received a list, which then counts as empty
        // at each position. Comparing whole vectors also fixes the order: entries must follow the
        // order of the reads.
        for (int c = 0; c < len; ++c) {
            std::vector<std::pair<int, int>> gotS;
            if (c < (int)tally.single.size())
                for (const bq_t& o : tally.single[(size_t)c]) gotS.emplace_back(o.value, o.qual);
            std::vector<std::array<int, 4>> gotD;
            if (c < (int)tally.duplex.size())
                for (const DuplexBQ& o : tally.duplex[(size_t)c]) gotD.push_back({o.value1, o.qual1, o.value2, o.qual2});
            ASSERT_EQ(gotS, singles[(size_t)c]) << "round " << round << " position " << c;
            ASSERT_EQ(gotD, duplexes[(size_t)c]) << "round " << round << " position " << c;
            singlesSeen += (int)gotS.size();
            pairsSeen += (int)gotD.size();
        }
        // Base collector, likelihood mode: rows are products of lookups.
        std::vector<double> lik((size_t)len * 4, 1.0);
        std::vector<int32_t> counts((size_t)len * 4, 0);
        collect_base_error_data(ctx, minQ, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                                InsertionSet(), lik.data(), counts.data(), nullptr, false);
        for (int c = 0; c < len; ++c) {
            double want[4] = {1, 1, 1, 1};
            int32_t wantCounts[4] = {0, 0, 0, 0};
            for (const auto& s : singles[(size_t)c]) {
                const double* v = baseModel.lookup(s.first, s.second);
                for (int k = 0; k < 4; ++k) want[k] *= v[k];
                ++wantCounts[s.first];
            }
            for (const auto& d : duplexes[(size_t)c]) {
                const double* v = baseModel.lookupDuplex(d[0], d[1], d[2], d[3]);
                for (int k = 0; k < 4; ++k) want[k] *= v[k];
                ++wantCounts[d[0]];
                ++wantCounts[d[2]];
            }
            for (int k = 0; k < 4; ++k) {
                ASSERT_NEAR(lik[(size_t)c * 4 + k], want[k], 1e-9 * want[k]) << "round " << round << " position " << c;
                ASSERT_EQ(counts[(size_t)c * 4 + k], wantCounts[k]) << "round " << round << " position " << c;
            }
        }
        // Indel collector, likelihood mode: counts by state and rows.
        RepAwareErrorModel ictx;
        useModel(ictx, indel, dim, len);
        std::vector<double> ilik((size_t)(len + 1) * dim, 1.0);
        std::vector<int32_t> icounts(ilik.size(), 0);
        collect_indel_error_data(ictx, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                                 InsertionSet(), ilik.data(), icounts.data(), nullptr, nullptr, nullptr, nullptr,
                                 nullptr, false);
        // Compared exactly, since no factor may reach this row.
        for (int k = 0; k < dim; ++k) ASSERT_EQ(ilik[(size_t)k], 1.0) << "row 0 is never written";
        for (int c = 0; c < len; ++c) {
            std::vector<double> want((size_t)dim, 1.0);
            std::vector<int32_t> wantCounts((size_t)dim, 0);
            for (int v : indelSingles[(size_t)c]) {
                const double* row = indel.lookup(sgn(v), std::abs(v));
                for (int k = 0; k < dim; ++k) want[(size_t)k] *= row[k];
                // stateOf gives the column of a signed value. Indel lengths in these groups go up
                // to 3, well inside the model's 10.
                ++wantCounts[(size_t)indel.stateOf(v)];
                // Only nonzero lone values are counted, so plain agreement can't satisfy the check
                // at the end.
                indelsSeen += v != 0;
            }
            for (const auto& p : indelPairs[(size_t)c]) {
                const double* row = indel.lookupDuplex(sgn(p.first), std::abs(p.first), sgn(p.second), std::abs(p.second));
                for (int k = 0; k < dim; ++k) want[(size_t)k] *= row[k];
                ++wantCounts[(size_t)indel.stateOf(p.first)];
                ++wantCounts[(size_t)indel.stateOf(p.second)];
            }
            const size_t row = (size_t)(c + 1) * dim;
            for (int k = 0; k < dim; ++k) {
                ASSERT_EQ(icounts[row + k], wantCounts[(size_t)k])
                    << "round " << round << " position " << c << " state " << k - n;
                ASSERT_NEAR(ilik[row + k], want[(size_t)k], 1e-9 * want[(size_t)k]) << "round " << round;
            }
        }
    }
    // The rounds reached every kind of observation.
    EXPECT_GT(pairsSeen, 100);
    EXPECT_GT(singlesSeen, 1000);
    EXPECT_GT(indelsSeen, 50);
}

} // namespace

namespace {

// A tally counting sites alone, those at reference positions in [lo, hi).
struct SpanTally : RecordingTally {
    int64_t lo = 0, hi = 0;
    // Reports the span to the collector; the reference index is not looked at. With lo and hi left
    // at 0 the span is empty.
    bool siteSpan(int32_t, int64_t& a, int64_t& b) const override {
        a = lo;
        b = hi;
        return true;
    }
};

// Such a tally is handed the same lists as one taking every column, at the
// columns of its span's reference bases, and none elsewhere: nothing of
// those columns is lost however the span cuts the group, clipped and
// inserted bases included, mates paired or not.
TEST(UmiObservationsTest, ASiteSpanKeepsItsColumnsWhole) {
    // Each group is collected twice with one context, first by a tally without a span, then by one
    // with it. The first result, filtered by reference position, is what the second must hold.
    std::mt19937 rng(70);
    SimpleBaseErrorModelWithLookupTable baseModel;
    baseModel.init(0, true, 1e-3);
    const int minQ = 20;
    int kept = 0, dropped = 0, cut = 0;
    for (int round = 0; round < 400; ++round) {
        const obstest::RandomGroup rg = obstest::randomGroup(rng, round % 2 == 1);
        Group g(rg.specs);
        const int len = rg.len;
        RepAwareErrorModel ctx;
        useModel(ctx, baseModel, 4, len);
        RecordingTally full;
        collect_base_error_data(ctx, minQ, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                                InsertionSet(), nullptr, nullptr, &full, false);
        // Spans inside, across either end, around, outside and empty.
        const int64_t w = rg.end - rg.start;
        auto at = [&](int64_t a, int64_t b) { return rg.start + a + (int64_t)(rng() % (uint32_t)(b - a + 1)); };
        SpanTally part;
        // Five is odd, so each kind of span meets both paired and unpaired rounds. The empty span
        // lies past the group in odd rounds and inside it, or at its end, in even ones.
        switch (round % 5) {
        case 0: part.lo = at(0, w / 2); part.hi = at(w / 2, w); break;
        case 1: part.lo = rg.start - 5; part.hi = at(0, w); break;
        case 2: part.lo = at(0, w); part.hi = rg.end + 5; break;
        case 3: part.lo = rg.start - 50; part.hi = rg.end + 50; break;
        default: part.lo = part.hi = round % 2 ? rg.end + 1 : at(0, w); break;
        }
        collect_base_error_data(ctx, minQ, g.reads, nullptr, g.clips, rg.start, rg.end, len, rg.raw, rg.cigar,
                                InsertionSet(), nullptr, nullptr, &part, false);
        bool anyOut = false;
        for (int c = 0; c < len; ++c) {
            // A column without a reference base has -1, which is below each lo drawn here, so it
            // counts as outside the span.
            const int32_t ref = c < (int)full.refPos.size() ? full.refPos[(size_t)c] : -1;
            const bool in = ref >= part.lo && ref < part.hi;
            auto singles = [](const RecordingTally& t, int c) {
                std::vector<std::pair<int, int>> v;
                if (c < (int)t.single.size())
                    for (const bq_t& o : t.single[(size_t)c]) v.emplace_back(o.value, o.qual);
                return v;
            };
            auto pairs = [](const RecordingTally& t, int c) {
                std::vector<std::array<int, 4>> v;
                if (c < (int)t.duplex.size())
                    for (const DuplexBQ& o : t.duplex[(size_t)c]) v.push_back({o.value1, o.qual1, o.value2, o.qual2});
                return v;
            };
            const auto wantS = in ? singles(full, c) : std::vector<std::pair<int, int>>();
            const auto wantD = in ? pairs(full, c) : std::vector<std::array<int, 4>>();
            ASSERT_EQ(singles(part, c), wantS) << "round " << round << " position " << c;
            ASSERT_EQ(pairs(part, c), wantD) << "round " << round << " position " << c;
            if (in) kept += (int)(wantS.size() + wantD.size());
            if (!in && !singles(full, c).empty()) anyOut = true, dropped += (int)singles(full, c).size();
        }
        // Counts only spans that are not empty and yet leave observations out, since an empty span
        // says little about cutting a group.
        cut += anyOut && part.lo < part.hi;
        // A tally that was handed nothing has no positions to compare; one that got lists must get
        // the full refPos, columns outside its span included.
        if (!part.single.empty() || !part.duplex.empty()) EXPECT_EQ(part.refPos, full.refPos) << "round " << round;
    }
    EXPECT_GT(kept, 1000);
    EXPECT_GT(dropped, 1000);
    EXPECT_GT(cut, 100) << "spans that keep some columns of a group and drop others";
    // Column positions that do not say deleted where the consensus deletes:
    // three reference bases share a column, of which a read keeps the last.
    std::vector<uint32_t> cigar = readstest::parseCigar("5M2D5M");
    // Code 0 is BAM_CMATCH, here for 12 reference bases, where rawOf would put BAM_CDEL for 105
    // and 106. Bases 105, 106 and 107 then land on consensus position 5.
    const std::vector<uint8_t> allM(12, 0);
    Group g({{"a", 0x41, 100, "12M", "ACGTACGTACGT"}, {"b", 0x41, 100, "12M", "ACGTACGTACGT"}});
    RepAwareErrorModel ctx;
    useModel(ctx, baseModel, 4, 10);
    RecordingTally full;
    SpanTally part;
    // The span covers the whole window, so both tallies must agree, at the shared column too.
    part.lo = 100;
    part.hi = 112;
    for (RecordingTally* t : {&full, static_cast<RecordingTally*>(&part)})
        collect_base_error_data(ctx, minQ, g.reads, nullptr, g.clips, 100, 112, 10, allM, cigar, InsertionSet(),
                                nullptr, nullptr, t, false);
    ASSERT_EQ(full.single.size(), 10u);
    ASSERT_EQ(full.single[5].size(), 2u);
    EXPECT_EQ(full.single[5][0].value, code('T'));  // the base at 107
    ASSERT_EQ(part.single.size(), 10u);
    for (int c = 0; c < 10; ++c) {
        ASSERT_EQ(part.single[(size_t)c].size(), full.single[(size_t)c].size()) << c;
        for (size_t k = 0; k < full.single[(size_t)c].size(); ++k)
            EXPECT_EQ(part.single[(size_t)c][k].value, full.single[(size_t)c][k].value) << c;
    }
}

// A site table that takes the lists alone, as a tally without counts does.
struct ListsOnlyTable : LocusAlleleCount {
    using LocusAlleleCount::LocusAlleleCount;
    // Returning false declines the counts, and the collector then has to hand over the lists.
    bool accumBaseCounts(int32_t, int64_t, int, const SiteBaseCount*) override { return false; }
};

// Small families are tallied from counts, larger ones from the lists: the
// site tables end up the same as from the lists, however the sites cut the
// group, whatever the sites' major bases, below and above 8 reads.
TEST(UmiObservationsTest, CountedFamiliesTallyAsTheLists) {
    std::mt19937 rng(71);
    SimpleBaseErrorModelWithLookupTable baseModel;
    baseModel.init(0, true, 1e-3);
    int counted = 0;
    for (int round = 0; round < 300; ++round) {
        obstest::RandomGroup rg = obstest::randomGroup(rng, false);
        if (round % 3 == 2) {
            // Copies of the reads: a family of up to 21.
            const std::vector<obstest::ReadSpec> one = rg.specs;
            // The source is the copy, because a vector must not be given its own range to insert.
            // expect is not extended, so it no longer matches specs; this test doesn't use it.
            for (int k = 0; k < 2; ++k) rg.specs.insert(rg.specs.end(), one.begin(), one.end());
        }
        Group g(rg.specs);
        RepAwareErrorModel ctx;
        useModel(ctx, baseModel, 4, rg.len);
        const int64_t w = rg.end - rg.start;
        // lo falls between 3 before the start and just short of the middle, hi between just past
        // the middle and 3 beyond the end. The lower limit of lo + 1 keeps the interval from being
        // empty.
        const int64_t lo = rg.start - 3 + (int64_t)(rng() % (uint32_t)(w / 2 + 3));
        const int64_t hi = std::max<int64_t>(lo + 1, rg.end + 3 - (int64_t)(rng() % (uint32_t)(w / 2 + 3)));
        // One interval, or two with a gap between them.
        std::vector<TidInterval> sites{{0, (uint32_t)lo, (uint32_t)hi}};
        // For lo 1000 and hi 1008 this gives 1000 to 1004 and 1006 to 1008, ends exclusive. A
        // length above 6 leaves both parts non-empty.
        if (round % 2 && hi - lo > 6) {
            const int64_t mid = lo + (hi - lo) / 2;
            sites = {{0, (uint32_t)lo, (uint32_t)mid}, {0, (uint32_t)(mid + 2), (uint32_t)hi}};
        }
        ListsOnlyTable lists(sites);
        LocusAlleleCount table(sites);
        for (LocusAlleleCount* t : {static_cast<LocusAlleleCount*>(&lists), &table})
            for (auto& kv : t->intervals())
                for (size_t i = 0; i < kv.second.size(); ++i) {
                    // Gives values from -1 to 3, each once in five neighbouring sites: round 0
                    // starts -1, 1, 3, 0, 2. Both tables get the same values, as the rule uses
                    // index and round alone.
                    kv.second[i].majorBase = (int)((i * 7 + (size_t)round) % 5) - 1;
                    kv.second[i].baseSplit.assign(43, {0, 0});
                }
        for (LocusAlleleCount* t : {static_cast<LocusAlleleCount*>(&lists), &table})
            collect_base_error_data(ctx, 20, g.reads, nullptr, g.clips, rg.start, rg.end, rg.len, rg.raw, rg.cigar,
                                    InsertionSet(), nullptr, nullptr, t, false);
        const std::string want = obstest::printedCounts(lists);
        ASSERT_EQ(obstest::printedCounts(table), want) << "round " << round;
        int64_t obs = 0;
        for (const auto& kv : table.intervals())
            for (const AlleleCount& a : kv.second) obs += a.baseObs;
        // Counts rounds with at most 8 reads that put some base on a site, so the comparison can't
        // pass on empty tables alone.
        counted += g.reads.size() <= 8 && obs > 0;
    }
    EXPECT_GT(counted, 100);
    // Reads aligned where the consensus clips: those columns have no site.
    Group g({{"a", 0x41, 100, "10M", "ACGTACGTAC"}, {"b", 0x41, 100, "10M", "ACGTACGTAC"}});
    // The consensus clips three columns, so the reads' bases at 100 to 102 lie under the clip.
    // Site 101 must stay at 0 although both reads cover it, while 104 gets 2.
    const std::vector<uint32_t> cigar = readstest::parseCigar("3S7M");
    RepAwareErrorModel ctx;
    useModel(ctx, baseModel, 4, 10);
    ListsOnlyTable lists(std::vector<TidInterval>{{0, 98, 112}});
    LocusAlleleCount table(std::vector<TidInterval>{{0, 98, 112}});
    for (LocusAlleleCount* t : {static_cast<LocusAlleleCount*>(&lists), &table})
        collect_base_error_data(ctx, 20, g.reads, nullptr, g.clips, 100, 110, 10, obstest::rawOf(cigar), cigar,
                                InsertionSet(), nullptr, nullptr, t, false);
    EXPECT_EQ(lists.find(0, 101)->baseObs, 0);
    EXPECT_EQ(lists.find(0, 104)->baseObs, 2);
    EXPECT_EQ(obstest::printedCounts(table), obstest::printedCounts(lists));
}

} // namespace

namespace {

// calc_overlap is read once per process: the test runs itself again with
// the switch set to 0, where mates no longer pair up.
TEST(UmiObservationsTest, CalcOverlapZeroKeepsMatesApart) {
    // An unset variable marks the outer run, a set one the inner run started below.
    const char* v = getenv("calc_overlap");
    if (!v) {
        int status = 0;
        // The path uses this process's own number, because /proc/self/exe would mean the shell
        // that carries out the command. The filter keeps the inner run to this one test.
        const std::string out = testutil::run(
            "calc_overlap=0 /proc/" + std::to_string(getpid()) +
                "/exe --gtest_filter=UmiObservationsTest.CalcOverlapZeroKeepsMatesApart 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        // A filter that matches nothing also exits with 0, so the status alone doesn't show that
        // the test ran.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        EXPECT_TRUE(umi_pair_observations_enabled());
        return;
    }
    // This part is also reached when the variable came from the caller's environment; the checks
    // below hold for the value 0 alone.
    ASSERT_STREQ(v, "0");
    EXPECT_FALSE(umi_pair_observations_enabled());
    Group p({{"p", 0x41, 100, "6M", "ACGTAC"}, {"p", 0x81, 104, "6M", "ACGTAC"}});
    SimpleBaseErrorModelWithLookupTable model;
    model.init(0, false, 1e-3);
    RepAwareErrorModel ctx;
    useModel(ctx, model, 4, 10);
    std::vector<uint32_t> cigar = readstest::parseCigar("10M");
    std::vector<uint8_t> raw = rawOf(cigar);
    RecordingTally tally;
    collect_base_error_data(ctx, 20, p.reads, nullptr, p.clips, 100, 110, 10, raw, cigar, InsertionSet(), nullptr,
                            nullptr, &tally, true);
    EXPECT_TRUE(tally.duplex.empty());
    ASSERT_EQ(tally.single.size(), 10u);
    // Positions 4 and 5 are covered by both mates and hold two single bases each, where pairing
    // would leave one duplex entry and no single ones.
    for (int c = 0; c < 10; ++c) EXPECT_EQ(tally.single[(size_t)c].size(), c == 4 || c == 5 ? 2u : 1u) << c;
}

} // namespace

}  // namespace umiobservationstest
