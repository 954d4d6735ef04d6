#include "driver/Sharder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/TimerStats.h"
#include "driver/DataProfile.h"
#include "driver/DriverOptions.h"

SharderOptions SharderOptions::fromDriver(const DriverOptions& o) {
    SharderOptions s;
    s.threads = o.threads;
    s.shardLength = o.traverseLength;
    s.groupRefLen = o.traverseGroupRefLen;
    s.groupRefGap = o.traverseGroupRefGap;
    s.interPolicy = o.interStealPolicy;
    s.intraPolicy = o.intraStealPolicy;
    s.capacity = (uint32_t)o.schedulerCapacity;
    s.memoryCapacity = o.schedulerMemoryCapacity;
    s.progressLevel = ::progressLevel;
    s.step = o.traverseStep ? o.traverseStep : 1;
    return s;
}

// ---------------------------------------------------------------------------
// ShardScheduler

namespace {
// The linear index's windows (BAI, and CSI as made by default).
constexpr Locus kIndexWindow = 1u << 14;
constexpr Locus kNearWindowStart = 1024;
}  // namespace

ShardScheduler::ShardScheduler(const SharderOptions& o)
    : queues(o.threads > 0 ? o.threads : 1),
      workers(o.threads > 0 ? o.threads : 1),
      groupRefLen(o.groupRefLen < 1 ? 1 : o.groupRefLen),
      groupRefGap(o.groupRefGap),
      interPolicy(o.interPolicy),
      intraPolicy(o.intraPolicy),
      neighbourSpan(o.neighbourSpan) {
    random[0] = 7919;
    random[1] = 0;
    random[2] = 0;
}

ShardScheduler::~ShardScheduler() {}

bool ShardScheduler::next(Shard& out, int worker) {
    std::lock_guard<std::mutex> lock(mutex);
    return nextLocked(out, worker);
}

bool ShardScheduler::fillGroup(std::deque<Shard>& q) {
    q.clear();
    Shard s;
    bool whole = false;
    if (held.contig) {
        s = held;
        whole = heldWhole;
        held = Shard();
    } else if (!cut(s)) {
        return false;
    } else {
        whole = cutWhole;
    }
    const char* contig = s.contig;
    Locus groupStart = s.start;
    Locus firstEnd = s.end;
    int64_t span = (int64_t)s.end - (int64_t)s.start;
    q.push_back(s);
    bool noCoor = strcmp(s.contig, "NO_COOR") == 0;
    if (groupRefLen <= 1 && neighbourSpan > 0 && whole && !noCoor && span < (int64_t)neighbourSpan) {
        while (cut(s)) {
            // Past half the span, a run ends before an interval that starts
            // just past an index window's start: the next run's reader seeks
            // to the window's first record, and what lies before its interval
            // is inflated for nothing (at 30x, half a window was about 8
            // blocks a seam).
            const bool seamHere = 2 * ((int64_t)s.start - (int64_t)groupStart) >= (int64_t)neighbourSpan &&
                                  s.start % kIndexWindow < kNearWindowStart;
            if (cutWhole && s.contig == contig && (int64_t)s.end - (int64_t)groupStart <= (int64_t)neighbourSpan &&
                !seamHere) {
                q.push_back(s);
                continue;
            }
            held = s;
            heldWhole = cutWhole;
            break;
        }
        return true;
    }
    while (!noCoor && (int64_t)groupRefLen > span) {
        if (!cut(s)) break;
        // The gap counts from the end of the group's first shard.
        if (s.contig == contig && (int)(s.start - firstEnd) <= groupRefGap) {
            q.push_back(s);
            span = (int64_t)s.end - (int64_t)groupStart;
            noCoor = strcmp(s.contig, "NO_COOR") == 0;
        } else {
            held = s;
            break;
        }
    }
    return !q.empty();
}

