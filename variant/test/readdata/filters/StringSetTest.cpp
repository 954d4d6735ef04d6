#include <gtest/gtest.h>

#include <memory>

#include <thread>

#include <atomic>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../TestUtil.h"
#include "base/Exception.h"
#include "readdata/filters/StringMdbSet.h"
#include "readdata/filters/StringSet.h"

namespace {

// Names as mdb_dump -n prints them (the keys, one per line, in store order).
std::set<std::string> dumpNames(const std::string& db) {
    std::string out = testutil::peer("mdb_dump -n -p " + testutil::shellQuote(db));
    std::set<std::string> names;
    bool inData = false;
    for (const std::string& l : testutil::lines(out)) {
        if (l == "HEADER=END") { inData = true; continue; }
        if (l == "DATA=END") break;
        if (!inData) continue;
        // Keys and values alternate; values are empty lines, shown as " ".
        if (l.size() > 1 && l[0] == ' ') names.insert(l.substr(1));
    }
    return names;
}

// Builds a .db from a text list with mdb_load -n -T (one key per line,
// values empty).
void mdbLoad(const std::string& list, const std::string& db) {
    std::string plain;
    for (const std::string& l : testutil::lines(testutil::readFile(list))) plain += l + "\n\n";
    testutil::writeFile(db + ".in", plain);
    testutil::peer("mdb_load -n -T -f " + testutil::shellQuote(db + ".in") + " " + testutil::shellQuote(db), true);
}

} // namespace

TEST(StringSet, HashOfNames) {
    struct Case { const char* s; uint64_t h; };
    const Case cases[] = {
        {"", 0}, {"a", 97}, {"abc", 1677554},
        // Bytes count unsigned; the product wraps at 64 bits.
        {"\xff", 255}, {"zzzzzzzzzzzz", 0},
    };
    uint64_t wrap = 0;
    for (int i = 0; i < 12; ++i) wrap = wrap * 131 + 'z';
    for (const Case& c : cases) {
        uint64_t want = std::string(c.s) == "zzzzzzzzzzzz" ? wrap : c.h;
        EXPECT_EQ(stringHash(c.s), want) << c.s;
    }
    // Names of every length around the eight-byte steps, with bytes over
    // 127, against the byte loop; the length-taking form gives the same.
    std::string name;
    for (int len = 0; len <= 40; ++len) {
        uint64_t h = 0;
        for (unsigned char c : name) h = h * 131 + c;
        EXPECT_EQ(stringHash(name.c_str()), h) << len;
        EXPECT_EQ(stringHash(name.data(), name.size()), h) << len;
        name += char(len % 3 ? 'A' + len : 200 + len);
    }
}

TEST(StringSet, TextListsAndDuplicates) {
    testutil::TempDir tmp;
    const std::string list = tmp / "names.txt";
    testutil::writeFile(list, "# comment\n  r1  \n\nr2\n");
    StringHashSet hs;
    ASSERT_TRUE(hs.load(list.c_str()));
    EXPECT_EQ(hs.size(), 3u);
    for (const char* n : {"r1", "", "r2"}) EXPECT_TRUE(hs.contains(n)) << n;
    EXPECT_FALSE(hs.contains("# comment"));
    EXPECT_FALSE(hs.contains("  r1  "));
    EXPECT_TRUE(hs.add("r1"));
    EXPECT_EQ(hs.size(), 3u);

    StringMdbSet ms((tmp / "s.db").c_str(), "w");
    ASSERT_TRUE(ms.load(list.c_str()));
    EXPECT_TRUE(ms.add("r1"));
    EXPECT_EQ(ms.size(), 2u);  // the store refuses the empty name
    EXPECT_TRUE(ms.contains("r1"));
    EXPECT_TRUE(ms.contains("r2"));
    EXPECT_FALSE(ms.contains(""));
    EXPECT_FALSE(ms.contains("r3"));

    // A line without its newline at the end of the file, tabs and CR trimmed.
    testutil::writeFile(list, "\tx1\r\nx2");
    StringHashSet h2;
    ASSERT_TRUE(h2.load(list.c_str()));
    EXPECT_EQ(h2.size(), 2u);
    EXPECT_TRUE(h2.contains("x1"));
    EXPECT_TRUE(h2.contains("x2"));
}

