#include "readdata/filters/CorrectBarcode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <exception>
#include <future>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/IOHandle.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: requires whitelist\n", "Failed to open file %s: %s\n", "Failed to read file %s: %s\n");

namespace {

// Base-10 integer, 0 when the text has no digits.
int32_t intValue(const std::string& v) {
    long x = strtol(v.c_str(), nullptr, 10);
    return x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : (int32_t)x;
}

// The value of a Z tag; null when absent or of another type (reading another
// type as a string would run past its value).
const char* zValue(const bam1_t* b, const char* tag) {
    if (strlen(tag) != 2) return nullptr;
    const uint8_t* s = bam1_aux_get(b, tag);
    return s && *s == 'Z' ? (const char*)s + 1 : nullptr;
}

// Two bits per base; false when a letter is not A, C, G or T.
bool pack(const char* s, int n, uint32_t& key) {
    key = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = baseCodes[(uint8_t)s[i]];
        if (c > 3) return false;
        key = key << 2 | c;
    }
    return true;
}

const int kMaxSegment = 10;  // 4^10 keys per segment at most

using KeyVector = std::vector<uint64_t, DefaultInitAllocator<uint64_t>>;

// Runs f(0) .. f(parts - 1) on the pool (on the caller without one) and
// waits for all of them; then rethrows the first failure.
template <class F>
void forParts(thread_coop* pool, int parts, const F& f) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < parts; ++i) done.push_back(thread_coop::submit(pool, [&f, i] { f(i); }));
    // A pool thread runs the parts itself rather than block a worker.
    if (pool && thread_coop::thread_index() >= 0) pool->help(0);
    thread_coop::waitAll(done);
}

int partsFor(thread_coop* pool) { return pool ? std::max(1, std::min(16, pool->threadCount())) : 1; }

// New pages are first touched on all parts at once: a page's first touch
// costs more than the work on it.
template <class T>
void touchInParts(T* p, size_t n, thread_coop* pool, int parts) {
    forParts(pool, parts, [&](int i) {
        const size_t lo = n * (size_t)i / (size_t)parts, hi = n * (size_t)(i + 1) / (size_t)parts;
        if (hi > lo) memset((void*)(p + lo), 0, (hi - lo) * sizeof(T));
    });
}

// Sorts numbers below 2^bits a byte at a time (the list's sort is most of
// its set-up time otherwise).
void radixSort(KeyVector& keys, size_t bits) {
    KeyVector tmp(keys.size());
    for (size_t shift = 0; shift < bits; shift += 8) {
        size_t at[257] = {};
        for (uint64_t k : keys) ++at[(k >> shift & 0xff) + 1];
        for (int b = 1; b < 257; ++b) at[b] += at[b - 1];
        for (uint64_t k : keys) tmp[at[k >> shift & 0xff]++] = k;
        keys.swap(tmp);
    }
}

// Sorts numbers below 2^bits: each part files its stretch into buckets by
// the top bits (places from every part's counts), then sorts a stretch of
// buckets; all of it on the pool when there is one.
void sortKeys(KeyVector& keys, size_t bits, thread_coop* pool) {
    if (bits <= 16 || keys.size() < 4096) {
        radixSort(keys, bits);
        return;
    }
    const size_t shift = bits - 12, buckets = (size_t)1 << 12, n = keys.size();
    const int parts = partsFor(pool);
    auto lo = [&](int p) { return n * (size_t)p / (size_t)parts; };
    std::vector<uint32_t> at((size_t)parts * buckets, 0);  // per part and bucket
    forParts(pool, parts, [&](int p) {
        uint32_t* c = at.data() + (size_t)p * buckets;
        for (size_t i = lo(p), e = lo(p + 1); i < e; ++i) ++c[keys[i] >> shift];
    });
    std::vector<uint32_t> start(buckets + 1, 0);
    uint32_t next = 0;
    for (size_t b = 0; b < buckets; ++b) {
        start[b] = next;
        for (int p = 0; p < parts; ++p) {
            const uint32_t c = at[(size_t)p * buckets + b];
            at[(size_t)p * buckets + b] = next;
            next += c;
        }
    }
    start[buckets] = next;
    KeyVector out(n);
    forParts(pool, parts, [&](int p) {
        uint32_t* to = at.data() + (size_t)p * buckets;
        for (size_t i = lo(p), e = lo(p + 1); i < e; ++i) out[to[keys[i] >> shift]++] = keys[i];
    });
    KeyVector().swap(keys);
    forParts(pool, parts, [&](int p) {
        for (size_t b = buckets * (size_t)p / (size_t)parts, e = buckets * (size_t)(p + 1) / (size_t)parts; b < e; ++b)
            std::sort(out.begin() + start[b], out.begin() + start[b + 1]);
    });
    keys.swap(out);
}

// A whole file in memory: a local file read in parts at once (its pages
// first touched on every part), anything else read through its handle.
struct FileText {
    const char* data = nullptr;
    size_t size = 0;
    std::vector<char, DefaultInitAllocator<char>> buf;

