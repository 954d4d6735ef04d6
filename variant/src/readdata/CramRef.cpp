/*
 * Serves reference bases in two ways. Short requests go through get(), which looks for a cached
 * range, else builds one from an overlapping range plus a FASTA fetch, and counts references until
 * release(). Whole-contig requests go through get_full(), which hands contigs to loader threads
 * over a queue and waits until the wanted part has arrived; copies forward these to their parent,
 * so the contigs exist once. lock_ guards the ranges, contigs and load progress, and queueMutex_
 * the queue. Where both are needed, lock_ is taken first.
 */
#include "readdata/CramRef.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("CramRef: Missing reference\n", "CramRef: Unknow reference %s\n",
              "Failed to fetch reference %s:%d-%d\n", "CramRef: range %s:%d-%d ends past the contig end %u\n");

namespace {

// Bases per fetch of a whole contig. One of 40000000 bases is loaded up to 16777216, then
// 33554432, then 40000000.
const int kPiece = 1 << 24;

// Never destroyed: a reference handle may be closed during exit, after the
// statics of this file are gone.
std::mutex& g_registryMutex = *new std::mutex;
// g_registryMutex guards this map and also the clones_ sets of all objects.
std::map<FAHandle*, CramRef*>& g_registry = *new std::map<FAHandle*, CramRef*>;
std::mutex g_statsMutex;
std::map<std::string, CramRef::Counters>& statsTable() {
    static std::map<std::string, CramRef::Counters> t;
    return t;
}
thread_coop* g_pool = nullptr;

// An unset variable gives the default, but text that does not start with a number gives 0.
int envInt(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? (int)strtol(v, nullptr, 10) : dflt;
}

// Runs during static initialization. Whether statistics are printed at exit is decided here, so
// changing dumpStat later does not add or remove the printing.
struct SettingsAtStart {
    SettingsAtStart() {
        CramRef::loadSettings();
        // The table is made first so that it outlives the handler.
        statsTable();
        if (CramRef::settings().dumpStat) atexit([] { CramRef::dumpStats(stderr); });
    }
} g_settingsAtStart;

}  // namespace

CramRef::Settings& CramRef::settings() {
    static Settings s;
    return s;
}

void CramRef::loadSettings() {
    Settings& s = settings();
    s.cacheSize = envInt("cram_ref_cache_size", 16);
    s.lenMin = envInt("cram_ref_cache_len_min", 16384);
    s.totalLenMax = envInt("cram_ref_cache_total_len_max", 0);
    s.dumpStat = envInt("cram_dumpstat", 0);
    s.preload = envInt("cram_ref_preload", 0);
}

// Takes effect for objects that have not started their loaders yet, since loaders are started once
// per object. A null pool turns preloading off.
void CramRef::setPreloadPool(thread_coop* pool) {
    std::lock_guard<std::mutex> g(g_registryMutex);
    g_pool = pool;
    settings().preload = pool ? 1 : 0;
}

// Objects add their counters to the table when they are destroyed, so the work of live ones is not
// in the output.
void CramRef::dumpStats(FILE* out) {
    std::lock_guard<std::mutex> g(g_statsMutex);
    for (const auto& kv : statsTable())
        fprintf(out, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n", (long)kv.second.gets,
                (long)kv.second.getLength, (long)kv.second.reads, (long)kv.second.readLength, (long)kv.second.purges,
                kv.first.c_str());
}

CramRef::CramRef(FAHandle* fa, bool ownsReference, CramRef* parent)
    : name_(fa ? fa->path() : ""), reference_(fa), ownsReference_(ownsReference), parent_(parent) {}

// Lookup and creation share one lock, so concurrent callers get the same object. It borrows the
// FASTA handle, which must stay alive until drop().
CramRef* CramRef::forReference(FAHandle* fa) {
    std::lock_guard<std::mutex> g(g_registryMutex);
    CramRef*& r = g_registry[fa];
    if (!r) r = new CramRef(fa, false, nullptr);
    return r;
}

