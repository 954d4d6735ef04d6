// The error-model share of the UMI context: training data of the first pass,
// the model lines of the score-info header and the consensus set-up.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>

#include "algo/Algo.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/BranchTreeFit.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiObservations.h"
#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiSwitches.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/ModelFile.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VCFHeader.h"

// Gathers training counts for the consensus error models and turns them into working callers. In
// the first pass, each step's deep stretches become an empty site table, the step's duplicate
// clusters are split by UMI and tallied into it, and the finished tallies are fitted and written
// as header lines. The second pass decodes those lines back into model slots, and initConsensus
// builds the callers and the barcode model from them. Depth collection comes before tallying,
// because it sets both the sites and the minimum base quality. Large steps run on the pool with
// private tables that are summed afterwards.
ERROR_FORMATS("%s: Failed to write to file %s: %s\n", "%s: Failed to load model file from score-info line %s: %s",
              "%s: score-info line %s is not Base64 text");
ERROR_FORMATS("%s: Failed to open file %s for read: %s\n", "%s: Failed to load umi_training_prep_data file %s\n");

using UMI_MODEL::LocusAlleleCount;
using UMI_MODEL::LocusDepthCount;
using UMI_MODEL::UMIErrorModel;

namespace {

constexpr size_t kMaxModelBytes = 16384;

// Text that is not a number reads as 0, since strtol reports no error here. The log line appears
// on each call with the variable set, so callers keep the result.
long envSetting(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v) return fallback;
    // The training changes with it: say so once.
    Logger("UMI").info("environment switch %s=%s", name, v);
    return strtol(v, nullptr, 10);
}

// -1 when unset.
int locusMinDepthSetting() {
    // The static makes the environment lookup, and its log line, happen once per process. Later
    // changes to the variable have no effect.
    static const long d = envSetting("model_locus_min_depth", -1);
    return (int)d;
}

// Whether a loaded model fills slot n (0-based): base or indel kind.
bool fitsSlot(const UMIErrorModel* m, int n) {
    // A null model fits no slot. The callers then empty the slot, and a model of the wrong kind is
    // freed by the pointer that still owns it.
    if (!m) return false;
    return n % 2 == 0 ? dynamic_cast<const UMI_MODEL::UMIBaseErrorModel*>(m) != nullptr
                      : dynamic_cast<const UMI_MODEL::UMIIndelErrorModel*>(m) != nullptr;
}

void removeFile(const std::string& path) {
    // lstat does not follow links, so only a regular file at this very path is unlinked. A
    // symbolic link, a directory or a missing path is left alone.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

// Removes the file when the scope ends, on every path.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) removeFile(path);
    }
};

using Item = UMI_MODEL::DatumWithReads;

// Holds references, not copies: the parameters and both models must outlive the tasks that use
// them. collectModelData ensures this by waiting for its tasks before it returns.
struct TrainingModels {
    const UMIParam& param;
    const UMI_MODEL::UMIBaseErrorModelByBigData& base;
    const UMI_MODEL::UMIIndelErrorModelByBigData& indel;
    const BarcodeECCModelBase* barcode;
    int minBaseQual;  // the step's
};

// One item's reads (or the reads of one strand) into target.
void collectItem(const TrainingModels& m, Item& item, const std::vector<BAMRead*>& reads,
                 const SoftClipList& clips, LocusAlleleCount& target) {
    // Bit 1 of the mode asks for base counts and bit 2 for indel counts. Mode 3 passes both
    // models, while mode 1 passes null for the indel one.
    const int mode = m.param.model.err_model_mode;
    UMI_MODEL::collect_datum_counts(mode & 1 ? &m.base : nullptr, mode & 2 ? &m.indel : nullptr,
                                    m.minBaseQual, item, reads, clips, target);
}

// The item's frame, built here or taken from the neighbouring step that
// sees the item too (a read before start or past end).
void prepareItem(Item& item, Locus start, Locus end, const UMI_MODEL::StepFrames& frames) {
    UMI_MODEL::SharedFrames* shared = nullptr;
    // A read before start settles the choice at once, while a read past end is only remembered. An
    // item reaching over both borders therefore uses the frames shared with the preceding step,
    // whatever the order of its reads.
    for (const BAMRead* r : item.reads) {
        if (frames.before && r->pos < start) {
            shared = frames.before;
            break;
        }
        if (frames.after && r->end > end) shared = frames.after;
    }
    // When the neighbour has not supplied the frame, this step builds it and puts it there for the
    // other step to take. An item inside the step has no shared store and is just prepared.
    if (shared && shared->take(item)) return;
    item.prepare();
    if (shared) shared->put(item);
}

