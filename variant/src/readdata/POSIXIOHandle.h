#ifndef READDATA_POSIXIOHANDLE_H
#define READDATA_POSIXIOHANDLE_H

#include <memory>
#include <string>

#include "readdata/BufferIOHandle.h"

// A local file or descriptor behind a 16 KiB buffer. Reads are positional, so
// handles made by dup() share the descriptor and keep their own positions;
// the descriptor is closed when the last of them goes.
class POSIXIOHandle : public BufferIOHandle {
public:
    enum { BUFFER_SIZE = 16384 };

    // Modes: "r", "w", "q" (size and mtime only), and "<c>b" like "<c>".
    POSIXIOHandle(const char* path, const char* mode);
    // Wraps an open descriptor; mode bit 0 = write. (1, 1) is standard output.
    POSIXIOHandle(int fd, int mode);
    ~POSIXIOHandle() override;

    IOHandle* dup(const char* path = nullptr) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int flush() override;
    int64_t size() override;
    int64_t mtime() override;
    uint64_t identity() override;
    int fill() override;

    int fd() const;
    const std::string& path() const { return path_; }

protected:
    ssize_t writeThrough(const void* data, size_t n) override;

private:
    struct Descriptor;
    POSIXIOHandle(std::shared_ptr<Descriptor> d, const std::string& path);
    ssize_t writeAll(const char* p, size_t n);

    // The stat of mtime() (or of a query handle's opening) also answers the
    // next call: the index checks ask for the mtime, then the size.
    bool statOf(int64_t& size, int64_t& mtime, bool keep);

    std::shared_ptr<Descriptor> fd_;
    std::string path_;
    bool query_;
    bool statKept_ = false;
    int64_t keptSize_ = 0, keptMtime_ = 0;
};

#endif
