// The single-stream BAM writer: factories, whole files with their .bai,
// shard parts with their index data, pool and no pool, write failures.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BamTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamIndex.h"
#include "readdata/BamWriter.h"
#include "readdata/CramWriter.h"
#include "readdata/ParallelBamWriter.h"
#include "readdata/ReadWriter.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// Holds records in memory so that one test can write the same input several times. It owns them
// and frees them at the end, and it keeps the source handle open because header() hands out that
// handle's header. It must therefore outlive the use of either.
struct Records {
    std::unique_ptr<BAMHandle> src;
    std::vector<bam1_t*> recs;
    explicit Records(const std::string& path, size_t max = SIZE_MAX) : src(BAMHandle::create(path.c_str(), nullptr, 0)) {
        bam1_t* b = nullptr;
        while (recs.size() < max && src->bam_read1(b) > 0) {
            recs.push_back(b);
            // A null pointer makes the next read allocate a new record. Keeping the old one would
            // overwrite the record just stored.
            b = nullptr;
        }
        // A read that hits the end of the file can leave an allocated record that was never
        // stored, so it is freed here.
        if (b) bam1_destroy(b);
    }
    ~Records() {
        for (bam1_t* b : recs) bam1_destroy(b);
    }
    bam_header_t* header() const { return src->header(); }
};



}  // namespace

// Both factories must agree on each format word, whatever its case. The dynamic_cast shows which
// concrete writer came back, and a refused word is repeated in the message just as it was given.
TEST(ReadWriterFactory, FormatWordPicksWriter) {
    enum Kind { kBam, kCram, kRefused };
    struct Case {
        const char* format;
        Kind kind;
        const char* refusal;  // the message when refused
    } cases[] = {{"bam", kBam, ""},
                 {"BAM", kBam, ""},
                 {"Bam", kBam, ""},
                 {"cram", kCram, ""},
                 {"CRAM", kCram, ""},
                 // A typo is no request for CRAM.
                 {"sam", kRefused, "Error: Failed to create /tmp/x.out: unknown output format sam, use BAM or CRAM\n"},
                 {"", kRefused, "Error: Failed to create /tmp/x.out: unknown output format , use BAM or CRAM\n"}};
    std::map<std::string, std::string> opts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        if (c.kind == kBam) {
            std::unique_ptr<ReadWriter> w(ReadWriter::create("/tmp/x.bam", nullptr, opts, c.format));
            EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr);
            std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create("/tmp/x.bam", nullptr, opts, c.format));
            EXPECT_NE(dynamic_cast<ParallelBamWriter*>(p.get()), nullptr);
        } else if (c.kind == kCram) {
            // Created without a reference; the refusal comes when opened.
            std::unique_ptr<ReadWriter> w(ReadWriter::create("/tmp/x.cram", nullptr, opts, c.format));
            EXPECT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr);
            std::unique_ptr<ParallelReadWriter> p(ParallelReadWriter::create("/tmp/x.cram", nullptr, opts, c.format));
            EXPECT_NE(dynamic_cast<ParallelCramWriter*>(p.get()), nullptr);
        } else {
            EXPECT_THROW(ReadWriter::create("/tmp/x.out", nullptr, opts, c.format), InvalidArgument);
            EXPECT_THROW(ParallelReadWriter::create("/tmp/x.out", nullptr, opts, c.format), InvalidArgument);
            // Checks the text separately for each factory, as EXPECT_THROW sees only the type. If
            // a factory returned a writer after all, the delete frees it and the empty text fails
            // the comparison.
            for (int parallel : {0, 1}) {
                std::string what;
                try {
                    if (parallel)
                        delete ParallelReadWriter::create("/tmp/x.out", nullptr, opts, c.format);
                    else
                        delete ReadWriter::create("/tmp/x.out", nullptr, opts, c.format);
                } catch (const InvalidArgument& e) {
                    what = e.what();
                }
                EXPECT_EQ(what, c.refusal) << parallel;
            }
        }
    }
}

TEST(ReadWriterFactory, CompressionLevelOption) {
    // Without the option the level is -1, meaning that none was chosen. Text is converted as it
    // stands: "abc" yields 0, and 12 is kept instead of being limited to 9.
    struct Case {
        const char* value;
        int level;
    } cases[] = {{nullptr, -1}, {"0", 0}, {"9", 9}, {"abc", 0}, {"12", 12}};
    for (const Case& c : cases) {
        std::map<std::string, std::string> opts;
        if (c.value) opts["bam_compression"] = c.value;
        std::unique_ptr<ReadWriter> w(ReadWriter::create("/tmp/x.bam", nullptr, opts, "bam"));
        EXPECT_EQ(w->level, c.level) << (c.value ? c.value : "(absent)");
    }
}

