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

int MemoryIOHandle::read_until(char* buf, int max, int delim) {
    if (max < 0) {
        err_ = EINVAL;
        return -1;
    }
    size_t k = len_ - pos_ < (size_t)max ? len_ - pos_ : (size_t)max;
    const char* hit = (const char*)memchr(data_ + pos_, delim, k);
    if (hit) k = hit - (data_ + pos_) + 1;
    if (k) memcpy(buf, data_ + pos_, k);
    buf[k] = 0;
    pos_ += k;
    return (int)k;
}
