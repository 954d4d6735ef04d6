/*
 * Drives Walker over small regions and compares the engine calls it makes with expected texts.
 * RecordingAlgo's engines append a line per call to the stage's calls vector, while Fixture opens
 * the reference and reads, builds shards and runs the walker with a Sharder on the calling thread.
 * After the walk, Fixture takes the finished results out of the sharder, notes which stages gave
 * one and frees them. The calls vector has no lock, so these stages must be walked by one thread.
 */
#include "driver/Walker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

namespace {

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kBam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// Records every engine call as text; widens its region by `widen`.
class RecordingAlgo : public Algo {
public:
    RecordingAlgo(AlgoContext& ctx, bool wantsNoCoor, Locus widen)
        : Algo(ctx, "_record"), wantsNoCoor(wantsNoCoor), widen(widen) {}
    class RecordingEngine : public Engine {
    public:
        RecordingEngine(const AlgoContext& ctx, RecordingAlgo* a) : Engine(ctx, a), a_(a) {}
        // Engine::init sets start and end to the shard's bounds, so it must run before they are
        // widened. The min keeps start from going below 0: with behind 200, a shard at 1000000
        // gives 999800 and one at 0 stays at 0.
        void init() override {
            Engine::init();
            end += a_->widen;
            start -= std::min(start, a_->behind);
            a_->calls.push_back("init " + std::to_string(start) + "-" + std::to_string(end));
            first_ = true;
        }
        void exec(Locus b, Locus e) override {
            std::string call = "exec " + std::to_string(b) + "-" + std::to_string(e);
            // The digit after window<= is a yes or no, not a position: 1 if the cached reads reach
            // at least widen past the step. For a step ending at 1001000 with widen 300, the
            // window must extend to 1001300 or beyond.
            if (context->readCache) call += " window<=" + std::to_string(context->readCache->windowEnd() >= e + a_->widen);
            if (a_->showFrom && first_ && context->readCache)
                call += " from " + std::to_string(context->readCache->windowStart());
            first_ = false;
            a_->calls.push_back(call);
            // Tells the walker what the engine still needs: after a step ending at 1000800 with
            // behind 200, start is 1000600. The test for e avoids wrapping below 0 near the
            // contig's start.
            start = e > a_->behind ? e - a_->behind : 0;
        }
        void exec_no_coor() override { a_->calls.push_back("exec_no_coor"); }
        // Ownership of the result passes to the caller; in these tests Fixture::walk deletes it.
        Result* done() override {
            a_->calls.push_back("done");
            return new Result;
        }

    private:
        RecordingAlgo* a_;
        bool first_ = false;
    };
    Engine* newEngine(const AlgoContext& ctx) override { return new RecordingEngine(ctx, this); }
    void merge(const Shard&, Result* r) override { delete r; }
    bool ignoreNoCoor() const override { return !wantsNoCoor; }

    bool wantsNoCoor;
    Locus widen;
    Locus behind = 0;       // the engines' window starts this far behind
    bool showFrom = false;  // the window's start at a shard's first step
    std::vector<std::string> calls;
};

// Member order matters: the cache is built on the BAM handle and that on the reference, so
// destruction in reverse order takes down the users before what they use.
struct Fixture {
    DriverOptions options;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    std::vector<Interval> intervals;
    uint32_t lead = 0;  // how far before a piece the walk read, as the sharder learnt it