// Whole-file mode on D1, with and without a pool: the records and the
// index must match what samtools reads and builds.
TEST(BamWriter, WholeFileMatchesSamtools) {
    TempDir tmp;
    Records in(kD1);
    ASSERT_GT(in.recs.size(), 1000u);
    const std::string expectText = run("samtools view '" + kD1 + "'");
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        // Declared before the writer, so it is destroyed after it. The writer holds a pointer into
        // the pool and must not outlast it.
        std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
        const std::string out = tmp.file("whole" + std::to_string(threads) + ".bam");
        std::map<std::string, std::string> opts{{"bam_compression", "1"}};
        std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, opts, "bam"));
        // A null part path together with 1 as third argument selects whole-file mode: the writer
        // uses the path given to create, writes the header and leaves a .bai of its own.
        w->open(nullptr, in.header(), 1, 1);
        if (pool) w->setThreads(&pool->pool);
        for (bam1_t* b : in.recs) ASSERT_EQ(w->write(b), 0);
        ASSERT_EQ(w->doneBam(), 0);
        // In whole-file mode the writer has already used its index data for the .bai, so nothing
        // is left to hand over.
        EXPECT_EQ(w->takeIndexData(), nullptr);
        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(run("samtools view '" + out + "'"), expectText);
        const std::string copy = tmp.file("copy" + std::to_string(threads) + ".bam");
        // The copy holds the same bytes, so virtual offsets agree and any difference in the counts
        // below must come from the index.
        testutil::peer("cp '" + out + "' '" + copy + "' && samtools index '" + copy + "'", true);
        EXPECT_EQ(regionCounts(out, out + ".bai"), regionCounts(copy, copy + ".bai"));
    }
}

TEST(BamWriter, IndexFileOption) {
    TempDir tmp;
    Records in(kD1, 200);
    const std::string out = tmp.file("o.bam"), bai = tmp.file("custom.bai");
    std::map<std::string, std::string> opts{{"output_index_file", bai}};
    BamWriter w(out, opts);
    w.open(nullptr, in.header(), 1, 1);
    for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.doneBam(), 0);
    struct stat st;
    EXPECT_EQ(stat(bai.c_str(), &st), 0);
    // The option replaces the default name. An index under both names would be wrong too.
    EXPECT_NE(stat((out + ".bai").c_str(), &st), 0);
    // With -X samtools takes the index path from the command line, since it would not find
    // custom.bai by itself. The 200 records read all lie on chr20_10M.
    EXPECT_EQ(run("samtools view -c -X '" + out + "' '" + bai + "' chr20_10M"), "200\n");
}

// Parts: no header, offsets relative to the part, the index data handed
// over; identical with and without a pool; empty part stays empty.
TEST(BamWriter, PartIndexDataSameWithAndWithoutPool) {
    TempDir tmp;
    Records in(kD1, 2500);
    ASSERT_EQ(in.recs.size(), 2500u);
    std::vector<std::string> files;
    std::vector<std::unique_ptr<WriterDataImpl>> data;
    for (int threads : {0, 4}) {
        std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
        const std::string part = tmp.file("part" + std::to_string(threads));
        std::map<std::string, std::string> opts;
        BamWriter w(tmp.file("final.bam"), opts);
        // The part path and the 0 as third argument select part mode. Output goes to the part file
        // and not to final.bam, which currentPath confirms.
        w.open(part.c_str(), in.header(), 0, 1);
        if (pool) w.setThreads(&pool->pool);
        for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0);
        ASSERT_EQ(w.doneBam(), 0);
        EXPECT_EQ(w.currentPath, part);
        // The caller becomes the owner, so the index data outlives the writer, which is destroyed
        // at the end of each pass.
        data.emplace_back(w.takeIndexData());
        files.push_back(readFile(part));
    }
    // Equal bytes mean that the pool changes neither block borders nor block order, which the
    // equal offsets below depend on.
    EXPECT_EQ(files[0], files[1]);
    auto* a = dynamic_cast<BamIndexData*>(data[0].get());
    auto* b = dynamic_cast<BamIndexData*>(data[1].get());
    ASSERT_TRUE(a && b && a->builder && b->builder);
    EXPECT_TRUE(a->records.empty());
    EXPECT_TRUE(b->records.empty());
    const BaiRef* ra = a->builder->refData(0);
    const BaiRef* rb = b->builder->refData(0);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->linear, rb->linear);
    EXPECT_EQ(ra->offBegin, rb->offBegin);
    EXPECT_EQ(ra->offEnd, rb->offEnd);
    EXPECT_EQ(ra->nMapped + ra->nUnmapped, 2500u);
    // Equal sizes here, plus each bin of one map found in the other, prove that both hold the same
    // set of bins.
    ASSERT_EQ(ra->bins.size(), rb->bins.size());
    for (const auto& kv : ra->bins) {
        auto it = rb->bins.find(kv.first);
        ASSERT_NE(it, rb->bins.end());
        ASSERT_EQ(kv.second.size(), it->second.size());
        for (size_t i = 0; i < kv.second.size(); ++i) {
            EXPECT_EQ(kv.second[i].begin, it->second[i].begin);
            EXPECT_EQ(kv.second[i].end, it->second[i].end);
        }
    }
    // The part has no header: its first record sits at offset 0, and the
    // last chunk closes where the end-of-file block starts.
    EXPECT_EQ(ra->offBegin, 0u);
    // For a part of 100028 bytes the end would be 100000 << 16. The low 16 bits are zero because
    // the final flush closes the last block.
    EXPECT_EQ(ra->offEnd, (uint64_t)(files[0].size() - 28) << 16);
}

