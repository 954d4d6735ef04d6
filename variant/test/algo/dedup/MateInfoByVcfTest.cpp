// Mate information from score-info records: lookups by position, name and
// pair end, duplicate keys, chunking, CIGAR decoding, malformed records, and
// damaged input fuzzed (run under AddressSanitizer in asan_algo_tests).

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "base/Exception.h"
#include "readdata/ReadsTestUtil.h"

using readstest::RecSpec;
using readstest::makeRead;

namespace {

// Events from record lines; they live as long as the object.
struct Events {
    std::vector<std::unique_ptr<VCFCache::Event>> owned;
    std::vector<const VCFCache::Event*> list;
    void add(const std::string& line) {
        owned.emplace_back(new VCFCache::Event);
        ASSERT_GE(owned.back()->parse(line.data(), line.size()), 0) << line;
        list.push_back(owned.back().get());
    }
};

std::string record(int pos, const std::string& info) {
    return "chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info;
}

std::unique_ptr<BAMRead> asker(const std::string& name, int flag, int pos) {
    RecSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    return makeRead(s);
}

const char kFormatError[] = "score info fie is in incorrect format or corrupted";

} // namespace

TEST(MateInfoByVcf, LooksUpTheMateByPositionNameAndOtherEnd) {
    Events ev;
    // read2 (flag 163) of pair "p" wrote its record under read1's position 9999.
    ev.add(record(10000, "10500;600;163;7;10S140M;p"));
    ev.add(record(10000, "-2;30;99;8;;a;b;c"));  // read1 of "a;b;c": empty CIGAR, name with ';'
    ev.add(record(10000, "5;1;147;9;3M1Q2D;q"));  // unknown operation letter
    MateInfoByVcf m;
    m.load(ev.list, nullptr);
    EXPECT_EQ(3u, m.size());

    auto r1 = asker("p", 0x1 | 0x40 | 0x20, 9999);
    MateInfo* mi = m.lookup(r1.get());
    ASSERT_NE(nullptr, mi);
    EXPECT_EQ(10500, mi->pos5);
    EXPECT_EQ(600, mi->score);
    EXPECT_EQ(163, mi->flag);
    EXPECT_EQ(7, mi->serial);
    EXPECT_EQ(0, mi->mateEnd);
    EXPECT_EQ((std::vector<uint32_t>{10u << 4 | 4, 140u << 4 | 0}), mi->cigar);
    mi->mateEnd = 10650;  // the caller may note the end
    EXPECT_EQ(10650, m.lookup(r1.get())->mateEnd);

    struct Case {
        const char* name;
        int flag;
        int pos;
        bool found;
    } cases[] = {
        {"p", 0x1 | 0x80, 9999, false},  // read2 never finds a record of a read2
        {"p", 0x1 | 0x40, 9998, false},  // other position
        {"P", 0x1 | 0x40, 9999, false},  // other name
        {"a;b;c", 0x1 | 0x80, 9999, true},  // found by its whole name
        {"a;b", 0x1 | 0x80, 9999, false},
        {"q", 0x1 | 0x80, 9999, false},  // q's record is a read2's
        {"q", 0x1 | 0x40, 9999, true},
    };
    for (const Case& c : cases) {
        auto r = asker(c.name, c.flag, c.pos);
        EXPECT_EQ(c.found, m.lookup(r.get()) != nullptr) << c.name << " " << c.flag << " " << c.pos;
    }
    auto r = asker("a;b;c", 0x81, 9999);
    EXPECT_TRUE(m.lookup(r.get())->cigar.empty());
    auto q = asker("q", 0x41, 9999);
    EXPECT_EQ((std::vector<uint32_t>{3u << 4 | 0, 0xffffffffu, 2u << 4 | 2}), m.lookup(q.get())->cigar);
}

