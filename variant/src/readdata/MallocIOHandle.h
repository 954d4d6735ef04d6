#ifndef READDATA_MALLOCIOHANDLE_H
#define READDATA_MALLOCIOHANDLE_H

#include "readdata/IOHandle.h"

// A growable buffer in memory: writes extend it, reads and seeks work on what
// was written. The buffer is the handle's own until release().
class MallocIOHandle : public IOHandle {
public:
    explicit MallocIOHandle(size_t reserve = 0);
    ~MallocIOHandle() override;

    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* data, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int read_until(char* buf, int max, int delim) override;
    int64_t size() override { return (int64_t)len_; }

    // Sets the length (new bytes are zero); the position is kept inside it.
    int resize(size_t n);
    char* data() { return data_; }
    size_t length() const { return len_; }
    // Hands the buffer to the caller (free() it) and leaves the handle empty.
    char* release();

private:
    bool reserve(size_t n);
    char* data_;
    size_t len_;
    size_t cap_;
    size_t pos_;
};

#endif
