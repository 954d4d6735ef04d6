/*
 * Maps a whole file read-only and lets the inherited memory reads work on the mapping. The mapping
 * is held by a shared pointer, so it lasts until the last handle using it is closed or destroyed.
 * The descriptor is needed only during construction, since a mapping outlives it.
 */
#include "readdata/MmapIOHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct MmapIOHandle::Mapping {
    void* addr = nullptr;
    size_t length = 0;
    ~Mapping() {
        if (addr) munmap(addr, length);
    }
};

MmapIOHandle::MmapIOHandle(const char* path, const char* mode) : path_(path ? path : ""), mtime_(-1) {
    if (!path || !mode || (mode[0] != 'r' && mode[0] != 'q')) {
        // A mapping is read-only here.
        err_ = EINVAL;
        return;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err_ = errno;
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err_ = errno;
        ::close(fd);
        return;
    }
    mtime_ = (int64_t)st.st_mtime;
    map_ = std::make_shared<Mapping>();
    // mmap rejects a length of 0, so an empty file keeps a Mapping with a null address; map_ is
    // still set and dup() works.
    if (st.st_size > 0) {
        void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            err_ = errno;
            ::close(fd);
            return;
        }
        madvise(p, (size_t)st.st_size, MADV_SEQUENTIAL);
        map_->addr = p;
        map_->length = (size_t)st.st_size;
    }
    ::close(fd);
    data_ = (const char*)map_->addr;
    len_ = map_->length;
}

IOHandle* MmapIOHandle::dup(const char*) {
    if (!map_) {
        err_ = EBADF;
        return nullptr;
    }
    // The member copy shares map_ and takes over data_ and len_; only the position starts again.
    MmapIOHandle* h = new MmapIOHandle(*this);
    h->pos_ = 0;
    h->mode_ |= MODE_DUP;
    return h;
}

int MmapIOHandle::close() {
    map_.reset();
    data_ = nullptr;
    len_ = pos_ = 0;
    return 0;
}
