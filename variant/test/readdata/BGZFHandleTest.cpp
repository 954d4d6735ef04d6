#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "IOTestUtil.h"
#include "base/Logger.h"
#include "base/thread_coop.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

BGZFHandle* open_writer(const std::string& path, int level = -1) {
    IOHandle* in = IOHandle::open(path.c_str(), "w");
    return in ? new BGZFHandle(in, level) : nullptr;
}

// With a pool, blocks are inflated ahead of the reader on it (with spare,
// by idle threads only).
BGZFHandle* open_reader(const std::string& path, thread_coop* pool = nullptr, bool spare = false) {
    IOHandle* in = IOHandle::open(path.c_str(), "r");
    BGZFHandle* b = in ? new BGZFHandle(in, -1) : nullptr;
    if (b && pool) {
        EXPECT_GT(b->set_prefetch(pool, 3, spare), 0);
    }
    return b;
}

// Writes in pieces of varying size so that block edges fall everywhere.
bool write_pieces(IOHandle* h, const std::string& data, unsigned seed = 3) {
    std::mt19937 rng(seed);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 70000);
        if (h->write(data.data() + pos, n) != (ssize_t)n) return false;
        pos += n;
    }
    return true;
}

// Reads everything; false when the stream reported an error.
bool read_all(IOHandle* h, std::string& out, size_t chunk = 10007) {
    out.clear();
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t r = h->read(buf.data(), chunk);
        if (r < 0) return false;
        if (r == 0) return true;
        out.append(buf.data(), r);
    }
}

std::string write_file(const std::string& path, const std::string& data, int level = -1) {
    BGZFHandle* w = open_writer(path, level);
    EXPECT_TRUE(w && write_pieces(w, data));
    EXPECT_EQ(w->close(), 0);
    delete w;
    return readFile(path);
}

// Compressed addresses of the blocks of a BGZF file.
std::vector<size_t> block_starts(const std::string& file) {
    std::vector<size_t> starts;
    for (size_t p = 0; p + 18 <= file.size();) {
        starts.push_back(p);
        p += ((unsigned char)file[p + 16] | (unsigned char)file[p + 17] << 8) + 1;
    }
    return starts;
}

std::vector<std::string> make_records(int n, unsigned seed = 4) {
    std::mt19937 rng(seed);
    std::vector<std::string> recs;
    for (int i = 0; i < n; ++i) {
        size_t len = rng() % 20 == 0 ? 20000 + rng() % 50000 : 10 + rng() % 300;
        std::string r = "rec" + std::to_string(i) + ":";
        while (r.size() + 1 < len) r += "ACGTTGCA"[rng() % 8];
        recs.push_back(r + "\n");
    }
    return recs;
}

}  // namespace

TEST(BGZFHandleTest, WrittenFilesPassPeerCheckAndDecompressExactly) {
    struct Case {
        const char* name;
        std::string data;
        int level;
    } cases[] = {
        {"empty", "", -1},
        {"one byte", "x", -1},
        {"one full block", make_lines(BGZFHandle::BLOCK_DATA), -1},
        {"full block plus one", make_lines(BGZFHandle::BLOCK_DATA + 1), 6},
        {"text level 1", make_lines(700000), 1},
        {"text level 9", make_lines(300000), 9},
        {"text stored", make_lines(200000), 0},
        {"incompressible", make_random(300000), -1},
    };
    TempDir t;
    for (auto& c : cases) {
        std::string f = t.file("out.gz");
        std::string file = write_file(f, c.data, c.level);
        ASSERT_GE(file.size(), 28u) << c.name;
        EXPECT_EQ(file.substr(file.size() - 28), std::string((const char*)BGZFHandle::EOF_BLOCK, 28)) << c.name;
        EXPECT_EQ(sh("bgzip -t " + f), 0) << c.name;
        EXPECT_EQ(sh("bgzip -dc " + f + " > " + t.file("plain")), 0) << c.name;
        EXPECT_TRUE(readFile(t.file("plain")) == c.data) << c.name;
        BGZFHandle* r = open_reader(f);
        std::string back;
        EXPECT_TRUE(read_all(r, back)) << c.name;
        EXPECT_TRUE(back == c.data) << c.name;
        delete r;
    }
}

TEST(BGZFHandleTest, ReadsPeerOutputByBytesAndLines) {
    TempDir t;
    std::string data = make_lines(2000000);
    writeFile(t.file("p"), data);
    testutil::Pool poolGuard(3);
    thread_coop& pool = poolGuard.pool;
    for (const char* threads : {"", "-@4 "}) {
        std::string gz = t.file("p.gz");
        ASSERT_EQ(sh(std::string("bgzip -c ") + threads + t.file("p") + " > " + gz), 0);
        BGZFHandle* r = open_reader(gz, *threads ? &pool : nullptr);
        std::string back;
        EXPECT_TRUE(read_all(r, back, 777));
        EXPECT_TRUE(back == data) << threads;
        EXPECT_FALSE(r->isPlainGzip());
        ASSERT_EQ(r->seek(0, 0), 0);
        std::string lines;
        char buf[4096];
        int n;
        while ((n = r->read_until(buf, sizeof(buf) - 1, '\n')) > 0) {
            ASSERT_EQ((int)strlen(buf), n);
            lines.append(buf, n);
        }
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(lines == data) << threads;
        delete r;
    }
    pool.stop();
}

