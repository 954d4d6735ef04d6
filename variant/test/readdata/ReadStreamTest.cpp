// Read streams: the k-way merge, read-ahead buffers, the ordered block
// copy, and the merge of sorted chunk files against samtools merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BamTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/AsyncReadStream.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamWriter.h"
#include "readdata/BlockStream.h"
#include "readdata/ChunkFiles.h"
#include "readdata/Read.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadStream.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

// The record count 79739 expected further down belongs to this file, so another file here needs
// new numbers there.
const std::string kStreamD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// Placed records at the given positions, named by their index.
bam1_t* record(int tid, int pos, const std::string& name, int dataPad = 0) {
    // The caller owns the returned record and frees it with bam1_destroy, directly or by handing
    // it to a VectorStream.
    bam1_t* b = bam1_init();
    // dataPad lengthens the sequence, and with it the qualities and the CIGAR, to give records of
    // different sizes.
    std::string seq(10 + dataPad, 'A');
    std::vector<uint8_t> qual(seq.size(), 30);
    // A BAM CIGAR word holds the length above four bits of operation, and operation 0 is M: 10
    // bases give 160, or 10M.
    uint32_t cigar = (uint32_t)seq.size() << 4;
    bam1_build(b, name.c_str(), (int)name.size(), 0, tid, pos, pos + (int)seq.size(), 60, 1, &cigar, -1, -1, 0,
               (int)seq.size(), seq.c_str(), qual.data(), 0, nullptr);
    return b;
}

// A stream over records held in memory (copied out on each call).
class VectorStream : public ReadStream {
public:
    // Takes over the records: the vector is moved in and the destructor destroys what it points
    // to, so callers must not free them.
    VectorStream(std::vector<bam1_t*> recs, int source) : recs_(std::move(recs)), source_(source) {}
    ~VectorStream() override {
        for (bam1_t* b : recs_) bam1_destroy(b);
    }
    void close() override { closed = true; }
    // At the end b is left untouched, so a caller that started with null and got no record still
    // has null.
    int next(bam1_t*& b) override {
        if (i_ >= recs_.size()) return 0;
        // Callers start with a null pointer, and bam1_copy needs a record to copy into.
        ensure(b);
        bam1_copy(b, recs_[i_++]);
        return 1;
    }
    // The source is set before the read, so it is filled in on the call that finds the end as
    // well.
    int next(bam1_t*& b, int& source) override {
        source = source_;
        return next(b);
    }
    // Only records that close was called; next does not look at it and would go on delivering.
    bool closed = false;

private:
    std::vector<bam1_t*> recs_;
    size_t i_ = 0;
    int source_;
};

// Reads a stream to its end and keeps contig and position of each record, plus its source if
// asked. One record is reused for the whole run, so nothing may hold on to b between calls.
std::vector<std::pair<int, int>> drain(ReadStream& s, std::vector<int>* sources = nullptr) {
    std::vector<std::pair<int, int>> out;
    bam1_t* b = nullptr;
    // No stream here has source -9, so a source that was never set shows up in the results.
    int src = -9;
    while (s.next(b, src)) {
        out.emplace_back(b->core.tid, b->core.pos);
        if (sources) sources->push_back(src);
    }
    // Still null when the stream was empty from the start.
    if (b) bam1_destroy(b);
    return out;
}


}  // namespace

