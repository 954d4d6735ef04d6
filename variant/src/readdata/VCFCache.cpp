#include "readdata/VCFCache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"

ERROR_FORMATS("Failed to open vcf file %s: %s\n", "Failed to read vcf file %s: %s\n",
              "Failed to load index for %s\n", "Empty vcf file %s\n",
              "Unsupported format v%d.%d for vcf file %s\n", "Unrecognized format for vcf file %s\n",
              "Failed to read vcf file %s, %s\n", "Corrupted vcf file %s\n", "Truncated vcf file %s\n",
              "Cannot handle vcf lines longer than %d in file %s\n",
              "Corrupted vcf file %s at line %lld\n",
              "Contig %s of vcf file %s has length %lld, but %u in the reference\n",
              "Contig %s of vcf file %s is not in the reference\n",
              "Warning: no contig of vcf file %s is in the reference\n");

namespace {

bool parseInt(const char* p, const char* e, int64_t& v) {
    if (p == e) return false;
    int64_t x = 0;
    for (; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        x = x * 10 + (*p - '0');
        if (x > INT32_MAX) return false;
    }
    v = x;
    return true;
}

// Copies a line of len bytes from src to b and finds its tabs in the same
// pass: the positions of the first kTabsKept (CHROM to the first sample's
// end) in tabs; returns the number of tabs in the line. b has room, and
// zeros, up to the next multiple of 16 past len.
constexpr int kTabsKept = 10;
// The address sanitizer sees a load past the line's end as an overflow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBlockTailLoads = false;
#else
constexpr bool kBlockTailLoads = true;
#endif
int copyFindTabs(char* b, const char* src, size_t len, int32_t* tabs) {
    int n = 0;
    const __m128i tab = _mm_set1_epi8('\t');
    for (size_t i = 0; i < len; i += 16) {
        __m128i v;
        if (i + 16 <= len) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), v);
        } else if (kBlockTailLoads && (reinterpret_cast<uintptr_t>(src + i) & 4095) <= 4096 - 16) {
            // A whole-block load that stays in the page cannot fault; the
            // bytes past the line are masked to zero. A byte copy read back
            // as a block would stall on store forwarding.
            static const unsigned char keep[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 - (len - i)));
            v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), m);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), v);
        } else {
            memcpy(b + i, src + i, len - i);
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        }
        unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
        if (n >= kTabsKept) {
            // By hand: without a popcnt target the builtin is a library call.
            m -= (m >> 1) & 0x5555u;
            m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
            m = (m + (m >> 4)) & 0x0f0fu;
            n += int((m + (m >> 8)) & 0x1fu);
            continue;
        }
        for (; m; m &= m - 1) {
            if (n < kTabsKept) tabs[n] = int32_t(i + unsigned(__builtin_ctz(m)));
            ++n;
        }
    }
    return n;
}

}  // namespace

// ---- Event ----

int VCFCache::Event::parse(const char* text, size_t len) {
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    if (len > size_t(MAX_LINE)) return -1;
    // Two NULs: the last column's terminator, then the empty text that
    // missing columns point at; zeros on to the end of the last 16-byte
    // block of the tab scan.
    const size_t need = len + 18;
    char* b;
    if (need <= slice_.cap) {
        b = slice_.p;
    } else {
        if (buf_.size() < need) buf_.resize(std::max(need, buf_.size() * 2));
        b = buf_.data();
    }
    // The last block's zeros first: the copy then writes over those within
    // the line.
    memset(b + (len & ~size_t(15)), 0, 18 + (len & 15));
    len_ = len;
    line = b;
    // One pass copies, finds the tabs up to the first sample's end and
    // counts the rest: a call per tab costs more than the scan on
    // sample-rich lines.
    int32_t tabs[kTabsKept];
    const int ntabs = copyFindTabs(b, text, len, tabs);
    if (ntabs < 1 || tabs[0] == 0) return -1;
    b[tabs[0]] = 0;
    if (ntabs > 1) b[tabs[1]] = 0;
    int64_t v;
    if (!parseInt(b + tabs[0] + 1, ntabs > 1 ? b + tabs[1] : b + len, v)) return -1;
    pos = int32_t(v - 1);
    // Columns after POS up to the first sample are split at their tabs; the
    // sample text stays joined.
    // Into locals first: stores through the members would be reloaded
    // after every byte store into the line.
    const int32_t empty = int32_t(len + 1);
    int32_t o[8];
    const int kept = std::min(ntabs - 1, 8);
    for (int k = 0; k < 8; ++k) o[k] = k < kept ? tabs[k + 1] + 1 : empty;
    for (int k = 2; k < std::min(ntabs, 9); ++k) b[tabs[k]] = 0;
    oid = o[0];
    oref = o[1];
    oalt = o[2];
    oqual = o[3];
    ofilter = o[4];
    oinfo = o[5];
    oformat = o[6];
    osample = o[7];
    ncols = std::max(kept, 0);
    if (oref == empty || oalt == empty) return -1;  // no variant without REF and ALT
    if (osample == empty) {
        osampleEnd = empty;
    } else {
        osampleEnd = ntabs > 9 ? tabs[9] + 1 : empty;
        ncols += ntabs - 9;  // the further sample columns
    }
    int rlen = refLength();
    if (rlen <= 0) return -1;
    end = pos + rlen;
    if (oinfo != empty) {
        const char* s = b + oinfo;
        const char* se = ntabs > 7 ? b + tabs[7] : b + len;
        // The first piece "END=<value>": a search for its first letter
        // instead of a step per piece (most columns have no 'E').
        for (const char* at = s; at + 4 < se; ++at) {
            at = static_cast<const char*>(memchr(at, 'E', size_t(se - at)));
            if (!at || at + 4 >= se) break;
            if (at[1] == 'N' && at[2] == 'D' && at[3] == '=' && (at == s || at[-1] == ';') && at[4] != ';') {
                const char* semi = static_cast<const char*>(memchr(at, ';', size_t(se - at)));
                if (!parseInt(at + 4, semi ? semi : se, v)) return -1;
                // An END before POS is ignored, as the peer tools do.
                if (int32_t(v) > pos) end = int32_t(v);
                break;
            }
        }
    }
    return 0;
}

