#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "base/thread_coop.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

const std::string kHandleD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// A small coordinate-sorted SAM: three contigs (the last without reads), a
// read with a 5 kb deletion, reads at both contig ends, an unmapped read
// placed by its mate, an empty stretch, and unplaced reads at the end.
std::string makeSam() {
    std::mt19937 rng(7);
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n@SQ\tSN:c3\tLN:20000\n"
        "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n";
    auto bases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    int serial = 0;
    auto read = [&](const char* contig, int pos1, const std::string& cigar, int qlen, int flag) {
        std::string name = "r" + std::to_string(serial++);
        sam += name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + bases(qlen) + "\t" + std::string(qlen, 'I') +
               "\tRG:Z:g1\tXF:f:1.5\tXB:B:c,1,-2\tXI:i:" + std::to_string(pos1) + "\n";
    };
    read("c1", 1, "50M", 50, 0);
    read("c1", 30000, "20M5000D20M", 40, 0);
    read("c1", 16340, "2000M", 2000, 16);  // spans several 16 kb windows
    for (int i = 0; i < 2500; ++i) {
        int pos = 1 + rng() % 99850;
        if (pos >= 70000 && pos < 80000) continue;  // an empty stretch
        read("c1", pos, "30M2I68M", 100, (rng() & 1) ? 16 : 0);
    }
    read("c1", 99951, "50M", 50, 0);
    // A mapped read with its unmapped mate placed at the same position.
    sam += "pairA\t73\tc1\t45000\t60\t100M\t=\t45000\t0\t" + bases(100) + "\t" + std::string(100, 'I') +
           "\tRG:Z:g1\n";
    sam += "pairA\t133\tc1\t45000\t0\t*\t=\t45000\t0\t" + bases(100) + "\t" + std::string(100, 'I') +
           "\tRG:Z:g1\n";
    for (int i = 0; i < 800; ++i) read("c2", 1 + rng() % 49900, "100M", 100, 0);
    read("c2", 49901, "100M", 100, 0);
    for (int i = 0; i < 40; ++i) {
        std::string name = "u" + std::to_string(i);
        sam += name + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + bases(80) + "\t" + std::string(80, '#') + "\tRG:Z:g1\n";
    }
    return sam;
}

// One sorted, indexed small BAM shared by the tests of this file.
class SmallBam : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        bam_ = dir_->file("small.bam");
        ASSERT_TRUE(samToBam(makeSam(), bam_));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::string bam_;
};
TempDir* SmallBam::dir_ = nullptr;
std::string SmallBam::bam_;

struct Region {
    const char* text;  // samtools region
    int tid;
    uint32_t begin, end;
};

std::vector<std::string> fetchAll(BAMHandle* h, int tid, uint32_t begin, uint32_t end) {
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    fs->fetch(tid, begin, end);
    std::vector<std::string> out;
    while (bam1_t* b = fs->next()) out.push_back(samCore(b, h->header()));
    return out;
}

std::vector<std::string> samtoolsRegion(const std::string& bam, const std::string& region) {
    return samCoreLines(testutil::peer("samtools view '" + bam + "' '" + region + "'", true));
}

std::vector<std::string> decodeAll(const std::string& path) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), nullptr, 0));
    std::vector<std::string> out;
    bam1_t* b = nullptr;
    int r;
    while ((r = h->bam_read1(b)) > 0) out.push_back(samCore(b, h->header()));
    bam1_destroy(b);
    EXPECT_EQ(r, 0) << h->errorText();
    return out;
}

}  // namespace

TEST(BAMHandleDecode, EveryRecordOfD1MatchesSamtools) {
    std::vector<std::string> ours = decodeAll(kHandleD1);
    std::vector<std::string> theirs = samCoreLines(run("samtools view '" + kHandleD1 + "'"));
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "record " << i;
}

