#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <random>

#include "VcfTestUtil.h"
#include "base/Exception.h"
#include "readdata/GVCFWriter.h"
#include "readdata/VCFHeader.h"

using vcftest::run;
using vcftest::TempDir;

namespace {

GQBlock block(uint32_t s, uint32_t e, int gq, std::vector<int32_t> pl = {0, 30, 60}) {
    GQBlock b;
    b.start = s;
    b.end = e;
    b.minGQ = gq;
    b.maxGQ = gq + 10;
    b.minPL = pl;
    for (uint32_t p = s; p < e; ++p) {
        b.GQs.push_back(gq + int(p % 3));
        b.DPs.push_back(int(p % 7));
        b.bases.push_back("ACGT"[p % 4]);
    }
    return b;
}

void expectBlock(const GQBlock& b, uint32_t s, uint32_t e) {
    EXPECT_EQ(s, b.start);
    EXPECT_EQ(e, b.end);
    if (b.empty()) return;
    ASSERT_EQ(size_t(e - s), b.GQs.size());
    ASSERT_EQ(size_t(e - s), b.DPs.size());
    ASSERT_EQ(size_t(e - s), b.bases.size());
    for (uint32_t p = s; p < e; ++p) EXPECT_EQ("ACGT"[p % 4], b.bases[p - s]) << p;
}

}  // namespace

