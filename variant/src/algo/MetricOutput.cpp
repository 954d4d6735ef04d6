/*
 * Takes a metric file from opening to completion and keeps the register of partial outputs in step
 * with it. The normal order is openMetricOutput, startMetricOutput, finishMetricOutput;
 * discardMetricOutput takes the place of the last two when the stage fails before starting. The
 * descriptor passes to the stream at the start, and -1 or null marks a handle that was handed over
 * or closed.
 */
#include "algo/MetricOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"

ERROR_FORMATS("cannot open file %s, %s", "%s: Failed to close file %s: %s\n");

std::string metricCommandLine(const AlgoContext& context, int argc, char** argv) {
    std::string line = context.commandLine + " --algo";
    for (int i = 0; i < argc; i++) {
        line += ' ';
        line += argv[i][0] ? argv[i] : "''";
    }
    return "#QuandrelCommandLine: " + redact_command_line(line);
}

int openMetricOutput(const std::string& path, bool& created) {
    // Asked before the open, since O_CREAT succeeds alike for an old file and a new one.
    const bool existed = access(path.c_str(), F_OK) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // A file made here and never finished goes when the run fails.
    created = !existed;
    if (created) registerPartialOutput(path);
    return fd;
}

int emptyOutputFile(int& fd, const std::string& path) {
    struct stat st, named;
    // Devices, pipes and files of length zero need no emptying and count as success.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    // Hard links and symbolic links keep the file itself.
    const bool replace = st.st_nlink == 1 && lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (replace && unlink(path.c_str()) == 0) {
        // O_EXCL makes this fail rather than open a file that appeared at path after the unlink.
        const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        if (fresh < 0) return errno;
        (void)fchmod(fresh, st.st_mode & 07777);
        const int old = fd;
        fd = fresh;
        try {
            // The name is already gone, so closing this descriptor can be what frees the old
            // blocks. If no thread can be started, the close happens here instead.
            std::thread([old] { ::close(old); }).detach();
        } catch (const std::system_error&) {
            ::close(old);
        }
        return 0;
    }
    return ftruncate(fd, 0) != 0 ? errno : 0;
}

FILE* startMetricOutput(int& fd, const std::string& path) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        if (const int err = emptyOutputFile(fd, path))
            throw RuntimeError(format_error("cannot open file %s, %s", path.c_str(), strerror(err)));
    FILE* file = fdopen(fd, "w");
    if (!file) throw RuntimeError(format_error("cannot open file %s, %s", path.c_str(), strerror(errno)));
    fd = -1;
    // Until close has written every table, a failed run removes the file.
    if (regular) {
        releasePartialOutput(path);
        registerPartialOutput(path);
    }
    return file;
}

void finishMetricOutput(FILE*& file, const std::string& path, const std::string& stage) {
    // A failed write (a full disk) shows in the stream's state or at the
    // final flush, not only at close.
    errno = 0;
    // EIO stands in when the stream reports an error but errno is still 0, so a failure cannot
    // pass as success. This error takes precedence over one from fclose, which runs in either
    // case.
    int err = fflush(file) != 0 || ferror(file) ? (errno ? errno : EIO) : 0;
    if (fclose(file) != 0 && !err) err = errno;
    file = nullptr;
    if (err)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", stage.c_str(), path.c_str(), strerror(err)));
    releasePartialOutput(path);
}

void discardMetricOutput(int& fd, bool created, const std::string& path) {
    // A negative fd means the stream has taken the file over or nothing was opened, so the path is
    // left alone.
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    if (created) {
        unlink(path.c_str());
        releasePartialOutput(path);
    }
}
