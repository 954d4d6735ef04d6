// The haplotype BAM: its read classes, the sorting writer and the shard
// merge, checked through samtools.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HapRead.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/RealignedRead.h"

using bamtest::samToBam;
using testutil::peer;
using testutil::run;
using testutil::TempDir;

namespace {

// The bases repeat every four, so a slice shifted by a multiple of four looks the same here. The
// qualities below tell such shifts apart.
const char* kBases = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";  // 40
// The first 30 values are all different and appear in SAM as the value plus 33: a record whose
// quality string starts with '-' (45) begins at offset 2, where the value is 12.
const uint8_t kQuals[40] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                            30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};

// An input header (two contigs, one read group) and the writer's builder.
struct HapBamFixture {
    // Members are destroyed in reverse order, so the builder goes before the header it points to,
    // the header before its input handle, and the directory after the open file.
    TempDir dir{"hapbam"};
    std::unique_ptr<BAMHandle> in;
    std::unique_ptr<ReadFileHeader> header;
    std::unique_ptr<ReadHeaderBuilder> builder;
    // Reads keep a pointer to this group, so the fixture must outlive them. Its name matches the
    // @RG line of the input header.
    ReadGroup rg{"grp1", 0};

    HapBamFixture() {
        const std::string sam =
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n"
            "@RG\tID:grp1\tSM:s1\n"
            "r0\t0\tc1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:grp1\n";
        // ASSERT cannot be used in a constructor, so a failed conversion is recorded and the
        // set-up goes on.
        EXPECT_TRUE(samToBam(sam, dir / "in.bam"));
        in.reset(BAMHandle::create((dir / "in.bam").c_str(), nullptr, 0));
        header.reset(new ReadFileHeader({in.get()}, nullptr, 0));
        builder.reset(new ReadHeaderBuilder(header.get()));
        builder->addProgram("hap_test", "hap_test --bam_output out.bam");
    }

    // A mapped read over kBases with the given alignment.
    Read read(const char* name, int tid, int pos, const std::vector<uint32_t>& cig, bool withRg = true,
              int flag = 0) {
        Read r;
        r.name = name;
        r.bases = kBases;
        r.quals = kQuals;
        // The length follows from the operations that consume read bases: 20M gives 20 and 5I20M3I
        // gives 28. It must not exceed the 40 bases of kBases.
        r.len = (int)cigar_query_len((int)cig.size(), cig.data());
        r.tid = tid;
        r.pos = pos;
        // The end is exclusive and counts only reference bases: 20M at 300 ends at 320.
        r.end = pos + cigar_ref_len((int)cig.size(), cig.data());
        r.mapq = 50;
        r.flag = flag;
        // The read points into the caller's vector, which must stay alive and unchanged as long as
        // the read is used.
        r.cigar = cig.data();
        r.ncigar = (int)cig.size();
        r.rg = withRg ? &rg : nullptr;
        return r;
    }
};

// Callers keep the result in a named vector, since passing a temporary to read() would leave the
// read with a dangling CIGAR.
std::vector<uint32_t> ops(const char* text) {
    Cigar c = parseCigar(text);
    return std::vector<uint32_t>(c.begin(), c.end());
}

// Builds a record from any read class through its toBam and appends the tags by hand. Lengths
// include the closing NUL that a Z tag stores, and an empty zr leaves out the ZR tag.
bam1_t* tagged(const Read& r, const std::string& zh, const std::string& zr = "") {
    bam1_t* b = bam1_init();
    r.toBam(b);
    bam1_aux_append(b, "ZH", 'Z', (int)zh.size() + 1, zh.c_str());
    if (!zr.empty()) bam1_aux_append(b, "ZR", 'Z', (int)zr.size() + 1, zr.c_str());
    return b;
}