TEST(BAMHandleDecode, HeaderMatchesSamtools) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(kHandleD1.c_str(), nullptr, 1));
    std::string text(h->header()->text, h->header()->l_text);
    EXPECT_EQ(text, run("samtools view -H --no-PG '" + kHandleD1 + "'"));
    ASSERT_EQ(h->header()->n_targets, 3);
    EXPECT_STREQ(h->header()->target_name[2], "ecoli_MG1655");
    EXPECT_EQ(h->header()->target_len[2], 4639675u);
    EXPECT_TRUE(h->isBAM());
    EXPECT_EQ(h->eofMarkerSize(), 28);
    EXPECT_STREQ(h->indexSuffix(), ".bai");
    // idxstats of D1: 37289 + 42114 placed, 336 without coordinates.
    EXPECT_EQ(h->noCoorCount(), 37289 + 42114 + 336);
}

TEST_F(SmallBam, RegionsMatchSamtools) {
    const Region regions[] = {
        {"c1", 0, 0, 100000},
        {"c1:1-1", 0, 0, 1},                 // contig start
        {"c1:99990-100000", 0, 99989, 100000},  // contig end
        {"c1:31000-32000", 0, 30999, 32000},  // inside the 5 kb deletion
        {"c1:35020-35040", 0, 35019, 35040},  // right end of the deletion read
        {"c1:72000-73000", 0, 71999, 73000},  // no reads
        {"c1:45000-45000", 0, 44999, 45000},  // mate-placed unmapped read
        {"c1:16384-16385", 0, 16383, 16385},  // window seam
        {"c2", 1, 0, 50000},
        {"c2:49990-50000", 1, 49989, 50000},
        {"c3", 2, 0, 20000},                 // contig without reads
    };
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
    for (const Region& r : regions) {
        std::vector<std::string> expect = samtoolsRegion(bam_, r.text);
        EXPECT_EQ(fetchAll(h.get(), r.tid, r.begin, r.end), expect) << r.text;
    }
    // The unplaced reads, after a region with coordinates.
    std::vector<std::string> unplaced = samtoolsRegion(bam_, "*");
    ASSERT_EQ(unplaced.size(), 40u);
    EXPECT_EQ(fetchAll(h.get(), -1, 0, 0), unplaced);
}

TEST(BAMHandleFetch, D1RegionsMatchSamtools) {
    const Region regions[] = {
        {"chr20_10M:1-1000", 0, 0, 1000},
        {"chr20_10M:1000000-1100000", 0, 999999, 1100000},
        {"chr20_10M:2999000-3000000", 0, 2998999, 3000000},
        {"chr20_10M:1500000-1500001", 0, 1499999, 1500001},
        {"chr20_34M", 1, 0, 3000000},
        {"ecoli_MG1655:16000-17000", 2, 15999, 17000},
        {"ecoli_MG1655:4600000-4639675", 2, 4599999, 4639675},
        {"ecoli_MG1655", 2, 0, 4639675},
        {"*", -1, 0, 0},
    };
    std::unique_ptr<BAMHandle> h(BAMHandle::create(kHandleD1.c_str(), nullptr, 1));
    for (const Region& r : regions)
        EXPECT_EQ(fetchAll(h.get(), r.tid, r.begin, r.end), samtoolsRegion(kHandleD1, r.text)) << r.text;
}

TEST_F(SmallBam, AdjacentRegionsReadOnWithoutLossOrRepeat) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::vector<std::string> got;
    const uint32_t step = 7000;
    for (uint32_t b = 20000; b < 90000; b += step) {
        fs->fetch(0, b, b + step);
        while (bam1_t* r = fs->next()) got.push_back(samCore(r, h->header()));
    }
    EXPECT_EQ(got, samtoolsRegion(bam_, "c1:20001-90000"));
    int64_t seeks = h->stats().seeks;
    EXPECT_LE(seeks, 3) << "adjacent regions should read on, not seek";
}

