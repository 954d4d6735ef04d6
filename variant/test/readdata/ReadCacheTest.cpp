#include "readdata/ReadCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "TestUtil.h"
#include "BamTestUtil.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

long samtoolsCount(const std::string& bam, const std::string& args) {
    std::string out = testutil::peer("samtools view -c " + args + " '" + bam + "'");
    return out.empty() ? -1 : std::stol(out);
}

// Identity of a read for comparisons between caches.
std::string key(const Read* r) {
    return std::string(r->name) + "/" + std::to_string(r->flag) + "/" + std::to_string(r->pos) + "/" +
           std::to_string(r->index);
}

std::vector<std::string> keys(const std::list<Read*>& reads) {
    std::vector<std::string> k;
    for (const Read* r : reads) k.push_back(key(r));
    return k;
}

struct Inputs {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    std::vector<ReadGroupModifier*> modifiers;
    explicit Inputs(std::initializer_list<std::string> paths) {
        for (const std::string& p : paths) {
            owned.emplace_back(BAMHandle::create(p.c_str(), nullptr, 1));
            handles.push_back(owned.back().get());
        }
    }
};

// "name<TAB>flag" of each read, sorted.
std::vector<std::string> namesAndFlags(const std::list<Read*>& reads) {
    std::vector<std::string> v;
    for (const Read* r : reads) v.push_back(std::string(r->name) + "\t" + std::to_string(r->flag));
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> samtoolsNamesAndFlags(const std::string& args, const std::string& bam,
                                               const std::string& region) {
    std::vector<std::string> v;
    for (const std::string& line :
         testutil::lines(testutil::peer("samtools view " + args + " '" + bam + "' '" + region + "'", true)))
        v.push_back(line.substr(0, line.find('\t', line.find('\t') + 1)));
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ReadCacheTest, CountsMatchSamtools) {
    Inputs in{kD1};
    ReadCache cache(in.handles, in.modifiers);
    struct Case { const char* contig; Locus begin, end; uint32_t mask; const char* flags; };
    const Case cases[] = {
        {"chr20_10M", 1500000, 1500001, 0, ""},
        {"chr20_10M", 1550000, 1560000, 0, ""},
        {"chr20_10M", 1560000, 1560150, 0x4, "-F 0x4"},
        {"chr20_10M", 1600000, 1700000, 0x904, "-F 0x904"},
        {"chr20_10M", 2000000, 2100000, 0, ""},  // no reads
        {"ecoli_MG1655", 2000000, 2200000, 0x10, "-F 0x10"},
        {"ecoli_MG1655", 2199000, 4639675, 0, ""},
        {"chr20_34M", 0, 3000000, 0, ""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(nullptr, cache.setContig(c.contig));
        cache.load(c.begin, c.end);
        std::list<Read*> reads;
        int n = cache.fetch(c.begin, c.end, c.mask, reads);
        std::string region = std::string(c.contig) + ":" + std::to_string(c.begin + 1) + "-" + std::to_string(c.end);
        EXPECT_EQ(namesAndFlags(reads), samtoolsNamesAndFlags(c.flags, kD1, region)) << region;
        EXPECT_EQ((size_t)n, reads.size());
        Locus last = 0;
        for (const Read* r : reads) {
            EXPECT_LE(last, r->pos);
            last = r->pos;
        }
    }
    EXPECT_EQ(nullptr, cache.setContig("chrX"));
    // The indexes record every read: placed, unplaced, without coordinates.
    EXPECT_EQ(37289 + 42114 + 336, cache.countNoCoorReads());
}

// Walks windows over a region with several fill and skip settings, moving
// forward in steps and jumps and sometimes back, and compares every fetch
// with the reads of one whole-region load.
TEST(ReadCacheTest, WindowMovesMatchOneLoad) {
    Inputs in{kD1};
    const Locus lo = 1500000, hi = 1700000;
    ReadCache whole(in.handles, in.modifiers);
    whole.setContig("chr20_10M");
    whole.load(lo, hi);
    auto truth = [&](Locus b, Locus e, uint32_t mask) {
        std::list<Read*> l;
        whole.fetch(b, e, mask, l);
        return keys(l);
    };
    struct Move { Locus begin, end; };
    const Move moves[] = {
        {1500000, 1501000}, {1500500, 1502000}, {1502000, 1503000},  // read on
        {1503100, 1503200}, {1520000, 1521000},                      // gap, jump
        {1510000, 1512000},                                          // back
        {1512000, 1512000}, {1512001, 1530000}, {1530000, 1530300}, {1600000, 1600300}, {1600299, 1640000},
    };
    struct Setting { int fill, skip; };
    const Setting settings[] = {{0, 8192}, {0, 0}, {5000, 8192}, {0, 1 << 30}, {100000, 0}};
    for (const Setting& s : settings) {
        std::unique_ptr<ReadCache> cache(whole.clone(nullptr));
        cache->setFill(s.fill, s.skip);
        cache->setContig("chr20_10M");
        int64_t before = cache->readsTaken;
        for (const Move& m : moves) {
            cache->load(m.begin, m.end);
            std::list<Read*> got;
            uint32_t mask = (m.begin & 1) ? 0x400 : 0;
            cache->fetch(m.begin, m.end, mask, got);
            EXPECT_EQ(truth(m.begin, m.end, mask), keys(got))
                << "fill " << s.fill << " skip " << s.skip << " window " << m.begin << "-" << m.end;
            // Reads ending before the window start are gone.
            std::list<Read*> all;
            cache->fetch(0, 0xffffffffu, 0, all);
            for (const Read* r : all) EXPECT_GT(std::max(r->end, r->pos + 1), m.begin);
        }
        EXPECT_GT(cache->readsTaken, before);
    }
}

// Keeps every read: a filter whose presence keeps every record built.
class KeepFilter : public ReadFilter {
public:
    Read* filter(Read* read) override { return read; }
    ReadTransform* clone(FAHandle*) const override { return new KeepFilter; }
};

// A jump forward shorter than the skip distance reads the gap instead of
// seeking: only reads reaching the new window are built from it, unless a
// read filter is set (it may move reads or count them).
TEST(ReadCacheTest, ReadThroughGapBuildsOnlyReadsReachingTheWindow) {
    Inputs in{kD1};
    const Locus first = 1500000, firstEnd = 1501000, next = 1520000, nextEnd = 1521000;
    ReadCache whole(in.handles, in.modifiers);
    whole.setContig("chr20_10M");
    whole.load(first, nextEnd);
    std::list<Read*> all;
    whole.fetch(first, nextEnd, 0, all);
    int64_t reaching = 0, inGap = 0;
    for (const Read* r : all) {
        if (r->pos < firstEnd) continue;  // cached by the first load
        ++inGap;
        reaching += std::max(r->end, r->pos + 1) > next;
    }
    ASSERT_GT(reaching, 0);
    ASSERT_GT(inGap, 2 * reaching) << "the gap must hold reads that end before the second window";
    for (bool filtered : {false, true}) {
        std::unique_ptr<ReadCache> cache(whole.clone(nullptr));
        if (filtered) {
            std::vector<ReadFilter*> filters{new KeepFilter};
            cache->setReadFilters(filters);
        }
        cache->setFill(0, 1 << 30);
        cache->setContig("chr20_10M");
        cache->load(first, firstEnd);
        const int64_t before = cache->readsTaken;
        cache->load(next, nextEnd);
        EXPECT_EQ(filtered ? inGap : reaching, cache->readsTaken - before) << "filtered " << filtered;
        std::list<Read*> got, want;
        cache->fetch(next, nextEnd, 0, got);
        whole.fetch(next, nextEnd, 0, want);
        EXPECT_EQ(keys(want), keys(got)) << "filtered " << filtered;
    }
}

TEST(ReadCacheTest, TwoInputsMergeByPosition) {
    std::string normal = std::string(QUANDREL_SHARED_DATA) + "/DS1/normal.bam";
    std::string tumor = std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam";
    Inputs in{normal, tumor};
    ReadCache cache(in.handles, in.modifiers);
    ASSERT_EQ(2u, cache.getHeader()->getSamples().size());
    cache.setContig("ecoli_MG1655");
    cache.load(2100000, 2110000);
    std::list<Read*> reads;
    int n = cache.fetch(2100000, 2110000, 0, reads);
    std::string region = "ecoli_MG1655:2100001-2110000";
    EXPECT_EQ(samtoolsCount(normal + "' '" + region, "") + samtoolsCount(tumor + "' '" + region, ""), n);
    int counts[2] = {0, 0};
    const Read* prev = nullptr;
    for (const Read* r : reads) {
        ++counts[r->index];
        ASSERT_NE(nullptr, r->rg);
        EXPECT_EQ(r->index, r->rg->sampleIndex);
        if (prev) {
            EXPECT_LE(prev->pos, r->pos);
        }
        prev = r;
    }
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[1], counts[0]);
}

TEST(ReadCacheTest, UnplacedBatches) {
    Inputs in{kD1, kD1};
    ReadCache cache(in.handles, in.modifiers);
    long want = 2 * samtoolsCount(kD1 + "' '*", "");
    long total = 0;
    int batches = 0;
    for (int n; (n = cache.loadNoCoor(100)) > 0; ++batches) {
        EXPECT_LE(n, 100);
        std::list<Read*> reads;
        EXPECT_EQ(n, cache.fetchAll(0, reads));
        for (const Read* r : reads) EXPECT_LT(r->tid, 0);
        total += n;
    }
    EXPECT_EQ(want, total);
    EXPECT_EQ((want + 99) / 100, batches);  // batches span the two inputs
    EXPECT_EQ(0, cache.loadNoCoor(100));
    // Placed reads are served again afterwards.
    cache.setContig("chr20_10M");
    cache.load(1550000, 1550100);
    std::list<Read*> reads;
    EXPECT_EQ(2 * samtoolsCount(kD1 + "' 'chr20_10M:1550001-1550100", ""), cache.fetch(1550000, 1550100, 0, reads));
}

// Drops reads on the reverse strand, replaces the others by a fresh copy.
class TestFilter : public ReadFilter {
public:
    TestFilter() : ReadFilter("TestFilter") {}
    Read* filter(Read* read) override {
        if (read->flag & 0x10) return nullptr;
        bam1_t* b = bam1_init();
        read->toBam(b);
        Read* copy = new BAMRead(b, read->rg, 0);
        bam1_destroy(b);
        return copy;
    }
    int extraSize(const ReadGroup*, const bam1_t*) override { return 8; }
    ReadTransform* clone(FAHandle*) const override { return new TestFilter; }
};

// Drops duplicates (flag 0x400) before reads are built.
class TestRawFilter : public RawReadFilter {
public:
    bam1_t* filter(bam1_t* b, int) override { return (b->core.flag & 0x400) ? nullptr : b; }
    RawReadFilter* clone(FAHandle*) override { return new TestRawFilter; }
};

// On D1 with varied flags, where duplicates exist for the raw filter to drop.
TEST(ReadCacheTest, FiltersAndReadGroupReplacement) {
    testutil::TempDir d;
    const std::string bam = d.file("flags.bam");
    ASSERT_TRUE(bamtest::variedFlagsBam(bam));
    const std::string region = "chr20_10M:1550001-1560000";
    const std::vector<std::string> want = samtoolsNamesAndFlags("-F 0x410", bam, region);
    ASSERT_LT(want.size(), samtoolsNamesAndFlags("-F 0x10", bam, region).size())
        << "no duplicate in the region";
    Inputs in{bam};
    ReadGroupModifier mod("D1.L1=ID:X\tSM:other", 0);
    in.modifiers.push_back(&mod);
    ReadCache cache(in.handles, in.modifiers);
    std::vector<ReadFilter*> filters{new TestFilter};
    cache.setReadFilters(filters);
    EXPECT_TRUE(filters.empty());
    cache.addRawFilter(new TestRawFilter);
    std::unique_ptr<ReadCache> copy(cache.clone(nullptr));
    for (ReadCache* c : {&cache, copy.get()}) {
        c->setContig("chr20_10M");
        c->load(1550000, 1560000);
        std::list<Read*> reads;
        int n = c->fetch(1550000, 1560000, 0, reads);
        EXPECT_EQ(want, namesAndFlags(reads));
        EXPECT_EQ(n, c->readsTaken);
        for (const Read* r : reads) {
            EXPECT_STREQ("X", r->rg->id);
            EXPECT_STREQ("other", r->rg->sm);
            EXPECT_EQ(0, r->index);
        }
    }
}

TEST(ReadCacheTest, ZeroLengthReadsAndUnknownGroups) {
    char tmpl[] = "/tmp/readcacheXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string sam = dir + "/z.sam", bam = dir + "/z.bam";
    std::ofstream(sam) << "@SQ\tSN:c\tLN:1000\n@RG\tID:g\tSM:s\n"
                          "a\t0\tc\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n"
                          "u\t73\tc\t200\t0\t*\t=\t200\t0\tACGT\tIIII\tRG:Z:g\n"  // unmapped, placed
                          "i\t0\tc\t300\t60\t2S2I\t*\t0\t0\tACGT\tIIII\n"          // no reference span, no RG
                          "b\t0\tc\t400\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:zz\n";
    ASSERT_EQ(0, system(("samtools view --no-PG -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'").c_str()));
    Inputs in{bam};
    ReadCache cache(in.handles, in.modifiers);
    cache.setContig("c");
    cache.load(0, 390);
    struct Case { Locus begin, end; uint32_t mask; int want; };
    const Case cases[] = {
        {199, 200, 0, 1}, {198, 199, 0, 0}, {200, 201, 0, 0}, {199, 200, 0x4, 0},
        {299, 300, 0, 1}, {300, 390, 0, 0}, {0, 390, 0, 3},    {102, 103, 0, 1}, {103, 199, 0, 0},
    };
    for (const Case& c : cases) {
        std::list<Read*> reads;
        EXPECT_EQ(c.want, cache.fetch(c.begin, c.end, c.mask, reads)) << c.begin << "-" << c.end;
    }
    std::list<Read*> reads;
    cache.fetch(299, 300, 0, reads);
    EXPECT_EQ(nullptr, reads.front()->rg);  // no RG tag: no group
    // A group the header lacks is an error.
    EXPECT_THROW(cache.load(0, 500), RuntimeError);
    system(("rm -rf '" + dir + "'").c_str());
}

// Copies every read, as a transform that rebuilds reads does.
class CopyFilter : public ReadFilter {
public:
    CopyFilter() : ReadFilter("CopyFilter") {}
    Read* filter(Read* read) override {
        bam1_t* b = bam1_init();
        read->toBam(b);
        Read* copy = new BAMRead(b, read->rg, 0);
        bam1_destroy(b);
        return copy;
    }
    ReadTransform* clone(FAHandle*) const override { return new CopyFilter; }
};

// Contig names come from the header, with or without a read group, for
// kept and for replaced reads.
TEST(ReadCacheTest, ContigNamesWithoutReadGroup) {
    testutil::TempDir dir("readcache.");
    const std::string sam = dir.file("n.sam"), bam = dir.file("n.bam");
    for (const char* groups : {"", "@RG\tID:g\tSM:s\n"}) {
        SCOPED_TRACE(groups);
        testutil::writeFile(sam, std::string("@SQ\tSN:c\tLN:1000\n@SQ\tSN:d\tLN:1000\n") + groups +
                                     "p\t1\td\t100\t60\t4M\tc\t300\t0\tACGT\tIIII\n"
                                     "q\t1\td\t200\t60\t4M\t=\t100\t0\tACGT\tIIII\n"
                                     "s\t0\td\t300\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
        ASSERT_EQ(0, system(("samtools view --no-PG -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'").c_str()));
        for (bool copy : {false, true}) {
            Inputs in{bam};
            ReadCache cache(in.handles, in.modifiers);
            if (copy) {
                std::vector<ReadFilter*> filters{new CopyFilter};
                cache.setReadFilters(filters);
            }
            ASSERT_NE(nullptr, cache.setContig("d"));
            cache.load(0, 1000);
            std::list<Read*> reads;
            ASSERT_EQ(3, cache.fetch(0, 1000, 0, reads));
            const char* own = nullptr;
            std::vector<std::string> got;
            for (const Read* r : reads) {
                EXPECT_EQ(nullptr, r->rg);
                ASSERT_NE(nullptr, r->getContigName()) << r->name;
                if (own) EXPECT_EQ(own, r->getContigName());  // one pointer per contig
                own = r->getContigName();
                const char* mate = r->getMateContigName();
                got.push_back(std::string(r->name) + ":" + r->getContigName() + ":" + (mate ? mate : "null"));
            }
            EXPECT_EQ((std::vector<std::string>{"p:d:c", "q:d:d", "s:d:null"}), got) << "copy " << copy;
        }
    }
}

// Worker clones share the merged header and nothing else: walked in
// parallel they give what one cache gives alone.
TEST(ReadCacheTest, ClonesWorkInParallel) {
    Inputs in{kD1};
    ReadCache master(in.handles, in.modifiers);
    const char* contigs[] = {"chr20_10M", "ecoli_MG1655", "chr20_10M", "ecoli_MG1655"};
    auto walk = [&](ReadCache& c, const char* contig, std::vector<std::string>& out) {
        c.setContig(contig);
        Locus lo = contig[0] == 'c' ? 1500000 : 2000000;
        for (Locus b = lo; b < lo + 200000; b += 5000) {
            c.load(b, b + 5000);
            std::list<Read*> reads;
            c.fetch(b, b + 5000, 0x400, reads);
            for (const Read* r : reads)
                if (r->pos >= b) out.push_back(key(r) + r->rg->id);
        }
    };
    std::vector<std::vector<std::string>> want(4), got(4);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<ReadCache> c(master.clone(nullptr));
        walk(*c, contigs[i], want[i]);
    }
    std::vector<std::unique_ptr<ReadCache>> clones;
    for (int i = 0; i < 4; ++i) clones.emplace_back(master.clone(nullptr));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { walk(*clones[i], contigs[i], got[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(got[i].empty());
        EXPECT_EQ(want[i % 2], got[i]) << i;
    }
}

// Drops some reads, replaces others by a copy and keeps the rest, so that
// pooled reads are dropped, replaced and kept along a walk.
class MixFilter : public ReadFilter {
public:
    MixFilter() : ReadFilter("MixFilter") {}
    Read* filter(Read* read) override {
        if (read->pos % 7 == 0) return nullptr;
        if (read->pos % 3 != 0) return read;
        bam1_t* b = bam1_init();
        read->toBam(b);
        Read* copy = new BAMRead(b, read->rg, 0);
        bam1_destroy(b);
        return copy;
    }
    ReadTransform* clone(FAHandle*) const override { return new MixFilter; }
};

// The content of a read a stage looks at.
std::string content(const Read* r) {
    std::string s = key(r) + " " + r->getCigarString() + " " + std::to_string(r->end) + " " +
                    std::string(r->getBases(), r->len) + " ";
    for (int i = 0; i < r->len; ++i) s += (char)('!' + r->getQuals()[i]);
    return s;
}

// A whole contig's reads, dropped when the cache moves to another contig,
// give their blocks back but for those of the free reads kept; a window
// built again from the free reads takes no new block.
TEST(ReadCacheTest, DroppedReadsFreeTheirBlocks) {
    Inputs in{kD1};
    ReadCache cache(in.handles, in.modifiers);
    cache.setContig("ecoli_MG1655");
    cache.load(0, 4639675);
    const size_t whole = cache.blockBytes();
    ASSERT_GT(cache.size(), 40000u);
    cache.setContig("chr20_10M");
    cache.load(1550000, 1551000);
    const size_t kept = cache.blockBytes();
    EXPECT_LT(kept, whole / 3);
    EXPECT_GT(cache.freeReads(), 0u);
    const int64_t built = cache.readsBuilt();
    cache.setContig("ecoli_MG1655");
    cache.load(2000000, 2010000);
    ASSERT_GT(cache.size(), 0u);
    EXPECT_EQ(built, cache.readsBuilt());
    EXPECT_EQ(kept, cache.blockBytes());
}

// A long walk in small windows reuses the reads the window passed: it builds
// no more reads than the window ever held at once, and every reused read
// carries the content of its new record, across contig changes and moves
// back, with and without the caller's list nodes handed back.
TEST(ReadCacheTest, WalkReusesReads) {
    Inputs in{kD1};
    ReadCache master(in.handles, in.modifiers);
    std::vector<ReadFilter*> filters{new MixFilter};
    master.setReadFilters(filters);
    struct Leg { const char* contig; Locus begin, end; };
    const Leg legs[] = {
        {"chr20_10M", 1500000, 1700000}, {"ecoli_MG1655", 2000000, 2100000}, {"chr20_10M", 1600000, 1650000},
    };
    for (bool handBack : {false, true}) {
        std::unique_ptr<ReadCache> whole(master.clone(nullptr)), walker(master.clone(nullptr));
        size_t peak = 0;
        std::list<Read*> got;
        for (const Leg& leg : legs) {
            whole->setContig(leg.contig);
            whole->load(leg.begin, leg.end);
            walker->setContig(leg.contig);
            for (Locus b = leg.begin; b < leg.end; b += 500) {
                walker->load(b, b + 500);
                peak = std::max(peak, walker->size());
                if (handBack)
                    walker->giveBack(got);
                else
                    got.clear();
                walker->fetch(b, b + 500, 0, got);
                std::list<Read*> want;
                whole->fetch(b, b + 500, 0, want);
                ASSERT_EQ(want.size(), got.size()) << leg.contig << ":" << b;
                auto w = want.begin();
                for (const Read* r : got) ASSERT_EQ(content(*w++), content(r)) << leg.contig << ":" << b;
            }
        }
        EXPECT_GT(walker->readsTaken, 20 * (int64_t)peak);
        EXPECT_LE(walker->readsBuilt(), (int64_t)peak);
        EXPECT_GT(walker->freeReads(), 0u);
    }
}

// A window start held back over several steps (as a stage holds it for its
// steps in flight), then moved on: after each load the cache holds exactly
// the reads that reach past the start, and fetches see what a cache loaded
// in one go sees.
TEST(ReadCacheTest, HeldWindowStartKeepsItsReads) {
    Inputs in{kD1};
    ReadCache held(in.handles, in.modifiers), whole(in.handles, in.modifiers);
    held.setContig("ecoli_MG1655");
    whole.setContig("ecoli_MG1655");
    whole.load(2000000, 2100000);
    std::list<Read*> got, want;
    Locus start = 2000000;
    for (Locus e = 2001000; e <= 2100000; e += 1000) {
        if ((e / 1000) % 5 == 0) start = e - 1500;
        for (int again = 0; again < 2; ++again) {
            held.load(start, e);
            got.clear();
            want.clear();
            held.fetch(e - 1000, e, 0, got);
            whole.fetch(e - 1000, e, 0, want);
            ASSERT_EQ(keys(want), keys(got)) << e;
            want.clear();
            whole.fetch(start, e, 0, want);
            ASSERT_EQ(want.size(), held.size()) << e;
        }
    }
}

}  // namespace