// Every seam case: what must be written now (b1) and what goes on (b2).
TEST(GVCFWriter, MergeGQBlockSeams) {
    struct Case {
        const char* what;
        GQBlock b1, b2;
        uint32_t s1, e1, s2, e2;  // expected ranges afterwards (b1 empty when s1 >= e1)
        std::vector<int32_t> pl1;
    } cases[] = {
        {"b2 before b1", block(100, 200, 10), block(20, 90, 10), 90, 90, 100, 200, {0, 30, 60}},
        {"b2 ends inside b1", block(100, 200, 10), block(120, 150, 10), 150, 150, 100, 150, {0, 30, 60}},
        {"gap", block(100, 200, 10), block(210, 250, 20), 100, 200, 210, 250, {0, 30, 60}},
        {"touch, other band", block(100, 200, 10), block(200, 250, 20), 100, 200, 200, 250, {0, 30, 60}},
        {"overlap, other band", block(100, 200, 10), block(180, 250, 20), 100, 200, 200, 250, {0, 30, 60}},
        {"touch, same band", block(100, 200, 10, {0, 40, 60}), block(200, 250, 10, {0, 20, 90}), 250, 250, 100, 250,
         {0, 20, 60}},
        {"overlap, same band", block(100, 200, 10), block(150, 250, 10), 250, 250, 100, 250, {0, 30, 60}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        GVCFWriter::mergeGQBlock(c.b1, c.b2);
        expectBlock(c.b1, c.s1, c.e1);
        expectBlock(c.b2, c.s2, c.e2);
        if (std::string(c.what).find("same band") != std::string::npos) {
            EXPECT_EQ(c.pl1, c.b2.minPL);
        }
    }
}

TEST(GVCFWriter, ParseGQBlockFromRecordColumns) {
    GQBlock b;
    b.start = 10;
    b.end = 14;
    GVCFWriter::parseGQBlock(b, "GT:MIN_DP:DP:GQ:PL", "0/0:3:7:25:0,25,250");
    EXPECT_EQ(std::vector<int32_t>(4, 7), b.DPs);
    EXPECT_EQ(std::vector<int32_t>(4, 25), b.GQs);
    EXPECT_EQ((std::vector<int32_t>{0, 25, 250}), b.minPL);
    EXPECT_EQ(std::vector<char>(4, '.'), b.bases);
    EXPECT_EQ(25, b.minGQ);
    EXPECT_EQ(25, b.maxGQ);
}

namespace {

// A caller's view of a contig: per-position GQ and depth, SNPs here and there.
struct Genome {
    struct Contig {
        std::string name;
        uint32_t length;
        std::vector<int> gq;
        std::vector<bool> snp;
    };
    std::vector<Contig> contigs;
    explicit Genome(unsigned seed) {
        std::mt19937 rng(seed);
        for (auto nl : {std::make_pair("chr1", 40000u), std::make_pair("chr2", 25000u)}) {
            Contig c{nl.first, nl.second, {}, {}};
            int gq = 30;
            for (uint32_t p = 0; p < c.length; ++p) {
                // Long runs in one band, with changes now and then.
                if (rng() % 400 == 0) gq = int(rng() % 60);
                c.gq.push_back(gq);
                c.snp.push_back(rng() % 700 == 0);
            }
            contigs.push_back(c);
        }
    }
    static char base(uint32_t p) { return "ACGT"[(p * 7 + p / 13) % 4]; }
    static int band(int gq) { return gq / 20 * 20; }
};

VCFHeader gvcfHeader() {
    VCFHeader h;
    h.addItem("contig", "chr1", "length", "40000", nullptr);
    h.addItem("contig", "chr2", "length", "25000", nullptr);
    h.addInfo("END", "1", "Integer", "\"End\"");
    for (const char* f : {"GT", "DP", "GQ", "PL"}) h.addStandardFormat(f);
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP\"");
    h.addSample("samples");
    return h;
}

// One shard [s, e) of a contig, as a caller writes it through its clone.
void runShard(GVCFWriter& c, const Genome::Contig& g, uint32_t s, uint32_t e, GVCFWriter::Result& res) {
    c.beginContig(g.name.c_str());
    GQBlock cur;
    cur.reset(s);
    res.first.reset(s);
    bool firstDone = false;
    auto finish = [&] {
        if (!cur.empty()) {
            if (!firstDone) std::swap(res.first, cur);
            else c.flushBlock(cur, 0);
        }
        firstDone = true;
    };
    for (uint32_t p = s; p < e; ++p) {
        if (g.snp[p]) {
            finish();
            char ref = Genome::base(p);
            c.output->printf("%s\t%u\t.\t%c\t%c\t50\tPASS\t.\tGT:DP:GQ:PL\t0/1:20:50:50,0,300\n", g.name.c_str(), p + 1,
                             ref, ref == 'A' ? 'C' : 'A');
            c.cache.add(p, p + 1);
            cur.reset(p + 1);
            continue;
        }
        int band = Genome::band(g.gq[p]);
        if (!cur.empty() && cur.minGQ != band) {
            finish();
            cur.reset(p);
        }
        if (cur.empty()) {
            cur.reset(p);
            cur.minGQ = band;
            cur.maxGQ = band + 20;
            cur.minPL = {0, 100, 200};
        }
        cur.GQs.push_back(g.gq[p]);
        cur.DPs.push_back(int(p % 40));
        cur.bases.push_back(Genome::base(p));
        cur.minPL[1] = std::min(cur.minPL[1], g.gq[p] + int(p % 5));
        cur.end = p + 1;
    }
    if (!firstDone) std::swap(res.first, cur), cur.reset(e);
    std::swap(res.last, cur);
    c.endContig(&res);
}

// Writes contigs [c0, c1) of the genome in shards of `shard` bases (0 = whole
// contigs) to out; part = a part of a sharded run.
void writeGvcf(const std::string& out, const Genome& g, uint32_t shard, const std::string& tmpdir, bool part,
               size_t c0 = 0, size_t c1 = 99) {
    GenomeIndex::Param prm;
    prm.format = "vcf";
    prm.noOptimize = part;
    prm.coarse = 1;
    GVCFWriter w("gvcf", prm);
    w.open(out.c_str());
    VCFHeader h = gvcfHeader();
    w.writeHeader(&h);
    std::unique_ptr<VCFWriter> c(w.clone());
    std::string ext = out.find(".gz") != std::string::npos ? ".vcf.gz" : ".vcf";
    int n = 0;
    for (size_t ci = c0; ci < std::min(c1, g.contigs.size()); ++ci) {
        const Genome::Contig& gc = g.contigs[ci];
        uint32_t step = shard ? shard : gc.length;
        for (uint32_t s = 0; s < gc.length; s += step) {
            std::string tmp = tmpdir + "/s" + std::to_string(n++) + ext;
            c->open(tmp.c_str());
            GVCFWriter::Result res;
            runShard(static_cast<GVCFWriter&>(*c), gc, s, std::min(gc.length, s + step), res);
            c->close();
            w.mergeTempFile(&res, tmp.c_str());
            unlink(tmp.c_str());
        }
    }
    w.close();
}

std::string body(const std::string& path) {
    return run((path.find(".gz") != std::string::npos ? "zcat " : "cat ") + path + " | grep -v '^##'");
}

}  // namespace

