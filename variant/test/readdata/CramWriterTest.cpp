// The writer's own pieces: variable-length integers read back by the
// framing parser, the containers it frames (header, end of file) as the
// parser and samtools see them, the option checks, the encode window,
// pooled encoding against one thread, the reference tables its streams
// borrow, and the short containers a stream starts with.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/CramContainer.h"
#include "readdata/CramFraming.h"
#include "readdata/BAMHandle.h"
#include "readdata/CramWriter.h"
#include "readdata/FAHandle.h"
#include "readdata/bam1.h"

TEST(CramWriterTest, IntegersReadBackByTheParser) {
    for (int64_t v : {0LL, 1LL, 127LL, 128LL, 16383LL, 16384LL, (1LL << 21) - 1, 1LL << 21, (1LL << 28) - 1,
                      1LL << 28, 2147483647LL, -1LL, -2147483648LL}) {
        SCOPED_TRACE(v);
        std::vector<uint8_t> b;
        CramContainer::putItf8(b, (int32_t)v);
        int32_t got32 = 0;
        EXPECT_EQ(CramFraming::itf8(b.data(), b.size(), got32), (int)b.size());
        EXPECT_EQ(got32, (int32_t)v);
    }
    for (int64_t v : {0LL, 127LL, 128LL, 16384LL, 1LL << 35, 1LL << 49, 1LL << 56, (1LL << 62) + 5, -1LL}) {
        SCOPED_TRACE(v);
        std::vector<uint8_t> b;
        CramContainer::putLtf8(b, v);
        int64_t got = 0;
        EXPECT_EQ(CramFraming::ltf8(b.data(), b.size(), got), (int)b.size());
        EXPECT_EQ(got, v);
    }
}