TEST_F(SmallBam, UnplacedInBatchesAndWithoutIndex) {
    std::vector<std::string> expect = samtoolsRegion(bam_, "*");
    for (int withIndex = 0; withIndex < 2; ++withIndex) {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, withIndex));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        std::vector<std::string> got;
        // Two calls in a row continue where the first stopped.
        fs->fetch(-1, 0, 0);
        for (int i = 0; i < 15; ++i) got.push_back(samCore(fs->next(), h->header()));
        fs->fetch(-1, 0, 0);
        while (bam1_t* r = fs->next()) got.push_back(samCore(r, h->header()));
        EXPECT_EQ(got, expect) << "withIndex " << withIndex;
    }
}

TEST_F(SmallBam, FileWithoutUnplacedReads) {
    TempDir d;
    std::string theirs = d.file("c2.bam");
    run("samtools view -b -o '" + theirs + "' '" + bam_ + "' c2 && samtools index '" + theirs + "'");
    std::string ours = d.file("ours.bam");
    rewriteBam(theirs, ours, true);  // our index ends its last chunk past the end-of-file block
    for (const std::string& p : {theirs, ours}) {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(p.c_str(), nullptr, 1));
        EXPECT_TRUE(fetchAll(h.get(), -1, 0, 0).empty()) << p;
        EXPECT_EQ(fetchAll(h.get(), 1, 49000, 50000), samtoolsRegion(theirs, "c2:49001-50000")) << p;
    }
}

TEST_F(SmallBam, CloneReadsFromTheStartAndSharesIndex) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
    bam1_t* b = nullptr;
    ASSERT_GT(h->bam_read1(b), 0);
    std::string first = samCore(b, h->header());
    ASSERT_GT(h->bam_read1(b), 0);
    std::unique_ptr<BAMHandle> c(h->clone());
    EXPECT_EQ(c->header(), h->header());
    EXPECT_EQ(c->index(), h->index());
    ASSERT_GT(c->bam_read1(b), 0);
    EXPECT_EQ(samCore(b, c->header()), first);
    EXPECT_EQ(fetchAll(c.get(), 1, 0, 50000), samtoolsRegion(bam_, "c2"));
    // Rereading the header keeps the header object and restarts the records.
    bam_header_t* kept = h->header();
    ASSERT_EQ(h->rereadHeader(), 0);
    EXPECT_EQ(h->header(), kept);
    ASSERT_GT(h->bam_read1(b), 0);
    EXPECT_EQ(samCore(b, h->header()), first);
    bam1_destroy(b);
}

// A clone, and the handle the index check moved, are at the first record
// whatever they are asked first, also when told to read ahead on a pool
// (then every record follows as a plain reader reads them).
TEST_F(SmallBam, AtTheFirstRecordWhateverComesFirst) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
    const int64_t at = static_cast<BAMImpl*>(h.get())->firstRecordOffset();
    EXPECT_EQ(h->tell(), at);
    bam1_t* b = nullptr;
    ASSERT_GT(h->bam_read1(b), 0);
    const std::string first = samCore(b, h->header());
    std::vector<std::string> all{first};
    while (h->bam_read1(b) > 0) all.push_back(samCore(b, h->header()));
    thread_coop pool;
    pool.start(2);
    for (const char* asked : {"tell", "read", "seek", "reread header", "read ahead"}) {
        SCOPED_TRACE(asked);
        std::unique_ptr<BAMHandle> c(h->clone());
        const std::string what = asked;
        if (what == "tell") EXPECT_EQ(c->tell(), at);
        if (what == "seek") ASSERT_EQ(c->seek(at), 0);
        if (what == "reread header") ASSERT_EQ(c->rereadHeader(), 0);
        if (what == "read ahead") c->readAhead(&pool, 4);
        ASSERT_GT(c->bam_read1(b), 0);
        EXPECT_EQ(samCore(b, c->header()), first);
        EXPECT_GT(c->tell(), at);
        if (what != "read ahead") continue;
        std::vector<std::string> got{first};
        while (c->bam_read1(b) > 0) got.push_back(samCore(b, c->header()));
        EXPECT_EQ(got, all);
    }
    pool.stop();
    bam1_destroy(b);
}

