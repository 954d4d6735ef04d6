// The Realigner's mate fix-up through its own interface: which pairs are
// matched, what their records become, which reads a shard writes, and that
// no read is lost when mate fixing is off.

#include "algo/rewrite/RealignMateFixer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "readdata/ReadWriter.h"
#include "readdata/bam1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace realignmatefixertest {

namespace {

// Keeps copies of what the fixer writes.
class CaptureWriter : public ReadWriter {
public:
    CaptureWriter() : ReadWriter("capture.bam", {}) {}
    ~CaptureWriter() override {
        for (bam1_t* b : records) bam1_destroy(b);
    }
    int doneBam() override { return 0; }
    int write(bam1_t* b) override {
        if (failing) {
            errText = "disk full";
            return -1;
        }
        records.push_back(bam1_dup(b));
        return 0;
    }
    void setThreads(thread_coop*) override {}
    // The first record of that name with all of flagBits and none of without.
    const bam1_t* find(const char* name, int flagBits, int without = 0) const {
        for (const bam1_t* b : records)
            if (!strcmp(bam1_qname(b), name) && (b->core.flag & flagBits) == flagBits && !(b->core.flag & without))
                return b;
        return nullptr;
    }
    std::vector<bam1_t*> records;
    bool failing = false;
};

uint32_t cig(int len, int op) { return (uint32_t)len << 4 | op; }

struct Rec {
    std::string name;
    int flag, tid, pos, mapq;
    std::vector<uint32_t> cigar;
    int mtid, mpos, isize;
    std::string aux;  // raw aux bytes
};

bam1_t* make(const Rec& r) {
    bam1_t* b = bam1_init();
    const int len = r.cigar.empty() ? 100 : cigar_query_len((int)r.cigar.size(), r.cigar.data());
    std::string seq(len, 'A');
    const int end = r.pos + (r.cigar.empty() ? 1 : cigar_ref_len((int)r.cigar.size(), r.cigar.data()));
    bam1_build(b, r.name.c_str(), (int)r.name.size() + 1, r.flag, r.tid, r.pos, end, r.mapq, (int)r.cigar.size(),
               r.cigar.data(), r.mtid, r.mpos, r.isize, len, seq.c_str(), nullptr, (int)r.aux.size(),
               (const uint8_t*)r.aux.data());
    return b;
}

std::string tagZ(const bam1_t* b, const char* tag) {
    const uint8_t* s = bam1_aux_get(b, tag);
    return s ? bam1_aux2Z(s) : "-";
}
int64_t tagI(const bam1_t* b, const char* tag) {
    const uint8_t* s = bam1_aux_get(b, tag);
    return s ? bam1_aux2i(s) : -1;
}

const std::vector<uint32_t> k100M = {cig(100, BAM_CMATCH)};

class RealignMateFixerTest : public testing::Test {
protected:
    void SetUp() override {
        contig.name = "c1";
        contig.length = 100000;
        context.contig = &contig;
        context.shard.contig = "c1";
        context.shard.start = 0;
        context.shard.end = 100000;
    }
    // Records the fixer does not own live as long as the test (as reads
    // live in the cache while the fixer holds them).
    bam1_t* keep(const Rec& r) {
        bam1_t* b = make(r);
        held.emplace_back(b, bam1_destroy);
        return b;
    }
    // Adds a read the engine passes unchanged.
    void add(RealignMateFixer& f, const Rec& r, bool canFlush = true) {
        f.addRead(f.makeItem(keep(r), false, false), canFlush);
    }
    // Adds a read realignment changed (its record owned by the item).
    void addModified(RealignMateFixer& f, const Rec& r) { f.addRead(f.makeItem(make(r), true, true), false); }

    Contig contig;
    AlgoContext context;
    CaptureWriter writer;
    std::vector<std::unique_ptr<bam1_t, void (*)(bam1_t*)>> held;
};

} // namespace