// start, end: the step's range. Its groups add to the sites of the range;
// only the groups that start in it compare their strands, so a group seen by
// two steps counts once there.
void collect_locus_training_data(const TrainingModels& m, std::deque<std::unique_ptr<Item>>& items, int first,
                                 int last, Locus start, Locus end, const UMI_MODEL::StepFrames& frames,
                                 LocusAlleleCount* t) {
    std::vector<BAMRead*> strand[2];
    SoftClipList strandClips[2];
    // Strands are told apart only when the barcode model reports dual UMIs. Otherwise the whole
    // item counts as one group.
    const bool dual = m.barcode && m.barcode->dual() > 0;
    for (int i = first; i < last; ++i) {
        Item& item = *items[(size_t)i];
        prepareItem(item, start, end, frames);
        if (item.consensusLen <= 0) continue;
        if (!dual) {
            collectItem(m, item, item.reads, item.clips, *t);
            continue;
        }
        for (int s = 0; s < 2; ++s) {
            strand[s].clear();
            strandClips[s].clear();
        }
        for (size_t r = 0; r < item.reads.size(); ++r) {
            // A read whose strand is neither 0 nor 1 joins neither strand list. Its clip is looked
            // up by the same index, so strand[d] and strandClips[d] stay parallel; a missing clip
            // becomes (0, 0).
            const int d = get_umi_strand(item.reads[r], m.param.umi_tag);
            if (d != 0 && d != 1) continue;
            strand[d].push_back(item.reads[r]);
            strandClips[d].push_back(r < item.clips.size() ? item.clips[r] : std::make_pair(0, 0));
        }
        if (strand[0].empty() && strand[1].empty()) continue;
        // With one strand only there is nothing to compare, so the item is tallied whole, as in
        // the case without dual UMIs. That uses all of the item's reads, including those without a
        // strand.
        if (strand[0].empty() || strand[1].empty()) {
            collectItem(m, item, item.reads, item.clips, *t);
            continue;
        }
        const Locus at = item.reads[0]->pos;
        // The first read's start decides which step compares the strands. With a range of [1000,
        // 2000), a group starting at 1990 is compared here, and the next step, starting at 2000,
        // adds only its site counts.
        t->duplexStats.enabled = at >= start && at < end ? 1 : 0;
        for (int s = 0; s < 2; ++s) collectItem(m, item, strand[s], strandClips[s], *t);
        // Switched off and emptied after both strands, so that nothing pending from this item
        // meets the strands of the next one.
        t->duplexStats.enabled = 0;
        t->duplexStats.pendingBase.clear();
        t->duplexStats.pendingIndel.clear();
    }
}

// Adds the tasks' tables (copies of target's intervals) to target: the
// duplex totals here, the sites in ranges on the pool. The counts are
// integers, so any order gives the same sums.
void addTaskTables(LocusAlleleCount& target, const std::vector<std::unique_ptr<LocusAlleleCount>>& parts,
                   thread_coop* pool) {
    using Sites = std::vector<UMI_MODEL::AlleleCount>;
    // Pointers to the site vectors, in interval order, let the tasks below reach interval i by
    // index. They stay valid because no table gains or loses intervals here.
    std::vector<Sites*> dst;
    for (auto& kv : target.intervals()) dst.push_back(&kv.second);
    std::vector<std::vector<const Sites*>> src;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k]) continue;  // a task that found no part left
        src.emplace_back();
        target.duplexStats.addTotals(parts[k]->duplexStats);
        std::vector<const Sites*>& from = src.back();
        for (const auto& kv : parts[k]->intervals()) from.push_back(&kv.second);
        // Sums go by position, so each part must have the same intervals with the same lengths as
        // the target. emptyCopy provides that shape, and a mismatch is reported as an assertion.
        if (from.size() != dst.size()) UMI_MODEL::locus_stat_assertion("src.size() == dst.size()");
        for (size_t i = 0; i < dst.size(); ++i)
            if (from[i]->size() != dst[i]->size()) UMI_MODEL::locus_stat_assertion("src.size() == dst.size()");
    }
    constexpr size_t kRange = 256;
    std::vector<std::future<void>> tasks;
    for (size_t i = 0; i < dst.size(); ++i) {
        // Each site range belongs to one task, which adds all the parts to it, so no lock is
        // needed. An interval of 600 sites gives the ranges 0-256, 256-512 and 512-600.
        for (size_t a = 0; a < dst[i]->size(); a += kRange) {
            const size_t b = std::min(dst[i]->size(), a + kRange);
            tasks.push_back(thread_coop::submit(pool, [&, i, a, b]() {
                Sites& d = *dst[i];
                for (size_t k = 0; k < src.size(); ++k) {
                    const Sites& from = *src[k][i];
                    for (size_t j = a; j < b; ++j) d[j] += from[j];
                }
            }));
        }
    }
    // The tasks refer to dst and src on this stack frame, so they must be finished before the
    // function returns.
    parallel_sort::waitAll(pool, tasks);
}

} // namespace

std::string UmiContext::newTempFile() const {
    // The run's private directory comes first, then a TMPDIR that is set and not empty, then /tmp.
    std::string dir = tempDir;
    if (dir.empty()) {
        const char* root = getenv("TMPDIR");
        dir = root && *root ? root : "/tmp";
    }
    return Algo::tempfile(dir, "quandrel_dedup", 0);
}

// ---- pass 1: training sites and observations ----