bool ShardScheduler::nextLocked(Shard& out, int worker) {
    int chosen = 0;
    if (worker < 0) {
        int best = -1;
        for (int i = 0; i < workers; i++) {
            if (queues[i].empty()) continue;
            if (best < 0 || queues[i].front().serial < queues[best].front().serial) best = i;
        }
        chosen = best < 0 ? 0 : best;
    } else {
        chosen = worker % workers;
    }
    std::deque<Shard>& own = queues[chosen];
    if (own.empty()) fillGroup(own);
    if (!own.empty()) {
        out = own.front();
        own.pop_front();
        return true;
    }
    // Steal.
    int victim = -1;
    if (interPolicy == 0 || interPolicy == 1) {
        for (int i = 0; i < workers; i++) {
            if (queues[i].empty()) continue;
            if (victim < 0) {
                victim = i;
            } else if (interPolicy == 0 ? queues[i].size() < queues[victim].size()
                                        : queues[i].size() > queues[victim].size()) {
                victim = i;
            }
        }
    } else {
        int n = 0;
        for (int i = 0; i < workers; i++)
            if (!queues[i].empty()) n++;
        if (n > 0) {
            int k = (int)(nrand48(random) % n);
            for (int i = 0; i < workers; i++) {
                if (queues[i].empty()) continue;
                if (k-- == 0) {
                    victim = i;
                    break;
                }
            }
        }
    }
    if (victim < 0) return false;
    std::deque<Shard>& v = queues[victim];
    size_t pos = 0;
    if (intraPolicy == 1)
        pos = v.size() - 1;
    else if (intraPolicy == 2)
        pos = (size_t)(nrand48(random) % v.size());
    out = v[pos];
    v.erase(v.begin() + pos);
    return true;
}

// ---------------------------------------------------------------------------
// Sharder

static bool isNoCoor(const char* contig) { return contig && strcmp(contig, "NO_COOR") == 0; }

Sharder::Sharder(const std::vector<Shard>& list, const DriverOptions& options)
    : Sharder(list, SharderOptions::fromDriver(options)) {}

Sharder::Sharder(const std::vector<Shard>& list, const SharderOptions& o)
    : ShardScheduler(o),
      intervals(list),
      shardLength(o.shardLength ? o.shardLength : 1),
      capacity(o.capacity),
      capacityHigh(o.capacity),
      capacityLow((uint32_t)(o.capacity * 0.8)),
      memoryCapacity(o.memoryCapacity),
      memoryHigh((int64_t)o.memoryCapacity),
      memoryLow((int64_t)(o.memoryCapacity * 0.8)),
      fineTail(o.fineTail),
      pieces(o.pieces),
      step(o.step ? o.step : 1),
      leastLength(o.leastLength),
      running(workers),
      startTime(wall_seconds()),
      progressLevel(o.progressLevel),
      progressOut(o.progressOut ? o.progressOut : stderr) {
    lastQueued.resize(workers);
    lastQueuedAt.resize(workers, queue.end());
    if (intervals.empty()) {
        current = -1;
        currentIndex = -1;
        frontierIndex = -1;
        position = 0;
        return;
    }
    int n = (int)intervals.size();
    count = n;
    int k = 0;
    while (k < n && isNoCoor(intervals[n - 1 - k].contig)) k++;
    if (k > 0 && k < n) {
        // The unplaced reads go first: their shard is the longest to read.
        current = n - k;
        coordCount = n - k;
        frontierSerial = -1;
    } else {
        current = 0;
        coordCount = 0;
        frontierSerial = 0;
    }
    position = intervals[current].start;
    currentIndex = intervals[current].index;
    frontierIndex = intervals[0].index;
    serialRanges.assign(intervals.back().index + 1, std::make_pair(0, -1));
    for (const Shard& s : intervals)
        if (s.start < s.end) totalBases += (int64_t)(s.end - s.start);
    uncutBases = totalBases;
}

Sharder::~Sharder() {}

bool Sharder::next(Shard& out, int worker) {
    std::lock_guard<std::mutex> lock(mutex);
    return nextLocked(out, running < 2 ? -1 : worker);
}

double Sharder::elapsed() const { return wall_seconds() - startTime; }

void Sharder::switchIndex(int newIndex) {
    if (newIndex == currentIndex) return;
    if (currentIndex >= 0 && currentIndex < (int)serialRanges.size())
        serialRanges[currentIndex].second = nextSerial;
    currentIndex = newIndex;
    if (newIndex >= 0 && newIndex < (int)serialRanges.size())
        serialRanges[newIndex].first = nextSerial;
}