// Blocks that meet at a seam are joined exactly as a single-shard write gives
// them, for BGZF and plain outputs; the result is a valid indexed gVCF.
TEST(GVCFWriter, ShardSeamsJoinLikeASingleShard) {
    TempDir dir;
    Genome g(3);
    for (const char* name : {"g.vcf.gz", "g.vcf"}) {
        SCOPED_TRACE(name);
        std::string whole = dir.file(std::string("whole.") + name);
        writeGvcf(whole, g, 0, dir.path, false);
        std::string text = body(whole);
        EXPECT_EQ(std::string::npos, text.find("#FGQB"));
        EXPECT_GT(vcftest::lines(text).size(), 200u);
        for (uint32_t shard : {1000u, 10000u, 777u}) {
            SCOPED_TRACE(shard);
            std::string out = dir.file(name);
            writeGvcf(out, g, shard, dir.path, false);
            EXPECT_EQ(text, body(out));
        }
        int st = 0;
        std::string out = dir.file(name);
        run("bcftools view -H " + out + " > /dev/null", &st);
        EXPECT_EQ(0, st);
        if (std::string(name) == "g.vcf.gz") {
            EXPECT_EQ(0, system(("bgzip -t " + out).c_str()));
            std::string ref = dir.file("ref.vcf.gz");
            ASSERT_EQ(0, system(("zcat " + out + " | bgzip -c > " + ref + " && tabix -f -p vcf " + ref).c_str()));
            for (const char* r : {"chr1:5000-5100", "chr2:1-30000", "chr1:39990-40000"})
                EXPECT_EQ(run(std::string("tabix ") + ref + " " + r), run(std::string("tabix ") + out + " " + r)) << r;
        }
    }
}

// Parts of a sharded run carry their edge blocks as FGQB lines; merging the
// parts gives the single-shard output, with no FGQB line left.
TEST(GVCFWriter, PartsMergeLikeOneRun) {
    TempDir dir;
    Genome g(5);
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        SCOPED_TRACE(ext);
        std::string whole = dir.file(std::string("whole") + ext);
        writeGvcf(whole, g, 0, dir.path, false);
        std::string p1 = dir.file(std::string("p1") + ext), p2 = dir.file(std::string("p2") + ext);
        writeGvcf(p1, g, 2000, dir.path, true, 0, 1);
        writeGvcf(p2, g, 3000, dir.path, true, 1, 2);
        EXPECT_NE(std::string::npos, body(p1).find("#FGQB\t"));
        GenomeIndex::Param prm;
        prm.format = "vcf";
        prm.coarse = 1;
        std::string out = dir.file(std::string("merged") + ext);
        GVCFWriter w("gvcf", prm);
        w.open(out.c_str());
        w.merge(p1.c_str());
        w.merge(p2.c_str());
        try {
            w.merge(p1.c_str());
            ADD_FAILURE() << "a finished contig accepted again";
        } catch (const RuntimeError& e) {
            EXPECT_EQ("Error: gvcf: Input file " + p1 + " out of order\n", e.what());
        }
        w.close();
        EXPECT_EQ(body(whole), body(out));
        EXPECT_EQ(std::string::npos, body(out).find("FGQB"));
    }
}