// A record with only what ordering and merging look at.
bam1_t* rec(const char* name, int tid, int pos, int rs, int re, int flag = 0) {
    bam1_t* b = bam1_init();
    // A BAM CIGAR word holds the length above the low four bits and the operation in them. M is 0,
    // so this is 4M, which matches the end at pos + 4.
    const uint32_t cig = 4u << 4;
    bam1_build(b, name, (int)strlen(name), flag, tid, pos, pos + 4, 30, 1, &cig, -1, -1, 0, 4, "ACGT", kQuals,
               0, nullptr);
    char zh[64];
    // The region travels in the tag: rs 100 and re 200 give A100_200_H0. The merge tests set it
    // separately from the record's own position.
    snprintf(zh, sizeof zh, "A%d_%d_H0", rs, re);
    bam1_aux_append(b, "ZH", 'Z', (int)strlen(zh) + 1, zh);
    return b;
}

std::string view(const std::string& bam) { return peer("samtools view '" + bam + "'"); }

// Name, contig and 1-based position per record.
std::string placed(const std::string& bam) {
    return peer("samtools view '" + bam + "' | cut -f1,3,4", true);
}

}  // namespace

// Each case: the record samtools shows (name flag contig pos mapq cigar mate
// fields seq qual, then the tags).
TEST(HapBamWriterTest, RecordsOfHaplotypesAndReads) {
    HapBamFixture f;
    Haplotype hap(kBases, 12, GenomeLoc("c1", 200, 212));
    hap.cigar = parseCigar("5M2D7M");
    std::vector<uint32_t> tc = ops("30M");
    Read tmpl = f.read("t1", 0, 190, tc, true, 99);
    // The template's mate fields differ from the haplotype's own place, so the expected record
    // shows which survive: the mate contig c2 is taken over, while the mate position becomes the
    // haplotype's start and the insert size 0. Of flag 99 only 64 remains, and the read group is
    // dropped.
    tmpl.mtid = 1;
    tmpl.mpos = 500;
    tmpl.isize = 321;
    HapRead hr(hap, tmpl);

    std::vector<uint32_t> c1 = ops("20M"), c2 = ops("28M"), c3 = ops("10M");
    Read src1 = f.read("del", 0, 300, c1), src2 = f.read("ins", 0, 400, c2, false, 16);
    Read src3 = f.read("cut", 0, 500, c3, false);
    ReadClip k1;
    k1.read = &src1;
    k1.soff = 2;
    k1.eoff = 12;
    std::vector<uint32_t> lead = ops("3D10M");
    // The leading 3D consumes no bases, so the alignment starts at 313 instead of 310 and ends at
    // 323. The constructor also rewrites the clip: its offsets 2 to 12 become 0 to 10, counted
    // within the new read.
    RealignedRead rr1(k1, 310, lead.data(), lead.size(), 1, true);
    EXPECT_EQ(k1.soff, 0);
    EXPECT_EQ(k1.eoff, 10);
    EXPECT_EQ(k1.sloc, 313u);
    EXPECT_EQ(k1.eloc, 323u);
    ReadClip k2;
    k2.read = &src2;
    k2.soff = 0;
    k2.eoff = 28;
    std::vector<uint32_t> edge = ops("5I20M3I");
    // The last argument decides what happens to insertions at the ends: with true 5I20M3I becomes
    // 5S20M3S, with false, as in rr2kept below, it stays.
    RealignedRead rr2(k2, 400, edge.data(), edge.size(), 0, true);
    // k2 has already been through a constructor that may rewrite it, as k1 shows, so the copy's
    // read and offsets are set again.
    ReadClip k2b = k2;
    k2b.read = &src2;
    k2b.soff = 0;
    k2b.eoff = 28;
    RealignedRead rr2kept(k2b, 400, edge.data(), edge.size(), 0, false);
    EXPECT_EQ(rr2kept.getCigarString(), "5I20M3I");
    RealignedRead rr3(src3, -1);

    HapBamWriter w(*f.header, *f.builder, {});
    const std::string out = f.dir / "out.bam";
    w.open(out.c_str());
    w.add(tagged(hr, "A200_260_H0"));
    // The records arrive with starts 200, 400 and 313, so the expected order below holds only if
    // the writer sorts them.
    w.add(tagged(rr2, "A200_460_H0", "A200_460_H0_R1"));
    w.add(tagged(rr1, "A200_460_H1", "A200_460_H1_R0"));
    w.close();

    EXPECT_EQ(peer("samtools quickcheck -v '" + out + "' && echo ok"), "ok\n");
    const std::vector<std::string> got = testutil::lines(view(out));
    // SAM positions are 1-based, one more than those set above. Only the read built with a read
    // group carries an RG tag.
    const std::vector<std::string> want = {
        "HAPLOTYPE\t64\tc1\t201\t60\t5M2D7M\tc2\t201\t0\tACGTACGTACGT\tIIIIIIIIIIII\tZH:Z:A200_260_H0",
        "del\t0\tc1\t314\t50\t10M\t*\t0\t0\tGTACGTACGT\t-./0123456\tRG:Z:grp1\tZH:Z:A200_460_H1\tZR:Z:A200_460_H1_R0",
        "ins\t16\tc1\t401\t50\t5S20M3S\t*\t0\t0\tACGTACGTACGTACGTACGTACGTACGT\t+,-./0123456789:;<=>?@ABCDEF"
        "\tZH:Z:A200_460_H0\tZR:Z:A200_460_H0_R1",
    };
    ASSERT_EQ(got.size(), want.size()) << view(out);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
    EXPECT_EQ(rr1.hapIndex, 1);
    EXPECT_EQ(rr3.hapIndex, -1);
}

