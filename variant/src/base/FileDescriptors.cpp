#include "base/FileDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

size_t reserve_file_descriptors(size_t count) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == 0) return 0;
    // The lowest descriptors are taken already: ask for count above them.
    int probe = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return 0;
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
    const int saved = errno;
    close(probe);
    errno = saved;
    return reached;
}
