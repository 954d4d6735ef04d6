#ifndef READDATA_BUFFERIOHANDLE_H
#define READDATA_BUFFERIOHANDLE_H

#include "readdata/IOHandle.h"

// An IOHandle with one buffer: the base of local and remote files. Subclasses
// supply fill() (read mode: load the bytes at off_ into the buffer) and, for
// writing, flush() (send buf_[0, bufsize_ - avail_) and reset the buffer).
//
// Read mode: buf_[cur_, cur_ + avail_) is unread (buf_ is null until the
// first fill); off_ is the file offset of the end of the buffered data.
// Write mode: cur_ is the fill, avail_ the room left, off_ the file offset of
// the buffer start.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t bufsize);
    ~BufferIOHandle() override;

    ssize_t read(void* buf, size_t n) override;
    int read_until(char* buf, int max, int delim) override;
    ssize_t write(const void* data, size_t n) override;
    int setbuf(size_t n) override;

    // The logical position.
    off_t tell() const { return off_ - (off_t)avail_ + (isWrite() ? (off_t)bufsize_ : 0); }
    // Moves inside the buffered window when the target lies in it; otherwise
    // drops the buffer so that the next read fills from the target.
    void seek_in_buffer(off_t target);

protected:
    // Writes that bypass the buffer once it is empty; the default copies
    // through the buffer.
    virtual ssize_t writeThrough(const void* data, size_t n);
    // fill() into the buffer, made first when it is not there yet.
    int refill();

    char* buf_;
    size_t cur_;
    size_t bufsize_;
    size_t avail_;
    off_t off_;
};

#endif