// The window of a read cut from its own alignment, soft clips inside it
// placed on the reference.
TEST(HapBamWriterTest, CutFromOwnAlignment) {
    HapBamFixture f;
    struct Case {
        const char* cigar;
        // soff and eoff count read bases including soft clips, sloc and eloc bound the window on
        // the reference. For 3S10M2S at 100 a window of 97 to 112 takes in both clips and gives
        // 15M, whereas offsets 0 to 13 with a window of 100 to 110 keep the leading clip as 3S10M.
        // Cutting 5M3D5M at 2 to 8 keeps three bases on each side of the deletion, hence 102 to
        // 111.
        int pos, soff, eoff, sloc, eloc;
        const char* want;
        int wantPos, wantEnd;
    } cases[] = {
        {"20M", 100, 5, 15, 105, 115, "10M", 105, 115},
        {"3S10M2S", 100, 0, 15, 97, 112, "15M", 97, 112},
        {"3S10M2S", 100, 3, 13, 100, 110, "10M", 100, 110},
        {"3S10M2S", 100, 0, 13, 100, 110, "3S10M", 100, 110},
        {"5M2I5M", 100, 0, 12, 100, 110, "5M2I5M", 100, 110},
        {"5M3D5M", 100, 2, 8, 102, 111, "3M3D3M", 102, 111},
        {"2H10M", 100, 0, 10, 100, 110, "10M", 100, 110},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cg = ops(c.cigar);
        Read r = f.read("r", 0, c.pos, cg);
        ReadClip k;
        k.read = &r;
        k.soff = c.soff;
        k.eoff = c.eoff;
        k.sloc = c.sloc;
        k.eloc = c.eloc;
        RealignedRead rr(k, false);
        SCOPED_TRACE(c.cigar);
        EXPECT_EQ(rr.getCigarString(), c.want);
        EXPECT_EQ(rr.pos, (Locus)c.wantPos);
        EXPECT_EQ(rr.end, (Locus)c.wantEnd);
        EXPECT_EQ(rr.len, c.eoff - c.soff);
        EXPECT_EQ(rr.getBases(), kBases + c.soff);
        EXPECT_EQ(rr.hapIndex, -1);
        EXPECT_EQ(rr.getBI(), nullptr);
    }
}

