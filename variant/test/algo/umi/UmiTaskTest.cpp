// The UMI batch pipeline over in-memory streams: batching by tag group and
// budget, the in-flight window, in-order consumption of batches finished out
// of order, and failures of every stage reaching the caller with every
// batch freed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiTask.h"
#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadStream.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

// Records with the given RX values ("" leaves the tag out), names r0000..,
// 10 bases each; the stream throws at record failAt when it is >= 0.
class TagStream : public ReadStream {
public:
    // Each record is duplicated because the one made here is freed at the end of its loop pass.
    // The length given for the RX tag counts the terminating NUL, as BAM stores Z tags with it.
    TagStream(const std::vector<std::string>& values, int failAt = -1, bool* deleted = nullptr)
        : failAt_(failAt), deleted_(deleted) {
        for (size_t i = 0; i < values.size(); ++i) {
            readstest::RecSpec s;
            char name[32];
            snprintf(name, sizeof name, "r%04zu", i);
            s.name = name;
            s.flag = 0;
            readstest::BamPtr b = readstest::makeRecord(s);
            if (!values[i].empty()) bam1_aux_append(b.get(), "RX", 'Z', (int)values[i].size() + 1, values[i].c_str());
            recs_.push_back(bam1_dup(b.get()));
        }
    }
    // The flag lets a test see that the task deleted the stream it was given. It must outlive the
    // stream.
    ~TagStream() override {
        for (bam1_t* b : recs_) bam1_destroy(b);
        if (deleted_) *deleted_ = true;
    }
    void close() override {}
    int next(bam1_t*& b) override {
        // Checked before the end of the list, with i_ counting the records already delivered:
        // failAt 13 hands out r0000 to r0012 and then throws. The default -1 never matches.
        if ((int)i_ == failAt_) throw RuntimeError("Failed to read chunk.bam: corrupted or truncated\n");
        if (i_ >= recs_.size()) return 0;
        // bam1_copy needs an existing destination, and callers may start with a null record.
        ensure(b);
        bam1_copy(b, recs_[i_++]);
        return 1;
    }
    int next(bam1_t*& b, int& source) override {
        source = 0;
        return next(b);
    }
    // The reader's weight of one record.
    static int64_t weight(const std::string& value) {
        // Measures a real record from a one-record stream, so tests can state budgets as multiples
        // of it. A data_len of 100 would weigh (100 + 56) * 1.5 = 234. The formula has to follow
        // the reader's, or the budget cases cut at other places.
        TagStream s({value});
        bam1_t* b = nullptr;
        s.next(b);
        const int64_t w = (int64_t)(((double)b->data_len + 56) * 1.5);
        bam1_destroy(b);
        return w;
    }

private:
    std::vector<bam1_t*> recs_;
    size_t i_ = 0;
    int failAt_;
    bool* deleted_;
};

// Goes up in the constructor of a batch and down in its destructor, so zero after a run means that
// no batch leaked. It is atomic because batches may be made and freed on different threads.
std::atomic<int> liveBatches{0};

// The defaults put small inputs into one batch and inject no failure: serials start at 0, so -1
// matches none.
struct Settings {
    int window = 4;
    int workers = 1;
    int64_t budget = 1 << 30;
    int duplex = 0;
    int processFailAt = -1, consumeFailAt = -1;
    int consumeSleepMs = 0;
    bool shuffleProcessing = false;
};

// Records what the pipeline hands to its hooks. Workers may run processBatch at the same time, so
// what it records is guarded by m_. consumeBatch writes its own fields without the lock and relies
// on batches being consumed one at a time. Tests read the results after run() has ended.
class RecordingTask : public UmiTask {
public:
    struct B : Batch {
        B() { ++liveBatches; }
        ~B() override { --liveBatches; }
    };

    RecordingTask(const UMIParam* p, ReadStream* s, const Settings& o, thread_coop* pool = nullptr)
        : UmiTask(p, s, "chunk.bam", o.budget, o.window, pool), o_(o) {
        workers_ = o.workers;
    }