// Until records are read, the handle the index check moved and a clone
// stand where one that sought the first record stands: their position,
// and what a fetch or a plain read then finds and counts.
TEST_F(SmallBam, BeforeTheFirstReadAsIfAtTheFirstRecord) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
    const int64_t at = static_cast<BAMImpl*>(h.get())->firstRecordOffset();
    struct Seen {
        int64_t tellBefore, tellAfter, seeks, blockChanges;
        std::vector<std::string> reads;
    };
    auto look = [&](BAMHandle* x, bool fetch) {
        Seen s;
        s.tellBefore = x->tell();
        const BAMHandle::Stats before = x->stats();
        if (fetch) {
            std::unique_ptr<BAMHandle::FetchState> fs(x->newFetchState());
            fs->fetch(0, 0, 60);
            while (bam1_t* b = fs->next()) s.reads.push_back(samCore(b, x->header()));
        } else {
            bam1_t* b = nullptr;
            for (int i = 0; i < 3 && x->bam_read1(b) > 0; ++i) s.reads.push_back(samCore(b, x->header()));
            bam1_destroy(b);
        }
        s.tellAfter = x->tell();
        s.seeks = x->stats().seeks - before.seeks;
        s.blockChanges = x->stats().blockChanges - before.blockChanges;
        return s;
    };
    for (bool fetch : {true, false}) {
        std::unique_ptr<BAMHandle> sought(h->clone());
        ASSERT_EQ(sought->seek(at), 0);
        const Seen want = look(sought.get(), fetch);
        EXPECT_EQ(want.tellBefore, at);
        ASSERT_FALSE(want.reads.empty());
        std::unique_ptr<BAMHandle> checked(BAMHandle::create(bam_.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle> clone(h->clone());
        for (BAMHandle* x : {checked.get(), clone.get()}) {
            SCOPED_TRACE(std::string(x == clone.get() ? "clone" : "index-checked") + (fetch ? ", fetch" : ", read"));
            const Seen got = look(x, fetch);
            EXPECT_EQ(got.tellBefore, want.tellBefore);
            EXPECT_EQ(got.reads, want.reads);
            EXPECT_EQ(got.tellAfter, want.tellAfter);
            EXPECT_EQ(got.seeks, want.seeks);
            EXPECT_EQ(got.blockChanges, want.blockChanges);
        }
    }
}

TEST_F(SmallBam, RewrittenBamEqualsOriginalAndValidates) {
    TempDir d;
    std::string out = d.file("out.bam");
    rewriteBam(bam_, out, true);
    int st = -1;
    run("samtools quickcheck '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("samtools view -h --no-PG '" + out + "'"), run("samtools view -h --no-PG '" + bam_ + "'"));
    std::string report = run("PicardCommandLine ValidateSamFile I='" + out + "' MODE=SUMMARY IGNORE_WARNINGS=true 2>&1", &st);
    EXPECT_EQ(st, 0) << report;
    EXPECT_NE(report.find("No errors found"), std::string::npos) << report;
    // Our .bai answers samtools' own region queries.
    EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + bam_ + "'"));
    for (const char* r : {"c1:31000-32000", "c1:99990-100000", "c2", "c3", "*"})
        EXPECT_EQ(samtoolsRegion(out, r), samtoolsRegion(bam_, r)) << r;
}

