/*
 * Supplies the default behaviour of a byte stream and the factory that picks a concrete stream by
 * the path's scheme. Line reading, formatted output and range copying are built on the virtual
 * read, write, seek and read_until, so a derived handle that overrides those changes these too. An
 * open handle keeps its failure in err_, while the openers, which return null on failure, leave
 * the cause in errno.
 */
#include "readdata/IOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/BGZFHandle.h"
#include "readdata/MmapIOHandle.h"
#include "readdata/POSIXIOHandle.h"
#include "readdata/s3file/OSSFile.h"
#include "readdata/s3file/S3File.h"

// Steps back from the first key above the offset to the greatest key not above it. With keys 100
// -> 0 and 200 -> 50, offset 230 gives 50 + 30 = 80 and offset 99 gives -1. There is no upper
// bound: an offset past the copied range still translates.
int64_t BlockMap::translate(int64_t offset) const {
    auto it = upper_bound(offset);
    if (it == begin()) return -1;
    --it;
    return it->second + (offset - it->first);
}

IOHandle* IOHandle::dup(const char*) {
    err_ = ENOTSUP;
    return nullptr;
}

IOHandle* IOHandle::create(const char* path, const char* mode) { return IOHandle::open(path, mode); }

int IOHandle::close() { return flush(); }

int IOHandle::setbuf(size_t) { return 0; }

ssize_t IOHandle::write(const void*, size_t) {
    err_ = EBADF;
    return -1;
}

// Byte by byte: handles without a buffer of their own are rare and small.
int IOHandle::read_until(char* buf, int max, int delim) {
    if (max < 0) {
        err_ = EINVAL;
        return -1;
    }
    int n = 0;
    while (n < max) {
        char c;
        ssize_t r = read(&c, 1);
        if (r < 0) {
            // The bytes read before the failure stay in the buffer as a terminated string.
            buf[n] = 0;
            return -1;
        }
        if (r == 0) break;
        buf[n++] = c;
        // Both sides are narrowed to unsigned char, so a delimiter of 128 or more matches even
        // where char is signed.
        if ((unsigned char)c == (unsigned char)delim) break;
    }
    buf[n] = 0;
    return n;
}

int IOHandle::flush() { return 0; }

int IOHandle::copy(IOHandle* source, off_t begin, off_t end, BlockMap& map) {
    map.clear();
    if (!source) {
        err_ = EINVAL;
        return -2;
    }
    if (end <= begin) return 0;
    if (source->seek(begin, 0) < 0) return -2;
    char piece[1024];
    off_t left = end - begin;
    while (left > 0) {
        size_t want = left < (off_t)sizeof(piece) ? (size_t)left : sizeof(piece);
        ssize_t r = source->read(piece, want);
        if (r <= 0) {
            // A source shorter than the range is a read failure, not a short copy.
            if (r == 0) source->setError(EIO);
            return -2;
        }
        // A partial write counts as a failure; what was appended before it is not taken back.
        if (write(piece, r) != r) return -3;
        left -= r;
    }
    return 0;
}

int64_t IOHandle::size() { return -1; }
int64_t IOHandle::mtime() { return -1; }

uint64_t IOHandle::identity() { return 0; }

int IOHandle::set_async(thread_coop*, BlockCallback, void*, MemoryCallback) { return 0; }

int64_t IOHandle::tell_virtual() { return -1; }

int IOHandle::error() { return err_; }

const char* IOHandle::strerror() { return err_ ? ::strerror(err_) : "Success"; }

int IOHandle::fill() { return 0; }

static bool has_prefix(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

IOHandle* IOHandle::open(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    IOHandle* h = nullptr;
    // Missing object-store credentials raise from the constructors.
    if (has_prefix(path, "s3://"))
        h = new S3File(path, mode);
    else if (has_prefix(path, "oss://"))
        h = new OSSFile(path, mode);
    else if (has_prefix(path, "http://") || has_prefix(path, "https://"))
        h = new HTTPFile(path, mode);
    else if (has_prefix(path, "mmap://"))
        h = new MmapIOHandle(path + 7, mode);
    else
        h = new POSIXIOHandle(path, mode);
    // The code is fetched before the delete, as the handle is gone afterwards, and errno is set
    // last because closing may change it.
    int e = h->error();
    if (e) {
        delete h;
        errno = e;
        return nullptr;
    }
    return h;
}

static bool ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

IOHandle* IOHandle::open_maybe_bgzf(const char* path, const char* mode) {
    IOHandle* h = open(path, mode);
    if (!h || !ends_with(path, ".gz")) return h;
    BGZFHandle* b = new BGZFHandle(h, -1);
    if (b->error()) {
        int e = b->error();
        delete b;
        errno = e;
        return nullptr;
    }
    return b;
}

int64_t IOHandle::file_size(const char* path) {
    IOHandle* h = open(path, "q");
    if (!h) return -1;
    int64_t n = h->size();
    h->close();
    delete h;
    return n < 0 ? -1 : n;
}

ssize_t IOHandle::getline(IOHandle* h, char** buf, size_t* cap, int delim) {
    if (!h || !buf || !cap) return -1;
    // A buffer needs room for one byte and the NUL, so a capacity below 2 is replaced. A null *buf
    // makes realloc a plain allocation.
    if (!*buf || *cap < 2) {
        size_t c = *cap < 256 ? 256 : *cap;
        char* p = (char*)realloc(*buf, c);
        if (!p) return -1;
        *buf = p;
        *cap = c;
    }
    size_t len = 0;
    for (;;) {
        // One byte is held back for the NUL that read_until stores: an empty 256-byte buffer asks
        // for 255. The limit on want keeps it within an int.
        size_t room = *cap - len - 1;
        int want = room > 0x3fffffff ? 0x3fffffff : (int)room;
        int r = h->read_until(*buf + len, want, delim);
        if (r < 0) return -1;
        len += r;
        if (r == 0 || (unsigned char)(*buf)[len - 1] == (unsigned char)delim) break;
        if (r < want) break;  // end of file inside the line
        // The piece was filled without meeting the delimiter. The next call continues at len, over
        // the NUL: after 255 bytes in 256, a capacity of 512 leaves room for 256 more.
        size_t c = *cap * 2;
        // *buf is replaced once realloc has succeeded, so after a failure the caller still holds a
        // valid block to free.
        char* p = (char*)realloc(*buf, c);
        if (!p) return -1;
        *buf = p;
        *cap = c;
    }
    (*buf)[len] = 0;
    return (ssize_t)len;
}

ssize_t IOHandle::vprintf(const char* fmt, va_list ap) {
    char stack[1024];
    // The first vsnprintf uses up ap, so the second pass for long text needs a copy taken
    // beforehand.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(stack, sizeof(stack), fmt, ap);
    if (n < 0) {
        va_end(ap2);
        err_ = EINVAL;
        return -1;
    }
    ssize_t r;
    // n leaves out the NUL: 1023 characters still fit the stack buffer, 1024 go to the heap.
    if ((size_t)n < sizeof(stack)) {
        r = write(stack, n);
    } else {
        std::vector<char> heap((size_t)n + 1);
        vsnprintf(heap.data(), heap.size(), fmt, ap2);
        r = write(heap.data(), n);
    }
    va_end(ap2);
    return r;
}

ssize_t IOHandle::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}