void CramRef::drop(FAHandle* fa) {
    CramRef* r = nullptr;
    {
        std::lock_guard<std::mutex> g(g_registryMutex);
        auto it = g_registry.find(fa);
        if (it == g_registry.end()) return;
        r = it->second;
        g_registry.erase(it);
    }
    // Deleted after the lock is released, because the destructor takes g_registryMutex itself and
    // would deadlock.
    delete r;
}

// The copy may be deleted early, in which case it removes itself from clones_; otherwise the
// parent's destructor deletes it.
CramRef* CramRef::dup() {
    CramRef* c = new CramRef(reference_ ? new FAHandle(*reference_) : nullptr, reference_ != nullptr, this);
    std::lock_guard<std::mutex> g(g_registryMutex);
    clones_.insert(c);
    return c;
}

CramRef::~CramRef() {
    {
        std::lock_guard<std::mutex> g(g_statsMutex);
        Counters& row = statsTable()[name_];
        row.gets += counters_.gets;
        row.getLength += counters_.getLength;
        row.reads += counters_.reads;
        row.readLength += counters_.readLength;
        row.purges += counters_.purges;
    }
    std::set<CramRef*> clones;
    {
        std::lock_guard<std::mutex> g(g_registryMutex);
        if (parent_) parent_->clones_.erase(this);
        // The set is moved out and the parent links are cut under the lock, then the copies are
        // deleted without it, since each copy's destructor locks the same mutex.
        clones.swap(clones_);
        for (CramRef* c : clones) c->parent_ = nullptr;
    }
    for (CramRef* c : clones) delete c;
    // Loaders write into the contig buffers and copy reference_, so they must have ended before
    // either is freed.
    stopLoaders();
    if (ownsReference_) delete reference_;
    for (auto& kv : ranges_) {
        RefRange* r = kv.second;
        // A range still in use is reported but freed all the same, so pointers from get() end with
        // the object.
        if (r->refcount > 0) fprintf(stderr, "ref %d:%d-%d refcnt %d\n", r->tid, r->start, r->end, r->refcount);
        free(r->bases);
        delete r;
    }
    ranges_.clear();
    handedOut_.clear();
    for (RefRange* r : contigs_) {
        if (!r) continue;
        free(r->bases);
        delete r;
    }
}

void CramRef::lookup(const char* contig, int& tid, uint32_t& length) const {
    if (!reference_) throw RuntimeError(format_error("CramRef: Missing reference\n"));
    tid = reference_->contigIndex(contig);
    if (tid < 0) throw RuntimeError(format_error("CramRef: Unknow reference %s\n", contig));
    length = reference_->contigLength(contig);
}

CramRef::Counters CramRef::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

size_t CramRef::rangeCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return ranges_.size();
}

int64_t CramRef::cachedLength() const {
    std::lock_guard<std::mutex> g(lock_);
    return cachedLength_;
}

