// The parallel BAM writer: parts written independently and appended as
// compressed bytes, the .bai merged from the parts' index data.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BamTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BAMImpl.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/ParallelBamWriter.h"
#include "readdata/ReadWriter.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// D1 cut into parts at record boundaries (placed records by position
// ranges, unplaced records last), written by shard-part writers.
struct PartSet {
    std::unique_ptr<BAMHandle> src;
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> parts;
    std::vector<std::string> files;
    PartSet(const TempDir& tmp, size_t partSize, thread_coop* pool) : src(BAMHandle::create(kD1.c_str(), nullptr, 0)) {
        BamWriter w("unused.bam", {});
        bam1_t* b = nullptr;
        size_t inPart = 0;
        bool open = false, noCoor = false;
        auto finish = [&] {
            if (w.doneBam() != 0) throw std::runtime_error("part not finished");
            files.push_back(readFile(w.currentPath));
            parts.emplace_back(new ParallelReadWriter::Result(w.currentPath, w.takeIndexData()));
            open = false;
        };
        auto start = [&] {
            std::string p = tmp.file("part" + std::to_string(parts.size()));
            w.open(p.c_str(), src->header(), 0, 1);
            if (pool) w.setThreads(pool);
            open = true;
            inPart = 0;
        };
        while (src->bam_read1(b) > 0) {
            const bool unplaced = b->core.tid < 0;
            if (open && (inPart == partSize || (unplaced && !noCoor))) finish();
            if (unplaced && !noCoor) {
                noCoor = true;
                start();  // an empty part of a shard without reads, then the unplaced part
                finish();
            }
            if (!open) start();
            if (w.write(b) != 0) throw std::runtime_error("part not written");
            ++inPart;
        }
        if (open) finish();
        bam1_destroy(b);
    }
};


}  // namespace

TEST(BlockingQueue, DeliversInOrderAndDrainsAfterClose) {
    BlockingQueue<int*> q;
    int a = 1, b = 2;
    q.push(&a);
    q.push(&b);
    q.push(nullptr);
    q.push(&a);  // ignored once closed
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), &b);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.pop(), nullptr);
}

// The output is the header, the parts without their end-of-file blocks and
// one end-of-file block, byte for byte; parts are removed; the merged index
// answers like samtools' own.
TEST(ParallelBamWriter, ConcatenatesPartsAndMergesIndex) {
    struct Case {
        size_t partSize;
        int threads;
    } cases[] = {{5000, 0}, {777, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partSize);
        TempDir tmp;
        std::unique_ptr<testutil::Pool> pool(c.threads ? new testutil::Pool(c.threads) : nullptr);
        PartSet set(tmp, c.partSize, pool ? &pool->pool : nullptr);
        const std::string out = tmp.file("out.bam");
        {
            std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(out, nullptr, {}, "bam"));
            w->setTempDir(tmp.path);
            w->open(set.src->header());
            for (auto& p : set.parts) w->add(p.release());
            w->close();
            w->close();  // nothing left to do
        }
        pool.reset();
        for (size_t i = 0; i < set.files.size(); ++i) EXPECT_FALSE(exists(tmp.file("part" + std::to_string(i))));
        const std::string bytes = readFile(out);
        std::string body;
        for (const std::string& f : set.files) body += f.substr(0, f.size() - 28);
        ASSERT_GT(bytes.size(), body.size() + 28);
        EXPECT_EQ(bytes.compare(bytes.size() - 28 - body.size(), body.size(), body), 0);
        EXPECT_EQ(bytes.compare(bytes.size() - 28, 28, std::string((const char*)BGZFHandle::EOF_BLOCK, 28)), 0);

        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(run("samtools view '" + out + "'"), run("samtools view '" + kD1 + "'"));
        const std::string copy = tmp.file("copy.bam");
        testutil::peer("cp '" + out + "' '" + copy + "' && samtools index '" + copy + "'", true);
        EXPECT_EQ(regionCounts(out, out + ".bai"), regionCounts(copy, copy + ".bai"));
        EXPECT_EQ(testutil::peer("samtools idxstats '" + out + "'"), testutil::peer("samtools idxstats '" + copy + "'"));
        // Nothing but the output and its index is left of the writer.
        EXPECT_EQ(run("ls -A '" + tmp.path + "' | grep -v '^part\\|\\.sam$' | sort | tr '\\n' ' '"),
                  "copy.bam copy.bam.bai out.bam out.bam.bai ");
    }
}

TEST(ParallelBamWriter, ShortPartStopsAndLeavesNoIndex) {
    TempDir tmp;
    std::unique_ptr<BAMHandle> src(BAMHandle::create(kD1.c_str(), nullptr, 0));
    const std::string out = tmp.file("out.bam");
    const std::string part = tmp.file("short");
    writeFile(part, "0123456789");
    {
        ParallelBamWriter w(out, {});
        w.open(src->header());
        try {
            w.add(new ParallelReadWriter::Result(part, nullptr));
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Corrupted file " + part), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(exists(out + ".bai"));
    EXPECT_FALSE(exists(part));
    int st = 0;
    run("samtools quickcheck '" + out + "' 2>/dev/null", &st);
    EXPECT_NE(st, 0);  // no end-of-file block: visibly incomplete
}

// The header scratch file never touches a user's file named like it.
TEST(ParallelBamWriter, HeaderScratchFileIsPrivate) {
    TempDir tmp;
    std::unique_ptr<BAMHandle> src(BAMHandle::create(kD1.c_str(), nullptr, 0));
    const std::string out = tmp.file("out.bam");
    const std::string victim = tmp.file("victim.txt");
    writeFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (out + "_-1").c_str()), 0);
    writeFile(tmp.file("out.bam_-2"), "also mine");
    for (const std::string& dir : {std::string(), tmp.file("run")}) {
        if (!dir.empty()) mkdir(dir.c_str(), 0700);
        ParallelBamWriter w(out, {});
        w.setTempDir(dir);
        w.open(src->header());
        w.close();
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_TRUE(exists(out + "_-1"));
        EXPECT_EQ(readFile(tmp.file("out.bam_-2")), "also mine");
        if (!dir.empty()) {
            EXPECT_EQ(run("ls -A '" + dir + "'"), "");
        }
        // A run without reads: header, end-of-file block and an index.
        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(run("samtools view -c '" + out + "' chr20_10M"), "0\n");
    }
}