// Offsets taken while writing, synchronously and asynchronously (through the
// block callback), must lead back to the same records.
TEST(BGZFHandleTest, VirtualOffsetsFromWriterPointAtRecords) {
    TempDir t;
    std::vector<std::string> recs = make_records(1500);
    // A record that ends exactly on a block edge.
    recs.insert(recs.begin(), std::string(BGZFHandle::BLOCK_DATA - 1, 'E') + "\n");

    std::vector<int64_t> offs;
    std::string f = t.file("v.gz");
    {
        BGZFHandle* w = open_writer(f);
        for (auto& r : recs) {
            offs.push_back(w->seek(0, 1));
            ASSERT_EQ(w->write(r.data(), r.size()), (ssize_t)r.size());
        }
        offs.push_back(w->tell());
        ASSERT_EQ(w->close(), 0);
        delete w;
    }
    EXPECT_EQ(offs[1], (int64_t)block_starts(readFile(f))[1] << 16);

    struct Sink {
        std::map<uint64_t, uint64_t> addr;  // block serial -> compressed address
        uint64_t last = 0;
        bool ordered = true;
    } sink;
    auto cb = [](void* d, uint64_t a, uint64_t b) {
        Sink* s = (Sink*)d;
        if ((a >> 16) < s->last) s->ordered = false;
        s->last = a >> 16;
        s->addr[a >> 16] = b >> 16;
    };
    std::string f2 = t.file("v2.gz");
    std::vector<int64_t> markers;
    testutil::Pool poolGuard(3);
    thread_coop& pool = poolGuard.pool;
    {
        BGZFHandle* w = open_writer(f2);
        ASSERT_GT(w->set_async(&pool, cb, &sink, nullptr), 0);
        for (auto& r : recs) {
            markers.push_back(w->tell_virtual());
            ASSERT_EQ(w->write(r.data(), r.size()), (ssize_t)r.size());
        }
        markers.push_back(w->tell_virtual());
        ASSERT_EQ(w->close(), 0);
        delete w;
    }
    pool.stop();
    EXPECT_TRUE(sink.ordered);
    ASSERT_EQ(readFile(f2), readFile(f));
    for (size_t i = 0; i < markers.size(); ++i) {
        uint64_t m = markers[i];
        ASSERT_TRUE(sink.addr.count(m >> 16)) << i;
        EXPECT_EQ((int64_t)(sink.addr[m >> 16] << 16 | (m & 0xffff)), offs[i]) << i;
    }

    testutil::Pool rpoolGuard(2);
    thread_coop& rpool = rpoolGuard.pool;
    for (thread_coop* prefetch : {(thread_coop*)nullptr, &rpool}) {
        BGZFHandle* r = open_reader(f, prefetch);
        std::vector<size_t> order(recs.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        std::vector<char> buf(70000);
        for (size_t i : order) {
            ASSERT_EQ(r->seek(offs[i], 0), offs[i]) << i;
            ASSERT_EQ(r->read(buf.data(), recs[i].size()), (ssize_t)recs[i].size()) << i;
            ASSERT_EQ(std::string(buf.data(), recs[i].size()), recs[i]) << i;
            // At a block's end the reader may name the same spot as (block, length).
            if ((offs[i + 1] & 0xffff) != 0) {
                EXPECT_EQ(r->tell(), offs[i + 1]) << i;
            }
        }
        ASSERT_EQ(r->seek(offs.back(), 0), offs.back());
        EXPECT_EQ(r->read(buf.data(), 10), 0);
        // Sequential reading after a seek.
        ASSERT_EQ(r->seek(offs[7], 0), offs[7]);
        std::string rest, want;
        for (size_t i = 7; i < recs.size(); ++i) want += recs[i];
        EXPECT_TRUE(read_all(r, rest));
        EXPECT_TRUE(rest == want);
        delete r;
    }
    rpool.stop();
}

// Keeps n threads of a pool inside a task until it goes out of scope.
struct HoldThreads {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    std::vector<std::future<void>> holds;
    HoldThreads(thread_coop& pool, int n) {
        for (int i = 0; i < n; ++i)
            holds.push_back(thread_coop::submit(&pool, [this]() {
                std::unique_lock<std::mutex> lock(m);
                ++running;
                cv.notify_all();
                cv.wait(lock, [this]() { return release; });
            }));
        // Not idle from here on.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this, n]() { return running == n; });
    }
    ~HoldThreads() {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        for (auto& h : holds) h.wait();
    }
};

TEST(BGZFHandleTest, DamagedInputFailsWithClearText) {
    TempDir t;
    std::string data = make_lines(400000);
    std::string good = write_file(t.file("g.gz"), data);
    std::vector<size_t> b = block_starts(good);
    ASSERT_GT(b.size(), 4u);
    size_t crcPos = b[2] - 8;  // footer of block 1
    // Our writer fills every block but the last, so blocks hold BLOCK_DATA bytes each.
    struct Case {
        const char* name;
        std::string file;
        const char* text;
        size_t goodBlocks;
    } cases[] = {
        {"cut inside a block", good.substr(0, b[2] + 100), "truncated file", 2},
        {"cut inside a header", good.substr(0, b[3] + 10), "truncated file", 3},
        {"bad magic", good.substr(0, b[2]) + '\0' + good.substr(b[2] + 1), "corrupted or invalid header", 2},
        {"missing BC field", good.substr(0, b[2] + 12) + "XC" + good.substr(b[2] + 14), "corrupted or invalid header",
         2},
        {"bad CRC", good.substr(0, crcPos) + char(good[crcPos] ^ 1) + good.substr(crcPos + 1),
         "CRC32 checksum mismatch in a compressed block", 1},
        {"bad deflate data", good.substr(0, b[1] + 18) + std::string(40, '\xff') + good.substr(b[1] + 58), nullptr, 1},
        {"trailing garbage", good + "garbage and more garbage", "corrupted or invalid header", b.size()},
    };
    testutil::Pool poolGuard(2);
    thread_coop& pool = poolGuard.pool;
    // prefetch 1: tasks; 2: spare batches, threads idle; 3: spare batches
    // beside busy threads, so the reader inflates them as it cuts them.
    for (int prefetch = 0; prefetch < 4; ++prefetch)
        for (auto& c : cases) {
            std::unique_ptr<HoldThreads> busy(prefetch == 3 ? new HoldThreads(pool, 2) : nullptr);
            std::string f = t.file("bad.gz");
            writeFile(f, c.file);
            BGZFHandle* r = open_reader(f, prefetch ? &pool : nullptr, prefetch >= 2);
            std::string back;
            EXPECT_FALSE(read_all(r, back)) << c.name;
            EXPECT_LT(back.size(), data.size()) << c.name;
            EXPECT_NE(r->error(), 0) << c.name;
            if (c.text) {
                EXPECT_STREQ(r->strerror(), c.text) << c.name;
            }
            // The error stays: no later read pretends the stream went on.
            char buf[16];
            EXPECT_LT(r->read(buf, sizeof(buf)), 0) << c.name;
            delete r;

            r = open_reader(f, prefetch ? &pool : nullptr, prefetch >= 2);
            char line[1024];
            int n;
            size_t total = 0;
            while ((n = r->read_until(line, 1023, '\n')) > 0) total += n;
            EXPECT_LT(n, 0) << c.name;
            // Every byte before the damaged block is delivered, none after it.
            size_t goodBytes = std::min(data.size(), c.goodBlocks * BGZFHandle::BLOCK_DATA);
            EXPECT_EQ(total, data.rfind('\n', goodBytes - 1) + 1) << c.name << " prefetch " << prefetch;
            delete r;
        }
    pool.stop();
}

// Batches offered to idle threads only: with every pool thread held busy the
// reader inflates them itself and never waits for a thread; with idle
// threads they inflate them. Either way the bytes come back whole, across
// seeks that drop batches taken or not.
TEST(BGZFHandleTest, SpareReadAheadReadsWhetherThreadsIdleOrNot) {
    TempDir t;
    std::string data = make_lines(3000000);
    write_file(t.file("s.gz"), data);
    const std::vector<size_t> starts = block_starts(readFile(t.file("s.gz")));
    ASSERT_GT(starts.size(), 40u);
    testutil::Pool poolGuard(3);
    thread_coop& pool = poolGuard.pool;
    for (bool busy : {true, false}) {
        std::unique_ptr<HoldThreads> hold(busy ? new HoldThreads(pool, 3) : nullptr);
        BGZFHandle* r = open_reader(t.file("s.gz"), &pool, true);
        std::string back;
        EXPECT_TRUE(read_all(r, back)) << busy;
        EXPECT_TRUE(back == data) << busy;
        // Seeks to block starts far apart and back, each followed by a read
        // into the batches ahead.
        std::vector<char> buf(200000);
        for (size_t k : {30, 3, 17, 31, 0}) {
            const size_t from = k * BGZFHandle::BLOCK_DATA;
            ASSERT_EQ(r->seek((off_t)starts[k] << 16, 0), (off_t)starts[k] << 16) << k;
            const ssize_t n = r->read(buf.data(), buf.size());
            ASSERT_EQ(std::min(buf.size(), data.size() - from), (size_t)n) << k;
            EXPECT_TRUE(std::string(buf.data(), n) == data.substr(from, n)) << k << " busy " << busy;
        }
        delete r;
    }
}

// Idle threads inflate ahead of the reader only a few batches of four blocks:
// over incompressible data (blocks of nearly 64 KiB) the file is never read
// far past the block the reader is in, whether it reads on or seeks back.
TEST(BGZFHandleTest, SpareReadAheadStaysWithinItsWindow) {
    TempDir t;
    const std::string data = make_random(6000000);
    const std::string file = write_file(t.file("r.gz"), data);
    const std::vector<size_t> starts = block_starts(file);
    ASSERT_GT(starts.size(), 80u);
    testutil::Pool poolGuard(3);
    thread_coop& pool = poolGuard.pool;
    BGZFHandle* r = open_reader(t.file("r.gz"), &pool, true);
    // Three batches of four blocks, the input buffer's 256 KiB and the block
    // being read; a batch of 16 blocks would go 48 ahead.
    const off_t window = 17 * (BGZFHandle::MAX_BLOCK + 26);
    std::vector<char> buf(10007);
    std::string back;
    off_t furthest = 0;
    for (;;) {
        const ssize_t n = r->read(buf.data(), buf.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        back.append(buf.data(), n);
        const off_t ahead = r->inner()->tell() - (off_t)(r->tell_virtual() >> 16);
        furthest = std::max(furthest, ahead);
        if (back.size() == 2000000) {
            ASSERT_EQ(r->seek((off_t)starts[5] << 16, 0), (off_t)starts[5] << 16);
            back = data.substr(0, 5 * BGZFHandle::BLOCK_DATA);
        }
    }
    EXPECT_TRUE(back == data);
    EXPECT_LE(furthest, window);
    EXPECT_GT(furthest, 8 * BGZFHandle::MAX_BLOCK);  // it does read ahead
    delete r;
}

namespace readahead_mappings {

// Reads r to its end block by block, appending the data to back; where each
// batch of read-ahead (16 blocks without spare, after the first block, which
// is read in place) starts, i.e. the start of every batch buffer used.
std::vector<const unsigned char*> batch_starts(BGZFHandle* r, std::string& back) {
    std::vector<const unsigned char*> starts;
    for (size_t block = 0;; ++block) {
        char c;
        if (r->read(&c, 1) != 1) break;
        size_t avail = 0;
        const unsigned char* p = r->inBlock(&avail);
        if (block % 16 == 1) starts.push_back(p - 1);
        back += c;
        back.append((const char*)p, avail);
        r->passInBlock(avail);
    }
    return starts;
}

bool mapped(const unsigned char* p) {
    unsigned char v;
    return mincore(const_cast<unsigned char*>(p), (size_t)sysconf(_SC_PAGESIZE), &v) == 0;
}

}  // namespace readahead_mappings

// A thread's next handle reads ahead into the buffers its last one left,
// whatever their size was, and they go with the thread.
TEST(BGZFHandleTest, ReadAheadBuffersOutliveTheHandleOnItsThread) {
    using namespace readahead_mappings;
    TempDir t;
    const std::string data = make_lines(3000000), other = make_random(2000000);
    write_file(t.file("a.gz"), data);
    write_file(t.file("b.gz"), other);
    testutil::Pool poolGuard(3);
    std::vector<const unsigned char*> first;
    std::thread reader([&]() {
        // Spare batches want buffers of a quarter the size: they must not be
        // handed the big ones, nor the big ones theirs.
        std::string back;
        std::unique_ptr<BGZFHandle> r(open_reader(t.file("b.gz"), &poolGuard.pool, true));
        EXPECT_TRUE(read_all(r.get(), back) && back == other);
        r.reset(open_reader(t.file("a.gz"), &poolGuard.pool));
        back.clear();
        first = batch_starts(r.get(), back);
        EXPECT_TRUE(back == data);
        r.reset();
        ASSERT_GT(first.size(), 2u);
        for (const unsigned char* p : first) EXPECT_TRUE(mapped(p));
        r.reset(open_reader(t.file("b.gz"), &poolGuard.pool, true));
        EXPECT_TRUE(read_all(r.get(), back) && back == other);
        r.reset(open_reader(t.file("a.gz"), &poolGuard.pool));
        back.clear();
        std::vector<const unsigned char*> again = batch_starts(r.get(), back);
        EXPECT_TRUE(back == data);
        for (const unsigned char* p : again)
            EXPECT_TRUE(std::find(first.begin(), first.end(), p) != first.end()) << (const void*)p;
    });
    reader.join();
    for (const unsigned char* p : first) EXPECT_FALSE(mapped(p));
}

// What a thread keeps is bounded: many handles open at once each take their
// own buffers, but once closed most are given back.
TEST(BGZFHandleTest, ReadAheadBuffersKeptForAThreadAreBounded) {
    using namespace readahead_mappings;
    TempDir t;
    const std::string data = make_lines(3000000);
    write_file(t.file("a.gz"), data);
    testutil::Pool poolGuard(3);
    std::vector<std::unique_ptr<BGZFHandle>> open;
    std::vector<const unsigned char*> starts;
    for (int i = 0; i < 12; ++i) {
        open.emplace_back(open_reader(t.file("a.gz"), &poolGuard.pool));
        std::string back;
        for (const unsigned char* p : batch_starts(open.back().get(), back))
            if (std::find(starts.begin(), starts.end(), p) == starts.end()) starts.push_back(p);
        ASSERT_TRUE(back == data) << i;
    }
    const size_t buffer = 2 * 16 * BGZFHandle::MAX_BLOCK;
    ASSERT_GT(starts.size() * buffer, (size_t)48 << 20);
    open.clear();
    size_t kept = 0;
    for (const unsigned char* p : starts) kept += mapped(p);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept * buffer, (size_t)16 << 20) << kept;
}

TEST(BGZFHandleTest, CutBetweenBlocksWarnsOfMissingEndMarker) {
    TempDir t;
    std::string data = make_lines(200000);
    std::string good = write_file(t.file("g.gz"), data);
    std::vector<size_t> b = block_starts(good);
    for (bool cut : {false, true}) {
        writeFile(t.file("c.gz"), cut ? good.substr(0, b[2]) : good);
        FILE* log = tmpfile();
        Logger::setOutput(log);
        BGZFHandle* r = open_reader(t.file("c.gz"));
        std::string back;
        EXPECT_TRUE(read_all(r, back));
        delete r;
        Logger::setOutput(nullptr);
        EXPECT_TRUE(back == (cut ? data.substr(0, 2 * BGZFHandle::BLOCK_DATA) : data));
        EXPECT_EQ(ftell(log) > 0, cut);
        fclose(log);
    }
}

TEST(BGZFHandleTest, ReadsPlainGzipSequentially) {
    TempDir t;
    std::string a = make_lines(300000, 7), b = make_lines(100000, 8);
    writeFile(t.file("a"), a);
    writeFile(t.file("b"), b);
    std::string gz = t.file("m.gz");
    ASSERT_EQ(sh("gzip -c " + t.file("a") + " > " + gz + " && gzip -c " + t.file("b") + " >> " + gz), 0);
    BGZFHandle* r = open_reader(gz);
    std::string back;
    EXPECT_TRUE(read_all(r, back));
    EXPECT_TRUE(r->isPlainGzip());
    EXPECT_TRUE(back == a + b);
    EXPECT_EQ(r->seek(0, 0), 0);
    char line[256];
    ASSERT_GT(r->read_until(line, 255, '\n'), 0);
    EXPECT_EQ(std::string(line), a.substr(0, a.find('\n') + 1));
    EXPECT_LT(r->seek(65536, 0), 0);
    EXPECT_STREQ(r->strerror(), "usage error");
    EXPECT_LT(r->tell(), 0);
    // A refused seek leaves the stream readable.
    size_t first = a.find('\n') + 1;
    ASSERT_GT(r->read_until(line, 255, '\n'), 0);
    EXPECT_EQ(std::string(line), a.substr(first, a.find('\n', first) + 1 - first));
    delete r;

    std::string whole = readFile(gz);
    writeFile(gz, whole.substr(0, whole.size() / 2));
    r = open_reader(gz);
    EXPECT_FALSE(read_all(r, back));
    EXPECT_STREQ(r->strerror(), "truncated file");
    delete r;
}

// Shard merging: ranges of one BGZF file appended to another, offsets carried
// over through the block map.
TEST(BGZFHandleTest, CopyAppendsRangesAndMapsOffsets) {
    TempDir t;
    std::vector<std::string> recs = make_records(1500, 9);
    std::vector<int64_t> offs;
    std::string sf = t.file("src.gz");
    {
        BGZFHandle* w = open_writer(sf);
        for (auto& r : recs) {
            offs.push_back(w->tell());
            w->write(r.data(), r.size());
        }
        offs.push_back(w->tell());
        ASSERT_EQ(w->close(), 0);
        delete w;
    }
    std::vector<size_t> starts = block_starts(readFile(sf));
    // A range inside one block, across a few blocks, starting on a block edge, and most of the file.
    std::vector<std::pair<int, int>> ranges = {{3, 5}, {10, 400}, {0, 90}, {1, 1400}};

    for (int async = 0; async < 2; ++async) {
        std::string df = t.file("dst.gz");
        testutil::Pool poolGuard(2);
        thread_coop& pool = poolGuard.pool;
        BGZFHandle* out = open_writer(df);
        if (async) {
            ASSERT_GT(out->set_async(&pool, nullptr, nullptr, nullptr), 0);
        }
        std::string expect = "HEADER\n";
        out->write(expect.data(), expect.size());
        BGZFHandle* in = open_reader(sf);
        std::vector<std::pair<int64_t, int>> placed;  // destination offset, record
        for (auto& rg : ranges) {
            BlockMap map;
            ASSERT_EQ(out->copy(in, offs[rg.first], offs[rg.second], map), 0);
            ASSERT_FALSE(map.empty());
            EXPECT_EQ(map.begin()->first, offs[rg.first]);
            for (int i = rg.first; i < rg.second; ++i) {
                placed.push_back({map.translate(offs[i]), i});
                expect += recs[i];
            }
        }
        delete in;
        ASSERT_EQ(out->close(), 0);
        delete out;
        pool.stop();
        EXPECT_EQ(sh("bgzip -t " + df), 0);
        BGZFHandle* r = open_reader(df);
        std::string back;
        ASSERT_TRUE(read_all(r, back));
        EXPECT_TRUE(back == expect) << "async " << async;
        std::vector<char> buf(70000);
        for (auto& p : placed) {
            const std::string& rec = recs[p.second];
            ASSERT_EQ(r->seek(p.first, 0), p.first) << p.second;
            ASSERT_EQ(r->read(buf.data(), rec.size()), (ssize_t)rec.size());
            ASSERT_EQ(std::string(buf.data(), rec.size()), rec) << p.second;
        }
        delete r;
    }

    // A damaged header among the whole blocks is a read failure.
    std::string file = readFile(sf);
    file[starts[3]] = 0;
    writeFile(t.file("bad.gz"), file);
    BGZFHandle* out = open_writer(t.file("dst2.gz"));
    BGZFHandle* in = open_reader(t.file("bad.gz"));
    BlockMap map;
    EXPECT_EQ(out->copy(in, offs[10], offs[1400], map), -2);
    EXPECT_STREQ(in->strerror(), "corrupted or invalid header");
    delete in;
    delete out;
}

TEST(BGZFHandleTest, AsyncOutputMatchesSyncOnAnyThreadCount) {
    TempDir t;
    std::string data = make_lines(3000000, 11);
    std::string sync = write_file(t.file("s.gz"), data);
    for (int threads : {0, 1, 2, 8}) {
        testutil::Pool poolGuard(threads);
        thread_coop& pool = poolGuard.pool;
        std::string f = t.file("a.gz");
        BGZFHandle* w = open_writer(f);
        int slots = w->set_async(threads ? &pool : nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(slots, threads ? threads : 1);
        ASSERT_TRUE(write_pieces(w, data));
        ASSERT_EQ(w->close(), 0);
        delete w;
        pool.stop();
        EXPECT_TRUE(readFile(f) == sync) << threads << " threads";
    }
}

// A writer on a pool thread: beside idle threads it goes on filling blocks
// rather than compressing them itself (more slots, never more than four per
// thread nor beyond a memory budget); beside busy ones it keeps its slots and
// compresses what nobody takes. Either way the bytes and the block addresses
// reported are those of the plain writer.
TEST(BGZFHandleTest, PoolWriterBesideIdleOrBusyThreads) {
    TempDir t;
    const std::string data = make_lines(4000000, 13);
    const std::string sync = write_file(t.file("s.gz"), data);
    std::vector<size_t> starts = block_starts(sync);
    constexpr int threads = 6;
    constexpr int64_t budgetBlocks = threads + 2;
    // The callbacks' one data pointer: the blocks reported, and the budget.
    struct Sink {
        std::vector<uint64_t> addr;
        int64_t budget = budgetBlocks * BGZFHandle::MAX_BLOCK;
    };
    auto cb = [](void* d, uint64_t, uint64_t c) { ((Sink*)d)->addr.push_back(c >> 16); };
    IOHandle::MemoryCallback mem = [](void* d, int64_t) -> int64_t { return ((Sink*)d)->budget; };
    for (int mode = 0; mode < 3; ++mode) {
        const bool busy = mode == 1, budget = mode == 2;
        size_t most = 0;
        // Whether a slot is added depends on how soon the threads take the
        // blocks: rounds until one was (a few more where none may be).
        for (int round = 0; round < 12 && (round < 3 || (mode == 0 && most <= (size_t)threads)); ++round) {
            testutil::Pool poolGuard(threads);
            thread_coop& pool = poolGuard.pool;
            std::mutex m;
            std::condition_variable cv;
            int holding = 0;
            bool release = false;
            std::vector<std::future<void>> held;
            if (busy) {
                for (int i = 0; i < threads - 1; ++i)
                    held.push_back(pool.enqueue(thread_coop::Task([&] {
                        std::unique_lock<std::mutex> lock(m);
                        ++holding;
                        cv.notify_all();
                        cv.wait(lock, [&] { return release; });
                    })));
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return holding == threads - 1; });
            }
            Sink sink;
            const std::string f = t.file("a.gz");
            size_t slots = 0;
            bool ok = false;
            pool.enqueue(thread_coop::Task([&] {
                     BGZFHandle* w = open_writer(f);
                     ok = w->set_async(&pool, cb, &sink, budget ? mem : nullptr) ==
                              (budget ? (int)budgetBlocks : threads) &&
                          write_pieces(w, data);
                     slots = w->slotsMade();
                     ok = w->close() == 0 && ok;
                     delete w;
                 })).get();
            {
                std::lock_guard<std::mutex> lock(m);
                release = true;
                cv.notify_all();
            }
            for (auto& h : held) h.get();
            ASSERT_TRUE(ok);
            EXPECT_TRUE(readFile(f) == sync) << mode << " " << round;
            // One report per block written, at the block's address; the last
            // one (the stream's end) is where the end-of-file block goes.
            ASSERT_EQ(sink.addr.size(), starts.size()) << mode;
            for (size_t i = 0; i + 1 < starts.size(); ++i) ASSERT_EQ(sink.addr[i], starts[i]) << i;
            EXPECT_LE(slots, (size_t)threads * 4);
            if (busy) EXPECT_EQ(slots, (size_t)threads);
            if (budget) EXPECT_EQ(slots, (size_t)budgetBlocks);
            most = std::max(most, slots);
        }
        if (mode == 0) EXPECT_GT(most, (size_t)threads);
    }
}