// ---- VcfFieldIterator ----

VcfFieldIterator::VcfFieldIterator(const VCFCache::Event& ev, int sample)
    : index(-1), key(""), keyLength(0), value(""), valueLength(0), keys_(nullptr), keysEnd_(nullptr),
      values_(nullptr), valuesEnd_(nullptr), keySep_(';') {
    if (sample < 0) {
        keys_ = ev.info();
        keySep_ = ';';
        if (strcmp(keys_, ".") == 0) return;
    } else {
        keys_ = ev.format();
        keySep_ = ':';
        const char* s = ev.samples();
        for (int i = 0; i < sample && *s; ++i) {
            const char* t = strchr(s, '\t');
            s = t ? t + 1 : s + strlen(s);
            if (!t) return;
        }
        if (!*s && sample > 0) return;
        values_ = s;
        const char* t = strchr(s, '\t');
        valuesEnd_ = t ? t : s + strlen(s);
    }
    keysEnd_ = keys_ + strlen(keys_);
    if (keys_ == keysEnd_) return;
    index = 0;
    load();
}

void VcfFieldIterator::load() {
    const char* sep = static_cast<const char*>(memchr(keys_, keySep_, size_t(keysEnd_ - keys_)));
    const char* ke = sep ? sep : keysEnd_;
    key = keys_;
    if (keySep_ == ';') {
        const char* eq = static_cast<const char*>(memchr(keys_, '=', size_t(ke - keys_)));
        keyLength = int((eq ? eq : ke) - keys_);
        value = eq ? eq + 1 : ke;
        valueLength = eq ? int(ke - eq - 1) : 0;
    } else {
        keyLength = int(ke - keys_);
        if (values_) {
            const char* c = static_cast<const char*>(memchr(values_, ':', size_t(valuesEnd_ - values_)));
            const char* ve = c ? c : valuesEnd_;
            value = values_;
            valueLength = int(ve - values_);
            values_ = c ? c + 1 : nullptr;
        } else {
            value = keys_ + keyLength;  // trailing fields dropped by the writer
            valueLength = 0;
        }
    }
    keys_ = sep ? sep + 1 : keysEnd_;
}

bool VcfFieldIterator::next() {
    if (index < 0) return false;
    if (keys_ >= keysEnd_) {
        index = -1;
        return false;
    }
    ++index;
    load();
    return true;
}

// ---- VCFCache ----

// Four cache lines: the record's fields, then room for lines of up to 126
// bytes (nearly every line of a one-sample gVCF).
struct VCFCache::Slot {
    Event event;
    char text[256 - sizeof(Event)];
};
static_assert(sizeof(VCFCache::Event) <= 112, "a slot keeps most of its room for text");

int32_t VCFCache::minSkip() {
    static const int32_t v = [] {
        const char* s = getenv("VCFCACHE_MINSKIP");
        return s ? int32_t(strtol(s, nullptr, 10)) : int32_t(16384);
    }();
    return v;
}