TEST(RealignRecordOps, InsertSizeEndAndTags) {
    struct Case {
        Rec a, b;
        int32_t isize;
    } cases[] = {
        // forward at 100, reverse mate 300-399: 5' ends 100 and 399
        {{"p", 0x61, 0, 100, 60, k100M, 0, 300, 0}, {"p", 0x91, 0, 300, 60, k100M, 0, 100, 0}, 300},
        {{"p", 0x91, 0, 300, 60, k100M, 0, 100, 0}, {"p", 0x61, 0, 100, 60, k100M, 0, 300, 0}, -300},
        // the same 5' end still counts one base
        {{"p", 0x41, 0, 100, 60, k100M, 0, 100, 0}, {"p", 0x81, 0, 100, 60, k100M, 0, 100, 0}, 1},
        // a deletion lengthens the reverse mate's reference span
        {{"p", 0x61, 0, 100, 60, k100M, 0, 300, 0},
         {"p", 0x91, 0, 300, 60, {cig(50, 0), cig(10, BAM_CDEL), cig(50, 0)}, 0, 100, 0}, 310},
        {{"p", 0x69, 0, 100, 60, k100M, 0, 100, 0}, {"p", 0x95, 0, 100, 0, {}, 0, 100, 0}, 0},
        {{"p", 0x61, 0, 100, 60, k100M, 1, 300, 0}, {"p", 0x91, 1, 300, 60, k100M, 0, 100, 0}, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> a(make(c.a), bam1_destroy), b(make(c.b), bam1_destroy);
        EXPECT_EQ(bam1_insert_size(a.get(), b.get()), c.isize) << c.a.flag << " " << c.b.flag;
    }
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> r(make({"r", 0, 0, 10, 60, {cig(5, 4), cig(20, 0), cig(3, 2)}, -1, -1, 0}),
                                                 bam1_destroy);
    EXPECT_EQ(bam1_end(r.get()), 33);
    bam1_set_mc(r.get(), "20M");
    bam1_set_mq(r.get(), 37, false);
    bam1_set_mc(r.get(), "30M");
    EXPECT_EQ(tagZ(r.get(), "MC"), "30M");
    EXPECT_EQ(tagI(r.get(), "MQ"), 37);
    bam1_set_mq(r.get(), 0, true);
    bam1_set_mc(r.get(), "");
    EXPECT_EQ(tagI(r.get(), "MQ"), -1);
    EXPECT_EQ(tagZ(r.get(), "MC"), "-");
}

// Both mates realigned: each takes the other's new position, CIGAR and
// MAPQ, and the insert size follows; a pair past the limit, a pair across
// contigs, and secondary or supplementary records keep their mate fields.
TEST_F(RealignMateFixerTest, PairsMatchedWithinTheLimitOnly) {
    RealignMateFixer f(&context, &writer, 3000, 200, 150000);
    f.reset(0);
    const std::vector<uint32_t> moved = {cig(60, 0), cig(4, BAM_CDEL), cig(40, 0)};
    addModified(f, {"both", 0x63, 0, 1010, 70, moved, 0, 1200, 300});
    addModified(f, {"both", 0x93, 0, 1190, 50, {cig(90, 0), cig(10, 4)}, 0, 1000, -300});
    add(f, {"far", 0x63, 0, 1050, 60, k100M, 0, 5000, 4050});
    add(f, {"far", 0x93, 0, 5000, 60, k100M, 0, 1050, -4050});
    add(f, {"other", 0x61, 0, 1060, 60, k100M, 1, 700, 0});
    add(f, {"sec", 0x161, 0, 1070, 60, k100M, 0, 1300, 333});
    add(f, {"sec", 0x61, 0, 1080, 60, k100M, 0, 1300, 320});
    add(f, {"sec", 0x891, 0, 1300, 60, k100M, 0, 1080, -320});
    add(f, {"sec", 0x91, 0, 1300, 60, k100M, 0, 1080, -320});
    f.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 9u);

    const bam1_t* a = writer.find("both", 0x40);
    const bam1_t* b = writer.find("both", 0x80);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->core.mpos, 1190);
    EXPECT_EQ(b->core.mpos, 1010);
    EXPECT_EQ(tagZ(a, "MC"), "90M10S");
    EXPECT_EQ(tagZ(b, "MC"), "60M4D40M");
    EXPECT_EQ(tagI(a, "MQ"), 50);
    EXPECT_EQ(tagI(b, "MQ"), 70);
    EXPECT_EQ(a->core.isize, 1279 - 1010 + 1);
    EXPECT_EQ(b->core.isize, -(1279 - 1010 + 1));

    for (const char* name : {"far", "other"}) {
        for (const bam1_t* r : writer.records) {
            if (strcmp(bam1_qname(r), name)) continue;
            EXPECT_EQ(tagZ(r, "MC"), "-") << name;
            EXPECT_EQ(tagI(r, "MQ"), -1) << name;
        }
    }
    EXPECT_EQ(writer.find("far", 0x40)->core.isize, 4050);
    EXPECT_EQ(writer.find("other", 0x40)->core.mpos, 700);
    const bam1_t* secondary = writer.find("sec", 0x100);
    const bam1_t* supplementary = writer.find("sec", 0x800);
    ASSERT_TRUE(secondary && supplementary);
    EXPECT_EQ(secondary->core.isize, 333);
    EXPECT_EQ(tagI(secondary, "MQ"), -1);
    EXPECT_EQ(tagI(supplementary, "MQ"), -1);
    // The primary pair of that name was matched all the same.
    EXPECT_EQ(tagI(writer.find("sec", 0x40, 0x900), "MQ"), 60);
    // Written in output order.
    for (size_t i = 1; i < writer.records.size(); ++i)
        EXPECT_LE(writer.records[i - 1]->core.pos, writer.records[i]->core.pos);
}