// The block addresses a writer reports, kept to compare with the file's.
struct AddrSink {
    std::vector<uint64_t> addr;
    static void add(void* d, uint64_t, uint64_t c) { ((AddrSink*)d)->addr.push_back(c >> 16); }
};

// One report per block at its address, and at every flush and the end
// where the next block goes: the blocks' addresses, each once in a row.
void expect_same_blocks(const AddrSink& sink, const std::string& file, const std::string& what) {
    std::vector<uint64_t> reported = sink.addr;
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    std::vector<size_t> starts = block_starts(file);
    ASSERT_EQ(reported.size(), starts.size()) << what;
    for (size_t i = 0; i < starts.size(); ++i) ASSERT_EQ(reported[i], starts[i]) << what << " block " << i;
}

// A writer off the pool (the merger's) whose threads are all taken for
// longer than the writing lasts: it compresses its blocks itself instead of
// waiting for them. The tasks queued for them run later, when the handle is
// gone, and leave the blocks alone.
TEST(BGZFHandleTest, WriterOffThePoolCompressesWhatBusyThreadsLeave) {
    TempDir t;
    const std::string data = make_lines(3000000, 17);
    // A flush half way waits for every block so far.
    auto writeAll = [&](BGZFHandle* w) {
        return write_pieces(w, data) && w->flush() == 0 && write_pieces(w, data.substr(0, 200000), 5);
    };
    std::unique_ptr<BGZFHandle> plain(open_writer(t.file("s.gz")));
    ASSERT_TRUE(plain && writeAll(plain.get()) && plain->close() == 0);
    const std::string sync = readFile(t.file("s.gz"));
    for (int threads : {1, 3}) {
        testutil::Pool poolGuard(threads);
        std::unique_ptr<HoldThreads> hold(new HoldThreads(poolGuard.pool, threads));
        const std::string f = t.file("a.gz");
        AddrSink sink;
        std::future<bool> writer = std::async(std::launch::async, [&] {
            std::unique_ptr<BGZFHandle> w(open_writer(f));
            bool ok = w->set_async(&poolGuard.pool, AddrSink::add, &sink, nullptr) == threads;
            ok = writeAll(w.get()) && ok;
            return w->close() == 0 && ok;
        });
        const bool finished = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        hold.reset();  // a writer that waits for the pool ends too: the test fails rather than hangs
        EXPECT_TRUE(finished) << threads << " threads: the writer waited for its held pool";
        ASSERT_TRUE(writer.get());
        EXPECT_TRUE(readFile(f) == sync) << threads << " threads";
        expect_same_blocks(sink, sync, std::to_string(threads) + " threads");
    }
}

