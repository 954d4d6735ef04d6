#include "readdata/filters/AssignGene.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
    return loadGtf(gtf.c_str(), reference, 1 << 20, pool);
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
// slots (the hash's low half and the record's place in genes), kept at most
// half full: the table of a large annotation stays small enough for the
// cache, and one probe finds most ids.
class GeneIdIndex {
public:
    explicit GeneIdIndex(const std::deque<GeneRecord>& genes) : genes_(genes) {
        rehash(genes.size() + 1024);
    }
    // The record of id (hash h), or null, leaving the place to put it for
    // add().
    GeneRecord* find(std::string_view id, size_t h) {
        const uint32_t tag = tagOf(h);
        size_t i = h & mask_;
        for (; slots_[i].place; i = (i + 1) & mask_)
            if (slots_[i].tag == tag) {
                const GeneRecord& r = genes_[slots_[i].place - 1];
                if (r.geneId == id) return const_cast<GeneRecord*>(&r);
            }
        free_ = i;
        return nullptr;
    }
    // Record i of genes goes where the failed find() stopped.
    void add(size_t h, size_t i) {
        slots_[free_] = Slot{tagOf(h), (uint32_t)(i + 1)};
        if (++used_ * 2 > slots_.size()) rehash(used_);
    }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t place = 0;  // 1 + index in genes; 0: empty
    };
    // The hash's low bits, which also place the slot (tables stay under 2^32).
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
    }
    const std::deque<GeneRecord>& genes_;
    std::vector<Slot> slots_;
    size_t mask_ = 0, used_ = 0, free_ = 0;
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
    int lineCount = 0;
    GtfFault fault = GtfFault::None;
    std::string_view faultLine, faultContig;
};

// One line without its newline; false at a failing line, noted in the piece.
bool parseGtfLine(const char* s, size_t n, const std::string& type, const std::map<std::string, int>& index,
                  std::string_view& lastContig, int& lastIndex, GtfPiece& piece) {
    ++piece.lineCount;
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    // Text after a NUL never counted.
    if (const char* z = (const char*)memchr(s, 0, n)) n = (size_t)(z - s);
    if (n && s[0] == '#') return true;
    auto fail = [&](GtfFault f) {
        piece.fault = f;
        piece.faultLine = std::string_view(s, n);
        return false;
    };
    // Columns between tabs; an empty last one is left out.
    std::string_view cols[9];
    size_t nc = 0;
    for (const char *p = s, *e = s + n; p < e && nc < 10;) {
        const char* tab = (const char*)memchr(p, '\t', (size_t)(e - p));
        const char* stop = tab ? tab : e;
        if (nc < 9) cols[nc] = std::string_view(p, (size_t)(stop - p));
        ++nc;
        if (!tab) break;
        p = tab + 1;
    }
    if (nc != 9) return fail(GtfFault::Unknown);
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
    while (p < e) {
        const char* semi = (const char*)memchr(p, ';', (size_t)(e - p));
        const char* pe = semi ? semi : e;
        const char* a = p;
        while (a < pe && isspace((unsigned char)*a)) ++a;
        const char* blank = (const char*)memchr(a, ' ', (size_t)(pe - a));
        if (!blank) return fail(GtfFault::Unknown);
        const char* v = blank + 1;
        if (v < pe && *v == '"') ++v;
        const char* q = (const char*)memchr(v, '"', (size_t)(pe - v));
        const std::string_view key(a, (size_t)(blank - a)), value(v, (size_t)((q ? q : pe) - v));
        if (key == "gene_id") geneId = value;
        else if (key == "gene_name") geneName = value;
        if (!semi) break;
        p = semi + 1;
    }
    if (geneId.empty()) return fail(GtfFault::Incorrect);
    piece.lines.push_back(GtfLine{lastIndex, start - 1, end, geneId, geneName, std::hash<std::string_view>()(geneId)});
    return true;
}