namespace {

// The reads a step needs before it can hold a training stretch, and the
// least run of deep positions.
struct DepthRule {
    int64_t minDepth, run;
    DepthRule(bool barcode) {
        const int setting = locusMinDepthSetting();
        // A setting of 0 or more replaces both default depths, while the run length depends only
        // on whether there is a barcode model. Unset, stretches need depth 1000 over 50 positions
        // with barcodes, or depth 600 over 10 without.
        minDepth = setting >= 0 ? setting : (barcode ? 1000 : 600);
        run = barcode ? 50 : 10;
    }
};

} // namespace

// Uses the same rule, margins and overlap test as collectLocusDepth, so false here means that call
// would return null. True promises nothing, because the reads counted may be spread too thinly to
// form a stretch.
bool UmiContext::mayReachTrainingDepth(Locus start, Locus end, const std::list<Read*>& reads) const {
    const DepthRule rule(barcode_ != nullptr);
    if ((int64_t)reads.size() < rule.minDepth) return false;
    // A run that touches the step can begin or end at most run - 1 positions outside it. For a run
    // of 50 and the step [1000, 2000), the window is [951, 2049).
    const int64_t lo = std::max<int64_t>(0, (int64_t)start - (rule.run - 1)), hi = (int64_t)end + (rule.run - 1);
    int64_t near = 0;
    for (const Read* r : reads)
        if ((int64_t)r->pos < hi && (int64_t)r->end > lo && ++near >= rule.minDepth) return true;
    return false;
}

std::unique_ptr<LocusAlleleCount> UmiContext::collectLocusDepth(Locus start, Locus end,
                                                                const std::vector<Read*>& reads, thread_coop* pool) {
    int minQual = -1;
    std::unique_ptr<LocusAlleleCount> t = collectLocusDepth(start, end, reads, pool, minQual);
    // A step with too few reads returns -1 and leaves the earlier quality in place. Otherwise the
    // value stays in the context for the collectModelData overload that takes no minQual.
    if (minQual >= 0) simplex.model.err_model_train_min_base_qual = minQual;
    return t;
}

