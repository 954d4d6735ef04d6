#include "readdata/filters/AssignGene.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <new>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("%s: requires gtf\n", "%s: requires reference\n", "Failed to open file %s: %s\n",
              "Unknown line in %s: %s\n", "Incorrect line in %s: %s\n",
              "gtf %s is not consistent with reference %s: no contig %s (line %d)\n",
              "Invalid start or end in %s line %d: %s\n", "Failed to read %s: %s\n");

AssignGene* AssignGene::clone() const {
    AssignGene* c = new AssignGene(name_);
    c->gtf = gtf;
    c->type = type;
    c->minMapq = minMapq;
    c->splitOnN = splitOnN;
    c->refInterval = refInterval;
    c->debug = debug;
    c->table_ = table_;
    return c;
}

bool AssignGene::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> kv;
    split_to_map(text, ",", "=", kv);
    for (const auto& e : kv) {
        const char* v = e.second.c_str();
        if (e.first == "gtf") gtf = e.second;
        else if (e.first == "type") type = e.second;
        else if (e.first == "min_mapq") minMapq = (int)strtol(v, nullptr, 10);
        else if (e.first == "split_on_N") splitOnN = (int)strtol(v, nullptr, 10);
        else if (e.first == "ref_interval") refInterval = (int)strtol(v, nullptr, 10);
        else if (e.first == "debug") debug = (int)strtol(v, nullptr, 10);
    }
    if (gtf.empty()) {
        fprintf(stderr, "%s: requires gtf\n", name_.c_str());
        return false;
    }
    return true;
}

bool AssignGene::init(const FAHandle* reference, thread_coop* pool) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name_.c_str());
        return false;
    }
    if (!pool || pool->threadCount() == 0) return loadGtf(gtf.c_str(), reference, 1 << 20, pool);
    // On a pool thread: its heap takes huge pages, where each 4 KB page of
    // the main heap would cost a fault (most of a large table's load).
    bool ok = false;
    std::future<void> load = thread_coop::submit(pool, [&] { ok = loadGtf(gtf.c_str(), reference, 1 << 20, pool); });
    // A caller on a pool thread runs it itself when nobody else is free.
    thread_coop::helpUntilReady(pool, load);
    load.get();
    return ok;
}

namespace {

// A whole positive decimal number that fits a 32-bit position.
bool readCoordinate(std::string_view text, uint32_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (const char c : text) {
        const unsigned d = (unsigned char)c - '0';
        if (d > 9) return false;
        v = v * 10 + d;
        if (v > 0x7fffffffULL) return false;
    }
    if (v == 0) return false;
    out = (uint32_t)v;
    return true;
}

// Gene records by id, open addressing over a power-of-two table of 8-byte
// slots (the hash's low half and the record's place), kept at most half
// full: the table of a large annotation stays small enough for the cache,
// and one probe finds most ids. An id first met in the block being placed
// points at its first line there until that line's record is numbered.
class GeneIdIndex {
public:
    // Slots for about expected ids; none before.
    void reserve(size_t expected) { rehash(expected); }
    bool reserved() const { return !slots_.empty(); }
    // The gene index of id (hash h), or, for an id of the block, -1 - the
    // block line that has it first; an id met for the first time is noted
    // with line as its first.
    int64_t findOrNote(std::string_view id, size_t h, const std::deque<GeneRecord>& genes,
                       const std::string_view* blockIds, uint32_t line) {
        const uint32_t tag = tagOf(h);
        size_t i = h & mask_;
        for (; slots_[i].place; i = (i + 1) & mask_) {
            if (slots_[i].tag != tag) continue;
            const uint32_t place = slots_[i].place;
            if (place & kPending) {
                const uint32_t first = place & ~kPending;
                if (blockIds[first] == id) return -1 - (int64_t)first;
            } else if (genes[place - 1].geneId == id) {
                return (int64_t)place - 1;
            }
        }
        slots_[i] = Slot{tag, kPending | line};
        pending_.push_back((uint32_t)i);
        if (++used_ * 2 > slots_.size()) rehash(used_);
        return -1 - (int64_t)line;
    }
    // Record i of the genes, kept before any block.
    void addKnown(std::string_view id, size_t h, const std::deque<GeneRecord>& genes, size_t i) {
        const uint32_t tag = tagOf(h);
        size_t k = h & mask_;
        for (; slots_[k].place; k = (k + 1) & mask_)
            if (slots_[k].tag == tag && genes[slots_[k].place - 1].geneId == id) return;
        slots_[k] = Slot{tag, (uint32_t)(i + 1)};
        if (++used_ * 2 > slots_.size()) rehash(used_);
    }
    // The ids noted in a block point at their records from now on: gene[l]
    // is the index of block line l's record.
    void settle(const std::vector<int64_t>& gene) {
        for (const uint32_t i : pending_) slots_[i].place = (uint32_t)gene[slots_[i].place & ~kPending] + 1;
        pending_.clear();
    }

private:
    static constexpr uint32_t kPending = 0x80000000u;
    struct Slot {
        uint32_t tag = 0;
        uint32_t place = 0;  // 1 + index in genes, or kPending | block line; 0: empty
    };
    // The hash's low bits, which also place the slot (tables stay under 2^31).
    static uint32_t tagOf(size_t h) { return (uint32_t)h; }
    void rehash(size_t expected) {
        size_t n = 64;
        while (n < expected * 2 + 2) n <<= 1;
        std::vector<Slot> old(n);
        old.swap(slots_);
        mask_ = n - 1;
        for (const Slot& s : old)
            if (s.place) {
                size_t i = s.tag & mask_;
                while (slots_[i].place) i = (i + 1) & mask_;
                slots_[i] = s;
            }
        // Pending slots moved with the others.
        if (!pending_.empty()) {
            pending_.clear();
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i].place & kPending) pending_.push_back((uint32_t)i);
        }
    }
    std::vector<Slot> slots_;
    std::vector<uint32_t> pending_;  // slots noted in the current block
    size_t mask_ = 0, used_ = 0;
};

} // namespace