TEST(AggregateReadStream, EmptyInputsAndOrder) {
    {
        // With no inputs at all the merge reports source -2 and the end, and does not allocate a
        // record.
        AggregateReadStream<BamCoordLess> none(nullptr, {}, 0);
        bam1_t* b = nullptr;
        EXPECT_EQ(none.nextSource(), -2);
        EXPECT_EQ(none.next(b), 0);
        EXPECT_EQ(b, nullptr);
    }
    // Interleaved inputs, an empty one, unplaced records last.
    std::vector<ReadStream*> in{
        new VectorStream({record(0, 5, "a"), record(1, 3, "b"), record(-1, -1, "u1")}, 7),
        new VectorStream({}, 8),
        new VectorStream({record(0, 1, "c"), record(0, 9, "d"), record(1, 2, "e"), record(-1, -1, "u2")}, 9),
    };
    AggregateReadStream<BamCoordLess> agg(nullptr, in, 0);
    // nextSource looks ahead without consuming: the smallest head is (0, 1) from input 9, and
    // drain still gets that record first.
    EXPECT_EQ(agg.nextSource(), 9);
    std::vector<int> sources;
    auto got = drain(agg, &sources);
    // An unplaced record has contig -1 yet must come last, which a plain signed comparison would
    // turn round.
    std::vector<std::pair<int, int>> want{{0, 1}, {0, 5}, {0, 9}, {1, 2}, {1, 3}, {-1, -1}, {-1, -1}};
    EXPECT_EQ(got, want);
    // Read along with the list above: (0, 1) is from 9, (0, 5) from 7, (0, 9) and (1, 2) from 9,
    // (1, 3) from 7, then u1 from 7 and u2 from 9.
    EXPECT_EQ(sources, (std::vector<int>{9, 7, 9, 9, 7, 7, 9}));
    EXPECT_EQ(agg.nextSource(), -2);
    agg.close();
    // The input that never had a record must be closed too.
    EXPECT_TRUE(static_cast<VectorStream*>(in[1])->closed);
}

namespace {

// An unmapped record with a name, flag and aux fields given as
// (tag, type, text) triples: Z values as text, i values as a number.
bam1_t* tagged(const std::string& name, int flag, const std::vector<std::vector<std::string>>& aux) {
    bam1_t* b = record(-1, -1, name);
    // Set afterwards, because record takes no flag.
    b->core.flag = (uint16_t)flag;
    for (const auto& f : aux) {
        if (f[1] == "Z") {
            // The length of a Z field includes the closing zero byte, so A10 takes 4.
            bam1_aux_append(b, f[0].c_str(), 'Z', (int)f[2].size() + 1, f[2].c_str());
        } else {
            // Types other than Z end up here as 32-bit integers; std::stoi throws if the text is
            // not a number.
            int32_t v = std::stoi(f[2]);
            bam1_aux_append(b, f[0].c_str(), 'i', 4, &v);
        }
    }
    return b;
}

}  // namespace

// The tag order on its own: absent tags first, values byte-wise, then name,
// then READ1 before READ2; a tag of another type counts as absent.
TEST(BamTagLess, PairwiseOrder) {
    struct Case {
        bam1_t* a;
        bam1_t* b;
        // What less(a, b) must return. The sense is reversed: true means that a comes after b,
        // which is the sense that lets the standard heap functions keep the smallest record on
        // top.
        bool aAfterB;
    } cases[] = {
        {tagged("r", 0x41, {{"MI", "Z", "A"}}), tagged("r", 0x41, {}), true},
        {tagged("r", 0x41, {}), tagged("r", 0x41, {{"MI", "Z", "A"}}), false},
        {tagged("a", 0x41, {{"MI", "Z", "A9"}}), tagged("b", 0x41, {{"MI", "Z", "A10"}}), true},  // byte-wise
        {tagged("a", 0x41, {{"MI", "Z", "a"}}), tagged("b", 0x41, {{"MI", "Z", "B"}}), true},
        {tagged("a", 0x41, {{"MI", "Z", "A"}}), tagged("b", 0x41, {{"MI", "Z", "AB"}}), false},
        {tagged("b", 0x41, {{"MI", "Z", "A"}}), tagged("a", 0x81, {{"MI", "Z", "A"}}), true},   // then name
        {tagged("q9", 0x41, {}), tagged("q10", 0x41, {}), true},                                // byte-wise too
        {tagged("r", 0x81, {{"MI", "Z", "A"}}), tagged("r", 0x41, {{"MI", "Z", "A"}}), true},   // READ1 first
        {tagged("r", 0x41, {{"MI", "Z", "A"}}), tagged("r", 0x81, {{"MI", "Z", "A"}}), false},
        {tagged("r", 0x41, {{"MI", "Z", "A"}}), tagged("r", 0x41, {{"MI", "Z", "A"}}), false},  // equal
        // Only the configured tag counts; another type is no value.
        {tagged("a", 0x41, {{"RX", "Z", "Z"}, {"MI", "Z", "A"}}), tagged("b", 0x41, {{"RX", "Z", "A"}, {"MI", "Z", "A"}}),
         false},
        {tagged("a", 0x41, {{"MI", "i", "5"}}), tagged("b", 0x41, {}), false},
        {tagged("b", 0x41, {{"MI", "i", "5"}}), tagged("a", 0x41, {{"MI", "Z", ""}}), false},
    };
    // The last row tells an empty value from a missing one: the integer MI counts as absent and
    // sorts before the empty Z value, although name b comes after name a.
    const BamTagLess less("MI");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(less(c.a, c.b), c.aAfterB) << "case " << i;
        // The table owns its records, and each row frees its two after the comparison.
        bam1_destroy(c.a);
        bam1_destroy(c.b);
    }
}