// Counts depth per position over the step and its margins, keeps the long enough deep runs clipped
// to the step, and returns a zeroed table over them. minQual is set before the test for kept runs,
// so a step with enough reads but no deep stretch still reports its quality.
std::unique_ptr<LocusAlleleCount> UmiContext::collectLocusDepth(Locus start, Locus end,
                                                                const std::vector<Read*>& reads, thread_coop* pool,
                                                                int& minQual) const {
    minQual = -1;
    static TimerStats* timer = TimerStats::lookup("LocusDepthCount::accum");
    const DepthRule rule(barcode_ != nullptr);
    const int64_t minDepth = rule.minDepth, m = rule.run;
    const int64_t lo = std::max<int64_t>(0, (int64_t)start - (m - 1)), hi = (int64_t)end + (m - 1);
    std::vector<Read*> selected;
    for (Read* r : reads)
        if ((int64_t)r->pos < hi && (int64_t)r->end > lo) selected.push_back(r);
    // The second test matters when the depth setting is 0: the contig is taken from the first
    // selected read, so there must be one.
    if ((int64_t)selected.size() < minDepth || selected.empty()) return nullptr;

    const std::vector<Contig>& contigs = header->getContigs();
    const int32_t tid = selected[0]->tid;
    const char* contig = tid >= 0 && (size_t)tid < contigs.size() ? contigs[(size_t)tid].name : "";
    char region[512];
    // The region text counts from 1 and includes its end, while lo and hi are zero-based and
    // half-open. Only the start is shifted: [951, 2049) becomes 952-2049.
    snprintf(region, sizeof region, "%s:%lld-%lld", contig, (long long)lo + 1, (long long)hi);
    IntervalList list;
    list.add(region);
    UMI_MODEL::TidIntervals intervals = UMI_MODEL::load_tid_intervals(region, list, contigs);

    const int mode = simplex.model.err_model_mode & 3;
    LocusDepthCount depth(*intervals, mode);
    uint64_t qd[256] = {};
    {
        ScopedTimer t(timer);
        auto accumulate = [&](size_t a, size_t b, LocusDepthCount& into, uint64_t* hist) {
            // Four histograms in turn: binned qualities repeat, and one
            // counter would make each increment wait for the last.
            uint64_t h[4][256] = {};
            for (size_t i = a; i < b; ++i) {
                const Read* r = selected[i];
                into.add(r);
                const uint8_t* q = r->getQuals();
                // A read without qualities still adds to the depth, but not to the quality
                // histogram.
                if (!q) continue;
                const int len = r->len;
                int j = 0;
                for (; j + 4 <= len; j += 4) {
                    ++h[0][q[j]];
                    ++h[1][q[j + 1]];
                    ++h[2][q[j + 2]];
                    ++h[3][q[j + 3]];
                }
                // The one to three bases left after the groups of four go into the first
                // histogram. The four are summed below, so it does not matter which one a base
                // lands in.
                for (; j < len; ++j) ++h[0][q[j]];
            }
            for (int v = 0; v < 256; ++v) hist[v] += h[0][v] + h[1][v] + h[2][v] + h[3][v];
        };
        // One slice per thread: the reads of a step are alike, and each
        // slice's table is summed once.
        const size_t n = selected.size();
        // A slice is worth about 2000 reads or more: 3999 reads give one slice and run inline,
        // while 10000 reads on eight threads give five.
        const size_t slices = pool ? std::min<size_t>((size_t)pool->threadCount(), n / 2000) : 0;
        if (slices > 1) {
            std::vector<std::unique_ptr<LocusDepthCount>> own(slices);
            std::vector<std::array<uint64_t, 256>> hists(slices);
            std::vector<std::future<void>> tasks;
            // Rounded up so that the slices cover every read. With 10001 reads and five slices the
            // chunk is 2001, and the last slice takes the remaining 1997; the min with n below
            // keeps its end in bounds.
            const size_t chunk = (n + slices - 1) / slices;
            for (size_t k = 0; k < slices; ++k) {
                tasks.push_back(thread_coop::submit(pool, [&, k]() {
                    // Each task creates and fills its own table and histogram, so the tasks share
                    // only data that they read.
                    own[k].reset(new LocusDepthCount(*intervals, mode));
                    hists[k].fill(0);
                    accumulate(std::min(n, k * chunk), std::min(n, (k + 1) * chunk), *own[k], hists[k].data());
                }));
            }
            parallel_sort::waitAll(pool, tasks);
            for (size_t k = 0; k < slices; ++k) {
                depth += *own[k];
                for (int q = 0; q < 256; ++q) qd[q] += hists[k][(size_t)q];
            }
        } else {
            accumulate(0, n, depth, qd);
        }
    }

    std::vector<UMI_MODEL::TidInterval> kept;
    for (const auto& kv : depth.intervals()) {
        int64_t runStart = -1;
        const int64_t base = kv.first.start;
        // Ends the open run at b, which is exclusive. The length is tested before clipping, so a
        // run across a step border is judged whole by both steps. With a run of 50 and start 1000,
        // positions [960, 1010) qualify and are kept as [1000, 1010).
        auto close = [&](int64_t b) {
            if (runStart < 0) return;
            if (b - runStart >= m) {
                const int64_t a = std::max<int64_t>(runStart, start), e = std::min<int64_t>(b, end);
                if (e > a) kept.push_back({kv.first.tid, (uint32_t)a, (uint32_t)e});
            }
            runStart = -1;
        };
        for (size_t i = 0; i < kv.second.size(); ++i) {
            if (kv.second[i].depth() >= minDepth) {
                if (runStart < 0) runStart = base + (int64_t)i;
            } else {
                close(base + (int64_t)i);
            }
        }
        // A run still deep at the interval's last position has no shallow position after it to end
        // it, so it is closed here.
        close(base + (int64_t)kv.second.size());
    }

    // The quality at 90% of the step's bases, counted from the top.
    uint64_t total = 0;
    for (uint64_t c : qd) total += c;
    int cutoff = -1;
    if (total) {
        // Walks down from the highest quality until strictly more than 90% of the bases are
        // covered. With 80 bases at 37, 15 at 25 and 5 at 11, left goes 90, 10, -5 and the cutoff
        // is 25. Had 90 bases been at 37, left would be exactly 0 and the walk would go on to the
        // next quality present.
        double left = std::nearbyint(0.9 * (double)total);
        for (int q = 255; q >= 0; --q) {
            if (!qd[q]) continue;
            cutoff = q;
            left -= (double)qd[q];
            if (left < 0) break;
        }
    }
    if (simplex.debug > 2)
        fprintf(stderr, "%s:%d-%d total bq %ld cutoff bq at %f is %d\n", contig, (int)start + 1, (int)end,
                (long)total, 0.9, cutoff);
    // A positive option overrides the measured cutoff. Otherwise the value never falls below 25,
    // which also covers a step without any qualities, where the cutoff is still -1.
    minQual = umi_model_min_base_qual > 0 ? umi_model_min_base_qual : std::max(cutoff, 25);
    if (kept.empty()) return nullptr;

    std::unique_ptr<LocusAlleleCount> table(new LocusAlleleCount(kept));
    for (auto& kv : table->intervals()) {
        for (size_t i = 0; i < kv.second.size(); ++i) {
            // The depth table covers the margins too and its intervals start elsewhere, so the
            // site is looked up by absolute position. A position not found gets 0 as its major
            // allele.
            const UMI_MODEL::DepthCount* d = depth.find(kv.first.tid, (int64_t)kv.first.start + (int64_t)i);
            UMI_MODEL::AlleleCount& a = kv.second[i];
            a.majorBase = d ? d->majorBase() : 0;
            a.baseSplit.assign(UMI_MODEL::kSplitEntries, {0, 0});
            // Indel tallies get room only when the mode asks for them; base tallies are always
            // laid out.
            if (mode & 2) {
                a.majorIndel = d ? d->majorIndel() : 0;
                a.indelSplit.assign(UMI_MODEL::kSplitEntries, 0);
            }
        }
    }
    return table;
}

