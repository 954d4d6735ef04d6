#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/Tabix.h"
#include "readdata/VCFCache.h"

namespace {

using testutil::run;
using testutil::writeFile;

// The record's line; the test VCF has no FORMAT or sample columns.
std::string tabixLineOf(const VCFCache::Event& e) {
    std::string s = e.chrom();
    const char* pos = e.line + strlen(e.line) + 1;
    for (const char* f : {pos, e.id(), e.ref(), e.alt(), e.qual(), e.filter(), e.info()})
        (s += '\t') += f;
    return s + "\n";
}

// A contig index as it stands, without taking a reference to it.
Tabix::Index* peek(GenomeIndex* g, const std::string& name) {
    return static_cast<Tabix::Index*>(g->GenomeIndex::getContigIndex(name.c_str()));
}

// 80 contigs of 3 Mb with 800 records each, indexed by tabix: its .tbi is
// well past the size from which lazy loading is used.
class TabixLazyTest : public testing::Test {
protected:
    static std::unique_ptr<testutil::TempDir> tmp;
    static std::string vcf;
    static std::vector<std::string> regions;  // chrom:beg-end, 1-based, walk order
    static std::string peer;                  // tabix's records for all regions

    static void SetUpTestSuite() {
        tmp.reset(new testutil::TempDir("tabixlazy."));
        vcf = tmp->file("big.vcf.gz");
        std::mt19937 rng(11);
        std::ostringstream v;
        v << "##fileformat=VCFv4.2\n";
        for (int c = 1; c <= 80; ++c) v << "##contig=<ID=c" << c << ",length=3000000>\n";
        v << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (int c = 1; c <= 80; ++c) {
            int pos = 1;
            for (int i = 0; i < 800; ++i) {
                pos += 1 + int(rng() % 7400);
                std::string ref = rng() % 10 ? "A" : "ACGTACGTACGTACGTACGT";
                v << 'c' << c << '\t' << pos << "\tr" << i << '\t' << ref << "\tG\t50\tPASS\tDP=" << i % 97 << '\n';
            }
        }
        writeFile(tmp->file("big.vcf"), v.str());
        int rc;
        run("cd " + tmp->path + " && bgzip -c big.vcf > big.vcf.gz && tabix -p vcf big.vcf.gz", &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_GT(IOHandle::file_size((vcf + ".tbi").c_str()), Tabix::LAZY_MIN_FILE);
        // Regions on every other contig, walked forward, some twice over a
        // contig change; a contig the file lacks in between.
        std::string args;
        for (int c = 1; c <= 80; c += 2) {
            int beg = 1 + int(rng() % 1000000);
            for (int k = 0; k < 4; ++k) {
                int end = beg + int(rng() % 20000);
                regions.push_back("c" + std::to_string(c) + ":" + std::to_string(beg) + "-" + std::to_string(end));
                beg = end + int(rng() % 500000);
            }
            if (c == 41) {
                regions.push_back("c2:1-3000000");
                regions.push_back("nosuch:1-100");
            }
        }
        for (const std::string& r : regions) args += " " + r;
        peer = run("tabix " + vcf + args + " 2>/dev/null", &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_GT(peer.size(), 10000u);
    }
    static void TearDownTestSuite() { tmp.reset(); }

    static std::string walk(VCFCache& cache) {
        std::string out;
        std::vector<const VCFCache::Event*> evs;
        for (const std::string& r : regions) {
            size_t c = r.find(':'), d = r.find('-');
            uint32_t beg = uint32_t(std::stoul(r.substr(c + 1, d - c - 1))) - 1;
            uint32_t end = uint32_t(std::stoul(r.substr(d + 1)));
            cache.setContig(r.substr(0, c).c_str());
            cache.advance(beg, end);
            evs.clear();
            cache.fetch(beg, end, evs);
            for (const VCFCache::Event* e : evs) out += tabixLineOf(*e);
        }
        return out;
    }
};

std::unique_ptr<testutil::TempDir> TabixLazyTest::tmp;
std::string TabixLazyTest::vcf;
std::vector<std::string> TabixLazyTest::regions;
std::string TabixLazyTest::peer;

// Whole, lazy and lazy coarse loads answer as tabix does; a lazy load keeps
// only counts and offsets until a contig is fetched, and frees it again when
// the last user lets go.
TEST_F(TabixLazyTest, AnswersLikeTabixAndKeepsOnlyContigsInUse) {
    struct Case { uint8_t lazy, coarse; };
    uint32_t wholeTotal = 0, wholeCount = 0;
    size_t wholeBins = 0;
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{1, 1}}) {
        GenomeIndex::Param p;
        p.lazyLoad = c.lazy;
        p.coarse = c.coarse;
        VCFCache cache(vcf.c_str(), p);
        auto* t = dynamic_cast<Tabix*>(cache.index());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->lazy(), bool(c.lazy));
        Tabix::Index* c7 = peek(t, "c7");
        EXPECT_EQ(c7->loaded(), !c.lazy);
        EXPECT_EQ(c7->bins.empty(), bool(c.lazy));
        if (!c.lazy) {
            wholeTotal = t->total();
            wholeCount = c7->count;
            wholeBins = c7->bins.size();
            EXPECT_GT(wholeCount, 0u);
        }
        // Counts stay while the data is freed.
        EXPECT_EQ(t->total(), wholeTotal);
        EXPECT_EQ(c7->count, wholeCount);
        {
            VCFCache clone(cache);
            EXPECT_EQ(walk(clone), peer) << int(c.lazy) << int(c.coarse);
            if (c.lazy) {
                // The clone still holds its last contig.
                EXPECT_EQ(peek(t, "c79")->refcnt, 1);
                EXPECT_TRUE(peek(t, "c79")->loaded());
                EXPECT_FALSE(peek(t, "c77")->loaded());
            }
        }
        EXPECT_EQ(walk(cache), peer);
        if (!c.lazy) continue;
        for (int k = 1; k <= 80; ++k) {
            Tabix::Index* ci = peek(t, "c" + std::to_string(k));
            EXPECT_EQ(ci->refcnt, k == 79 ? 1 : 0) << k;
            EXPECT_EQ(ci->loaded(), k == 79) << k;
            EXPECT_TRUE(k == 79 || (ci->bins.empty() && ci->linear.empty())) << k;
        }
        // Two users: the data stays until both let go.
        GenomeIndex::ContigIndex* a = t->getContigIndex("c7");
        GenomeIndex::ContigIndex* b = t->getContigIndex("c7");
        ASSERT_EQ(a, c7);
        EXPECT_EQ(b, a);
        EXPECT_EQ(c7->refcnt, 2);
        size_t bins = c7->bins.size();
        // Coarse: every bin spans less than 256 KiB of compressed file here,
        // so all climb to the root.
        EXPECT_EQ(bins, c.coarse ? 1u : wholeBins);
        t->releaseContigIndex(a);
        EXPECT_TRUE(c7->loaded());
        t->releaseContigIndex(b);
        EXPECT_FALSE(c7->loaded());
        EXPECT_EQ(c7->count, wholeCount);
        EXPECT_EQ(t->getContigIndex("nosuch"), nullptr);
    }
}