// Inputs sorted by tag, merged through AggregateReadStream with the tag
// order: the same records in the same order as samtools merge -n -t. Names
// are zero-padded, where samtools' natural name order is byte order.
TEST(BamTagLess, MergeMatchesSamtools) {
    TempDir tmp;
    // Chosen to separate byte order from other orders: A10 comes before A9, B before b, AAC before
    // its extension AAC-1, and the empty value before them all.
    const char* values[] = {"AAC", "AB", "A10", "A9", "b", "B", "AAC-1", ""};
    std::string sams[3];
    for (std::string& sam : sams) sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:1000\n";
    for (int i = 0; i < 120; ++i) {
        char name[16];
        // 37 and 120 share no factor, so i * 37 % 120 meets each number from 0 to 119 once: names
        // are unique but out of order, q000, q037, q074 and so on.
        snprintf(name, sizeof(name), "q%03d", (i * 37) % 120);
        // For i = 10 this is (100 + 1) % 9 = 2, the value A10.
        const int v = (i * i + i / 7) % 9;  // 8: no tag
        // Starts behind the flag column, so that both mates can share it: unmapped, without
        // position, and with the same tags.
        const std::string tail = std::string("\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII") +
                                 (i % 4 == 0 ? "\tRX:Z:" + std::to_string(i) : "") +
                                 (v < 8 ? std::string("\tMI:Z:") + values[v] : "") + "\n";
        // Some mates sit in another input: READ1 first across inputs too.
        sams[i % 3] += std::string(name) + "\t77" + tail;
        // The flags 77 and 141 differ only in READ1 and READ2. When i is a multiple of 5 the
        // second mate goes to the next input: for i = 5 the first is in input 2 and the second in
        // input 0.
        sams[i % 5 == 0 ? (i + 1) % 3 : i % 3] += std::string(name) + "\t141" + tail;
    }
    std::string inputs;
    std::vector<ReadStream*> streams;
    std::vector<std::unique_ptr<BAMHandle>> handles;
    for (int f = 0; f < 3; ++f) {
        const std::string bam = tmp.file("in" + std::to_string(f) + ".bam");
        writeFile(bam + ".sam", sams[f]);
        int st = 0;
        // A merge relies on sorted inputs, so each is first sorted by the same key, the MI tag and
        // then the name.
        run("samtools sort -n -t MI -o '" + bam + "' '" + bam + ".sam' 2>&1", &st);
        ASSERT_EQ(st, 0);
        inputs += " '" + bam + "'";
        // The streams get raw pointers to these handles, so the handles must stay alive until the
        // merge has been read.
        handles.emplace_back(BAMHandle::create(bam.c_str(), nullptr, 0));
        ASSERT_TRUE(handles.back());
        streams.push_back(new BamStream(handles.back().get(), f));
    }
    int st = 0;
    run("samtools merge -n -t MI -o '" + tmp.file("peer.bam") + "'" + inputs + " 2>&1", &st);
    ASSERT_EQ(st, 0);
    const std::string peer = run("samtools view '" + tmp.file("peer.bam") + "'");

    // The comparator is passed as an object here because it carries the name of the tag.
    AggregateReadStream<BamTagLess> agg(nullptr, streams, 0, BamTagLess("MI"));
    std::string ours;
    bam1_t* b = nullptr;
    int src = -1;
    while (agg.next(b, src)) {
        // One header serves for the three inputs, since they were written with the same contig
        // line.
        ours += samCore(b, handles[0]->header());
        // RX before MI, the order in which the tags were written, because the text is compared as
        // a whole.
        for (const char* t : {"RX", "MI"})
            if (const char* v = bam1_aux2Z(bam1_aux_get(b, t))) ours += std::string("\t") + t + ":Z:" + v;
        ours += "\n";
    }
    bam1_destroy(b);
    // 120 pairs make 240 lines; without this count two empty outputs would agree as well.
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 240);
    EXPECT_EQ(ours, peer);
}