    void release() {
        std::vector<char, DefaultInitAllocator<char>>().swap(buf);
        data = nullptr;
        size = 0;
    }
    bool load(const std::string& path, thread_coop* pool, std::string& failure) {
        if (path.find("://") == std::string::npos) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failure = "Failed to open file " + path + ": " + strerror(errno) + "\n";
                return false;
            }
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                const size_t n = (size_t)st.st_size;
                buf.resize(n);
                const int parts = partsFor(pool);
                std::atomic<int> error{0};
                std::atomic<size_t> got{0};
                forParts(pool, parts, [&](int i) {
                    size_t at = n * (size_t)i / (size_t)parts;
                    const size_t e = n * (size_t)(i + 1) / (size_t)parts;
                    while (at < e) {
                        const ssize_t r = pread(fd, buf.data() + at, e - at, (off_t)at);
                        if (r < 0 && errno == EINTR) continue;
                        if (r <= 0) {
                            if (r < 0) error = errno;
                            break;
                        }
                        at += (size_t)r;
                        got += (size_t)r;
                    }
                });
                ::close(fd);
                if (error || got != n) {
                    failure = "Failed to read file " + path + ": " + strerror(error ? (int)error : EIO) + "\n";
                    return false;
                }
                data = buf.data();
                size = n;
                return true;
            }
            ::close(fd);
        }
        IOHandle* h = IOHandle::open(path.c_str(), "r");
        if (!h) {
            failure = "Failed to open file " + path + ": " + strerror(errno) + "\n";
            return false;
        }
        size_t have = 0;
        bool ok = true;
        for (;;) {
            if (buf.size() - have < (1 << 20)) buf.resize(std::max<size_t>(buf.size() * 2, 4 << 20));
            const ssize_t got = h->read(buf.data() + have, buf.size() - have);
            if (got < 0 || h->error()) {
                failure = "Failed to read file " + path + ": " +
                          (h->error() ? h->strerror() : strerror(errno ? errno : EIO)) + "\n";
                ok = false;
                break;
            }
            if (got == 0) break;
            have += (size_t)got;
        }
        h->close();
        delete h;
        buf.resize(have);
        data = buf.data();
        size = have;
        return ok;
    }
};

// Packs every line of [begin, end) at two bits per base into keys, on the
// pool in parts cut at line ends (one pass counts, one packs in place);
// false when a line other than a comment is empty, longer than 32, of
// another length than the first, or holds a letter other than A, C, G, T.
bool packLines(const char* begin, const char* end, thread_coop* pool, int parts, KeyVector& keys, size_t& keyLen) {
    // The usual list: every line as long as the first, no CR, no comment, so
    // line i starts at i * (length + 1) and each part packs its own lines
    // straight into place.
    const size_t size = (size_t)(end - begin);
    const char* nl0 = size ? (const char*)memchr(begin, '\n', size) : nullptr;
    const size_t len0 = nl0 ? (size_t)(nl0 - begin) : 0;
    if (len0 > 0 && len0 <= 32 && (size % (len0 + 1) == 0 || (size + 1) % (len0 + 1) == 0)) {
        const size_t n = (size + 1) / (len0 + 1);
        keys.resize(n);
        std::atomic<bool> regular{true};
        forParts(pool, parts, [&](int i) {
            unsigned other = 0;
            for (size_t k = n * (size_t)i / (size_t)parts, e = n * (size_t)(i + 1) / (size_t)parts; k < e; ++k) {
                const char* p = begin + k * (len0 + 1);
                if (p + len0 < end && p[len0] != '\n') other |= 4;
                uint64_t key = 0;
                for (size_t j = 0; j < len0; ++j) {
                    const uint8_t c = baseCodes[(uint8_t)p[j]];
                    other |= c;
                    key = key << 2 | (c & 3);
                }
                keys[k] = key;
            }
            if (other & ~3u) regular = false;
        });
        if (regular) {
            keyLen = len0;
            return true;
        }
    }
    std::vector<const char*> cut((size_t)parts + 1, end);
    cut[0] = begin;
    for (int i = 1; i < parts; ++i) {
        const char* at = std::max(cut[(size_t)i - 1], begin + (size_t)(end - begin) * (size_t)i / (size_t)parts);
        const char* nl = at < end ? (const char*)memchr(at, '\n', (size_t)(end - at)) : nullptr;
        cut[(size_t)i] = nl ? nl + 1 : end;
    }
    // Calls f(line, length) for each line but comments; stops at false.
    auto eachLine = [](const char* p, const char* e, auto&& f) {
        while (p < e) {
            const char* nl = (const char*)memchr(p, '\n', (size_t)(e - p));
            const char* stop = nl ? nl : e;
            size_t n = (size_t)(stop - p);
            if (n > 0 && p[n - 1] == '\r') --n;
            if (*p != '#' && !f(p, n)) return false;
            p = nl ? nl + 1 : e;
        }
        return true;
    };
    std::vector<size_t> count((size_t)parts, 0), lens((size_t)parts, 0);
    std::vector<char> ok((size_t)parts, 1);
    forParts(pool, parts, [&](int i) {
        size_t& len = lens[(size_t)i];
        size_t& c = count[(size_t)i];
        ok[(size_t)i] = eachLine(cut[(size_t)i], cut[(size_t)i + 1], [&](const char* p, size_t n) {
            if (n == 0 || n > 32 || (len && n != len)) return false;
            unsigned other = 0;
            for (size_t k = 0; k < n; ++k) other |= baseCodes[(uint8_t)p[k]];
            if (other & ~3u) return false;
            len = n;
            ++c;
            return true;
        });
    });
    size_t len = 0, total = 0;
    for (int i = 0; i < parts; ++i) {
        if (!ok[(size_t)i] || (len && lens[(size_t)i] && lens[(size_t)i] != len)) return false;
        if (lens[(size_t)i]) len = lens[(size_t)i];
        const size_t c = count[(size_t)i];
        count[(size_t)i] = total;
        total += c;
    }
    keyLen = len;
    keys.resize(total);
    forParts(pool, parts, [&](int i) {
        uint64_t* out = keys.data() + count[(size_t)i];
        eachLine(cut[(size_t)i], cut[(size_t)i + 1], [&](const char* p, size_t n) {
            uint64_t key = 0;
            for (size_t k = 0; k < n; ++k) key = key << 2 | baseCodes[(uint8_t)p[k]];
            *out++ = key;
            return true;
        });
    });
    return true;
}


} // namespace