void Sharder::setProfile(const DataProfile* p) {
    profile = p;
    uncutWeight = 0;
    if (p)
        for (const Shard& s : intervals)
            if (s.start < s.end) uncutWeight += p->weight(s.contig, s.start, s.end);
    profileWeight = uncutWeight;
    const int64_t least = std::max<int64_t>(1, shardLength / 8);
    smallWork = totalBases > 0 ? uncutWeight / (double)totalBases * (double)least : 0;
}

void Sharder::orderByWeight(const DataProfile* p) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!p || pieces || weighted || nextSerial > 0) return;
    // Set before cutting: the shares of the cuts depend on it.
    weighted = true;
    std::deque<Shard> q;
    std::vector<double> weight;  // per cut group; negative: unplaced reads
    std::vector<int64_t> bases;  // per cut group
    std::vector<size_t> cutStart;
    double total = 0;
    size_t placed = 0;
    while (ShardScheduler::fillGroup(q)) {
        double w = 0;
        int64_t n = 0;
        bool unplaced = false;
        for (const Shard& s : q) {
            if (isNoCoor(s.contig)) unplaced = true;
            else if (s.start < s.end) {
                w += p->weight(s.contig, s.start, s.end);
                n += (int64_t)(s.end - s.start);
            }
        }
        weight.push_back(unplaced ? -1 : w);
        bases.push_back(n);
        if (!unplaced) {
            total += w;
            placed++;
        }
        cutStart.push_back(cutShards.size());
        cutShards.insert(cutShards.end(), q.begin(), q.end());
    }
    // Shards far below the mean (those without reads, or with the little the
    // index spreads over every window) cost next to nothing but a seek into
    // every input, and each holds up the merge of every shard after it:
    // handed out last, they left all merging (and what it writes) until
    // after the walk. They go first, neighbours on one contig together, so
    // that one worker reads through them from one seek; together they weigh
    // at most kLight of the whole.
    // With a fine tail, whole-length shards over a stretch too sparse to cut
    // finer (weighing no more than a shortest shard at the mean) go with
    // them: as light as the last fine cuts, they went out after those and
    // held back the merge of every shard behind them until the walk's end.
    constexpr double kLight = 1.0 / 32;
    constexpr size_t kLightRun = 16;
    const double light = placed ? total / (double)placed * kLight : 0;
    std::vector<int> rank;
    bool lastLight = false;
    for (size_t g = 0; g < weight.size(); g++) {
        const double w = weight[g];
        const bool sparse = smallWork > 0 && bases[g] >= (int64_t)shardLength && w <= smallWork;
        const bool isLight = w >= 0 && (w <= light || sparse);
        const Shard& first = cutShards[cutStart[g]];
        if (isLight && lastLight && cutShards[groupStart.back()].contig == first.contig &&
            cutStart[g] - groupStart.back() < kLightRun)
            continue;
        lastLight = isLight;
        groupStart.push_back(cutStart[g]);
        // Steps of half a binary order: the reads' bytes are a rough measure
        // of their work, and finer steps would scatter neighbours for nothing.
        rank.push_back(w < 0 ? INT32_MAX : isLight ? INT32_MAX - 1 : (int)std::floor(2 * std::log2(w)));
    }
    const size_t n = rank.size();
    groupStart.push_back(cutShards.size());
    heavyOrder.resize(n);
    for (size_t g = 0; g < n; g++) heavyOrder[g] = (int)g;
    std::stable_sort(heavyOrder.begin(), heavyOrder.end(), [&rank](int a, int b) { return rank[a] > rank[b]; });
    handed.assign(n, 0);
}

bool Sharder::fillGroup(std::deque<Shard>& q) {
    if (!weighted) return ShardScheduler::fillGroup(q);
    q.clear();
    // Results held for an old shard still out: the oldest shards go first,
    // so the merger can drain them before back-pressure stops the workers.
    const bool pressed = queue.size() > capacityLow / 2 || queuedBytes > memoryLow / 2;
    size_t& at = pressed ? oldestNext : heavyNext;
    for (; at < handed.size(); at++) {
        const int g = pressed ? (int)at : heavyOrder[at];
        if (handed[g]) continue;
        handed[g] = 1;
        q.assign(cutShards.begin() + groupStart[g], cutShards.begin() + groupStart[g + 1]);
        at++;
        return true;
    }
    return false;
}