    explicit Fixture(bool withReads) {
        ref.reset(new FAHandle(kRef.c_str()));
        ref->getContigs(contigs, index);
        // Taken before the push_back, so the size is the position NO_COOR is about to get.
        index["NO_COOR"] = (int)contigs.size();
        contigs.push_back(Contig{"NO_COOR", 0, 0});
        options.mode = 0;
        options.referenceHandle = ref.get();
        // Without reads, options.readCache is left as it was and the recorded steps carry no
        // window text.
        if (withReads) {
            bam.reset(BAMHandle::create(kBam.c_str(), ref.get(), 1));
            std::vector<BAMHandle*> inputs{bam.get()};
            std::vector<ReadGroupModifier*> none;
            cache.reset(new ReadCache(inputs, none));
            options.readCache = cache.get();
        }
        // region() hands out pointers to elements of this vector. The reserve keeps them valid for
        // up to 8 regions per fixture; a ninth could move the elements and leave earlier shards
        // pointing at freed memory.
        intervals.reserve(8);
    }
    Shard region(const char* contig, Locus start, Locus end) {
        // contig must be a name in index: operator[] would add an unknown one with the value 0 and
        // so pick the first contig.
        intervals.push_back(Interval(contigs[index[contig]].name, start, end));
        Shard s;
        s.contig = intervals.back().contig;
        s.start = start;
        s.end = end;
        s.index = (int)intervals.size() - 1;
        s.interval = &intervals.back();
        return s;
    }
    // Walks the list on the calling thread; returns the merged results per shard.
    std::vector<std::vector<bool>> walk(const std::vector<Shard>& list, const std::vector<Algo*>& algos,
                                        SharderOptions so = SharderOptions()) {
        so.progressLevel = 0;
        Sharder sharder(list, so);
        Walker w;
        w.scheduler = &sharder;
        w.contigs = &contigs;
        w.contigIndex = &index;
        w.options = &options;
        w.algos = algos;
        w.walk();
        // Read once the walk is over, when the sharder has learnt it from the engines.
        lead = sharder.pieceLead.load();
        std::vector<std::vector<bool>> present;
        std::vector<Shard> shards;
        std::vector<std::vector<Algo::Result*>> results;
        // The outer loop goes over shards, the inner one over stages in the order of algos. A null
        // means the stage had no part in that shard, so it is noted before the delete.
        while (sharder.takeReady(shards, results)) {
            for (auto& r : results) {
                present.emplace_back();
                for (Algo::Result* x : r) {
                    present.back().push_back(x != nullptr);
                    delete x;
                }
            }
        }
        return present;
    }
};

TEST(WalkerTest, StepsThroughAShardAndReadsAheadOfWidenedEngines) {
    struct Case {
        bool reads;
        Locus widen;
        std::vector<std::string> calls;
    };
    // The 2500 bases are walked as 1000, 1000 and 500. Widening moves the end the engine reports,
    // 1002500 + 300 = 1002800, but not the bounds of the steps.
    const std::vector<Case> cases = {
        {false, 0, {"init 1000000-1002500", "exec 1000000-1001000", "exec 1001000-1002000", "exec 1002000-1002500", "done"}},
        {true, 300,
         {"init 1000000-1002800", "exec 1000000-1001000 window<=1", "exec 1001000-1002000 window<=1",
          "exec 1002000-1002500 window<=1", "done"}},
    };
    for (const Case& c : cases) {
        Fixture f(c.reads);
        AlgoContext ctx;
        RecordingAlgo algo(ctx, false, c.widen);
        f.walk({f.region("chr20_10M", 1000000, 1002500)}, {&algo});
        EXPECT_EQ(algo.calls, c.calls);
    }
}

TEST(WalkerTest, APieceIsWalkedAloneWithItsWholeShardInView) {
    // Shards of 1000 in steps of 100, cut in pieces for two threads, walked
    // by one: the engines see each piece's whole shard, get the steps they
    // would get walking it whole, and the window starts behind the piece,
    // not behind its shard.
    auto run = [](bool pieces, Locus from) {
        Fixture f(true);
        f.options.traverseStep = 100;
        AlgoContext ctx;
        RecordingAlgo algo(ctx, false, 300);
        algo.behind = 200;
        algo.showFrom = true;
        SharderOptions so;
        // Two threads are only what the sharder plans for when it cuts pieces; the walk still runs
        // on this thread, which keeps the recorded order fixed.
        so.threads = pieces ? 2 : 1;
        so.shardLength = 1000;
        so.step = 100;
        so.fineTail = so.pieces = pieces;
        f.walk({f.region("chr20_10M", from, from + 2500)}, {&algo}, so);
        // The lead learnt equals behind, 200. Whole shards have no use for it, so it stays 0.
        EXPECT_EQ(f.lead, pieces ? 200u : 0u);
        return algo.calls;
    };
    struct Case {
        Locus from;
        std::vector<std::string> inits;   // the last of each piece's two
        std::vector<std::string> firsts;  // each piece's first step
    };
    // The 2500 bases make shards of 1000, 1000 and 500, cut into 2, 3 and 2 pieces, hence seven
    // entries in both lists. The second piece starts at 1000700, yet its init shows the whole
    // shard, 1000000 - 200 to 1001000 + 300, while its reads start at 1000700 - 200 = 1000500.
    const std::vector<Case> cases = {
        {1000000,
         {"init 999800-1001300", "init 999800-1001300", "init 1000800-1002300", "init 1000800-1002300",
          "init 1000800-1002300", "init 1001800-1002800", "init 1001800-1002800"},
         {"exec 1000000-1000100 window<=1 from 999800", "exec 1000700-1000800 window<=1 from 1000500",
          "exec 1001000-1001100 window<=1 from 1000800", "exec 1001400-1001500 window<=1 from 1001200",
          "exec 1001700-1001800 window<=1 from 1001500", "exec 1002000-1002100 window<=1 from 1001800",
          "exec 1002200-1002300 window<=1 from 1002000"}},
        // The contig's first shard: its window start is clamped at 0, not the pieces'.
        {0,
         {"init 0-1300", "init 0-1300", "init 800-2300", "init 800-2300", "init 800-2300", "init 1800-2800",
          "init 1800-2800"},
         {"exec 0-100 window<=1 from 0", "exec 700-800 window<=1 from 500", "exec 1000-1100 window<=1 from 800",
          "exec 1400-1500 window<=1 from 1200", "exec 1700-1800 window<=1 from 1500",
          "exec 2000-2100 window<=1 from 1800", "exec 2200-2300 window<=1 from 2000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const std::vector<std::string> whole = run(false, c.from), pieces = run(true, c.from);
        std::vector<std::string> wholeSteps, pieceSteps, inits, firsts;
        // The " from" part is cut off because the two runs print it at different steps: at 3 shard
        // starts when whole, at 7 piece starts when cut. Where it is absent, find returns npos and
        // substr keeps the full text.
        for (const std::string& x : whole)
            if (x.compare(0, 5, "exec ") == 0) wholeSteps.push_back(x.substr(0, x.find(" from")));
        for (size_t i = 0; i < pieces.size(); i++) {
            const std::string& x = pieces[i];
            if (x.compare(0, 5, "exec ") == 0) pieceSteps.push_back(x.substr(0, x.find(" from")));
            // Keeps the last init of a run of them: compare is nonzero when the next call is
            // something else. The end-of-list test comes first so that pieces[i + 1] is never read
            // past the end.
            if (x.compare(0, 5, "init ") == 0 && (i + 1 == pieces.size() || pieces[i + 1].compare(0, 5, "init ")))
                inits.push_back(x);
            if (x.find(" from ") != std::string::npos) firsts.push_back(x);
        }
        // Both runs must give the same 25 steps of 100 in the same order, so cutting a shard
        // neither moves, repeats nor drops a step.
        EXPECT_EQ(wholeSteps, pieceSteps);
        EXPECT_EQ(inits, c.inits);
        EXPECT_EQ(firsts, c.firsts);
    }
}

TEST(WalkerTest, UnplacedShardGoesOnlyToStagesThatWantIt) {
    struct Case {
        int skipNoCoor;
        std::vector<bool> results;  // per stage, for the unplaced shard
        std::vector<std::string> wantingCalls;
    };
    // With skipNoCoor set, even the wanting stage gets no engine call and a null result. Otherwise
    // exec_no_coor takes the place of the exec steps, between init and done.
    const std::vector<Case> cases = {
        {0, {false, true}, {"init 0-0", "exec_no_coor", "done"}},
        {1, {false, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipNoCoor);
        Fixture f(true);
        f.options.skipNoCoor = c.skipNoCoor;
        AlgoContext ctx;
        RecordingAlgo ignoring(ctx, false, 0), wanting(ctx, true, 0);
        auto present = f.walk({f.region("NO_COOR", 0, 0)}, {&ignoring, &wanting});
        // A skipped shard still comes out of the sharder as one entry of nulls. The ASSERT also
        // guards present[0] below.
        ASSERT_EQ(present.size(), 1u);
        EXPECT_EQ(present[0], c.results);
        EXPECT_TRUE(ignoring.calls.empty());
        EXPECT_EQ(wanting.calls, c.wantingCalls);
    }
}

TEST(WalkerTest, NeedsAReferenceOrReads) {
    // Neither a reference handle nor a read cache is set, and the shard list is empty, so the
    // exception must come from the check of the inputs and not from walking a shard.
    DriverOptions options;
    SharderOptions so;
    so.progressLevel = 0;
    Sharder sharder({}, so);
    Walker w;
    w.scheduler = &sharder;
    w.options = &options;
    EXPECT_THROW(w.walk(), InvalidArgument);
}

}  // namespace