// Ties at one position: forward before reverse, then by name; then the
// writer's records interleave in coordinate order whatever order they came.
TEST(HapBamWriterTest, OutputOrderAndIndex) {
    HapBamFixture f;
    HapBamWriter w(*f.header, *f.builder, {{"bam_compression", "1"}});
    const std::string out = f.dir / "out.bam";
    w.open(out.c_str());
    w.add(rec("b", 0, 50, 0, 100, 16));
    w.add(rec("z", 0, 50, 0, 100));
    w.add(rec("a", 0, 50, 0, 100, 16));
    w.add(rec("y", 0, 50, 0, 100));
    w.add(rec("late", 1, 10, 0, 100));
    w.add(rec("early", 0, 10, 0, 100));
    // The limit is exclusive: only "early" at 10 is written, and the four records at 50 and the
    // one on the second contig stay.
    w.flush(50);
    EXPECT_EQ(w.buffered(), 5u);
    // The step 7919 shares no factor with 40000, so the positions are scattered but all different,
    // and ties come only from the named records. All lie at 100 or later, behind what the flush
    // has already written.
    for (int i = 0; i < 3000; ++i) w.add(rec(("m" + std::to_string(i)).c_str(), i % 2, 100 + (i * 7919) % 40000, 0, 1));
    w.close();
    EXPECT_EQ(peer("samtools quickcheck -v '" + out + "' && echo ok"), "ok\n");
    std::vector<std::string> names = testutil::lines(peer("samtools view '" + out + "' c1:51-51 | cut -f1,2"));
    EXPECT_EQ(names, (std::vector<std::string>{"y\t0", "z\t0", "a\t16", "b\t16"}));
    // Sorted as samtools sorts by coordinate.
    run("samtools sort -o '" + f.dir / "sorted.bam" + "' '" + out + "'");
    // Only contig and position are compared, so the order of names within a tie plays no part
    // here.
    EXPECT_EQ(peer("samtools view '" + out + "' | cut -f3,4"),
              peer("samtools view '" + f.dir / "sorted.bam" + "' | cut -f3,4"));
    // Our on-the-fly index answers as samtools' own index of a copy.
    run("cp '" + out + "' '" + f.dir / "copy.bam" + "' && samtools index '" + f.dir / "copy.bam" + "'");
    for (const char* region : {"c1", "c2", "c1:100-5000", "c1:20000-30000", "c2:39000-41000", "c1:51-51"}) {
        // With -X samtools takes the index file by name, so each side is answered from its own
        // index.
        EXPECT_EQ(peer("samtools view -c -X '" + out + "' '" + out + ".bai' " + region),
                  peer("samtools view -c -X '" + f.dir / "copy.bam" + "' '" + f.dir / "copy.bam.bai' " + region))
            << region;
    }
}

// The shard merge: a region both neighbours produced is written once,
// records past the limit wait for the next shard, a contig change writes
// everything held, an empty shard changes nothing.
TEST(HapBamWriterTest, MergeInShardOrder) {
    HapBamFixture f;
    HapBamWriter final_(*f.header, *f.builder, {});
    const std::string out = f.dir / "out.bam";
    final_.open(out.c_str());
    // Shard writers are copied from the final one and opened on a path of their own. Closing such
    // a copy leaves no index, as only the final output gets one.
    auto shard = [&](const std::string& name, const std::vector<bam1_t*>& recs) {
        HapBamWriter copy(final_);
        const std::string p = f.dir / name;
        copy.open(p.c_str());
        for (bam1_t* b : recs) copy.add(b);
        copy.close();
        EXPECT_FALSE(testutil::exists(p + ".bai"));
        return p;
    };
    // Shard 1 [0, 1000): regions [100,200) and [950,1100) (straddles).
    std::string s1 = shard("s1.bam", {rec("a1", 0, 100, 100, 200), rec("a2", 0, 150, 100, 200),
                                     rec("b1", 0, 960, 950, 1100), rec("b2", 0, 1050, 950, 1100)});
    // Shard 2 [1000, 2000): the straddling region again (from its own
    // reads), then [1500,1600), then a region starting before 1100 whose
    // records follow the first accepted one and are kept.
    std::string s2 = shard("s2.bam", {rec("b1", 0, 960, 950, 1100), rec("b2x", 0, 1040, 950, 1100),
                                     rec("c1", 0, 1500, 1500, 1600), rec("d1", 0, 1510, 1000, 1090)});
    std::string s3 = shard("s3.bam", {});
    // Shard 4 spans a contig change.
    std::string s4 = shard("s4.bam", {rec("e1", 0, 2100, 2100, 2200), rec("f1", 1, 5, 0, 80),
                                     rec("f2", 1, 70, 0, 80)});
    // a1, a2 and b1 start below 1000 and are written.
    final_.merge(s1.c_str(), 1000);
    EXPECT_EQ(final_.buffered(), 1u);  // b2 at 1050 waits
    // The region 950 to 1100 was already taken from shard 1, so b1 and b2x are dropped and b2 of
    // shard 1 stands. c1 is the first record accepted, and d1 after it is kept although its region
    // starts at 1000.
    final_.merge(s2.c_str(), 2000);
    final_.merge(s3.c_str(), 3000);
    // f1 and f2 are kept although their region starts at 0, because the ends of regions on c1 do
    // not count on c2.
    final_.merge(s4.c_str(), 3000);
    final_.close();
    // The shard files are consumed: none is left once the final writer is closed.
    for (const std::string& s : {s1, s2, s3, s4}) EXPECT_FALSE(testutil::exists(s)) << s;
    EXPECT_EQ(placed(out),
              "a1\tc1\t101\na2\tc1\t151\nb1\tc1\t961\nb2\tc1\t1051\nc1\tc1\t1501\nd1\tc1\t1511\n"
              "e1\tc1\t2101\nf1\tc2\t6\nf2\tc2\t71\n");
    EXPECT_EQ(peer("samtools quickcheck -v '" + out + "' && echo ok"), "ok\n");
}