char* CramRef::get(const char* contig, int start0, int end, int whole, int* loaded) {
    static TimerStats* timer = TimerStats::lookup("CramRef::get");
    ScopedTimer t(timer);
    {
        std::lock_guard<std::mutex> g(lock_);
        // Once this object's loaders run, short requests are served from whole contigs too.
        if (whole || loading_ || settings().preload) whole = 1;
    }
    if (whole) return get_full(contig, start0, end, loaded);
    int tid;
    uint32_t length;
    lookup(contig, tid, length);
    // Held through the fetch below, so calls on one object wait for each other; threads avoid that
    // by working on their own dup().
    std::lock_guard<std::mutex> g(lock_);
    ++counters_.gets;
    counters_.getLength += end - start0;
    RefRange* candidate = nullptr;
    // Keys sort by contig, start and end. The scan begins at the contig's first range and stops at
    // the first one starting after start0, as no later range can cover it.
    for (auto it = ranges_.lower_bound(Key(tid, INT32_MIN, INT32_MIN));
         it != ranges_.end() && std::get<0>(it->first) == tid && std::get<1>(it->first) <= start0; ++it) {
        RefRange* r = it->second;
        if (r->start <= start0 && r->end >= end) {
            ++r->refcount;
            char* p = r->bases + (start0 - r->start);
            // A multimap, because the same pointer can be handed out several times and each needs
            // its own release.
            handedOut_.emplace(p, r);
            return p;
        }
        // This range holds the first bases but ends too early. The one reaching furthest is kept,
        // to leave the least to fetch.
        if (r->end > start0 && (!candidate || r->end > candidate->end)) candidate = r;
    }
    // The extra reference keeps purge() from freeing the candidate before its bases are copied.
    if (candidate) ++candidate->refcount;
    const Settings& s = settings();
    if ((int)ranges_.size() > s.cacheSize || cachedLength_ > s.totalLenMax) purge();
    // Short requests are widened to lenMin, then cut at the contig end. With lenMin 16384 and a
    // contig of 20000, a request for [10000, 10100) loads [10000, 20000). A start at or beyond the
    // contig end leaves nothing and returns null.
    const int len = std::min(std::max(s.lenMin, end - start0), std::max(0, (int)length - start0));
    const int newEnd = start0 + len;
    if (len <= 0) {
        if (candidate) --candidate->refcount;
        return nullptr;
    }
    char* buf = (char*)malloc((size_t)len);
    if (!buf) {
        if (candidate) --candidate->refcount;
        return nullptr;
    }
    int from = start0;
    if (candidate) {
        // For a new range [10000, 26384) and a candidate [0, 16384), 6384 bases are copied from
        // the candidate's offset 10000 and only [16384, 26384) is fetched.
        const int have = std::min(candidate->end, newEnd) - start0;
        memcpy(buf, candidate->bases + (start0 - candidate->start), (size_t)have);
        --candidate->refcount;
        from = start0 + have;
    }
    if (from < newEnd) {
        std::lock_guard<std::mutex> f(fetchLock_);
        const int got = reference_->fetch(contig, (Locus)from, (Locus)newEnd, buf + (from - start0));
        if (got <= 0) {
            free(buf);
            return nullptr;
        }
        ++counters_.reads;
        counters_.readLength += newEnd - from;
    }
    RefRange* r = new RefRange();
    r->tid = tid;
    r->start = start0;
    r->end = newEnd;
    // Set when a short request ends up covering a complete contig; release() then frees the range
    // at its last reference instead of keeping it.
    r->whole = len == (int)length && start0 == 0;
    r->bases = buf;
    r->refcount = 1;
    auto ins = ranges_.emplace(Key(tid, start0, newEnd), r);
    // Happens only when the request was cut at the contig end, since otherwise the scan above
    // would have returned the stored range.
    if (!ins.second) {
        // The same range again (its first copy is referenced): keep the new
        // one under the old key's bases.
        free(buf);
        delete r;
        r = ins.first->second;
        ++r->refcount;
    } else {
        cachedLength_ += len;
    }
    handedOut_.emplace(r->bases, r);
    return r->bases;
}

// Needs lock_ held. Frees unreferenced ranges in key order, not by age, until the total is within
// the cap. The cap is tested after each drop, so at least one unreferenced range goes even when
// the total was already low. With the default cap of 0 they all go.
void CramRef::purge() {
    const int64_t cap = settings().totalLenMax;
    for (auto it = ranges_.begin(); it != ranges_.end();) {
        if (it->second->refcount != 0) {
            ++it;
            continue;
        }
        // Taken before the drop, which invalidates the iterator.
        auto next = std::next(it);
        dropRange(it);
        ++counters_.purges;
        it = next;
        if (cachedLength_ <= cap) break;
    }
}

// Needs lock_ held and a range without references, as its bases are freed at once.
void CramRef::dropRange(std::map<Key, RefRange*>::iterator it) {
    RefRange* r = it->second;
    cachedLength_ -= r->end - r->start;
    free(r->bases);
    delete r;
    ranges_.erase(it);
}