TEST(BamStream, DropsOnlyThePgTag) {
    TempDir tmp;
    const std::string bam = tmp.file("pg.bam");
    ASSERT_TRUE(samToBam("@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tPG:Z:bwa\tRG:Z:x\tNM:i:1\n",
                         bam, false));
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 0));
    // The number given here must come back as the source of the record.
    BamStream s(h.get(), 4);
    bam1_t* b = nullptr;
    int src = 0;
    ASSERT_EQ(s.next(b, src), 1);
    EXPECT_EQ(src, 4);
    EXPECT_EQ(bam1_aux_get(b, "PG"), nullptr);
    EXPECT_NE(bam1_aux_get(b, "RG"), nullptr);
    EXPECT_NE(bam1_aux_get(b, "NM"), nullptr);
    // The file has a single record, so the second call meets the end.
    EXPECT_EQ(s.next(b, src), 0);
    bam1_destroy(b);
}

TEST(AsyncReadStream, DeliversEverythingWithSources) {
    struct Case {
        // Zero threads stand for no pool at all: the stream then gets a null pointer and must
        // deliver the same records.
        int records;
        int threads;
    } cases[] = {{0, 0}, {0, 3}, {5120, 2}, {12000, 0}, {12000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.threads) + " threads");
        std::unique_ptr<Pool> pool(c.threads ? new Pool(c.threads) : nullptr);
        std::vector<bam1_t*> recs;
        // Every seventh record has 310 bases instead of 10, so a reused buffer record has to grow
        // and shrink.
        for (int i = 0; i < c.records; ++i) recs.push_back(record(0, i, "r" + std::to_string(i), i % 7 ? 0 : 300));
        // Declared before the stream that reads from it, and therefore destroyed after it.
        VectorStream inner(recs, 5);
        AsyncReadStream s(&inner, pool ? &pool->pool : nullptr);
        std::vector<int> sources;
        auto got = drain(s, &sources);
        ASSERT_EQ((int)got.size(), c.records);
        // Positions equal indexes, so one comparison catches lost, repeated and swapped records.
        for (int i = 0; i < c.records; ++i) ASSERT_EQ(got[i].second, i);
        for (int v : sources) ASSERT_EQ(v, 5);
    }
}

TEST(AsyncReadStream, CloseEndsTheStream) {
    Pool pool(2);
    std::vector<bam1_t*> recs;
    // Far more records than the single one read below, so that the stream is closed long before
    // its natural end.
    for (int i = 0; i < 20000; ++i) recs.push_back(record(0, i, "r"));
    VectorStream inner(recs, 0);
    AsyncReadStream s(&inner, &pool.pool);
    bam1_t* b = nullptr;
    ASSERT_EQ(s.next(b), 1);
    s.close();
    EXPECT_TRUE(inner.closed);
    // VectorStream would still deliver after close, so the end seen here must come from
    // AsyncReadStream itself.
    EXPECT_EQ(s.next(b), 0);
    bam1_destroy(b);
}

