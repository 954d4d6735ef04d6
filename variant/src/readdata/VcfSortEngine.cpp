/*
 * Sorts VCF text lines in runs and merges the runs into one indexed output. RunBuffer keeps the
 * text in one block beside small keys, sorts the keys and writes the lines in that order.
 * mergeRuns() then gives each run a reader, keeps the readers in a heap by their current line, and
 * passes the smallest line to SortedOutput, which tracks contig changes and index extents. Both
 * stages compare contig index, position and line bytes, and they must keep the same order for the
 * merge to be correct.
 */
#include "readdata/VcfSortEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileDescriptors.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

ERROR_FORMATS("%s: Cannot not open file %s, %s", "%s: Failed to write to file %s: %s\n");

namespace vcfsort {

ContigOrder::ContigOrder(const std::vector<Contig>& contigs) {
    for (const Contig& c : contigs) {
        // emplace keeps the first index of a repeated name, while names_ still grows, so indexes
        // stay equal to list positions.
        index_.emplace(c.name, int(names_.size()));
        names_.emplace_back(c.name);
    }
}

ContigOrder::ContigOrder(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        index_.emplace(n, int(names_.size()));
        names_.push_back(n);
    }
}

int ContigOrder::find(const char* name, size_t len) const {
    // The reused key saves building a string per lookup, but it makes find() write to the object:
    // threads sharing one ContigOrder need a lock around it.
    key_.assign(name, len);
    auto it = index_.find(key_);
    return it == index_.end() ? -1 : it->second;
}

bool lineKey(const char* line, size_t len, const char*& chrom, size_t& chromLen, int32_t& pos) {
    const char* end = line + len;
    const char* tab = static_cast<const char*>(memchr(line, '\t', len));
    if (!tab) return false;
    chrom = line;
    chromLen = size_t(tab - line);
    const char* p = tab + 1;
    // Digits stop being read once the value reaches the 32-bit limit, and the result is clamped:
    // 99999999999 stops at 9999999999 and becomes 2147483647. POS needs at least one leading
    // digit; what follows the digits is not checked.
    long v = 0;
    const char* d = p;
    while (p < end && *p >= '0' && *p <= '9' && v < 0x7fffffff) v = v * 10 + (*p++ - '0');
    if (p == d) return false;
    pos = int32_t(std::min(v, 0x7fffffffL));
    return true;
}

// ---- runs ----

void RunBuffer::add(int contig, int32_t pos, const char* line, size_t len) {
    // Keeps an offset, not a pointer, since the insert below may move the text. It is taken before
    // the insert, so it is the start of this line.
    keys_.push_back(Key{contig, pos, text_.size(), uint32_t(len)});
    text_.insert(text_.end(), line, line + len);
}

void RunBuffer::adopt(std::vector<char>& raw, const ContigOrder& order) {
    keys_.clear();
    text_.swap(raw);
    const char* b = text_.data();
    const char* p = b;
    const char* e = p + text_.size();
    while (p < e) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(e - p)));
        if (!nl) nl = e;
        const char* chrom;
        size_t cl;
        int32_t pos;
        // A line without CHROM and POS gets no key, so writeRun() leaves it out.
        if (lineKey(p, size_t(nl - p), chrom, cl, pos))
            keys_.push_back(Key{order.find(chrom, cl), pos, uint64_t(p - b), uint32_t(nl - p)});
        p = nl + 1;
    }
}

namespace {

// Bytewise order in which a line that is a prefix of another sorts first.
inline int compareLines(const char* a, size_t al, const char* b, size_t bl) {
    int c = memcmp(a, b, std::min(al, bl));
    if (c) return c;
    return al < bl ? -1 : al > bl ? 1 : 0;
}

}  // namespace