namespace {

// A kept line of a GTF piece: views into the block it was read from.
struct GtfLine {
    int32_t contig;
    uint32_t start, end;  // 0-based, end exclusive
    std::string_view id, name;
    size_t idHash;  // of id, worked out with the parse rather than while placing
};

enum class GtfFault { None, Unknown, Incorrect, NoContig, Coordinates };

// Whole lines of a block, parsed apart from the others: the kept lines up
// to the piece's first failing line, and the lines read (that one included).
struct GtfPiece {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::vector<GtfLine> lines;
    // The lines of each id partition, in order.
    std::vector<std::vector<uint32_t>> byPart;
    int lineCount = 0;
    GtfFault fault = GtfFault::None;
    std::string_view faultLine, faultContig;
};

// One line without its newline; false at a failing line, noted in the piece.
bool parseGtfLine(const char* s, size_t n, const std::string& type, const std::map<std::string, int>& index,
                  std::string_view& lastContig, int& lastIndex, GtfPiece& piece) {
    ++piece.lineCount;
    // The line's bytes, all readable, whatever is cut off below.
    const char* const readable = s + n;
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    // Text after a NUL never counted.
    if (const char* z = (const char*)memchr(s, 0, n)) n = (size_t)(z - s);
    if (n && s[0] == '#') return true;
    auto fail = [&](GtfFault f) {
        piece.fault = f;
        piece.faultLine = std::string_view(s, n);
        return false;
    };
    // Columns between tabs; an empty last one is left out. The first ten
    // tabs tell: 16 places at a time, as a call per column costs more than
    // the column's scan.
    size_t tabs[10];
    size_t k = 0, i = 0;
#ifdef __SSE2__
    const __m128i tab = _mm_set1_epi8('\t');
    for (; i + 16 <= n && k < 10; i += 16) {
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(s + i)), tab));
        for (; m && k < 10; m &= m - 1) tabs[k++] = i + (size_t)__builtin_ctz(m);
    }
