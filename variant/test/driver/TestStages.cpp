// Hidden stages for driver tests and benchmarks, linked into the test
// binaries only.
//
// _count counts per shard the reads that overlap the shard's interval and
// whose first position inside that interval lies in the shard (so every read
// is counted once per interval, as a region count does), and their bases.
// The merge writes one line per shard and checks that shards arrive in
// order; close writes the totals per contig.
//   -o FILE            output (required in a traversal)
//   --no_coor          also count the reads without coordinates
//   --result_bytes N   each result holds N bytes (back-pressure tests)
//   --sleep_ms N       each shard takes at least N ms
//   --hold_first N     the first shard (the merge frontier) waits until N
//                      other shards are done or none was done for the stall
//                      time, so that later results pile up behind it; close
//                      reports the result bytes pending when it went on
//   --hold_stall_ms N  that stall time (default 1000)
//   --fail WHERE       throw in init, exec, merge or close
//   --tmp_file         leave a file in the temporary directory
//   --model FILE       a model file; its member "threshold" must be a number

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("_count: injected failure in %s", "_count: shard %s:%u-%u merged out of order",
              "_count: option -o is required", "_count: cannot open %s");

namespace {

// A result's bytes in a mapping of their own, touched when made and given
// back to the system when the result goes: resident memory then follows the
// results held, not what a thread's heap kept of earlier ones.
class MappedPayload {
public:
    MappedPayload() = default;
    MappedPayload(const MappedPayload&) = delete;
    MappedPayload& operator=(const MappedPayload&) = delete;
    ~MappedPayload() { release(); }
    void fill(size_t n) {
        release();
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        memset(p, 1, n);
        data_ = p;
        size_ = n;
    }
    size_t size() const { return size_; }

private:
    void release() {
        if (data_) munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
    void* data_ = nullptr;
    size_t size_ = 0;
};

struct CountResult : Algo::Result {
    int64_t reads = 0;
    int64_t bases = 0;
    MappedPayload payload;
    int64_t size() const override { return 1024 + (int64_t)payload.size(); }
};

class CountAlgo : public Algo {
public:
    CountAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        modes |= 6;
        if (ctx.mode == 31) {
            fprintf(stderr, "Usage: _count -o FILE [--no_coor] [--result_bytes N] [--sleep_ms N] [--fail WHERE]\n");
            return;
        }
        parseModelOption(&argc, &argv);
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            const char* v = i + 1 < argc ? argv[i + 1] : "";
            if (a == "-o") output = v, i++;
            else if (a == "--no_coor") noCoor = true;
            else if (a == "--result_bytes") resultBytes = atol(v), i++;
            else if (a == "--sleep_ms") sleepMs = atoi(v), i++;
            else if (a == "--hold_first") holdFirst = atoi(v), i++;
            else if (a == "--hold_stall_ms") holdStallMs = atoi(v), i++;
            else if (a == "--fail") failAt = v, i++;
            else if (a == "--tmp_file") tmpFile = true;
        }
    }
    ~CountAlgo() override {
        if (out) fclose(out);
    }

    bool loadModel(const std::string& text) override {
        const nlohmann::json body = nlohmann::json::parse(text);
        if (body.is_object() && body.count("threshold")) threshold = body["threshold"].get<double>();
        return true;
    }

    void maybeFail(const char* where) const {
        if (failAt == where) throw RuntimeError(format_error("_count: injected failure in %s", where));
    }

    void init() override {
        Algo::init();
        maybeFail("init");
        if (tmpFile && !context->tempDir.empty()) {
            fprintf(stderr, "_count: temp dir %s\n", context->tempDir.path().c_str());
            std::string f = tempfile(context->tempDir, "count.tmp", 4);
            if (FILE* fp = fopen(f.c_str(), "w")) {
                fputs("scratch\n", fp);
                fclose(fp);
            }
        }
        if (context->mode == 2) return;
        if (output.empty()) throw InvalidArgument(format_error("_count: option -o is required"));
        out = fopen(output.c_str(), "w");
        if (!out) throw RuntimeError(format_error("_count: cannot open %s", output.c_str()));
    }

    void merge(const Shard& shard, Result* r) override {
        CountResult* c = static_cast<CountResult*>(r);
        if (merged > 0 && !(last < shard))
            throw RuntimeError(format_error("_count: shard %s:%u-%u merged out of order", shard.contig,
                                            shard.start, shard.end));
        last = shard;
        merged++;
        pending -= c->size();
        maybeFail("merge");
        fprintf(out, "%s\t%u\t%u\t%d\t%d\t%ld\t%ld\n", shard.contig, shard.start, shard.end, shard.index,
                shard.serial, (long)c->reads, (long)c->bases);
        if (totals.empty() || totals.back().first != shard.contig)
            totals.push_back(std::make_pair(std::string(shard.contig), std::make_pair(0L, 0L)));
        totals.back().second.first += c->reads;
        totals.back().second.second += c->bases;
        delete c;
    }