TEST(BAMHandleWrite, D1RoundTripsThroughOurWriter) {
    TempDir d;
    std::string out = d.file("d1.bam");
    rewriteBam(kHandleD1, out, false, 1);
    int st = -1;
    run("samtools quickcheck '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("samtools view '" + out + "' | md5sum"), run("samtools view '" + kHandleD1 + "' | md5sum"));
}

TEST(BAMHandleWrite, RefusesEmptyNameAndRawRecordsRoundTrip) {
    TempDir d;
    std::unique_ptr<BAMHandle> src(BAMHandle::create(kHandleD1.c_str(), nullptr, 0));
    std::string out = d.file("x.bam");
    BAMImpl dst(out.c_str());
    dst.open("w");
    dst.setHeader(src->header());
    ASSERT_EQ(dst.writeHeader(), 0);
    bam1_t* b = nullptr;
    ASSERT_GT(src->bam_read1(b), 0);
    std::string expect = samCore(b, src->header());
    // Raw form: core fields as stored in the file, then the data.
    uint8_t raw[32];
    const bam1_core_t& c = b->core;
    memcpy(raw, &c.tid, 4);
    memcpy(raw + 4, &c.pos, 4);
    raw[8] = c.l_qname;
    raw[9] = c.qual;
    memcpy(raw + 10, &c.bin, 2);
    memcpy(raw + 12, &c.n_cigar, 2);
    memcpy(raw + 14, &c.flag, 2);
    memcpy(raw + 16, &c.l_qseq, 4);
    memcpy(raw + 20, &c.mtid, 4);
    memcpy(raw + 24, &c.mpos, 4);
    memcpy(raw + 28, &c.isize, 4);
    std::vector<uint8_t> rec(raw, raw + 32);
    rec.insert(rec.end(), b->data, b->data + b->data_len);
    EXPECT_GT(dst.writeRecord(rec.data(), (uint32_t)rec.size()), 0);

    bam1_t* empty = bam1_dup(b);
    empty->core.l_qname = 1;  // the NUL alone
    EXPECT_LT(dst.write(empty), 0);
    EXPECT_EQ(dst.error(), 64);
    EXPECT_STREQ(dst.errorText(), "output empty query name");
    bam1_destroy(empty);
    bam1_destroy(b);
    ASSERT_EQ(dst.close(), 0);
    EXPECT_EQ(decodeAll(out), std::vector<std::string>{expect});
}

TEST(BAMHandleErrors, OpenFailuresNameTheFile) {
    TempDir d;
    std::string text = d.file("plain.txt");
    writeFile(text, "not a bam file at all\n");
    std::string cram = d.file("x.cram");
    writeFile(cram, std::string("CRAM\3\0", 6) + std::string(100, 'x'));
    struct Case {
        std::string path;
        const char* needle;
    } cases[] = {
        {d.file("missing.bam"), "Failed to open"},
        {text, "Failed to read"},
        {cram, "Failed to open cram file"},
    };
    for (const Case& c : cases) {
        try {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(c.path.c_str(), nullptr, 0));
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

TEST_F(SmallBam, MissingIndexWithRegionSaysHowToIndex) {
    TempDir d;
    std::string copy = d.file("noindex.bam");
    run("cp '" + bam_ + "' '" + copy + "'");
    try {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(copy.c_str(), nullptr, 1));
        ADD_FAILURE() << "opened without index";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("samtools index " + copy), std::string::npos) << e.what();
    }
    std::unique_ptr<BAMHandle> h(BAMHandle::create(copy.c_str(), nullptr, 0));
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    EXPECT_THROW(fs->fetch(0, 0, 1000), RuntimeError);
}

TEST_F(SmallBam, TruncatedAndDamagedFilesGiveErrors) {
    std::string bytes = readFile(bam_);
    TempDir d;
    // Cut points: inside the header block, inside a record block, just
    // before the end-of-file block.
    const size_t cuts[] = {20, bytes.size() / 2, bytes.size() - 28};
    for (size_t cut : cuts) {
        std::string p = d.file("cut.bam");
        writeFile(p, bytes.substr(0, cut));
        bool failed = false;
        try {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(p.c_str(), nullptr, 0));
            bam1_t* b = nullptr;
            int r;
            while ((r = h->bam_read1(b)) > 0) {
            }
            bam1_destroy(b);
            // A cut at a block boundary loses whole records silently only
            // when the end-of-file marker is gone too; it must not pass as a
            // read error-free full file of the original size.
            failed = r < 0;
            if (failed) {
                EXPECT_NE(std::string(h->errorText()), "");
            }
        } catch (const RuntimeError& e) {
            failed = true;
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
        if (cut != bytes.size() - 28) {
            EXPECT_TRUE(failed) << "cut at " << cut;
        }
    }
    // A flipped byte inside compressed data fails the block check.
    std::string damaged = bytes;
    damaged[bytes.size() / 3] ^= 0x5a;
    std::string p = d.file("damaged.bam");
    writeFile(p, damaged);
    run("cp '" + bam_ + ".bai' '" + p + ".bai'");
    std::unique_ptr<BAMHandle> h(BAMHandle::create(p.c_str(), nullptr, 1));
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    try {
        fs->fetch(0, 0, 100000);
        while (fs->next()) {
        }
        ADD_FAILURE() << "damaged block not reported";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to read " + p), std::string::npos) << e.what();
    }
}

// Random mutations of the uncompressed record stream (recompressed so the
// block checks pass) and of the compressed bytes: decoding to the end must
// end in a record, a clean end or an error, never a crash.
TEST_F(SmallBam, FuzzedInputNeverCrashes) {
    TempDir d;
    std::string raw = run("gzip -dc '" + bam_ + "'");
    ASSERT_GT(raw.size(), 1000u);
    std::string packed = readFile(bam_);
    std::mt19937 rng(12345);
    int errors = 0;
    for (int iter = 0; iter < 300; ++iter) {
        std::string p = d.file("fuzz.bam");
        if (iter % 3 == 2) {
            std::string m = packed;
            for (int k = 0; k < 4; ++k) m[rng() % m.size()] = (char)rng();
            writeFile(p, m);
        } else {
            std::string m = raw;
            int n = 1 + rng() % 8;
            for (int k = 0; k < n; ++k) {
                // Bias towards the header and the first records, where the
                // length fields live.
                size_t at = (rng() & 1) ? rng() % std::min<size_t>(m.size(), 4096) : rng() % m.size();
                m[at] = (char)rng();
            }
            if (iter % 7 == 0) m.resize(rng() % m.size());
            IOHandle* io = IOHandle::open(p.c_str(), "w");
            ASSERT_NE(io, nullptr);
            BGZFHandle z(io, 1);
            ASSERT_EQ(z.write(m.data(), m.size()), (ssize_t)m.size());
            ASSERT_EQ(z.close(), 0);
        }
        try {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(p.c_str(), nullptr, 0));
            bam1_t* b = nullptr;
            int r;
            int64_t n = 0;
            while ((r = h->bam_read1(b)) > 0) {
                // Touch the decoded fields as a consumer would.
                n += bam1_calc_end(&b->core, bam1_cigar(b)) + bam1_qname(b)[0];
            }
            bam1_destroy(b);
            if (r < 0) ++errors;
        } catch (const RuntimeError&) {
            ++errors;
        }
    }
    EXPECT_GT(errors, 50);
}

