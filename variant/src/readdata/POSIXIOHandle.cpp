/*
 * Buffered file access over a POSIX descriptor that duplicated handles share. Reading uses pread
 * with the handle's own off_, so on seekable files duplicates do not move each other; pipes fall
 * back to plain read. Writing collects bytes in the buffer until flush(), which has to run before
 * the descriptor is moved or closed. Mode 'q' opens nothing and answers only size and time
 * questions from stat.
 */
#include "readdata/POSIXIOHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct POSIXIOHandle::Descriptor {
    int fd = -1;
    // The standard streams stay open: closing them would let the next open()
    // take their number and receive the process's output.
    ~Descriptor() {
        if (fd > 2) ::close(fd);
    }
    int release() {
        int r = 0;
        if (fd > 2) r = ::close(fd);
        // Clearing fd keeps the destructor from closing the same number again, which by then may
        // belong to another file.
        fd = -1;
        return r;
    }
};

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(mode && mode[0] == 'w', BUFFER_SIZE), path_(path ? path : ""), query_(false) {
    // Created before the early returns, so a handle that failed to open still has a Descriptor,
    // with fd -1.
    fd_ = std::make_shared<Descriptor>();
    if (err_) return;
    if (!path || !mode) {
        err_ = EINVAL;
        return;
    }
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'q': query_ = true; flags = O_RDONLY; break;
    default: err_ = EINVAL; return;
    }
    if (query_) {
        struct stat st;
        if (::stat(path, &st) != 0) {
            err_ = errno;
            return;
        }
        // The stat just made answers the first size() or mtime() call without another one.
        statKept_ = true;
        keptSize_ = int64_t(st.st_size);
        keptMtime_ = int64_t(st.st_mtime);
        return;
    }
    int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        err_ = errno;
        return;
    }
    fd_->fd = fd;
}

POSIXIOHandle::POSIXIOHandle(int fd, int mode)
    : BufferIOHandle(mode & 1, BUFFER_SIZE), query_(false) {
    fd_ = std::make_shared<Descriptor>();
    fd_->fd = fd;
    path_ = "fd:" + std::to_string(fd);
    if (fd < 0 && !err_) err_ = EBADF;
    // Keep positions right for a descriptor opened at an offset; pipes have none.
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos > 0) off_ = pos;
}

// Shares the descriptor but not the buffer or offset, so the new handle does not continue from the
// source's position.
POSIXIOHandle::POSIXIOHandle(std::shared_ptr<Descriptor> d, const std::string& path)
    : BufferIOHandle(false, BUFFER_SIZE), fd_(std::move(d)), path_(path), query_(false) {
    mode_ |= MODE_DUP;
}

POSIXIOHandle::~POSIXIOHandle() {
    if (isWrite() && fd_ && fd_->fd >= 0) flush();
}

int POSIXIOHandle::fd() const { return fd_ ? fd_->fd : -1; }

IOHandle* POSIXIOHandle::dup(const char*) {
    if (isWrite() || query_ || fd() < 0) {
        err_ = EBADF;
        return nullptr;
    }
    return new POSIXIOHandle(fd_, path_);
}

int POSIXIOHandle::close() {
    if (!fd_) return 0;
    int r = 0;
    if (isWrite() && fd_->fd >= 0 && flush() < 0) r = -1;
    // Only the last owner closes explicitly, because that is the way to report a close error;
    // other owners just drop their reference.
    if (fd_.use_count() == 1 && fd_->fd >= 0 && fd_->release() != 0) {
        err_ = errno;
        r = -1;
    }
    fd_.reset();
    return r;
}

// Refills the read buffer from off_ and moves off_ past the bytes read, so it marks the end of the
// buffer, not the caller's position. At end of file it returns 0 with avail_ at 0.
int POSIXIOHandle::fill() {
    if (fd() < 0) {
        err_ = EBADF;
        return -1;
    }
    ssize_t r;
    do {
        r = ::pread(fd_->fd, buf_, bufsize_, off_);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ESPIPE) {
        // Pipes and terminals have no positions: read in order.
        do {
            r = ::read(fd_->fd, buf_, bufsize_);
        } while (r < 0 && errno == EINTR);
    }
    if (r < 0) {
        err_ = errno;
        return -1;
    }
    cur_ = 0;
    avail_ = (size_t)r;
    off_ += r;
    return 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n) {
    // Large reads with nothing buffered go straight to the descriptor.
    if (avail_ > 0 || n < bufsize_ || isWrite()) return BufferIOHandle::read(buf, n);
    if (fd() < 0) {
        err_ = EBADF;
        return -1;
    }
    char* dst = (char*)buf;
    size_t got = 0;
    while (got < n) {
        bool positioned = true;
        ssize_t r = ::pread(fd_->fd, dst + got, n - got, off_);
        if (r < 0 && errno == ESPIPE) {
            positioned = false;
            r = ::read(fd_->fd, dst + got, n - got);
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            return -1;
        }
        // A pipe may return less than asked while more is coming, so there only a result of 0 ends
        // the loop.
        if (r == 0) break;
        got += r;
        // The subtraction restores what this call asked for: with n 100000 and a first r of 60000,
        // got is 60000 and 60000 < 100000 ends the loop.
        off_ += r;
        // A file read short is at its end: asking again only returns 0.
        if (positioned && size_t(r) < n - (got - size_t(r))) break;
    }
    cur_ = 0;
    return (ssize_t)got;
}

