/*
 * Serves reads and writes from one memory buffer and leaves the actual transfers to the subclass's
 * fill(), flush() and writeThrough(). Both directions share cur_ and avail_, which count unread
 * bytes when reading and free room when writing, so the two modes cannot be mixed on one handle.
 */
#include "readdata/BufferIOHandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

BufferIOHandle::BufferIOHandle(bool write, size_t bufsize)
    : buf_(nullptr), cur_(0), bufsize_(bufsize ? bufsize : 1), avail_(0), off_(0) {
    mode_ = write ? MODE_WRITE : 0;
    err_ = 0;
    // A reader's buffer comes with its first fill: readers that take whole
    // blocks straight from the file (BGZF) never need one.
    if (!write) return;
    buf_ = (char*)malloc(bufsize_);
    if (!buf_) err_ = ENOMEM;
    avail_ = bufsize_;
}

int BufferIOHandle::refill() {
    if (!buf_ && !(buf_ = (char*)malloc(bufsize_))) {
        err_ = ENOMEM;
        return -1;
    }
    return fill();
}

BufferIOHandle::~BufferIOHandle() { free(buf_); }

// Loops over refills until n bytes are copied, so a short count means end of file. An error
// returns -1 even if some bytes were already copied.
ssize_t BufferIOHandle::read(void* out, size_t n) {
    if (isWrite()) {
        err_ = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    char* dst = (char*)out;
    size_t got = 0;
    while (got < n) {
        if (avail_ == 0) {
            if (refill() < 0) return -1;
            if (avail_ == 0) break;
        }
        size_t k = n - got < avail_ ? n - got : avail_;
        memcpy(dst + got, buf_ + cur_, k);
        cur_ += k;
        avail_ -= k;
        got += k;
    }
    return (ssize_t)got;
}

// The delimiter is kept and a terminator added, so out needs room for max + 1 bytes. From "ab\ncd"
// with a newline as delimiter, max 10 gives "ab\n" and 3, max 2 gives "ab" and 2. End of file
// gives 0.
int BufferIOHandle::read_until(char* out, int max, int delim) {
    if (isWrite()) {
        err_ = EBADF;
        return -1;
    }
    if (max < 0) {
        err_ = EINVAL;
        return -1;
    }
    int got = 0;
    while (got < max) {
        if (avail_ == 0) {
            if (refill() < 0) {
                out[got] = 0;
                return -1;
            }
            if (avail_ == 0) break;
        }
        size_t k = (size_t)(max - got) < avail_ ? (size_t)(max - got) : avail_;
        const char* src = buf_ + cur_;
        const char* hit = (const char*)memchr(src, delim, k);
        if (hit) k = hit - src + 1;
        memcpy(out + got, src, k);
        cur_ += k;
        avail_ -= k;
        got += (int)k;
        if (hit) break;
    }
    out[got] = 0;
    return got;
}

ssize_t BufferIOHandle::writeThrough(const void* data, size_t n) {
    const char* src = (const char*)data;
    size_t done = 0;
    while (done < n) {
        size_t k = n - done < avail_ ? n - done : avail_;
        memcpy(buf_ + cur_, src + done, k);
        cur_ += k;
        avail_ -= k;
        done += k;
        if (avail_ == 0 && flush() < 0) return -1;
    }
    return (ssize_t)n;
}

ssize_t BufferIOHandle::write(const void* data, size_t n) {
    if (!isWrite()) {
        err_ = EBADF;
        return -1;
    }
    // Strictly less, so a write that exactly fills the buffer goes on to the flush below and the
    // buffer is not left full.
    if (n < avail_) {
        memcpy(buf_ + cur_, data, n);
        cur_ += n;
        avail_ -= n;
        return (ssize_t)n;
    }
    if (cur_ > 0 || n < bufsize_) {
        size_t k = avail_;
        memcpy(buf_ + cur_, data, k);
        cur_ += k;
        avail_ = 0;
        if (flush() < 0) return -1;
        if (k == n) return (ssize_t)n;
        // With 8 bytes of buffer, 5 of them used, a write of 20 first tops up 3 and flushes; the
        // other 17 go to the subclass's writeThrough. A rest below 8 uses the base version
        // instead, which keeps it in the buffer.
        ssize_t r = n - k < bufsize_ ? BufferIOHandle::writeThrough((const char*)data + k, n - k)
                                     : writeThrough((const char*)data + k, n - k);
        return r < 0 ? -1 : (ssize_t)n;
    }
    return writeThrough(data, n);
}

int BufferIOHandle::setbuf(size_t n) {
    if (isWrite() && cur_ > 0 && flush() < 0) return -1;
    if (n) {
        // The new buffer is obtained before the old one is freed, so a failed allocation leaves
        // the handle with its old buffer.
        char* p = (char*)malloc(n);
        if (!p) {
            err_ = ENOMEM;
            return -1;
        }
        free(buf_);
        buf_ = p;
        bufsize_ = n;
    }
    cur_ = 0;
    avail_ = isWrite() ? bufsize_ : 0;
    return 0;
}

// With off_ 1000, cur_ 100 and avail_ 300 the window starts at 600, so target 650 gives cur_ 50
// and avail_ 350. Target 1000 is still inside and leaves nothing unread.
void BufferIOHandle::seek_in_buffer(off_t target) {
    off_t start = off_ - (off_t)(cur_ + avail_);
    if (target >= start && target <= off_) {
        cur_ = (size_t)(target - start);
        avail_ = (size_t)(off_ - target);
    } else {
        cur_ = 0;
        avail_ = 0;
        off_ = target;
    }
}