    void close() override {
        maybeFail("close");
        if (!out) return;
        long reads = 0, bases = 0;
        for (const auto& t : totals) {
            fprintf(out, "total\t%s\t%ld\t%ld\n", t.first.c_str(), t.second.first, t.second.second);
            reads += t.second.first;
            bases += t.second.second;
        }
        fprintf(out, "total\tall\t%ld\t%ld\n", reads, bases);
        // What the back-pressure test measures.
        if (holdFirst) fprintf(stderr, "_count: %lld result bytes pending behind the held shard\n", (long long)heldPending);
        fclose(out);
        out = nullptr;
    }

    bool ignoreNoCoor() const override { return !noCoor; }
    void getStats(Stats& stats) override { stats["_count merged"].push_back(std::to_string(merged)); }

    class CountEngine : public Engine {
    public:
        CountEngine(const AlgoContext& ctx, CountAlgo* a) : Engine(ctx, a), algo_(a) {}
        void init() override {
            Engine::init();
            result_ = new CountResult;
        }
        void exec(Locus b, Locus e) override {
            algo_->maybeFail("exec");
            const Shard& shard = context->shard;
            Locus ivStart = shard.interval ? shard.interval->start : shard.start;
            Locus ivEnd = shard.interval ? shard.interval->end : shard.end;
            reads_.clear();
            if (context->readCache) context->readCache->fetch(b, e, 0, reads_);
            for (const Read* r : reads_) {
                Locus rend = r->end > r->pos ? r->end : r->pos + 1;
                if (rend <= ivStart || r->pos >= ivEnd) continue;
                Locus anchor = r->pos > ivStart ? r->pos : ivStart;
                if (anchor < b || anchor >= e) continue;
                result_->reads++;
                result_->bases += r->len;
            }
            start = e;
        }
        void exec_no_coor() override {
            reads_.clear();
            if (context->readCache) context->readCache->fetchAll(0, reads_);
            for (const Read* r : reads_) {
                result_->reads++;
                result_->bases += r->len;
            }
        }
        Result* done() override {
            if (algo_->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(algo_->sleepMs));
            CountResult* r = result_;
            result_ = nullptr;
            if (algo_->resultBytes > 0) {
                r->payload.fill((size_t)algo_->resultBytes);
            }
            // Pending before the shard counts as done, so that the holder,
            // seeing N shards done, sees their N results pending.
            algo_->pending += r->size();
            const Shard& shard = context->shard;
            if (shard.index == 0 && shard.interval && shard.start == shard.interval->start && algo_->holdFirst) {
                // Give up once the others stop finishing shards (held back).
                auto now = std::chrono::steady_clock::now();
                auto lastChange = now;
                int seen = algo_->doneCount.load();
                while (seen < algo_->holdFirst && now - lastChange < std::chrono::milliseconds(algo_->holdStallMs)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    now = std::chrono::steady_clock::now();
                    int c = algo_->doneCount.load();
                    if (c != seen) seen = c, lastChange = now;
                }
                // This shard is the merge frontier: nothing was merged while
                // it waited, so all that piled up behind it is pending now.
                algo_->heldPending = algo_->pending.load();
            } else {
                algo_->doneCount++;
            }
            return r;
        }
        ~CountEngine() override { delete result_; }

    private:
        CountAlgo* algo_;
        CountResult* result_ = nullptr;
        std::list<Read*> reads_;
    };

    Engine* newEngine(const AlgoContext& ctx) override { return new CountEngine(ctx, this); }

    std::string output;
    bool noCoor = false;
    long resultBytes = 0;
    int sleepMs = 0;
    int holdFirst = 0;
    int holdStallMs = 1000;
    std::atomic<int> doneCount{0};
    std::atomic<int64_t> pending{0};  // results done and not yet merged
    int64_t heldPending = 0;
    std::string failAt;
    bool tmpFile = false;
    FILE* out = nullptr;
    double threshold = 0;
    Shard last;
    long merged = 0;
    std::vector<std::pair<std::string, std::pair<long, long>>> totals;
};

TemplateAlgoBuilder<CountAlgo> countBuilder("_count", "_test");

// _null does nothing with the reads the walker loads (unplaced ones too): the
// cost of the run loop and read loading alone.
class NullAlgo : public Algo {
public:
    NullAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) { modes |= 6; }
    class NullEngine : public Engine {
    public:
        NullEngine(const AlgoContext& ctx, Algo* a) : Engine(ctx, a) {}
        void exec(Locus b, Locus e) override { start = e; }
        void exec_no_coor() override {}
        Result* done() override { return nullptr; }
    };
    Engine* newEngine(const AlgoContext& ctx) override { return new NullEngine(ctx, this); }
    void merge(const Shard&, Result* r) override { delete r; }
    bool ignoreNoCoor() const override { return false; }
};

TemplateAlgoBuilder<NullAlgo> nullBuilder("_null", "_test");

}  // namespace

// Referenced by the tests so the linker keeps this unit.
int driverTestStagesLinked = 1;
