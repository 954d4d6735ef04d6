#include "algo/umi/BigDataTraining.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "algo/umi/BranchTreeFit.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/SubGroup.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiSwitches.h"
#include "algo/umi/UmiTagStream.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace UMI_MODEL {

namespace {

// Reads per pool task when a batch's groups become data.
constexpr size_t kHandlePartReads = 20000;
// Records per pool task when a batch is counted: small parts keep every
// thread busy through the last batch.
constexpr size_t kCountPartReads = 5000;

std::mutex& countersMutex() {
    static std::mutex m;
    return m;
}

// The collection of one chunk file on the batch pipeline: processing takes
// each batch all the way to counts, so the in-order consumer only frees it.
class UmiCollectLocusACTask : public UmiTask {
public:
    using Process = std::function<void(TagGroupList&)>;

    UmiCollectLocusACTask(const UMIParam* param, ReadStream* stream, const std::string& source, int64_t budget,
                          int window, thread_coop* pool, Process process)
        : UmiTask(param, stream, source, budget, window, pool), process_(std::move(process)) {
        // Batches are independent and their counts add up in any order.
        workers_ = std::max(1, std::min(window, pool ? pool->threadCount() : 1));
        // Each part of a batch makes, counts and frees its own reads.
        wrapBeforeProcessing_ = false;
    }

protected:
    Batch* newBatch() override { return new Batch; }
    void processBatch(Batch* b) override { process_(*b->groups); }
    void consumeBatch(Batch* b) override { delete b; }

private:
    Process process_;
};

// Holds one accumulator of the pool and gives it back on every path.
class Borrowed {
public:
    explicit Borrowed(LocusACQueue* q) : q_(q), ac_(q->pop()) {}
    ~Borrowed() {
        if (ac_ && !q_->push(ac_)) delete ac_;
    }
    LocusAlleleCount* get() const { return ac_; }

private:
    LocusACQueue* q_;
    LocusAlleleCount* ac_;
};

void accumRange(const UMIBaseErrorModelByBigData* base, const UMIIndelErrorModelByBigData* indel, int minBaseQual,
                DatumDeque& data, size_t first, size_t end, LocusAlleleCount& ac) {
    for (size_t i = first; i < end; ++i) {
        DatumWithReads& d = *data[i];
        // Each datum is in one part only: preparing it in place is safe.
        d.prepare();
        if (d.consensusLen <= 0) continue;
        collect_datum_counts(base, indel, minBaseQual, d, d.reads, d.clips, ac);
    }
}

void accumOne(const UMIBaseErrorModelByBigData* base, const UMIIndelErrorModelByBigData* indel, int minBaseQual,
              DatumDeque& data, size_t first, size_t end, LocusACQueue* acPool) {
    if (!acPool) {
        fprintf(stderr, "Assertion failed: tmpLocusACQueue (variant/src/algo/umi/BigDataTraining)\n");
        abort();
    }
    Borrowed ac(acPool);
    if (!ac.get()) return;
    accumRange(base, indel, minBaseQual, data, first, end, *ac.get());
}

// The data of groups [gb, ge), in group order.
void handleGroups(const UMIParam& param, const ClusterUmiReads& strategy, const ReadFileHeader* header,
                  TagGroupList& groups, size_t gb, size_t ge, DatumDeque& out, uint64_t& used, uint64_t& active) {
    const bool combine = UmiSwitches::get().modelCombineOverlap;
    PairedReadClusterArray paired;
    SingleReadClusterArray single;
    std::vector<BAMRead*> firsts, seconds;
    auto addDatum = [&](const std::vector<BAMRead*>& reads) {
        out.emplace_back(new DatumWithReads(&param.model, reads, param.group_size_tag));
        active += reads.size();
    };
    for (size_t gi = gb; gi < ge; ++gi) {
        TagGroup& g = groups.groups[gi];
        if (g.reads.empty()) continue;
        if (param.duplex != 0 && get_umi_strand(g.reads[0], param.umi_tag) == 2) continue;
        strategy.cluster(header, g.reads, paired, single);
        for (const PairedReadCluster& c : paired) {
            bool overlap = false;
            if (combine)
                for (const auto& p : c.pairs) overlap |= reads_overlap(p.first, p.second, true);
            if (overlap) {
                firsts.clear();
                for (const auto& p : c.pairs) {
                    firsts.push_back(p.first);
                    firsts.push_back(p.second);
                }
                used += firsts.size();
                if (c.pairs.size() >= 2) addDatum(firsts);
                continue;
            }
            firsts.clear();
            seconds.clear();
            for (const auto& p : c.pairs) {
                firsts.push_back(p.first);
                seconds.push_back(p.second);
            }
            used += firsts.size() + seconds.size();
            if (firsts.size() >= 2 && !(firsts[0]->flag & BAM_FUNMAP)) addDatum(firsts);
            if (seconds.size() >= 2 && !(seconds[0]->flag & BAM_FUNMAP)) addDatum(seconds);
        }
        for (const SingleReadCluster& c : single) {
            used += c.reads.size();
            if (c.reads.size() >= 2) addDatum(c.reads);
        }
    }
}

// Group indexes cutting the list into parts of about `per` records or reads
// each (one part without a pool).
std::vector<size_t> groupCuts(const TagGroupList& groups, size_t per) {
    std::vector<size_t> cuts{0};
    size_t n = 0;
    for (size_t gi = 0; gi + 1 < groups.groups.size(); ++gi) {
        n += groups.groups[gi].reads.size() + groups.groups[gi].recordCount;
        if (n >= per) {
            cuts.push_back(gi + 1);
            n = 0;
        }
    }
    cuts.push_back(groups.groups.size());
    return cuts;
}

std::vector<TidInterval> trainingIntervals(const UMIModelParam& p) {
    std::vector<TidInterval> out;
    if (!p.training_intervals) return out;
    for (const auto& iv : *p.training_intervals)
        out.push_back({iv.first, (uint32_t)iv.second.first, (uint32_t)iv.second.second});
    return out;
}

// Adds every accumulator into the first and frees the others. Copies of one
// accumulator are added site range by site range on the pool; the counts are
// integers, so the totals do not depend on the order.
void sum_allele_counts(std::vector<std::unique_ptr<LocusAlleleCount>>& all, thread_coop* pool) {
    LocusAlleleCount& total = *all[0];
    using Sites = std::vector<AlleleCount>;
    // Per interval of the total, the same interval of each other accumulator.
    std::vector<std::vector<Sites*>> columns;
    bool same = true;
    for (auto& kv : total.intervals()) columns.push_back({&kv.second});
    for (size_t k = 1; k < all.size() && same; ++k) {
        auto& m = all[k]->intervals();
        same = m.size() == total.intervals().size();
        size_t i = 0;
        for (auto a = m.begin(), b = total.intervals().begin(); same && a != m.end(); ++a, ++b, ++i) {
            same = !(a->first < b->first) && !(b->first < a->first) && a->second.size() == b->second.size();
            if (same) columns[i].push_back(&a->second);
        }
    }
    if (!same) {
        for (size_t k = 1; k < all.size(); ++k) total += *all[k];
    } else {
        for (size_t k = 1; k < all.size(); ++k) total.duplexStats.addTotals(all[k]->duplexStats);
        constexpr size_t kSitesPerJob = 512;
        struct Job {
            size_t column, begin, end;
        };
        std::vector<Job> jobs;
        for (size_t c = 0; c < columns.size(); ++c)
            for (size_t b = 0; b < columns[c][0]->size(); b += kSitesPerJob)
                jobs.push_back({c, b, std::min(columns[c][0]->size(), b + kSitesPerJob)});
        run_pool_jobs(jobs.size() > 1 ? pool : nullptr, jobs.size(), [&](size_t j) {
            const Job& job = jobs[j];
            Sites& dst = *columns[job.column][0];
            for (size_t k = 1; k < columns[job.column].size(); ++k) {
                const Sites& src = *columns[job.column][k];
                for (size_t i = job.begin; i < job.end; ++i) dst[i] += src[i];
            }
        });
    }
    run_pool_jobs(all.size() > 2 ? pool : nullptr, all.size() - 1, [&](size_t k) { all[k + 1].reset(); });
    all.resize(1);
}

}  // namespace