bool RunBuffer::writeRun(int fd) {
    const char* t = text_.data();
    // Sorting moves the keys and leaves the text in place, so t stays valid. Lines that compare
    // equal have identical bytes, so the unstable sort cannot change the output.
    std::sort(keys_.begin(), keys_.end(), [t](const Key& a, const Key& b) {
        if (a.contig != b.contig) return a.contig < b.contig;
        if (a.pos != b.pos) return a.pos < b.pos;
        return compareLines(t + a.off, a.len, t + b.off, b.len) < 0;
    });
    const size_t kOut = 1 << 20;
    out_.clear();
    out_.reserve(kOut + 4096);
    bool ok = true;
    for (const Key& k : keys_) {
        out_.insert(out_.end(), t + k.off, t + k.off + k.len);
        out_.push_back('\n');
        if (out_.size() >= kOut) {
            // After a failed write the short circuit skips further writes, so a later one cannot
            // replace its errno.
            ok = ok && write_all(fd, out_.data(), out_.size());
            out_.clear();
        }
    }
    ok = ok && write_all(fd, out_.data(), out_.size());
    out_.clear();
    keys_.clear();
    text_.clear();
    return ok;
}

void RunBuffer::release() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<char>().swap(text_);
    std::vector<Key>().swap(keys_);
    std::vector<char>().swap(out_);
}

std::string tempName(const std::string& dir, const std::string& base) {
    // The process id separates processes and the atomic counter separates calls within one, giving
    // names such as ./vcfsort.4711.0.part.
    static std::atomic<unsigned> counter{0};
    return (dir.empty() ? std::string(".") : dir) + "/" + base + "." + std::to_string(getpid()) + "." +
           std::to_string(counter++) + ".part";
}

// ---- output ----

SortedOutput::SortedOutput(const char* label, const char* path, const VCFHeader* header, thread_coop* pool) {
    GenomeIndex::Param p;
    p.format = "vcf";
    w_.reset(new VCFWriter(label, p));
    w_->open(path);
    VCFHeader h;
    if (header) h = *header;
    w_->writeHeader(&h);
    if (pool) w_->setThreadCoop(pool);
}

SortedOutput::~SortedOutput() {}

// Lines of one contig must arrive together, because a change of name ends the index of the
// previous contig and begins a new one.
void SortedOutput::write(const std::string& contig, int32_t pos, const char* line, size_t len) {
    if (!open_ || contig != contig_) {
        if (open_) {
            VCFWriter::Result r;
            w_->endContig(&r);
            w_->index->addContigIndex(r.ci);
            r.ci = nullptr;
        }
        contig_ = contig;
        w_->beginContig(contig.c_str());
        open_ = true;
    }
    // Extent for the index: REF length, or INFO END.
    uint32_t start = pos > 0 ? uint32_t(pos - 1) : 0, end = start + 1;
    // Extents are 0-based and half-open: POS 100 with REF ACG gives [99, 102), and with END=150 in
    // INFO gives [99, 150).
    const char* col = line;
    const char* e = line + len;
    int n = 0;
    const char* ref = nullptr;
    const char* refEnd = nullptr;
    // p runs up to e itself so that the last column is closed by the line end as well as by a tab.
    // Column 3 is REF and column 7 is INFO.
    for (const char* p = line; p <= e; ++p) {
        if (p == e || *p == '\t') {
            if (n == 3) ref = col, refEnd = p;
            if (n == 7) {
                // END= counts at the start of INFO or after ';', so a key such as CIEND= is not
                // taken for it.
                for (const char* q = col; q + 4 <= p; ++q)
                    if ((q == col || q[-1] == ';') && memcmp(q, "END=", 4) == 0) {
                        long v = strtol(q + 4, nullptr, 10);
                        // An END that is not past start is ignored. REF is dropped as well in that
                        // case, leaving one base: POS 100 with END=50 gives [99, 100).
                        if (v > long(start)) end = uint32_t(v);
                        ref = nullptr;
                        break;
                    }
                break;
            }
            ++n;
            col = p + 1;
        }
    }
    if (ref && refEnd > ref) end = start + uint32_t(refEnd - ref);
    w_->output->write(line, len);
    w_->output->write("\n", 1);
    w_->cache.add(start, end);
}

void SortedOutput::close() {
    // write() ends a contig when the next one begins, so the last one is ended here.
    if (open_) {
        VCFWriter::Result r;
        w_->endContig(&r);
        w_->index->addContigIndex(r.ci);
        r.ci = nullptr;
        open_ = false;
    }
    w_->close();
}

// ---- merge ----