VCFCache::VCFCache(const char* path, const GenomeIndex::Param& param)
    : path_(path), fp_(nullptr), index_(nullptr), parent_(nullptr), ci_(nullptr), positioned_(false),
      eof_(false), next_(0), filled_(0), lastStart_(0), line_(nullptr), cap_(0), recordsRead_(0),
      seeks_(0) {
    try {
        fp_ = IOHandle::open_maybe_bgzf(path, "r");
        if (!fp_) throw RuntimeError(format_error("Failed to open vcf file %s: %s\n", path, strerror(errno)));
        ssize_t n = IOHandle::getline(fp_, &line_, &cap_);
        if (n < 0) {
            std::string why = fp_->error() ? fp_->strerror() : "read error";
            throw RuntimeError(format_error("Failed to read vcf file %s: %s\n", path, why.c_str()));
        }
        if (n == 0) throw RuntimeError(format_error("Empty vcf file %s\n", path));
        int major, minor;
        if (sscanf(line_, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
            throw RuntimeError(format_error("Unrecognized format for vcf file %s\n", path));
        if (major != 4)
            throw RuntimeError(format_error("Unsupported format v%d.%d for vcf file %s\n", major, minor, path));
        fp_->seek(0, 0);
        index_ = GenomeIndex::create(path, param, fp_);
        if (!index_->load(path)) throw RuntimeError(format_error("Failed to load index for %s\n", path));
    } catch (...) {
        // No destructor runs for a constructor that throws.
        delete index_;
        if (fp_) {
            fp_->close();
            delete fp_;
        }
        free(line_);
        throw;
    }
}

VCFCache::VCFCache(const VCFCache& other)
    : path_(other.path_), fp_(nullptr), index_(other.index_), parent_(const_cast<VCFCache*>(&other)),
      ci_(nullptr), positioned_(false), eof_(false), next_(0), filled_(0), lastStart_(0), line_(nullptr),
      cap_(0), recordsRead_(0), seeks_(0) {
    fp_ = other.fp_->dup();
    if (!fp_) fp_ = IOHandle::open_maybe_bgzf(path_.c_str(), "r");
    if (!fp_) throw RuntimeError(format_error("Failed to open vcf file %s: %s\n", path_.c_str(), strerror(errno)));
}

VCFCache::~VCFCache() {
    setContig(nullptr);
    if (parent_) {
        parent_->recordsRead_ += recordsRead_;
        parent_->seeks_ += seeks_;
    } else {
        delete index_;
    }
    if (fp_) {
        fp_->close();
        delete fp_;
    }
    free(line_);
}

VCFCache::Event* VCFCache::newEvent() {
    if (!free_.empty()) {
        Event* ev = free_.back();
        free_.pop_back();
        // Recycled records are long out of the processor's caches: fetch the
        // next ones' headers and text while this one is parsed.
        const size_t n = free_.size();
        if (n >= 4) free_[n - 4]->prefetchText();
        if (n >= 8) __builtin_prefetch(free_[n - 8], 1);
        return ev;
    }
    // Blocks double from 8 records up to 256: small inputs stay small.
    const size_t n = std::min<size_t>(256, std::max<size_t>(8, poolSize_));
    Slot* block = new Slot[n];
    pool_.emplace_back(block);
    poolSize_ += n;
    for (size_t k = 0; k < n; ++k) block[k].event.useSlice(block[k].text, sizeof(block[k].text));
    for (size_t k = n; k-- > 1;) free_.push_back(&block[k].event);
    return &block[0].event;
}

void VCFCache::recycle(Event* ev) { free_.push_back(ev); }

void VCFCache::clearCache() {
    for (Event* ev : cache_) recycle(ev);
    cache_.clear();
    spans_.clear();
    positioned_ = false;
    eof_ = false;
    filled_ = 0;
    lastStart_ = 0;
}

void VCFCache::setContig(const char* contig) {
    if (contig && ci_ && contig_ == contig) return;
    if (!contig && contig_.empty() && !ci_) return;
    if (ci_) index_->releaseContigIndex(ci_);
    ci_ = nullptr;
    clearCache();
    contig_ = contig ? contig : "";
    if (contig) ci_ = index_->getContigIndex(contig);
}

void VCFCache::release() {
    setContig(nullptr);
    std::vector<Event*>().swap(cache_);
    std::vector<Span>().swap(spans_);
    std::vector<Event*>().swap(free_);
    std::vector<std::unique_ptr<Slot[]>>().swap(pool_);
    poolSize_ = 0;
}

void VCFCache::seekTo(off_t offset) {
    if (fp_->seek(offset, 0) < 0) {
        std::string why = fp_->error() ? fp_->strerror() : "seek failed";
        throw RuntimeError(format_error("Failed to read vcf file %s: %s\n", path_.c_str(), why.c_str()));
    }
    next_ = offset;
    ++seeks_;
}

void VCFCache::advance(Locus start, Locus end) {
    if (!ci_) return;
    if (start < lastStart_) clearCache();
    lastStart_ = start;
    // Records that end at or before start can no longer be asked for.
    size_t k = 0;
    const size_t n = spans_.size();
    while (k < n && spans_[k].end > int64_t(start)) ++k;
    for (size_t i = k; i < n; ++i) {
        if (spans_[i].end <= int64_t(start)) {
            recycle(cache_[i]);
        } else {
            cache_[k] = cache_[i];
            spans_[k++] = spans_[i];
        }
    }
    cache_.resize(k);
    spans_.resize(k);
    if (end <= start) return;
    if (positioned_ && (eof_ || filled_ >= int64_t(end))) return;
    if (!positioned_ || int64_t(start) >= filled_ + minSkip()) {
        chunks_.clear();
        if (!ci_->query(start, end, chunks_)) {
            if (positioned_) filled_ = std::max<int64_t>(filled_, end);
            return;
        }
        off_t target = chunks_.front().first;
        // Lines before next_ were seen already: never read them twice.
        if (!positioned_ || target > next_) {
            seekTo(target);
            positioned_ = true;
            eof_ = false;
        }
    }
    readOn(start, end);
}

void VCFCache::readOn(Locus start, Locus end) {
    for (;;) {
        off_t at = next_;
        ssize_t n = IOHandle::getline(fp_, &line_, &cap_);
        if (n < 0) {
            std::string why = fp_->error() ? fp_->strerror() : "read error";
            throw RuntimeError(format_error("Failed to read vcf file %s: %s\n", path_.c_str(), why.c_str()));
        }
        if (n == 0) {
            eof_ = true;
            return;
        }
        next_ = fp_->tell();
        if (n > MAX_LINE)
            throw RuntimeError(format_error("Cannot handle vcf lines longer than %d in file %s\n", MAX_LINE, path_.c_str()));
        if (line_[0] == '#') continue;
        Event* ev = newEvent();
        if (ev->parse(line_, size_t(n)) < 0) {
            recycle(ev);
            corrupted(at);
        }
        ev->offset = at;
        // Only this cache's thread counts: a plain add, not a locked one.
        recordsRead_.store(recordsRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // The name's end too: CHROM ends in a NUL within the line.
        if (ev->length() <= contig_.size() || memcmp(contig_.c_str(), ev->chrom(), contig_.size() + 1) != 0) {
            // Past the contig's block of records.
            recycle(ev);
            eof_ = true;
            return;
        }
        if (ev->pos >= int64_t(end)) {
            cache_.push_back(ev);  // kept: it opens the next range
            spans_.push_back({ev->pos, ev->end});
            filled_ = ev->pos;
            return;
        }
        if (ev->end > int64_t(start)) {
            cache_.push_back(ev);
            spans_.push_back({ev->pos, ev->end});
        } else
            recycle(ev);
    }
}

void VCFCache::corrupted(off_t lineOffset) {
    // Offsets after a seek say nothing of line numbers: count from the start.
    long long lineNo = 0;
    IOHandle* h = fp_->dup();
    if (h && h->seek(0, 0) >= 0) {
        char* buf = nullptr;
        size_t cap = 0;
        for (;;) {
            off_t at = h->tell();
            if (at >= lineOffset) break;
            if (IOHandle::getline(h, &buf, &cap) <= 0) break;
            ++lineNo;
        }
        free(buf);
        ++lineNo;
    }
    if (h) {
        h->close();
        delete h;
    }
    throw RuntimeError(format_error("Corrupted vcf file %s at line %lld\n", path_.c_str(), lineNo));
}

void VCFCache::fetch(Locus start, Locus end, std::vector<const Event*>& out) const {
    const size_t n = spans_.size();
    for (size_t i = 0; i < n; ++i)
        if (spans_[i].pos < int64_t(end) && spans_[i].end > int64_t(start)) out.push_back(cache_[i]);
}

void VCFCache::readHeader(VCFHeader& header) {
    off_t here = fp_->tell();
    fp_->seek(0, 0);
    bool ok = header.read(fp_, path_.c_str());
    fp_->seek(here, 0);
    if (!ok) throw RuntimeError(header.errorText());
}

const VCFCache::Event* VCFCache::peekFirstRecord(VCFHeader& header, std::vector<char>& buffer) {
    off_t here = fp_->tell();
    struct Restore {
        IOHandle* h;
        off_t at;
        ~Restore() { h->seek(at, 0); }
    } restore{fp_, here};
    fp_->seek(0, 0);
    if (!header.read(fp_, path_.c_str())) {
        if (fp_->error())
            throw RuntimeError(format_error("Failed to read vcf file %s, %s\n", path_.c_str(), fp_->strerror()));
        if (header.errorText().find("Truncated") != std::string::npos)
            throw RuntimeError(format_error("Truncated vcf file %s\n", path_.c_str()));
        throw RuntimeError(format_error("Corrupted vcf file %s\n", path_.c_str()));
    }
    if (buffer.size() < 4096) buffer.resize(4096);
    size_t len = 0;
    for (;;) {
        int r = fp_->read_until(buffer.data() + len, int(buffer.size() - len - 1), '\n');
        if (r < 0)
            throw RuntimeError(format_error("Failed to read vcf file %s, %s\n", path_.c_str(),
                                            fp_->error() ? fp_->strerror() : "read error"));
        len += size_t(r);
        if (r == 0 || buffer[len - 1] == '\n') break;
        if (buffer.size() > size_t(MAX_LINE))
            throw RuntimeError(format_error("Cannot handle vcf lines longer than %d in file %s\n", MAX_LINE, path_.c_str()));
        buffer.resize(buffer.size() * 2);
    }
    if (len == 0) return nullptr;
    if (buffer[len - 1] != '\n') {
        // A last line without its newline is accepted only at a clean end.
        if (fp_->error()) throw RuntimeError(format_error("Truncated vcf file %s\n", path_.c_str()));
    }
    if (!peek_) peek_.reset(new Event);
    if (peek_->parse(buffer.data(), len) < 0)
        throw RuntimeError(format_error("Corrupted vcf file %s\n", path_.c_str()));
    return peek_.get();
}

std::vector<Contig> VCFCache::contigs() {
    std::vector<Contig> out = index_->contigs();
    VCFHeader header;
    readHeader(header);
    auto it = header.items.find("contig");
    if (it == header.items.end()) return out;
    for (Contig& c : out) {
        if (c.length) continue;
        for (const VCFHeader::Item& item : it->second) {
            if (item.id != c.name) continue;
            const char* len = item.get("length");
            if (len) c.length = uint32_t(strtoull(len, nullptr, 10));
            break;
        }
    }
    return out;
}

bool VCFCache::checkContigs(const std::vector<Contig>& contigs, const std::map<std::string, int>& index,
                            bool strict) {
    VCFHeader header;
    readHeader(header);
    return checkHeaderContigs(*this, header, contigs, index, strict);
}

bool checkHeaderContigs(VCFCache& cache, const VCFHeader& header, const std::vector<Contig>& contigs,
                        const std::map<std::string, int>& index, bool strict) {
    // (name, length or -1): the header's contig lines, else the index's contigs.
    std::vector<std::pair<std::string, long long>> listed;
    auto it = header.items.find("contig");
    if (it != header.items.end()) {
        for (const VCFHeader::Item& item : it->second) {
            const char* len = item.get("length");
            listed.emplace_back(item.id, len ? strtoll(len, nullptr, 10) : -1LL);
        }
    } else {
        for (const Contig& c : cache.index()->contigs()) listed.emplace_back(c.name, -1LL);
    }
    const char* path = cache.path().c_str();
    bool ok = true;
    size_t common = 0;
    for (const auto& c : listed) {
        auto r = index.find(c.first);
        if (r == index.end() || r->second < 0 || size_t(r->second) >= contigs.size()) {
            if (strict) {
                fputs(format_error("Contig %s of vcf file %s is not in the reference\n", c.first.c_str(), path),
                      stderr);
                ok = false;
            }
            continue;
        }
        ++common;
        uint32_t refLen = contigs[size_t(r->second)].length;
        if (c.second >= 0 && c.second != (long long)refLen) {
            fputs(format_error("Contig %s of vcf file %s has length %lld, but %u in the reference\n",
                               c.first.c_str(), path, c.second, refLen),
                  stderr);
            ok = false;
        }
    }
    if (common == 0 && !listed.empty()) fprintf(stderr, "Warning: no contig of vcf file %s is in the reference\n", path);
    return ok;
}

bool checkVcfFileContigs(const FAHandle* reference, const char* path, bool strict) {
    if (!reference) return true;
    VCFCache cache(path, GenomeIndex::Param());
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    reference->getContigs(contigs, index);
    return cache.checkContigs(contigs, index, strict);
}