// Takes the exact pointer get() returned, on the same object. Whole-contig pointers from
// get_full() are not recorded, so releasing one does nothing and the contig stays loaded.
void CramRef::release(char* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(lock_);
    auto it = handedOut_.find(p);
    if (it == handedOut_.end()) return;
    RefRange* r = it->second;
    handedOut_.erase(it);
    if (--r->refcount == 0 && r->whole) {
        auto rit = ranges_.find(Key(r->tid, r->start, r->end));
        if (rit != ranges_.end() && rit->second == r) dropRange(rit);
    }
    if ((int)ranges_.size() > settings().cacheSize) purge();
}

char* CramRef::get_full(const char* contig, int start0, int end, int* loaded) {
    static TimerStats* timer = TimerStats::lookup("CramRef::get_full");
    if (parent_) return parent_->get_full(contig, start0, end, loaded);
    ScopedTimer t(timer);
    int tid;
    uint32_t length;
    lookup(contig, tid, length);
    // Checked before waiting, because no loader could ever reach an end beyond the contig.
    if (end > (int64_t)length || start0 < 0 || start0 > end)
        throw RuntimeError(format_error("CramRef: range %s:%d-%d ends past the contig end %u\n", contig, start0 + 1,
                                        end, length));
    std::unique_lock<std::mutex> g(lock_);
    ++counters_.gets;
    counters_.getLength += end - start0;
    if (settings().preload)
        preload();
    else if (contigs_.empty())
        startLoaders();
    // The slots were sized from the FASTA's contig list, and the code relies on contigIndex()
    // numbering contigs in that same order.
    RefRange*& slot = contigs_[(size_t)tid];
    if (!slot) {
        RefRange* r = new RefRange();
        r->name = contig;
        r->tid = tid;
        r->length = (int)length;
        // At least one byte, since malloc(0) may return null and would look like a failure.
        r->bases = (char*)malloc(std::max<size_t>(length, 1));
        if (!r->bases) {
            delete r;
            throw RuntimeError(format_error("Failed to fetch reference %s:%d-%d\n", contig, 1, (int)length));
        }
        slot = r;
        queueContig(r);
    }
    RefRange* r = slot;
    if (contigsLoaded_ == (int)contigs_.size()) {
        // Every contig is in: the loaders may end (they are joined when this
        // object goes).
        std::lock_guard<std::mutex> q(queueMutex_);
        closed_ = true;
        notEmpty_.notify_all();
    } else {
        // Waiting releases lock_, which loaders need to report progress. Only the requested part
        // is awaited: in a long contig, a request ending at 1000000 returns after the first piece,
        // with *loaded at 16777216 or more.
        progress_.wait(g, [&] { return r->end >= end || r->failed; });
    }
    // Pieces loaded before a failure stay usable; only requests beyond them throw.
    if (r->failed && r->end < end)
        throw RuntimeError(format_error("Failed to fetch reference %s:%d-%d\n", r->name.c_str(), 1, r->length));
    if (loaded) *loaded = r->end;
    return r->bases + start0;
}

// After closing, loaders may already have ended, so a contig added then might never be taken.
void CramRef::queueContig(RefRange* r) {
    std::lock_guard<std::mutex> q(queueMutex_);
    if (closed_) return;
    queue_.push_back(r);
    notEmpty_.notify_one();
}

// Needs lock_ held and contigs_ empty. A pool of 8 threads gives 4 loaders and a pool of 1 gives
// 1. Without a usable pool, private threads are started, as many as the preload setting but at
// least one.
void CramRef::startLoaders() {
    std::vector<Contig> list;
    std::map<std::string, int> names;
    reference_->getContigs(list, names);
    contigs_.resize(list.size(), nullptr);
    thread_coop* pool = g_pool;
    if (pool && pool->threadCount() > 0) {
        const int n = std::max(1, pool->threadCount() / 2);
        for (int i = 0; i < n; ++i) loaders_.push_back(thread_coop::submit(pool, [this] { load(); }));
    } else {
        const int n = std::max(1, settings().preload);
        for (int i = 0; i < n; ++i) privateLoaders_.emplace_back([this] { load(); });
    }
    loading_ = true;
}

