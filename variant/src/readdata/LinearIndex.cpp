#include "readdata/LinearIndex.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "readdata/IOHandle.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Failed to open index file %s: %s\n", "File %s is not an index file\n",
              "Failed to load header from index file %s: %s\n",
              "File size mismatch in index header %s\n", "Warning: outdated index file %s\n",
              "Failed to load indices from index file %s: %s\n",
              "Failed to create index file %s: %s\n",
              "Failed to save header to index file %s: %s\n",
              "Failed to save indices to index file %s: %s\n", "Failed to close file %s: %s\n");

namespace {

const char* handleError(IOHandle* h) {
    return h && h->error() ? h->strerror() : "file truncated";
}

void putStr(std::string& out, const std::string& s) { out.append(s.c_str(), s.size() + 1); }

// The size and the modification time (ms) of a data file; UNKNOWN when they
// cannot be had.
void pathStat(const char* path, int64_t& size, int64_t& timeMs) {
    size = timeMs = LinearIndex::UNKNOWN;
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "q"));
    if (!h) return;
    int64_t s = h->size();
    int64_t t = h->mtime();
    if (s >= 0) size = s;
    if (t >= 0) timeMs = t * 1000;
    h->close();
}

bool isDict(const std::string& key) { return key.compare(0, 5, "DICT:") == 0; }

}  // namespace

// Whole-file read: index files are small and parsed from memory.
static bool readWholeFile(IOHandle* h, std::vector<char>& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = h->read(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        data.insert(data.end(), buf, buf + n);
    }
}

template <class T> bool LinearIndex::Reader::num(T& v) {
    if (size_t(end - p) < sizeof v) return false;
    v = byteorder::get<T>(p);
    p += sizeof v;
    return true;
}

bool LinearIndex::Reader::i32(int32_t& v) { return num(v); }
bool LinearIndex::Reader::i64(int64_t& v) { return num(v); }

bool LinearIndex::Reader::str(std::string& s) {
    const char* z = static_cast<const char*>(memchr(p, 0, end - p));
    if (!z) return false;
    s.assign(p, z);
    p = z + 1;
    return true;
}

// ---- linear contig index ----

LinearIndex::LinearChrIndex::LinearChrIndex(const char* name, int32_t width)
    : ChrIndex(name), firstBin(0), binWidth(width), longestFeature(0) {}

void LinearIndex::LinearChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
    assert(start >= pos && "s >= pos");
    int32_t len = int32_t(end - start);
    if (end > start && len > longestFeature) longestFeature = len;
    size_t need;
    if (entries.empty()) {
        firstBin = int32_t(start / uint32_t(binWidth));
        need = 1;
    } else {
        need = size_t(start / uint32_t(binWidth) - firstBin + 1);
    }
    while (entries.size() < need) entries.push_back(endOffset);
    ++count;
    endOffset = offset;
    pos = start;
}

void LinearIndex::LinearChrIndex::done() { entries.push_back(endOffset); }

void LinearIndex::LinearChrIndex::add(const ContigIndex& o, const BlockMap& map) {
    const LinearChrIndex* other = dynamic_cast<const LinearChrIndex*>(&o);
    assert(other && "merging contig indexes of different kinds");
    if (count == 0) binWidth = other->binWidth;
    assert(binWidth == other->binWidth && "binWidth == ci.binWidth");
    if (other->entries.empty()) return;
    // Translations use this contig's end before the merge moves it.
    off_t newEnd = translate(*other, map, other->endOffset);
    int64_t i = firstBin + int64_t(entries.size());
    int64_t last = other->firstBin + int64_t(other->entries.size()) - 1;
    std::vector<int64_t> added;
    for (int64_t b = i; b < last; ++b) {
        int64_t k = b < other->firstBin ? 0 : b - other->firstBin;
        added.push_back(translate(*other, map, other->entries[size_t(k)]));
    }
    entries.insert(entries.end(), added.begin(), added.end());
    count += other->count;
    longestFeature = std::max(longestFeature, other->longestFeature);
    endOffset = newEnd;
    pos = std::max(pos, other->pos);
}