// An index of an earlier state of the file, or of another file, is refused
// by name instead of leaving reads out or blaming the BAM.
TEST(BAMHandleIndex, IndexOfAnotherFileIsRefused) {
    TempDir d;
    const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n";
    auto reads = [](const char* contig, int from, int step, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += std::string(contig) + "_" + std::to_string(from + i * step) + "\t0\t" + contig + "\t" +
                 std::to_string(from + i * step) + "\t60\t100M\t*\t0\t0\t" + std::string(100, 'C') + "\t" +
                 std::string(100, 'I') + "\n";
        return s;
    };
    const std::string c1 = reads("c1", 1, 40, 2000), c2 = reads("c2", 1, 40, 1000);
    ASSERT_TRUE(samToBam(head + c1, d.file("c1.bam")));
    ASSERT_TRUE(samToBam(head + c2, d.file("c2.bam")));
    ASSERT_TRUE(samToBam(head + c1 + c2, d.file("both.bam")));
    ASSERT_TRUE(samToBam(head + reads("c1", 7, 30, 2500) + c2, d.file("other.bam")));
    ASSERT_TRUE(samToBam("@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n@SQ\tSN:c3\tLN:10\n" + c1, d.file("three.bam")));
    // Reads appended on a later contig with the earlier blocks kept (c1.bam
    // without its end-of-file block, then the record blocks of c2.bam), and
    // the same reads compressed anew.
    const std::string first = readFile(d.file("c1.bam")), second = readFile(d.file("c2.bam"));
    ASSERT_GT(first.size(), 28u);
    ASSERT_GT(second.size(), 18u);
    const size_t headerBlock = ((unsigned char)second[16] | (unsigned char)second[17] << 8) + 1;
    writeFile(d.file("appended.bam"), first.substr(0, first.size() - 28) + second.substr(headerBlock));
    EXPECT_EQ(run("samtools view -c '" + d.file("appended.bam") + "'"), "3000\n");
    run("cd '" + d.path + "' && cp c1.bam.bai appended.bam.bai && cp both.bam stale.bam && " +
        "cp c1.bam.bai stale.bam.bai && cp both.bam foreign.bam && " +
        "cp other.bam.bai foreign.bam.bai && cp both.bam wide.bam && cp three.bam.bai wide.bam.bai");
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {
        {"appended", "the file has reads on c2 past the last indexed read, starting with c2_1"},
        {"stale", "no record starts where its last indexed read ends"},
        {"foreign", ""},
        {"wide", "the index has 3 contigs, the file 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bam = d.file(std::string(c.name) + ".bam");
        std::string error;
        try {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
            for (int tid = 0; tid < 2; ++tid) fetchAll(h.get(), tid, 0, 100000);
        } catch (const RuntimeError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("index " + bam + ".bai does not match " + bam + " ("), std::string::npos) << error;
        EXPECT_NE(error.find(std::string(c.why) + "); rebuild it with samtools index " + bam), std::string::npos)
            << error;
    }
}

// Offsets of a loaded index bent to where the file has no record of the
// contig: the fetch names the index; a damaged block stays the BAM's fault.
TEST_F(SmallBam, FetchAtAWrongIndexOffsetNamesTheIndex) {
    const uint64_t c2Start = [&] {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
        return static_cast<BamIndex*>(h->index())->ref(1).offBegin;
    }();
    struct Case {
        const char* name;
        uint64_t begin;  // every c1 chunk starts here
    } cases[] = {
        {"inside a block", ((c2Start >> 16) + 3) << 16},
        {"past the end", (uint64_t)(readFile(bam_).size() + 100) << 16},
        {"a block of c2", c2Start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
        BaiRef& ref = static_cast<BamIndex*>(h->index())->ref(0);
        for (auto& bin : ref.bins)
            for (BaiChunk& chunk : bin.second) {
                chunk.begin = c.begin;
                chunk.end = std::max(chunk.end, c.begin + 1);
            }
        std::fill(ref.linear.begin(), ref.linear.end(), 0);
        try {
            fetchAll(h.get(), 0, 0, 100000);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("index " + bam_ + ".bai does not match " + bam_), std::string::npos)
                << e.what();
        }
    }
}

// Damage in the block where the index's last read ends is the file's
// fault, not the index's.
TEST_F(SmallBam, DamageAtTheLastIndexedReadBlamesTheFile) {
    uint64_t last = 0;
    {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam_.c_str(), nullptr, 1));
        bool exact = false;
        last = static_cast<BamIndex*>(h->index())->getNoCoorOffset(exact);
        ASSERT_TRUE(exact);
    }
    std::string bytes = readFile(bam_);
    const size_t at = (size_t)(last >> 16) + 40;
    ASSERT_LT(at, bytes.size() - 28);
    bytes[at] ^= 0x5a;
    TempDir d;
    const std::string p = d.file("damaged.bam");
    writeFile(p, bytes);
    run("cp '" + bam_ + ".bai' '" + p + ".bai'");
    try {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(p.c_str(), nullptr, 1));
        ADD_FAILURE() << "damaged block not reported";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to read " + p), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("does not match"), std::string::npos) << e.what();
    }
}