void CramRef::preload() {
    if (!contigs_.empty()) return;
    fprintf(stderr, "CramRef preloads all references\n");
    startLoaders();
    std::vector<Contig> list;
    std::map<std::string, int> names;
    reference_->getContigs(list, names);
    for (size_t i = 0; i < list.size(); ++i) {
        RefRange* r = new RefRange();
        r->name = list[i].name;
        r->tid = (int)i;
        r->length = (int)list[i].length;
        r->bases = (char*)malloc(std::max<size_t>(list[i].length, 1));
        contigs_[i] = r;
        if (!r->bases) {
            r->failed = true;
            // Counted as finished although it failed, so that the count can still reach the number
            // of contigs.
            ++contigsLoaded_;
            continue;
        }
        queueContig(r);
    }
    std::lock_guard<std::mutex> q(queueMutex_);
    // Closing does not discard the queue: loaders exit only when it is empty, so everything queued
    // above is still loaded.
    closed_ = true;
    notEmpty_.notify_all();
}

// One loader: its own FASTA handle, contigs from the queue in 16 MiB pieces.
// A failed piece marks the contig failed, so that every waiter gets the
// error instead of sleeping on it.
void CramRef::load() {
    static TimerStats* timer = TimerStats::lookup("CramRef::get");
    ScopedTimer t(timer);
    // With a handle of its own, each loader can fetch in parallel without fetchLock_.
    FAHandle own(*reference_);
    for (;;) {
        RefRange* r = nullptr;
        {
            std::unique_lock<std::mutex> q(queueMutex_);
            notEmpty_.wait(q, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            r = queue_.front();
            queue_.pop_front();
        }
        if (!r) return;
        for (int64_t at = 0; at < r->length; at += kPiece) {
            const int64_t pieceEnd = std::min<int64_t>(r->length, at + kPiece);
            // Fetches without lock_. That works because readers use only bases below r->end, which
            // is raised under the lock after the piece is in place.
            const int got = own.fetch(r->name.c_str(), (Locus)at, (Locus)pieceEnd, r->bases + at);
            std::lock_guard<std::mutex> g(lock_);
            if (got != pieceEnd - at) {
                fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", r->name.c_str(), 1, r->length);
                r->failed = true;
                // Failed contigs count as finished too. The break leaves only this contig, and the
                // loader goes on to the next.
                ++contigsLoaded_;
                progress_.notify_all();
                break;
            }
            ++counters_.reads;
            r->end = (int)pieceEnd;
            if (pieceEnd == r->length) ++contigsLoaded_;
            progress_.notify_all();
        }
        // An empty contig never enters the piece loop, so it is counted here.
        if (r->length == 0) {
            std::lock_guard<std::mutex> g(lock_);
            ++contigsLoaded_;
            progress_.notify_all();
        }
    }
}

// Call without lock_ or queueMutex_ held, since loaders need both to finish. Contigs still queued
// are loaded first, so this can take a while.
void CramRef::stopLoaders() {
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    for (std::future<void>& f : loaders_) f.get();
    loaders_.clear();
    for (std::thread& th : privateLoaders_) th.join();
    privateLoaders_.clear();
}

// A 1-based inclusive end equals a 0-based exclusive one, so only the start shifts: bases 101 to
// 200 become [100, 200).
char* get_ref(CramRef* handle, const char* contig, int start, int end, int whole, int* length) {
    assert(handle);
    return handle->get(contig, start - 1, end, whole, length);
}

// Pass the handle that get_ref() was given, because each object records only its own pointers.
void free_ref(CramRef* handle, char* p) {
    assert(handle);
    handle->release(p);
}