std::vector<std::pair<size_t, size_t>> UMIErrorModelBigDataBuilder::accumParts(const DatumDeque& data) {
    std::vector<std::pair<size_t, size_t>> parts;
    size_t first = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        sum += data[i]->size();
        if (sum > 1999) {
            parts.emplace_back(first, i + 1);
            first = i + 1;
            sum = 0;
        }
    }
    if (first < data.size()) parts.emplace_back(first, data.size());
    return parts;
}

void UMIErrorModelBigDataBuilder::handleOneChunk(const UMIParam& param, const ClusterUmiReads& strategy,
                                                 const ReadFileHeader* header, TagGroupList& groups,
                                                 DatumDeque& data, TrainingReadCounts& counts,
                                                 thread_coop* pool) const {
    static TimerStats* timer = TimerStats::lookup("handleOneChunk");
    ScopedTimer t(timer);
    // Parts of whole groups as pool tasks, their data joined in group order:
    // a batch's data are the same, and a batch no longer waits on one thread.
    const std::vector<size_t> cuts = groupCuts(groups, pool ? kHandlePartReads : SIZE_MAX);
    const size_t parts = cuts.size() - 1;
    std::vector<DatumDeque> partData(parts);
    std::vector<uint64_t> used(parts, 0), active(parts, 0);
    run_pool_jobs(parts > 1 ? pool : nullptr, parts, [&](size_t k) {
        handleGroups(param, strategy, header, groups, cuts[k], cuts[k + 1], partData[k], used[k], active[k]);
    });
    uint64_t u = 0, a = 0;
    for (size_t k = 0; k < parts; ++k) {
        for (auto& d : partData[k]) data.push_back(std::move(d));
        u += used[k];
        a += active[k];
    }
    std::lock_guard<std::mutex> lock(countersMutex());
    counts.used += u;
    counts.active += a;
}

