// The recalibration model: platforms and read-group keys, the empirical
// quality, merging, and the per-read events counted into the cells.

#include "algo/qcal/AlignQualBase.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadsTestUtil.h"

#include "AllocCounter.h"

namespace {

using readstest::RecSpec;

// Each case starts with an empty map, so no answer can come from an earlier text. Case does not
// matter and a suffix is tolerated: "illumina-hiseq" and "ILLUMINA" both give 0.
TEST(AlignQualBaseTest, PlatformTexts) {
    struct Case {
        const char* text;
        int id;
        bool warns;
    } cases[] = {
        {"illumina-hiseq", 0, false}, {"ILLUMINA", 0, false}, {"PacBio", 2, false}, {"ls454", 5, false},
        {"IONTORRENT", 6, false},     {"dnbseq", 3, false},   {"SOLID", -1, true},  {"unknown", -1, true},
    };
    for (const Case& c : cases) {
        std::map<std::string, int> seen;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.id, recognisePlatform(c.text, &seen)) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warns) {
            EXPECT_EQ(std::string("Warning: Unsupported platform: ") + c.text +
                          ", no recalibration will be performed. \n",
                      err);
            // A refused text leaves no entry in the map, while an accepted one is stored under the
            // text as given.
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ("", err) << c.text;
            EXPECT_EQ(c.id, seen[c.text]);
        }
    }
    // The lookup knows SOLID as 1, yet recognition above turns the same platform into -1 with a
    // warning. Code that decides whether to recalibrate has to use recognition, not the bare
    // lookup.
    EXPECT_EQ(1, lookupPlatform("solid"));
    EXPECT_EQ(-1, lookupPlatform("nothing"));
    EXPECT_EQ(-1, recognisePlatform(nullptr, nullptr));
}

// Five registrations give four entries, because "a" and "b" share a platform unit and so pool
// their counts under PUFC1.1. Without a unit the key falls back to RG plus the name. The PacBio
// group is keyed by its bare name even though it has a unit, and gets no keyNames entry.
TEST(AlignQualBaseTest, ReadGroupKeys) {
    AlignQualBase m;
    m.getRGId("a", "FC1.1", "ILLUMINA");
    m.getRGId("b", "FC1.1", "ILLUMINA");
    m.getRGId("c", nullptr, "illumina");
    m.getRGId("p", "FC9", "PACBIO");
    testing::internal::CaptureStderr();
    m.getRGId("s", "FC2", "SOLID");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(4u, m.rgList.size());
    EXPECT_EQ("PUFC1.1", m.rgList[0].key);
    EXPECT_EQ("RGc", m.rgList[1].key);
    EXPECT_EQ("p", m.rgList[2].key);
    // An unsupported platform still takes a slot, marked by platform -1, so the ids of groups
    // registered later do not depend on whether it can be recalibrated.
    EXPECT_EQ("PUFC2", m.rgList[3].key);
    EXPECT_EQ(-1, m.rgList[3].platform);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), m.keyNames["PUFC1.1"]);
    EXPECT_EQ(0u, m.keyNames.count("p"));
    // The const reference selects the const overload, which can only look up: both names of a
    // shared key give 0, and the unknown "x" gives -1 instead of a new entry.
    const AlignQualBase& cm = m;
    EXPECT_EQ(0, cm.getRGId("a", "FC1.1", "ILLUMINA"));
    EXPECT_EQ(0, cm.getRGId("b", "FC1.1", "ILLUMINA"));
    EXPECT_EQ(1, cm.getRGId("c", nullptr, "illumina"));
    EXPECT_EQ(2, cm.getRGId("p", "FC9", "PACBIO"));
    EXPECT_EQ(-1, cm.getRGId("x", nullptr, "ILLUMINA"));
}