void LinearIndex::LinearChrIndex::skip(int n, off_t offset) {
    count -= uint32_t(n);
    for (int64_t& e : entries) {
        if (e >= offset) break;
        e = offset;
    }
    startOffset = offset;
}

void LinearIndex::LinearChrIndex::optimize(double threshold) {
    if (entries.size() < 2 || binWidth == 128000) return;
    int64_t total = entries.back() - entries.front();
    int64_t maxBin = 0;
    for (size_t k = 1; k < entries.size(); ++k)
        maxBin = std::max(maxBin, entries[k] - entries[k - 1]);
    double denom = double(maxBin) * double(count);
    if (denom == 0) return;
    double x = double(total) * threshold / denom;
    if (!std::isfinite(x)) return;
    int64_t h = int64_t(std::floor(x));
    if (h <= 1) return;
    int64_t n = (int64_t(entries.size()) + firstBin - 2 + h) / h;
    std::vector<int64_t> e;
    e.reserve(size_t(n + 1));
    for (int64_t k = 0; k < n; ++k) e.push_back(entries[size_t(std::max<int64_t>(k * h - firstBin, 0))]);
    e.push_back(entries.back());
    entries.swap(e);
    binWidth = int32_t(h * binWidth);
    firstBin = 0;
}

bool LinearIndex::LinearChrIndex::query(uint32_t start, uint32_t, std::vector<Chunk>& chunks) const {
    if (entries.empty()) return false;
    int64_t s = std::max<int64_t>(int64_t(start) - longestFeature, 0);
    int64_t b = s / binWidth - firstBin;
    if (b >= int64_t(entries.size())) return false;
    // Also for a contig without records: one empty chunk, and true.
    chunks.emplace_back(entries[size_t(std::max<int64_t>(b, 0))], entries.back());
    return true;
}

bool LinearIndex::LinearChrIndex::read(Reader& in) {
    int32_t nBins, reserved, n;
    if (!in.str(name) || !in.i32(binWidth) || !in.i32(nBins) || !in.i32(longestFeature) ||
        !in.i32(reserved) || !in.i32(n))
        return false;
    if (nBins < 0 || binWidth <= 0 || size_t(in.end - in.p) / 8 <= size_t(nBins)) return false;
    count = uint32_t(n);
    firstBin = 0;
    entries.resize(size_t(nBins) + 1);
    for (int64_t& e : entries)
        if (!in.i64(e)) return false;
    startOffset = entries.front();
    endOffset = entries.back();
    return true;
}

void LinearIndex::LinearChrIndex::write(std::string& out) const {
    putStr(out, name);
    byteorder::append<int32_t>(out, binWidth);
    int32_t nBins = int32_t(entries.size()) + firstBin - 1;
    byteorder::append<int32_t>(out, nBins);
    byteorder::append<int32_t>(out, longestFeature);
    byteorder::append<int32_t>(out, 0);
    byteorder::append<int32_t>(out, int32_t(count));
    for (int32_t i = 0; i <= nBins; ++i)
        byteorder::append<int64_t>(out, entries.empty() ? endOffset : entries[size_t(std::max(i - firstBin, 0))]);
}

// ---- interval-tree contig index ----

LinearIndex::IntervalTreeChrIndex::IntervalTreeChrIndex(const char* name) : ChrIndex(name) {}

void LinearIndex::IntervalTreeChrIndex::insert(const Interval& iv) {
    // Blocks normally arrive in order: appending keeps this linear.
    if (tree_.empty() || !(iv < tree_.back())) {
        tree_.push_back(iv);
        maxEnd_.push_back(maxEnd_.empty() ? iv.eloc : std::max(maxEnd_.back(), iv.eloc));
    } else {
        tree_.insert(std::upper_bound(tree_.begin(), tree_.end(), iv), iv);
        rebuildMaxEnd();
    }
}

void LinearIndex::IntervalTreeChrIndex::rebuildMaxEnd() {
    maxEnd_.resize(tree_.size());
    uint32_t m = 0;
    for (size_t i = 0; i < tree_.size(); ++i) maxEnd_[i] = m = std::max(m, tree_[i].eloc);
}