// Why a level finds every barcode w whose distance to a text t is at most
// e = within. The distance is M + 1 or more (length test, composition check
// with compositionBound >= M, row-minimum exit), an equal-length Hamming
// distance h >= Lev(w, t), or the dynamic programme's value: Lev(w, t[:j]) or
// Lev(w[:i], t) where the dangling walk dropped k <= K trailing bases of t or
// of w (K <= M + 2; k = 0 without dangling ends). So d <= e < M + 1 means
// Lev(x, y) <= e for x = w or a prefix of w at least covered long, and y a
// prefix of t. The segments are e + 1 or more disjoint pieces of
// w[:covered], so inside x: each edit touches one of them (an insertion
// counted with the segment after it), one is left whole, and it sits in y,
// hence in t, at most e places from where it sits in w (the shift is the
// insertions minus deletions before it). Probing every segment at every
// shift within e therefore misses nothing. Segment 0 starts every barcode,
// so the sorted list itself is its index.
void CorrectBarcode::Whitelist::buildIndex(int maxDistance, int dangling, thread_coop* pool, const uint64_t* packed) {
    levels.clear();
    const size_t count = size();
    if (count == 0 || maxDistance <= 0) return;
    const size_t len = codeSize(0);
    for (size_t i = 0; i < count; ++i)
        if (codeSize(i) != len) return;
    codeLen = (int)len;
    // The last level is used for every text: it allows the longest dangling
    // walk. Distance 1 first, for texts of the list's length: most texts with
    // a correctable error have a neighbour there, found among far fewer and
    // longer segments.
    std::vector<std::pair<int, int64_t>> plan;  // within, bases dropped
    if (maxDistance > 1) plan.emplace_back(1, dangling ? 1 : 0);
    plan.emplace_back(maxDistance, dangling ? (int64_t)maxDistance + 2 : 0);
    for (const auto& p : plan) {
        Level lv;
        lv.within = p.first;
        const int64_t covered = (int64_t)len - p.second;
        const int64_t n = std::max<int64_t>(lv.within + 1, (covered + kMaxSegment - 1) / kMaxSegment);
        if (covered < n || n > 64) continue;
        lv.covered = (int)covered;
        for (int64_t s = 0, at = 0; s < n; ++s) {
            const int l = (int)(covered / n + (s < covered % n ? 1 : 0));
            lv.segStart.push_back((int)at);
            lv.segLen.push_back(l);
            at += l;
            lv.keyBits = std::max(lv.keyBits, 2 * l);
        }
        levels.push_back(std::move(lv));
    }
    // Without the last level some texts would have nothing to search.
    if (levels.empty() || levels.back().within != maxDistance) {
        levels.clear();
        return;
    }
    // A counting sort per segment of every level, in parallel over
    // segments and over stretches of the list: each stretch counts its keys
    // (segment 0 only notes barcodes that do not pack); then every stretch
    // gets, per key, the place after the earlier stretches' entries and
    // files its barcodes there, so a key's entries stay in list order.
    const int stretches = std::min(8, partsFor(pool));
    struct Job {
        Level* lv;
        size_t seg;
        int stretch;
        std::vector<uint32_t> unpacked;
        std::vector<uint32_t> at;  // per key: count, then where the next entry goes
    };
    std::vector<Job> jobs;
    for (Level& lv : levels) {
        // Every barcode packs (the head table says so) into 32 bits; the
        // packed order is the list's.
        lv.packedCodes = headBases > 0 && codeLen <= 16;
        const size_t keys = (size_t)1 << lv.keyBits;
        lv.offsets.assign((lv.segStart.size() - 1) * keys + 1, 0);
        for (size_t seg = 0; seg < lv.segStart.size(); ++seg)
            for (int r = 0; r < stretches; ++r) jobs.push_back(Job{&lv, seg, r, {}, {}});
    }
    auto range = [&](const Job& job, size_t& lo, size_t& hi) {
        lo = count * (size_t)job.stretch / (size_t)stretches;
        hi = count * (size_t)(job.stretch + 1) / (size_t)stretches;
    };
    forParts(pool, (int)jobs.size(), [&](int j) {
        Job& job = jobs[(size_t)j];
        const Level& lv = *job.lv;
        const int at = lv.segStart[job.seg], l = lv.segLen[job.seg];
        if (job.seg) job.at.assign((size_t)1 << lv.keyBits, 0);
        size_t lo, hi;
        range(job, lo, hi);
        if (packed) {
            // Keys of the list's packed codes: every barcode packs.
            if (!job.seg) return;
            const int down = 2 * (codeLen - at - l);
            const uint64_t mask = ((uint64_t)1 << 2 * l) - 1;
            for (size_t i = lo; i < hi; ++i) ++job.at[packed[i] >> down & mask];
            return;
        }
        for (size_t i = lo; i < hi; ++i) {
            uint32_t key;
            if (!pack(bytes.data() + (stride ? i * stride : starts[i]) + at, l, key)) job.unpacked.push_back((uint32_t)i);
            else if (job.seg) ++job.at[key];
        }
    });
    for (Level& lv : levels) {
        const size_t keys = (size_t)1 << lv.keyBits;
        std::vector<uint32_t> all;
        uint32_t next = 0;
        for (size_t seg = 0; seg < lv.segStart.size(); ++seg) {
            std::vector<Job*> parts;
            for (Job& job : jobs)
                if (job.lv == &lv && job.seg == seg) parts.push_back(&job);
            for (Job* job : parts) {
                all.insert(all.end(), job->unpacked.begin(), job->unpacked.end());
                std::vector<uint32_t>().swap(job->unpacked);
            }
            if (seg == 0) continue;
            uint32_t* end = lv.offsets.data() + (seg - 1) * keys + 1;
            for (size_t k = 0; k < keys; ++k) {
                for (Job* job : parts) {
                    const uint32_t n = job->at[k];
                    job->at[k] = next;
                    next += n;
                }
                end[k] = next;
            }
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        lv.unpacked.swap(all);
        lv.entries.resize(next);
    }
    forParts(pool, (int)jobs.size(), [&](int j) {
        Job& job = jobs[(size_t)j];
        if (job.seg == 0) return;
        Level& lv = *job.lv;
        const int at = lv.segStart[job.seg], l = lv.segLen[job.seg];
        size_t lo, hi;
        range(job, lo, hi);
        if (packed) {
            const int down = 2 * (codeLen - at - l);
            const uint64_t mask = ((uint64_t)1 << 2 * l) - 1;
            for (size_t i = lo; i < hi; ++i)
                lv.entries[job.at[packed[i] >> down & mask]++] = lv.packedCodes ? (uint32_t)packed[i] : (uint32_t)i;
            return;
        }
        for (size_t i = lo; i < hi; ++i) {
            uint32_t key, v = (uint32_t)i;
            if (!pack(bytes.data() + (stride ? i * stride : starts[i]) + at, l, key)) continue;
            if (lv.packedCodes) pack(bytes.data() + i * stride, codeLen, v);
            lv.entries[job.at[key]++] = v;
        }
    });
}

bool CorrectBarcode::Whitelist::usable(const Level& lv, int textLen, int maxDistance, int dangling) const {
    if (!dangling) return true;
    // The longest walk up the barcode's bases that can end within lv.within:
    // the bases left must be within lv.within of the text's length.
    const int K = std::min(std::min(codeLen, textLen) / 2 - 1, maxDistance + 2);
    const int dropped = K <= 0 ? 0 : std::min(K, std::max(0, codeLen - textLen + lv.within));
    return lv.covered <= codeLen - dropped;
}

void CorrectBarcode::Whitelist::buildHeads(thread_coop* pool) {
    headBases = 0;
    headStart.clear();
    const size_t count = size();
    if (!stride || count == 0) return;
    // Nine bases: a few barcodes per head, so a lookup reads about one line.
    const int h = (int)std::min<size_t>(stride, 9);
    const size_t keys = (size_t)1 << 2 * h;
    std::vector<uint32_t> start(keys + 1, 0);
    // The list is sorted, so heads never fall: barcode i begins every head
    // after its predecessor's up to its own. Parts of the list write
    // disjoint runs of the table.
    std::atomic<bool> all{true};
    const int parts = partsFor(pool);
    auto head = [&](size_t i, uint32_t& key) {
        if (!packed.empty()) return key = packed[i] >> 2 * (stride - (size_t)h), true;
        return pack(bytes.data() + i * stride, h, key);
    };
    forParts(pool, parts, [&](int p) {
        const size_t lo = count * (size_t)p / (size_t)parts, hi = count * (size_t)(p + 1) / (size_t)parts;
        uint32_t prev = 0;
        bool first = lo == 0;
        if (!first && !head(lo - 1, prev)) return void(all = false);
        for (size_t i = lo; i < hi; ++i) {
            uint32_t key;
            if (!head(i, key)) return void(all = false);
            for (size_t k = first ? 0 : (size_t)prev + 1; k <= key; ++k) start[k] = (uint32_t)i;
            first = false;
            prev = key;
        }
        if (hi == count)
            for (size_t k = (size_t)prev + 1; k <= keys; ++k) start[k] = (uint32_t)count;
    });
    if (!all) return;
    headBases = h;
    headStart.swap(start);
}

std::pair<size_t, size_t> CorrectBarcode::Whitelist::prefixRange(std::string_view prefix) const {
    char buf[32];
    auto head = [&](size_t i) { return code(i, buf).substr(0, prefix.size()); };
    size_t lo = 0, hi = size();
    if (headBases) {
        // Every barcode packs: a prefix that does not begins none.
        const int h = (int)std::min<size_t>(prefix.size(), (size_t)headBases);
        uint32_t key;
        if (!pack(prefix.data(), h, key)) return {0, 0};
        const int shift = 2 * (headBases - h);
        lo = headStart[(size_t)key << shift];
        hi = headStart[(size_t)(key + 1) << shift];
        if ((size_t)h == prefix.size()) return {lo, hi};
    }
    size_t first = lo, top = hi;
    while (first < top) {
        const size_t mid = first + (top - first) / 2;
        if (head(mid) < prefix) first = mid + 1;
        else top = mid;
    }
    size_t end = first;
    top = hi;
    while (end < top) {
        const size_t mid = end + (top - end) / 2;
        if (head(mid) == prefix) end = mid + 1;
        else top = mid;
    }
    return {first, end};
}

size_t CorrectBarcode::Whitelist::find(std::string_view text) const {
    size_t lo = 0, hi = size();
    if (!packed.empty()) {
        uint32_t key;
        if (text.size() != stride || !pack(text.data(), (int)stride, key)) return size();
        lo = headStart[key >> 2 * (stride - (size_t)headBases)];
        hi = headStart[(key >> 2 * (stride - (size_t)headBases)) + 1];
        const auto it = std::lower_bound(packed.begin() + (ptrdiff_t)lo, packed.begin() + (ptrdiff_t)hi, key);
        return it != packed.begin() + (ptrdiff_t)hi && *it == key ? (size_t)(it - packed.begin()) : size();
    }
    char buf[32];
    if (headBases) {
        uint32_t key;
        if (text.size() != stride || !pack(text.data(), headBases, key)) return size();
        lo = headStart[key];
        hi = headStart[key + 1];
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = code(mid, buf).compare(text);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return size();
}

void CorrectBarcode::Whitelist::candidates(const Level& lv, const std::string& text, std::vector<uint32_t>& out) const {
    out.assign(lv.unpacked.begin(), lv.unpacked.end());
    const size_t keys = (size_t)1 << lv.keyBits;
    const int e = lv.within;
    for (size_t s = 0; s < lv.segStart.size(); ++s)
        for (int d = -e; d <= e; ++d) {
            const int64_t at = (int64_t)lv.segStart[s] + d;
            uint32_t key;
            if (at < 0 || at + lv.segLen[s] > (int64_t)text.size() || !pack(text.data() + at, lv.segLen[s], key)) continue;
            if (s == 0) {
                const auto r = prefixRange(std::string_view(text.data() + at, lv.segLen[0]));
                for (size_t i = r.first; i < r.second; ++i) {
                    uint32_t v = (uint32_t)i;
                    if (lv.packedCodes) v = packed.empty() ? (pack(bytes.data() + i * stride, codeLen, v), v) : packed[i];
                    out.push_back(v);
                }
                continue;
            }
            const size_t k = (s - 1) * keys + key;
            out.insert(out.end(), lv.entries.begin() + lv.offsets[k], lv.entries.begin() + lv.offsets[k + 1]);
        }
}

void CorrectBarcode::Whitelist::PackedText::set(const char* text, int n) {
    code = valid = 0;
    len = n;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = baseCodes[(uint8_t)text[i]];
        code = code << 2 | (c & 3);
        valid = valid << 2 | (c < 4 ? 3 : 0);
        if (c > 3) code &= ~(uint64_t)3;
    }
}

// The same answers as the equal-length, distance-1 steps of exceeds(), on
// two bits a base: group k holds position len - 1 - k.
bool CorrectBarcode::Whitelist::exceedsOne(uint32_t w, const PackedText& t, int K) {
    const int L = t.len;
    const uint64_t low = 0x5555555555555555ULL & (((uint64_t)1 << 2 * L) - 1);
    // Groups where x and y hold the same valid base.
    auto same = [&](uint64_t x, uint64_t y, uint64_t valid) {
        const uint64_t z = ~(x ^ y) & valid;
        return z & z >> 1 & low;
    };
    const uint64_t a = w;
    const uint64_t eq = same(a, t.code, t.valid);
    const int h = L - __builtin_popcountll(eq);
    if (h <= 1) return false;
    if (K <= 0) return true;
    // The first mismatch (position f) is the highest group without a match.
    const int kf = (63 - __builtin_clzll(~eq & low)) >> 1;
    // a[i + 1] == b[i] and a[i] == b[i + 1] for i < L - 1 (groups 1 .. L - 1).
    const uint64_t upper = low & ~(uint64_t)1;
    const uint64_t del = same(a << 2, t.code, t.valid) & upper;
    const uint64_t ins = same(a, t.code << 2, t.valid << 2) & upper;
    // Within 1 when one shifted comparison matches from f on to the end: its
    // last miss (the lowest group above 0 without a match) is before f.
    auto lowestMiss = [&](uint64_t m) {
        const uint64_t z = upper & ~m;
        return z ? __builtin_ctzll(z) >> 1 : INT_MAX;
    };
    return lowestMiss(del) <= kf && lowestMiss(ins) <= kf;
}

CorrectBarcode::CorrectBarcode(const std::string& n) : name(n), countsMutex_(std::make_shared<std::mutex>()) {}

CorrectBarcode::~CorrectBarcode() {
    if (scratch_) bam1_destroy(scratch_);
    if (parent_) {
        std::lock_guard<std::mutex> lock(*countsMutex_);
        for (int k = 0; k < kBuckets; ++k) parent_->edCounts_[k] += edCounts_[k];
        return;
    }
    finish();
}

void CorrectBarcode::finish() {
    if (parent_ || finished_) return;
    finished_ = true;
    fprintf(stderr, "ed\tcounts\n");
    for (int k = 0; k < kBuckets; ++k)
        if (edCounts_[k]) fprintf(stderr, "%d\t%lld\n", k, (long long)edCounts_[k]);
}

bool CorrectBarcode::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    for (const auto& kv : items) {
        const std::string& k = kv.first;
        const std::string& v = kv.second;
        if (k == "whitelist") whitelistPath = v;
        else if (k == "uncorrected_barcode_tag") uncorrectedTag = v;
        else if (k == "corrected_barcode_tag") correctedTag = v;
        else if (k == "barcode_len") barcodeLen = intValue(v);
        else if (k == "ecc_dist") eccDist = intValue(v);
        else if (k == "ecc_lev_dist") eccLevDist = intValue(v);
        else if (k == "ecc_dangling") eccDangling = intValue(v);
        else if (k == "check_ed") checkEd = intValue(v);
        else if (k == "rm_no_cb") rmNoCb = intValue(v);
    }
    if (eccLevDist > 0) eccDist = eccLevDist;
    if (checkEd == 0 && whitelistPath.empty()) {
        fprintf(stderr, "%s: requires whitelist\n", name.c_str());
        return false;
    }
    return true;
}

