/*
 * Sorts VCF lines from several sources by spreading them over groups of neighbouring contigs, each
 * with its own unsorted spill files. Adding takes a mutex, so lines may come from different
 * threads. close() loads one spill at a time, sorts it, writes it back as a run, and merges the
 * runs group by group into a single output. The header, temporary directory and pool must be set
 * before close(), and adding must be finished by then.
 */
#include "readdata/VcfSorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSortEngine.h"

ERROR_FORMATS("%s: Cannot not open file %s, %s", "%s: Failed to write to file %s: %s\n",
              "%s: Failed to close file %s: %s\n", "%s: Invalid VCF header: %s\n");

VcfSorter::VcfSorter(const char* label, const std::vector<Contig>& contigs, const char* out, size_t linesPerSpill,
                     int groups)
    : label_(label ? label : ""),
      out_(out ? out : "-"),
      linesPerSpill_(linesPerSpill ? linesPerSpill : 1),
      order_(new vcfsort::ContigOrder(contigs)) {
    size_t n = contigs.size();
    size_t g = groups < 1 ? 1 : size_t(groups);
    // No more groups than contigs, so none stays empty by construction; an empty contig list keeps
    // the requested number, and its lines are all dropped.
    if (g > n && n) g = n;
    groups_.resize(g);
    // The first n % g groups take one contig more.
    size_t base = n / g, extra = n % g, c = 0;
    // Groups cover consecutive contig indexes, so handling them in turn keeps dictionary order. 10
    // contigs in 4 groups are split 3, 3, 2, 2.
    for (size_t i = 0; i < g; ++i)
        for (size_t k = 0; k < base + (i < extra ? 1 : 0); ++k, ++c) groupOf_.push_back(int(i));
}

VcfSorter::~VcfSorter() {
    for (Group& g : groups_) {
        if (g.open) fclose(g.open);
        // Removes the spills that close() did not get to, because it was not called or threw.
        for (const Spill& s : g.files) unlink(s.path.c_str());
    }
}

// Takes ownership of the header.
void VcfSorter::setHeader(VCFHeader* header) { header_.reset(header); }

void VcfSorter::closeSpill(Group& g) {
    if (!g.open) return;
    int r = fclose(g.open);
    // Cleared before the throw so the destructor does not close the stream twice. fclose() flushes
    // buffered text, so a full disk may first show up here.
    g.open = nullptr;
    if (r != 0)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", label_.c_str(), g.files.back().path.c_str(),
                                        strerror(errno)));
}

// The caller must hold mutex_, which guards the groups and the lookup key inside order_.
void VcfSorter::addLocked(const char* line, size_t len) {
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    if (!len || line[0] == '#') return;
    const char* tab = static_cast<const char*>(memchr(line, '\t', len));
    if (!tab) return;
    int c = order_->find(line, size_t(tab - line));
    if (c < 0) return;
    Group& g = groups_[size_t(groupOf_[size_t(c)])];
    // A full spill is closed when the next line for its group arrives: with a limit of 2, the
    // third line opens the second file.
    if (g.open && g.files.back().lines >= linesPerSpill_) closeSpill(g);
    if (!g.open) {
        Spill s;
        s.path = vcfsort::tempName(tmpdir_, "vcfsort");
        g.open = fopen(s.path.c_str(), "w");
        if (!g.open)
            throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label_.c_str(), s.path.c_str(),
                                            strerror(errno)));
        // Recorded after the open succeeds, so files.back() is the file behind g.open.
        g.files.push_back(s);
    }
    if (fwrite(line, 1, len, g.open) != len || fputc('\n', g.open) == EOF)
        throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", label_.c_str(),
                                        g.files.back().path.c_str(), strerror(errno)));
    ++g.files.back().lines;
}

void VcfSorter::addLine(const char* line, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    addLocked(line, len);
}

void VcfSorter::addStream(FILE* in) {
    // Held for the whole stream, so other adding threads wait until it has been read.
    std::lock_guard<std::mutex> lock(mutex_);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, in)) > 0) addLocked(buf, size_t(n));
    free(buf);
}