void LinearIndex::IntervalTreeChrIndex::closeBlock() {
    insert(curr_);
    curr_.count = 0;
    curr_.sloc = curr_.eloc;
    curr_.soff = curr_.eoff;
}

void LinearIndex::IntervalTreeChrIndex::setStart(off_t offset) {
    startOffset = endOffset = offset;
    curr_.soff = curr_.eoff = offset;
    curr_.count = 0;
}

void LinearIndex::IntervalTreeChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
    assert(start >= pos && "s >= pos");
    if (curr_.count == 0) {
        curr_.sloc = start;
        curr_.eloc = end;
    } else {
        // The block's reach is its longest record, so that a long record
        // followed by short ones is still found by ranges past their ends.
        curr_.eloc = std::max(curr_.eloc, end);
    }
    curr_.eoff = offset;
    endOffset = offset;
    pos = start;
    ++count;
    if (++curr_.count == BLOCK) closeBlock();
}

void LinearIndex::IntervalTreeChrIndex::done() {
    if (curr_.eoff == curr_.soff) return;
    closeBlock();
}

void LinearIndex::IntervalTreeChrIndex::add(const ContigIndex& o, const BlockMap& map) {
    const IntervalTreeChrIndex* other = dynamic_cast<const IntervalTreeChrIndex*>(&o);
    assert(other && "merging contig indexes of different kinds");
    if (other->count == 0) return;
    if (curr_.eoff != curr_.soff) closeBlock();  // keep records added directly
    std::vector<Interval> moved(other->tree_);
    for (Interval& iv : moved) {
        iv.soff = translate(*other, map, iv.soff);
        iv.eoff = translate(*other, map, iv.eoff);
    }
    endOffset = translate(*other, map, other->endOffset);
    count += other->count;
    for (const Interval& iv : moved) insert(iv);
    curr_.count = 0;
    curr_.sloc = curr_.eloc;
    curr_.soff = curr_.eoff = endOffset;
}

void LinearIndex::IntervalTreeChrIndex::skip(int n, off_t offset) {
    count -= uint32_t(n);
    size_t k = 0, i = 0;
    for (; i < tree_.size() && tree_[i].soff < offset; ++i) {
        if (tree_[i].eoff > offset) {
            tree_[i].soff = offset;
            tree_[k++] = tree_[i];
        }
    }
    for (; i < tree_.size(); ++i) tree_[k++] = tree_[i];
    tree_.resize(k);
    rebuildMaxEnd();
    startOffset = offset;
}

bool LinearIndex::IntervalTreeChrIndex::query(uint32_t start, uint32_t end,
                                              std::vector<Chunk>& chunks) const {
    if (tree_.empty()) return false;
    // First block whose reach (or an earlier one's) passes start.
    size_t i = size_t(std::upper_bound(maxEnd_.begin(), maxEnd_.end(), start) - maxEnd_.begin());
    size_t n0 = chunks.size();
    std::vector<Chunk> found;
    for (; i < tree_.size() && tree_[i].sloc < end; ++i)
        if (start < tree_[i].eloc) found.emplace_back(tree_[i].soff, tree_[i].eoff);
    mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return chunks.size() > n0;
}

bool LinearIndex::IntervalTreeChrIndex::read(Reader& in) {
    int32_t n;
    if (!in.str(name) || !in.i32(n) || n < 0) return false;
    tree_.clear();
    tree_.reserve(size_t(n));
    startOffset = INT64_MAX;
    endOffset = 0;
    for (int32_t k = 0; k < n; ++k) {
        int32_t s, e, size;
        int64_t p;
        if (!in.i32(s) || !in.i32(e) || !in.i64(p) || !in.i32(size)) return false;
        if (size == 0) continue;
        Interval iv;
        iv.sloc = uint32_t(s - 1);
        iv.eloc = uint32_t(e);
        iv.soff = p;
        iv.eoff = p + size;
        startOffset = std::min<off_t>(startOffset, iv.soff);
        endOffset = std::max<off_t>(endOffset, iv.eoff);
        tree_.push_back(iv);
    }
    std::sort(tree_.begin(), tree_.end());
    rebuildMaxEnd();
    count = uint32_t(tree_.size());
    return true;
}