bool Sharder::sparseAhead(const Shard& iv) const {
    // Reads at an eighth of the mean density or less over the next shard
    // length; the density over what the interval has left when it ends
    // sooner, so that its last stretch is not sparse just because it is short.
    const int64_t span = std::min<int64_t>(shardLength, (int64_t)iv.end - (int64_t)position);
    if (span <= 0) return true;
    const double w = profile->weight(iv.contig, position, (uint32_t)(position + span));
    return w * (double)shardLength <= smallWork * (double)span;
}

uint32_t Sharder::nextLength(const Shard& iv) const {
    if (!fineTail || workers < 2) return shardLength;
    // Handed out in order, half the share of each thread: a thread slowed by
    // its neighbours then holds at most a small part of what is left. Handed
    // out heaviest first, the finer shards all come last and fill in behind
    // the heavy ones however they end, so four fifths of a share will do:
    // each shard start costs a seek, a first fill and a seam's re-scan.
    const int64_t parts = weighted ? 5 : 2;
    const int64_t shares = weighted ? 4 : 1;
    auto steps = [this](int64_t n) { return (n + step - 1) / step * step; };
    int64_t least = steps(std::max<int64_t>(1, shardLength / 8));
    if (leastLength) least = std::min(least, steps(leastLength));
    int64_t len;
    // Handed out heaviest first with the readers' lead known, the cuts start
    // where a reader's seek lands just past an index window's start: one
    // landing anywhere inflates and passes over half a window of reads on
    // average.
    const bool aligned = weighted && profile && pieceLead.load(std::memory_order_relaxed) > 0;
    bool fine = false;
    bool tail = false;
    if (!profile) {
        len = steps((uncutBases * shares + parts * workers - 1) / (parts * workers));
    } else if (sparseAhead(iv)) {
        len = shardLength;  // not worth cutting
    } else {
        fine = true;
        double want = uncutWeight * (double)shares / (double)(parts * workers);
        // With shard starts that cheap, none weighs over a quarter of a
        // thread's share of the whole: the reads' bytes miss most of what
        // makes them costly (the active regions among them), and a first
        // cut of four fifths of a share took a whole share's time.
        if (aligned) {
            const double most = profileWeight / (double)(4 * workers);
            // The last cuts go under a window where one window here weighs
            // more than that (below); finer shares of whole windows even out.
            tail = want < most && most < profile->weight(iv.contig, position, position + profile->windowLength());
            want = std::min(want, most);
        }
        len = steps(profile->lengthFor(iv.contig, position, want, shardLength));
        // Where the reads are dense, cut by their weight down to what the
        // profile tells apart: an eighth of a shard over a pile of reads can
        // hold most of the run's work.
        least = std::min(least, steps(profile->windowLength()));
        // A piece's end goes to a window's start (alignPiece), so a piece
        // that may be shorter than a window is one window long: with a
        // window's length at least, the first aligned end within reach was
        // often passed over for the next, and a pile of reads went to one
        // walker two windows at a time.
        if (pieces) least = std::min(least, steps(profile->windowLength() / 2));
        // The last cuts may go under a window (below), whatever the shard length.
        if (tail) least = std::min(least, steps(profile->windowLength() / 4));
    }
    len = std::min<int64_t>(shardLength, std::max(least, len));
    if (pieces) {
        // Up to the whole-length shard's end, and no sliver left before it.
        const int64_t rest = wholeEnd(iv) - (int64_t)position;
        if (rest - len < least) len = rest;
        else len = alignPiece(len, least, rest, wholeEnd(iv));
        return (uint32_t)std::max<int64_t>(len, 1);
    }
    if (aligned && fine) {
        // The last cuts end the walk, and what one costs is known no better
        // than within a factor of two (the reads' bytes do not show their
        // active regions): whole windows left a thread's last one ending a
        // third of a share after the others. They are kept under a window
        // (a quarter window at least) where they fall, though a reader
        // seeking into a window's middle passes over a few blocks.
        const int64_t w = profile->windowLength();
        if (!tail || len >= w) len = alignPiece(len, least, shardLength, iv.end);
    }
    // No sliver left at the interval's end.
    const int64_t rest = (int64_t)iv.end - (int64_t)position;
    if (rest - len < least && rest <= shardLength) len = rest;
    // A length that is no multiple of the step: cut only where whole-length
    // shards have a step boundary, so every step stays where it would be.
    if (shardLength % step) {
        const int64_t left = shardLength - ((int64_t)position - (int64_t)iv.start) % shardLength;
        if (left - len < least) len = left;
    }
    return (uint32_t)std::max<int64_t>(len, 1);
}