namespace {

// Drops records at odd positions; counts its calls across clones.
class OddDropFilter : public ReadFilter {
public:
    explicit OddDropFilter(std::atomic<int>* calls) : ReadFilter("odd"), calls_(calls) {}
    // A null result drops the record: position 3 is dropped, position 4 kept.
    Read* filter(Read* r) override {
        ++*calls_;
        return r->pos % 2 ? nullptr : r;
    }
    // The clone gets the same counter, so the total covers the work of every clone.
    ReadTransform* clone(FAHandle*) const override { return new OddDropFilter(calls_); }

private:
    // Atomic because clones may run on several threads at once; the test owns the counter, which
    // must outlive them.
    std::atomic<int>* calls_;
};

// Collects what a BlockStream writes.
class CollectWriter : public ReadWriter {
public:
    CollectWriter() : ReadWriter("collect", {}) {}
    // Counted and not just flagged, so a second call would be noticed.
    int doneBam() override {
        ++finished;
        return 0;
    }
    int write(bam1_t* b) override {
        // Only the position is kept, since the record may be reused after the call. The vector has
        // no lock, so calls to write must not overlap.
        positions.push_back(b->core.pos);
        return 0;
    }
    void setThreads(thread_coop*) override {}
    std::vector<int> positions;
    int finished = 0;
};

}  // namespace

TEST(BlockStream, WritesInOrderWithAndWithoutFilters) {
    struct Case {
        int records;
        int threads;
        bool filter;
        int64_t budget;
        unsigned capacity;
    } cases[] = {{0, 0, false, 1 << 20, 2},     {0, 4, true, 1 << 20, 2},   {5000, 1, true, 1000, 1},
                 {50000, 4, false, 20000, 2}, {50000, 8, true, 20000, 3}, {3000, 0, true, 1 << 20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + "/" + std::to_string(c.threads) + "/" + std::to_string(c.filter));
        std::unique_ptr<Pool> pool(c.threads ? new Pool(c.threads) : nullptr);
        std::vector<bam1_t*> recs;
        for (int i = 0; i < c.records; ++i) recs.push_back(record(0, i, "r"));
        VectorStream in(recs, 0);
        CollectWriter out;
        std::atomic<int> calls{0};
        std::vector<ReadFilter*> filters;
        if (c.filter) filters.push_back(new OddDropFilter(&calls));
        {
            // The inner scope destroys the stream before the filters lent to it are deleted below.
            BlockStream bs(nullptr, &in, &out, filters, {}, nullptr, c.budget, c.capacity,
                           pool ? &pool->pool : nullptr);
            bs.run();
            // The total counts records read, before filtering: 50000 even where only 25000 are
            // written.
            EXPECT_EQ(bs.total(), c.records);
            // capacity is the upper limit for blocks in flight, down to a single one in two of the
            // rows.
            EXPECT_LE(bs.maxInFlight(), c.capacity);
        }
        for (ReadFilter* f : filters) delete f;
        EXPECT_EQ(out.finished, 1);
        std::vector<int> want;
        // Position i belongs to record i, so the filter leaves 0, 2, 4 and so on, in input order
        // whatever the number of threads.
        for (int i = 0; i < c.records; ++i)
            if (!c.filter || i % 2 == 0) want.push_back(i);
        EXPECT_EQ(out.positions, want);
        // Each record must pass the filter exactly once, however the work was split among clones.
        if (c.filter) EXPECT_EQ(calls.load(), c.records);
    }
}

// ---------------------------------------------------------------------------
// Chunk files.