    // Per batch consumed: "key:size" of its groups, space separated.
    std::vector<std::string> batches;
    std::vector<int> consumedSerials, finishedSerials;
    std::string names;
    int maxAhead = 0;

protected:
    Batch* newBatch() override { return new B; }
    void processBatch(Batch* b) override {
        // Taken on entry, before the sleep, since the consumer may move on meanwhile. Before
        // anything is consumed lastConsumed() is -1, so batch 0 counts as 1 ahead.
        const int ahead = b->serial - lastConsumed();
        // Even batches take 15 ms and odd ones 1 ms, so with several workers batch 1 tends to
        // finish before batch 0.
        if (o_.shuffleProcessing)
            std::this_thread::sleep_for(std::chrono::milliseconds(b->serial % 2 == 0 ? 15 : 1));
        if (b->serial == o_.processFailAt) throw RuntimeError("process failed at batch " + std::to_string(b->serial));
        std::lock_guard<std::mutex> lock(m_);
        maxAhead = std::max(maxAhead, ahead);
        finishedSerials.push_back(b->serial);
    }
    void consumeBatch(Batch* b) override {
        // The consumer owns the batch from here on. Taking it before the injected failure frees it
        // on that path as well.
        std::unique_ptr<Batch> own(b);
        if (o_.consumeSleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(o_.consumeSleepMs));
        // Thrown before anything is recorded, so the failing batch never appears in
        // consumedSerials.
        if (b->serial == o_.consumeFailAt) throw InvalidArgument("consume failed at batch " + std::to_string(b->serial));
        std::string text;
        for (const TagGroup& g : b->groups->groups) {
            text += (text.empty() ? "" : " ") + g.key + ":" + std::to_string(g.reads.size());
            for (const BAMRead* r : g.reads) names += std::string(r->name) + " ";
        }
        batches.push_back(text);
        consumedSerials.push_back(b->serial);
    }

private:
    Settings o_;
    std::mutex m_;
};

}  // namespace

TEST(UmiTask, BatchesWholeTagGroupsByBudget) {
    // Values of four letters on otherwise equal records all weigh w, which makes the budgets below
    // count records.
    const int64_t w = TagStream::weight("AAAA");
    struct Case {
        const char* what;
        std::vector<std::string> values;
        int64_t budget;
        int duplex;
        std::vector<std::string> batches;
    } cases[] = {
        {"no record", {}, 1 << 30, 0, {}},
        {"one batch under the budget", {"AAAA", "AAAA", "CCCC", "GGGG"}, 1 << 30, 0, {"AAAA:2 CCCC:1 GGGG:1"}},
        // The budget is only checked where the value changes.
        {"budget of three records", {"AAAA", "AAAA", "CCCC", "CCCC", "GGGG", "TTTT", "TTTT", "TTTT", "TTTT", "ACAC"},
         3 * w, 0, {"AAAA:2 CCCC:2", "GGGG:1 TTTT:4", "ACAC:1"}},
        {"a group larger than the budget stays whole after the groups before it",
         {"AAAA", "CCCC", "CCCC", "CCCC", "CCCC", "CCCC", "GGGG"}, 2 * w, 0, {"AAAA:1 CCCC:5", "GGGG:1"}},
        {"budget below one record: a batch per group", {"AAAA", "AAAA", "CCCC", "GGGG"}, 1, 0,
         {"AAAA:2", "CCCC:1", "GGGG:1"}},
        {"duplex: values differing only in the suffix are one group",
         {"AAAA-0", "AAAA-0", "AAAA-1", "AAA-0", "AAAAC-1"}, 1 << 30, 1, {"AAAA:3 AAA:1 AAAAC:1"}},
        {"not duplex: the suffix counts", {"AAAA-0", "AAAA-1", "AAAA-1"}, 1 << 30, 0, {"AAAA-0:1 AAAA-1:2"}},
        {"negative duplex keeps the suffix", {"AAAA-0", "AAAA-1"}, 1 << 30, -1, {"AAAA-0:1 AAAA-1:1"}},
    };
    // With a budget of 3 * w, two AAAA weigh 2w when CCCC starts, so the batch goes on. At GGGG it
    // holds 4w and is cut. GGGG and four TTTT then reach 5w before ACAC opens the third batch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UMIParam p;
        p.umi_tag = "RX";
        p.duplex = c.duplex;
        Settings o;
        o.budget = c.budget;
        bool deleted = false;
        // The task takes over the stream. It is still alive at the checks below, so the deletion
        // seen there happened during run() and not in the task's destructor.
        RecordingTask t(&p, new TagStream(c.values, -1, &deleted), o);
        t.run();
        EXPECT_EQ(t.batches, c.batches);
        // Serials count from 0, so the last one is the number of batches minus one, and -1 when
        // there was no record.
        EXPECT_EQ(t.lastProduced(), (int)c.batches.size() - 1);
        EXPECT_EQ(t.lastConsumed(), (int)c.batches.size() - 1);
        EXPECT_EQ(t.recordsRead(), c.values.size());
        EXPECT_TRUE(deleted) << "the reader deletes its stream when it ends";
        EXPECT_EQ(liveBatches.load(), 0);
    }
}