#endif
    for (; i < n && k < 10; ++i)
        if (s[i] == '\t') tabs[k++] = i;
    const size_t nc = n == 0 ? 0 : k == 10 ? 10 : k + (k == 0 || tabs[k - 1] != n - 1);
    if (nc != 9) return fail(GtfFault::Unknown);
    auto column = [&](size_t c) {
        const size_t at = c ? tabs[c - 1] + 1 : 0;
        return std::string_view(s + at, (c < k ? tabs[c] : n) - at);
    };
    const std::string_view cols[9] = {column(0), column(1), column(2), column(3), column(4),
                                      column(5), column(6), column(7), column(8)};
    if (type != cols[2]) return true;
    if (lastIndex < 0 || lastContig != cols[0]) {
        auto ci = index.find(std::string(cols[0]));
        if (ci == index.end()) {
            piece.faultContig = cols[0];
            return fail(GtfFault::NoContig);
        }
        lastContig = cols[0];
        lastIndex = ci->second;
    }
    uint32_t start, end;
    // A start of 0 or a non-number would wrap and never match.
    if (!readCoordinate(cols[3], start) || !readCoordinate(cols[4], end) || end < start)
        return fail(GtfFault::Coordinates);
    std::string_view geneId, geneName;
    // Attributes between semicolons, an empty last one left out: blanks,
    // the key, one blank, the value up to its closing quote.
    const char* p = cols[8].data();
    const char* e = p + cols[8].size();
    // The first c in [b, end), else end: short spans, where a library call
    // costs more than the scan; 16 places at a time while the line lasts.
    auto first = [readable](const char* b, const char* end, char c) {
#ifdef __SSE2__
        const __m128i k = _mm_set1_epi8(c);
        for (; b < end && b + 16 <= readable; b += 16) {
            unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)b), k));
            if (end - b < 16) m &= (1u << (end - b)) - 1;
            if (m) return b + __builtin_ctz(m);
        }
        if (b >= end) return end;
#endif
        while (b < end && *b != c) ++b;
        return b;
    };
    while (p < e) {
        const char* pe = first(p, e, ';');
        const char* a = p;
        // The blanks of the C locale.
        while (a < pe && (*a == ' ' || (unsigned char)(*a - '\t') <= '\r' - '\t')) ++a;
        const char* blank = first(a, pe, ' ');
        if (blank == pe) return fail(GtfFault::Unknown);
        const char* v = blank + 1;
        if (v < pe && *v == '"') ++v;
        const char* q = first(v, pe, '"');
        const std::string_view key(a, (size_t)(blank - a)), value(v, (size_t)(q - v));
        if (key == "gene_id") geneId = value;
        else if (key == "gene_name") geneName = value;
        if (pe == e) break;
        p = pe + 1;
    }
    if (geneId.empty()) return fail(GtfFault::Incorrect);
    piece.lines.push_back(GtfLine{lastIndex, start - 1, end, geneId, geneName, std::hash<std::string_view>()(geneId)});
    return true;
}

// The id partition of a hash: its high half, as the low half places slots.
size_t idPart(size_t h, size_t parts) { return (size_t)((((uint64_t)h >> 32) * parts) >> 32); }

// The lines of [begin, end): each ends with a newline, the last one perhaps
// not (the file's end).
void parseGtfPiece(GtfPiece& piece, const std::string& type, const std::map<std::string, int>& index,
                   size_t parts) {
    piece.lines.clear();
    piece.lineCount = 0;
    piece.fault = GtfFault::None;
    piece.byPart.resize(parts);
    for (std::vector<uint32_t>& p : piece.byPart) p.clear();
    std::string_view lastContig;
    int lastIndex = -1;
    for (const char* s = piece.begin; s < piece.end;) {
        const char* nl = (const char*)memchr(s, '\n', (size_t)(piece.end - s));
        const size_t n = nl ? (size_t)(nl - s) : (size_t)(piece.end - s);
        const size_t kept = piece.lines.size();
        const bool more = parseGtfLine(s, n, type, index, lastContig, lastIndex, piece);
        if (piece.lines.size() > kept) piece.byPart[idPart(piece.lines.back().idHash, parts)].push_back((uint32_t)kept);
        if (!more) return;
        s += n + (nl ? 1 : 0);
    }
}

} // namespace

