/*
 * Serves reads from a fixed range of memory without copying or freeing it. Reads and seeks keep
 * pos_ within 0 and len_, so the remaining length never wraps. The delimiter search is a static
 * function over plain buffers, so other handles can use it with their own position.
 */
#include "readdata/MemoryIOHandle.h"

#include <cerrno>
#include <cstring>

MemoryIOHandle::MemoryIOHandle(const void* data, size_t length)
    : data_((const char*)data), len_(data ? length : 0), pos_(0) {}

IOHandle* MemoryIOHandle::dup(const char*) {
    MemoryIOHandle* h = new MemoryIOHandle(data_, len_);
    h->mode_ |= MODE_DUP;
    return h;
}

ssize_t MemoryIOHandle::read(void* buf, size_t n) {
    size_t k = len_ - pos_ < n ? len_ - pos_ : n;
    if (k) memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return (ssize_t)k;
}

off_t MemoryIOHandle::seek(off_t offset, int whence) {
    off_t base = whence == 0 ? 0 : whence == 1 ? (off_t)pos_ : whence == 2 ? (off_t)len_ : -1;
    if (base < 0 || base + offset < 0 || base + offset > (off_t)len_) {
        err_ = EINVAL;
        return -1;
    }
    pos_ = (size_t)(base + offset);
    return (off_t)pos_;
}

int MemoryIOHandle::copyUntil(const char* data, size_t len, size_t& pos, char* buf, int max, int delim) {
    if (max < 0) return -1;
    // buf needs room for max + 1 bytes because of the closing NUL. With "ab\ncd", pos 0, max 10
    // and delim '\n', k drops from 5 to 3 and pos ends at 3.
    size_t k = len - pos < (size_t)max ? len - pos : (size_t)max;
    const char* hit = k ? (const char*)memchr(data + pos, delim, k) : nullptr;
    if (hit) k = hit - (data + pos) + 1;
    if (k) memcpy(buf, data + pos, k);
    buf[k] = 0;
    pos += k;
    return (int)k;
}

int MemoryIOHandle::read_until(char* buf, int max, int delim) {
    int k = copyUntil(data_, len_, pos_, buf, max, delim);
    if (k < 0) err_ = EINVAL;
    return k;
}