TEST(UmiTask, WindowBoundsTheBatchesAheadOfTheConsumer) {
    std::vector<std::string> values;
    // The appended index makes each value unique, so twelve records give twelve groups and, with
    // the budget of 1, twelve batches.
    for (int i = 0; i < 12; ++i) values.push_back(std::string(4, "ACGT"[i % 4]) + std::to_string(i));
    for (int window : {1, 3}) {
        SCOPED_TRACE("window " + std::to_string(window));
        UMIParam p;
        p.umi_tag = "RX";
        Settings o;
        o.window = window;
        o.budget = 1;  // one group per batch
        // A slow consumer gives the reader time to fill the window. With window 3, batches 0, 1
        // and 2 can start while lastConsumed() is still -1, and 2 - (-1) = 3 is the expected
        // maximum.
        o.consumeSleepMs = 10;
        RecordingTask t(&p, new TagStream(values), o);
        t.run();
        EXPECT_EQ(t.consumedSerials.size(), values.size());
        // The reader ran ahead as far as the window lets it, never further.
        EXPECT_EQ(t.maxAhead, window);
    }
}

TEST(UmiTask, ConsumesInReadingOrderWhileProcessingFinishesOutOfOrder) {
    std::vector<std::string> values;
    for (int i = 0; i < 24; ++i) values.push_back("U" + std::to_string(100 + i));
    UMIParam p;
    p.umi_tag = "RX";
    Settings o;
    o.window = 6;
    o.budget = 1;
    o.workers = 3;
    // Three workers with uneven delays make batches finish out of order, while the window of 6
    // leaves room for later ones to overtake.
    o.shuffleProcessing = true;
    RecordingTask t(&p, new TagStream(values), o);
    t.run();
    std::vector<int> want;
    for (int i = 0; i < 24; ++i) want.push_back(i);
    EXPECT_EQ(t.consumedSerials, want);
    // Asserted first, so that the inequality below means another order and not a missing batch.
    ASSERT_EQ(t.finishedSerials.size(), want.size());
    EXPECT_NE(t.finishedSerials, want) << "processing should have finished some batches out of order";
}