bool CorrectBarcode::init(thread_coop* pool) {
    calc_.compositionBound = eccDist;
    calc_.maxDistance = eccLevDist;
    calc_.dangling = eccDangling;
    calc_.checkComposition = 1;
    if (checkEd) return true;
    std::string failure;
    FileText file;
    if (!file.load(whitelistPath, pool, failure)) {
        fputs(failure.c_str(), stderr);
        return false;
    }
    // Barcodes of one length in A, C, G and T only (the usual list) are kept
    // as two bits per base and sorted as numbers, which is the byte-wise
    // order; any other line turns to the general form: the texts back to
    // back, sorted as strings. Either way the list ends up held once, in
    // about its file size.
    const int parts = partsFor(pool);
    KeyVector keys;
    size_t keyLen = 0;
    const bool packed = packLines(file.data, file.data + file.size, pool, parts, keys, keyLen);
    std::string raw;
    std::vector<std::pair<uint32_t, uint32_t>> lines;  // offset, length in raw
    if (!packed) {
        KeyVector().swap(keys);
        // Whole lines as getline gives them: without the newline and a CR
        // before it; comment lines left out.
        bool tooBig = false;
        for (const char *p = file.data, *end = file.data + file.size; p < end && !tooBig;) {
            const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
            const char* stop = nl ? nl : end;
            size_t n = (size_t)(stop - p);
            if (n > 0 && p[n - 1] == '\r') --n;
            if (*p != '#') {
                if (raw.size() + n >= UINT32_MAX) tooBig = true;
                lines.emplace_back((uint32_t)raw.size(), (uint32_t)n);
                raw.append(p, n);
            }
            p = nl ? nl + 1 : end;
        }
        if (tooBig) {
            fprintf(stderr, "Failed to read file %s: %s\n", whitelistPath.c_str(), strerror(EFBIG));
            return false;
        }
    }
    file.release();
    auto unpackKey = [](uint64_t key, size_t len, char* out) {
        for (size_t i = len; i-- > 0; key >>= 2) out[i] = "ACGT"[key & 3];
    };
    auto wl = std::make_shared<Whitelist>();
    if (packed) {
        sortKeys(keys, 2 * keyLen, pool);
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        wl->stride = keyLen;
        if (keyLen <= 16) wl->packed.resize(keys.size());
        else wl->bytes.resize(keys.size() * keyLen);
        forParts(pool, parts, [&](int p) {
            for (size_t i = keys.size() * (size_t)p / (size_t)parts, e = keys.size() * (size_t)(p + 1) / (size_t)parts;
                 i < e; ++i) {
                if (keyLen <= 16) wl->packed[i] = (uint32_t)keys[i];
                else unpackKey(keys[i], keyLen, &wl->bytes[i * keyLen]);
            }
        });
    } else {
        auto view = [&raw](const std::pair<uint32_t, uint32_t>& l) { return std::string_view(raw.data() + l.first, l.second); };
        std::sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return view(a) < view(b); });
        lines.erase(std::unique(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return view(a) == view(b); }),
                    lines.end());
        size_t total = 0;
        for (const auto& l : lines) total += l.second;
        wl->bytes.reserve(total);
        wl->starts.reserve(lines.size() + 1);
        for (const auto& l : lines) {
            wl->starts.push_back((uint32_t)wl->bytes.size());
            wl->bytes.insert(wl->bytes.end(), raw.data() + l.first, raw.data() + l.first + l.second);
        }
        wl->starts.push_back((uint32_t)wl->bytes.size());
        std::string().swap(raw);
        std::vector<std::pair<uint32_t, uint32_t>>().swap(lines);
    }
    // The levels rely on rejected pairs being answered above eccLevDist.
    wl->buildHeads(pool);
    // The index comes from the packed keys when the head table says every
    // barcode packs (it then also holds them packed).
    if (calc_.compositionBound >= calc_.maxDistance)
        wl->buildIndex(eccLevDist, eccDangling, pool, packed && wl->headBases > 0 ? keys.data() : nullptr);
    KeyVector().swap(keys);
    whitelist_ = wl;
    return true;
}