bool AssignGene::loadGtf(const char* path, const FAHandle* reference, size_t blockBytes, thread_coop* pool,
                         size_t pieceBytes) {
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) {
        fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    Table& t = *table_;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    reference->getContigs(contigs, index);
    t.contigs.clear();
    for (const Contig& c : contigs) t.contigs.push_back(c.name);
    t.maxGeneLength.resize(t.contigs.size(), 0);
    const std::hash<std::string_view> hashOf;
    const int64_t bytes = IOHandle::file_size(path);
    t.sorted.reserve(t.sorted.size() + (size_t)std::max<int64_t>(0, bytes / 80));

    // The file comes in large blocks; the whole lines of a block are parsed
    // in pieces side by side (on the pool), then placed: the ids are looked
    // up side by side in partitions by hash, one pass in file order numbers
    // the new ones, and the records and entries are written side by side.
    // Only a failing line is copied, for its message.
    const size_t block = std::max<size_t>(blockBytes, 16);
    const size_t piece = std::max<size_t>(pieceBytes, 1);
    const size_t most = pool && pool->threadCount() > 1 ? (size_t)pool->threadCount() : 1;
    // Runs f(0) .. f(n - 1), all but the first on the pool.
    std::vector<std::future<void>> tasks;
    auto sideBySide = [&](size_t n, const std::function<void(size_t)>& f) {
        tasks.clear();
        for (size_t i = 1; i < n; ++i) tasks.push_back(thread_coop::submit(pool, [&f, i] { f(i); }));
        std::exception_ptr failed;
        try {
            f(0);
        } catch (...) {
            failed = std::current_exception();
        }
        for (const std::future<void>& w : tasks) thread_coop::helpUntilReady(pool, w);
        thread_coop::waitAll(tasks, failed);
    };
    // Records of an earlier load keep their places; a later record of the
    // same id was never made, as lookups find the first. The partitions are
    // sized for about one id per line of a small file, so that they seldom
    // grow; a large file has mostly lines of other types.
    // Each is made by its first task, which touches its pages.
    std::vector<GeneIdIndex> byId(most);
    const size_t ids = t.genes.size() + (size_t)std::min<int64_t>(std::max<int64_t>(0, bytes / 80), 1 << 16);
    auto makeIndex = [&](size_t part) {
        GeneIdIndex& index = byId[part];
        index.reserve(ids / most);
        for (size_t i = 0; i < t.genes.size(); ++i) {
            const size_t h = hashOf(t.genes[i].geneId);
            if (idPart(h, most) == part) index.addKnown(t.genes[i].geneId, h, t.genes, i);
        }
    };
    std::vector<GtfPiece> pieces;
    std::vector<size_t> offset;            // of each piece's lines in the block
    std::vector<std::string_view> blockIds;  // by block line
    std::vector<int64_t> geneOf;           // by block line: index in genes
    std::vector<uint8_t> fresh;            // by block line: its id is new
    // Per piece: the longest interval of each contig it holds, in order.
    std::vector<std::vector<std::pair<int32_t, int32_t>>> longest;
    std::vector<char> data(block);
    std::vector<char> spare;  // with threads: the next read, made while data's lines are placed
    size_t from = 0, to = 0;  // unread bytes of data
    bool atEnd = false;
    int lineNo = 0;
    bool ok = true;
    // Places the parsed lines of [s, s + n); false after a failing line's message.
    auto takeLines = [&](const char* s, size_t n) {
        const size_t parts = std::max<size_t>(1, std::min(most, n / piece));
        pieces.resize(parts);
        const std::vector<std::pair<const char*, const char*>> cuts = cut_at_newlines(s, n, parts);
        for (size_t i = 0; i < parts; ++i) {
            pieces[i].begin = cuts[i].first;
            pieces[i].end = cuts[i].second;
        }
        sideBySide(parts, [&](size_t i) { parseGtfPiece(pieces[i], type, index, most); });
        // The lines up to the first failing one count.
        size_t used = 0;
        offset.assign(1, 0);
        while (used < parts) {
            const GtfPiece& p = pieces[used++];
            offset.push_back(offset.back() + p.lines.size());
            lineNo += p.lineCount;
            if (p.fault != GtfFault::None) break;
        }
        const size_t lines = offset.back();
        blockIds.resize(lines);
        geneOf.resize(lines);
        fresh.assign(lines, 0);
        sideBySide(most, [&](size_t part) {
            if (!byId[part].reserved()) makeIndex(part);
            GeneIdIndex& ids = byId[part];
            for (size_t i = 0; i < used; ++i) {
                const std::vector<GtfLine>& ls = pieces[i].lines;
                for (const uint32_t k : pieces[i].byPart[part]) {
                    const uint32_t line = (uint32_t)(offset[i] + k);
                    blockIds[line] = ls[k].id;
                    geneOf[line] = ids.findOrNote(ls[k].id, ls[k].idHash, t.genes, blockIds.data(), line);
                }
            }
        });
        // New ids are numbered in the order of their first lines.
        size_t count = t.genes.size();
        for (size_t line = 0; line < lines; ++line) {
            const int64_t g = geneOf[line];
            if (g >= 0) continue;
            const size_t first = (size_t)(-1 - g);
            fresh[line] = first == line;
            geneOf[line] = first == line ? (int64_t)count++ : geneOf[first];
        }
        // Each first touches its new pages: two at once.
        const size_t sortedBase = t.sorted.size();
        sideBySide(std::min<size_t>(most, 2), [&](size_t i) {
            if (i == 0 || most == 1) t.genes.resize(count);
            if (i == 1 || most == 1) t.sorted.resize(sortedBase + lines);
        });
        longest.resize(std::max(longest.size(), used));
        sideBySide(most, [&](size_t i) {
            if (i < used) {
                const std::vector<GtfLine>& ls = pieces[i].lines;
                std::vector<std::pair<int32_t, int32_t>>& top = longest[i];
                top.clear();
                for (size_t k = 0; k < ls.size(); ++k) {
                    const GtfLine& l = ls[k];
                    const size_t line = offset[i] + k;
                    GeneRecord& rec = t.genes[(size_t)geneOf[line]];
                    if (fresh[line]) {
                        rec.geneId.assign(l.id);
                        rec.geneName.assign(l.name);
                        rec.index = (int32_t)geneOf[line];
                    }
                    if (top.empty() || top.back().first != l.contig) top.emplace_back(l.contig, 0);
                    top.back().second = std::max<int32_t>(top.back().second, (int32_t)(l.end - l.start));
                    t.sorted[sortedBase + line] = {GeneInterval{l.contig, l.start, l.end}, &rec};
                }
            }
            byId[i].settle(geneOf);
        });
        for (size_t i = 0; i < used; ++i)
            for (const std::pair<int32_t, int32_t>& m : longest[i])
                t.maxGeneLength[m.first] = std::max(t.maxGeneLength[m.first], m.second);
        const GtfPiece& p = pieces[used - 1];
        if (p.fault == GtfFault::None) return true;
        const std::string line(p.faultLine);
        switch (p.fault) {
        case GtfFault::Unknown:
            fprintf(stderr, "Unknown line in %s: %s\n", path, line.c_str());
            break;
        case GtfFault::Incorrect:
            fprintf(stderr, "Incorrect line in %s: %s\n", path, line.c_str());
            break;
        case GtfFault::NoContig:
            fprintf(stderr, "gtf %s is not consistent with reference %s: no contig %s (line %d)\n", path,
                    reference->path(), std::string(p.faultContig).c_str(), lineNo);
            break;
        default:
            fprintf(stderr, "Invalid start or end in %s line %d: %s\n", path, lineNo, line.c_str());
            break;
        }
        return false;
    };
    while (ok) {
        const char* base = data.data() + from;
        const size_t avail = to - from;
        const char* nl = avail ? (const char*)memrchr(base, '\n', avail) : nullptr;
        if (nl || (atEnd && avail)) {
            const size_t len = atEnd ? avail : (size_t)(nl - base) + 1;
            if (most == 1 || atEnd) {
                ok = takeLines(base, len);
                from += len;
                continue;
            }
            // The partial line goes ahead of the next read.
            const size_t tail = avail - len;
            spare.resize(data.size());
            memcpy(spare.data(), base + len, tail);
            ssize_t got = 0;
            std::future<void> ahead =
                thread_coop::submit(pool, [&, tail] { got = h->read(spare.data() + tail, spare.size() - tail); });
            try {
                ok = takeLines(base, len);
            } catch (...) {
                thread_coop::helpUntilReady(pool, ahead);
                ahead.wait();
                throw;
            }
            thread_coop::helpUntilReady(pool, ahead);
            ahead.get();
            if (!ok) break;
            data.swap(spare);
            from = 0;
            to = tail;
            if (got < 0) {
                fprintf(stderr, "Failed to read %s: %s\n", path, h->strerror());
                ok = false;
                break;
            }
            if (got == 0) atEnd = true;
            to += (size_t)got;
            continue;
        }
        if (atEnd) break;
        // Keep the partial line; a line longer than the block grows it.
        if (from > 0) {
            memmove(data.data(), data.data() + from, to - from);
            to -= from;
            from = 0;
        }
        if (to == data.size()) data.resize(data.size() * 2);
        const ssize_t r = h->read(data.data() + to, data.size() - to);
        if (r < 0) {
            fprintf(stderr, "Failed to read %s: %s\n", path, h->strerror());
            ok = false;
            break;
        }
        if (r == 0) atEnd = true;
        to += (size_t)r;
    }
    if (ok && h->error()) {
        fprintf(stderr, "Failed to read %s: %s\n", path, h->strerror());
        ok = false;
    }
    h->close();
    // Lines usually come sorted; a later line of the same interval replaces
    // the earlier gene.
    auto byInterval = [](const std::pair<GeneInterval, const GeneRecord*>& a,
                         const std::pair<GeneInterval, const GeneRecord*>& b) { return a.first < b.first; };
    if (!std::is_sorted(t.sorted.begin(), t.sorted.end(), byInterval))
        std::stable_sort(t.sorted.begin(), t.sorted.end(), byInterval);
    size_t kept = 0;
    for (size_t i = 0; i < t.sorted.size(); ++i) {
        if (kept && !(t.sorted[kept - 1].first < t.sorted[i].first)) --kept;
        t.sorted[kept++] = t.sorted[i];
    }
    t.sorted.resize(kept);
    t.first.assign(t.contigs.size() + 1, kept);
    for (size_t i = kept; i-- > 0;) t.first[(size_t)t.sorted[i].first.contig] = i;
    for (size_t c = t.contigs.size(); c-- > 0;) t.first[c] = std::min(t.first[c], t.first[c + 1]);
    // The columns side by side: each first touches its own pages.
    const std::function<void()> columns[] = {
        [&] {
            t.starts.resize(kept);
            t.ends.resize(kept);
            for (size_t i = 0; i < kept; ++i) {
                t.starts[i] = t.sorted[i].first.start;
                t.ends[i] = t.sorted[i].first.end;
            }
        },
        [&] {
            t.gene.resize(kept);
            std::vector<uint8_t> held(t.genes.size(), 0);
            bool one = true;
            for (size_t i = 0; i < kept; ++i) {
                const uint32_t g = (uint32_t)t.sorted[i].second->index;
                t.gene[i] = g;
                if (held[g]++) one = false;
            }
            t.oneEntryPerGene = one;
        },
        [&] {
            t.reach.resize(kept);
            uint32_t reach = 0;
            for (size_t i = 0; i < kept; ++i) {
                const GeneInterval& g = t.sorted[i].first;
                if (i == 0 || g.contig != t.sorted[i - 1].first.contig) reach = 0;
                reach = std::max(reach, g.end);
                t.reach[i] = reach;
            }
        },
    };
    const size_t tasks3 = std::min<size_t>(most, 3);
    sideBySide(tasks3, [&](size_t i) {
        for (size_t j = i; j < 3; j += tasks3) columns[j]();
    });
    cursor_ = 0;
    memoTid_ = -1;
    return ok;
}