// A file of our framing alone (definition, header container, end of file)
// is a valid empty CRAM for samtools in both versions, with the header kept.
TEST(CramWriterTest, FramedEmptyFileReadsBack) {
    testutil::TempDir dir("qcramframe");
    const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n";
    for (int major : {2, 3}) {
        SCOPED_TRACE(major);
        std::vector<uint8_t> bytes = CramContainer::fileDefinition(major, major == 2 ? 1 : 0, "x.cram");
        const std::vector<uint8_t> hc = CramContainer::headerContainer(major, text);
        const std::vector<uint8_t> eof = CramContainer::eofContainer(major);
        bytes.insert(bytes.end(), hc.begin(), hc.end());
        bytes.insert(bytes.end(), eof.begin(), eof.end());
        CramFraming::Container c;
        const int hs = CramFraming::containerHeader(hc.data(), hc.size(), major, c);
        ASSERT_GT(hs, 0);
        EXPECT_EQ((size_t)hs + (size_t)c.length, hc.size());
        const int es = CramFraming::containerHeader(eof.data(), eof.size(), major, c);
        EXPECT_EQ((size_t)es + (size_t)c.length, eof.size());
        EXPECT_TRUE(c.empty());
        const std::string path = dir / "x.cram";
        testutil::writeFile(path, std::string(bytes.begin(), bytes.end()));
        int st = 0;
        testutil::run("samtools quickcheck " + path, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(testutil::run("samtools view -H --no-PG " + path), text);
    }
}

TEST(CramWriterTest, WriteOptionsAreChecked) {
    struct Case {
        std::map<std::string, std::string> options;
        const char* error;  // null: accepted
    } cases[] = {
        {{{"version", "2.1"}, {"compressor", "gzip+bzip2+lzma+rans"}, {"reads_per_slice", "700"}}, nullptr},
        {{{"embed_ref", "1"}, {"multi_ref_per_slice", ""}, {"compression_level", "9"}}, nullptr},
        {{{"bases_per_container", "1"}, {"output_index_file", "x.crai"}, {"bam_compression", "1"}}, nullptr},
        {{{"foo", "1"}, {"bar", "2"}}, "cram_write_options: Unknown option keys: bar, foo\n"},
        {{{"version", "3.1"}}, "cram_write_options: Invalid version value 3.1\n"},
        {{{"compressor", "gzip+zstd"}}, "cram_write_options: Invalid compressor value zstd\n"},
        {{{"reads_per_slice", "0"}}, "cram_write_options: Invalid reads_per_slice value 0\n"},
        {{{"slices_per_container", "x"}}, "cram_write_options: Invalid slices_per_container value x\n"},
        {{{"bases_per_container", "0"}}, "cram_write_options: Invalid bases_per_container value 0\n"},
        {{{"compression_level", "10"}}, "cram_write_options: Invalid compression_level value 10\n"},
    };
    for (const Case& c : cases) {
        std::string what;
        try {
            CramWriteOptions::parse(c.options);
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        SCOPED_TRACE(what);
        if (c.error)
            EXPECT_NE(what.find(c.error), std::string::npos);
        else
            EXPECT_EQ(what, "");
    }
    const CramWriteOptions o = CramWriteOptions::parse({{"version", "2.1"}});
    EXPECT_EQ(o.encode.major, 2);
    EXPECT_EQ(o.encode.useRans, 0);
    EXPECT_EQ(o.basesPerContainer, 10485760);
    // No reference: refused unless no_ref.
    EXPECT_THROW(CramWriteOptions::checkOutput({}, nullptr), InvalidArgument);
    EXPECT_NO_THROW(CramWriteOptions::checkOutput({{"no_ref", "1"}}, nullptr));
}

TEST(CramWriterTest, EncodeWindowFollowsThePool) {
    const int cases[][2] = {{0, 1}, {1, 1}, {4, 4}, {32, 32}, {64, 32}};
    for (const auto& c : cases) EXPECT_EQ(CramWriter::windowFor(c[0]), c[1]) << c[0];
}

// A record whose name is only its NUL cannot be written to CRAM: the writer
// stops with code 64 before the record reaches the encoder.
TEST(CramWriterTest, EmptyReadNameGivesCode64) {
    testutil::TempDir dir("qcramname");
    std::unique_ptr<BAMHandle> in(BAMHandle::create(QUANDREL_SHARED_DATA "/D1/D1.bam", nullptr, 0));
    ASSERT_TRUE(in);
    bam1_t* b = nullptr;
    ASSERT_GT(in->bam_read1(b), 0);
    CramWriter w(dir / "o.cram", nullptr, {{"no_ref", "1"}});
    w.open(nullptr, in->header(), 1, 0);
    EXPECT_EQ(w.write(b), 0);
    const int lName = b->core.l_qname;
    memmove(b->data + 1, b->data + lName, (size_t)(b->data_len - lName));
    b->data[0] = 0;
    b->data_len -= lName - 1;
    b->core.l_qname = 1;
    EXPECT_EQ(w.write(b), -1);
    EXPECT_EQ(w.errorCode(), 64);
    EXPECT_STREQ(w.errorText(), "output empty query name");
    bam1_destroy(b);
}

// The batches of one encoder stream are encoded one task at a time in order
// wherever the pool runs them, and a cut by bases restarts the stream: the
// bytes equal those of the writer without a pool, for any pool size, also
// when the writer runs on the only thread of its pool (and encodes on a
// thread of its own).
TEST(CramWriterTest, PooledEncodingWritesTheBytesOfOneThread) {
    testutil::TempDir dir("qcrampool");
    std::unique_ptr<BAMHandle> in(BAMHandle::create(QUANDREL_SHARED_DATA "/D1/D1.bam", nullptr, 0));
    ASSERT_TRUE(in);
    std::vector<bam1_t*> recs;
    for (bam1_t* b = nullptr; recs.size() < 20000 && in->bam_read1(b) > 0; b = nullptr) recs.push_back(b);
    ASSERT_EQ(recs.size(), 20000u);
    const std::map<std::string, std::string> opts = {
        {"no_ref", "1"}, {"reads_per_slice", "700"}, {"slices_per_container", "2"}, {"bases_per_container", "150000"}};
    std::string first;
    const struct {
        int threads;
        bool onPool;  // the writer runs in a task of the pool
    } cases[] = {{0, false}, {1, false}, {1, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.onPool ? " on the pool" : ""));
        const std::string path = dir / ("o" + std::to_string(c.threads) + (c.onPool ? "p" : "") + ".cram");
        thread_coop pool;
        if (c.threads) pool.start(c.threads);
        auto writeAll = [&] {
            CramWriter w(path, nullptr, opts);
            w.open(nullptr, in->header(), 1, 0);
            if (c.threads) w.setThreads(&pool);
            for (bam1_t* b : recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
            ASSERT_EQ(w.doneBam(), 0) << w.errorText();
        };
        if (c.onPool)
            thread_coop::submit(&pool, writeAll).get();
        else
            writeAll();
        if (c.threads) pool.stop();
        // Only the file definition names the file.
        const std::string bytes = testutil::readFile(path).substr(26);
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(testutil::run("samtools view -c " + path + " 2>&1"), "20000\n");
        } else {
            EXPECT_TRUE(bytes == first);
        }
    }
    for (bam1_t* b : recs) bam1_destroy(b);
}

// Streams borrow reference tables that keep the contig they last held, one
// stream per table at a time: writers running side by side, each with its
// contigs in another order and its streams cut short by bases (so tables go
// from stream to stream, from contig to contig), one of them against another
// reference with the same contig names and lengths, while a merger's handle
// keeps the tables between them. Every file decodes against its reference to
// its records, and a writer on a pool writes the bytes of one alone.
TEST(CramWriterTest, BorrowedReferenceTablesGiveEachStreamItsContig) {
    testutil::TempDir dir("qcramrefs");
    const std::string bam = QUANDREL_SHARED_DATA "/D1/D1.bam", fasta = QUANDREL_SHARED_DATA "/ref/ref.fa.gz";
    const std::string other = dir / "other.fa";
    testutil::run("bgzip -dc " + fasta + " | perl -pe 'tr/ACGT/CATG/ unless /^>/' > " + other + " && samtools faidx " + other);
    std::unique_ptr<BAMHandle> in(BAMHandle::create(bam.c_str(), nullptr, 0));
    ASSERT_TRUE(in);
    FAHandle fa(fasta.c_str()), otherFa(other.c_str());
    // The first 1,500 records of each contig with reads, in file order.
    const int kPer = 1500;
    std::map<int, std::vector<bam1_t*>> byTid;
    for (bam1_t* b = nullptr; in->bam_read1(b) > 0; b = nullptr) {
        std::vector<bam1_t*>& v = byTid[b->core.tid];
        if (b->core.tid >= 0 && (int)v.size() < kPer) {
            v.push_back(b);
        } else {
            bam1_destroy(b);
        }
    }
    ASSERT_EQ(byTid[0].size(), (size_t)kPer);
    ASSERT_EQ(byTid[2].size(), (size_t)kPer);
    std::map<int, std::string> text;
    for (int tid : {0, 2}) {
        const std::string contig = in->header()->target_name[tid];
        text[tid] = testutil::run("samtools view " + bam + " " + contig + " | head -" + std::to_string(kPer) +
                                  " | cut -f 1-11");
    }
    const std::map<std::string, std::string> opts = {
        {"reads_per_slice", "300"}, {"bases_per_container", "30000"}};
    struct Case {
        const char* name;
        std::vector<int> order;  // contigs in the order written
        int threads;
        FAHandle* ref;
    };
    const std::vector<Case> cases = {
        {"a", {0, 2}, 0, &fa}, {"b", {2, 0}, 0, &fa}, {"c", {0, 2, 0}, 0, &otherFa}, {"d", {0, 2}, 2, &fa}};
    std::shared_ptr<ParallelCramWriter> merger(new ParallelCramWriter(dir / "merged.cram", &fa, opts));
    merger->open(in->header());
    auto writeCase = [&](const Case& c) {
        thread_coop pool;
        if (c.threads) pool.start(c.threads);
        CramWriter w(dir / (std::string(c.name) + ".cram"), c.ref, opts);
        w.open(nullptr, in->header(), 1, 0);
        if (c.threads) w.setThreads(&pool);
        for (int tid : c.order)
            for (bam1_t* b : byTid[tid]) ASSERT_EQ(w.write(b), 0) << w.errorText();
        ASSERT_EQ(w.doneBam(), 0) << w.errorText();
        if (c.threads) pool.stop();
    };
    std::vector<std::thread> side;
    for (const Case& c : cases) side.emplace_back(writeCase, std::cref(c));
    for (std::thread& t : side) t.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want;
        for (int tid : c.order) want += text[tid];
        EXPECT_TRUE(testutil::run("samtools view -T " + std::string(c.ref->path()) + " " +
                                  (dir / (std::string(c.name) + ".cram")) + " | cut -f 1-11") == want);
    }
    // Case "d" again with nothing else running.
    const std::string pooled = testutil::readFile(dir / "d.cram").substr(26);
    writeCase(cases.back());
    EXPECT_TRUE(testutil::readFile(dir / "d.cram").substr(26) == pooled);
    merger.reset();
    for (auto& kv : byTid)
        for (bam1_t* b : kv.second) bam1_destroy(b);
}

