#ifndef READDATA_IOHANDLE_H
#define READDATA_IOHANDLE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sys/types.h>

class thread_coop;

// Source offset -> destination offset, filled by IOHandle::copy. An offset in
// the copied range translates through the greatest key not above it, keeping
// its distance to that key.
class BlockMap : public std::map<int64_t, int64_t> {
public:
    // -1 when the offset lies before every key.
    int64_t translate(int64_t offset) const;
};

// The byte stream behind every file the system reads or writes. Failures give
// a negative result (or null for handles) and keep an errno-style error state
// that error() and strerror() report. Whoever opens a handle closes and
// deletes it.
class IOHandle {
public:
    enum { MODE_WRITE = 1, MODE_DUP = 2 };

    // (data, block serial * 65536 + uncompressed length,
    //  compressed address * 65536 + the same length)
    typedef void (*BlockCallback)(void* data, uint64_t uoffset, uint64_t coffset);
    // (data, 0) -> the memory budget in bytes for asynchronous compression.
    typedef int64_t (*MemoryCallback)(void* data, int64_t request);

    IOHandle() : mode_(0), err_(0) {}
    virtual ~IOHandle() {}

    // A second handle on the same file with its own position.
    virtual IOHandle* dup(const char* path = nullptr);
    // Opens another file of the same kind as this handle.
    virtual IOHandle* create(const char* path, const char* mode);
    virtual int close();
    virtual int setbuf(size_t n);
    virtual ssize_t read(void* buf, size_t n) = 0;
    virtual ssize_t write(const void* data, size_t n);
    // whence 0: absolute; (0, 1) returns the current position. BGZF handles
    // use virtual offsets.
    virtual off_t seek(off_t offset, int whence) = 0;
    // Reads up to and including the first delimiter, storing at most max bytes
    // followed by a NUL (the buffer holds max + 1). Returns the count without
    // the NUL; 0 at end of file; negative on error.
    virtual int read_until(char* buf, int max, int delim);
    virtual int flush();
    // Appends the source's bytes in [begin, end) to this handle: 0 on success;
    // -1 when this handle is BGZF and the source is not (EINVAL); -2 on a read
    // error; -3 on a write error.
    virtual int copy(IOHandle* source, off_t begin, off_t end, BlockMap& map);
    virtual int64_t size();
    virtual int64_t mtime();
    // A number naming the open file and its version (device, inode, size,
    // modification time) for caches shared between handles; 0 when unknown.
    virtual uint64_t identity();
    // Asynchronous block compression for BGZF writers; others answer 0.
    virtual int set_async(thread_coop* pool, BlockCallback cb, void* data, MemoryCallback mem);
    // BGZF writers: blocks finished * 65536 + offset in the open block,
    // without waiting; -1 elsewhere.
    virtual int64_t tell_virtual();
    virtual int error();
    virtual const char* strerror();
    // Refill of buffered handles: 0 (refilled or at end) or -1.
    virtual int fill();

    off_t tell() { return seek(0, 1); }
    bool isWrite() const { return mode_ & MODE_WRITE; }
    void setError(int e) { err_ = e; }

    // Opens a path by its scheme: "mmap://" a memory-mapped local file;
    // "http://", "https://", "s3://", "oss://" remote objects; anything else a
    // local file. Modes: "r", "q" (size and mtime only), "w", and "<c>b".
    // Null with errno set on failure, nothing left open.
    static IOHandle* open(const char* path, const char* mode);
    // open(), then a BGZFHandle at the default level when the name ends in ".gz".
    static IOHandle* open_maybe_bgzf(const char* path, const char* mode);
    // Size in bytes, or -1 when the path cannot be opened.
    static int64_t file_size(const char* path);
    // Reads a line (delimiter included) into a malloc'ed buffer grown as
    // needed and NUL-terminated. Length, 0 at end of file, -1 on error.
    static ssize_t getline(IOHandle* h, char** buf, size_t* cap, int delim = '\n');

    // Formats (1024-byte stack buffer, heap when longer) and writes.
    ssize_t vprintf(const char* fmt, va_list ap);
    ssize_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

protected:
    int mode_;
    int err_;
};

#endif