TEST(UmiTask, FailureOfAnyStageReachesTheCallerWithEveryBatchFreed) {
    std::vector<std::string> values;
    // Records come in pairs of equal value: 40 records make 20 groups and, with the budget of 1,
    // 20 batches. Record 13 is thus the second of its group, and batch 4 holds records 8 and 9.
    for (int i = 0; i < 40; ++i) values.push_back("G" + std::to_string(1000 + i / 2));
    struct Case {
        const char* what;
        int streamFailAt, processFailAt, consumeFailAt, untaggedAt;
        const char* text;
    } cases[] = {
        {"reading", 13, -1, -1, -1, "Failed to read chunk.bam: corrupted or truncated"},
        {"processing", -1, 4, -1, -1, "process failed at batch 4"},
        {"consuming", -1, -1, 2, -1, "consume failed at batch 2"},
        {"first batch consumed", -1, -1, 0, -1, "consume failed at batch 0"},
        {"untagged record", -1, -1, -1, 7, "chunk.bam: record r0007 has no RX:Z tag"},
        {"untagged first record", -1, -1, -1, 0, "chunk.bam: record r0000 has no RX:Z tag"},
    };
    for (const Case& c : cases) {
        // Window 1 leaves the reader little room ahead of the consumer, while window 8 allows
        // several unconsumed batches at the time of the failure. Both must end without a hang or a
        // leak.
        for (int window : {1, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(window));
            std::vector<std::string> v = values;
            // An empty value makes TagStream leave the RX tag out of that record.
            if (c.untaggedAt >= 0) v[(size_t)c.untaggedAt].clear();
            UMIParam p;
            p.umi_tag = "RX";
            Settings o;
            o.window = window;
            o.budget = 1;
            o.processFailAt = c.processFailAt;
            o.consumeFailAt = c.consumeFailAt;
            bool deleted = false;
            RecordingTask t(&p, new TagStream(v, c.streamFailAt, &deleted), o);
            std::string text;
            try {
                t.run();
            } catch (const Exception& e) {
                text = e.text();
            }
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            EXPECT_TRUE(deleted);
            // The task still exists here, so run() itself must have freed the batches in flight
            // before it passed the error on.
            EXPECT_EQ(liveBatches.load(), 0);
            // What was consumed is a gap-free prefix.
            for (size_t i = 0; i < t.consumedSerials.size(); ++i) EXPECT_EQ(t.consumedSerials[i], (int)i);
            // The batches before the failing one were all consumed: a failure at batch 2 leaves
            // serials 0 and 1, one at batch 0 leaves none.
            if (c.consumeFailAt >= 0) EXPECT_EQ((int)t.consumedSerials.size(), c.consumeFailAt);
        }
    }
}