const GeneRecord* AssignGene::Table::find(const GeneInterval& g) const {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), g,
                               [](const std::pair<GeneInterval, const GeneRecord*>& a, const GeneInterval& k) {
                                   return a.first < k;
                               });
    return it != sorted.end() && !(g < it->first) ? it->second : nullptr;
}

size_t AssignGene::firstReaching(size_t lo, size_t hi, uint32_t s) {
    const uint32_t* reach = table_->reach.data();
    size_t i = cursor_ < lo || cursor_ > hi ? lo : cursor_;
    // A short walk from the last answer, else a binary search.
    int steps = 0;
    if (i < hi && reach[i] <= s) {
        while (i < hi && reach[i] <= s && ++steps <= 16) ++i;
        if (i < hi && reach[i] <= s) i = (size_t)(std::upper_bound(reach + i, reach + hi, s) - reach);
    } else {
        while (i > lo && reach[i - 1] > s && ++steps <= 16) --i;
        if (i > lo && reach[i - 1] > s) i = (size_t)(std::upper_bound(reach + lo, reach + i, s) - reach);
    }
    cursor_ = i;
    return i;
}

void AssignGene::collectOverlaps(int32_t c, uint32_t s, uint32_t e) {
    const Table& t = *table_;
    if (c < 0 || (size_t)c + 1 >= t.first.size()) return;
    if (total_.size() != t.genes.size()) total_.assign(t.genes.size(), 0);
    const size_t hi = t.first[(size_t)c + 1];
    // Every entry before the first that reaches past s ends at or before s.
    size_t i = firstReaching(t.first[(size_t)c], hi, s);
    const uint32_t* starts = t.starts.data();
    const uint32_t* ends = t.ends.data();
    const uint32_t* gene = t.gene.data();
    int64_t* total = total_.data();
    // Whether an entry overlaps is a coin toss in a dense table: the walk
    // adds zero for those that do not, and notes a gene without a branch.
    size_t n = nTouched_, room = touched_.size();
    uint32_t* touched = touched_.data();
    for (; i < hi && starts[i] < e; ++i) {
        if (n == room) {
            touched_.resize(room * 2 + 16);
            room = touched_.size();
            touched = touched_.data();
        }
        const int64_t d = (int64_t)std::min(ends[i], e) - (int64_t)std::max(starts[i], s);
        const int64_t ov = d > 0 ? d : 0;
        total[gene[i]] += ov;
        touched[n] = gene[i];
        n += ov > 0;
    }
    nTouched_ = n;
}