TEST(BamWriter, EmptyPartHasNoIndexData) {
    TempDir tmp;
    Records in(kD1, 1);
    BamWriter w(tmp.file("o.bam"), {});
    const std::string part = tmp.file("empty");
    w.open(part.c_str(), in.header(), 0, 1);
    ASSERT_EQ(w.doneBam(), 0);
    std::unique_ptr<WriterDataImpl> d(w.takeIndexData());
    auto* bd = dynamic_cast<BamIndexData*>(d.get());
    ASSERT_NE(bd, nullptr);
    EXPECT_TRUE(bd->records.empty());
    EXPECT_EQ(bd->builder, nullptr);
    // Only the end-of-file block is written, so the part adds no bytes once that block is
    // stripped.
    EXPECT_EQ(readFile(part).size(), 28u);
    // Merging it changes nothing.
    BamIndex idx(tmp.file("x.bai"), 2);
    BamIndexHelper builder(&idx, 0);
    // The shift is not zero on purpose: a missing builder must leave both the count of unplaced
    // reads and the reference data untouched, wherever the part would have started.
    mergeIndexData(&builder, bd, 12345 << 16);
    EXPECT_EQ(builder.noCoorCount(), 0u);
    EXPECT_FALSE(idx.ref(0).hasMeta);
}

// Placed records without CIGAR count one base; records without
// coordinates go to the index's count. samtools must agree on the result.
TEST(BamWriter, RecordsWithoutCigarAndUnplaced) {
    TempDir tmp;
    const std::string sam =
        "@SQ\tSN:c1\tLN:100000\n"
        "a\t0\tc1\t100\t60\t50M\t*\t0\t0\t*\t*\n"
        "b\t4\tc1\t20000\t0\t*\t*\t0\t0\tACGT\tIIII\n"
        "c\t0\tc1\t20010\t60\t5M\t*\t0\t0\tACGTA\tIIIII\n"
        "d\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
        "e\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    const std::string src = tmp.file("src.bam");
    ASSERT_TRUE(samToBam(sam, src, false));
    Records in(src);
    const std::string out = tmp.file("o.bam");
    BamWriter w(out, {});
    w.open(nullptr, in.header(), 1, 1);
    for (bam1_t* b : in.recs) {
        // Forces the writer to work out the end from the CIGAR, or to use one base where there is
        // none.
        b->end = 0;  // no cached end
        ASSERT_EQ(w.write(b), 0);
    }
    ASSERT_EQ(w.doneBam(), 0);
    // Reads a and c count as mapped on c1 and b as unmapped but placed. Reads d and e have no
    // coordinates and appear only in the "*" line.
    EXPECT_EQ(run("samtools idxstats '" + out + "'"), "c1\t100000\t2\t1\n*\t0\t0\t2\n");
    // Read b covers position 20000 alone and c starts at 20010, so the first region holds just b
    // and the gap between them holds nothing.
    EXPECT_EQ(run("samtools view -c '" + out + "' c1:20000-20000"), "1\n");
    EXPECT_EQ(run("samtools view -c '" + out + "' c1:20001-20009"), "0\n");
}

// A failing final flush is an error, and no index describes the file.
TEST(BamWriter, FailedFinishLeavesNoIndex) {
    TempDir tmp;
    Records in(kD1, 3000);
    const std::string bai = tmp.file("full.bai");
    // The old file must be gone after the failure. If it stayed, it would be taken for the index
    // of the broken output.
    writeFile(bai, "stale index of an earlier run");
    std::map<std::string, std::string> opts{{"output_index_file", bai}, {"bam_compression", "0"}};
    // On Linux each write to /dev/full fails for lack of space. Level 0 stores the records
    // uncompressed, so more bytes reach the device.
    BamWriter w("/dev/full", opts);
    // The stream fails while the header or a record makes room in its block
    // (thrown) or at the end (returned).
    int rc = 0;
    std::string why;
    try {
        w.open(nullptr, in.header(), 1, 1);
        for (bam1_t* b : in.recs)
            if ((rc = w.write(b)) < 0) break;
        // Finishing is tried only if all records were accepted. Both ways of failing, returned and
        // thrown, end in rc -1 with a reason in why, so one set of checks covers them.
        if (rc == 0) rc = w.doneBam();
        why = w.errorText();
    } catch (const RuntimeError& e) {
        rc = -1;
        why = e.what();
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(why.find("No space left"), std::string::npos) << why;
    struct stat st;
    EXPECT_NE(stat(bai.c_str(), &st), 0);
}