void LinearIndex::IntervalTreeChrIndex::write(std::string& out) const {
    putStr(out, name);
    byteorder::append<int32_t>(out, int32_t(tree_.size()));
    for (const Interval& iv : tree_) {
        byteorder::append<int32_t>(out, int32_t(iv.sloc + 1));
        byteorder::append<int32_t>(out, int32_t(iv.eloc));
        byteorder::append<int64_t>(out, iv.soff);
        byteorder::append<int32_t>(out, int32_t(iv.eoff - iv.soff));
    }
}

// ---- the index ----

int LinearIndex::processType() {
    static const int type = [] {
        const char* v = getenv("VCF_INDEX_TYPE");
        return v && strtol(v, nullptr, 10) == 2 ? int(TYPE_TREE) : int(TYPE_LINEAR);
    }();
    return type;
}

LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      binWidth_(param.coarse ? 128000 : 8000),
      threshold_(param.noOptimize ? 0.0 : 100.0) {
    header_.type = processType();
}

GenomeIndex* LinearIndex::clone() const {
    LinearIndex* c = new LinearIndex(param_);
    c->setContigs(contigs_);
    c->header_ = header_;
    c->binWidth_ = binWidth_;
    if (header_.type == TYPE_LINEAR) {
        for (const auto& kv : map_) {
            if (!kv.second) continue;
            c->binWidth_ = static_cast<const LinearChrIndex*>(kv.second)->binWidth;
            break;
        }
    }
    c->threshold_ = threshold_;
    return c;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) {
    if (header_.type == TYPE_TREE) return new IntervalTreeChrIndex(name);
    return new LinearChrIndex(name, binWidth_);
}

bool LinearIndex::load(const char* path) {
    std::string ipath = companion_path(path, ".idx");
    const char* ip = ipath.c_str();
    std::unique_ptr<IOHandle> h = takeFound(ipath);
    if (!h) h.reset(IOHandle::open(ip, "r"));
    if (!h) {
        fputs(format_error("Failed to open index file %s: %s\n", ip, strerror(errno)), stderr);
        return false;
    }
    std::vector<char> data;
    bool ok = readWholeFile(h.get(), data);
    const char* err = ok ? "file truncated" : handleError(h.get());
    std::string errText(err);
    h->close();
    Reader in{data.data(), data.data() + data.size()};
    Header hd;
    if (!in.i32(hd.magic) || !in.i32(hd.type)) {
        fputs(format_error("Failed to load header from index file %s: %s\n", ip, errText.c_str()), stderr);
        return false;
    }
    if (hd.magic != MAGIC || (hd.type != TYPE_LINEAR && hd.type != TYPE_TREE)) {
        fputs(format_error("File %s is not an index file\n", ip), stderr);
        return false;
    }
    bool hok = in.i32(hd.version) && in.str(hd.path) && in.i64(hd.size) && in.i64(hd.time) &&
               in.str(hd.md5) && in.i32(hd.flags);
    if (hok && hd.version >= 3) {
        int32_t n;
        hok = in.i32(n) && n >= 0;
        for (int32_t k = 0; hok && k < n; ++k) {
            std::string key, value;
            hok = in.str(key) && in.str(value);
            if (hok) hd.properties.emplace_back(std::move(key), std::move(value));
        }
    } else if (hok && (hd.flags & 0x8000)) {
        int32_t n;
        hok = in.i32(n) && n >= 0;
        for (int32_t k = 0; hok && k < n; ++k) {
            std::string name;
            int32_t len;
            hok = in.str(name) && in.i32(len);
            if (hok) hd.properties.emplace_back("DICT:" + name, std::to_string(len));
        }
        hd.flags &= ~0x8000;
        hd.version = 3;
    }
    if (!hok) {
        fputs(format_error("Failed to load header from index file %s: %s\n", ip, errText.c_str()), stderr);
        return false;
    }
    if (hd.version < 3) hd.version = 3;
    int64_t size, timeMs;
    dataFileStat(path, size, timeMs);
    size = size >= 0 ? size : UNKNOWN;
    timeMs = timeMs >= 0 ? timeMs * 1000 : UNKNOWN;
    if (hd.size != UNKNOWN && size != UNKNOWN && hd.size != size) {
        fputs(format_error("File size mismatch in index header %s\n", ip), stderr);
        return false;
    }
    if (hd.time != UNKNOWN && timeMs != UNKNOWN && timeMs > hd.time)
        fprintf(stderr, "Warning: outdated index file %s\n", ip);
    header_ = hd;
    for (const auto& kv : header_.properties) {
        if (!isDict(kv.first)) continue;
        auto pib = map_.emplace(kv.first.substr(5), nullptr);
        if (pib.second) contigs_.push_back(Contig{pib.first->first.c_str(), 0, 0});
    }
    int32_t n;
    bool cok = in.i32(n) && n >= 0;
    for (int32_t k = 0; cok && k < n; ++k) {
        std::unique_ptr<ChrIndex> ci;
        if (header_.type == TYPE_TREE)
            ci.reset(new IntervalTreeChrIndex(""));
        else
            ci.reset(new LinearChrIndex("", binWidth_));
        cok = ci->read(in);
        if (!cok) break;
        auto pib = map_.emplace(ci->name, nullptr);
        if (pib.first->second) continue;  // a contig listed twice: the first wins
        if (pib.second) contigs_.push_back(Contig{pib.first->first.c_str(), 0, 0});
        total_ += ci->count;
        pib.first->second = ci.release();
    }
    if (!cok) {
        fputs(format_error("Failed to load indices from index file %s: %s\n", ip, errText.c_str()), stderr);
        return false;
    }
    return true;
}