// A pending block that reaches into the next shard: variant records starting
// before it are dropped, one starting inside it cuts it and stays.
TEST(GVCFWriter, PendingBlockReconcilesLeadingRecords) {
    TempDir dir;
    GenomeIndex::Param prm;
    prm.format = "vcf";
    std::string out = dir.file("r.vcf");
    GVCFWriter w("gvcf", prm);
    w.open(out.c_str());
    VCFHeader h = gvcfHeader();
    w.writeHeader(&h);
    std::unique_ptr<VCFWriter> c(w.clone());
    struct Line {
        uint32_t s, e;
        std::string text;
    };
    auto snp = [](uint32_t s, uint32_t e) {
        return Line{s, e, "chr1\t" + std::to_string(s + 1) + "\t.\t" + std::string(e - s, 'C') + "\tA\t50\tPASS\t.\tGT\t0/1\n"};
    };
    auto empty = [](uint32_t p) {
        GQBlock b;
        b.reset(p);
        return b;
    };
    auto shard = [&](const std::vector<Line>& lines, GQBlock first, GQBlock last) {
        std::string tmp = dir.file("t.vcf");
        c->open(tmp.c_str());
        c->beginContig("chr1");
        for (const Line& ln : lines) {
            c->output->write(ln.text.data(), ln.text.size());
            c->cache.add(ln.s, ln.e);
        }
        GVCFWriter::Result r;
        c->endContig(&r);
        c->close();
        r.first = first;
        r.last = last;
        w.mergeTempFile(&r, tmp.c_str());
    };
    // Leaves [900, 1100) pending.
    shard({snp(100, 101)}, block(0, 100, 20), block(900, 1100, 20));
    // Starts at 1000 under the pending block: the SNP at 1010 cuts it and stays.
    shard({snp(1010, 1011), snp(1200, 1201)}, empty(1000), block(1201, 1300, 40));
    // A SNP before the pending block is dropped; a deletion inside it cuts it.
    shard({snp(1150, 1151), snp(1240, 1245), snp(1400, 1401)}, empty(1250), block(1401, 1500, 40));
    // Nothing but edges: the pending block is written, an empty one at 1600 waits.
    shard({}, empty(1500), empty(1600));
    // A reference block after an empty pending block takes over the gap from
    // 1600; the base there is unknown (N), never one left from an older block.
    shard({Line{1700, 1800, "chr1\t1701\t.\tG\t<NON_REF>\t.\t.\tEND=1800\tGT:DP:GQ:PL\t0/0:9:33:0,33,330\n"}},
          empty(1550), empty(1800));
    w.close();
    std::vector<std::string> l = vcftest::lines(run("grep -v '^#' " + out + " | cut -f1-5,8,10"));
    std::vector<std::string> want = {
        "chr1\t1\t.\tA\t<NON_REF>\tEND=100\t0/0:3:30:0:0,30,60",
        "chr1\t101\t.\tC\tA\t.\t0/1",
        "chr1\t901\t.\tA\t<NON_REF>\tEND=1010\t0/0:3:30:0:0,30,60",
        "chr1\t1011\t.\tC\tA\t.\t0/1",
        "chr1\t1201\t.\tC\tA\t.\t0/1",
        "chr1\t1202\t.\tC\t<NON_REF>\tEND=1240\t0/0:3:30:0:0,30,60",
        "chr1\t1241\t.\tCCCCC\tA\t.\t0/1",
        "chr1\t1401\t.\tC\tA\t.\t0/1",
        "chr1\t1402\t.\tC\t<NON_REF>\tEND=1500\t0/0:3:30:0:0,30,60",
        "chr1\t1601\t.\tN\t<NON_REF>\tEND=1800\t0/0:9:33:9:0,33,330"};
    EXPECT_EQ(want, l);
}

// Without reference blocks the writer copies every shard unchanged, also
// records with an END of their own (structural variants) at a shard start.
TEST(GVCFWriter, PlainVcfShardsKeepEveryRecord) {
    TempDir dir;
    GenomeIndex::Param prm;
    prm.format = "vcf";
    std::string out = dir.file("p.vcf");
    GVCFWriter w("gvcf", prm);
    w.open(out.c_str());
    std::unique_ptr<VCFWriter> c(w.clone());
    const char* lines[] = {"chr1\t1001\t.\tA\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=1500\tGT\t0/1\n",
                           "chr1\t1200\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n",
                           "chr1\t2001\t.\tA\t<DUP>\t50\tPASS\tEND=2600\tGT\t0/1\n"};
    std::string want;
    for (int i = 0; i < 3; ++i) {
        std::string tmp = dir.file("t.vcf");
        c->open(tmp.c_str());
        c->beginContig("chr1");
        c->output->printf("%s", lines[i]);
        want += lines[i];
        c->cache.add(uint32_t(atoi(lines[i] + 5) - 1), uint32_t(atoi(lines[i] + 5) + 1));
        GVCFWriter::Result r;
        c->endContig(&r);
        c->close();
        w.mergeTempFile(&r, tmp.c_str());
    }
    w.close();
    EXPECT_EQ(want, vcftest::run("cat " + out));
}