namespace {

// D1's records dealt round-robin into nRuns sorted runs; the runs are
// written one after another into nFiles chunk files (runs split inside BGZF
// blocks), and each run also into its own BAM for samtools merge.
struct ChunkSet {
    // A path with the offsets that bound its runs: n runs have n + 1 offsets, and run r lies
    // between offsets r and r + 1.
    std::vector<MultiChunkFileInfo> files;
    std::vector<std::string> runBams;
    std::unique_ptr<BAMHandle> src;
    // The source handle stays open as a member because its header is used both here and by the
    // tests.
    ChunkSet(const TempDir& tmp, int nRuns, int nFiles) : src(BAMHandle::create(kStreamD1.c_str(), nullptr, 0)) {
        std::vector<std::vector<bam1_t*>> runs(nRuns);
        bam1_t* b = nullptr;
        size_t n = 0;
        while (src->bam_read1(b) > 0) {
            // Dealing in turn keeps the file's order within a run, so runs of a sorted file are
            // sorted. With 20 runs, records 0, 20 and 40 go to run 0.
            runs[n++ % nRuns].push_back(b);
            // The run now owns the record; with null the next read has to allocate a new one
            // instead of overwriting it.
            b = nullptr;
        }
        // Frees a record that the last, unsuccessful read may have left behind.
        if (b) bam1_destroy(b);
        // Rounded up so that no run is left over: 20 runs in 3 files give 22 / 3 = 7 per file,
        // hence 7, 7 and 6.
        const int perFile = (nRuns + nFiles - 1) / nFiles;
        for (int f = 0; f < nFiles; ++f) {
            std::string path = tmp.file("chunk" + std::to_string(f) + ".bam");
            BAMImpl out(path.c_str());
            out.open("w1");
            out.setHeader(src->header());
            out.writeHeader();
            out.setHeader(nullptr);
            MultiChunkFileInfo info(path, {});
            for (int r = f * perFile; r < std::min(nRuns, (f + 1) * perFile); ++r) {
                // Taken before the run's first record, which also makes it the end of the run
                // before.
                info.second.push_back((uint64_t)out.tell());
                BamWriter w(tmp.file("run" + std::to_string(r) + ".bam"), {});
                w.open(nullptr, src->header(), 1, 0);
                for (bam1_t* rec : runs[r]) {
                    out.write(rec);
                    w.write(rec);
                }
                w.doneBam();
                runBams.push_back(w.currentPath);
            }
            // Closes the last run; it must be read before the file is closed.
            info.second.push_back((uint64_t)out.tell());
            out.close();
            files.push_back(info);
        }
        // Freed only now, because each record was written to two files.
        for (auto& run : runs)
            for (bam1_t* rec : run) bam1_destroy(rec);
    }
};

}  // namespace

TEST(MergeChunkFiles, SameRecordsAndOrderAsSamtoolsMerge) {
    struct Case {
        int runs, files, threads;
    } cases[] = {
#if !defined(__SANITIZE_THREAD__)  // one thread: nothing for the race check
        {1, 1, 1},
#endif
        {20, 3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs");
        TempDir tmp;
        ChunkSet set(tmp, c.runs, c.files);
        std::string runs;
        for (const std::string& r : set.runBams) runs += " '" + r + "'";
        // The run files share one header, so -c and -p have samtools keep single RG and PG lines
        // instead of renaming them apart.
        run("samtools merge -c -p -f -o '" + tmp.file("peer.bam") + "'" + runs);
        const std::string out = tmp.file("merged.bam");
        int64_t n = merge_chunkfiles("", set.files, out, set.src->header(), {}, "bam", c.threads, true);
        EXPECT_EQ(n, 79739);
        for (const auto& f : set.files) {
            // stat must fail: the merge is expected to delete its chunk files when done.
            struct stat st;
            EXPECT_NE(stat(f.first.c_str(), &st), 0) << "chunk file left: " << f.first;
        }
        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
        // Large texts: compare without gtest's line diff. samtools merge
        // breaks ties of (contig, position, strand) by input file, we by the
        // rest of the record, so the order is compared on that key; the
        // records themselves on their core fields (merge -c moves RG tags)
        // and, in full, against the original file.
        const std::string ours = "samtools view '" + out + "'";
        const std::string peer = "samtools view '" + tmp.file("peer.bam") + "'";
        // The last column is the strand bit 0x10 of the flag: 83 / 16 gives 5, which is odd and
        // reverse, 99 / 16 gives 6, which is even and forward.
        const std::string key = " | awk '{print $3, $4, int($2 / 16) % 2}'";
        EXPECT_TRUE(run(ours + key) == run(peer + key));
        EXPECT_TRUE(run(ours + " | cut -f 1-11 | sort") == run(peer + " | cut -f 1-11 | sort"));
        // Sorting both texts takes the order out, so this checks whole records with their tags and
        // nothing else.
        EXPECT_TRUE(run(ours + " | sort") == run("samtools view '" + kStreamD1 + "' | sort"));
        EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + kStreamD1 + "'"));
    }
}