void UMIErrorModelBigDataBuilder::countBatch(const UMIParam& param, const ClusterUmiReads& strategy,
                                             const ReadFileHeader* header, TagGroupList& groups,
                                             const UMIBaseErrorModelByBigData* base,
                                             const UMIIndelErrorModelByBigData* indel, TrainingReadCounts& counts,
                                             thread_coop* pool) const {
    static TimerStats* timer = TimerStats::lookup("builder_count_batch");
    ScopedTimer t(timer);
    const int minBaseQual = param_->model.err_model_train_min_base_qual;
    const std::vector<size_t> cuts = groupCuts(groups, pool ? kCountPartReads : SIZE_MAX);
    const size_t parts = cuts.size() - 1;
    std::vector<uint64_t> used(parts, 0), active(parts, 0);
    // A part's reads are made, counted and freed by the one task: no batch
    // of data waits in memory, and a read goes back to the heap it came from.
    run_pool_jobs(parts > 1 ? pool : nullptr, parts, [&](size_t k) {
        const size_t gb = cuts[k], ge = cuts[k + 1];
        struct FreeReads {
            TagGroupList& g;
            size_t b, e;
            ~FreeReads() {
                for (size_t i = b; i < e; ++i) {
                    for (BAMRead* r : g.groups[i].reads) delete r;
                    g.groups[i].reads.clear();
                }
            }
        } freeReads{groups, gb, ge};
        groups.wrapGroups(gb, ge);
        DatumDeque data;
        handleGroups(param, strategy, header, groups, gb, ge, data, used[k], active[k]);
        if ((base || indel) && !data.empty()) {
            if (!acPool) {
                fprintf(stderr, "Assertion failed: tmpLocusACQueue (variant/src/algo/umi/BigDataTraining)\n");
                abort();
            }
            Borrowed ac(acPool);
            if (ac.get()) accumRange(base, indel, minBaseQual, data, 0, data.size(), *ac.get());
        }
    });
    uint64_t u = 0, a = 0;
    for (size_t k = 0; k < parts; ++k) {
        u += used[k];
        a += active[k];
    }
    std::lock_guard<std::mutex> lock(countersMutex());
    counts.used += u;
    counts.active += a;
}