void UmiContext::collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                                  Locus start, Locus end, LocusAlleleCount& target, thread_coop* pool) {
    // Relies on the quality left in the context by the overload of collectLocusDepth that stores
    // it, so that call must come first for the same step.
    collectModelData(pairs, singles, start, end, target, pool, simplex.model.err_model_train_min_base_qual);
}

// Splits the clusters by UMI, turns each usable group into items and tallies these into target,
// inline or in parts on the pool. The context itself is not changed: the step's quality goes into
// a local copy of the model parameters, so several steps may run at once with separate targets.
void UmiContext::collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                                  Locus start, Locus end, LocusAlleleCount& target, thread_coop* pool,
                                  int minQual, const UMI_MODEL::StepFrames* shared) const {
    const UMI_MODEL::StepFrames frames = shared ? *shared : UMI_MODEL::StepFrames();
    using Items = std::deque<std::unique_ptr<Item>>;
    // The clusters [pa, pb) of pairs and [sa, sb) of singles split by UMI,
    // each group's reads made items.
    auto makeItems = [&](size_t pa, size_t pb, size_t sa, size_t sb, Items& items) {
        PairedReadClusterArray pairGroups;
        SingleReadClusterArray singleGroups;
        for (size_t i = pa; i < pb; ++i) {
            const PairedReadCluster& c = pairs[i];
            // A cluster of one pair cannot hold a group of two, so it is passed over before the
            // grouping work. Without a barcode model the whole cluster counts as one group.
            if (c.pairs.size() < 2) continue;
            if (barcode_)
                barcode_->groupPairs(c, pairGroups, nullptr, pool);
            else
                pairGroups.push_back(c);
        }
        for (size_t i = sa; i < sb; ++i) {
            const SingleReadCluster& c = singles[i];
            if (c.reads.size() < 2) continue;
            if (barcode_)
                barcode_->groupReads(c, singleGroups, nullptr, pool);
            else
                singleGroups.push_back(c);
        }
        auto addItem = [&](const std::vector<BAMRead*>& reads) {
            // Splitting by UMI can leave groups of one read, which are dropped here. Of the reads,
            // only the first is tested for being present and mapped.
            if (reads.size() < 2 || !reads[0] || (reads[0]->flag & BAM_FUNMAP)) return;
            bool inside = false;
            // One read overlapping the half-open step is enough to keep the item, so a group on a
            // border is seen by both steps.
            for (const BAMRead* r : reads) inside |= r->pos < end && r->end > start;
            if (!inside) return;
            items.emplace_back(new Item(&simplex.model, reads, simplex.group_size_tag));
        };
        std::vector<BAMRead*> firsts, seconds;
        const bool combine = UmiSwitches::get().modelCombineOverlap;
        for (const PairedReadCluster& g : pairGroups) {
            firsts.clear();
            seconds.clear();
            bool overlap = false;
            for (const auto& p : g.pairs) {
                // One overlapping pair is enough to put both mates of the whole group into a
                // single item. Three pairs then give one item of six reads, where otherwise they
                // give two items of three, first mates and second mates apart.
                if (combine && p.first && p.second && reads_overlap(p.first, p.second, true)) overlap = true;
            }
            if (overlap) {
                if (g.pairs.size() < 2) continue;
                for (const auto& p : g.pairs) {
                    firsts.push_back(p.first);
                    firsts.push_back(p.second);
                }
                items.emplace_back(new Item(&simplex.model, firsts, simplex.group_size_tag));
                continue;
            }
            for (const auto& p : g.pairs) {
                if (p.first) firsts.push_back(p.first);
                if (p.second) seconds.push_back(p.second);
            }
            addItem(firsts);
            addItem(seconds);
        }
        for (const SingleReadCluster& g : singleGroups) addItem(g.reads);
    };

    UMIModelParam stepModel = simplex.model;
    stepModel.err_model_train_min_base_qual = minQual;
    UMI_MODEL::UMIBaseErrorModelByBigData base(stepModel);
    UMI_MODEL::UMIIndelErrorModelByBigData indel(stepModel);
    const TrainingModels models{simplex, base, indel, barcode_, minQual};
    // Parts of about 500 reads of clusters that can make groups, taken in
    // turn by one task per thread: small parts even out the threads' shares,
    // and each task keeps one table for all the parts it takes.
    struct Cut {
        // Half-open cluster ranges, pa to pb in pairs and sa to sb in singles. Either may be
        // empty, and one part may hold both the last pairs and the first singles.
        size_t pa, pb, sa, sb;
    };
    std::vector<Cut> cuts;
    if (pool && pool->threadCount() > 0) {
        constexpr int64_t kPartReads = 500;
        int64_t got = 0;
        size_t from = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            // A cluster of 100 pairs counts as 200 reads, so the third such cluster closes a part
            // at 600. Clusters too small to form a group add no weight but stay inside the range,
            // where makeItems skips them.
            if (pairs[i].pairs.size() >= 2) got += 2 * (int64_t)pairs[i].pairs.size();
            if (got >= kPartReads) {
                cuts.push_back({from, i + 1, 0, 0});
                from = i + 1;
                got = 0;
            }
        }
        size_t sfrom = 0;
        for (size_t i = 0; i < singles.size(); ++i) {
            if (singles[i].reads.size() >= 2) got += (int64_t)singles[i].reads.size();
            if (got >= kPartReads) {
                // The weight left over from the pairs carries on into the singles, so the first
                // part closed here also takes the remaining pairs. From then on from equals
                // pairs.size() and the pair range is empty.
                cuts.push_back({from, pairs.size(), sfrom, i + 1});
                from = pairs.size();
                sfrom = i + 1;
                got = 0;
            }
        }
        // With no weight left, any clusters still outside a part are too small to make an item and
        // can be left out.
        if (got > 0) cuts.push_back({from, pairs.size(), sfrom, singles.size()});
    }
    // Without a pool, or with work for one part only, everything goes straight into target, and no
    // table is copied or summed.
    if (cuts.size() < 2) {
        Items items;
        makeItems(0, pairs.size(), 0, singles.size(), items);
        if (!items.empty()) collect_locus_training_data(models, items, 0, (int)items.size(), start, end, frames, &target);
        return;
    }
    // Nobody writes the step's table while the tasks run; their copies are
    // summed after.
    const size_t workers = std::min(cuts.size(), (size_t)pool->threadCount());
    std::vector<std::unique_ptr<LocusAlleleCount>> parts(workers);
    std::atomic<size_t> next{0};
    std::vector<std::future<void>> tasks;
    for (size_t k = 0; k < workers; ++k) {
        tasks.push_back(thread_coop::submit(pool, [&, k]() {
            Items items;
            // fetch_add hands each part to exactly one task, and a task keeps taking parts until
            // none are left. Only task k touches parts[k], so the tables need no lock.
            for (size_t c; (c = next.fetch_add(1)) < cuts.size();) {
                // A task that starts once the parts are gone (the pool was
                // busy, its waiter ran the others) copies no table.
                if (!parts[k]) parts[k] = target.emptyCopy();
                items.clear();
                makeItems(cuts[c].pa, cuts[c].pb, cuts[c].sa, cuts[c].sb, items);
                collect_locus_training_data(models, items, 0, (int)items.size(), start, end, frames, parts[k].get());
            }
        }));
    }
    // The tasks use this frame's locals by reference and copy target's shape, so target may be
    // written only after all have finished. A task that found no part leaves a null entry, which
    // addTaskTables skips.
    parallel_sort::waitAll(pool, tasks);
    addTaskTables(target, parts, pool);
}

