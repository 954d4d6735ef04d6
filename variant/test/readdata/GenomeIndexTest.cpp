/*
 * Exercises the genome index classes, from the choice of index family down to the chunks a query
 * returns. To build one, an index object hands out a contig index, setStart gives the file offset
 * where its first record begins, each add gives a record's start, end and the file offset where it
 * ends, and done closes it. The contig index is then queried directly or handed over with
 * addContigIndex, after which the whole can be saved for a data file and loaded back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/Exception.h"
#include "readdata/GenomeIndex.h"
#include "TestUtil.h"
#include "readdata/IOHandle.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"

namespace {

typedef GenomeIndex::Chunk Chunk;
typedef std::vector<Chunk> Chunks;

struct TmpDir : testutil::TempDir {
    TmpDir() : testutil::TempDir("genomeindex.") {}
};

void touch(const std::string& p, const std::string& text = "x") { std::ofstream(p) << text; }
bool genomeIndexExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(GenomeIndexTest, MergeChunks) {
    // The shift drops low bits before chunks are compared: with 16, 0x10010 and 0x10020 both give
    // 1 and join, while 0x20020 gives 2 and stays apart. The input may be unsorted; the result is
    // in ascending order.
    struct Case { Chunks in; unsigned shift; Chunks want; };
    const Case cases[] = {
        {{{10, 20}, {0, 5}, {5, 8}}, 0, {{0, 8}, {10, 20}}},           // touching pairs join
        {{{0, 10}, {3, 4}, {9, 15}}, 0, {{0, 15}}},                    // contained and overlapping
        {{{5, 5}, {7, 6}, {1, 2}}, 0, {{1, 2}}},                       // empty pairs dropped
        {{{0x10000, 0x10010}, {0x10020, 0x20000}}, 16, {{0x10000, 0x20000}}},  // same block
        {{{0x10000, 0x10010}, {0x20020, 0x20030}}, 16, {{0x10000, 0x10010}, {0x20020, 0x20030}}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        Chunks v = c.in;
        GenomeIndex::mergeChunks(v, c.shift);
        EXPECT_EQ(v, c.want);
    }
}

TEST(GenomeIndexTest, CreateChoosesFamilyByExistingIndexThenName) {
    TmpDir d;
    GenomeIndex::Param p;
    // kind: 'f' a file, 'd' a link to nothing, 'l' a link to itself.
    struct Case { const char* data; const char* existing; bool tabix; char kind = 'f'; };
    const Case cases[] = {
        {"a.vcf", nullptr, false},
        {"b.vcf.gz", nullptr, true},
        {"c.vcf.gz", ".idx", false},  // an .idx is tried first
        {"e.vcf", ".tbi", true},
        {"f.vcf", ".csi", true},
        {"g.vcf.gz", ".idx", true, 'd'},  // no index there: the name decides
        {"h.vcf.gz", ".idx", true, 'l'},
    };
    // The data file itself is not created: create has only the name and the index beside it to go
    // by. Each row has its own base name, so an index left by one row cannot sway the next.
    for (const Case& c : cases) {
        std::string data = d.file(c.data);
        if (c.existing && c.kind == 'f') touch(data + c.existing);
        // Both link targets are relative to the scratch directory. One names a file that is not
        // there, the other the link itself, so neither leads to an index although an entry with
        // the .idx name exists.
        if (c.existing && c.kind != 'f')
            ASSERT_EQ(symlink(c.kind == 'd' ? "missing" : (std::string(c.data) + c.existing).c_str(),
                              (data + c.existing).c_str()),
                      0);
        std::unique_ptr<GenomeIndex> g(GenomeIndex::create(data.c_str(), p));
        EXPECT_EQ(dynamic_cast<Tabix*>(g.get()) != nullptr, c.tabix) << c.data;
    }
}

TEST(GenomeIndexTest, CreateForOutputChoosesByNameAndRemovesStaleIndexes) {
    TmpDir d;
    GenomeIndex::Param p;
    std::string plain = d.file("out.vcf"), gz = d.file("out.vcf.gz");
    // All three suffixes are put beside both outputs, because stale indexes of either family have
    // to go, whichever family the name selects: the plain output must lose its .tbi and .csi too.
    for (const char* e : {".idx", ".tbi", ".csi"}) {
        touch(plain + e);
        touch(gz + e);
    }
    std::unique_ptr<GenomeIndex> a(GenomeIndex::createForOutput(plain.c_str(), p));
    std::unique_ptr<GenomeIndex> b(GenomeIndex::createForOutput(gz.c_str(), p));
    EXPECT_NE(dynamic_cast<LinearIndex*>(a.get()), nullptr);
    EXPECT_NE(dynamic_cast<Tabix*>(b.get()), nullptr);
    for (const char* e : {".idx", ".tbi", ".csi"}) {
        EXPECT_FALSE(genomeIndexExists(plain + e)) << e;
        EXPECT_FALSE(genomeIndexExists(gz + e)) << e;
    }
}

TEST(GenomeIndexTest, AddContigIndexRegistersNewNamesAndCounts) {
    GenomeIndex::Param p;
    LinearIndex idx(p);
    idx.setContigs({{"chr1", 0, 1000}});
    // chr2 is not in the contig list yet; addContigIndex appends it after chr1. chr1 keeps its
    // place without an index, so looking it up gives null.
    GenomeIndex::ContigIndex* a = idx.newContigIndex("chr2");
    a->setStart(0);
    a->add(10, 20, 100);
    a->add(30, 31, 200);
    a->done();
    // The index takes over the object, so the test does not delete it; the pointer stays valid and
    // is what getContigIndex returns.
    idx.addContigIndex(a);
    ASSERT_EQ(idx.contigs().size(), 2u);
    EXPECT_STREQ(idx.contigs()[1].name, "chr2");
    EXPECT_EQ(idx.total(), 2u);
    EXPECT_EQ(idx.getContigIndex("chr1"), nullptr);
    EXPECT_EQ(idx.getContigIndex("chr2"), a);
}

TEST(GenomeIndexTest, AddContigIndexRefusesSecondIndexOfContig) {
    GenomeIndex::Param p;
    LinearIndex idx(p);
    GenomeIndex::ContigIndex* a = idx.newContigIndex("chr2");
    a->setStart(0);
    a->add(10, 20, 100);
    a->done();
    idx.addContigIndex(a);
    GenomeIndex::ContigIndex* b = idx.newContigIndex("chr2");
    b->setStart(100);
    b->add(40, 50, 300);
    b->done();
    try {
        idx.addContigIndex(b);  // b is deleted: LeakSanitizer shows otherwise
        FAIL() << "second index accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Index of contig chr2 added twice\n");
    }
    // The refusal leaves the index as it was: the first contig index still answers, and only its
    // one record is counted.
    EXPECT_EQ(idx.getContigIndex("chr2"), a);
    EXPECT_EQ(idx.contigs().size(), 1u);
    EXPECT_EQ(idx.total(), 1u);
}

TEST(TabixTest, LongestContigChoosesBinning) {
    GenomeIndex::Param p;
    struct Case { uint32_t length; bool csi; int depth; bool throws; };
    // 2^29 bases is the most that five levels cover; one base more needs a sixth level and with it
    // the CSI form. In the last row setContigs throws, so its csi and depth values are not looked
    // at.
    const Case cases[] = {
        {1u << 29, false, 5, false},
        {(1u << 29) + 1, true, 6, false},
        {(1u << 31) + 1, false, 0, true},
    };
    for (const Case& c : cases) {
        Tabix t(p);
        // The long contig comes second, so a choice made from the first contig alone would fail.
        std::vector<Contig> contigs = {{"short", 0, 1000}, {"long", 0, c.length}};
        if (c.throws) {
            try {
                t.setContigs(contigs);
                ADD_FAILURE() << "no error for " << c.length;
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("Contig long too long"), std::string::npos);
            }
            continue;
        }
        t.setContigs(contigs);
        EXPECT_EQ(t.isCsi(), c.csi) << c.length;
        EXPECT_EQ(t.header().depth, c.depth) << c.length;
    }
}

TEST(TabixTest, RecordPastBinningRangeIsRefused) {
    GenomeIndex::Param p;
    Tabix t(p);
    std::unique_ptr<GenomeIndex::ContigIndex> ci(t.newContigIndex("c"));
    ci->setStart(0);
    // An end of exactly 2^29 still fits, since ends are exclusive; the next record ends one base
    // further and throws.
    ci->add(10, (1u << 29), 100);
    EXPECT_THROW(ci->add(20, (1u << 29) + 1, 200), RuntimeError);
}

TEST(TabixTest, ConsecutiveRecordsOfOneBinShareAChunk) {
    GenomeIndex::Param p;
    Tabix t(p);
    std::unique_ptr<GenomeIndex::ContigIndex> ci(t.newContigIndex("c"));
    ci->setStart(0);
    // With smallest bins of 16384 bases, 100 and 200 both fall in the first and share the chunk 0
    // to 20. 100000 / 16384 is 6, so the third record opens another bin, whose chunk starts where
    // the second record ended, at 20.
    ci->add(100, 101, 10);
    ci->add(200, 201, 20);
    ci->add(100000, 100001, 30);
    auto* ti = static_cast<Tabix::Index*>(ci.get());
    ASSERT_EQ(ti->bins.size(), 2u);
    EXPECT_EQ(ti->bins.begin()->second.chunks, (Chunks{{0, 20}}));
    Chunks q;
    EXPECT_TRUE(ci->query(150, 250, q));
    EXPECT_EQ(q.front().first, 0);
    q.clear();
    EXPECT_TRUE(ci->query(100000, 100001, q));
    EXPECT_EQ(q, (Chunks{{20, 30}}));
    q.clear();
    EXPECT_FALSE(ci->query(5000000, 5000001, q));
}

TEST(TabixTest, MergeWithEmptyBlockMapShiftsOffsets) {
    GenomeIndex::Param p;
    Tabix t(p);
    std::unique_ptr<GenomeIndex::ContigIndex> a(t.newContigIndex("c")), b(t.newContigIndex("c"));
    a->setStart(0);
    a->add(100, 101, 50);
    b->setStart(1000);
    b->add(70000, 70010, 1040);
    // With no block map, the second part is taken to follow the first directly: its offsets move
    // by 50 - 1000 = -950, so its chunk 1000 to 1040 becomes 50 to 90.
    a->add(*b, BlockMap());
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->endOffset, 90);
    Chunks q;
    EXPECT_TRUE(a->query(70005, 70006, q));
    EXPECT_EQ(q, (Chunks{{50, 90}}));
}

TEST(LinearIndexTest, OneRecordBinsWithAndWithoutWidening) {
    TmpDir d;
    std::string data = d.file("one.vcf");
    touch(data, std::string(300, 'x'));
    struct Case { bool noOptimize; int32_t width; int32_t nBins; };
    // A record at 20000: 8000-wide bins 0..2, or widened 100 times (x = 100).
    const Case cases[] = {{true, 8000, 3}, {false, 800000, 1}};
    for (const Case& c : cases) {
        GenomeIndex::Param p;
        p.noOptimize = c.noOptimize;
        LinearIndex idx(p);
        idx.setType(LinearIndex::TYPE_LINEAR);
        idx.setContigs({{"c", 0, 100000}});
        GenomeIndex::ContigIndex* ci = idx.newContigIndex("c");
        ci->setStart(100);
        ci->add(20000, 20001, 200);
        ci->done();
        idx.addContigIndex(ci);
        ASSERT_TRUE(idx.save(data.c_str()));
        LinearIndex back(p);
        ASSERT_TRUE(back.load(data.c_str()));
        auto* lc = dynamic_cast<LinearIndex::LinearChrIndex*>(back.getContigIndex("c"));
        ASSERT_NE(lc, nullptr);
        EXPECT_EQ(lc->binWidth, c.width);
        // There is one entry more than there are bins: the last holds the offset where the
        // contig's data ends.
        ASSERT_EQ(int32_t(lc->entries.size()), c.nBins + 1);
        // Bins before the first record hold that record's offset, 100, so a query starting in them
        // still finds it.
        for (int32_t i = 0; i < c.nBins; ++i) EXPECT_EQ(lc->entries[size_t(i)], 100);
        EXPECT_EQ(lc->entries.back(), 200);
        EXPECT_EQ(back.header().properties.back(), (std::pair<std::string, std::string>("DICT:c", "100000")));
        Chunks q;
        EXPECT_TRUE(lc->query(0, 10, q));  // before the first record: the whole contig
        EXPECT_EQ(q, (Chunks{{100, 200}}));
        q.clear();
        EXPECT_FALSE(lc->query(5000000, 5000001, q));
    }
}

// A contig registered without records (as writers do under noOptimize) has
// only its end entry: a query in its first bin answers one empty chunk and
// true, one further on answers false; the same after a save and load.
TEST(LinearIndexTest, ContigWithoutRecordsAnswersOneEmptyChunk) {
    TmpDir d;
    std::string data = d.file("empty.vcf");
    touch(data, std::string(500, 'x'));
    GenomeIndex::Param p;
    p.noOptimize = 1;
    LinearIndex idx(p);
    idx.setType(LinearIndex::TYPE_LINEAR);
    idx.setContigs({{"none", 0, 100000}, {"c", 0, 100000}});
    GenomeIndex::ContigIndex* none = idx.newContigIndex("none");
    none->setStart(300);
    none->done();
    idx.addContigIndex(none);
    ASSERT_TRUE(idx.save(data.c_str()));
    LinearIndex back(p);
    ASSERT_TRUE(back.load(data.c_str()));
    struct Case { uint32_t start; bool any; };
    // With bins 8000 wide, 7999 is still in bin 0 and 8000 is the first position of bin 1.
    const Case cases[] = {{0, true}, {7999, true}, {8000, false}, {5000000, false}};
    for (GenomeIndex* g : {static_cast<GenomeIndex*>(&idx), static_cast<GenomeIndex*>(&back)}) {
        GenomeIndex::ContigIndex* ci = g->getContigIndex("none");
        ASSERT_NE(ci, nullptr);
        for (const Case& c : cases) {
            Chunks q;
            EXPECT_EQ(ci->query(c.start, c.start + 10, q), c.any) << c.start;
            EXPECT_EQ(q, (c.any ? Chunks{{300, 300}} : Chunks{})) << c.start;
        }
    }
}

TEST(LinearIndexTest, IntervalTreeBlocksOf600AndLongRecords) {
    LinearIndex::IntervalTreeChrIndex ci("c");
    ci.setStart(0);
    // A long first record followed by short ones: the block must still be
    // found for positions that only the long record covers.
    ci.add(0, 50000, 10);
    // Record i ends at offset 10 + i * 10, so the 600th, i = 599, closes the first block at 6000
    // and the 601st starts a second block there.
    for (uint32_t i = 1; i < 601; ++i) ci.add(i * 10, i * 10 + 1, off_t(10 + i * 10));
    ci.done();
    const auto& iv = ci.intervals();
    ASSERT_EQ(iv.size(), 2u);
    EXPECT_EQ(iv[0].count, 600u);
    EXPECT_EQ(iv[1].soff, iv[0].eoff);
    EXPECT_EQ(iv[1].count, 1u);
    Chunks q;
    EXPECT_TRUE(ci.query(40000, 40001, q));
    // The whole first block is the answer: 40000 is covered by the long record, although the
    // block's last record ends at position 5991.
    EXPECT_EQ(q, (Chunks{{0, iv[0].eoff}}));
    q.clear();
    EXPECT_FALSE(ci.query(60000, 60001, q));
}

TEST(LinearIndexTest, IntervalTreeMergeKeepsEachBlockOnce) {
    LinearIndex::IntervalTreeChrIndex a("c"), b("c");
    a.setStart(0);
    for (uint32_t i = 0; i < 700; ++i) a.add(i, i + 1, off_t(i + 1) * 10);
    a.done();
    b.setStart(0);
    for (uint32_t i = 1000; i < 1100; ++i) b.add(i, i + 1, off_t(i - 999) * 10);
    b.done();
    // a ends at offset 7000 and b runs from 0 to 1000, so b's block moves to 7000 to 8000. a keeps
    // its blocks of 600 and 100 records; b's 100 are not packed into the part-filled one. The
    // second done must not add a's earlier blocks again.
    a.add(b, BlockMap());
    a.done();
    ASSERT_EQ(a.intervals().size(), 3u);
    EXPECT_EQ(a.intervals()[2].soff, 7000);
    EXPECT_EQ(a.intervals()[2].eoff, 8000);
    EXPECT_EQ(a.count, 800u);
}

TEST(LinearIndexTest, LoadErrors) {
    TmpDir d;
    std::string data = d.file("x.vcf");
    touch(data, "data");
    GenomeIndex::Param p;
    struct Case { const char* name; std::string bytes; const char* message; };
    // The truncated row states its length, 15, because a string built without one would end at the
    // first zero byte.
    const Case cases[] = {
        {"missing", "", "Failed to open index file"},
        {"bad magic", std::string("XXXXYYYY"), "is not an index file"},
        {"truncated", std::string("TIDX\1\0\0\0\3\0\0\0abc", 15), "Failed to load header from index file"},
    };
    for (const Case& c : cases) {
        std::string ip = data + ".idx";
        unlink(ip.c_str());
        if (!c.bytes.empty()) touch(ip, c.bytes);
        LinearIndex idx(p);
        // load reports failure by returning false and printing to stderr. The capture ends before
        // the checks, so that their own output is not swallowed.
        testing::internal::CaptureStderr();
        bool ok = idx.load(data.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

}  // namespace