void AssignGene::topTwo(int32_t c, uint32_t s, uint32_t e, int64_t& best, int64_t& bestOv, int64_t& second,
                        int64_t& secondOv) {
    best = second = -1;
    bestOv = secondOv = 0;
    const Table& t = *table_;
    if (c < 0 || (size_t)c + 1 >= t.first.size()) return;
    const size_t hi = t.first[(size_t)c + 1];
    size_t i = firstReaching(t.first[(size_t)c], hi, s);
    const uint32_t* starts = t.starts.data();
    const uint32_t* ends = t.ends.data();
    const uint32_t* gene = t.gene.data();
    for (; i < hi && starts[i] < e; ++i) {
        const int64_t d = (int64_t)std::min(ends[i], e) - (int64_t)std::max(starts[i], s);
        if (d > bestOv) {
            second = best;
            secondOv = bestOv;
            best = gene[i];
            bestOv = d;
        } else if (d > secondOv) {
            second = gene[i];
            secondOv = d;
        }
    }
}

namespace {

// Whether the aux fields may hold tag: its two bytes appear somewhere in
// them. Cheaper than walking the fields, and most records have no such pair.
bool auxMayHold(const bam1_t* b, const char tag[2]) {
    const uint8_t* p = bam1_aux(b);
    const uint8_t* last = b->data + b->data_len - 1;
#ifdef __SSE2__
    // 16 places at a time, the last block overlapping the one before.
    if (last - p >= 16) {
        const __m128i k0 = _mm_set1_epi8(tag[0]), k1 = _mm_set1_epi8(tag[1]);
        for (const uint8_t* q = p;; q += 16) {
            if (q > last - 16) q = last - 16;
            const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)q), k0);
            const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(q + 1)), k1);
            if (_mm_movemask_epi8(_mm_and_si128(a, c))) return true;
            if (q == last - 16) return false;
        }
    }
