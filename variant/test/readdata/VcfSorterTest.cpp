/*
 * Sorts and merges VCF lines and compares the outcome with bcftools, tabix and bgzip, which must
 * be installed for these tests. Lines enter with a contig number and a position, go to part files
 * in a temporary directory as sorted runs, and a merge turns the parts into one indexed output.
 * The order is contig dictionary, position, then line bytes. The outside sorter leaves ties open,
 * so runs of equal position are compared as groups. Further tests look at the files left behind,
 * helpers without lines and a directory that cannot be opened.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "VcfTestUtil.h"
#include "VcfWriterTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/LinearIndex.h"
#include "readdata/VcfLineRecordHelper.h"
#include "readdata/VcfSorter.h"

using vcftest::run;
using vcftest::TempDir;
using namespace vwtest;

namespace {

// A contig's place in this list is its rank in the sort, so the order of contigs() carries over.
std::vector<Contig> dict() {
    std::vector<Contig> d;
    for (const ContigDef& c : contigs()) d.push_back(Contig{c.name, 0, c.length});
    return d;
}

// Skips names that begin with a dot, which leaves out "." and "..". The directory has to exist.
size_t filesIn(const std::string& dir) {
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Records that tie on (contig, POS) may come in any order from the peer;
// ours must hold them in byte order. Everything else must agree exactly.
void expectSameOrder(const std::vector<std::string>& ours, const std::vector<std::string>& peer) {
    ASSERT_EQ(peer.size(), ours.size());
    // Takes the text up to the second tab: "chr1\t100\t.\tA" gives "chr1\t100".
    auto key = [](const std::string& l) { return l.substr(0, l.find('\t', l.find('\t') + 1)); };
    for (size_t i = 0; i < ours.size();) {
        size_t j = i;
        while (j < ours.size() && key(ours[j]) == key(ours[i])) ++j;
        // The same index range is cut from both lists; the size check above keeps it inside the
        // peer's list. If the peer placed a record at another position, the two groups differ.
        std::vector<std::string> a(ours.begin() + i, ours.begin() + j), b(peer.begin() + i, peer.begin() + j);
        EXPECT_TRUE(std::is_sorted(a.begin(), a.end())) << ours[i];
        // Only the peer's group is sorted. Ours has just been checked to be in byte order already.
        std::sort(b.begin(), b.end());
        ASSERT_EQ(b, a) << "at line " << i;
        i = j;
    }
}

// shuffledInput writes q10 into the FILTER column, so the header declares it.
VCFHeader sortHeader() {
    VCFHeader h = makeHeader();
    h.addItem("FILTER", "q10", "Description", "\"Low quality\"", nullptr);
    return h;
}

// Shuffled records, some sharing a position, plus lines to drop.
std::string shuffledInput(std::vector<Rec>& recs, unsigned seed) {
    recs = makeRecords(4000, seed);
    // n is fixed before the loop because the body appends to recs. With 12000 generated records a
    // step of 97 adds 124 copies.
    for (size_t i = 0, n = recs.size(); i < n; i += 97) {  // same position, other text
        Rec r = recs[i];
        r.line.replace(r.line.find("\tPASS"), 5, "\tq10");
        recs.push_back(r);
    }
    std::vector<std::string> lines;
    for (const Rec& r : recs) lines.push_back(r.line);
    // These two lines go into the text but not into recs, so recs.size() stays the number of
    // records expected in the output.
    lines.push_back("chrUn\t5\t.\tA\tC\t1\tPASS\t.\tGT\t0/1\n");  // not in the list
    lines.push_back("no tab here\n");
    std::shuffle(lines.begin(), lines.end(), std::mt19937(seed));
    std::string text;
    sortHeader().format(text);
    for (const std::string& l : lines) text += l;
    return text;
}

}  // namespace

// Input far beyond the sorter's line budget comes out as bcftools sorts it,
// indexed, and the temporary directory is left empty.
TEST(VcfSorter, MatchesBcftoolsSortBeyondItsBudget) {
    TempDir dir;
    std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    std::vector<Rec> recs;
    std::string text = shuffledInput(recs, 17);
    vcftest::writeFile(dir.file("in.vcf"), text);
    testutil::Pool poolGuard(2);
    thread_coop& pool = poolGuard.pool;
    // The output has to be the same whatever this last constructor argument is. Over 12000 lines
    // go in against a budget of 700.
    for (int groups : {1, 2, 256}) {
        SCOPED_TRACE(groups);
        std::string out = dir.file("out.vcf.gz");
        VcfSorter s("sort", dict(), out.c_str(), 700, groups);
        s.setHeader(new VCFHeader(makeHeader()));
        s.setTempDir(tmp.c_str());
        s.setThreadCoop(&pool);
        FILE* f = fopen(dir.file("in.vcf").c_str(), "r");
        s.addStream(f);
        // The stream is closed before the sorter is, so addStream must have finished reading when
        // it returns.
        fclose(f);
        // The output and its index are complete only after this call, and the checks below read
        // both.
        s.close();
        EXPECT_EQ(0u, filesIn(tmp));
        int st = 0;
        // The peer refuses lines that ours drops by design.
        std::string peer = run("grep -v -e '^chrUn' -e '^no tab' " + dir.file("in.vcf") + " | bcftools sort -T " + tmp +
                               " 2>/dev/null | grep -v '^#'", &st);
        std::vector<std::string> ours = vcftest::lines(run("zcat " + out + " | grep -v '^#'"));
        EXPECT_EQ(recs.size(), ours.size());
        expectSameOrder(ours, vcftest::lines(peer));
        std::string ref = dir.file("ref.vcf.gz");
        // The copy gets its index from tabix under another name, so the sorter's own index is not
        // overwritten and the same queries can be put to both.
        ASSERT_EQ(0, system(("cp " + out + " " + ref + " && tabix -f -p vcf " + ref).c_str()));
        for (const char* r : {"chr2:1000-9000", "chr1", "chr3:50000-50100"})
            EXPECT_EQ(run("tabix " + ref + " " + r), run("tabix " + out + " " + r)) << r;
        EXPECT_EQ(0, system(("bgzip -t " + out).c_str()));
    }
    pool.stop();
}

// Files sorted whole: the header of the first input, plain output with .idx.
TEST(VcfSorter, SortVcfFilesTakesTheFirstHeader) {
    TempDir dir;
    std::vector<Rec> recs;
    std::string text = shuffledInput(recs, 5);
    // Cuts just after a line end, so no record is split. The second file then starts with a record
    // and has no header lines.
    size_t half = text.find('\n', text.size() / 2) + 1;
    vcftest::writeFile(dir.file("a.vcf"), text.substr(0, half));
    vcftest::writeFile(dir.file("b.vcf"), text.substr(half));
    std::string out = dir.file("s.vcf");
    sortVcfFiles("sort", dict(), {dir.file("a.vcf"), dir.file("b.vcf")}, out.c_str(), dir.path.c_str(), nullptr,
                 nullptr);
    std::string got = run("cat " + out);
    std::string ht;
    sortHeader().format(ht);
    // The output has to begin with exactly the header text, which also makes the cut by ht.size()
    // below valid.
    EXPECT_EQ(0u, got.find(ht));
    std::vector<std::string> ours = vcftest::lines(got.substr(ht.size()));
    vcftest::writeFile(dir.file("all.vcf"), text);
    std::string peer = run("grep -v -e '^chrUn' -e '^no tab' " + dir.file("all.vcf") +
                           " | bcftools sort 2>/dev/null | grep -v '^#'");
    expectSameOrder(ours, vcftest::lines(peer));
    LinearIndex idx(GenomeIndex::Param{"vcf"});
    ASSERT_TRUE(idx.load(out.c_str()));
    // The two dropped lines must not be counted in the index.
    EXPECT_EQ(recs.size(), idx.total());
}

// Most engines of a run find nothing to keep: they must leave no part file
// behind for the merge to open, and a merge of no parts is still a whole,
// indexed file holding the header alone.
TEST(VcfLineRecordHelper, OnlyHelpersWithLinesWriteParts) {
    TempDir dir;
    std::string tmp = dir.file("parts");
    mkdir(tmp.c_str(), 0700);
    VcfLineRecordHelper idle("helper", "idle", tmp.c_str(), 1000), busy("helper", "busy", tmp.c_str(), 1000);
    // sizeof counts the closing NUL, so the length passed on is one less.
    const char line[] = "chr1\t5\t.\tA\tC\t1\tPASS\t.\n";
    busy.add(1, 5, line, sizeof line - 1);
    EXPECT_EQ(0u, filesIn(tmp));  // nothing spilled below the limit
    idle.close();
    busy.close();
    EXPECT_TRUE(idle.parts().empty());
    ASSERT_EQ(1u, busy.parts().size());
    EXPECT_EQ(1u, filesIn(tmp));

    VCFHeader h = makeHeader();
    std::string out = dir.file("empty.vcf.gz");
    mergeVcfFiles("helper", dict(), idle.parts(), out.c_str(), &h, 2, nullptr);
    EXPECT_EQ(0, system(("bgzip -t " + out).c_str()));
    std::string ht;
    h.format(ht);
    EXPECT_EQ(ht, run("zcat " + out));
    int st = -1;
    // Success with no output shows that the index can be opened although it covers no records; st
    // starts at -1 so that a status of 0 has to come from the command.
    EXPECT_EQ("", run("tabix " + out + " chr1", &st));
    EXPECT_EQ(0, st);
    // The keys of a part map are file paths, and this part was not handed to the merge.
    for (const auto& kv : busy.parts()) unlink(kv.first.c_str());
}

TEST(VcfSorter, UnwritableTempDirFails) {
    VcfSorter s("sort", dict(), "/tmp/never.vcf", 10, 1);
    s.setTempDir("/nonexistent/tmp");
    try {
        const char line[] = "chr1\t5\t.\tA\tC\t1\tPASS\t.\n";
        // The error has to come with the first line, far below the budget of 10, so a bad
        // directory shows before much input has been read.
        s.addLine(line, sizeof line - 1);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("sort: Cannot not open file /nonexistent/tmp/")) << e.what();
    }
}

// Lines added with their keys, spilled in runs under a memory limit, merged in
// (dictionary order, POS, line text) order; the dictionary, not the names,
// decides the contig order.
TEST(VcfLineRecordHelper, RunsMergeInDictionaryOrder) {
    TempDir dir;
    std::vector<Contig> d = {{"chr3", 0, 60000}, {"chr1", 0, 300000}, {"chr2", 0, 120000}};
    // Has to mirror the positions in d, because add() takes the contig as a number and the merge
    // reads that number against d.
    std::map<std::string, int> ix = {{"chr3", 0}, {"chr1", 1}, {"chr2", 2}};
    std::vector<Rec> recs = makeRecords(1500, 23);
    std::vector<Rec> shuffled = recs;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    // Two lines in three go to a, which has the smaller limit: 3000 lines of at least 32 bytes
    // each pass 20000 bytes several times and so give several runs in one part file.
    VcfLineRecordHelper a("helper", "a", dir.path.c_str(), 20000), b("helper", "b", dir.path.c_str(), 50000);
    // Rec::start is 0-based while the sort key is the 1-based POS of the line.
    for (size_t i = 0; i < shuffled.size(); ++i)
        (i % 3 ? a : b).add(ix[shuffled[i].chrom], int(shuffled[i].start + 1), shuffled[i].line.data(),
                            int(shuffled[i].line.size()));
    a.close();
    b.close();
    VcfLineRecordHelper::PartMap parts = a.parts();
    // The parts of both helpers go into one map, so a single merge interleaves runs from different
    // files.
    for (const auto& kv : b.parts()) parts.insert(kv);
    ASSERT_EQ(2u, parts.size());
    EXPECT_GT(parts.begin()->second.size(), 3u);
    VCFHeader h = makeHeader();
    std::string out = dir.file("m.vcf.gz");
    mergeVcfFiles("helper", d, parts, out.c_str(), &h, 2, nullptr);
    std::vector<std::string> want;
    // The expected order is built without the helper, from the contig rank, the start and the
    // text.
    std::stable_sort(recs.begin(), recs.end(), [&](const Rec& x, const Rec& y) {
        if (ix[x.chrom] != ix[y.chrom]) return ix[x.chrom] < ix[y.chrom];
        if (x.start != y.start) return x.start < y.start;
        return x.line < y.line;
    });
    for (const Rec& r : recs) want.push_back(r.line.substr(0, r.line.size() - 1));
    EXPECT_EQ(want, vcftest::lines(run("zcat " + out + " | grep -v '^#'")));
    // A region query also returns records that start earlier and reach into the region, such as
    // long deletions. The awk filter on the tabix side drops them, so both sides hold records
    // starting from 100001 to 110000.
    EXPECT_EQ(run("zcat " + out + " | grep -v '^#' | awk '$1==\"chr1\" && $2>100000 && $2<=110000'"),
              run("tabix " + out + " chr1:100001-110000 | awk '$2>100000'"));

    // Whole sorted parts merged on the calling thread.
    std::string p1 = dir.file("p1.vcf"), p2 = dir.file("p2.vcf");
    std::string t1, t2;
    // Every other line of a sorted list is still sorted, so each half is a valid input for the
    // merge. Only the first half is given a header line.
    for (size_t i = 0; i < want.size(); ++i) (i % 2 ? t1 : t2) += want[i] + "\n";
    vcftest::writeFile(p1, "##x\n" + t1);
    vcftest::writeFile(p2, t2);
    std::string out2 = dir.file("l.vcf");
    mergeVcfFileList("list", d, {p1, p2}, out2.c_str(), &h, 0, nullptr);
    EXPECT_EQ(want, vcftest::lines(run("grep -v '^#' " + out2)));
    for (const auto& kv : parts) unlink(kv.first.c_str());
}