TEST(StringSet, HashSetSpansBlocks) {
    StringHashSet hs;
    // Names filling several blocks, and one longer than a block.
    std::vector<std::string> names;
    for (int i = 0; i < 40000; ++i) names.push_back(std::string(40, 'a' + i % 26) + std::to_string(i));
    const std::string huge(StringHashSet::kBlockSize + 10, 'h');
    for (const std::string& n : names) hs.add(n.c_str());
    hs.add(huge.c_str());
    hs.add("after");
    EXPECT_EQ(hs.size(), names.size() + 2);
    for (const std::string& n : names) ASSERT_TRUE(hs.contains(n.c_str())) << n;
    EXPECT_TRUE(hs.contains(huge.c_str()));
    EXPECT_TRUE(hs.contains("after"));
    EXPECT_FALSE(hs.contains(huge.substr(1).c_str()));
}

// Names of equal hash (h * 131 + byte makes them easy to build) stay apart,
// duplicates count once, and every growth of the table keeps what was added:
// checked against std::set after each step.
TEST(StringSet, HashSetAgreesWithAnOrderedSetThroughGrowth) {
    // (c1 + 1) * 131 + (c2 - 131) == c1 * 131 + c2.
    std::vector<std::pair<std::string, std::string>> twins;
    for (int c1 = 'A'; c1 < 'z'; ++c1)
        for (int c2 = 132; c2 < 256; c2 += 17) {
            std::string a = "r" + std::string(1, char(c1)) + std::string(1, char(c2));
            std::string b = "r" + std::string(1, char(c1 + 1)) + std::string(1, char(c2 - 131));
            ASSERT_EQ(stringHash(a.c_str()), stringHash(b.c_str()));
            twins.emplace_back(a, b);
        }
    StringHashSet hs;
    std::set<std::string> want;
    size_t next = 0;
#if defined(__SANITIZE_THREAD__)
    const int rounds = 4;  // growth to 2^16 names; the full size is the plain build's
#else
    const int rounds = 6;
#endif
    for (int round = 0; round < rounds; ++round) {
        const size_t upto = size_t(1) << (10 + 2 * round);
        for (; next < upto; ++next) {
            // Sequential read names, the shape of real lists.
            const std::string n = "SIM:9:FC:1:1101:" + std::to_string(next) + ":" + std::to_string(next % 977);
            hs.add(n.c_str());
            want.insert(n);
            if (next % 3 == 0) hs.add(n.c_str());  // a duplicate
        }
        for (size_t i = 0; i < twins.size(); ++i)
            if (i % 2 == size_t(round % 2)) {
                hs.add(twins[i].first.c_str());
                want.insert(twins[i].first);
            }
        ASSERT_EQ(hs.size(), want.size()) << "round " << round;
        for (const std::string& n : want) ASSERT_TRUE(hs.contains(n.c_str())) << n;
        for (const auto& t : twins) {
            EXPECT_EQ(hs.contains(t.first.c_str()), want.count(t.first) == 1) << round;
            EXPECT_EQ(hs.contains(t.second.c_str()), want.count(t.second) == 1) << round;
        }
        EXPECT_FALSE(hs.contains(("SIM:9:FC:1:1101:" + std::to_string(next) + ":0").c_str()));
    }
    EXPECT_FALSE(hs.contains(""));
    hs.add("");
    EXPECT_TRUE(hs.contains(""));
}