int64_t Sharder::alignPiece(int64_t len, int64_t least, int64_t most, int64_t end) const {
    const int64_t lead = pieceLead.load(std::memory_order_relaxed);
    const int64_t w = profile ? profile->windowLength() : 0;
    const int64_t at = (int64_t)position + len;
    if (!lead || w <= (int64_t)step || at - lead < w) return len;
    // The first end at or after `base` in steps from the cutting position.
    auto onStep = [this](int64_t base) {
        const int64_t s = step;
        return base + (((int64_t)position - base) % s + s) % s;
    };
    const int64_t below = (at - lead) / w * w + lead;
    const int64_t cands[2] = {onStep(below), onStep(below + w)};
    int64_t best = len;
    int64_t bestGap = -1;
    for (int64_t c : cands) {
        if (c - (int64_t)position < least || c - (int64_t)position > most || end - c < least) continue;
        const int64_t gap = c > at ? c - at : at - c;
        if (bestGap < 0 || gap < bestGap) {
            bestGap = gap;
            best = c - (int64_t)position;
        }
    }
    return best;
}

int64_t Sharder::wholeStart(const Shard& iv) const {
    return (int64_t)iv.start + ((int64_t)position - (int64_t)iv.start) / shardLength * shardLength;
}

int64_t Sharder::wholeEnd(const Shard& iv) const {
    return std::min<int64_t>(wholeStart(iv) + shardLength, iv.end);
}

bool Sharder::cut(Shard& out) {
    if (current < 0) return false;
    const Shard& iv = intervals[current];
    out = iv;
    out.start = position;
    out.end = position + nextLength(iv);
    if (out.end < position) out.end = 0xffffffffu;  // no wrap past 2^32
    if (pieces && iv.start < iv.end) {
        out.outerStart = (Locus)wholeStart(iv);
        out.outerEnd = (Locus)wholeEnd(iv);
    }
    out.serial = nextSerial++;
    cutWhole = out.start == iv.start && out.end >= iv.end;
    position = out.end;
    if (out.start < out.end && out.start < iv.end) {
        uncutBases -= (int64_t)(std::min(out.end, iv.end) - out.start);
        if (profile) uncutWeight -= profile->weight(iv.contig, out.start, std::min(out.end, iv.end));
    }
    if (position < iv.end) return true;
    out.end = iv.end;
    if (current + 1 < count) {
        current++;
        position = intervals[current].start;
        switchIndex(intervals[current].index);
        return true;
    }
    if (coordCount > 0) {
        count = coordCount;
        current = 0;
        coordCount = 0;
        position = intervals[0].start;
        switchIndex(intervals[0].index);
        frontierIndex = currentIndex;
        frontierSerial = serialRanges[currentIndex].first;
        return true;
    }
    current = -1;
    if (currentIndex >= 0 && currentIndex < (int)serialRanges.size())
        serialRanges[currentIndex].second = nextSerial;
    mergerWake.notify_one();
    return true;
}

// One step of the frontier past the shard it names.
void Sharder::advanceFrontier() {
    frontierSerial++;
    const int last = (int)serialRanges.size() - 1;
    while (frontierIndex >= 0 && frontierSerial == serialRanges[frontierIndex].second) {
        if (frontierIndex >= last) {
            frontierIndex = -1;
            return;
        }
        frontierIndex++;
        frontierSerial = serialRanges[frontierIndex].first;
        // An index whose range is closed and empty has no shard to wait for.
        if (serialRanges[frontierIndex].second != frontierSerial) break;
    }
}