// An index older than its file is used, with the warning samtools gives.
TEST_F(SmallBam, OlderIndexIsWarnedAbout) {
    TempDir d;
    const std::string bam = d.file("old.bam");
    run("cp '" + bam_ + "' '" + bam + "' && cp '" + bam_ + ".bai' '" + bam + ".bai' && touch -d '2 hours ago' '" +
        bam + ".bai'");
    testing::internal::CaptureStderr();
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The index file is older than the data file: " + bam + ".bai"), std::string::npos) << err;
    EXPECT_EQ(fetchAll(h.get(), 1, 0, 50000), samtoolsRegion(bam, "c2"));
}

// A walk of adjacent regions past a deep pile: the first region ends with
// the chunk of a large bin that stops inside the pile, and the next one must
// not read on through the rest of it. Reads spanning from the pile over the
// walk come out once, whether the index's linear part is whole, missing or
// ends inside the pile.
TEST(BAMHandleFetch, WalkPastADeepPileReadsNoneOfItsRest) {
    TempDir dir;
    std::mt19937 rng(11);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000000\n";
    auto read = [&](const std::string& name, int pos1, const std::string& cigar, int qlen) {
        std::string seq;
        for (int i = 0; i < qlen; ++i) seq += "ACGT"[rng() % 4];
        sam += name + "\t0\tc1\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
               std::string(qlen, 'I') + "\n";
    };
    for (int i = 0; i < 200; ++i) read("early" + std::to_string(i), 1 + rng() % 1000000, "100M", 100);
    // Across the 1 Mb bin edge at 1,048,576: the reads over it go to a bin of
    // 8 Mb, whose chunk ends in the middle of the pile.
    for (int i = 0; i < 12000; ++i) read("pile" + std::to_string(i), 1047001 + rng() % 3000, "100M", 100);
    read("longA", 1048001, "50M300000N50M", 100);
    read("longB", 1049001, "50M955000N50M", 100);
    for (int i = 0; i < 300; ++i) read("late" + std::to_string(i), 2000001 + rng() % 9000, "100M", 100);
    const std::string bam = dir.file("pile.bam");
    ASSERT_TRUE(samToBam(sam, bam));
    const std::vector<std::string> want = samtoolsRegion(bam, "c1:1100001-2010000");
    ASSERT_GT(want.size(), 300u);

    struct IndexCase {
        const char* name;
        int linearKept;  // -1: as samtools wrote it
    } cases[] = {{"whole", -1}, {"no linear part", 0}, {"linear ends in the pile", 64}};
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir.file(std::string("copy") + std::to_string(c.linearKept + 1) + ".bam");
        ASSERT_EQ(system(("cp '" + bam + "' '" + copy + "' && cp '" + bam + ".bai' '" + copy + ".bai'").c_str()), 0);
        {
            BamIndex index(copy + ".bai", nullptr);
            index.load(copy.c_str());
            if (c.linearKept >= 0) index.ref(0).linear.resize(c.linearKept);
            index.save();
        }
        std::unique_ptr<BAMHandle> h(BAMHandle::create(copy.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        std::vector<std::string> got;
        for (uint32_t b = 1100000; b < 2010000; b += 1000) {
            fs->fetch(0, b, b + 1000);
            while (bam1_t* r = fs->next()) got.push_back(samCore(r, h->header()));
        }
        EXPECT_EQ(got.size(), want.size());
        const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(diff.first == got.end()) << "first difference: " << diff.first->substr(0, 40);
        // The pile's reads over the bin edge and the late ones; reading on
        // through the pile's second half adds thousands.
        EXPECT_LT(h->stats().records, 2000);
    }
}
