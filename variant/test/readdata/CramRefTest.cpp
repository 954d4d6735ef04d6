#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/CramRef.h"
#include "readdata/FAHandle.h"

using testutil::TempDir;

namespace {

// Contig A of 100,000 bases and B of 5,000, with known, varied bases.
struct SmallRef {
    TempDir dir{"qcramref"};
    std::string a, b, path;
    SmallRef() {
        std::mt19937 rng(7);
        for (int i = 0; i < 100000; ++i) a += "ACGT"[rng() & 3];
        for (int i = 0; i < 5000; ++i) b += "ACGT"[rng() & 3];
        path = dir / "ref.fa";
        std::string fa = ">A\n";
        for (size_t i = 0; i < a.size(); i += 60) fa += a.substr(i, 60) + "\n";
        fa += ">B\n";
        for (size_t i = 0; i < b.size(); i += 60) fa += b.substr(i, 60) + "\n";
        testutil::writeFile(path, fa);
        int st = 0;
        testutil::run("samtools faidx '" + path + "' 2>&1", &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
    }
};

// Settings changed for one test and put back.
struct SettingsGuard {
    CramRef::Settings saved = CramRef::settings();
    ~SettingsGuard() { CramRef::settings() = saved; }
};

}  // namespace

TEST(CramRefTest, RangeCacheCases) {
    SmallRef ref;
    SettingsGuard guard;
    CramRef::settings() = CramRef::Settings();
    FAHandle fa(ref.path.c_str());
    CramRef* c = CramRef::forReference(&fa);
    EXPECT_EQ(CramRef::forReference(&fa), c);

    // A miss fetches at least 16384 bases; a request inside it is a hit.
    char* p1 = c->get("A", 1000, 1100, 0, nullptr);
    ASSERT_TRUE(p1);
    EXPECT_EQ(std::string(p1, 100), ref.a.substr(1000, 100));
    CramRef::Counters k = c->counters();
    EXPECT_EQ(k.reads, 1);
    EXPECT_EQ(k.readLength, 16384);
    char* p2 = c->get("A", 2000, 2500, 0, nullptr);
    EXPECT_EQ(p2, p1 + 1000);
    EXPECT_EQ(c->counters().gets, 2);
    EXPECT_EQ(c->counters().reads, 1);
    // Two references to one range: it stays until both are released and a
    // later miss purges it.
    c->release(p1);
    EXPECT_EQ(c->rangeCount(), 1u);
    // A request that starts inside the range and ends beyond it copies the
    // cached part and fetches only the rest; the new range starts there.
    char* p3 = c->get("A", 17000, 40000, 0, nullptr);
    ASSERT_TRUE(p3);
    EXPECT_EQ(std::string(p3, 23000), ref.a.substr(17000, 23000));
    EXPECT_EQ(c->counters().readLength, 16384 + 40000 - (1000 + 16384));
    c->release(p2);
    c->release(p3);
    EXPECT_EQ(c->rangeCount(), 2u);
    // With the defaults a miss first purges every unreferenced range.
    char* p4 = c->get("A", 60000, 60010, 0, nullptr);
    EXPECT_EQ(c->rangeCount(), 1u);
    EXPECT_EQ(c->counters().purges, 2);
    c->release(p4);
    // The last 100 bases of a contig: only those are fetched.
    const int64_t before = c->counters().readLength;
    char* tail = c->get("A", 99900, 100000, 0, nullptr);
    EXPECT_EQ(std::string(tail, 100), ref.a.substr(99900));
    EXPECT_EQ(c->counters().readLength - before, 100);
    c->release(tail);
    // A range covering a whole contig goes as soon as its last pointer does.
    const size_t n = c->rangeCount();
    char* whole = c->get("B", 0, 5000, 0, nullptr);
    EXPECT_EQ(std::string(whole, 5000), ref.b);
    EXPECT_LE(c->rangeCount(), n + 1);
    const size_t with = c->rangeCount();
    c->release(whole);
    EXPECT_EQ(c->rangeCount(), with - 1);
    // Releasing null or a pointer never handed out changes nothing.
    const CramRef::Counters k2 = c->counters();
    free_ref(c, nullptr);
    char x = 0;
    free_ref(c, &x);
    EXPECT_EQ(c->counters().purges, k2.purges);
    // Unknown contig.
    try {
        c->get("chrZ", 0, 10, 0, nullptr);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CramRef: Unknow reference chrZ"), std::string::npos);
    }
    // get_ref takes 1-based inclusive coordinates.
    char* g = get_ref(c, "B", 11, 20, 0, nullptr);
    EXPECT_EQ(std::string(g, 10), ref.b.substr(10, 10));
    free_ref(c, g);
    CramRef::drop(&fa);
}

TEST(CramRefTest, WholeContigs) {
    SmallRef ref;
    SettingsGuard guard;
    FAHandle fa(ref.path.c_str());
    CramRef* c = CramRef::forReference(&fa);
    int loaded = 0;
    char* p = c->get("A", 500, 600, 1, &loaded);
    ASSERT_TRUE(p);
    EXPECT_GE(loaded, 600);
    EXPECT_EQ(std::string(p, 100), ref.a.substr(500, 100));
    // From now on every request to it is served whole; copies reach the
    // same buffers.
    char* r = c->get("A", 7, 9, 0, &loaded);
    EXPECT_EQ(r, p - 493);
    std::unique_ptr<CramRef> copy(c->dup());
    char* q = copy->get("B", 10, 20, 1, &loaded);
    EXPECT_EQ(std::string(q, 10), ref.b.substr(10, 10));
    EXPECT_EQ(loaded, 5000);
    // A whole-contig request past the contig end is an error, not a wait.
    EXPECT_THROW(c->get("B", 0, 5001, 1, nullptr), RuntimeError);
    copy.reset();
    CramRef::drop(&fa);
}

// A contig that cannot be read fails every waiter instead of ending the
// process or leaving them asleep.
TEST(CramRefTest, FailedWholeContigLoadReachesTheCaller) {
    SmallRef ref;
    SettingsGuard guard;
    // The index claims more bases than the file holds.
    std::string fai = testutil::readFile(ref.path + ".fai");
    fai.replace(fai.find("5000"), 4, "9000");
    testutil::writeFile(ref.path + ".fai", fai);
    FAHandle fa(ref.path.c_str());
    CramRef* c = CramRef::forReference(&fa);
    testing::internal::CaptureStderr();
    EXPECT_THROW(c->get("B", 0, 8000, 1, nullptr), RuntimeError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to fetch reference B:1-9000"), std::string::npos) << err;
    CramRef::drop(&fa);
}

// 16 threads, each with its own copy of one cache, read random ranges and
// whole contigs; run under ThreadSanitizer by the sanitizer builds.
TEST(CramRefTest, SixteenThreadsShareOneCache) {
    SmallRef ref;
    for (int preload : {0, 1}) {
        SCOPED_TRACE(preload);
        SettingsGuard guard;
        CramRef::settings().preload = preload;
        FAHandle fa(ref.path.c_str());
        CramRef* c = CramRef::forReference(&fa);
        testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        std::vector<int> bad(16, 0);
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                std::unique_ptr<CramRef> mine(c->dup());
                std::mt19937 rng(t);
                for (int i = 0; i < 200; ++i) {
                    const bool onA = rng() & 1;
                    const std::string& s = onA ? ref.a : ref.b;
                    const int begin = (int)(rng() % (s.size() - 1));
                    const int end = std::min<int>((int)s.size(), begin + 1 + (int)(rng() % 3000));
                    char* p = mine->get(onA ? "A" : "B", begin, end, (i % 50) == 49 && t == 0, nullptr);
                    if (!p || memcmp(p, s.data() + begin, (size_t)(end - begin)) != 0) ++bad[(size_t)t];
                    mine->release(p);
                }
            });
        for (std::thread& th : threads) th.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("refcnt"), std::string::npos) << err;
        for (int t = 0; t < 16; ++t) EXPECT_EQ(bad[(size_t)t], 0) << "thread " << t;
        CramRef::drop(&fa);
    }
}