// Loops because write may accept only part of the data. It leaves off_ alone; the callers advance
// it once everything is written.
ssize_t POSIXIOHandle::writeAll(const char* p, size_t n) {
    if (fd() < 0) {
        err_ = EBADF;
        return -1;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd_->fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            return -1;
        }
        done += r;
    }
    return (ssize_t)n;
}

ssize_t POSIXIOHandle::writeThrough(const void* data, size_t n) {
    if (writeAll((const char*)data, n) < 0) return -1;
    off_ += n;
    return (ssize_t)n;
}

int POSIXIOHandle::flush() {
    if (!isWrite() || cur_ == 0) return 0;
    if (writeAll(buf_, cur_) < 0) return -1;
    // While writing, cur_ counts the pending bytes and avail_ the free room. Both change only
    // after success, so a failed flush keeps the buffer's contents.
    off_ += cur_;
    cur_ = 0;
    avail_ = bufsize_;
    return 0;
}

off_t POSIXIOHandle::seek(off_t offset, int whence) {
    // Asking for the position must not force a flush.
    if (whence == 1 && offset == 0) return tell();
    off_t target;
    if (whence == 0)
        target = offset;
    else if (whence == 1)
        target = tell() + offset;
    else if (whence == 2) {
        int64_t s = size();
        if (s < 0) return -1;
        target = s + offset;
    } else {
        err_ = EINVAL;
        return -1;
    }
    if (target < 0) {
        err_ = EINVAL;
        return -1;
    }
    if (!isWrite()) {
        seek_in_buffer(target);
        return target;
    }
    // Pending bytes belong to the old position, so they go out before lseek moves the descriptor.
    if (flush() < 0) return -1;
    off_t r = ::lseek(fd(), target, SEEK_SET);
    if (r < 0) {
        err_ = errno;
        return -1;
    }
    off_ = r;
    return r;
}

bool POSIXIOHandle::statOf(int64_t& size, int64_t& mtime, bool keep) {
    if (statKept_) {
        // A kept result is used once. After mtime(), the next size() is served from it and the one
        // after that asks the system again, so old values do not linger.
        statKept_ = false;
        size = keptSize_;
        mtime = keptMtime_;
        return true;
    }
    struct stat st;
    // A query handle has no descriptor and is looked up by path; an open one is asked through its
    // descriptor, which stays correct if the path is renamed.
    int r = query_ || fd() < 0 ? ::stat(path_.c_str(), &st) : ::fstat(fd(), &st);
    if (r != 0) {
        err_ = errno;
        return false;
    }
    size = keptSize_ = int64_t(st.st_size);
    mtime = keptMtime_ = int64_t(st.st_mtime);
    // A handle that writes changes its size between calls.
    statKept_ = keep && !isWrite();
    return true;
}

int64_t POSIXIOHandle::size() {
    int64_t size, mtime;
    return statOf(size, mtime, false) ? size : -1;
}

int64_t POSIXIOHandle::mtime() {
    int64_t size, mtime;
    return statOf(size, mtime, true) ? mtime : -1;
}

// Mixes device, inode, size and modification time into one number, so a file that is replaced or
// changed gets, barring a collision, a new value. 0 means no identity: writers, closed handles and
// anything but regular files.
uint64_t POSIXIOHandle::identity() {
    struct stat st;
    if (isWrite() || fd() < 0 || ::fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    uint64_t h = 1469598103934665603ULL;
    for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), uint64_t(st.st_mtim.tv_sec),
                       uint64_t(st.st_mtim.tv_nsec)}) {
        h ^= v;
        h *= 1099511628211ULL;
        // Multiplication carries only upwards, so the shift brings high bits back into the low
        // ones.
        h ^= h >> 29;
    }
    // A hash that happens to be 0 becomes 1, keeping 0 free for "none".
    return h ? h : 1;
}