bool LinearIndex::save(const char* path) {
    std::string ipath = std::string(path) + ".idx";
    const char* ip = ipath.c_str();
    pathStat(path, header_.size, header_.time);
    header_.path = path;
    header_.flags = 0;
    header_.version = 3;
    auto& props = header_.properties;
    props.erase(std::remove_if(props.begin(), props.end(),
                               [](const std::pair<std::string, std::string>& kv) { return isDict(kv.first); }),
                props.end());
    char num[16];
    for (const Contig& c : contigs_) {
        snprintf(num, sizeof num, "%u", c.length);
        props.emplace_back(std::string("DICT:") + c.name, num);
    }
    for (auto& kv : map_)
        if (kv.second) static_cast<ChrIndex*>(kv.second)->optimize(threshold_);

    std::string head;
    byteorder::append<int32_t>(head, header_.magic);
    byteorder::append<int32_t>(head, header_.type);
    byteorder::append<int32_t>(head, header_.version);
    putStr(head, header_.path);
    byteorder::append<int64_t>(head, header_.size);
    byteorder::append<int64_t>(head, header_.time);
    putStr(head, header_.md5);
    byteorder::append<int32_t>(head, header_.flags);
    byteorder::append<int32_t>(head, int32_t(props.size()));
    for (const auto& kv : props) {
        putStr(head, kv.first);
        putStr(head, kv.second);
    }
    std::string body;
    int32_t n = 0;
    for (const Contig& c : contigs_) {
        ContigIndex* ci = map_[c.name];
        if (!ci) continue;
        static_cast<ChrIndex*>(ci)->write(body);
        ++n;
    }
    byteorder::append<int32_t>(head, n);

    std::unique_ptr<IOHandle> h(IOHandle::open(ip, "w"));
    if (!h) {
        fputs(format_error("Failed to create index file %s: %s\n", ip, strerror(errno)), stderr);
        return false;
    }
    bool ok = true;
    if (h->write(head.data(), head.size()) != ssize_t(head.size())) {
        fputs(format_error("Failed to save header to index file %s: %s\n", ip, handleError(h.get())), stderr);
        ok = false;
    } else if (!body.empty() && h->write(body.data(), body.size()) != ssize_t(body.size())) {
        fputs(format_error("Failed to save indices to index file %s: %s\n", ip, handleError(h.get())), stderr);
        ok = false;
    }
    if (h->close() < 0 && ok) {
        std::string fmt = error_text("Failed to close file %s: %s\n");
        fprintf(stderr, fmt.c_str(), ip, handleError(h.get()));
        ok = false;
    }
    return ok;
}