TEST(ChunkIndex, WriteAndReadBack) {
    TempDir tmp;
    ChunkSet set(tmp, 3, 1);
    // Three runs in one file need four offsets.
    ASSERT_EQ(set.files[0].second.size(), 4u);
    std::vector<MultiChunkFileInfo> list = set.files;
    list.push_back(MultiChunkFileInfo(tmp.file("skipped.bam"), {5}));  // one offset: no run
    const std::string idx = tmp.file("out.chunks.idx");
    ASSERT_TRUE(chunk_index_write(list, idx));
    std::string text = readFile(idx);
    // One line for each of the three runs, and none for the entry with a single offset.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Runs are numbered from 0, so [2] marks the third.
    EXPECT_NE(text.find(set.files[0].first + "[2] "), std::string::npos);
    // A line with a path alone stands for a whole BAM file.
    writeFile(idx, text + set.runBams[0] + "\n");
    std::vector<MultiChunkFileInfo> back;
    ASSERT_TRUE(chunk_index_read(idx, back));
    ASSERT_EQ(back.size(), 2u);
    // The three lines of one path are joined again into a single entry with its four offsets.
    EXPECT_EQ(back[0], set.files[0]);
    EXPECT_EQ(back[1].first, set.runBams[0]);
    ASSERT_EQ(back[1].second.size(), 2u);
    // The end of such a range is the largest signed 64-bit number, so no real offset lies beyond
    // it.
    EXPECT_EQ(back[1].second[1], 9223372036854775807ull);
    EXPECT_FALSE(chunk_index_read(tmp.file("missing.idx"), back));
}

TEST(HierarchicalReadStream, GroupsFollowThePool) {
    TempDir tmp;
    ChunkSet set(tmp, 20, 1);
    std::unique_ptr<BamChunkImpl> first(BamChunkImpl::open(set.files[0].first));
    const auto& off = set.files[0].second;
    // The first handle is narrowed to run 0; the clones below take runs 1 to 19, so the 20 handles
    // cover the file without overlap.
    first->seek(off[0], off[1]);
    std::vector<std::unique_ptr<BamChunkImpl>> clones;
    std::vector<BAMHandle*> handles{first.get()};
    // Stops one short of the end, because the last offset only closes run 19 and starts none.
    for (size_t i = 1; i + 1 < off.size(); ++i) {
        clones.emplace_back(first->clone(off[i], off[i + 1]));
        handles.push_back(clones.back().get());
    }
    Pool pool(8);
    std::vector<BAMHandle*> one{first.get()};
    // One handle is enough for the header, since the runs all lie in the same file.
    ReadFileHeader header(one, nullptr, 1);
    HierarchicalReadStream<BamCoordLess> s(&header, handles, &pool.pool);
    // The expected grouping for 20 inputs and a pool of 8 threads; changing either number may
    // change both counts.
    EXPECT_EQ(s.firstLevelGroups(), 7u);
    EXPECT_EQ(s.secondLevelGroups(), 2u);
    std::vector<int> sources;
    auto got = drain(s, &sources);
    EXPECT_EQ(got.size(), 79739u);
    // Compared as unsigned, contig -1 becomes the largest value, so unplaced records are in order
    // only at the end.
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_TRUE((unsigned)got[i - 1].first < (unsigned)got[i].first ||
                    (got[i - 1].first == got[i].first && got[i - 1].second <= got[i].second));
    // Record i of D1 went to run i % 20.
    EXPECT_EQ(sources[0], 0);
    clones.clear();
}
