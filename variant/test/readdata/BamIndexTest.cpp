/*
 * Tests the .bai index code by loading an index, building one while a BAM is written, and merging
 * the indexes of separately written parts. The larger tests start from D1, drive the index builder
 * with virtual offsets taken from the writer, and let samtools answer the same idxstats and region
 * questions for comparison. The smaller ones feed hand-made positions and offsets straight to the
 * builder, without a BAM. In both styles the order is fixed: records are added in coordinate
 * order, the builder is finished with the end offset, and only then is the index saved or queried.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamIndex.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

const std::string kIndexD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// D1's reads lie in chr20_10M 1.5-1.7 Mb and 2.7 Mb, ecoli_MG1655 2.0-2.2 Mb
// and sparsely elsewhere, none in chr20_34M: populated regions, their
// edges, single bases, empty stretches and contigs, and the unplaced reads.
const char* kD1Regions[] = {
    "chr20_10M:1-1000",          "chr20_10M:1500000-1501000",    "chr20_10M:1550000-1550001",
    "chr20_10M:1600000-2800000", "chr20_10M:2999000-3000000",    "chr20_34M",
    "ecoli_MG1655:16000-400000", "ecoli_MG1655:2000000-2010000", "ecoli_MG1655:4400000-4639675",
    "*",
};

// Passes no index path, so samtools uses the .bai that lies beside the BAM. Calling it for two
// BAMs with the same records therefore compares their indexes. Only the first eleven columns are
// kept, so optional tags play no part.
std::vector<std::string> indexSamtoolsRegion(const std::string& bam, const std::string& region) {
    return samCoreLines(testutil::peer("samtools view '" + bam + "' '" + region + "'", true));
}

// Exclusive end of a record, by the same rule as in rewriteBam: an unmapped read or one without
// CIGAR takes a single base, so pos 100 gives 101. For the rest the CIGAR decides.
uint32_t recordEnd(const bam1_t* b) {
    if ((b->core.flag & BAM_FUNMAP) || b->core.n_cigar == 0) return b->core.pos + 1;
    return bam1_calc_end(&b->core, bam1_cigar(b));
}

}  // namespace

TEST(BamIndex, LoadedCountsMatchIdxstats) {
    BamIndex index(kIndexD1 + ".bai", "0");
    index.load(kIndexD1.c_str());
    ASSERT_EQ(index.nRef(), 3);
    // samtools idxstats: name, length, mapped, unmapped; the "*" line holds
    // the records without coordinates.
    std::istringstream in(testutil::peer("samtools idxstats '" + kIndexD1 + "'"));
    std::string name;
    uint64_t len, mapped, unmapped;
    // idxstats prints the references in header order, so the line count serves as the reference
    // ID. The "*" line comes last and must not reach refCounts.
    for (int tid = 0; in >> name >> len >> mapped >> unmapped; ++tid) {
        if (name == "*") {
            EXPECT_EQ(index.nNoCoor, unmapped);
            continue;
        }
        uint64_t m, u;
        index.refCounts(tid, m, u);
        EXPECT_EQ(m, mapped) << name;
        EXPECT_EQ(u, unmapped) << name;
    }
    EXPECT_EQ(index.recordCount(), 79739);
}

TEST(BamIndex, LoadFallsBackToNameWithoutExtension) {
    TempDir d;
    std::string bam = d.file("x.bam");
    // The index is copied to x.bai and no x.bam.bai exists, so load can succeed only by dropping
    // the .bam extension. path() must then report the file that was found.
    run("cp '" + kIndexD1 + "' '" + bam + "' && cp '" + kIndexD1 + ".bai' '" + d.file("x.bai") + "'");
    BamIndex index(bam, "0");
    index.load(bam.c_str());
    EXPECT_EQ(index.path(), d.file("x.bai"));
    std::vector<VOffsetRange> chunks;
    // A query with results shows that the fallback file was parsed and not merely located.
    EXPECT_GT(index.queryChunks(2, 0, 4639675, chunks), 0);
}

TEST(BamIndex, DamagedIndexIsRefused) {
    TempDir d;
    std::string bam = d.file("x.bam");
    std::string bai = readFile(kIndexD1 + ".bai");
    run("cp '" + kIndexD1 + "' '" + bam + "'");
    // A cut at 3 ends inside the four-byte magic, one at 9 ends a byte into the bin count of the
    // first reference, and the last loses half of the body.
    const size_t cuts[] = {3, 9, bai.size() / 2};
    for (size_t cut : cuts) {
        writeFile(bam + ".bai", bai.substr(0, cut));
        BamIndex index(bam, "0");
        EXPECT_THROW(index.load(bam.c_str()), RuntimeError) << "cut " << cut;
    }
    // A chunk count far beyond the file.
    std::string big = bai;
    int32_t huge = 0x7fffffff;
    memcpy(&big[8 + 4], &huge, 4);
    writeFile(bam + ".bai", big);
    BamIndex index(bam, "0");
    EXPECT_THROW(index.load(bam.c_str()), RuntimeError);
}

// Index built while writing D1 through our writer: the same idxstats and
// region results in samtools as the index samtools builds itself.
TEST(BamIndexHelper, BuiltWhileWritingMatchesSamtoolsIndex) {
    TempDir d;
    std::string ours = d.file("ours.bam");
    rewriteBam(kIndexD1, ours, true);
    std::string theirs = d.file("theirs.bam");
    // samtools indexes a copy because indexing ours.bam itself would replace the .bai under test.
    testutil::peer("cp '" + ours + "' '" + theirs + "' && samtools index '" + theirs + "'", true);
    const std::string stats = testutil::peer("samtools idxstats '" + kIndexD1 + "'");
    EXPECT_EQ(testutil::peer("samtools idxstats '" + theirs + "'"), stats);
    EXPECT_EQ(testutil::peer("samtools idxstats '" + ours + "'"), stats);
    std::unique_ptr<BAMHandle> h(BAMHandle::create(ours.c_str(), nullptr, 1));
    // The regions read through D1's own index anchor both sides.
    size_t records = 0;
    for (const char* r : kD1Regions) {
        std::vector<std::string> expect = indexSamtoolsRegion(kIndexD1, r);
        records += expect.size();
        EXPECT_EQ(indexSamtoolsRegion(theirs, r), expect) << r;
        EXPECT_EQ(indexSamtoolsRegion(ours, r), expect) << r;
    }
    // Guards against an empty comparison: if no region returned a read, all the equalities above
    // would hold without testing anything.
    EXPECT_GT(records, 1000u);
}

// The parallel writer's path: parts written without header, each with its
// own builder, concatenated as bytes and merged with shifted offsets.
TEST(BamIndexHelper, MergedPartsMatchSamtoolsIndex) {
    TempDir d;
    std::unique_ptr<BAMHandle> src(BAMHandle::create(kIndexD1.c_str(), nullptr, 0));
    const bam_header_t* hdr = src->header();

    // Header part.
    std::string headerPart = d.file("part_h.bam");
    {
        BAMImpl w(headerPart.c_str());
        w.open("w");
        w.setHeader(const_cast<bam_header_t*>(hdr));
        ASSERT_EQ(w.writeHeader(), 0);
        // The header comes from src and is needed again below, so the writer lets go of it before
        // it is destroyed.
        w.setHeader(nullptr);
        ASSERT_EQ(w.close(), 0);
    }
    // Parts split at contig changes and in the middle of a contig.
    std::vector<std::string> parts;
    std::vector<std::unique_ptr<BamIndexHelper>> builders;
    std::unique_ptr<BAMImpl> w;
    bam1_t* b = nullptr;
    int lastTid = -2;
    int inPart = 0;
    // The order matters here. flush() ends the current block, so tell() gives the offset just
    // after the last record block, and close() comes later because it appends the end-of-file
    // block, which the part's index must not cover. A failed ASSERT leaves only this lambda, not
    // the test.
    auto closePart = [&]() {
        if (!w) return;
        ASSERT_EQ(w->flush(), 0);
        uint64_t end = w->tell();
        ASSERT_EQ(w->close(), 0);
        if (builders.back()) builders.back()->finish(end, 1);
        w.reset();
    };
    while (src->bam_read1(b) > 0) {
        // Each part holds one reference ID and at most 20000 records, so a contig with 45000 reads
        // would give parts of 20000, 20000 and 5000. Unplaced reads, with ID -1, get parts of
        // their own.
        if (!w || b->core.tid != lastTid || inPart == 20000) {
            closePart();
            parts.push_back(d.file("part_" + std::to_string(parts.size()) + ".bam"));
            w.reset(new BAMImpl(parts.back().c_str()));
            w->open("w");
            // Unplaced reads have position -1, so the start position is clamped to 0.
            builders.emplace_back(new BamIndexHelper(b->core.tid, 1, b->core.pos < 0 ? 0 : b->core.pos));
            inPart = 0;
        }
        lastTid = b->core.tid;
        ++inPart;
        // Must precede tell(). A BAM record takes a 4-byte length, 32 fixed bytes and data_len
        // bytes, and making room for it first may start a new block. With the offset read earlier,
        // the index could point at the end of the previous block instead of the record.
        w->reserveBlock(36 + b->data_len);
        ASSERT_EQ(builders.back()->bi_add(b->core.tid, b->core.pos, recordEnd(b), b->core.flag, w->tell(),
                                          bam1_qname(b)),
                  0);
        ASSERT_GT(w->write(b), 0);
    }
    closePart();
    bam1_destroy(b);
    // If chr20_34M has no reads, contig changes alone give three parts: two contigs and the
    // unplaced reads. A fourth proves that a split within one reference ID took place too.
    ASSERT_GE(parts.size(), 4u);

    std::string out = d.file("merged.bam");
    BamIndex index(out + ".bai", hdr->n_targets);
    std::unique_ptr<BamIndexHelper> fileBuilder(new BamIndexHelper(&index, 0));
    std::string bytes = readFile(headerPart);
    // The last 28 bytes of a closed BAM are its empty end-of-file block. It is cut from the header
    // part and from each record part, then appended once at the very end, so that no end marker
    // lies in the middle of the merged file.
    std::string eof = bytes.substr(bytes.size() - 28);
    bytes.resize(bytes.size() - 28);
    for (size_t i = 0; i < parts.size(); ++i) {
        // A virtual offset holds the block's file position above the low 16 bits and the place
        // within the block below them. With 1000 bytes already joined, a part offset of (500 <<
        // 16) + 7 becomes (1500 << 16) + 7. The merge must run before the part's bytes are
        // appended, while bytes.size() is still the part's start.
        fileBuilder->merge(builders[i].get(), builders[i]->firstTid(), (uint64_t)bytes.size() << 16, 1);
        std::string p = readFile(parts[i]);
        bytes += p.substr(0, p.size() - 28);
    }
    // Taken before the end-of-file block is added, so the last chunk closes where the records end.
    fileBuilder->finish((uint64_t)bytes.size() << 16, 0);
    bytes += eof;
    writeFile(out, bytes);
    fileBuilder.reset();
    index.done();

    std::string theirs = d.file("theirs.bam");
    testutil::peer("cp '" + out + "' '" + theirs + "' && samtools index '" + theirs + "'", true);
    const std::string stats = testutil::peer("samtools idxstats '" + kIndexD1 + "'");
    EXPECT_EQ(testutil::peer("samtools idxstats '" + theirs + "'"), stats);
    EXPECT_EQ(testutil::peer("samtools idxstats '" + out + "'"), stats);
    size_t records = 0;
    for (const char* r : kD1Regions) {
        std::vector<std::string> expect = indexSamtoolsRegion(kIndexD1, r);
        records += expect.size();
        EXPECT_EQ(indexSamtoolsRegion(theirs, r), expect) << r;
        EXPECT_EQ(indexSamtoolsRegion(out, r), expect) << r;
    }
    EXPECT_GT(records, 1000u);
    // Our own reader over the merged index, including the unplaced reads.
    std::unique_ptr<BAMHandle> h(BAMHandle::create(out.c_str(), nullptr, 1));
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    fs->fetch(-1, 0, 0);
    int n = 0;
    while (fs->next()) ++n;
    EXPECT_EQ(n, 336);
}

TEST(BamIndexHelper, UnsortedInputIsRefused) {
    struct Rec {
        int tid;
        uint32_t pos;
    };
    // The last record of each case is the one to be refused. In the third case 0:10 lies after the
    // last placed read 0:5, and its ID 0 is greater than -1, so neither plain comparison would
    // catch it: the builder has to treat ID -1 as the end of the sort order.
    struct Case {
        const char* what;
        std::vector<Rec> recs;
        const char* message;
    } cases[] = {
        {"reference goes back", {{1, 100}, {0, 200}}, "Reads are not sorted: refID 1 > refID 0"},
        {"position goes back", {{0, 500}, {0, 400}}, "Reads are not sorted: 500 > 400 on refID 0"},
        {"placed after unplaced", {{0, 5}, {-1, 0}, {0, 10}}, "Reads are not sorted"},
    };
    for (const Case& c : cases) {
        BamIndex index("/nonexistent.bai", 3);
        BamIndexHelper h(&index, 0);
        uint64_t off = 1 << 16;
        try {
            for (const Rec& r : c.recs) {
                h.bi_add(r.tid, r.pos, r.pos + 10, 0, off, "q");
                off += 100;
            }
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        index.builtHere = false;  // nothing to save
    }

    // Merging a part that starts before the current position.
    BamIndex index("/nonexistent.bai", 3);
    // The builder stands at 1:1000. One part starts earlier on the same reference and the other on
    // a lower reference. Their offsets, shifted by 5 << 16, lie beyond the builder's own, so
    // position is the only thing out of order. The second merge also shows that a refused merge
    // leaves the builder still checking.
    BamIndexHelper file(&index, 0);
    file.bi_add(1, 1000, 1100, 0, 1 << 16, "a");
    BamIndexHelper early(1, 1, 900);
    early.bi_add(1, 900, 1000, 0, 0, "b");
    early.finish(200, 1);
    EXPECT_THROW(file.merge(&early, 1, 5ULL << 16, 1), RuntimeError);
    BamIndexHelper lower(0, 1, 0);
    lower.bi_add(0, 10, 20, 0, 0, "c");
    lower.finish(200, 1);
    EXPECT_THROW(file.merge(&lower, 0, 5ULL << 16, 1), RuntimeError);
    index.builtHere = false;
}

// The .bai bin scheme covers positions below 2^29 = 536870912. A read beyond it is answered with
// -2 instead of an exception, and finish() and done() may still be called, but the index is given
// up as a whole.
TEST(BamIndexHelper, OutOfRangePositionSkipsTheIndex) {
    TempDir d;
    std::string path = d.file("far.bam.bai");
    {
        BamIndex index(path, 1);
        BamIndexHelper h(&index, 0);
        EXPECT_EQ(h.bi_add(0, 100, 200, 0, 1 << 16, "near"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.bi_add(0, (1u << 29) + 5, (1u << 29) + 100, 0, 2 << 16, "far"), -2);
        h.finish(3 << 16, 0);
        index.done();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Read far with refID 0 alignments (536870917, 536871012) are out of range for bam index"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("Read alignments are out of range for bam index. Skip generating " + path),
                  std::string::npos)
            << err;
    }
    EXPECT_LT(IOHandle::file_size(path.c_str()), 0) << "no index may be written";
}

TEST(BamIndex, QueryEdgesAndBins) {
    // Hand-built index: one record per bin level, checked against the bins
    // that the standard scheme assigns.
    struct BinCase {
        int64_t beg, end;
        int bin;
    } bins[] = {
        {0, 1, 4681}, {16383, 16384, 4681}, {16383, 16385, 585}, {0, 1 << 17, 585},
        {0, (1 << 17) + 1, 73}, {-1, 0, 4680}, {0, 1 << 29, 0},
    };
    // Ends are exclusive. 16383-16384 is the last base of the first 16 kb window and stays in bin
    // 4681, while one more base crosses the border and moves up to the 128 kb bin 585. For -1 to 0
    // both shifted values are -1, which gives 4681 - 1 = 4680.
    for (const BinCase& c : bins) EXPECT_EQ(BamIndex::reg2bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;

    BamIndex index("/nonexistent.bai", 2);
    {
        BamIndexHelper h(&index, 0);
        // The reads lie far enough apart to use different 16 kb bins: a is in 4681, b in 4682 and
        // c in 7122. The stretch around 10000000 shares none of these, nor do its larger bins hold
        // anything.
        h.bi_add(0, 100, 200, 0, 1ULL << 16, "a");
        h.bi_add(0, 20000, 20100, 0, 2ULL << 16, "b");
        h.bi_add(0, 40000000, 40000100, 0, 3ULL << 16, "c");
        h.finish(4ULL << 16, 0);
    }
    index.builtHere = false;
    std::vector<VOffsetRange> chunks;
    struct QueryCase {
        int tid;
        uint32_t beg, end;
        int count;
    } queries[] = {
        {0, 150, 151, 1},         // record a
        {0, 20050, 20060, 1},     // record b
        {0, 10000000, 10001000, 0},  // no bin of the region holds records
        {0, 30000000, 50000000, 1},
        {0, 500, 400, 0},         // empty region
        {1, 0, 1000, 0},          // reference without records
        {5, 0, 1000, 0},          // unknown reference
    };
    for (const QueryCase& q : queries) {
        chunks.clear();
        int n = index.queryChunks(q.tid, q.beg, q.end, chunks);
        // Chunks are candidates; records are filtered by position when read,
        // so only "no chunk" answers must be exact.
        if (q.count == 0)
            EXPECT_EQ(n, 0) << q.tid << ":" << q.beg << "-" << q.end;
        else
            EXPECT_GE(n, q.count) << q.tid << ":" << q.beg << "-" << q.end;
    }
}

// disable_bam_max_bin is read once at start-up, so the check runs in a child
// process of this test binary with the switch set.
TEST(BamIndexHelper, DisabledPseudoBinLeavesCountsOut) {
    // The child takes this branch and returns before the code that starts processes, which keeps
    // the test from launching itself without end.
    if (getenv("BAMINDEX_TEST_CHILD")) {
        BamIndex index("/nonexistent.bai", 1);
        {
            BamIndexHelper h(&index, 0);
            h.bi_add(0, 100, 200, 0, 1ULL << 16, "a");
            h.bi_add(0, 300, 400, BAM_FUNMAP, 2ULL << 16, "b");
            h.finish(3ULL << 16, 0);
        }
        index.builtHere = false;
        uint64_t m, u;
        // The expectation depends on whether the switch is present in the environment, not on its
        // value, so the same line serves both child runs.
        EXPECT_EQ(index.refCounts(0, m, u), getenv("disable_bam_max_bin") == nullptr);
        std::vector<VOffsetRange> chunks;
        // Region queries must work with or without the counts. Both reads share bin 4681 and
        // follow each other in the file, so they form one chunk.
        EXPECT_EQ(index.queryChunks(0, 0, 1000, chunks), 1);
        return;
    }
    // The link is read by its process ID because /proc/self would name the program that run()
    // starts, not this test binary.
    std::string self = run("readlink /proc/" + std::to_string(getpid()) + "/exe");
    while (!self.empty() && self.back() == '\n') self.pop_back();
    std::string filter = " --gtest_filter=BamIndexHelper.DisabledPseudoBinLeavesCountsOut 2>&1";
    for (const char* env : {"BAMINDEX_TEST_CHILD=1 disable_bam_max_bin=", "BAMINDEX_TEST_CHILD=1"}) {
        int st = -1;
        // A gtest binary exits with 0 only if its checks passed, so the status carries the child's
        // verdict and its output is shown on failure.
        std::string out = run(std::string("env ") + env + " '" + self + "'" + filter, &st);
        EXPECT_EQ(st, 0) << env << "\n" << out;
    }
}