// A later record before the limit but not past the held records sorts in
// among them.
TEST(HapBamWriterTest, MergeSortsInAmongHeldRecords) {
    HapBamFixture f;
    HapBamWriter final_(*f.header, *f.builder, {});
    const std::string out = f.dir / "out.bam";
    final_.open(out.c_str());
    HapBamWriter copy(final_);
    const std::string s1 = f.dir / "s1.bam", s2 = f.dir / "s2.bam";
    copy.open(s1.c_str());
    copy.add(rec("h", 0, 990, 900, 1100));
    copy.close();
    // A closed copy can be opened again for the next shard.
    copy.open(s2.c_str());
    // This region starts exactly where the one of h ends, at 1100, which counts as new and not as
    // a repeat. The read itself starts at 985, before its region and before h at 990.
    copy.add(rec("g", 0, 985, 1100, 1300));
    copy.add(rec("k", 0, 1200, 1200, 1300));
    copy.close();
    // The limit 980 lies below 990, so h is held. Nothing at or after 980 has been written yet,
    // which leaves room to place g in front of it.
    final_.merge(s1.c_str(), 980);
    EXPECT_EQ(final_.buffered(), 1u);
    final_.merge(s2.c_str(), 2000);
    EXPECT_EQ(final_.buffered(), 0u);
    final_.close();
    EXPECT_EQ(placed(out), "g\tc1\t986\nh\tc1\t991\nk\tc1\t1201\n");
}