void VcfSorter::addHandle(IOHandle* in) {
    std::lock_guard<std::mutex> lock(mutex_);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = IOHandle::getline(in, &buf, &cap)) > 0) addLocked(buf, size_t(n));
    free(buf);
}

namespace {

// Reads a spill file whole into the buffer.
void loadSpill(const std::string& label, const std::string& path, vcfsort::RunBuffer& buf,
               const vcfsort::ContigOrder& order, std::vector<char>& raw) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label.c_str(), path.c_str(), strerror(errno)));
    off_t size = lseek(fd, 0, SEEK_END);
    raw.resize(size_t(size > 0 ? size : 0));
    size_t got = 0;
    // pread() may return less than asked, so it is repeated until the whole file is in memory.
    while (got < raw.size()) {
        ssize_t r = pread(fd, raw.data() + got, raw.size() - got, off_t(got));
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    if (got != raw.size())
        throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label.c_str(), path.c_str(), "short read"));
    buf.adopt(raw, order);
}

}  // namespace

void VcfSorter::close() {
    if (closed_) return;
    // Set before the work starts, so a call after a failed close() returns at once instead of
    // merging half-processed spills.
    closed_ = true;
    // Flushes the stdio buffers to disk before the spills are read back.
    for (Group& g : groups_) closeSpill(g);
    vcfsort::SortedOutput out(label_.c_str(), out_.c_str(), header_.get(), pool_);
    vcfsort::RunBuffer buf;
    std::vector<char> raw;
    for (Group& g : groups_) {
        // Each spill file becomes one sorted run, written over itself.
        std::vector<vcfsort::Run> runs;
        for (const Spill& s : g.files) {
            loadSpill(label_, s.path, buf, *order_, raw);
            // The file can be truncated because its full text is already in buf.
            int fd = ::open(s.path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label_.c_str(), s.path.c_str(),
                                                strerror(errno)));
            bool ok = buf.writeRun(fd);
            // Saved here because the close below may overwrite errno. A close error is reported if
            // the write itself succeeded.
            int err = errno;
            if (::close(fd) < 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok)
                throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", label_.c_str(), s.path.c_str(),
                                                strerror(err)));
            // Returns the text storage to raw, so the next spill is loaded without a fresh
            // allocation if it fits.
            buf.giveBack(raw);
            runs.push_back(vcfsort::Run{s.path, 0, -1});
        }
        // Frees the load buffer before the merge allocates its readers.
        std::vector<char>().swap(raw);
        // Each group covers higher contig indexes than the one before, so appending the merged
        // groups to the same output keeps it sorted.
        vcfsort::mergeRuns(label_.c_str(), *order_, runs, out);
        // Deleting per group lets disk use fall while the output grows.
        for (const Spill& s : g.files) unlink(s.path.c_str());
        g.files.clear();
    }
    buf.release();
    out.close();
    header_.reset();
}

void sortVcfFiles(const char* label, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* out, const char* tmpdir, const VCFHeader* header, thread_coop* pool) {
    VcfSorter sorter(label, contigs, out, 1000000, 256);
    sorter.setTempDir(tmpdir);
    sorter.setThreadCoop(pool);
    // Copied because the sorter takes ownership, while the caller keeps its own header.
    std::unique_ptr<VCFHeader> h(header ? new VCFHeader(*header) : nullptr);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(inputs[i].c_str(), "r"));
        if (!in)
            throw RuntimeError(format_error("%s: Cannot not open file %s, %s", label, inputs[i].c_str(), strerror(errno)));
        // Without a given header, the first input supplies it. Header lines of later inputs start
        // with '#' and are dropped when added.
        if (i == 0 && !h) {
            h.reset(new VCFHeader);
            if (!h->read(in.get(), inputs[i].c_str()))
                throw RuntimeError(format_error("%s: Invalid VCF header: %s\n", label, h->errorText().c_str()));
        }
        sorter.addHandle(in.get());
    }
    sorter.setHeader(h.release());
    sorter.close();
}
