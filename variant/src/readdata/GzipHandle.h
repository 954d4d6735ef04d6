#ifndef READDATA_GZIPHANDLE_H
#define READDATA_GZIPHANDLE_H

#include <vector>

#include "readdata/IOHandle.h"

struct z_stream_s;

// A streaming gzip file over another handle, which it owns. Reading inflates
// every member of a multi-member file in turn; writing deflates one member.
class GzipHandle : public IOHandle {
public:
    GzipHandle(IOHandle* inner, int level = -1);
    ~GzipHandle() override;

    IOHandle* create(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* data, size_t n) override;
    // Only the position query (0, 1) and, when reading, a rewind to 0.
    off_t seek(off_t offset, int whence) override;
    int read_until(char* buf, int max, int delim) override;
    int flush() override;
    int64_t size() override;
    int64_t mtime() override;
    int error() override;
    const char* strerror() override;

    // The first decimal number of the mode, 0 when it holds 'u', else -1.
    static int level_from_mode(const char* mode);

private:
    enum { CHUNK = 65536 };
    enum Fault { NONE, TRUNCATED, DATA, INNER, MISUSE };
    int inflateMore();  // 1 produced, 0 end, -1 error
    int deflateOut(int flushMode);
    void fail(Fault f);

    IOHandle* inner_;
    int level_;
    z_stream_s* zs_;
    std::vector<unsigned char> in_, out_;
    size_t outPos_, outLen_;
    bool memberDone_, eof_, closed_;
    Fault fault_;
    int64_t upos_;
};

#endif
