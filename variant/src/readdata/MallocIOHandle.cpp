/*
 * Keeps bytes in a heap buffer that grows on demand, with one position shared by reads and writes.
 * Writes, resizes and seeks past the end get room from reserve() before they touch data_. Between
 * calls pos_ <= len_ <= cap_ holds, which lets read() compute len_ - pos_ without wrapping.
 */
#include "readdata/MallocIOHandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "readdata/MemoryIOHandle.h"

MallocIOHandle::MallocIOHandle(size_t reserve_bytes) : data_(nullptr), len_(0), cap_(0), pos_(0) {
    mode_ = MODE_WRITE;
    if (reserve_bytes) reserve(reserve_bytes);
}

MallocIOHandle::~MallocIOHandle() { free(data_); }

bool MallocIOHandle::reserve(size_t n) {
    if (n <= cap_) return true;
    // Capacity doubles from 256, so asking an empty handle for 600 bytes allocates 1024.
    size_t c = cap_ ? cap_ : 256;
    while (c < n) c *= 2;
    // The result goes to p first: when realloc fails, the old block is still valid and data_ must
    // keep owning it.
    char* p = (char*)realloc(data_, c);
    if (!p) {
        err_ = ENOMEM;
        return false;
    }
    data_ = p;
    cap_ = c;
    return true;
}

ssize_t MallocIOHandle::read(void* buf, size_t n) {
    size_t k = len_ - pos_ < n ? len_ - pos_ : n;
    if (k) memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return (ssize_t)k;
}

ssize_t MallocIOHandle::write(const void* data, size_t n) {
    if (!reserve(pos_ + n)) return -1;
    if (n) memcpy(data_ + pos_, data, n);
    pos_ += n;
    if (pos_ > len_) len_ = pos_;
    return (ssize_t)n;
}

off_t MallocIOHandle::seek(off_t offset, int whence) {
    off_t base = whence == 0 ? 0 : whence == 1 ? (off_t)pos_ : whence == 2 ? (off_t)len_ : -1;
    if (base < 0 || base + offset < 0) {
        err_ = EINVAL;
        return -1;
    }
    size_t target = (size_t)(base + offset);
    // Seeking past the end and writing leaves zeros in between, like a file.
    if (target > len_) {
        // The length grows at the seek itself, even if no write follows.
        if (resize(target) < 0) return -1;
    }
    pos_ = target;
    return (off_t)pos_;
}

int MallocIOHandle::read_until(char* buf, int max, int delim) {
    int k = MemoryIOHandle::copyUntil(data_, len_, pos_, buf, max, delim);
    if (k < 0) err_ = EINVAL;
    return k;
}

int MallocIOHandle::resize(size_t n) {
    if (!reserve(n)) return -1;
    if (n > len_) memset(data_ + len_, 0, n - len_);
    len_ = n;
    if (pos_ > len_) pos_ = len_;
    return 0;
}

char* MallocIOHandle::release() {
    char* p = data_;
    data_ = nullptr;
    // With cap_ at 0, a later write allocates a new buffer.
    len_ = cap_ = pos_ = 0;
    return p;
}
