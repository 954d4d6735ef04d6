#ifndef READDATA_MEMORYIOHANDLE_H
#define READDATA_MEMORYIOHANDLE_H

#include "readdata/IOHandle.h"

// Reads a block of memory that the caller owns and keeps alive.
class MemoryIOHandle : public IOHandle {
public:
    MemoryIOHandle(const void* data, size_t length);

    IOHandle* dup(const char* path = nullptr) override;
    ssize_t read(void* buf, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int read_until(char* buf, int max, int delim) override;
    int64_t size() override { return (int64_t)len_; }

    const char* data() const { return data_; }
    size_t length() const { return len_; }

    // read_until over a buffer: copies data[pos, len) up to and including
    // delim, at most max bytes, NUL-terminated, and advances pos. Returns the
    // count, -1 when max is negative.
    static int copyUntil(const char* data, size_t len, size_t& pos, char* buf, int max, int delim);

protected:
    MemoryIOHandle() : data_(nullptr), len_(0), pos_(0) {}
    const char* data_;
    size_t len_;
    size_t pos_;
};

#endif