// ---- the model lines ----

namespace {

// The simplex models fitted to counts, per err_model_mode.
void fitModels(const UMIParam& simplex, LocusAlleleCount& counts,
               std::unique_ptr<UMI_MODEL::UMIBaseErrorModelByBigData>& base,
               std::unique_ptr<UMI_MODEL::UMIIndelErrorModelByBigData>& indel) {
    // A kind the mode does not ask for stays null, and the callers treat null as a model that is
    // absent.
    if (simplex.model.err_model_mode & 1) {
        base.reset(new UMI_MODEL::UMIBaseErrorModelByBigData(simplex.model));
        UMI_MODEL::calc_mu_base(base.get(), &counts);
    }
    if (simplex.model.err_model_mode & 2) {
        indel.reset(new UMI_MODEL::UMIIndelErrorModelByBigData(simplex.model));
        UMI_MODEL::calc_mu_indel(indel.get(), &counts);
    }
}

} // namespace

// Fits the models to the tallies of the whole first pass, so it must run after every step's table
// has been added to alleleCounts. Each model goes through a temporary file, whose bytes become one
// Base64 header line. Without tallies nothing is written.
void UmiContext::saveModels(VCFHeader& out) {
    if (!alleleCounts) return;
    if (debug) {
        // Named in the log, kept for the user: beside the output.
        const std::string base = Algo::tempfile(dumpDir.empty() ? "." : dumpDir, "quandrel_dedup", 0);
        // dumpModels writes to this name plus a suffix, so a file at the bare name is not needed.
        removeFile(base);
        dumpModels(base);
    }
    simplex.debug = debug;
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModelByBigData> indel;
    fitModels(simplex, *alleleCounts, base, indel);
    std::unique_ptr<UMIErrorModel> duplexBase, duplexIndel;
    // Duplex models are derived from the strand comparisons together with the simplex fits, so
    // they are made last and only for dual UMIs.
    if (barcode_ && barcode_->dual() > 0)
        simplex.makeDuplexModels(alleleCounts->duplexStats, base.get(), indel.get(), duplexBase, duplexIndel);
    const UMIErrorModel* slot[4] = {base.get(), indel.get(), duplexBase.get(), duplexIndel.get()};
    bool written[5] = {false, false, false, false, false};
    int lines = 0;
    std::vector<char> bytes(kMaxModelBytes);
    for (int n = 1; n <= 4; ++n) {
        const bool attempt = n == 1 || ((n == 2 || n == 3) && written[1]) || (n == 4 && written[2]);
        if (!attempt) continue;
        TempFile tmp{newTempFile()};
        if (slot[n - 1]) slot[n - 1]->save(tmp.path.c_str());
        FILE* f = fopen(tmp.path.c_str(), "rb");
        // A model that was not fitted or not saved shows up as a missing or empty file. Its line
        // is skipped and the loop goes on.
        if (!f) continue;
        const size_t got = fread(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        if (!got) continue;
        char key[32];
        snprintf(key, sizeof key, "consensus_mod_%d", n);
        out.addLine(key, base64_line(bytes.data(), got).c_str());
        written[n] = true;
        ++lines;
    }
    if (!lines) fprintf(stderr, "Not enought data. consensus mode is off!\n");
}

void UmiContext::dumpModels(const std::string& path) {
    if (!alleleCounts) return;
    if (debug > 1) alleleCounts->print(stderr, header ? &header->getContigs() : nullptr);
    // The debug level is raised on a copy, so a dump leaves the context's parameters alone. The
    // models are fitted afresh from alleleCounts, and the slots filled by loadModels are neither
    // used nor changed.
    UMIParam param = simplex;
    param.debug = debug;
    param.model.debug = debug;
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModelByBigData> indel;
    fitModels(param, *alleleCounts, base, indel);
    if (base && base->save((path + ".base").c_str())) fprintf(stderr, "dump base model to %s\n", (path + ".base").c_str());
    if (indel && indel->save((path + ".indel").c_str()))
        fprintf(stderr, "dump indel model to %s\n", (path + ".indel").c_str());
    if (barcode_ && barcode_->dual() > 0) {
        std::unique_ptr<UMIErrorModel> duplexBase, duplexIndel;
        param.makeDuplexModels(alleleCounts->duplexStats, base.get(), indel.get(), duplexBase, duplexIndel);
        if (duplexBase && duplexBase->save((path + ".duplex.base").c_str()))
            fprintf(stderr, "dump duplex base model to %s\n", (path + ".duplex.base").c_str());
        if (duplexIndel && duplexIndel->save((path + ".duplex.indel").c_str()))
            fprintf(stderr, "dump duplex indel model to %s\n", (path + ".duplex.indel").c_str());
    }
}

// Reverses saveModels: each line is decoded, written to a temporary file and read back by the
// model loader, which takes a path. A missing line is skipped, while a damaged one throws with the
// stage and the line's name.
void UmiContext::loadModels(const VCFHeader& h) {
    std::string bytes;
    for (int n = 1; n <= 4; ++n) {
        char key[32];
        snprintf(key, sizeof key, "consensus_mod_%d", n);
        size_t pos = 0;
        const char* value = h.getValue(key, pos);
        if (!value) continue;
        if (!base64_decode_strict(value, bytes))
            throw InvalidArgument(format_error("%s: score-info line %s is not Base64 text", stageName.c_str(), key));
        TempFile tmp{newTempFile()};
        FILE* f = fopen(tmp.path.c_str(), "wb");
        if (!f)
            throw RuntimeError(
                format_error("%s: Failed to write to file %s: %s\n", stageName.c_str(), tmp.path.c_str(), strerror(errno)));
        const bool bad = fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size();
        // fclose may overwrite errno, so the write's error is saved first. fclose is checked as
        // well because buffered bytes may reach the disk only then, and the file must be complete
        // before the loader opens it.
        const int err = errno;
        if (fclose(f) != 0 || bad)
            throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", stageName.c_str(),
                                            tmp.path.c_str(), strerror(bad ? err : errno)));
        std::unique_ptr<UMIErrorModel> m;
        try {
            m = UMIErrorModel::createFromFile(simplex.model, tmp.path.c_str());
        } catch (const Exception& x) {
            // The reason is placed inside a longer message, so its trailing newlines and its
            // leading "Error: " are removed.
            std::string why = x.text();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            if (why.compare(0, 7, "Error: ") == 0) why.erase(0, 7);
            throw InvalidArgument(
                format_error("%s: Failed to load model file from score-info line %s: %s", stageName.c_str(), key,
                             why.c_str()));
        }
        // Slot n - 1 belongs to line n. A model of the wrong kind leaves the slot empty, as if it
        // had not been present.
        models_[n - 1].reset(fitsSlot(m.get(), n - 1) ? m.release() : nullptr);
    }
    initConsensus();
}

