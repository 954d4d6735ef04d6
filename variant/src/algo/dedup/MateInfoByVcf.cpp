/*
 * Turns score-info events into an ordered map and answers, for a read, what was recorded about its
 * mate. Event texts are parsed in chunks, on the pool when there are several, each into its own
 * task data; the results then go serially, in event order, into map_. The keys of map_ point at
 * name bytes owned by names_, so load replaces the two together and empties both when a record is
 * malformed.
 */
#include "algo/dedup/MateInfoByVcf.h"

#include <climits>
#include <future>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/Read.h"

ERROR_FORMATS("Dedup: score info fie is in incorrect format or corrupted: record at %s\n");

namespace {

// BAM keeps names of at most 254 bytes; anything longer is damage.
constexpr size_t kMaxName = 254;

// The index in the string is the BAM operation code, so the order of the letters must not change:
// M gives 0, S gives 4.
int cigarCode(char c) {
    static const char letters[] = "MIDNSHP=XB";
    for (int i = 0; i < 10; ++i)
        if (letters[i] == c) return i;
    return -1;
}

// A whole decimal int32 ended by ';'; p moves past the ';'.
bool readInt(const char*& p, int32_t& out) {
    bool neg = false;
    if (*p == '-') neg = true, ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // Tested after every digit, so v can't overflow however long the number is. The bound is
        // one above INT32_MAX to let -2147483648 through; without the minus the same digits fail
        // below.
        if (v > (int64_t)INT32_MAX + 1) return false;
        ++p;
    }
    if (*p != ';') return false;
    ++p;
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = (int32_t)v;
    return true;
}

// The CIGAR text of [p, e); false for an operation too long for BAM.
bool readCigar(const char* p, const char* e, std::vector<uint32_t>& out) {
    while (p < e) {
        uint64_t len = 0;
        while (p < e && *p >= '0' && *p <= '9') {
            len = len * 10 + (uint64_t)(*p - '0');
            // The length shares a 32-bit word with a 4-bit code, so it must fit in 28 bits: 10M
            // becomes 10 << 4 | 0 = 160.
            if (len >= (1u << 28)) return false;
            ++p;
        }
        if (p == e) return false;  // a length without its operation
        int code = cigarCode(*p++);
        out.push_back(code < 0 ? 0xffffffffu : (uint32_t)(len << 4) | (uint32_t)code);
    }
    return true;
}

// Takes the fields in the order collectScoreInfo writes them. The name is the whole rest of the
// text, so it may itself hold a ';'.
bool parseOne(const VCFCache::Event& ev, ScoreInfoTaskData& data) {
    const char* p = ev.info();
    MateInfo info;
    if (!readInt(p, info.pos5) || !readInt(p, info.score) || !readInt(p, info.flag) || !readInt(p, info.serial))
        return false;
    const char* semi = strchr(p, ';');
    if (!semi) return false;
    if (!readCigar(p, semi, info.cigar)) return false;
    const char* name = semi + 1;
    size_t len = strlen(name);
    if (len > kMaxName) return false;
    ScoreInfoTaskData::Entry e;
    e.pos = (uint32_t)ev.pos;
    e.name = data.names.copy(name, len);
    // The flag is that of the read described, but its mate does the asking, so the bit is
    // inverted: a first read's record gets 0, which is what lookup computes for a second read.
    e.key = scoreInfoKey(e.name, (info.flag & 0x40) ? 0 : 1);
    e.info = std::move(info);
    data.entries.push_back(std::move(e));
    return true;
}

} // namespace

const char* ScoreInfoNameBlocks::copy(const char* s, size_t len) {
    // A name never spans two blocks, and filled blocks are not moved, so pointers handed out
    // earlier stay good.
    if (blocks.empty() || used + len + 1 > kBlock) {
        blocks.emplace_back(new char[kBlock]);
        used = 0;
    }
    char* d = blocks.back().get() + used;
    memcpy(d, s, len);
    d[len] = 0;
    used += len + 1;
    return d;
}

int32_t scoreInfoKey(const char* name, int endBit) {
    uint32_t h = 0;
    for (const char* c = name; *c; ++c) h = h * 131u + (uint32_t)(int32_t)(signed char)*c;
    return (int32_t)(h << 1 | (uint32_t)(endBit & 1));
}

void parseScoreInfoEvents(ScoreInfoTaskData& data, const std::vector<const VCFCache::Event*>& events, size_t first,
                          size_t last) {
    for (size_t i = first; i < last; ++i) {
        const VCFCache::Event& ev = *events[i];
        if (!parseOne(ev, data)) {
            data.error = true;
            data.errorAt = std::string(ev.chrom()) + ":" + std::to_string((int64_t)ev.pos + 1);
            return;
        }
    }
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
    static TimerStats* loadTimer = TimerStats::lookup("MateInfoByVcf::load");
    static TimerStats* parseTimer = TimerStats::lookup("MateInfoByVcf::parse_events");
    static TimerStats* buildTimer = TimerStats::lookup("MateInfoByVcf::buildInfoMap");
    ScopedWallTimer total(loadTimer);
    map_.clear();
    names_.clear();
    const size_t n = events.size();
    chunks_ = n == 0 ? 1 : (n - 1) / kChunk + 1;
    std::vector<ScoreInfoTaskData> data(chunks_);
    {
        ScopedWallTimer t(parseTimer);
        // One chunk gains nothing from the pool, and waiting for it there
        // may mean running other workers' tasks first.
        if (pool && chunks_ > 1) {
            std::vector<std::future<void>> futures;
            futures.reserve(chunks_);
            for (size_t c = 0; c < chunks_; ++c) {
                ScoreInfoTaskData* d = &data[c];
                const size_t a = c * kChunk, b = std::min(n, a + kChunk);
                futures.push_back(thread_coop::submit(pool, [d, &events, a, b] { parseScoreInfoEvents(*d, events, a, b); }));
            }
            for (auto& f : futures) {
                thread_coop::runQueued(pool);
                f.wait();
            }
            // get() may rethrow, so it comes after all the waits: unwinding earlier would destroy
            // data while other tasks still write to it.
            for (auto& f : futures) f.get();
        } else {
            for (size_t c = 0; c < chunks_; ++c)
                parseScoreInfoEvents(data[c], events, c * kChunk, std::min(n, (c + 1) * kChunk));
        }
    }
    ScopedWallTimer t(buildTimer);
    for (ScoreInfoTaskData& d : data) {
        if (d.error) {
            map_.clear();
            names_.clear();
            throw RuntimeError(format_error("Dedup: score info fie is in incorrect format or corrupted: record at %s\n",
                                            d.errorAt.c_str()));
        }
        // For equal keys emplace keeps the record already there, so the earliest event wins.
        for (ScoreInfoTaskData::Entry& e : d.entries) map_.emplace(Key{e.pos, e.key, e.name}, std::move(e.info));
        // Moving the owner leaves the bytes in place, so the keys' name pointers outlive data.
        for (auto& b : d.names.blocks) names_.push_back(std::move(b));
    }
}

MateInfo* MateInfoByVcf::lookup(const Read* read) {
    if (map_.empty() || !read->name) return nullptr;
    auto it = map_.find(Key{(uint32_t)read->pos, scoreInfoKey(read->name, (read->flag & 0x40) ? 1 : 0), read->name});
    return it == map_.end() ? nullptr : &it->second;
}