namespace {

// Reads the lines of one run range through a growing buffer.
class RunReader {
public:
    RunReader(const char* label, const Run& run) : label_(label), path_(run.path) {
        fd_ = ::open(run.path.c_str(), O_RDONLY);
        if (fd_ < 0)
            throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label, run.path.c_str(), strerror(errno)));
        off_ = run.begin;
        end_ = run.end;
        if (end_ < 0) {
            off_t sz = lseek(fd_, 0, SEEK_END);
            end_ = sz < 0 ? 0 : sz;
        }
        buf_.resize(1 << 16);
    }
    ~RunReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Next line (without '\n'); false at the end of the range.
    bool next(const char*& line, size_t& len) {
        for (;;) {
            // The returned line points into buf_ and is valid until the next call, which may move
            // or resize the buffer.
            char* nl = static_cast<char*>(memchr(buf_.data() + pos_, '\n', fill_ - pos_));
            if (nl) {
                line = buf_.data() + pos_;
                len = size_t(nl - line);
                pos_ = size_t(nl - buf_.data()) + 1;
                return true;
            }
            if (off_ >= end_) {
                if (pos_ < fill_) {  // a last line without its end
                    line = buf_.data() + pos_;
                    len = fill_ - pos_;
                    pos_ = fill_;
                    return true;
                }
                return false;
            }
            // Moves the unfinished line to the front to make room. The buffer doubles when that
            // line alone fills it, for example from 65536 to 131072 bytes.
            memmove(buf_.data(), buf_.data() + pos_, fill_ - pos_);
            fill_ -= pos_;
            pos_ = 0;
            if (fill_ == buf_.size()) buf_.resize(buf_.size() * 2);
            // Limited by the range end, as the bytes after it may belong to another run of the
            // same file.
            size_t want = std::min<int64_t>(int64_t(buf_.size() - fill_), end_ - off_);
            ssize_t r = pread(fd_, buf_.data() + fill_, want, off_);
            if (r <= 0) throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label_.c_str(), path_.c_str(),
                                                        r < 0 ? strerror(errno) : "truncated"));
            fill_ += size_t(r);
            off_ += r;
        }
    }

    int contig = 0;
    int32_t pos = 0;
    const char* line = nullptr;
    size_t len = 0;

private:
    std::string label_;
    std::string path_;
    int fd_ = -1;
    int64_t off_ = 0, end_ = 0;
    std::vector<char> buf_;
    size_t pos_ = 0, fill_ = 0;
};

// Advances to the next line of a known contig.
bool advance(RunReader& r, const ContigOrder& order) {
    const char* line;
    size_t len;
    while (r.next(line, len)) {
        const char* chrom;
        size_t cl;
        int32_t pos;
        if (!len || line[0] == '#' || !lineKey(line, len, chrom, cl, pos)) continue;
        int c = order.find(chrom, cl);
        if (c < 0) continue;
        r.contig = c;
        r.pos = pos;
        r.line = line;
        r.len = len;
        return true;
    }
    return false;
}

}  // namespace

void mergeRuns(const char* label, const ContigOrder& order, const std::vector<Run>& runs, SortedOutput& out) {
    std::vector<std::unique_ptr<RunReader>> readers;
    readers.reserve(runs.size());
    // All runs are open at once, each with its own descriptor and buffer, so the number of runs is
    // bounded by the descriptor limit.
    for (const Run& r : runs) readers.emplace_back(new RunReader(label, r));
    // priority_queue puts the largest element on top, so the reversed comparison brings up the
    // smallest line.
    auto greater = [](const RunReader* a, const RunReader* b) {
        if (a->contig != b->contig) return a->contig > b->contig;
        if (a->pos != b->pos) return a->pos > b->pos;
        return compareLines(a->line, a->len, b->line, b->len) > 0;
    };
    std::priority_queue<RunReader*, std::vector<RunReader*>, decltype(greater)> heap(greater);
    for (auto& r : readers)
        if (advance(*r, order)) heap.push(r.get());
    while (!heap.empty()) {
        RunReader* r = heap.top();
        // The reader leaves the heap before advance() changes the key it is ordered by, and its
        // line is written before advance() reuses the buffer. With runs at positions 100, 300 and
        // 200 on one contig, the first reader goes back in with 300 and the second supplies 200
        // next.
        heap.pop();
        out.write(order.name(r->contig), r->pos, r->line, r->len);
        if (advance(*r, order)) heap.push(r);
    }
}

}  // namespace vcfsort