void UMIErrorModelBigDataBuilder::accumData(const UMIBaseErrorModelByBigData* base,
                                            const UMIIndelErrorModelByBigData* indel, DatumDeque& data,
                                            thread_coop* pool) const {
    static TimerStats* timer = TimerStats::lookup("builder_accum_data");
    ScopedTimer t(timer);
    const int minBaseQual = param_->model.err_model_train_min_base_qual;
    const std::vector<std::pair<size_t, size_t>> parts = accumParts(data);
    // Each part adds its bases and its indels in one go, into an accumulator
    // of its own: sums do not depend on the order, and a datum is prepared
    // by the one task that holds it.
    if (!base && !indel) return;
    run_pool_jobs(pool, parts.size(), [&](size_t k) {
        accumOne(base, indel, minBaseQual, data, parts[k].first, parts[k].second, acPool);
    });
}

void UMIErrorModelBigDataBuilder::collectChunk(const ClusterUmiReads& strategy, int flags,
                                               const MultiChunkFileInfo& info, LocusACQueue* pool_,
                                               thread_coop* pool, int window, TrainingReadCounts& counts) {
    struct Reset {
        LocusACQueue*& p;
        ~Reset() { p = nullptr; }
    } reset{acPool};
    acPool = pool_;
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    if (flags & 1) base.reset(new UMIBaseErrorModelByBigData(param_->model));
    if (flags & 2) indel.reset(new UMIIndelErrorModelByBigData(param_->model));
    // Strand by strand: the reader keeps the strand suffix in the group key,
    // while every test for a duplex run still sees one.
    UMIParam copy = *param_;
    copy.duplex = -std::abs(copy.duplex);
    // The stream reads ahead on threads of its own: behind the counting
    // tasks of earlier batches on the shared pool, the reader would starve.
    thread_coop readAhead;
    if (pool) {
        readAhead.setRunning(true);
        readAhead.start(std::max(1, std::min(4, pool->threadCount() / 2)));
    }
    struct StopPool {
        thread_coop& p;
        bool started;
        ~StopPool() {
            if (!started) return;
            p.setRunning(false);
            p.stop();
        }
    } stopReadAhead{readAhead, pool != nullptr};
    MultiChunkStream<BamTagLess>* stream = open_umi_tag_stream(info, copy.umi_tag, pool ? &readAhead : nullptr);
    const ReadFileHeader* header = stream->fileHeader();
    UmiCollectLocusACTask task(&copy, stream, info.first, UmiSwitches::get().umiReadChunkSize, window, pool,
                               [&](TagGroupList& groups) {
                                   countBatch(copy, strategy, header, groups, base.get(), indel.get(), counts, pool);
                               });
    task.run();
}

void collect_chunk_allele_counts(const UMIParam& param, const ClusterUmiReads& strategy, int flags,
                                 const MultiChunkFileInfo& info, LocusACQueue* acPool, thread_coop* pool, int window,
                                 TrainingReadCounts& counts) {
    UMIErrorModelBigDataBuilder builder(&param);
    builder.collectChunk(strategy, flags, info, acPool, pool, window, counts);
}