// An unmapped read goes with its realigned mate: same position and bin, the
// mate's CIGAR and MAPQ as MC and MQ; the mate has no MQ for it. Both
// unmapped: nothing to take over, mate tags dropped.
TEST_F(RealignMateFixerTest, UnmappedReadPlacedWithItsMate) {
    RealignMateFixer f(&context, &writer, 3000, 200, 150000);
    f.reset(0);
    const std::vector<uint32_t> moved = {cig(30, 0), cig(2, BAM_CINS), cig(68, 0)};
    addModified(f, {"u", 0x49, 0, 2040, 60, moved, 0, 2000, 0});
    add(f, {"u", 0x85, 0, 2000, 0, {}, 0, 2000, 0});
    f.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 2u);
    const bam1_t* mapped = writer.find("u", 0x40);
    const bam1_t* unmapped = writer.find("u", 0x84);
    ASSERT_TRUE(mapped && unmapped);
    EXPECT_EQ(unmapped->core.pos, 2040);
    EXPECT_EQ(unmapped->core.mpos, 2040);
    EXPECT_EQ(unmapped->core.bin, bam_reg2bin(2040, 2041));
    EXPECT_EQ(mapped->core.mpos, 2040);
    EXPECT_EQ(tagZ(unmapped, "MC"), "30M2I68M");
    EXPECT_EQ(tagI(unmapped, "MQ"), 60);
    EXPECT_EQ(tagI(mapped, "MQ"), -1);
    EXPECT_EQ(tagZ(mapped, "MC"), "-");
    EXPECT_EQ(mapped->core.isize, 0);
    EXPECT_EQ(unmapped->core.isize, 0);
}

// Reads of the margins are matched (their mates in the shard get the fields)
// but written by the neighbouring shard; every written record loses PG.
TEST_F(RealignMateFixerTest, MarginReadsFixedButNotWritten) {
    context.shard.start = 1000;
    context.shard.end = 2000;
    RealignMateFixer f(&context, &writer, 3000, 200, 150000);
    f.reset(0);
    const std::string pg = std::string("PGZ") + "bwa" + '\0';
    addModified(f, {"left", 0x63, 0, 900, 33, k100M, 0, 1100, 300, pg});
    add(f, {"left", 0x93, 0, 1100, 60, k100M, 0, 880, -320, pg});
    add(f, {"in", 0x63, 0, 1500, 60, k100M, 0, 1900, 500, pg});
    add(f, {"in", 0x93, 0, 1900, 60, k100M, 0, 1500, -500, pg});
    add(f, {"right", 0x63, 0, 1950, 60, k100M, 0, 2100, 250, pg});
    add(f, {"right", 0x93, 0, 2100, 60, k100M, 0, 1950, -250, pg});
    f.flushAtShardEnd();
    std::vector<std::string> names;
    for (const bam1_t* b : writer.records) {
        names.push_back(std::string(bam1_qname(b)) + "@" + std::to_string(b->core.pos));
        EXPECT_FALSE(bam1_aux_get(b, "PG"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"left@1100", "in@1500", "in@1900", "right@1950"}));
    const bam1_t* left = writer.find("left", 0x80);
    EXPECT_EQ(left->core.mpos, 900);
    EXPECT_EQ(tagI(left, "MQ"), 33);
    EXPECT_EQ(left->core.isize, -(1199 - 900 + 1));
}

