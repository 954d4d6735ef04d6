/*
 * Writes generated records as VCF, directly or in shards through cloned writers and temporary
 * files, and checks that text and index do not depend on the way taken. Compressed outputs are
 * queried with tabix and bcftools against an index that tabix builds; plain outputs are queried
 * through the project's own loader and htsjdk. Other cases cover stale indexes, failing writes,
 * very long contigs, merging of finished files and standard output. The expected text is the
 * formatted header followed by the records. External programs must be installed for the
 * comparisons to pass.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "VcfTestUtil.h"
#include "VcfWriterTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/GenomeIndex.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "readdata/VCFWriter.h"

using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;
using namespace vwtest;

namespace {

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Formats the same header that writeOutput writes, so this plus allText is the full expected
// content of an output.
std::string headerText() {
    VCFHeader h = makeHeader();
    std::string s;
    h.format(s);
    return s;
}

GenomeIndex::Param vcfParam() {
    GenomeIndex::Param p;
    p.format = "vcf";
    return p;
}

// Regions count from 1 and include both ends. Some are tiny or lie near a contig's end, so an
// empty answer is allowed for them; whole chr1 must return records.
const char* const kRegions[] = {"chr1", "chr3:1-1", "chr1:1000-50000", "chr1:150000-150001",
                                "chr2:5000-5100", "chr3:59000-60000", "chr2:60000-61000"};

// Writes `recs` to `out`: directly when shard < 0, else through clones.
void writeOutput(const std::string& out, const std::vector<Rec>& recs, int shard, const std::string& tmpdir,
                 thread_coop* pool = nullptr, int linearType = 0) {
    VCFWriter w("test", vcfParam());
    w.open(out.c_str());
    // The cast is valid only if the output has a linear index, so callers may pass a type just for
    // plain .vcf names. The index exists once open has returned, and its type is set before
    // anything is written. Type 0 keeps the default.
    if (linearType) static_cast<LinearIndex*>(w.index)->setType(linearType);
    VCFHeader h = makeHeader();
    w.writeHeader(&h);
    // Without a pool the writer compresses in the calling thread; the asynchronous cases pass one.
    if (pool) w.setThreadCoop(pool);
    // A negative shard size writes straight into w. Zero is passed on and stands for one shard per
    // contig.
    if (shard < 0)
        writeDirect(w, recs);
    else
        writeSharded(w, recs, uint32_t(shard), tmpdir);
    w.close();
}

// The same query on our index and on one that tabix builds itself.
void expectSameQueries(const TempDir& dir, const std::string& out) {
    // The same text is compressed again by bgzip, so the blocks may be cut elsewhere. Index bytes
    // could differ for that reason, and the comparison is of query results.
    std::string ref = dir.file("ref.vcf.gz");
    ASSERT_EQ(0, system(("zcat " + out + " | bgzip -c > " + ref + " && tabix -f -p vcf " + ref).c_str()));
    for (const char* region : kRegions) {
        SCOPED_TRACE(region);
        int st = 0;
        std::string want = run("tabix " + ref + " " + region, &st);
        ASSERT_EQ(0, st);
        EXPECT_EQ(want, run("tabix " + out + " " + region, &st));
        EXPECT_EQ(0, st);
        // The same region goes through bcftools as well, with -H to leave out the header, which
        // could hold a command line naming the file.
        std::string bwant = run("bcftools view -H -r " + std::string(region) + " " + ref, &st);
        EXPECT_EQ(bwant, run("bcftools view -H -r " + std::string(region) + " " + out, &st));
        EXPECT_EQ(0, st);
        // Two empty answers are equal too, so a query that finds nothing on either side would pass
        // unnoticed without this check.
        EXPECT_FALSE(want.empty() && std::string(region) == "chr1");
    }
}

}  // namespace

// Direct and sharded writes (1 kb, 10 kb and whole-contig shards), with and
// without asynchronous compression: the same text, an index that tabix and
// bcftools query like one tabix builds.
TEST(VCFWriter, BgzfOutputsQueryLikeTabixWhateverTheShardSplit) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(3000);
    const std::string expected = headerText() + allText(recs);
    // The pool is made before the writers and stopped after the last of them has closed, since
    // asynchronous compression runs on it.
    testutil::Pool poolGuard(2);
    thread_coop& pool = poolGuard.pool;
    struct Case {
        int shard;
        bool async;
    } cases[] = {{-1, false}, {-1, true}, {1000, false}, {10000, true}, {0, true}};
    std::string firstTbi;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shard " << c.shard << " async " << c.async);
        std::string out = dir.file("out.vcf.gz");
        writeOutput(out, recs, c.shard, dir.path, c.async ? &pool : nullptr);
        ASSERT_EQ(0, system(("bgzip -t " + out).c_str()));
        EXPECT_EQ(expected, run("zcat " + out));
        // These contigs fit the tabix format, so a .tbi is expected and a .csi must not appear.
        ASSERT_TRUE(exists(out + ".tbi"));
        EXPECT_FALSE(exists(out + ".csi"));
        expectSameQueries(dir, out);
        // Direct writes compress the same blocks, so their indexes agree byte for byte.
        if (c.shard == -1) {
            // The first direct write sets the reference, the asynchronous one is compared with it.
            // Sharded writes are left out because their blocks may be cut at other places.
            if (firstTbi.empty()) firstTbi = readFile(out + ".tbi");
            else EXPECT_EQ(firstTbi, readFile(out + ".tbi"));
        }
    }
    pool.stop();
}

// Plain outputs copy bytes: the file is the same whatever the split.
TEST(VCFWriter, PlainShardedOutputsAreByteIdentical) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(1500, 11);
    const std::string expected = headerText() + allText(recs);
    // Covers the direct write, small and larger shards, and one shard per contig; all must give
    // the bytes of the expected text.
    for (int shard : {-1, 1000, 10000, 0}) {
        SCOPED_TRACE(shard);
        std::string out = dir.file("out.vcf");
        writeOutput(out, recs, shard, dir.path);
        EXPECT_EQ(expected, readFile(out));
        LinearIndex idx(vcfParam());
        ASSERT_TRUE(idx.load(out.c_str()));
        // Adding up the counts of the merged shards must give the number of records, so one lost
        // or counted twice at a shard border shows here.
        EXPECT_EQ(recs.size(), idx.total());
    }
}

namespace {

// A linear index holds its data file's modification time in whole seconds:
// two writes that straddle a second differ there alone.
std::string withoutDataTime(std::string idx) {
    // Other index kinds do not start with these four bytes and are returned unchanged.
    if (idx.compare(0, 4, "TIDX") != 0) return idx;
    // The path starts at byte 12 and ends with a zero byte. Eight bytes after that are kept and
    // the next eight, the time, are cleared: with the zero at 20, bytes 29 to 36 are set to zero.
    // The size check keeps a short file from being written past its end.
    const size_t pathEnd = idx.find('\0', 12);
    if (pathEnd != std::string::npos && pathEnd + 17 <= idx.size())
        std::fill(idx.begin() + long(pathEnd) + 9, idx.begin() + long(pathEnd) + 17, '\0');
    return idx;
}

}  // namespace

// Shards without records that make no file leave the same output and index
// as empty files would, whether the index keeps empty contigs (a part of a
// sharded run) or drops them; chr2 gets no record at all.
TEST(VCFWriter, ShardsWithoutAFileMergeLikeEmptyFiles) {
    TempDir dir;
    std::vector<Rec> recs;
    for (const Rec& r : makeRecords(40, 13))
        if (r.chrom != "chr2") recs.push_back(r);
    for (const char* name : {"out.vcf.gz", "out.vcf"}) {
        for (bool parts : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << " parts " << parts);
            GenomeIndex::Param param = vcfParam();
            // Set for the part of a sharded run, this makes the index keep contigs without
            // records, such as chr2 here.
            param.noOptimize = parts;
            std::string bytes[2], index[2];
            for (int fileless = 0; fileless < 2; ++fileless) {
                // Both runs write to the same name on purpose: the linear index stores a path, so
                // different names would make the indexes differ.
                const std::string out = dir.file(name);
                VCFWriter w("test", param);
                w.open(out.c_str());
                VCFHeader h = makeHeader();
                w.writeHeader(&h);
                // The last argument chooses whether shards without records make a temporary file.
                // With 40 records and shards of 5000 bases many shards are empty.
                writeSharded(w, recs, 5000, dir.path, fileless != 0);
                w.close();
                bytes[fileless] = readFile(out);
                index[fileless] = withoutDataTime(
                    readFile(out + (std::string(name).find(".gz") != std::string::npos ? ".tbi" : ".idx")));
            }
            // Two missing or empty indexes would compare equal, so the first must have content.
            ASSERT_FALSE(index[0].empty());
            EXPECT_EQ(bytes[0], bytes[1]);
            EXPECT_EQ(index[0], index[1]);
        }
    }
}

namespace {

// Records of recs overlapping [s, e) (0-based) on chrom.
size_t overlapCount(const std::vector<Rec>& recs, const std::string& chrom, uint32_t s, uint32_t e) {
    // Both ranges are half-open: a record over [10, 20) overlaps [19, 30) but not [20, 30), as its
    // end must be greater than s.
    size_t n = 0;
    for (const Rec& r : recs) n += r.chrom == chrom && r.start < e && r.end > s;
    return n;
}

// Records found through our own loader: read the chunks, keep overlaps.
size_t queryOwn(const std::string& path, const std::string& chrom, uint32_t s, uint32_t e) {
    LinearIndex idx(vcfParam());
    // The largest size_t cannot be a real count, so a failed load shows up as a mismatch, not as
    // an empty result.
    if (!idx.load(path.c_str())) return size_t(-1);
    GenomeIndex::ContigIndex* ci = idx.getContigIndex(chrom.c_str());
    // A contig that is absent from the index simply has no records.
    if (!ci) return 0;
    std::vector<GenomeIndex::Chunk> chunks;
    ci->query(s, e, chunks);
    // Chunks are merged before the text is read, because a line covered by two of them would be
    // counted twice.
    GenomeIndex::mergeChunks(chunks, 0);
    // The data file is plain text, so chunk bounds are byte offsets and can cut the string
    // directly.
    std::string text = readFile(path);
    size_t n = 0;
    for (const GenomeIndex::Chunk& c : chunks) {
        for (const std::string& line : vcftest::lines(text.substr(size_t(c.first), size_t(c.second - c.first)))) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            size_t a = 0, b;
            // Stops after eight columns, since nothing past INFO is needed. INFO is pushed only
            // when a tab follows it, which holds for records with a FORMAT column.
            while ((b = line.find('\t', a)) != std::string::npos && f.size() < 8) {
                f.push_back(line.substr(a, b - a));
                a = b + 1;
            }
            if (f[0] != chrom) continue;
            // POS counts from 1, the query from 0. POS 101 with REF AC gives [100, 102).
            uint32_t p = uint32_t(std::stoul(f[1])) - 1, end = p + uint32_t(f[3].size());
            size_t k = f[7].find("END=");
            // END counts if it opens the INFO text or follows a semicolon, so a longer key that
            // ends in END is not taken for it. END is the last base counted from 1, which equals
            // the exclusive end counted from 0, so nothing is subtracted.
            if (k != std::string::npos && (k == 0 || f[7][k - 1] == ';')) end = uint32_t(std::stoul(f[7].substr(k + 4)));
            // An index narrows the search but its chunks may hold neighbours of the range, so each
            // line is tested again.
            n += p < e && end > s;
        }
    }
    return n;
}

}  // namespace

// .idx outputs (linear and interval tree): our loader finds every overlapping
// record, and htsjdk reads the file as an indexed feature file.
TEST(VCFWriter, IdxOutputsQueryThroughOwnLoaderAndHtsjdk) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(2000, 5);
    // s and e are 0-based and half-open, as the index query and overlapCount take them.
    struct Q {
        const char* chrom;
        uint32_t s, e;
    } queries[] = {{"chr1", 0, 300000}, {"chr1", 1000, 50000}, {"chr1", 150000, 150001},
                   {"chr2", 5000, 5100}, {"chr3", 59000, 60000}, {"chr2", 0, 1}};
    std::string java = dir.file("Q.java");
    {
        // The block closes the stream, so the whole source is on disk before java reads it. The
        // program takes a file, a number of queries and then three arguments per query, and prints
        // one count for each.
        std::ofstream j(java);
        j << "import htsjdk.tribble.*; import htsjdk.variant.vcf.*; import htsjdk.variant.variantcontext.*;\n"
             "public class Q { public static void main(String[] a) throws Exception {\n"
             "  for (int f = 0; f < a.length;) {\n"
             "    try (FeatureReader<VariantContext> r = AbstractFeatureReader.getFeatureReader(a[f], new VCFCodec(), true)) {\n"
             "      int nq = Integer.parseInt(a[f + 1]); f += 2;\n"
             "      for (int i = 0; i < nq; ++i, f += 3) { int n = 0;\n"
             "        try (CloseableTribbleIterator<VariantContext> it = r.query(a[f], Integer.parseInt(a[f+1]), Integer.parseInt(a[f+2]))) {\n"
             "          while (it.hasNext()) { it.next(); ++n; } }\n"
             "        System.out.println(n); } } } } }\n";
    }
    // Arguments and expected counts gather over all four outputs, so the Java machine starts once.
    // Both strings must grow in the same order, as the counts are matched by position.
    std::string javaArgs, javaWant;
    for (int type : {int(LinearIndex::TYPE_LINEAR), int(LinearIndex::TYPE_TREE)}) {
        for (int shard : {-1, 10000}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " shard " << shard);
            // Each output has its own name because java reads them after the loops. Adding 1 turns
            // shard -1 into 0 and keeps a minus sign out of the name.
            std::string out = dir.file("out" + std::to_string(type) + "_" + std::to_string(shard + 1) + ".vcf");
            writeOutput(out, recs, shard, dir.path, nullptr, type);
            javaArgs += " " + out + " " + std::to_string(sizeof(queries) / sizeof(queries[0]));
            for (const Q& q : queries) {
                size_t n = overlapCount(recs, q.chrom, q.s, q.e);
                EXPECT_EQ(n, queryOwn(out, q.chrom, q.s, q.e)) << q.chrom << ":" << q.s;
                // htsjdk counts from 1 and includes both ends: [1000, 50000) becomes 1001 to
                // 50000, so only the start changes.
                javaArgs += std::string(" ") + q.chrom + " " + std::to_string(q.s + 1) + " " + std::to_string(q.e);
                javaWant += std::to_string(n) + "\n";
            }
        }
    }
    // java and htsjdk are peers like the others: without them the test fails.
    EXPECT_EQ(javaWant, testutil::peer("java --source 17 -cp /usr/share/java/htsjdk.jar " + java + javaArgs + " 2>&1"));
}

// An index left by an earlier run never decides the kind of a new output's
// index, and never survives beside it.
TEST(VCFWriter, StaleIndexFilesOfEarlierRunsAreReplaced) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(200, 3);
    for (const char* name : {"a.vcf", "a.vcf.gz"}) {
        SCOPED_TRACE(name);
        std::string out = dir.file(name);
        // All three kinds are planted, so the wrong kinds must be removed and the right one
        // overwritten.
        for (const char* ext : {".idx", ".tbi", ".csi"}) vcftest::writeFile(out + ext, "stale");
        writeOutput(out, recs, -1, dir.path);
        bool gz = std::string(name).find(".gz") != std::string::npos;
        EXPECT_EQ(!gz, exists(out + ".idx"));
        EXPECT_EQ(gz, exists(out + ".tbi"));
        EXPECT_FALSE(exists(out + ".csi"));
        // The kind of index is chosen from the output name; loading it proves that the stale text
        // is gone.
        std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), vcfParam()));
        ASSERT_TRUE(idx->load(out.c_str()));
        // A tabix index keeps no record counts, only chunks.
        if (gz) {
            EXPECT_GT(idx->total(), 0u);
        } else {
            EXPECT_EQ(recs.size(), idx->total());
        }
    }
}

// A contig past 2^29 positions gets a CSI index that tabix and bcftools read.
TEST(VCFWriter, LongContigGetsCsiIndex) {
    TempDir dir;
    VCFHeader h;
    // The length is above 536870912, the limit of the tabix format, so the writer has to choose
    // CSI.
    h.addItem("contig", "big", "length", "900000000", nullptr);
    h.addStandardFormat("GT");
    std::string out = dir.file("big.vcf.gz");
    VCFWriter w("test", vcfParam());
    w.open(out.c_str());
    w.writeHeader(&h);
    w.beginContig("big");
    std::string expect;
    // Three of the four starts lie past 2^29, where a .tbi could not reach them.
    for (uint32_t p : {100u, 600000000u, 800000000u, 899999990u}) {
        // The guard announces the record's 0-based range and lives for one loop round, so a record
        // is finished before the next begins. The printed POS is p + 1, so 600000000 appears as
        // 600000001.
        VCFWriter::RecordGuard g(&w, p, p + 1);
        g.printf("big\t%u\t.\tA\tC\t10\tPASS\t.\n", p + 1);
    }
    VCFWriter::Result res;
    w.endContig(&res);
    // There is no merge here, so the caller hands the contig's index to the writer's index itself.
    // The pointer in the result is then cleared so that the two do not both hold it.
    w.index->addContigIndex(res.ci);
    res.ci = nullptr;
    w.close();
    EXPECT_TRUE(exists(out + ".csi"));
    EXPECT_FALSE(exists(out + ".tbi"));
    EXPECT_EQ("big\t600000001\t.\tA\tC\t10\tPASS\t.\n", run("tabix " + out + " big:599999990-600000010"));
    EXPECT_EQ("big\t800000001\t.\tA\tC\t10\tPASS\t.\n", run("bcftools view -H -r big:800000001 " + out));
}

// A failed write is an error and leaves no index that claims a complete file.
TEST(VCFWriter, FailedWriteLeavesNoIndex) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(3000, 9);
    for (const char* name : {"full.vcf.gz", "full.vcf"}) {
        SCOPED_TRACE(name);
        std::string out = dir.file(name);
        // Writes to /dev/full fail with a full-disk error, while opening it works. The link gives
        // it a name whose ending selects the output format.
        ASSERT_EQ(0, symlink("/dev/full", out.c_str()));
        std::string idx = out + (std::string(name).find(".gz") != std::string::npos ? ".tbi" : ".idx");
        // The old index must go as well, since it would otherwise stand beside a broken output and
        // look valid.
        vcftest::writeFile(idx, "stale");
        try {
            writeOutput(out, recs, 10000, dir.path);
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            // The message starts with the name given to the writer, and the words after it may
            // differ with the step that failed first.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("test: Failed to")) << e.what();
        }
        EXPECT_FALSE(exists(idx));
    }
}

TEST(VCFWriter, OpenAndCopyErrors) {
    TempDir dir;
    // text is searched inside the message. Each case throws from its own function, so the writer
    // is gone before the next case starts.
    struct Case {
        const char* what;
        std::function<void()> f;
        const char* text;
    } cases[] = {
        {"unwritable", [&] { VCFWriter w("T", vcfParam()); w.open("/nonexistent/dir/x.vcf"); },
         "T: Failed to open output file /nonexistent/dir/x.vcf"},
        {"missing temp",
         [&] {
             VCFWriter w("T", vcfParam());
             w.open(dir.file("m.vcf").c_str());
             VCFWriter::Result r;
             try {
                 w.mergeTempFile(&r, dir.file("nothere.vcf").c_str());
             } catch (...) {
                 // The writer is closed before the error travels on; the bare throw passes on the
                 // original exception, so its message can still be checked.
                 w.close();
                 throw;
             }
         },
         "T: Failed to open temp file"},
        {"records without a file",
         [&] {
             VCFWriter w("T", vcfParam());
             w.open(dir.file("r.vcf").c_str());
             VCFWriter::Result r;
             // The result claims one record although no temporary file is named. A shard without
             // records may lack a file, one with records may not.
             r.ci = w.index->newContigIndex("chr1");
             r.ci->setStart(0);
             r.ci->add(0, 1, 28);
             try {
                 w.mergeTempFile(&r, "");
             } catch (...) {
                 w.close();
                 throw;
             }
         },
         "T: Failed to open temp file"},
        {"plain temp into bgzf",
         [&] {
             VCFWriter w("T", vcfParam());
             w.open(dir.file("c.vcf.gz").c_str());
             vcftest::writeFile(dir.file("plain.txt"), "chr1\t1\t.\tA\tC\t1\tPASS\t.\n");
             // Opened as a plain handle, the temporary file is not bgzf, and its bytes cannot be
             // copied into a compressed output.
             std::unique_ptr<IOHandle> tmp(IOHandle::open(dir.file("plain.txt").c_str(), "r"));
             VCFWriter::Result r;
             r.ci = w.index->newContigIndex("chr1");
             r.ci->setStart(0);
             r.ci->add(0, 1, 28);
             w.merge(&r, tmp.get());
         },
         "T: Incompatible temp file format"},
        {"missing index", [&] {
             VCFWriter w("T", vcfParam());
             w.open(dir.file("n.vcf").c_str());
             // The file has a header but no index beside it, and a finished file can be merged
             // only with its index.
             vcftest::writeFile(dir.file("noidx.vcf"), "##fileformat=VCFv4.2\n");
             w.merge(dir.file("noidx.vcf").c_str());
         },
         "T: Failed to load index for file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.f();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
    }
}

// Finished indexed files appended whole: header written once (from the
// first file, long lines intact), command lines not compared, any other
// difference refused; a file without records changes nothing.
TEST(VCFWriter, MergeFinishedFiles) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(600, 21);
    std::vector<Rec> a, b;
    // Records of chr3 go to the second file, so merging p1 and then p2 must restore the order of
    // recs.
    for (const Rec& r : recs) (r.chrom == "chr3" ? b : a).push_back(r);
    std::string longValue(3000, 'x');
    // Builds a finished, closed file with its index. The two added lines vary by case: the command
    // line may differ between merged files, the note may not.
    auto part = [&](const std::string& name, const std::vector<Rec>& rs, const char* cmdline, const std::string& extra) {
        VCFHeader h = makeHeader();
        h.addLine("QuandrelCommandLine.test", cmdline);
        h.addLine("note", extra.c_str());
        std::string p = dir.file(name);
        VCFWriter w("part", vcfParam());
        w.open(p.c_str());
        w.writeHeader(&h);
        writeDirect(w, rs);
        w.close();
        return p;
    };
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        SCOPED_TRACE(ext);
        std::string p1 = part(std::string("p1") + ext, a, "run one", longValue);
        std::string p2 = part(std::string("p2") + ext, b, "run two", longValue);
        std::string p0 = part(std::string("p0") + ext, {}, "run zero", "other");
        // The note differs only in one character after 3000 equal ones, so a comparison that cut
        // long lines would miss it.
        std::string bad = part(std::string("bad") + ext, b, "run two", longValue + "y");
        std::string out = dir.file(std::string("m") + ext);
        VCFWriter w("merge", vcfParam());
        w.open(out.c_str());
        w.merge(p0.c_str());  // no records: no header, no comparison
        w.merge(p1.c_str());
        w.merge(p2.c_str());
        try {
            // The refused file must add nothing: the text and the count checked after close
            // contain just the records of p1 and p2.
            w.merge(bad.c_str());
            ADD_FAILURE() << "inconsistent header accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string("Error: merge: Inconsistent header in file ") + bad + "\n", e.what());
        }
        w.close();
        std::string text = run(std::string(ext) == ".vcf" ? "cat " + out : "zcat " + out);
        // The expected header is that of p1, including its command line; p0 came earlier but had
        // no records, so its header is not used.
        std::string firstHeader = run(std::string(ext) == ".vcf" ? "grep '^#' " + p1 : "zcat " + p1 + " | grep '^#'");
        EXPECT_EQ(firstHeader + allText(recs), text);
        EXPECT_NE(std::string::npos, text.find("##note=" + longValue + "\n"));
        std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), vcfParam()));
        ASSERT_TRUE(idx->load(out.c_str()));
        if (std::string(ext) == ".vcf") {
            EXPECT_EQ(recs.size(), idx->total());
        }
        if (std::string(ext) == ".vcf.gz") {
            EXPECT_EQ(0, system(("bgzip -t " + out).c_str()));
            expectSameQueries(dir, out);
        }
    }
}

// Standard output: plain text, shards still merged through temporary files,
// no index file.
TEST(VCFWriter, StandardOutput) {
    TempDir dir;
    std::vector<Rec> recs = makeRecords(300, 2);
    std::string file = dir.file("stdout.txt");
    // Text still buffered by stdio would otherwise come out later, into the redirected file.
    fflush(stdout);
    int saved = dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Descriptor 1 now refers to the file, so fd is no longer needed. The copy in saved is the way
    // back to the real output.
    dup2(fd, 1);
    ::close(fd);
    try {
        writeOutput("-", recs, 10000, dir.path);
    } catch (...) {
        // Standard output is restored on failure as well, or the test report itself would end up
        // in the file.
        dup2(saved, 1);
        throw;
    }
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(headerText() + allText(recs), readFile(file));
    // The name "-" stands for standard output, so no index may be made by adding an ending to it.
    EXPECT_FALSE(exists("-.idx"));
}