#endif
    while (p < last) {
        const uint8_t* q = (const uint8_t*)memchr(p, (uint8_t)tag[0], (size_t)(last - p));
        if (!q) return false;
        if (q[1] == (uint8_t)tag[1]) return true;
        p = q + 1;
    }
    return false;
}

} // namespace

void AssignGene::writeTag(bam1_t* b, const char* text, size_t len) {
    // Room for the longest form of the field; the reserved room usually holds it.
    moved_ = bam1_make_room(b, (int64_t)len + 4);
    if (moved_ < 0) throw std::bad_alloc();
    if (auxMayHold(b, "GN")) {
        bam1_aux_update(b, "GN", 'Z', (int)len + 1, text);
        return;
    }
    // A new last field, in the room just made.
    uint8_t* p = b->data + b->data_len;
    p[0] = 'G';
    p[1] = 'N';
    p[2] = 'Z';
    memcpy(p + 3, text, len);
    p[3 + len] = 0;
    b->data_len += (int32_t)len + 4;
    b->l_aux += (int32_t)len + 4;
}

void AssignGene::writeBin(bam1_t* b, uint32_t mid) {
    const Table& t = *table_;
    const int32_t tid = b->core.tid;
    if (refInterval <= 0 || tid < 0 || (size_t)tid >= t.contigs.size()) {
        writeTag(b, "NA", 2);
        return;
    }
    const uint32_t w = (uint32_t)refInterval;
    const uint32_t from = w * (mid / w), to = w * ((w + mid - 1) / w);
    // Reads come in order: most share the last read's bin and its label.
    if (tid != labelTid_ || from != labelFrom_ || to != labelTo_) {
        const std::string& contig = t.contigs[tid];
        // "contig_from_to" without printf: most reads of a busy panel get a bin.
        label_.resize(contig.size() + 24);  // two numbers of up to 10 digits
        char* p = &label_[0];
        memcpy(p, contig.data(), contig.size());
        p += contig.size();
        char* end = p + 23;
        *p++ = '_';
        p = std::to_chars(p, end, from).ptr;
        *p++ = '_';
        p = std::to_chars(p, end, to).ptr;
        *p = '\0';  // the tag is written with its terminator
        labelLen_ = size_t(p - label_.data());
        labelTid_ = tid;
        labelFrom_ = from;
        labelTo_ = to;
    }
    writeTag(b, label_.data(), labelLen_);
}