void UmiContext::loadModelFiles(const std::string& base) {
    static const char* const kSuffix[4] = {".base", ".indel", ".duplex.base", ".duplex.indel"};
    for (int n = 0; n < 4; ++n) {
        const std::string path = base + kSuffix[n];
        // A missing or unreadable file leaves its slot as it was. A readable file that the loader
        // rejects throws from createFromFile.
        if (access(path.c_str(), R_OK) != 0) continue;
        std::unique_ptr<UMIErrorModel> m = UMIErrorModel::createFromFile(simplex.model, path.c_str());
        models_[n].reset(fitsSlot(m.get(), n) ? m.release() : nullptr);
    }
    initConsensus();
}

// Must run after any change to the slots or the UMI options, because the callers and the barcode
// model are built from them. It replaces the barcode model, so it belongs to the context that owns
// it, not to an engine copy.
void UmiContext::initConsensus() {
    simplex.debug = debug;
    simplex.prepare();
    if (!models_[0]) models_[2].reset();
    if (!models_[1]) models_[3].reset();
    simplexCaller_.reset();
    duplexCaller_.reset();
    // The base model decides whether there is a simplex caller at all; the indel model is optional
    // and may be null.
    if (models_[0]) simplexCaller_.reset(new UMIConsensusCaller(simplex, models_[0].get(), models_[1].get()));
    // Duplex consensus needs the UMI tag to tell the strands apart, so without a tag both duplex
    // models are dropped.
    if (models_[2] && simplex.umi_tag.empty()) {
        models_[2].reset();
        models_[3].reset();
    }
    if (models_[2]) {
        // The flag is cleared before the copy so that the duplex parameters carry duplex 0, and it
        // is set on simplex only after the duplex caller exists.
        simplex.duplex = 0;
        duplex = simplex;
        duplex.pre_umi_error_rate = duplex.ins_error_qual = duplex.del_error_qual = 255;
        duplex.prepare();
        duplexCaller_.reset(new UMIConsensusCaller(duplex, models_[2].get(), models_[3].get()));
        simplex.duplex = 1;
        const UMI_MODEL::ErrorModel* b = models_[2]->getErrorModel(2, 0);
        if (b && b->trans_matrix) {
            // The duplex rate is the error the pre-UMI stage may add.
            const auto* s = dynamic_cast<const UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(b);
            // Turns the error rate into a Phred value: 0.001 becomes 30. A rate of 0 has no
            // logarithm and leaves the configured value in place.
            if (s && s->errRate > 0) simplex.pre_umi_error_rate = (int)std::nearbyint(-10 * std::log10(s->errRate));
        }
        const UMI_MODEL::ErrorModel* i = models_[3] ? models_[3]->getErrorModel(2, 0) : nullptr;
        if (const auto* im = dynamic_cast<const UMI_MODEL::IndelErrorModel*>(i)) {
            // The priors are already logarithms, so scaling by -10 gives the quality: -4.5 becomes
            // 45. The first argument is 1 for an insertion and -1 for a deletion.
            simplex.ins_error_qual = (int)std::nearbyint(-10 * im->logPrior(1, 1));
            simplex.del_error_qual = (int)std::nearbyint(-10 * im->logPrior(-1, 1));
        }
        // Prepared a second time because the rates taken from the duplex models have changed since
        // the first call.
        simplex.prepare();
    } else {
        simplex.duplex = 0;
    }
    if (simplex.umi_tag.empty()) return;
    delete barcode_;
    // Cleared before the new model is built, so that a constructor that throws does not leave a
    // pointer to the deleted one.
    barcode_ = nullptr;
    if (umi_ecc_dist == 0) {
        barcode_ = new BarcodeECCModelBase(simplex.umi_tag, -1);
        return;
    }
    int32_t mode = umi_ecc_mode;
    // RNA clusters are large: by segment for Hamming 1, else by minimizer.
    if (rna && mode == 0) mode = umi_ecc_lev_dist == 0 && umi_ecc_dist == 1 ? 10 : 90;
    barcode_ = new BarcodeECCModelByMatch(simplex.umi_tag, umi_ecc_dist, umi_ecc_lev_dist, mode);
}