// The lines of [begin, end): each ends with a newline, the last one perhaps
// not (the file's end).
void parseGtfPiece(GtfPiece& piece, const std::string& type, const std::map<std::string, int>& index) {
    piece.lines.clear();
    piece.lineCount = 0;
    piece.fault = GtfFault::None;
    std::string_view lastContig;
    int lastIndex = -1;
    for (const char* s = piece.begin; s < piece.end;) {
        const char* nl = (const char*)memchr(s, '\n', (size_t)(piece.end - s));
        const size_t n = nl ? (size_t)(nl - s) : (size_t)(piece.end - s);
        if (!parseGtfLine(s, n, type, index, lastContig, lastIndex, piece)) return;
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
    // Records of an earlier load keep their places; a later record of the
    // same id was never made, as lookups find the first.
    GeneIdIndex byId(t.genes);
    for (size_t i = 0; i < t.genes.size(); ++i) {
        const size_t h = hashOf(t.genes[i].geneId);
        if (!byId.find(t.genes[i].geneId, h)) byId.add(h, i);
    }
    t.sorted.reserve(t.sorted.size() + (size_t)std::max<int64_t>(0, bytes / 80));

    // The file comes in large blocks; the whole lines of a block are parsed
    // in pieces side by side (on the pool), then placed in file order. Only
    // a failing line is copied, for its message.
    const size_t block = std::max<size_t>(blockBytes, 16);
    const size_t piece = std::max<size_t>(pieceBytes, 1);
    const size_t most = pool && pool->threadCount() > 1 ? (size_t)pool->threadCount() : 1;
    std::vector<GtfPiece> pieces;
    std::vector<std::future<void>> parsing;
    std::vector<char> data(block);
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
        parsing.clear();
        for (size_t i = 1; i < parts; ++i)
            parsing.push_back(thread_coop::submit(pool, [&, i] { parseGtfPiece(pieces[i], type, index); }));
        parseGtfPiece(pieces[0], type, index);
        thread_coop::waitAll(parsing);
        for (const GtfPiece& p : pieces) {
            for (const GtfLine& l : p.lines) {
                const size_t hash = l.idHash;
                GeneRecord* rec = byId.find(l.id, hash);
                if (!rec) {
                    t.genes.push_back(GeneRecord{std::string(l.id), std::string(l.name), (int32_t)t.genes.size()});
                    rec = &t.genes.back();
                    byId.add(hash, t.genes.size() - 1);
                }
                t.maxGeneLength[l.contig] = std::max<int32_t>(t.maxGeneLength[l.contig], (int32_t)(l.end - l.start));
                t.sorted.emplace_back(GeneInterval{l.contig, l.start, l.end}, rec);
            }
            lineNo += p.lineCount;
            if (p.fault == GtfFault::None) continue;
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
        }
        return true;
    };
    while (ok) {
        const char* base = data.data() + from;
        const size_t avail = to - from;
        const char* nl = avail ? (const char*)memrchr(base, '\n', avail) : nullptr;
        if (nl || (atEnd && avail)) {
            const size_t len = atEnd ? avail : (size_t)(nl - base) + 1;
            ok = takeLines(base, len);
            from += len;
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
    t.starts.resize(kept);
    t.ends.resize(kept);
    t.gene.resize(kept);
    t.reach.resize(kept);
    t.first.assign(t.contigs.size() + 1, kept);
    uint32_t reach = 0;
    std::vector<uint8_t> held(t.genes.size(), 0);
    t.oneEntryPerGene = true;
    for (size_t i = 0; i < kept; ++i)
        if (held[(size_t)t.sorted[i].second->index]++) t.oneEntryPerGene = false;
    for (size_t i = kept; i-- > 0;) t.first[(size_t)t.sorted[i].first.contig] = i;
    for (size_t c = t.contigs.size(); c-- > 0;) t.first[c] = std::min(t.first[c], t.first[c + 1]);
    for (size_t i = 0; i < kept; ++i) {
        const GeneInterval& g = t.sorted[i].first;
        if (i == 0 || g.contig != t.sorted[i - 1].first.contig) reach = 0;
        reach = std::max(reach, g.end);
        t.starts[i] = g.start;
        t.ends[i] = g.end;
        t.gene[i] = (uint32_t)t.sorted[i].second->index;
        t.reach[i] = reach;
    }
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