bam1_t* AssignGene::assign(bam1_t* b) {
    moved_ = 0;
    if (b->core.flag & BAM_FUNMAP) return b;
    const uint32_t pos = (uint32_t)b->core.pos;
    const uint32_t* cigar = bam1_cigar(b);
    // A record read through the cache knows its end already.
    const uint32_t knownEnd = b->end > 0 && b->core.n_cigar ? (uint32_t)b->end : 0;
    if (b->core.qual < minMapq) {
        uint32_t end = b->core.n_cigar ? (knownEnd ? knownEnd : bam1_calc_end(b, cigar)) : pos + 1;
        writeBin(b, (pos + end - 1) / 2);
        return b;
    }
    nTouched_ = 0;
    const int32_t tid = b->core.tid;
    uint32_t p = pos, segStart = pos;
    bool oneStretch = !splitOnN;
    if (!oneStretch) {
        oneStretch = true;
        for (int i = 0; i < b->core.n_cigar && oneStretch; ++i) oneStretch = (cigar[i] & 0xf) != BAM_CREF_SKIP;
    }
    if (oneStretch && !debug && table_->oneEntryPerGene) {
        // One aligned stretch, and a gene's overlap is that of its entry.
        if (b->core.n_cigar) p = knownEnd ? knownEnd : bam1_calc_end(b, cigar);
        int64_t best = -1, second = -1, bestOv = 0, secondOv = 0;
        if (p > segStart) {
            if (tid == memoTid_ && segStart == memoS_ && p == memoE_) {
                best = memoBest_;
                bestOv = memoBestOv_;
                secondOv = memoSecondOv_;
            } else {
                topTwo(tid, segStart, p, best, bestOv, second, secondOv);
                memoTid_ = tid;
                memoS_ = segStart;
                memoE_ = p;
                memoBest_ = best;
                memoBestOv_ = bestOv;
                memoSecondOv_ = secondOv;
            }
        }
        if (best >= 0 && bestOv > secondOv) {
            const GeneRecord* g = &table_->genes[(size_t)best];
            writeTag(b, g->geneName.c_str(), g->geneName.size());
        } else {
            writeBin(b, (p + segStart - 1) / 2);
        }
        return b;
    }
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const int op = cigar[i] & 0xf;
        const uint32_t len = cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CEQUAL || op == BAM_CDIFF) {
            p += len;
        } else if (op == BAM_CREF_SKIP) {
            if (splitOnN) {
                if (p > segStart) collectOverlaps(tid, segStart, p);
                p += len;
                segStart = p;
            } else {
                p += len;
            }
        }
    }
    if (p > segStart) collectOverlaps(tid, segStart, p);
    // best: the first gene of the largest total; second: the largest total
    // of the others (a gene's first visit reads its total and clears it).
    const GeneRecord* best = nullptr;
    const GeneRecord* second = nullptr;
    int64_t bestTotal = 0, secondTotal = 0;
    for (size_t k = 0; k < nTouched_; ++k) {
        int64_t& slot = total_[touched_[k]];
        const int64_t v = slot;
        if (!v) continue;
        slot = 0;
        const GeneRecord* g = &table_->genes[touched_[k]];
        if (v > bestTotal) {
            second = best;
            secondTotal = bestTotal;
            best = g;
            bestTotal = v;
        } else if (v > secondTotal) {
            second = g;
            secondTotal = v;
        }
    }
    nTouched_ = 0;
    if (debug && best && second)
        fprintf(stderr, "overlap: %s %s %d %s %d\n", bam1_qname(b), best->geneName.c_str(), (int)bestTotal,
                second->geneName.c_str(), (int)secondTotal);
    if (best && bestTotal > secondTotal) writeTag(b, best->geneName.c_str(), best->geneName.size());
    else writeBin(b, (p + segStart - 1) / 2);
    return b;
}

Read* AssignGene::filter(Read* read) {
    if (read->flag & BAM_FUNMAP) return read;
    if (BAMRead* br = bamReadOf(read)) {
        if (br->bam) {
            const bool noPg = br->knownPgFree();
            assign(br->bam);
            // The fields point into the record, which may have moved.
            if (moved_ > 0) br->clearCache();
            // Only GN was written: the writer need not look for PG again.
            if (noPg) br->noteNoPg();
            return read;
        }
    }
    bam1_t tmp;
    memset(&tmp, 0, sizeof tmp);
    BAMRead* out = nullptr;
    try {
        read->toBam(&tmp);
        assign(&tmp);
        out = new BAMRead(&tmp, read->rg, 0);
    } catch (...) {
        free(tmp.data);
        throw;
    }
    free(tmp.data);
    return out;
}
