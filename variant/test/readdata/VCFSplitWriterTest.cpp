/*
 * Checks a writer that splits one stream of VCF records into a main output without sample columns
 * and one output per sample group. Records go through a clone into temporary shard files, which
 * are merged back in genome order; during the merge the records get running numbers in RECID that
 * tie the group lines to the main lines. The large case compares columns across the outputs and
 * then looks up a long record through each index. The other feeds damaged temporary records and
 * expects the merge to throw.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "VcfTestUtil.h"
#include "VcfWriterTestUtil.h"
#include "base/Exception.h"
#include "readdata/VCFSplitWriter.h"

using vcftest::run;
using vcftest::TempDir;
using namespace vwtest;

namespace {

GenomeIndex::Param param() {
    GenomeIndex::Param p;
    p.format = "vcf";
    return p;
}

// Shards of `shard` bases through the writer's clones.
void writeSplit(VCFSplitWriter& w, const std::vector<Rec>& recs, uint32_t shard, const std::string& tmpdir,
                const std::string& extra = "") {
    // One clone serves all shards, opened and closed anew for each temporary file, while w alone
    // holds the final outputs.
    std::unique_ptr<VCFWriter> c(w.clone());
    int n = 0;
    for (const ContigDef& cd : contigs()) {
        for (uint32_t s = 0; s < cd.length; s += shard) {
            std::string tmp = tmpdir + "/s" + std::to_string(n++) + ".vcf.gz";
            c->open(tmp.c_str());
            c->beginContig(cd.name);
            // n was already raised when the file name was made, so 2 means the second shard. The
            // text goes straight to the output handle and is not announced as a record.
            if (n == 2 && !extra.empty()) c->output->write(extra.data(), extra.size());
            // A record belongs to the shard that holds its start, even if it ends beyond it, so no
            // record is written twice.
            for (const Rec& r : recs)
                if (r.chrom == cd.name && r.start >= s && r.start < s + shard) writeRecord(*c, r);
            GVCFWriter::Result res;
            c->endContig(&res);
            // The temporary file must be complete on disk before the merge opens it by name.
            c->close();
            // The result is given the bounds of the shard, not of the records in it. In the last
            // shard s + shard may lie past the end of the contig.
            res.first.reset(s);
            res.last.reset(s + shard);
            w.mergeTempFile(&res, tmp.c_str());
            unlink(tmp.c_str());
        }
    }
}

// Splits at tabs and keeps empty fields; the text after the last tab is added at the end, so a
// line without tabs gives one column.
std::vector<std::string> cols(const std::string& line) {
    std::vector<std::string> v;
    size_t a = 0, b;
    while ((b = line.find('\t', a)) != std::string::npos) {
        v.push_back(line.substr(a, b - a));
        a = b + 1;
    }
    v.push_back(line.substr(a));
    return v;
}

}  // namespace

// Five samples: group A = {0, 2}, group B = {1, 3}; sample 4 in none. The
// main output is sites-only; record numbers run over shards and contigs;
// every output is indexed to the records' ends and reads back in bcftools.
TEST(VCFSplitWriter, SitesOnlyMainAndGroupFiles) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(400, 13, 5);
    // An INFO of "." loses its dot; RECID stands alone.
    recs[3].line.replace(recs[3].line.find("DP="), recs[3].line.find("\tGT") - recs[3].line.find("DP="), ".");
    std::string main = dir.file("main.vcf.gz"), ga = dir.file("a.vcf.gz"), gb = dir.file("b.vcf.gz");
    VCFSplitWriter w("split", param());
    // Groups are given as a path and 0-based positions in the header's sample list. Group B comes
    // first here, which must not affect which samples go where.
    w.open(main.c_str(), {{gb, {1, 3}}, {ga, {0, 2}}});
    VCFHeader h = makeHeader({"S0", "S1", "S2", "S3", "S4"});
    // The writer puts RECID into the INFO column, so the header has to define it for readers such
    // as bcftools.
    h.addInfo("RECID", "1", "Integer", "\"Record\"");
    w.writeHeader(&h);
    writeSplit(w, recs, 20000, dir.path, "# a comment line\n");
    w.close();
    for (const std::string& f : {main, ga, gb}) EXPECT_EQ(0, system(("bgzip -t " + f).c_str())) << f;

    EXPECT_EQ("S0\tS2\n", run("bcftools query -l " + ga + " | paste -sd'\\t'"));
    EXPECT_EQ("S1\tS3\n", run("bcftools query -l " + gb + " | paste -sd'\\t'"));
    EXPECT_EQ("", run("bcftools query -l " + main));
    // The main output keeps its column line and the comment, while the group outputs lose every
    // line that begins with '#'. That is why the sizes below differ by two.
    std::vector<std::string> m = vcftest::lines(run("zcat " + main + " | grep -v '^##'"));
    std::vector<std::string> a = vcftest::lines(run("zcat " + ga + " | grep -v '^#'"));
    std::vector<std::string> b = vcftest::lines(run("zcat " + gb + " | grep -v '^#'"));
    ASSERT_EQ(recs.size() + 2, m.size());  // column line and the comment
    ASSERT_EQ(recs.size(), a.size());
    ASSERT_EQ(recs.size(), b.size());
    // The comment inside a shard reaches the main output only, without a number.
    auto cm = std::find(m.begin(), m.end(), "# a comment line");
    ASSERT_NE(m.end(), cm);
    // With the comment gone, the column line is at 0 and records start at 1. The blank entry moves
    // them to 2, so record i is m[i + 2].
    m.erase(cm);
    m.insert(m.begin(), "");
    for (size_t i = 0; i < recs.size(); ++i) {
        std::vector<std::string> in = cols(recs[i].line.substr(0, recs[i].line.size() - 1));
        std::vector<std::string> mc = cols(m[i + 2]), ac = cols(a[i]), bc = cols(b[i]);
        // Numbers start at 0 and run on across shards and contigs, so they equal the position in
        // recs.
        std::string recid = "RECID=" + std::to_string(i);
        ASSERT_EQ(8u, mc.size()) << m[i + 2];
        EXPECT_EQ(std::vector<std::string>(in.begin(), in.begin() + 7), std::vector<std::string>(mc.begin(), mc.begin() + 7));
        EXPECT_EQ(in[7] == "." ? recid : recid + ";" + in[7], mc[7]);
        // Columns 9 to 13 of the input hold S0 to S4. Group A takes 9 and 11, group B takes 10 and
        // 12, and column 13 appears in neither.
        std::vector<std::string> wa = {in[0], in[1], ".", ".", ".", ".", ".", recid, in[8], in[9], in[11]};
        std::vector<std::string> wb = {in[0], in[1], ".", ".", ".", ".", ".", recid, in[8], in[10], in[12]};
        EXPECT_EQ(wa, ac);
        EXPECT_EQ(wb, bc);
    }
    // END reaches into the index of every file.
    const Rec* longRec = nullptr;
    for (const Rec& r : recs)
        if (r.end - r.start > 400 && r.line.find("END=") != std::string::npos) longRec = &r;
    ASSERT_TRUE(longRec);
    // Group lines carry no END, so only the index knows the extent: a query
    // at the record's last base must reach its line in every file.
    std::string tag = "RECID=" + std::to_string(longRec - recs.data());
    for (const std::string& f : {main, ga, gb}) {
        SCOPED_TRACE(f);
        std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(f.c_str(), param()));
        ASSERT_TRUE(idx->load(f.c_str()));
        GenomeIndex::ContigIndex* ci = idx->getContigIndex(longRec->chrom.c_str());
        ASSERT_TRUE(ci);
        std::vector<GenomeIndex::Chunk> chunks;
        // The range is half-open, so this asks for exactly the last base of the record.
        ASSERT_TRUE(ci->query(longRec->end - 1, longRec->end, chunks));
        std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(f.c_str(), "r"));
        bool found = false;
        char* buf = nullptr;
        size_t cap = 0;
        for (const GenomeIndex::Chunk& c : chunks) {
            // Chunk bounds are positions of the handle that reads the bgzf file, so seek and tell
            // on that handle must be used, not plain file offsets.
            in->seek(c.first, 0);
            while (!found && in->tell() < c.second && IOHandle::getline(in.get(), &buf, &cap) > 0)
                found = std::string(buf).find("\t" + tag) != std::string::npos;
        }
        // getline allocates and grows the buffer across calls, and the caller frees it once at the
        // end.
        free(buf);
        EXPECT_TRUE(found) << tag;
    }
}

TEST(VCFSplitWriter, CorruptTempRecordsFailTheSplit) {
    // POS counts from 1 in VCF, so 0 is as invalid as x1; the last line has no tab and thus no POS
    // at all.
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"chr1\t0\t.\tA\tC\t1\tPASS\t.\n", "invalid POS column"},
        {"chr1\tx1\t.\tA\tC\t1\tPASS\t.\n", "invalid POS column"},
        {"chr1\n", "no POS column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        VCFSplitWriter w("split", param());
        w.open(dir.file("m.vcf").c_str(), {{dir.file("g.vcf"), {0}}});
        VCFHeader h = makeHeader({"S0"});
        w.writeHeader(&h);
        std::unique_ptr<VCFWriter> cl(w.clone());
        std::string tmp = dir.file("t.vcf");
        cl->open(tmp.c_str());
        cl->beginContig("chr1");
        cl->output->write(c.line, strlen(c.line));
        // The line was written past the writer's own record calls, so the entry for position 0 is
        // added by hand.
        cl->cache.add(0, 1);
        GVCFWriter::Result res;
        cl->endContig(&res);
        cl->close();
        // The exception carries a general text, and the exact cause goes to stderr, so both are
        // checked. The capture must end in every round, since googletest allows one at a time.
        testing::internal::CaptureStderr();
        try {
            w.mergeTempFile(&res, tmp.c_str());
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string("Error: split: Error splitting output"), e.what());
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
}