// The writer and the pool's threads race for the same blocks, and tasks
// queued while the threads were held run against slots that hold later
// blocks by then: each block is compressed once, by one of them, and the
// file and its block addresses are the plain writer's.
TEST(BGZFHandleTest, WriterAndThreadsRaceForBlocksOfReusedSlots) {
    TempDir t;
    const std::string data = make_lines(2500000, 19);
    const size_t heldPart = data.size() / 3;
    // Flushes every few pieces make the writer wait on blocks just queued.
    auto writeAll = [&](BGZFHandle* w, unsigned seed, const std::function<void()>& between) {
        std::mt19937 rng(seed);
        size_t pos = 0, pieces = 0;
        bool heldDone = false;
        while (pos < data.size()) {
            if (!heldDone && pos >= heldPart) {
                between();
                heldDone = true;
            }
            size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 90000);
            if (w->write(data.data() + pos, n) != (ssize_t)n) return false;
            pos += n;
            if (++pieces % (1 + seed % 4) == 0 && w->flush() != 0) return false;
        }
        return true;
    };
    constexpr int threads = 3;
    testutil::Pool poolGuard(threads);
    for (unsigned round = 0; round < 20; ++round) {
        std::unique_ptr<BGZFHandle> plain(open_writer(t.file("s.gz")));
        ASSERT_TRUE(plain && writeAll(plain.get(), round, [] {}) && plain->close() == 0);
        const std::string sync = readFile(t.file("s.gz"));
        // Held for the first third (odd rounds): blocks pile up tasks that
        // run only once the slots hold later blocks.
        std::unique_ptr<HoldThreads> hold(round % 2 ? new HoldThreads(poolGuard.pool, threads) : nullptr);
        AddrSink sink;
        std::unique_ptr<BGZFHandle> w(open_writer(t.file("a.gz")));
        ASSERT_EQ(w->set_async(&poolGuard.pool, AddrSink::add, &sink, nullptr), threads);
        ASSERT_TRUE(writeAll(w.get(), round, [&] { hold.reset(); })) << round;
        ASSERT_EQ(w->close(), 0);
        w.reset();
        EXPECT_TRUE(readFile(t.file("a.gz")) == sync) << "round " << round;
        expect_same_blocks(sink, sync, "round " + std::to_string(round));
    }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A compressor takes 650 KiB: writers open side by side (the part files of
// a threaded run) share each thread's instead of holding one per pool slot.
TEST(BGZFHandleTest, OpenWritersShareEachThreadsCompressor) {
    TempDir t;
    const int threads = 4, writers = 12;
    const std::string data = make_lines(1 << 20, 5);
    testutil::Pool poolGuard(threads);
    // Large blocks may come from their own mappings.
    auto inUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = inUse();
    std::vector<std::unique_ptr<BGZFHandle>> open;
    for (int i = 0; i < writers; ++i) {
        open.emplace_back(open_writer(t.file("w" + std::to_string(i) + ".gz")));
        ASSERT_EQ(open.back()->set_async(&poolGuard.pool, nullptr, nullptr, nullptr), threads);
        ASSERT_TRUE(write_pieces(open.back().get(), data));
        ASSERT_EQ(open.back()->flush(), 0);
    }
    const size_t grown = inUse() - before;
    // Each writer's block buffers: its own two and two per slot.
    const size_t buffers = (size_t)writers * (2 + 2 * threads) * BGZFHandle::MAX_BLOCK;
    EXPECT_LT(grown, buffers + (size_t)(threads + 1) * (1 << 20) + (2 << 20)) << grown;
    for (int i = 0; i < writers; ++i) {
        ASSERT_EQ(open[i]->close(), 0);
        std::unique_ptr<BGZFHandle> r(open_reader(t.file("w" + std::to_string(i) + ".gz")));
        std::string back;
        ASSERT_TRUE(r && read_all(r.get(), back));
        EXPECT_TRUE(back == data) << i;
    }
}
#endif

// Writers borrow a compressor per block: threads that write one after another
// share one, threads that write at once never share one (a compressor used by
// two blocks at the same time garbles both).
TEST(BGZFHandleTest, WritersOnManyThreadsBorrowCompressors) {
    TempDir t;
    const std::string data = make_lines(600000, 9);
    const std::string expected = write_file(t.file("one.gz"), data, 5);
    auto writeOn = [&](int i) {
        const std::string path = t.file("t" + std::to_string(i) + ".gz");
        std::unique_ptr<BGZFHandle> w(open_writer(path, 5));
        bool ok = w && write_pieces(w.get(), data, 3) && w->close() == 0;
        return ok && readFile(path) == expected;
    };
    const size_t before = BGZFHandle::compressorsMade();
    for (int i = 0; i < 8; ++i) {
        bool ok = false;
        std::thread([&] { ok = writeOn(i); }).join();
        EXPECT_TRUE(ok) << i;
    }
    EXPECT_LE(BGZFHandle::compressorsMade() - before, 1u);

    const int threads = 8;
    std::vector<char> same(threads, 0);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back([&, i] { same[i] = writeOn(100 + i); });
    for (std::thread& th : running) th.join();
    for (int i = 0; i < threads; ++i) EXPECT_TRUE(same[i]) << i;
    EXPECT_LE(BGZFHandle::compressorsMade() - before, (size_t)threads);
}

TEST(BGZFHandleTest, SetAsyncSlotsAndRefusals) {
    TempDir t;
    testutil::Pool poolGuard(2);
    thread_coop& pool = poolGuard.pool;
    auto mem = [](void* d, int64_t) -> int64_t { return *(int64_t*)d; };
    struct Case {
        int64_t budget;
        int slots;
    } cases[] = {{0, 2}, {65536, 2}, {8 * 65536, 8}, {2048LL * 65536, 2048}, {2049LL * 65536, 2}};
    for (auto& c : cases) {
        BGZFHandle* w = open_writer(t.file("m.gz"));
        int64_t budget = c.budget;
        EXPECT_EQ(w->set_async(&pool, nullptr, &budget, mem), c.slots) << c.budget;
        // Restarting drops the earlier state.
        EXPECT_EQ(w->set_async(&pool, nullptr, nullptr, nullptr), 2);
        w->write("abc", 3);
        EXPECT_EQ(w->close(), 0);
        delete w;
    }
    BGZFHandle* r = open_reader(t.file("m.gz"));
    EXPECT_EQ(r->set_async(&pool, nullptr, nullptr, nullptr), 0);
    delete r;
    IOHandle* plain = IOHandle::open(t.file("p").c_str(), "w");
    EXPECT_EQ(plain->set_async(&pool, nullptr, nullptr, nullptr), 0);
    delete plain;
    pool.stop();
}

TEST(BGZFHandleTest, CreateDupAndMisuse) {
    TempDir t;
    std::string data = make_lines(200000);
    BGZFHandle* w = open_writer(t.file("a.gz"), 1);
    struct Case {
        const char* mode;
        int level;
    } cases[] = {{"w", 1}, {"w9", 9}, {"wu", 0}, {"wb", 1}};
    for (auto& c : cases) {
        IOHandle* h = w->create(t.file("c.gz").c_str(), c.mode);
        BGZFHandle* b = dynamic_cast<BGZFHandle*>(h);
        ASSERT_NE(b, nullptr) << c.mode;
        EXPECT_EQ(b->level(), c.level) << c.mode;
        EXPECT_TRUE(b->isWrite());
        b->write(data.data(), data.size());
        EXPECT_EQ(b->close(), 0);
        delete b;
        EXPECT_EQ(sh("bgzip -t " + t.file("c.gz")), 0) << c.mode;
    }
    char c;
    EXPECT_LT(w->read(&c, 1), 0);
    EXPECT_STREQ(w->strerror(), "usage error");
    delete w;

    IOHandle* r = open_reader(t.file("c.gz"));
    IOHandle* r2 = r->create(t.file("c.gz").c_str(), "r");
    ASSERT_NE(r2, nullptr);
    char buf[100], buf2[100];
    ASSERT_EQ(r->read(buf, 50), 50);
    IOHandle* d = r->dup();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->read(buf2, 100), 100);
    EXPECT_EQ(std::string(buf2, 100), data.substr(0, 100));
    ASSERT_EQ(r->read(buf, 50), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(50, 50));
    ASSERT_EQ(r2->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
    delete d;
    delete r2;
    delete r;

    BGZFHandle* w2 = open_writer(t.file("b.gz"));
    EXPECT_LT(w2->seek(65536, 0), 0);
    EXPECT_STREQ(w2->strerror(), "usage error");
    delete w2;
}

// Blocks that grow from a few bytes to full ones, read with and without a
// size hint (also a wrong one), from the start and again after a seek back.
TEST(BGZFHandleTest, BlocksOfEverySizeReadBackWhateverTheHint) {
    TempDir t;
    const std::vector<std::vector<size_t>> layouts = {
        {10, BGZFHandle::BLOCK_DATA},
        {BGZFHandle::BLOCK_DATA, 10, BGZFHandle::BLOCK_DATA},
        {300, 600, 1200, 5000, 40000},
        {1},
    };
    for (size_t k = 0; k < layouts.size(); ++k) {
        const std::string path = t.file("grow" + std::to_string(k) + ".gz");
        std::string data;
        BGZFHandle* w = open_writer(path);
        for (size_t n : layouts[k]) {
            const std::string piece = make_random(n, unsigned(n + k));
            ASSERT_EQ(w->write(piece.data(), piece.size()), ssize_t(piece.size()));
            ASSERT_EQ(w->flush(), 0);  // ends the block
            data += piece;
        }
        ASSERT_EQ(w->close(), 0);
        delete w;
        const int64_t size = int64_t(readFile(path).size());
        ASSERT_GE(block_starts(readFile(path)).size(), layouts[k].size() + 1) << k;
        for (int64_t hint : {int64_t(-1), int64_t(0), int64_t(50), size, size * 3}) {
            BGZFHandle* r = open_reader(path);
            r->expectSize(hint);
            std::string back;
            EXPECT_TRUE(read_all(r, back, 4093)) << k << " " << hint;
            EXPECT_TRUE(back == data) << k << " " << hint;
            ASSERT_EQ(r->seek(0, 0), 0);
            EXPECT_TRUE(read_all(r, back, 65536)) << k << " " << hint;
            EXPECT_TRUE(back == data) << k << " " << hint;
            delete r;
        }
    }
}
