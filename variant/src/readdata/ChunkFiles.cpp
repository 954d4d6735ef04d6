/*
 * Reads and merges BAM chunk files, each of which holds sorted runs one after another. A
 * BamChunkImpl is a reader held to one run, and the handle opened first on a file shares its
 * header with clones placed on the file's other runs. merge_chunkfiles collects these readers, has
 * a HierarchicalReadStream merge them on a thread pool and copies the result through a ReadWriter.
 * The pool is started before the streams are built, and clones are deleted before the handle whose
 * header they share. Run lists can also be written to and read from a text index.
 */
#include "readdata/ChunkFiles.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BlockStream.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadWriter.h"

ERROR_FORMATS("Failed to read %s: %s\n", "Failed to read %s: no run (%zu offsets)\n",
              "Failed to read %s: run offset %llu lies past the end of the file (%lld bytes)\n", "Failed to re-open %s: %s\n",
              "Failed to open %s: %s\n", "Failed to write to %s: %s\n");

// The base open is named in full because this static open hides it. The unique_ptr frees the
// handle if opening or reading the header throws; on success the caller owns the result.
BamChunkImpl* BamChunkImpl::open(const std::string& path) {
    std::unique_ptr<BamChunkImpl> h(new BamChunkImpl(path.c_str()));
    h->BAMImpl::open("r");
    if (h->readHeader() < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", path.c_str(), h->errorText()));
    return h.release();
}

// The upper 48 bits of a virtual offset are the position of a compressed block in the file, so
// they can be compared with the file size: offset 0x12340005 means byte 5 of the block at 0x1234.
void check_chunk_offsets(const MultiChunkFileInfo& info) {
    if (info.second.size() < 2)
        throw RuntimeError(format_error("Failed to read %s: no run (%zu offsets)\n", info.first.c_str(),
                                        info.second.size()));
    // A run starting past the end would read as empty, its reads lost
    // without a word. The last offset may be a "to the end" mark.
    struct stat st;
    // The size test needs a plain file; for a pipe, or when stat fails, the check ends here and a
    // later open reports the trouble.
    if (stat(info.first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    for (size_t i = 0; i + 1 < info.second.size(); ++i)
        if ((info.second[i] >> 16) > (uint64_t)st.st_size)
            throw RuntimeError(format_error("Failed to read %s: run offset %llu lies past the end of the file (%lld bytes)\n",
                                            info.first.c_str(), (unsigned long long)info.second[i],
                                            (long long)st.st_size));
}

// Sets the run's limits before moving the base reader, since bam_read1 compares its position with
// end_.
void BamChunkImpl::seek(uint64_t begin, uint64_t end) {
    begin_ = begin;
    end_ = end;
    if (BAMImpl::seek((int64_t)begin) < 0)
        throw RuntimeError(format_error("Failed to read %s: %s\n", path().c_str(), "corrupted or truncated"));
}

// Gives null when this handle has no open stream. The header is shared before the seek, so the
// clone doesn't parse it again; the caller owns the clone.
BamChunkImpl* BamChunkImpl::clone(uint64_t begin, uint64_t end) {
    if (!stream()) return nullptr;
    std::unique_ptr<BamChunkImpl> c(new BamChunkImpl(path().c_str()));
    try {
        c->BAMImpl::open("r");
    } catch (const Exception& e) {
        throw RuntimeError(format_error("Failed to re-open %s: %s\n", path().c_str(), e.what()));
    }
    c->shareFrom(this);
    c->seek(begin, end);
    return c.release();
}

// The test looks at where the next record starts. With a run of [100, 200), a record starting at
// 190 is still delivered even if it ends past 200, and the next call returns 0.
int BamChunkImpl::bam_read1(bam1_t*& b) {
    if ((uint64_t)tell() >= end_) return 0;
    return BAMImpl::bam_read1(b);
}

// An "rs_grp" of "8/3" gives 8 groups and a fan-in of 3, while "8" gives 8 groups and leaves the
// fan-in at 2. A fan-in of 0 or 1 is kept and turns the second level off.
void hierarchical_groups(thread_coop* pool, int& groups, int& fanIn) {
    static std::once_flag once;
    static int envGroups = 0, envFanIn = 0;
    static bool envSet = false;
    // The variable is parsed once under call_once, so concurrent callers see the same values and
    // later changes to the environment have no effect.
    std::call_once(once, [] {
        const char* v = getenv("rs_grp");
        if (!v) return;
        envSet = true;
        char* end = nullptr;
        envGroups = (int)strtol(v, &end, 10);
        if (end && *end == '/') envFanIn = (int)strtol(end + 1, nullptr, 10);
        else envFanIn = -1;
    });
    groups = pool ? pool->threadCount() : 1;
    fanIn = 2;
    if (envSet) {
        groups = envGroups;
        if (envFanIn >= 0) fanIn = envFanIn;
    }
    // The stream constructor divides the number of runs by groups, so zero or a negative value
    // must not get out.
    if (groups < 1) groups = 1;
}

// Offsets {100, 200, 300} of file f become the two lines "f[0] 100 200" and "f[1] 200 300". Files
// with fewer than two offsets have no run and are left out.
bool chunk_index_write(const std::vector<MultiChunkFileInfo>& files, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    for (const MultiChunkFileInfo& info : files) {
        if (info.second.size() < 2) continue;
        for (size_t i = 0; i + 1 < info.second.size(); ++i)
            fprintf(f, "%s[%d] %ld %ld\n", info.first.c_str(), (int)i, (long)info.second[i], (long)info.second[i + 1]);
    }
    // Buffered output may reach the disk only at fclose, so a full disk can first show up here.
    if (fclose(f) != 0) {
        fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Rebuilds the offset lists from consecutive lines of the same path. A line holding just a path
// stands for a whole file taken as one run.
bool chunk_index_read(const std::string& path, std::vector<MultiChunkFileInfo>& files) {
    files.clear();
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::unique_ptr<MultiChunkFileInfo> cur;
    char* line = nullptr;
    size_t cap = 0;
    std::vector<char> word;
    while (getline(&line, &cap, f) > 0) {
        // The word buffer is as large as the line with its terminator, so the unbounded %s can't
        // write past it.
        word.assign(strlen(line) + 1, '\0');
        long long b = 0, e = 0;
        int n = sscanf(line, "%s %lld %lld", word.data(), &b, &e);
        if (n == 3) {
            std::string p(word.data());
            size_t br = p.find('[');
            if (br != std::string::npos) p.resize(br);
            // A further run of the same file adds only its end, because its begin is taken to
            // equal the previous end: "100 200" then "200 300" gives {100, 200, 300}.
            if (cur && cur->first == p) {
                cur->second.push_back((uint64_t)e);
            } else {
                if (cur) files.push_back(*cur);
                cur.reset(new MultiChunkFileInfo(p, {(uint64_t)b, (uint64_t)e}));
            }
        } else if (n == 1) {
            if (cur) files.push_back(*cur);
            cur.reset();
            std::unique_ptr<BAMHandle> h(BAMHandle::create(word.data(), nullptr, 0));
            BAMImpl* bi = dynamic_cast<BAMImpl*>(h.get());
            // The run starts after the header, at the first record, and its end is a mark for "to
            // the end of the file".
            uint64_t first = bi ? (uint64_t)bi->firstRecordOffset() : (uint64_t)h->tell();
            files.push_back(MultiChunkFileInfo(word.data(), {first, (uint64_t)INT64_MAX}));
        }
    }
    free(line);
    fclose(f);
    if (cur) files.push_back(*cur);
    return true;
}

// On any exception the handles and the pool are cleaned up and the chunk files stay on disk, since
// the unlink comes after a complete copy.
int64_t merge_chunkfiles(const std::string& referencePath, const std::vector<MultiChunkFileInfo>& files,
                         const std::string& output, bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove) {
    const bool debug = getenv("debug_multichunk") != nullptr;
    if (debug) chunk_index_write(files, output + ".chunks.idx");
    std::unique_ptr<FAHandle> reference;
    if (!referencePath.empty()) reference.reset(new FAHandle(referencePath.c_str()));

    thread_coop pool;
    pool.setRunning(true);
    pool.start(threads > 0 ? threads : 1);
    std::vector<BAMHandle*> handles;
    std::vector<BAMHandle*> firsts;
    std::unique_ptr<ReadFileHeader> merged;
    int64_t total = 0;
    // The pool is stopped first so that no task still uses the handles being deleted, and the
    // reference is released while its FAHandle still exists.
    auto cleanup = [&] {
        pool.setRunning(false);
        pool.stop();
        merged.reset();
        // Clones share their file's header: delete them before the opened handle.
        for (size_t i = handles.size(); i-- > 0;) delete handles[i];
        handles.clear();
        if (reference) BAMHandle::releaseReference(reference.get());
    };
    try {
        for (const MultiChunkFileInfo& info : files) {
            if (info.second.size() < 2) continue;
            BamChunkImpl* first = BamChunkImpl::open(info.first);
            handles.push_back(first);
            firsts.push_back(first);
            first->seek(info.second[0], info.second[1]);
            for (size_t i = 1; i + 1 < info.second.size(); ++i)
                handles.push_back(first->clone(info.second[i], info.second[i + 1]));
        }
        // The merged header is built from the first file alone, so the files must agree on their
        // contigs.
        if (firsts.size() > 1) firsts.resize(1);
        assert(!firsts.empty() && "!vbamh0.empty()");
        if (firsts.empty()) throw InvalidArgument("merge_chunkfiles: no chunk file with a run");
        merged.reset(new ReadFileHeader(firsts, nullptr, 1));
        std::unique_ptr<HierarchicalReadStream<BamCoordLess>> stream(
            new HierarchicalReadStream<BamCoordLess>(merged.get(), handles, &pool));
        std::map<std::string, std::string> opts = options;
        // The default is 4 MiB per thread, so 4 threads get 16777216 bytes; a value from the
        // caller wins.
        if (!opts.count("async_pool_mem")) {
            char buf[32];
            snprintf(buf, sizeof(buf), "%lu", (unsigned long)(threads > 0 ? threads : 1) * 4194304UL);
            opts["async_pool_mem"] = buf;
        }
        std::unique_ptr<ReadWriter> writer(ReadWriter::create(output, reference.get(), opts, format));
        writer->open(nullptr, header, 1, 1);
        writer->setThreads(&pool);
        {
            BlockStream copy(merged.get(), stream.get(), writer.get(), {}, {}, nullptr, 16777216,
                             (unsigned)(threads > 0 ? threads : 1), &pool);
            try {
                copy.run();
            } catch (...) {
                // The stream is closed while the copy object and the pool are still alive, before
                // unwinding destroys them.
                stream->close();
                throw;
            }
            total = copy.total();
        }
        // Stream and writer are destroyed while the pool still runs and the handles still exist;
        // cleanup() takes both away.
        stream.reset();
        writer.reset();
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    if (!debug && remove)
        for (const MultiChunkFileInfo& info : files) ::unlink(info.first.c_str());
    return total;
}