// The result lies between the reported quality and the observed rate. 100 errors in 1000 are Q10
// on their own, but a reported 30 holds the answer at 24; 10 errors in 100000 are Q40, and a
// reported 20 gives 28. Ten observations are too few to move a reported 40, and with none the
// reported value comes back.
TEST(AlignQualBaseTest, EmpiricalQuality) {
    struct Case {
        int64_t n;
        double errors, reported;
        double want;
    } cases[] = {
        {0, 0, 30, 30}, {1000, 100, 30, 24}, {100000, 10, 20, 28}, {10, 5, 40, 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, bayesianEmpiricalQuality(c.n, 93, c.reported, c.errors)) << c.n << " " << c.errors;
    // The cap applies after the search.
    EXPECT_EQ(20, bayesianEmpiricalQuality(0, 20, 30, 0));
    // Counts beyond 2^31 - 2 are scaled with their errors: the rate decides.
    const double big = bayesianEmpiricalQuality(40000000000LL, 93, 30, 40000000.0);
    // 40 million errors in 40 billion and 2 million in 2 billion are both a rate of 0.001, hence
    // Q30. The second count is below the limit and is used unscaled, so it serves as the yardstick
    // for the first.
    EXPECT_EQ(bayesianEmpiricalQuality(2000000000LL, 93, 30, 2000000.0), big);
    EXPECT_EQ(30, big);
}

TEST(AlignQualBaseTest, ShapeAndMerge) {
    AlignQualBase m;
    // 17 is the 16 two-base contexts plus one cell for no context, and 65 is the 64 three-base
    // ones plus one; both are repeated for the 94 qualities 0 to 93.
    EXPECT_EQ(94u * 17, m.shape.contextCellsM);
    EXPECT_EQ(94u * 65, m.shape.contextCellsID);
    // A block holds one read-group cell, then 94 quality cells, then the context cells, then the
    // cycle cells. 1002 is 2 * 500 + 1 cycles from -500 to 500, plus one column for no cycle.
    EXPECT_EQ(1u + 94 + 94 * 17 + 94 * 1002, m.shape.blockCells[0]);
    // Substitutions have a block of their own size; insertions and deletions share the other size,
    // hence the factor two.
    EXPECT_EQ(m.shape.blockCells[0] + 2 * m.shape.blockCells[1], m.tableCells);
    m.setMaxCycle(10);
    // A new maximum cycle resizes the cycle part: 22 is 2 * 10 + 2. Offsets taken from the shape
    // before such a change no longer fit.
    EXPECT_EQ(1u + 94 + 94 * 65 + 94 * 22, m.shape.blockCells[1]);
    EXPECT_EQ(-10, m.shape.cycleLow);

    m.getRGId("a", nullptr, "ILLUMINA");
    m.getRGId("b", nullptr, "ILLUMINA");
    AlignQualBase w;
    w.cloneSettings(m);
    EXPECT_EQ(10, w.args.maximumCycleValue);
    EXPECT_EQ(m.tableCells, w.tableCells);
    // Asking for a table creates it. Group 1 is left without one in the master, so the merge below
    // meets both cases: adding into an existing table and gaining a new one.
    m.table(0)[5] = {1.0, 2.0, 3, 4};
    w.table(0)[5] = {7.0, 8.0, 10, 20};
    w.table(1)[7] = {0.0, -1.0, 1, 1};
    m.mergeFrom(w);
    // Only the counts are summed, 3 + 10 and 4 + 20; the quality fields of the master stay as they
    // were.
    EXPECT_EQ(13, m.tables[0][5].observations);
    EXPECT_EQ(24, m.tables[0][5].errors);
    EXPECT_EQ(1.0, m.tables[0][5].estimatedQ);  // not merged
    ASSERT_TRUE(m.tables[1]);
    EXPECT_EQ(1, m.tables[1][7].observations);
    // A table the master gains from a counting copy is its own: not computed
    // everywhere, as the partial file carries it.
    for (uint32_t c : {0u, 7u, m.tableCells - 1}) EXPECT_EQ(-1.0, m.tables[1][c].empiricalQ) << c;
    EXPECT_EQ(0.0, m.tables[1][7].estimatedQ);
    // The merge empties the worker, so its counts cannot be added a second time by merging it
    // again.
    EXPECT_FALSE(w.tables[0]);
    EXPECT_FALSE(w.tables[1]);
}

// A worker's table costs memory only where its reads count: the cells of a
// 150-base read at one quality leave most of the table's pages untouched.
TEST(AlignQualBaseTest, CountingCopyTableIsResidentOnlyWhereCounted) {
    AlignQualBase m;
    m.getRGId("a", nullptr, "ILLUMINA");
    AlignQualBase w;
    w.cloneSettings(m);
    QCalDataUnit* t = w.table(0);
    // Touches 301 neighbouring cells in the quality 30 row. The 500 is the default maximum cycle,
    // which shifts cycle -150 to column 350 and keeps the index from going negative.
    for (int cyc = -150; cyc <= 150; ++cyc) t[w.cycleOffset(0) + 30 * w.cycleStride() + 500 + cyc].observations += 1;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t bytes = (size_t)w.tableCells * sizeof(QCalDataUnit);
    // mincore accepts only a page-aligned start address, so the alignment has to be established
    // before the call.
    ASSERT_EQ(0u, (uintptr_t)t % page);
    std::vector<unsigned char> vec((bytes + page - 1) / page);
    ASSERT_EQ(0, mincore(t, bytes, vec.data()));
    size_t resident = 0;
    // The lowest bit of each byte says whether that page is in memory; the other bits are not part
    // of the answer.
    for (unsigned char v : vec) resident += v & 1;
    EXPECT_GE(resident, 2u);
    EXPECT_LE(resident, 8u) << "of " << vec.size() << " pages";
    // Read only after the pages were counted, because touching cell 0 could itself bring in a
    // page. An unwritten cell of a counting copy reads 0, unlike the -1 that a master's table
    // carries.
    EXPECT_EQ(0.0, t[0].empiricalQ);
}

// ---------------------------------------------------------------------------
// Events of one read.

std::vector<std::pair<int, int>> ops(std::initializer_list<std::pair<int, int>> l) { return l; }

TEST(AlignQualBaseTest, EventPositions) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ops;
        bool reverse;
        int event;
        std::vector<int> at;
    } cases[] = {
        {"10M2I10M fwd", ops({{1, 10}, {2, 2}, {1, 10}}), false, 1, {9}},
        {"10M2I10M rev", ops({{1, 10}, {2, 2}, {1, 10}}), true, 1, {12}},
        {"10M3D10M fwd", ops({{1, 10}, {4, 3}, {1, 10}}), false, 2, {9}},
        {"10M3D10M rev", ops({{1, 10}, {4, 3}, {1, 10}}), true, 2, {10}},
        {"leading D", ops({{4, 2}, {1, 20}}), false, 2, {}},
        {"leading I fwd", ops({{2, 2}, {1, 18}}), false, 1, {}},
        {"trailing I rev", ops({{1, 18}, {2, 2}}), true, 1, {}},
    };
    const std::string ref(40, 'A');
    for (const Case& c : cases) {
        int len = 0;
        // A deletion uses no read bases, so it adds nothing to the read length.
        for (auto& o : c.ops)
            if (o.first != 4) len += o.second;
        const std::string bases(len, 'A');
        std::vector<int> f[3] = {std::vector<int>(len), std::vector<int>(len), std::vector<int>(len)};
        int* flags[3] = {f[0].data(), f[1].data(), f[2].data()};
        int n[3] = {0, 0, 0};
        // Flags and totals are indexed by event: 0 substitution, 1 insertion, 2 deletion.
        AlignQualBase::countEvents(c.ops.data(), c.ops.data() + c.ops.size(), bases.data(), len, ref.data(), 0,
                                   (int64_t)ref.size(), 0, c.reverse, flags, n);
        std::vector<int> got;
        for (int p = 0; p < len; ++p)
            if (f[c.event][p]) got.push_back(p);
        EXPECT_EQ(c.at, got) << c.what;
        // Read and reference are all A, so any substitution here would mean that the walk lost its
        // place.
        EXPECT_EQ(0, n[0]) << c.what;
    }
    // Substitutions: case ignored, N equals N, N differs from a base.
    const std::string ref2 = "ACGTNA";
    const std::string bases2 = "acgTNN";
    std::vector<int> f[3] = {std::vector<int>(6), std::vector<int>(6), std::vector<int>(6)};
    int* flags[3] = {f[0].data(), f[1].data(), f[2].data()};
    int n[3] = {0, 0, 0};
    auto o = ops({{1, 6}});
    AlignQualBase::countEvents(o.data(), o.data() + 1, bases2.data(), 6, ref2.data(), 0, 6, 0, false, flags, n);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 1}), f[0]);
}