void train_big_data_models(const UMIParam& param, const ClusterUmiReads& strategy,
                           std::unique_ptr<UMIBaseErrorModelByBigData>* base,
                           std::unique_ptr<UMIIndelErrorModelByBigData>* indel, int flags,
                           const std::vector<MultiChunkFileInfo>& files, LocusDepthCount* depth, thread_coop* pool,
                           std::unique_ptr<LocusAlleleCount>* counts_out) {
    static TimerStats* timer = TimerStats::lookup("CollectLocusAlleleCount");
    static TimerStats* accumTimer = TimerStats::lookup("CollectLocusAlleleCount::accum");
    ScopedTimer t(timer);
    if (!pool || pool->threadCount() <= 0) pool = nullptr;
    const int n = pool ? pool->threadCount() : 1;
    LocusACQueue acPool;
    const std::vector<TidInterval> intervals = trainingIntervals(param.model);
    // One accumulator per pool thread: the first made from the intervals and
    // the sampled sites, the others empty copies of it. Pushed as each is
    // made; a failure closes the queue, so that no collection waits on it.
    std::exception_ptr buildError;
    auto buildAccumulators = [&] {
        try {
            std::vector<bool> keep;
            if (depth)
                depth->sampleSites(keep, param.model.locus_max_sites, param.model.locus_min_depth,
                                   param.model.locus_max_delta);
            std::unique_ptr<LocusAlleleCount> first(new LocusAlleleCount(intervals));
            if (depth) depth->mergeSampled(keep, *first);
            for (int i = 1; i < n; ++i) {
                std::unique_ptr<LocusAlleleCount> c = first->emptyCopy();
                if (acPool.push(c.get())) c.release();
            }
            if (acPool.push(first.get())) first.release();
        } catch (...) {
            buildError = std::current_exception();
            acPool.push(nullptr);
        }
    };

    TrainingReadCounts counts;
    std::vector<std::exception_ptr> errors(files.size());
    if (!pool) {
        buildAccumulators();
        for (size_t i = 0; i < files.size() && !buildError; ++i) {
            try {
                collect_chunk_allele_counts(param, strategy, flags, files[i], &acPool, nullptr, 1, counts);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    } else {
        // Each collection waits for its batches; on threads of their own the
        // waits never hold a pool thread that the read-ahead and counting
        // tasks need. At most one collection per pool thread runs at once.
        const int window = std::max(1, n / std::max<int>(1, (int)files.size()));
        const size_t runners = std::min<size_t>(files.size(), (size_t)n);
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (size_t r = 0; r < runners; ++r) {
            threads.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                    try {
                        collect_chunk_allele_counts(param, strategy, flags, files[i], &acPool, pool, window, counts);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                }
            });
        }
        // Made here, off the pool, while the first batches are read: a
        // counting task waiting for one never holds up their making.
        buildAccumulators();
        for (std::thread& th : threads) th.join();
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (buildError) std::rethrow_exception(buildError);
    acPool.push(nullptr);

    std::unique_ptr<LocusAlleleCount> total;
    int64_t mem = 0;
    {
        ScopedTimer a(accumTimer);
        std::vector<std::unique_ptr<LocusAlleleCount>> all;
        while (LocusAlleleCount* ac = acPool.pop()) all.emplace_back(ac);
        if (param.debug)
            for (const auto& ac : all) mem += ac->memoryBytes();
        if (!all.empty()) sum_allele_counts(all, pool);
        if (!all.empty()) total = std::move(all[0]);
    }
    if (param.debug) fprintf(stderr, "total ac mem %ldMB\n", (long)(mem >> 20));
    fprintf(stderr, "Training used %ld reads, active %ld reads\n", (long)counts.used, (long)counts.active);
    if (!total) {
        if (base) base->reset();
        if (indel) indel->reset();
        return;
    }
    if ((flags & 1) && base) {
        if (param.debug > 1) total->print(stderr, nullptr);
        std::unique_ptr<UMIBaseErrorModelByBigData> m(new UMIBaseErrorModelByBigData(param.model));
        if (calc_mu_base(m.get(), total.get()))
            *base = std::move(m);
        else
            base->reset();
    }
    if ((flags & 2) && indel) {
        if (param.debug > 1) total->print(stderr, nullptr);
        std::unique_ptr<UMIIndelErrorModelByBigData> m(new UMIIndelErrorModelByBigData(param.model));
        calc_mu_indel(m.get(), total.get());
        *indel = std::move(m);
    }
    if (counts_out) *counts_out = std::move(total);
}

}  // namespace UMI_MODEL