void UmiContext::loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& intervals, const std::string& path) {
    FILE* in = fopen(path.c_str(), "rb");
    if (!in)
        throw RuntimeError(format_error("%s: Failed to open file %s for read: %s\n", stageName.c_str(), path.c_str(),
                                        strerror(errno)));
    // Closes the file on every way out, including the throw for a short read. It comes after the
    // null check, so it never holds a null file.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
    auto depth = std::unique_ptr<UMI_MODEL::LocusDepthCount>(
        new UMI_MODEL::LocusDepthCount(intervals, simplex.model.err_model_mode & 3));
    // A position cut short is as bad as a missing one: its counts would be
    // half the file's and half zero.
    for (auto& kv : depth->intervals())
        for (UMI_MODEL::DepthCount& d : kv.second) {
            // The number of values per position comes from the table, so the intervals and the
            // error model mode must match those the file was made with. Bytes after the last
            // position are not looked at.
            const size_t nb = (size_t)d.nBase, ni = (size_t)d.nIndel;
            if (fread(d.baseDepth, sizeof(int32_t), nb, in) != nb || fread(d.indelDepth, sizeof(int32_t), ni, in) != ni)
                throw RuntimeError(
                    format_error("%s: Failed to load umi_training_prep_data file %s\n", stageName.c_str(), path.c_str()));
        }
    // The old tallies are replaced only once the whole file has been read, so a failed load leaves
    // both members as they were.
    alleleCounts.reset(new LocusAlleleCount(intervals));
    std::vector<bool> keep;
    depth->sampleSites(keep, 1000000, 1000, 1.0);
    depth->mergeSampled(keep, *alleleCounts);
    depthCounts = std::move(depth);
}