TEST(MateInfoByVcf, EmptyLoadsDuplicatesAndChunks) {
    testutil::Pool pool(4);
    MateInfoByVcf m;
    Events none;
    m.load(none.list, &pool.pool);
    EXPECT_EQ(0u, m.size());
    EXPECT_EQ(1u, m.chunks());
    auto r = asker("x", 0x41, 0);
    EXPECT_EQ(nullptr, m.lookup(r.get()));

    // The first of two records with one key stays; a load replaces the last.
    Events dup;
    dup.add(record(101, "1;2;131;3;5M;x"));
    dup.add(record(101, "9;9;131;9;5M;x"));
    m.load(dup.list, nullptr);
    EXPECT_EQ(1u, m.size());
    auto x = asker("x", 0x41, 100);
    ASSERT_NE(nullptr, m.lookup(x.get()));
    EXPECT_EQ(1, m.lookup(x.get())->pos5);

    for (thread_coop* p : {(thread_coop*)nullptr, &pool.pool}) {
        Events many;
        for (int i = 0; i < 40001; ++i) many.add(record(1000 + i, std::to_string(i) + ";0;131;1;1M;n" + std::to_string(i)));
        m.load(many.list, p);
        EXPECT_EQ(3u, m.chunks());
        EXPECT_EQ(40001u, m.size());
        auto last = asker("n40000", 0x41, 999 + 40000);
        ASSERT_NE(nullptr, m.lookup(last.get()));
        EXPECT_EQ(40000, m.lookup(last.get())->pos5);
    }
}

TEST(MateInfoByVcf, MalformedRecordsFailTheLoad) {
    const std::string longName(255, 'n');
    const char* bad[] = {
        "1;2;3;",          // three numbers
        "1;2;3;4",         // no CIGAR end
        "1;2;3;4;5M",      // no name field
        "1;x;3;4;5M;n",    // not a number
        "1.5;2;3;4;5M;n",  // not a whole number
        "1;;3;4;5M;n",     // empty number
        "-;2;3;4;5M;n",
        "2147483648;2;3;4;5M;n",  // beyond 32 bits
        "1;2;3;4;5;n",            // length without operation
        "1;2;3;4;268435456M;n",   // too long for BAM
        "",
    };
    MateInfoByVcf m;
    for (const char* info : bad) {
        Events ev;
        ev.add(record(10, "1;2;3;4;5M;good"));
        ev.add(record(11, info));
        try {
            m.load(ev.list, nullptr);
            ADD_FAILURE() << "accepted: " << info;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(kFormatError)) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find("chr1:11")) << e.what();
        }
        EXPECT_EQ(0u, m.size());
    }
    // Names up to the BAM limit load; one byte more is damage.
    Events ok;
    ok.add(record(10, "1;2;3;4;5M;" + longName.substr(1)));
    m.load(ok.list, nullptr);
    EXPECT_EQ(1u, m.size());
    Events tooLong;
    tooLong.add(record(10, "1;2;3;4;5M;" + longName));
    EXPECT_THROW(m.load(tooLong.list, nullptr), RuntimeError);
    // A name past 1 MiB is refused rather than copied over a block's end.
    Events huge;
    huge.add(record(10, "1;2;3;4;5M;" + std::string((1 << 20) + 10, 'h')));
    EXPECT_THROW(m.load(huge.list, nullptr), RuntimeError);
}

// Random damage to valid records: every load either succeeds or throws the
// format error; nothing reads out of bounds (AddressSanitizer).
TEST(MateInfoByVcf, FuzzedRecords) {
    std::mt19937 rng(40);
    const std::string alphabet = "0123456789;-MIDNSHP=XBQ \t*abc";
    const std::string seeds[] = {"1500361;5721;163;54;150M;SIM:1:2", "-2;0;99;1;5S10M2I3D;r;x", "1;2;3;4;;n"};
    MateInfoByVcf m;
    testutil::Pool pool(2);
    for (int iter = 0; iter < 3000; ++iter) {
        Events ev;
        int n = 1 + (int)(rng() % 5);
        for (int k = 0; k < n; ++k) {
            std::string s = seeds[rng() % 3];
            int edits = (int)(rng() % 4);
            for (int e = 0; e < edits && !s.empty(); ++e) {
                size_t at = rng() % s.size();
                switch (rng() % 3) {
                case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.erase(at, 1 + rng() % 3); break;
                default: s.insert(at, 1 + rng() % 4, alphabet[rng() % alphabet.size()]);
                }
            }
            if (rng() % 50 == 0) s += std::string(300, 'z');
            std::string line = record(1 + (int)(rng() % 100), s);
            auto e = std::unique_ptr<VCFCache::Event>(new VCFCache::Event);
            if (e->parse(line.data(), line.size()) < 0) continue;
            ev.owned.push_back(std::move(e));
            ev.list.push_back(ev.owned.back().get());
        }
        try {
            m.load(ev.list, iter % 2 ? &pool.pool : nullptr);
            for (const auto& e : ev.owned) {
                auto r = asker("SIM:1:2", 0x41, e->pos);
                m.lookup(r.get());
            }
        } catch (const RuntimeError& e) {
            ASSERT_NE(std::string::npos, std::string(e.what()).find(kFormatError)) << e.what();
        }
    }
}