TEST(UmiTask, ReadsOfLargeBatchesMadeOnThePoolAreTheSame) {
    std::vector<std::string> values;
    // Three records share a value, which gives 15,000 groups. Starting at 100000 keeps all numbers
    // at six digits, so the tags have equal length.
    for (int i = 0; i < 45000; ++i) values.push_back("V" + std::to_string(100000 + i / 3));
    const int64_t w = TagStream::weight(values[0]);
    std::string want;
    std::vector<std::string> wantBatches;
    for (int threads : {0, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        UMIParam p;
        p.umi_tag = "RX";
        Settings o;
        o.budget = 21000 * w;  // batches of more than 20,000 records, then a rest
        testutil::Pool pool(threads);
        RecordingTask t(&p, new TagStream(values), o, threads ? &pool.pool : nullptr);
        t.run();
        // The 45,000 records split into about 21,000, 21,000 and 3,000.
        ASSERT_EQ(t.batches.size(), 3u);
        // The run without a pool sets the reference for the run with three threads, so it has to
        // come first.
        if (threads == 0) {
            want = t.names;
            wantBatches = t.batches;
            continue;
        }
        // Compared inside EXPECT_TRUE so that a failure does not print texts of tens of thousands
        // of names.
        EXPECT_TRUE(t.names == want);
        EXPECT_TRUE(t.batches == wantBatches);
    }
    // Finding the last record shows that the reference itself is complete. Otherwise two equally
    // truncated runs would pass.
    EXPECT_NE(want.find("r44999 "), std::string::npos);
}

TEST(UmiTask, RecordCopiesInRecycledAndOversizedBlocksBecomeTheSameReads) {
    // Lists of records filling several blocks, a record larger than a block
    // among them; each later list refills the blocks the one before gave back.
    struct Case {
        const char* what;
        std::vector<int> lengths;  // query length per record, one group each
    };
    const std::vector<Case> cases = {
        {"small records over two blocks", std::vector<int>(9000, 300)},
        {"a record larger than a block between small ones", {300, 300, 6000000, 300, 250}},
        {"a record larger than a block first, then small ones", {6000000, 120, 150}},
        {"small records again in the recycled blocks", std::vector<int>(9000, 280)},
    };
    // Shared by all cases, whose order therefore matters: each list is destroyed at the end of its
    // loop pass, and the next one draws on the blocks it gave back.
    std::shared_ptr<RecordBlocks> blocks = std::make_shared<RecordBlocks>(4);
    // A fixed seed gives the same bases in each run. Random bases make records differ, so one read
    // from a wrong place does not pass for another.
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<readstest::BamPtr> source;
        TagGroupList list(blocks);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            readstest::RecSpec s;
            s.name = "q" + std::to_string(i);
            // BAM packs two bases into a byte and adds one quality byte per base, so 6,000,000
            // bases take about 9 million bytes.
            s.cigar = std::to_string(c.lengths[i]) + "M";
            s.seq.resize((size_t)c.lengths[i]);
            for (char& ch : s.seq) ch = "ACGT"[rng() % 4];
            source.push_back(readstest::makeRecord(s));
            // Two records per group where the lengths allow.
            if (i % 2 == 0) list.groups.emplace_back();
            list.addRecord(source.back().get());
        }
        // Half the groups made before the other half, as parts of a batch are.
        const size_t half = list.groups.size() / 2;
        // The later half is wrapped first, so the result must not depend on the order of the
        // calls. Five records make three groups: half is 1, and groups 1 and 2 are wrapped before
        // group 0.
        list.wrapGroups(half, list.groups.size());
        list.wrapGroups(0, half);
        size_t k = 0;
        readstest::BamPtr out(bam1_init());
        for (const TagGroup& g : list.groups)
            for (const BAMRead* r : g.reads) {
                ASSERT_LT(k, source.size());
                r->toBam(out.get());
                // k moves on here, which is why the messages below name record k - 1.
                const bam1_t* want = source[k++].get();
                // An assertion, because the memcmp below reads as many bytes from out as the
                // original has.
                ASSERT_EQ(out->data_len, want->data_len) << "record " << k - 1;
                EXPECT_EQ(memcmp(out->data, want->data, (size_t)want->data_len), 0) << "record " << k - 1;
                EXPECT_EQ(out->core.l_qseq, want->core.l_qseq);
            }
        // The loop checks only the reads it meets. This catches records missing at the end.
        EXPECT_EQ(k, source.size());
        EXPECT_EQ(list.reads(), source.size());
    }
}

TEST(UmiTask, QueueClosesOnNullPush) {
    Queue<int> q;
    EXPECT_TRUE(q.push(new int(1)));
    EXPECT_TRUE(q.push(new int(2)));
    // A null item is the end mark: it closes the queue but leaves the items already in it to be
    // popped.
    q.push(nullptr);
    EXPECT_TRUE(q.closed());
    int* one = new int(3);
    EXPECT_FALSE(q.push(one)) << "a closed queue refuses items";
    // A refused item stays with the caller, who has to free it.
    delete one;
    std::unique_ptr<int> a(q.pop()), b(q.pop());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
    // Once a closed queue is drained, pop returns null instead of waiting.
    EXPECT_EQ(q.pop(), nullptr);
    // A reader waiting on an empty queue wakes on close.
    Queue<int> w;
    std::thread t([&] { EXPECT_EQ(w.pop(), nullptr); });
    // Gives the thread time to block in pop. If it starts later, it finds the queue closed and
    // gets null as well, so the test does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w.push(nullptr);
    t.join();
}