// With mate fixing off nothing is paired, yet reads still wait long enough
// that one realigned leftwards is neither dropped nor written out of order.
TEST_F(RealignMateFixerTest, MateFixingOffKeepsEveryReadInOrder) {
    RealignMateFixer f(&context, &writer, 0, 200, 150000);
    f.reset(0);
    const int n = 2500;
    for (int i = 0; i < n; ++i) {
        add(f, {"r" + std::to_string(i), 0x63, 0, 10000 + i, 60, k100M, 0, 10000 + i + 200, 300});
        if (i == 1999) addModified(f, {"moved", 0x63, 0, 10000 + i - 200, 60, k100M, 0, 12100, 400});
    }
    f.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), (size_t)n + 1);
    for (size_t i = 1; i < writer.records.size(); ++i)
        ASSERT_LE(writer.records[i - 1]->core.pos, writer.records[i]->core.pos) << i;
    for (const bam1_t* b : writer.records) {
        EXPECT_EQ(tagI(b, "MQ"), -1);
        EXPECT_EQ(b->core.isize, strcmp(bam1_qname(b), "moved") ? 300 : 400);
    }
    EXPECT_GT(f.lastMateFixLoc(), 10000u);  // reads were released on the way
}

// Reads are released once the newest lies 400 bases past them and their
// mates; those behind are written, and a write failure names the file.
TEST_F(RealignMateFixerTest, ReleaseRuleAndWriteFailure) {
    RealignMateFixer f(&context, &writer, 3000, 200, 150000);
    f.reset(0);
    add(f, {"a_waits", 0x63, 0, 100, 60, k100M, 0, 2000, 2000});
    for (int i = 0; i < 999; ++i) add(f, {"s" + std::to_string(i), 0, 0, 100 + i, 60, k100M, -1, -1, 0});
    // The 1000th add is at 1098: everything up to 697 may go, but the first
    // read's mate (2000) is ahead, so nothing does.
    EXPECT_EQ(writer.records.size(), 0u);
    for (int i = 0; i < 1000; ++i) add(f, {"t" + std::to_string(i), 0, 0, 2401 + i, 60, k100M, -1, -1, 0});
    // The mate never came; at 3400 the first read and those up to 2999 go.
    EXPECT_GE(writer.records.size(), 1000u);
    EXPECT_STREQ(bam1_qname(writer.records[0]), "a_waits");
    EXPECT_EQ(writer.records.back()->core.pos, 2999);
    EXPECT_EQ(f.lastMateFixLoc(), 2999u);
    // A read behind the written ones is what the release distance guards
    // against; it is dropped there (never written out of order).
    add(f, {"late", 0, 0, 1000, 60, k100M, -1, -1, 0});
    writer.failing = true;
    try {
        f.flushAtShardEnd();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Realigner: Failed to write to capture.bam: disk full"), std::string::npos)
            << e.what();
    }
}

// A full buffer is written at once when the engine allows it: mates of
// unchanged reads are no longer awaited, realigned ones still are.
TEST_F(RealignMateFixerTest, ForcedFlushWhenTheBufferIsFull) {
    RealignMateFixer f(&context, &writer, 3000, 200, 4);
    f.reset(0);
    addModified(f, {"moved", 0x63, 0, 100, 60, k100M, 0, 500, 500});
    add(f, {"plain", 0x63, 0, 110, 60, k100M, 0, 520, 510});
    add(f, {"a", 0, 0, 120, 60, k100M, -1, -1, 0});
    add(f, {"b", 0, 0, 130, 60, k100M, -1, -1, 0}, false);  // the engine holds a target: no flush
    EXPECT_EQ(writer.records.size(), 0u);
    add(f, {"c", 0, 0, 140, 60, k100M, -1, -1, 0});
    EXPECT_EQ(writer.records.size(), 4u);
    EXPECT_EQ(f.fullFlushPos(), 130);
    EXPECT_EQ(f.buffered(), 1u);
    EXPECT_EQ(f.waitingForMates(), 1u);  // "moved" only
    add(f, {"moved", 0x93, 0, 500, 60, k100M, 0, 100, -500});
    add(f, {"plain", 0x93, 0, 520, 60, k100M, 0, 110, -510});
    f.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 7u);
    EXPECT_EQ(tagI(writer.find("moved", 0x80), "MQ"), 60);
    EXPECT_EQ(tagI(writer.find("plain", 0x80), "MQ"), -1);
}

}  // namespace realignmatefixertest