namespace cramwritertest {

// Records of each data container of a CRAM file, in file order.
std::vector<int> containerRecords(const std::string& bytes) {
    const uint8_t* p = (const uint8_t*)bytes.data();
    int minor;
    const int major = CramFraming::fileVersion(p, bytes.size(), minor);
    std::vector<int> out;
    for (size_t at = 26; major > 0 && at < bytes.size();) {
        CramFraming::Container c;
        const int hs = CramFraming::containerHeader(p + at, bytes.size() - at, major, c);
        if (hs < 0) {
            ADD_FAILURE() << "bad container at " << at;
            break;
        }
        if (!c.empty()) out.push_back(c.nRecords);
        at += (size_t)hs + (size_t)c.length;
    }
    return out;
}

}  // namespace cramwritertest

// Each stream starts with two containers of a tenth of reads_per_slice
// records, where the settings allow (one slice per container, one contig, at
// least 1,000 records per slice), then full ones; a cut by bases ends the
// stream, short containers included, so the next starts short again. The
// containers are those at any pool size, and the file holds every record.
TEST(CramWriterTest, StreamsStartWithTwoShortContainers) {
    testutil::TempDir dir("qcramshort");
    std::unique_ptr<BAMHandle> in(BAMHandle::create(QUANDREL_SHARED_DATA "/D1/D1.bam", nullptr, 0));
    ASSERT_TRUE(in);
    // The first contig's first records, all 150 bases long.
    const size_t kRecords = 7000;
    std::vector<bam1_t*> recs;
    for (bam1_t* b = nullptr; recs.size() < kRecords && in->bam_read1(b) > 0; b = nullptr) {
        ASSERT_EQ(b->core.tid, 0);
        ASSERT_EQ(b->core.l_qseq, 150);
        recs.push_back(b);
    }
    ASSERT_EQ(recs.size(), kRecords);
    auto times = [](int n, int records) { return std::vector<int>((size_t)n, records); };
    auto join = [](std::vector<std::vector<int>> parts) {
        std::vector<int> v;
        for (const std::vector<int>& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const struct {
        const char* name;
        std::map<std::string, std::string> opts;
        std::vector<int> containers;
    } cases[] = {
        {"default", {}, {1000, 1000, 5000}},
        {"short then full", {{"reads_per_slice", "1000"}}, join({{100, 100}, times(6, 1000), {800}})},
        // 250 records' bases: every stream is 100, 100 and 250 records.
        {"cut by bases",
         {{"reads_per_slice", "1000"}, {"bases_per_container", "37500"}},
         join({join(std::vector<std::vector<int>>(15, {100, 100, 250})), {100, 100, 50}})},
        {"two slices", {{"reads_per_slice", "1000"}, {"slices_per_container", "2"}}, {2000, 2000, 2000, 1000}},
        {"few records per slice", {{"reads_per_slice", "999"}}, join({times(7, 999), {7}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> opts = c.opts;
        opts["no_ref"] = "1";
        std::string first;
        for (int threads : {0, 3}) {
            SCOPED_TRACE(threads);
            const std::string path = dir / ("o" + std::to_string(threads) + ".cram");
            thread_coop pool;
            if (threads) pool.start(threads);
            {
                CramWriter w(path, nullptr, opts);
                w.open(nullptr, in->header(), 1, 0);
                if (threads) w.setThreads(&pool);
                for (bam1_t* b : recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
                ASSERT_EQ(w.doneBam(), 0) << w.errorText();
            }
            if (threads) pool.stop();
            const std::string bytes = testutil::readFile(path);
            EXPECT_EQ(cramwritertest::containerRecords(bytes), c.containers);
            if (first.empty()) {
                first = bytes.substr(26);
                EXPECT_EQ(testutil::run("samtools view " + path + " | cut -f 1-11 | md5sum"),
                          testutil::run("samtools view " QUANDREL_SHARED_DATA "/D1/D1.bam | head -" +
                                        std::to_string(kRecords) + " | cut -f 1-11 | md5sum"));
            } else {
                EXPECT_TRUE(bytes.substr(26) == first);
            }
        }
    }
    for (bam1_t* b : recs) bam1_destroy(b);
}