// Workers share one lazy index: each contig is read back while any of them
// holds it, and every worker still finds what tabix finds.
TEST_F(TabixLazyTest, WorkersShareTheLazyIndex) {
    GenomeIndex::Param p;
    p.lazyLoad = 1;
    VCFCache cache(vcf.c_str(), p);
    ASSERT_TRUE(static_cast<Tabix*>(cache.index())->lazy());
    std::vector<std::unique_ptr<VCFCache>> clones;
    for (int i = 0; i < 4; ++i) clones.emplace_back(new VCFCache(cache));
    std::vector<std::string> got(clones.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < clones.size(); ++i)
        workers.emplace_back([&clones, &got, i] { got[i] = walk(*clones[i]); });
    for (std::thread& w : workers) w.join();
    clones.clear();
    for (const std::string& out : got) EXPECT_EQ(out, peer);
    for (int k = 1; k <= 80; ++k) EXPECT_EQ(peek(cache.index(), "c" + std::to_string(k))->refcnt, 0) << k;
}

// An index file of 16 KiB or less is loaded whole even when lazy loading is
// asked for.
TEST_F(TabixLazyTest, SmallIndexIsLoadedWhole) {
    testutil::TempDir d("tabixsmall.");
    std::string small = d.file("s.vcf.gz");
    int rc;
    run("cd " + d.path + " && head -2000 " + tmp->file("big.vcf") + " | bgzip -c > s.vcf.gz && tabix -p vcf s.vcf.gz",
        &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_LE(IOHandle::file_size((small + ".tbi").c_str()), Tabix::LAZY_MIN_FILE);
    GenomeIndex::Param p;
    p.lazyLoad = 1;
    Tabix t(p);
    ASSERT_TRUE(t.load(small.c_str()));
    EXPECT_FALSE(t.lazy());
    EXPECT_TRUE(peek(&t, "c1")->loaded());
    EXPECT_FALSE(peek(&t, "c1")->bins.empty());
}

// A contig that cannot be read back names itself, the index file and the
// stream's complaint; the contig stays unloaded and unreferenced.
TEST_F(TabixLazyTest, FailedReloadIsReported) {
    testutil::TempDir d("tabixcut.");
    std::string data = d.file("cut.vcf.gz"), ip = data + ".tbi";
    int rc;
    run("cp " + vcf + " " + data + " && cp " + vcf + ".tbi " + ip, &rc);
    ASSERT_EQ(rc, 0);
    GenomeIndex::Param p;
    p.lazyLoad = 1;
    Tabix t(p);
    ASSERT_TRUE(t.load(data.c_str()));
    ASSERT_TRUE(t.lazy());
    uint32_t count = peek(&t, "c80")->count;
    ASSERT_EQ(truncate(ip.c_str(), Tabix::LAZY_MIN_FILE), 0);
    try {
        t.getContigIndex("c80");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        std::string want = "Failed to reload index for c80 from file " + ip + ", file truncated\n";
        EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
    Tabix::Index* c80 = peek(&t, "c80");
    EXPECT_EQ(c80->refcnt, 0);
    EXPECT_FALSE(c80->loaded());
    EXPECT_EQ(c80->count, count);
}

// Where a save fails decides its message; the text after the path is the
// stream's error. The index goes to a full device through a link named
// like the index.
TEST(TabixSaveTest, FailuresNameThePartThatFailed) {
    testutil::TempDir d("tabixsave.");
    // A contig index whose section is about `records` × 24 bytes (one leaf
    // bin each, no folding under noOptimize).
    auto fill = [](Tabix& t, const std::string& name, int records) {
        t.setContigs({{name.c_str(), 0, 400000000}});
        GenomeIndex::ContigIndex* ci = t.newContigIndex(name.c_str());
        ci->setStart(0);
        for (int i = 0; i < records; ++i) ci->add(uint32_t(i) * 40000, uint32_t(i) * 40000 + 1, off_t(i + 1) * 100);
        ci->done();
        t.addContigIndex(ci);
    };
    // Names that do not compress: the output handle holds 16 KiB before it
    // writes, so a failure shows where compressed data passes that.
    auto name = [](size_t n) {
        std::mt19937 rng(3);
        std::string s(n, 'x');
        for (char& ch : s) ch = "ACGTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[rng() % 46];
        return s;
    };
    GenomeIndex::Param p;
    p.noOptimize = 1;
    // The bytes a save writes for (name length, records), from a real save.
    auto written = [&](size_t nameLen, int records) {
        Tabix t(p);
        fill(t, name(nameLen), records);
        std::string data = d.file("probe.vcf");
        EXPECT_TRUE(t.save(data.c_str()));
        return run("bgzip -dc " + data + ".tbi | wc -c");
    };
    const size_t block = 0xff00;  // bytes per BGZF block
    size_t small = std::stoul(written(1, 3));
    struct Case { const char* what; size_t nameLen; int records; const char* message; };
    const Case cases[] = {
        {"header", 70000, 3, "Failed to save header to tabix file "},
        {"indices", 1, 5000, "Failed to save indices to tabix file "},
        // The trailer's 8 bytes are the first that do not fit in the block.
        {"trailer", 1 + block + 4 - small, 3, "Failed to save trailer to tabix file "},
        {"close", 1, 3, "Failed to write to file "},
    };
    for (const Case& c : cases) {
        Tabix t(p);
        fill(t, name(c.nameLen), c.records);
        std::string data = d.file(std::string(c.what) + ".vcf"), ip = data + ".tbi";
        ASSERT_EQ(symlink("/dev/full", ip.c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.save(data.c_str())) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string(c.message) + ip + ": "), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos) << c.what << ": " << err;
    }

    // A regular file cut short by a size limit is removed, not left to look
    // like an index (checked in a child: the limit is per process).
    std::string data = d.file("limited.vcf"), ip = data + ".tbi";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        Tabix t(p);
        fill(t, "c", 5000);
        FILE* devnull = freopen("/dev/null", "w", stderr);
        (void)devnull;
        _exit(t.save(data.c_str()) ? 1 : access(ip.c_str(), F_OK) == 0 ? 2 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