TEST(AlignQualBaseTest, FractionalErrors) {
    // One mismatch beside an uncertain run of two: its error is spread over
    // the window from the base before the run to the base after it.
    const uint8_t unc[8] = {0, 0, 5, 3, 0, 0, 0, 0};
    // The window covers bases 1 to 4, so the single error becomes four shares of 0.25. The shares
    // add up to the error count, which keeps the totals unchanged by the spreading.
    const int flags[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    double out[8];
    AlignQualBase::fractionalErrors(unc, 8, flags, out);
    const double want[8] = {0, 0.25, 0.25, 0.25, 0.25, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(want[i], out[i]) << i;
    // A run reaching the read end ends its window at the last base.
    const uint8_t unc2[5] = {0, 0, 0, 9, 9};
    const int flags2[5] = {0, 0, 0, 0, 1};
    AlignQualBase::fractionalErrors(unc2, 5, flags2, out);
    const double want2[5] = {0, 0, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(want2[i], out[i]) << i;
}

// Runs single reads through collectReads and looks up the resulting cells. The contig is made up
// but fixed, and the read group maps to model entry 0.
class CountTest : public testing::Test {
protected:
    void SetUp() override {
        uint32_t x = 12345;
        for (int i = 0; i < 300; ++i) {
            // The seed is constant and unsigned overflow wraps by definition, so the reference is
            // the same on every run.
            x = x * 1103515245u + 12345u;
            ref += "ACGT"[(x >> 16) & 3];
        }
        m.setMaxCycle(100);
        m.getRGId("rg1", nullptr, "ILLUMINA");
        rg.id = "rg1";
        rg.index = 0;
        rgMap = {0};
    }
    std::unique_ptr<BAMRead> read(RecSpec s) {
        if (s.seq.empty()) {
            int ql = 0, rl = 0;
            for (uint32_t c : readstest::parseCigar(s.cigar)) {
                const int op = c & 0xf, n = c >> 4;
                if (op == 0 || op == 1 || op == 4) ql += n;
                if (op == 0 || op == 2) rl += n;
            }
            // Bases from the reference where aligned; soft clips and
            // insertions from the reference too (harmless).
            s.seq = ref.substr(s.pos, ql);
        }
        readstest::BamPtr b = readstest::makeRecord(s);
        return std::unique_ptr<BAMRead>(new BAMRead(b.get(), &rg, 0));
    }
    void count(Read* r, uint32_t contigLength = 0) {
        Read* reads[1] = {r};
        QCalStepInput in;
        // The region begins at the read, so known sites are given as offsets from its start.
        in.regionStart = r->pos;
        in.refOffset = r->pos;
        in.ref = ref.data();
        // A non-zero contigLength makes the contig end early, which lets a test place a read close
        // to its end.
        in.refEnd = contigLength ? contigLength : (uint32_t)ref.size();
        in.knownSites = &sites;
        in.reads = reads;
        in.nreads = 1;
        in.contigLength = contigLength ? contigLength : (uint32_t)ref.size();
        in.rgMap = &rgMap;
        m.collectReads(in);
    }
    const QCalDataUnit& rgCell(int e) { return m.tables[0][m.blockStart(e)]; }
    const QCalDataUnit& qualCell(int e, int q) { return m.tables[0][m.blockStart(e) + 1 + q]; }
    const QCalDataUnit& cycleCell(int e, int q, int cycle) {
        // Adding the maximum cycle turns a signed cycle into a column: with a maximum of 100,
        // cycle 1 is column 101 and cycle -100 is column 0.
        return m.tables[0][m.blockStart(e) + m.cycleOffset(e) + q * m.cycleStride() + cycle +
                           m.args.maximumCycleValue];
    }
    std::string ref;
    AlignQualBase m;
    ReadGroup rg;
    std::vector<int32_t> rgMap;
    std::vector<std::pair<int32_t, int32_t>> sites;
};

TEST_F(CountTest, CleanReadCountsEveryEventWithoutErrors) {
    auto r = read({"r", 0, 0, 50, "20M"});
    count(r.get());
    ASSERT_TRUE(m.tables[0]);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(20, rgCell(e).observations);
        EXPECT_EQ(0, rgCell(e).errors);
    }
    EXPECT_EQ(20, qualCell(0, 30).observations);
    // The cell number is 45 + 33: the indel quality is indexed with the text offset still on it,
    // while base quality 30 is indexed as it is.
    EXPECT_EQ(20, qualCell(1, 78).observations);  // no BI tag: quality 45
    EXPECT_EQ(20, qualCell(2, 78).observations);
    EXPECT_EQ(1, cycleCell(0, 30, 1).observations);
    EXPECT_EQ(1, cycleCell(0, 30, 20).observations);
    EXPECT_EQ(0, cycleCell(1, 78, 1).observations);  // indel cycles skip 4 bases at each end
    EXPECT_EQ(1, cycleCell(1, 78, 5).observations);
}

TEST_F(CountTest, SoftClipsAreDroppedBeforeCycles) {
    RecSpec s{"r", 0, 0, 50, "5S20M"};
    s.qual.assign(25, 30);
    // The first base after the clip gets its own quality, so that it can be recognised in cycle 1.
    // If clipped bases were numbered too, it would turn up in cycle 6.
    s.qual[5] = 40;
    auto r = read(s);
    count(r.get());
    EXPECT_EQ(20, rgCell(0).observations);
    EXPECT_EQ(1, cycleCell(0, 40, 1).observations);
    EXPECT_EQ(0, cycleCell(0, 30, 21).observations);
}

TEST_F(CountTest, SkippedBasesAddNothing) {
    RecSpec s{"r", 0, 0, 50, "20M"};
    s.qual.assign(20, 30);
    s.qual[3] = 5;   // below the minimum
    s.qual[4] = 6;   // counts
    s.seq = ref.substr(50, 20);
    s.seq[7] = 'N';
    // Sites are half-open, so this one covers a single base. With the low quality at 3 and the N
    // at 7, 20 - 3 leaves 17.
    sites = {{10, 11}};  // a known site at read offset 10
    auto r = read(s);
    count(r.get());
    EXPECT_EQ(17, rgCell(0).observations);
    EXPECT_EQ(17, rgCell(1).observations);
    EXPECT_EQ(1, qualCell(0, 6).observations);
    EXPECT_EQ(0, qualCell(0, 5).observations);
}

TEST_F(CountTest, MismatchCountsOneErrorOverItsWindow) {
    RecSpec s{"r", 0, 0, 50, "30M"};
    s.seq = ref.substr(50, 30);
    s.seq[15] = s.seq[15] == 'A' ? 'C' : 'A';
    auto r = read(s);
    count(r.get());
    EXPECT_EQ(30, rgCell(0).observations);
    // Errors are held in units of kErrorOne, so the shares spread over the window must add up to
    // exactly one unit.
    EXPECT_EQ(AlignQualBase::kErrorOne, rgCell(0).errors);
    EXPECT_EQ(0, rgCell(1).errors);
}

TEST_F(CountTest, ReadsThatCannotBeCounted) {
    // Events within 3 bases of the contig end: no BAQ window, not counted.
    RecSpec s{"r", 0, 0, 80, "18M"};
    s.seq = ref.substr(80, 18);
    s.seq[5] = s.seq[5] == 'A' ? 'C' : 'A';
    auto r = read(s);
    count(r.get(), 100);
    // Not even a table was allocated, so the read was dropped before any cell was touched.
    EXPECT_FALSE(m.tables[0]);
    // A one-base query with an event warns and adds nothing.
    RecSpec one{"r", 0, 0, 50, "1M"};
    one.seq = ref[50] == 'A' ? "C" : "A";
    auto r1 = read(one);
    testing::internal::CaptureStderr();
    count(r1.get());
    EXPECT_EQ("Warning: query length is 1. Skip this read\n", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(m.tables[0]);
    // Unsupported platform: registered, never counted.
    testing::internal::CaptureStderr();
    m.getRGId("s", nullptr, "SOLID");
    testing::internal::GetCapturedStderr();
    // Sends the same read group to model entry 1, the unsupported one, without changing the read.
    rgMap = {1};
    auto r2 = read({"r", 0, 0, 50, "20M"});
    count(r2.get());
    EXPECT_TRUE(m.tables.size() < 2 || !m.tables[1]);
}

// Quality cells run from 0 to 93, so 255 has no cell of its own and must not be used as an index.
// The indel events have their own qualities and count as usual.
TEST_F(CountTest, QualityAbove93CountsInReadGroupCellOnly) {
    RecSpec s{"r", 0, 0, 50, "20M"};
    s.qual.assign(20, 255);
    auto r = read(s);
    count(r.get());
    EXPECT_EQ(20, rgCell(0).observations);
    for (int q = 0; q < 94; ++q) EXPECT_EQ(0, qualCell(0, q).observations);
    EXPECT_EQ(20, qualCell(1, 78).observations);
}

TEST_F(CountTest, ReadLongerThanMaxCycleFails) {
    m.setMaxCycle(500);
    // The reference has to be long enough for 501 aligned bases from position 10, so that the
    // cycle limit is what stops the read.
    ref.resize(700, 'A');
    auto r = read({"r", 0, 0, 10, "501M"});
    try {
        count(r.get());
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string("Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max "
                              "argument to increase the maximum allowed value, which will increase the memory "
                              "consumption"),
                  e.what());
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST_F(CountTest, NoAllocationPerReadOnceWarm) {
    std::vector<std::unique_ptr<BAMRead>> reads;
    for (int i = 0; i < 6; ++i) {
        // The batch mixes both strands with insertions and deletions, so the warm-up pass reaches
        // the buffers of each event before allocations are counted.
        RecSpec s{"r", i % 2 ? 0x10 : 0, 0, 40 + 10 * i, i % 3 ? "30M2I30M" : "25M3D35M"};
        auto r = read(s);
        reads.push_back(std::move(r));
    }
    std::vector<Read*> ptrs;
    for (auto& r : reads) ptrs.push_back(r.get());
    QCalStepInput in;
    in.regionStart = 40;
    in.refOffset = 40;
    in.ref = ref.data();
    in.refEnd = (uint32_t)ref.size();
    in.knownSites = &sites;
    in.reads = ptrs.data();
    in.nreads = ptrs.size();
    in.contigLength = (uint32_t)ref.size();
    in.rgMap = &rgMap;
    m.collectReads(in);  // warms the buffers and allocates the table
    const long before = testutil::allocationCount();
    for (int pass = 0; pass < 3; ++pass) m.collectReads(in);
    EXPECT_EQ(before, testutil::allocationCount());
    // A base that counts for substitutions counts for deletions as well, so both totals stay equal
    // after the four passes.
    EXPECT_EQ(rgCell(2).observations, rgCell(0).observations);
    EXPECT_GT(rgCell(1).errors, 0);
}
#endif

} // namespace