CorrectBarcode* CorrectBarcode::clone() const {
    CorrectBarcode* c = new CorrectBarcode(name);
    c->whitelistPath = whitelistPath;
    c->uncorrectedTag = uncorrectedTag;
    c->correctedTag = correctedTag;
    c->barcodeLen = barcodeLen;
    c->eccDist = eccDist;
    c->eccLevDist = eccLevDist;
    c->eccDangling = eccDangling;
    c->checkEd = checkEd;
    c->rmNoCb = rmNoCb;
    c->calc_ = calc_;
    c->whitelist_ = whitelist_;
    c->parent_ = const_cast<CorrectBarcode*>(this);
    c->countsMutex_ = countsMutex_;
    return c;
}

bool CorrectBarcode::setTag(bam1_t* b, const char* value, int len) {
    // Room for the whole new field, so the update never moves the data behind
    // the read's back.
    if (bam1_make_room(b, 3 + len + 1) < 0) throw std::bad_alloc();
    // The value may be a view into the whitelist: terminate a copy.
    tagValue_.assign(value, len);
    bam1_aux_update(b, correctedTag.c_str(), 'Z', len + 1, tagValue_.c_str());
    return true;
}

bam1_t* CorrectBarcode::correct(bam1_t* b) {
    if (checkEd) {
        const char* u = zValue(b, uncorrectedTag.c_str());
        if (u) {
            text_.assign(u);
        } else {
            if (uncorrectedTag != "XR") return nullptr;
            const char* cr = zValue(b, "CR");
            const char* ur = zValue(b, "UR");
            if (!cr || !ur) return nullptr;
            text_.assign(cr).append(ur);
        }
        const char* c = zValue(b, correctedTag.c_str());
        if (!c) return nullptr;
        const int d = calc_.distance(text_.data(), (int)text_.size(), c, (int)strlen(c));
        count(d);
        return d <= checkEd ? nullptr : b;
    }
    const char* v = zValue(b, uncorrectedTag.c_str());
    if (!v) return nullptr;
    text_.assign(v);
    if (barcodeLen > 0 && (size_t)barcodeLen < text_.size()) text_.resize(barcodeLen);
    const Whitelist& wl = *whitelist_;
    if (wl.contains(text_)) {
        count(0);
        setTag(b, text_.data(), (int)text_.size());
        return b;
    }
    if (wl.size() == 0) {
        count(kBuckets - 1);
        return rmNoCb ? nullptr : b;
    }
    const char* t = text_.data();
    const int tl = (int)text_.size();
    int best = INT_MAX, ties = 0;
    std::string_view candidate;
    auto consider = [&](std::string_view w) {
        const int d = calc_.distance(w.data(), (int)w.size(), t, tl);
        if (d < best) {
            best = d;
            // w may be a buffer the next barcode overwrites.
            best_.assign(w.data(), w.size());
            candidate = best_;
            ties = 1;
        } else if (d == best) {
            ++ties;
        }
        return d;
    };
    if (!wl.levels.empty()) {
        // A level holds every barcode within its distance, in list order, so
        // once its best is within that distance, best, ties and the first
        // barcode are those of the whole list.
        bool found = false;
        for (const Whitelist::Level& lv : wl.levels) {
            if (!wl.usable(lv, tl, calc_.maxDistance, calc_.dangling)) continue;
            wl.candidates(lv, text_, candidates_);
            // Only barcodes within lv.within can decide; the rest go
            // through the cheap bound, the few left in list order.
            hits_.clear();
            char unpacked[16];
            // The usual case (a barcode's length, distance 1, dangling ends)
            // on the packed codes without unpacking them.
            const bool fast = lv.packedCodes && lv.within == 1 && tl == wl.codeLen && tl <= 16 &&
                              calc_.maxDistance > 0 && calc_.dangling &&
                              !(calc_.checkComposition && calc_.compositionBound < 1);
            if (fast) {
                packedText_.set(t, tl);
                const int K = std::min(tl / 2 - 1, calc_.maxDistance + 2);
                for (uint32_t v : candidates_)
                    if (!Whitelist::exceedsOne(v, packedText_, K)) hits_.push_back(v);
            }
            for (uint32_t v : candidates_) {
                if (fast) break;
                std::string_view w;
                if (lv.packedCodes) {
                    uint32_t key = v;
                    for (int i = wl.codeLen; i-- > 0; key >>= 2) unpacked[i] = "ACGT"[key & 3];
                    w = std::string_view(unpacked, (size_t)wl.codeLen);
                } else {
                    w = wl.code(v, codeBuf_);
                }
                if (!calc_.exceeds(w.data(), (int)w.size(), t, tl, lv.within)) hits_.push_back(v);
            }
            std::sort(hits_.begin(), hits_.end());
            hits_.erase(std::unique(hits_.begin(), hits_.end()), hits_.end());
            best = INT_MAX;
            ties = 0;
            for (uint32_t v : hits_) {
                if (lv.packedCodes) {
                    for (int i = wl.codeLen; i-- > 0; v >>= 2) unpacked[i] = "ACGT"[v & 3];
                    consider(std::string_view(unpacked, (size_t)wl.codeLen));
                } else {
                    consider(wl.code(v, codeBuf_));
                }
            }
            if ((found = best <= lv.within)) break;
        }
        if (!found) {
            // Nothing correctable: only the bucket is left to find, the
            // smallest answer above eccLevDist, which is usually its first.
            best = INT_MAX;
            for (size_t i = 0; i < wl.size(); ++i)
                if (consider(wl.code(i, codeBuf_)) == eccLevDist + 1) break;
        }
    } else {
        for (size_t i = 0; i < wl.size(); ++i) consider(wl.code(i, codeBuf_));
    }
    count(best);
    if (best <= eccLevDist && ties == 1) {
        setTag(b, candidate.data(), (int)candidate.size());
        return b;
    }
    return rmNoCb ? nullptr : b;
}

Read* CorrectBarcode::filter(Read* read) {
    if (BAMRead* br = dynamic_cast<BAMRead*>(read)) {
        bam1_t* b = read->bam;
        uint8_t* before = b->data;
        bam1_t* kept = correct(b);
        if (b->data != before) br->clearCache();
        return kept ? read : nullptr;
    }
    if (!scratch_ && !(scratch_ = bam1_init())) throw std::bad_alloc();
    read->toBam(scratch_);
    if (!correct(scratch_)) return nullptr;
    BAMRead* out = new BAMRead(scratch_, read->rg, 0);
    out->contigs = read->contigs;
    return out;
}

CorrectBarcodeReadTransform::CorrectBarcodeReadTransform(const std::string& n)
    : ReadFilter(n), corrector_(new CorrectBarcode(n)) {}

CorrectBarcodeReadTransform::CorrectBarcodeReadTransform(CorrectBarcode* c) : ReadFilter(c->name), corrector_(c) {}

ReadTransform* CorrectBarcodeReadTransform::clone(FAHandle*) const {
    return new CorrectBarcodeReadTransform(corrector_->clone());
}

void CorrectBarcodeReadTransform::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,whitelist=STRING\n", n);
    fprintf(stderr, "\n");
}
