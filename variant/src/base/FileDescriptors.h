#ifndef BASE_FILEDESCRIPTORS_H
#define BASE_FILEDESCRIPTORS_H

#include <cstddef>

// Grows the process's descriptor table at once to hold `count` more open
// files (within the soft limit). The kernel doubles the table as files are
// opened, and in a process with threads every doubling waits for an RCU
// grace period while all threads that open files stall on it; done while
// the process has one thread, growing costs nothing. Returns the table's
// size reached, 0 when nothing could be done.
size_t reserve_file_descriptors(size_t count);

// Writes all bytes; false with errno set on failure.
bool write_all(int fd, const void* data, size_t length);

// Appends what is left of the file open as `in` to `out`: in the kernel
// where it can, through a buffer across file systems. Returns 0 or the
// failure's errno.
int copy_file_contents(int in, int out);

#endif
