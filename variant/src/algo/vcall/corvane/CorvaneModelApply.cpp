/*
 * Follows a growing output file and feeds its bytes to an applier that re-scores them during the
 * run. start() launches the model thread, which launches the relay thread and then runs the
 * applier on the other end of a socket pair. The same socket carries the stop byte back to the
 * relay, so one poll covers both a stop request and a vanished reader. Failures from both threads
 * meet in failure_, guarded by lock_, and stop() raises the one kept.
 */
#include "algo/vcall/corvane/CorvaneModelApply.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

ERROR_FORMATS("%s: Failed to create socket pair: %s", "%s: Failed to poll socket: %s",
              "%s: the model applier stopped reading its input");

namespace {

const size_t kBlock = 65536;
const int kWaitMs = 10;

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

Corvane::ModelApply::ModelApply(const std::string& outputPath, const std::string& applyPath,
                                const std::string& modelPath, const std::string& stageName, Applier applier)
    : outputPath_(outputPath),
      applyPath_(applyPath),
      modelPath_(modelPath),
      stageName_(stageName),
      applier_(std::move(applier)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw RuntimeError(format_error("%s: Failed to create socket pair: %s", stageName_.c_str(), strerror(errno)));
    relayEnd_ = fds[0];
    modelEnd_ = fds[1];
}

Corvane::ModelApply::~ModelApply() {
    if (model_.joinable()) {
        // A run that ends without stop(): end the threads before the
        // descriptors go.
        try {
            // stop() rethrows a thread's failure, and an exception must not leave a destructor.
            stop();
        } catch (...) {
        }
    }
    if (relayEnd_ >= 0) ::close(relayEnd_);
    if (modelEnd_ >= 0) ::close(modelEnd_);
}

// Returns a reference to one shared object, created on first use, so that a provider can assign
// its applier into it.
Corvane::ModelApply::Applier& Corvane::ModelApply::defaultApplier() {
    static Applier applier;
    return applier;
}

// The relay copies the file's bytes unchanged, so a compressed output means a compressed stream:
// descriptor 7 with out.vcf.gz gives "&7.gz".
std::string Corvane::ModelApply::inputName(int fd, const std::string& outputPath) {
    char buf[32];
    snprintf(buf, sizeof buf, "&%d", fd);
    std::string name = buf;
    if (endsWith(outputPath, ".gz")) name += ".gz";
    return name;
}

// The lock also covers relayEnd_, since relay() closes it and sets it to -1; without it a
// descriptor already closed could be shut down here.
void Corvane::ModelApply::fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> g(lock_);
    if (!failure_) failure_ = e;
    // Neither side may wait on the other any more.
    if (relayEnd_ >= 0) shutdown(relayEnd_, SHUT_RDWR);
}

void Corvane::ModelApply::start(thread_coop* pool) { model_ = std::thread([this, pool] { run(pool); }); }

void Corvane::ModelApply::run(thread_coop* pool) {
    std::thread relayThread([this] {
        try {
            relay();
        } catch (...) {
            fail(std::current_exception());
        }
    });
    try {
        // The applier owns a descriptor of its own: it closes it when done,
        // and this object closes the model end once.
        const int fd = fcntl(modelEnd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            throw RuntimeError(format_error("%s: Failed to create socket pair: %s", stageName_.c_str(), strerror(errno)));
        // Sixteen slots per pool thread: 8 threads give 128, and a null pool counts as one thread
        // and gives 16.
        const int threads = pool ? pool->threadCount() : 1;
        applier_(inputName(fd, outputPath_), applyPath_, modelPath_, stageName_, pool, 16 * (threads > 0 ? threads : 1));
        // An applier that ended before its input did: the relay's next
        // write fails instead of waiting for a reader.
        shutdown(modelEnd_, SHUT_RD);
    } catch (...) {
        fail(std::current_exception());
    }
    relayThread.join();
}

// Reads until the file has no more bytes, then waits up to kWaitMs for the stop byte before trying
// again. An empty read therefore does not end the loop by itself, because the stage may still be
// writing.
void Corvane::ModelApply::relay() {
    const char* stage = stageName_.c_str();
    auto error = [&](int err) {
        return RuntimeError(format_error("%s: Failed to poll socket: %s", stage, strerror(err)));
    };
    const int file = ::open(outputPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) throw error(errno);
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } closer{file};
    std::vector<char> buf(kBlock);
    bool stopSeen = false;
    for (;;) {
        const ssize_t n = ::read(file, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw error(errno);
        }
        if (n > 0) {
            // send() may take part of the block, so the rest is sent from where it left off. It
            // blocks while the socket is full, which holds the relay to the applier's pace.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = send(relayEnd_, buf.data() + done, size_t(n - done), MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw error(errno);
                }
                done += w;
            }
            continue;
        }
        // Tested only after an empty read. The stop byte may arrive just after the file grew, so
        // the loop reads once more to the end before leaving.
        if (stopSeen) break;
        pollfd p{relayEnd_, POLLIN, 0};
        const int r = poll(&p, 1, kWaitMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw error(errno);
        }
        if (r == 0) continue;
        char byte;
        const ssize_t got = recv(relayEnd_, &byte, 1, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw error(errno);
        }
        // No byte: the model side is gone (a failed applier shut it).
        if (got == 0) throw RuntimeError(format_error("%s: the model applier stopped reading its input", stage));
        stopSeen = true;
    }
    // The applier sees the end of its input.
    std::lock_guard<std::mutex> g(lock_);
    ::close(relayEnd_);
    // Marks the descriptor as closed, so that neither fail() nor the destructor touches it again.
    relayEnd_ = -1;
}

// Returns at once when the model thread was not started or has been joined already, so a second
// call does nothing.
void Corvane::ModelApply::stop() {
    if (!model_.joinable()) return;
    const char byte = 1;
    // A shut socket refuses the byte; the failure behind it is raised below.
    while (send(modelEnd_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    model_.join();
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> g(lock_);
        e = failure_;
        failure_ = nullptr;
    }
    if (!e) return;
    // No re-scored file left looking complete.
    struct stat st;
    // Limited to regular files, so a pipe or device given as the output path is left in place.
    if (stat(applyPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(applyPath_.c_str());
    std::rethrow_exception(e);
}