void Sharder::progress(const Shard& shard, size_t waiting) {
    bool bases = shard.start < shard.end;
    if (totalBases == 0) {
        if (bases) doneBases += shard.end - shard.start;
        return;
    }
    int64_t before = doneBases * 100 / totalBases;
    if (bases) doneBases += shard.end - shard.start;
    int64_t now = doneBases * 100 / totalBases;
    if (before / 5 >= now / 5) return;
    double el = elapsed();
    double remaining = now > 0 ? el / now * (100 - now) : 0;
    pendingProgress.push_back({(int)now, shard.contig, (int)(shard.start + 1), el, remaining, userTime, systemTime,
                               (int)waiting, ++progressSeq});
}

void Sharder::unlockAndPrintProgress(std::unique_lock<std::mutex>& lock) {
    std::vector<ProgressLine> lines;
    lines.swap(pendingProgress);
    lock.unlock();
    if (lines.empty()) return;
    {
        std::lock_guard<std::mutex> g(progressMutex);
        for (const ProgressLine& p : lines) {
            if (p.seq <= progressPrinted) continue;
            progressPrinted = p.seq;
            fprintf(progressOut,
                    "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, "
                    "user %.1fs, sys %.1fs, output queue size %d\n",
                    p.percent, p.contig, p.start, p.elapsed, p.remaining, (int)(max_rss_bytes() >> 20),
                    p.user / 1e6, p.sys / 1e6, p.waiting);
        }
        fflush(progressOut);
    }
}

namespace {
// Ready shards that wake the merger at once. Fewer wait until it looks
// again: waking it for each one costs a system call on both sides and the
// mutex twice, as much as a small interval's shard.
constexpr int kMergeBatch = 64;
constexpr auto kMergerLook = std::chrono::milliseconds(4);
}  // namespace

void Sharder::queueLocked(const Shard& shard, const std::vector<Algo::Result*>& results, int worker) {
    for (Algo::Result* r : results)
        if (r) queuedBytes += r->size();
    if (progressLevel != 0) progress(shard, queue.size());
    // A worker's shards mostly follow its previous one: with that as the
    // hint, a queue of thousands of shards ahead of the frontier is not
    // searched from its root each time. The previous entry is still there
    // while the frontier has not passed it.
    Queue::iterator hint = queue.end();
    if (worker >= 0 && worker < (int)lastQueued.size() && lastQueued[worker].contig) {
        const Shard& last = lastQueued[worker];
        if (frontierIndex >= 0 &&
            (last.index > frontierIndex || (last.index == frontierIndex && last.serial >= frontierSerial)))
            hint = std::next(lastQueuedAt[worker]);
    }
    Queue::iterator it;
    if (!spareNodes.empty()) {
        Queue::node_type node = std::move(spareNodes.back());
        spareNodes.pop_back();
        node.key() = shard;
        node.mapped().assign(results.begin(), results.end());
        it = queue.insert(hint, std::move(node));
    } else {
        it = queue.emplace_hint(hint, shard, results);
    }
    if (worker >= 0 && worker < (int)lastQueued.size()) {
        lastQueued[worker] = shard;
        lastQueuedAt[worker] = it;
    }
    if (shard.index == frontierIndex && shard.serial == frontierSerial) {
        advanceFrontier();
        readyUntaken++;
        for (++it; it != queue.end() && frontierIndex >= 0; ++it) {
            const Shard& q = it->first;
            if (q.index < frontierIndex || (q.index == frontierIndex && q.serial < frontierSerial))
                continue;
            if (q.index != frontierIndex || q.serial != frontierSerial) break;
            advanceFrontier();
            readyUntaken++;
        }
        if (readyUntaken >= kMergeBatch || frontierIndex < 0 || heldBack > 0) mergerWake.notify_one();
    }
}