TEST(StringSet, LoadFailures) {
    testutil::TempDir tmp;
    StringHashSet hs;
    errno = 0;
    EXPECT_FALSE(hs.load((tmp / "missing.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);
    // A read that fails after opening must not pass for a short list.
    try {
        hs.load(tmp.path.c_str());
        ADD_FAILURE() << "reading a directory succeeded";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(tmp.path), std::string::npos) << e.what();
    }
}

TEST(StringSet, WritableMapGrowsAndReadsBackThroughPeer) {
    testutil::TempDir tmp;
    const std::string db = tmp / "dups.db";
    std::set<std::string> names;
    for (int i = 0; i < 3000; ++i) names.insert("SIM:1:" + std::to_string(i * 7919) + ":read/" + std::to_string(i));
    {
        StringMdbSet ms(db.c_str(), "w", 64 * 1024);
        for (const std::string& n : names) ms.add(n.c_str());
        EXPECT_GT(ms.mapSize(), (size_t)64 * 1024) << "the map never filled";
        EXPECT_EQ(ms.size(), names.size());
        for (const std::string& n : names) ASSERT_TRUE(ms.contains(n.c_str())) << n;
    }
    EXPECT_EQ(dumpNames(db), names);

    // Read-only lookups leave the file as it was.
    const std::string before = testutil::readFile(db);
    struct stat st0, st1;
    ASSERT_EQ(stat(db.c_str(), &st0), 0);
    {
        StringMdbSet ro(db.c_str(), "r");
        EXPECT_EQ(ro.size(), names.size());
        EXPECT_TRUE(ro.contains(names.begin()->c_str()));
        EXPECT_FALSE(ro.contains("nope"));
    }
    ASSERT_EQ(stat(db.c_str(), &st1), 0);
    EXPECT_EQ(st0.st_mtime, st1.st_mtime);
    EXPECT_TRUE(testutil::readFile(db) == before);

    // A set that the peer builds reads the same.
    const std::string list = tmp / "list.txt";
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    testutil::writeFile(list, text);
    const std::string peerDb = tmp / "peer.db";
    mdbLoad(list, peerDb);
    StringMdbSet pr(peerDb.c_str(), "r");
    EXPECT_EQ(pr.size(), names.size());
    for (const std::string& n : names) ASSERT_TRUE(pr.contains(n.c_str())) << n;
}

// Read-only lookups run on per-thread transactions: many threads at once,
// and a set opened after another (perhaps at its address) answers for itself.
TEST(StringSet, ReadOnlyLookupsAcrossThreadsAndReopenings) {
    testutil::TempDir tmp;
    std::vector<std::string> dbs;
    for (int k = 0; k < 2; ++k) {
        dbs.push_back(tmp / ("s" + std::to_string(k) + ".db"));
        StringMdbSet ms(dbs.back().c_str(), "w", 1 << 20);
        for (int i = 0; i < 2000; ++i) ms.add(("set" + std::to_string(k) + ":" + std::to_string(i)).c_str());
    }
    for (int round = 0; round < 4; ++round) {
        const int k = round % 2;
        auto set = std::make_unique<StringMdbSet>(dbs[(size_t)k].c_str(), "r");
        // An in-memory set of the same names, made anew each round (perhaps
        // where the last one was): its answers are remembered beside the
        // file's, and never the last round's.
        auto mem = std::make_unique<StringHashSet>();
        for (int i = 0; i < 2000; ++i) mem->add(("set" + std::to_string(k) + ":" + std::to_string(i)).c_str());
        // The in-memory set first and last: what it leaves remembered meets
        // the next round's set first.
        for (const StringSetBase* x : {(const StringSetBase*)mem.get(), (const StringSetBase*)set.get(),
                                       (const StringSetBase*)mem.get()}) {
            EXPECT_TRUE(x->contains(("set" + std::to_string(k) + ":7").c_str())) << round;
            EXPECT_FALSE(x->contains(("set" + std::to_string(1 - k) + ":7").c_str())) << round;
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < 2000; i += 3)
                    for (int j = 0; j < 2; ++j)
                        for (const StringSetBase* x : {(const StringSetBase*)set.get(), (const StringSetBase*)mem.get()})
                            if (x->contains(("set" + std::to_string(j) + ":" + std::to_string(i)).c_str()) != (j == k))
                                ++wrong;
            });
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// Lookups remember recent answers per thread: two sets open together answer
// the same names for themselves, names past what is remembered (by count and
// by length) still answer right when asked again.
TEST(StringSet, RememberedAnswersStayWithTheirSet) {
    testutil::TempDir tmp;
    const std::string a = tmp / "a.db", b = tmp / "b.db";
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) names.push_back("R:" + std::to_string(i));
    for (size_t len : {44, 45, 46, 47, 80}) names.push_back(std::string(len, 'n'));
    {
        StringMdbSet wa(a.c_str(), "w", 1 << 20), wb(b.c_str(), "w", 1 << 20);
        for (size_t i = 0; i < names.size(); ++i) (i % 2 ? wa : wb).add(names[i].c_str());
    }
    StringMdbSet ra(a.c_str(), "r"), rb(b.c_str(), "r");
    int wrong = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < names.size(); ++i)
            for (int twice = 0; twice < 2; ++twice) {
                wrong += ra.contains(names[i].c_str()) != (i % 2 == 1);
                wrong += rb.contains(names[i].c_str()) != (i % 2 == 0);
            }
    EXPECT_EQ(wrong, 0);
}

TEST(StringSet, MissingDatabase) {
    testutil::TempDir tmp;
    const std::string db = tmp / "missing.db";
    testing::internal::CaptureStderr();
    try {
        StringMdbSet ms(db.c_str(), "r");
        ADD_FAILURE() << "opened a missing set";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("mdb failed"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(db), std::string::npos) << e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                       "No such file or directory"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat(db.c_str(), &st), 0) << "a read-only open created the file";
}