// Shard files stored uncompressed, a shard without a file flushed to its
// limit instead of merged empty, and the output's blocks compressed on a
// pool: the same output and index bytes as the plain way.
TEST(HapBamWriterTest, StoredShardsAndPooledOutputWriteTheSameBytes) {
    HapBamFixture f;
    // Enough records for many blocks; some sit past their shard's limit and
    // wait, the empty third shard's limit lets them go.
    auto shardRecords = [](int shard) {
        std::vector<bam1_t*> recs;
        if (shard == 2) return recs;
        for (int i = 0; i < 2500; ++i) {
            // Records are 8 bases apart, so shard 0 ends at 19992 with its limit at 19900, and the
            // 12 records from 19904 on wait. The last ten of shard 1 move 1500 further, to 41420
            // and beyond, inside the range of the empty shard 2.
            const int pos = shard * 20000 + i * 8 + (shard == 1 && i >= 2490 ? 1500 : 0);
            // Regions are 200 wide and adjoin, so no shard starts inside a region of the one
            // before and the merge drops nothing.
            const int rs = pos - pos % 200;
            const std::string name = "read_" + std::to_string(shard) + "_" + std::to_string(i) + std::string(40, 'x');
            // Shard 3 moves to the second contig, and its positions are brought back to start at 0
            // because c2 is only 50000 long.
            recs.push_back(rec(name.c_str(), shard == 3 ? 1 : 0, shard == 3 ? pos - 60000 : pos, rs, rs + 200));
        }
        return recs;
    };
    auto run = [&](bool changed, const std::string& out) {
        // Declared before the writer so that it is destroyed after it. It is also stopped only
        // after close, which may still have blocks to compress.
        thread_coop pool;
        HapBamWriter final_(*f.header, *f.builder, {});
        final_.open(out.c_str());
        if (changed) {
            pool.start(3);
            final_.setThreads(&pool);
        }
        for (int shard = 0; shard < 4; ++shard) {
            const int limit = (shard + 1) * 20000 - 100;
            const std::vector<bam1_t*> recs = shardRecords(shard);
            if (changed && recs.empty()) {
                final_.flush(limit);
                continue;
            }
            HapBamWriter copy(final_);
            // Set before open, and only on the shard copy: the final output keeps its own
            // compression, without which the bytes could not match.
            if (changed) copy.setCompression(0);
            const std::string p = f.dir / ("s" + std::to_string(shard) + (changed ? "b" : "a") + ".bam");
            copy.open(p.c_str());
            for (bam1_t* b : recs) copy.add(b);
            copy.close();
            final_.merge(p.c_str(), limit);
        }
        final_.close();
        pool.stop();
    };
    const std::string a = f.dir / "plain.bam", b = f.dir / "changed.bam";
    run(false, a);
    run(true, b);
    const std::string bytes = testutil::readFile(a);
    ASSERT_GT(bytes.size(), 10000u);
    EXPECT_TRUE(testutil::readFile(b) == bytes);
    // A BAI stores file offsets of compressed blocks, so equal indexes also mean equal block
    // boundaries.
    EXPECT_TRUE(testutil::readFile(b + ".bai") == testutil::readFile(a + ".bai"));
    // Three shards of 2500 records each; the empty one adds none.
    EXPECT_EQ(peer("samtools view -c '" + b + "'"), "7500\n");
}

TEST(HapBamWriterTest, FailuresNameThePathAndLeaveNoIndex) {
    HapBamFixture f;
    const std::string out = f.dir / "out.bam";
    {
        HapBamWriter final_(*f.header, *f.builder, {});
        final_.open(out.c_str());
        HapBamWriter copy(final_);
        const std::string s1 = f.dir / "s1.bam";
        copy.open(s1.c_str());
        for (int i = 0; i < 20000; ++i) copy.add(rec(("r" + std::to_string(i)).c_str(), 0, i, 0, 1));
        copy.close();
        // Truncated: cut inside its last compressed block.
        const std::string whole = testutil::readFile(s1);
        // The closing BGZF marker takes 28 bytes, so removing 100 also cuts into the block of data
        // before it.
        testutil::writeFile(s1, whole.substr(0, whole.size() - 100));
        const std::string missing = f.dir / "nope.bam";
        struct Case {
            std::string path, want;
        } cases[] = {{missing, "Failed to read " + missing + ": "}, {s1, "Failed to read " + s1 + ": "}};
        // Both failures hit the same writer, so it must still be able to report the second after
        // the first.
        for (const Case& c : cases) {
            try {
                final_.merge(c.path.c_str(), 100000);
                ADD_FAILURE() << "no error for " << c.path;
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
            }
        }
        // The stage fails here: the final writer is destroyed unfinished.
    }
    EXPECT_FALSE(testutil::exists(out + ".bai"));
    {
        // The index gets a path of its own, as it would otherwise be placed beside /dev/full.
        HapBamWriter final_(*f.header, *f.builder, {{"output_index_file", f.dir / "full.bai"}});
        try {
            // This device opens normally and refuses writes as if the disk were full. Buffering
            // may delay the error, so open, add and close all stand inside the try, and there are
            // enough records to fill many blocks.
            final_.open("/dev/full");
            for (int i = 0; i < 50000; ++i) final_.add(rec(("w" + std::to_string(i)).c_str(), 0, i, 0, 1));
            final_.close();
            ADD_FAILURE() << "no error writing to /dev/full";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to write to /dev/full: "), std::string::npos) << e.what();
        }
    }
}