// A failed final write is an exception, and no index claims the file.
TEST(ParallelBamWriter, FailedCloseLeavesNoIndex) {
    TempDir tmp;
    std::unique_ptr<thread_coop> none;
    PartSet set(tmp, 100000, nullptr);
    const std::string bai = tmp.file("full.bai");
    writeFile(bai, "stale");
    std::unique_ptr<BAMHandle> src(BAMHandle::create(kD1.c_str(), nullptr, 0));
    ParallelBamWriter w("/dev/full", {{"output_index_file", bai}});
    w.setTempDir(tmp.path);
    bool failed = false;
    try {
        w.open(src->header());
        for (auto& p : set.parts) w.add(p.release());
        w.close();
    } catch (const Exception& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(exists(bai));
}

// Shard parts small enough to stay in memory share compressed blocks in the
// output (a part that does not fit starts the next block; parts of 4
// records of 240 bytes fill blocks exactly); larger parts get their file and
// are appended as before. The index settles each part where its block lands.
TEST(ParallelBamWriter, HeldPartsShareBlocks) {
    TempDir tmp;
    // Every placed record takes 240 bytes in the file: 4-character names,
    // 130 bases, one CIGAR operation, no tags; 0xff00 is 272 of them.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000000\n@SQ\tSN:c2\tLN:1000\n";
    const std::string seq(130, 'C'), qual(130, 'F');
    for (int i = 0; i < 3000; ++i) {
        char name[8];
        snprintf(name, sizeof name, "r%03d", i % 1000);
        sam += std::string(name) + "\t0\tc1\t" + std::to_string(1 + i * 500) + "\t60\t130M\t*\t0\t0\t" + seq + "\t" +
               qual + "\n";
    }
    sam += "u1\t4\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t" + qual + "\n";
    const std::string in = tmp.file("in.bam");
    ASSERT_TRUE(samToBam(sam, in));
    // Records per part, in order; 0 is a shard without reads.
    std::vector<int> sizes(100, 4);
    for (int n : {1, 0, 300, 4, 7, 0, 1000, 4, 4})
        sizes.push_back(n);
    while (sizes.size() < 300) sizes.push_back(4);

    std::vector<std::string> outputs;
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
        thread_coop* tp = pool ? &pool->pool : nullptr;
        std::unique_ptr<BAMHandle> src(BAMHandle::create(in.c_str(), nullptr, 0));
        const std::string out = tmp.file("out" + std::to_string(threads) + ".bam");
        std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(out, nullptr, {}, "bam"));
        pw->setTempDir(tmp.path);
        pw->setThreads(tp);
        pw->open(src->header());
        BamWriter w("unused.bam", {});
        bam1_t* b = nullptr;
        int files = 0;
        size_t next = 0;
        bool more = src->bam_read1(b) > 0;
        for (size_t k = 0; k <= sizes.size(); ++k) {
            w.openPart(src->header(), [&] { return tmp.file("part" + std::to_string(files++)); });
            w.setThreads(tp);
            // The last part takes the rest, the unplaced record among them.
            for (int i = 0; more && (k == sizes.size() || i < sizes[k]); ++i, ++next) {
                ASSERT_EQ(w.write(b), 0);
                more = src->bam_read1(b) > 0;
            }
            ASSERT_EQ(w.doneBam(), 0);
            pw->add(new ParallelReadWriter::Result(w.currentPath, w.takeIndexData()));
        }
        pw->close();
        bam1_destroy(b);
        EXPECT_EQ(next, 3001u);
        EXPECT_EQ(files, 3);  // the parts of 300 and 1000 records, and the rest
        EXPECT_EQ(run("ls '" + tmp.path + "' | grep -c '^part'"), "0\n");

        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(run("samtools view '" + out + "'"), run("samtools view '" + in + "'"));
        EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + in + "'"));
        for (const char* r : {"c1:1-1000", "c1:200000-210000", "c1:499000-520000", "c1:1400000-1500000", "c2", "*"})
            EXPECT_EQ(run("samtools view -X '" + out + "' '" + out + ".bai' '" + r + "'"),
                      run("samtools view '" + in + "' '" + r + "'"))
                << r;
        // Blocks as full as samtools makes them, but for the last block of
        // each part file.
        run("samtools view -b -o '" + tmp.file("peer.bam") + "' '" + in + "'");
        auto blocks = [](const std::string& d) {
            size_t n = 0;
            for (size_t i = 0; i + 18 <= d.size(); ++n) i += ((unsigned char)d[i + 16] | (unsigned char)d[i + 17] << 8) + 1;
            return n;
        };
        EXPECT_LE(blocks(readFile(out)), blocks(readFile(tmp.file("peer.bam"))) + files);
        outputs.push_back(readFile(out));
    }
    EXPECT_TRUE(outputs[0] == outputs[1]) << "outputs differ with and without a pool";
}
