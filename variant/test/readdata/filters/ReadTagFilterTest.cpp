/*
 * Checks a filter that keeps or drops reads by one tag condition, written as tag, type and value
 * with an optional sign. A table of hand-made reads, each with at most one added tag, shows which
 * of them a condition keeps, for the filter and its clone alike. The same kinds of condition are
 * then run over a BAM file and compared with samtools filter expressions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/filters/ReadTagFilter.h"

using rftest::create;

namespace {
std::unique_ptr<BAMRead> tagged(const char tag[2], char type, const void* value, int len) {
    readstest::BamPtr b = readstest::makeRecord({});
    // A null tag leaves the record without the extra tag, which gives the table its read with
    // nothing to match.
    if (tag) bam1_aux_append(b.get(), tag, type, len, value);
    return std::unique_ptr<BAMRead>(new BAMRead(b.get(), nullptr, 0));
}
} // namespace

TEST(ReadTagFilter, Conditions) {
    const int8_t c0 = 0;
    const uint16_t s0 = 0;
    const int32_t i5 = 5;
    const float f15 = 1.5f;
    const char z[] = "abc";
    const char a = 'x';
    struct Value { const char* tag; char type; const void* v; int len; };
    // The length of a Z value counts its closing zero byte, hence 4 for "abc".
    const Value values[] = {
        {"NM", 'c', &c0, 1}, {"NM", 'S', &s0, 2}, {"NM", 'i', &i5, 4}, {nullptr, 0, nullptr, 0},
        {"XS", 'f', &f15, 4}, {"XZ", 'Z', z, 4}, {"XA", 'A', &a, 1}, {"NM", 'Z', z, 4},
    };
    struct Case { const char* cond; std::vector<int> kept; };  // indexes into values
    // Type i covers the integer widths c, S and i, but not the NM stored as text. A float is
    // matched as text with six decimals, so 1.5 finds nothing. The minus form also keeps reads
    // that lack the tag.
    const Case cases[] = {
        {"NM:i:0", {0, 1}},
        {"-NM:i:0", {2, 3, 4, 5, 6, 7}},
        {"NM:i:", {0, 1, 2}},
        {"+NM:i:5", {2}},
        {"XS:f:1.500000", {4}},
        {"XS:f:1.5", {}},
        {"XZ:Z:abc", {5}},
        {"XZ:Z:ab", {}},
        {"XZ:Z:", {5}},
        {"XA:A:x", {6}},
        {"NM:Z:abc", {7}},
    };
    std::vector<std::unique_ptr<BAMRead>> reads;
    for (const Value& v : values) reads.push_back(tagged(v.tag, v.type, v.v, v.len));
    for (const Case& c : cases) {
        auto f = create("ReadTagFilter", c.cond);
        ASSERT_TRUE(f) << c.cond;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        for (size_t i = 0; i < reads.size(); ++i) {
            bool keep = std::find(c.kept.begin(), c.kept.end(), (int)i) != c.kept.end();
            EXPECT_EQ(f->filter(reads[i].get()) == reads[i].get(), keep) << c.cond << " read " << i;
            EXPECT_EQ(clone->filter(reads[i].get()) == reads[i].get(), keep) << c.cond << " read " << i;
        }
    }
    // A read without a record never matches.
    auto f = create("ReadTagFilter", "-NM:i:0");
    Read plain;
    EXPECT_EQ(f->filter(&plain), &plain);
}

TEST(ReadTagFilter, MatchesSamtoolsOnD1) {
    struct Case { const char* cond; const char* samtools; };
    const Case cases[] = {
        {"NM:i:0", "-e '[NM]==0'"},
        {"-NM:i:0", "-e '!([NM]==0)'"},
        {"NM:i:", "-e 'exists([NM])'"},
        {"XA:Z:", "-e 'exists([XA])'"},
    };
    for (const Case& c : cases) {
        auto f = create("ReadTagFilter", c.cond);
        ASSERT_TRUE(f);
        rftest::expectKeepsLikeSamtools(rftest::kD1, {f.get()}, c.samtools, c.cond);
    }
}
