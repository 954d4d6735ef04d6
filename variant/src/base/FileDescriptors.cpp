/*
 * Helpers for raw file descriptors: one makes the descriptor table grow by duplicating a
 * descriptor to a high number, the others move bytes between open files. The copy loop starts with
 * the kernel's own copy and falls back to read plus write_all.
 */
#include "base/FileDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

size_t reserve_file_descriptors(size_t count) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == 0) return 0;
    // The lowest descriptors are taken already: ask for count above them.
    int probe = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return 0;
    // With probe 5 and count 100, want is 105 and a free slot there gives 106; under a soft limit
    // of 64 it drops to 63, the highest number allowed.
    rlim_t want = rlim_t(probe) + rlim_t(count);
    if (lim.rlim_cur != RLIM_INFINITY && want >= lim.rlim_cur) want = lim.rlim_cur - 1;
    size_t reached = 0;
    if (want > rlim_t(probe)) {
        const int high = fcntl(probe, F_DUPFD_CLOEXEC, int(want));
        if (high >= 0) {
            reached = size_t(high) + 1;
            close(high);
        }
    } else {
        reached = size_t(probe) + 1;
    }
    // Closing the probe could overwrite the errno left by a failed fcntl.
    const int saved = errno;
    close(probe);
    errno = saved;
    return reached;
}

bool write_all(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

int copy_file_contents(int in, int out) {
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
            n = copy_file_range(in, nullptr, out, nullptr, (size_t)1 << 30, 0);
            // The null offsets make the kernel advance both files' own positions, so the buffered
            // loop resumes where the kernel copy stopped.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                buffer.resize((size_t)1 << 20);
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && !write_all(out, buffer.data(), (size_t)n)) n = -1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno ? errno : EIO;
        if (n == 0) return 0;
    }
}