void Sharder::holdBackLocked(const Shard& shard, std::unique_lock<std::mutex>& lock) {
    if (running == 0) {
        // Every other worker is blocked: this one must go on.
        running = 1;
        return;
    }
    bool woke = false;
    for (;;) {
        if (shard.serial <= frontierSerial || frontierSerial < 0 ||
            (queue.size() <= capacityHigh && queuedBytes <= memoryHigh)) {
            running++;
            return;
        }
        if (!woke && readyUntaken > 0) mergerWake.notify_one();
        woke = true;
        heldBack++;
        workerWake.wait(lock);
        heldBack--;
        if (running == 0) {
            running = 1;
            return;
        }
    }
}

void Sharder::finish(const Shard& shard, const std::vector<Algo::Result*>& results,
                     int64_t userMicros, int64_t sysMicros) {
    std::unique_lock<std::mutex> lock(mutex);
    running--;
    userTime += userMicros;
    systemTime += sysMicros;
    queueLocked(shard, results, -1);
    holdBackLocked(shard, lock);
    unlockAndPrintProgress(lock);
}

void Sharder::takeLocked(std::vector<Shard>& out, int worker, size_t most) {
    out.clear();
    Shard s;
    const bool alone = running < 2;
    if (!nextLocked(s, alone ? -1 : worker)) return;
    out.push_back(s);
    // More of the worker's own run of neighbours; never while it serves
    // the oldest queue, nor a stolen shard's victim.
    if (alone || worker < 0) return;
    std::deque<Shard>& own = queues[worker % workers];
    while (out.size() < most && !own.empty() && own.front().contig == s.contig &&
           own.front().serial == out.back().serial + 1) {
        out.push_back(own.front());
        own.pop_front();
    }
}

bool Sharder::next(std::vector<Shard>& out, int worker, size_t most) {
    std::lock_guard<std::mutex> lock(mutex);
    takeLocked(out, worker, most);
    return !out.empty();
}

bool Sharder::finishAndNext(const std::vector<Shard>& shards, const std::vector<std::vector<Algo::Result*>>& results,
                            int64_t userMicros, int64_t sysMicros, std::vector<Shard>& out, int worker,
                            size_t most) {
    std::unique_lock<std::mutex> lock(mutex);
    running--;
    userTime += userMicros;
    systemTime += sysMicros;
    for (size_t k = 0; k < shards.size(); k++) queueLocked(shards[k], results[k], worker);
    if (!shards.empty()) holdBackLocked(shards.back(), lock);
    else running++;
    takeLocked(out, worker, most);
    unlockAndPrintProgress(lock);
    return !out.empty();
}

bool Sharder::takeReady(std::vector<Shard>& shards,
                        std::vector<std::vector<Algo::Result*>>& results) {
    shards.clear();
    results.clear();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!queue.empty()) {
            auto it = queue.begin();
            const Shard& s = it->first;
            if (frontierIndex >= 0 &&
                (s.index > frontierIndex || (s.index == frontierIndex && s.serial >= frontierSerial)))
                break;
            takenNodes.push_back(queue.extract(it));
        }
        readyUntaken = 0;
        if (!takenNodes.empty()) break;
        if (current < 0 && frontierIndex < 0) return false;
        mergerWake.wait_for(lock, kMergerLook);
    }
    // Copied out without the mutex; the nodes then go back for the workers
    // to fill, so queueing a shard neither allocates under the mutex nor
    // frees memory of another thread's heap.
    lock.unlock();
    shards.reserve(takenNodes.size());
    results.reserve(takenNodes.size());
    for (Queue::node_type& node : takenNodes) {
        shards.push_back(node.key());
        results.push_back(node.mapped());
    }
    lock.lock();
    for (Queue::node_type& node : takenNodes) spareNodes.push_back(std::move(node));
    takenNodes.clear();
    return true;
}

void Sharder::merged(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    queuedBytes -= bytes;
    if (queue.size() <= capacityLow && queuedBytes <= memoryLow) workerWake.notify_all();
}

bool Sharder::tryMerged(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    queuedBytes -= bytes;
    if (queue.size() <= capacityLow && queuedBytes <= memoryLow) workerWake.notify_all();
    return true;
}
