#include "driver/TempDir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <mutex>
#include <random>
#include <unistd.h>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"

// Printed as it is, without the "Error: " lead.
static const char kCreateFailed[] = "Failed to create temporary directory %s: %s\n";
static const bool createFailedRegistered = (register_error_format(kCreateFailed, kCreateFailed), true);

namespace {

std::mutex g_mutex;
std::vector<std::string> g_dirs;  // made by this process, newest last
pid_t g_owner = 0;                // a forked child must not remove its parent's directory
bool g_hooked = false;

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) rmdir(path);
    else unlink(path);
    return 0;
}

// At a normal end every output is complete and released: what is still
// registered belongs to a failed run.
void removeAtExit() {
    removePartialOutputs();
    removeRunTempDir();
}

// Under g_mutex.
void hookExitRemoval() {
    if (g_hooked) return;
    g_hooked = true;
    atexit(removeAtExit);
    at_quick_exit(removeAtExit);
}

}  // namespace

std::string createRunTempDir(const std::string& prefix) {
    // A new directory of mode 0700 under a random suffix: an existing
    // directory or link of that name is never taken over. The names are
    // made here, not by mkdtemp, so that a failure names the one tried.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    std::string name;
    // Held from the mkdir on: the exit handlers of a signal that comes
    // meanwhile wait, then see the directory and remove it.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int attempt = 0;; ++attempt) {
        name = prefix + ".";
        for (int i = 0; i < 6; ++i) name += kLetters[entropy() % (sizeof(kLetters) - 1)];
        if (mkdir(name.c_str(), 0700) == 0) break;
        const int err = errno;
        if (err != EEXIST || attempt >= 100) throw RuntimeError(format_error(kCreateFailed, name.c_str(), strerror(err)));
    }
    g_dirs.push_back(name);
    g_owner = getpid();
    hookExitRemoval();
    return g_dirs.back();
}

TempDirRef runTempDirOnDemand(const std::string& prefix) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hookExitRemoval();
    }
    // A parent that cannot take the directory ends the run now, before
    // anything is logged, as when the directory was always made at start.
    const size_t slash = prefix.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
    if (access(parent.c_str(), W_OK | X_OK) != 0) return TempDirRef(createRunTempDir(prefix));
    return TempDirRef::onDemand([prefix] {
        try {
            return createRunTempDir(prefix);
        } catch (Exception& e) {
            fputs(e.what(), stderr);
            fflush(stdout);
            fflush(stderr);
            quickExitOnce(1);
        }
    });
}

std::string defaultRunTempPrefix() {
    const char* root = getenv("TMPDIR");
    return std::string(root && *root ? root : "/tmp") + "/job" + std::to_string(getpid());
}

void removeRunTempDir() {
    // A second caller (the exit handlers of a signal that came while main
    // removes the directory) returns only once the directory is gone.
    static std::mutex removing;
    std::lock_guard<std::mutex> removal(removing);
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_owner != getpid()) return;
        dirs.swap(g_dirs);
    }
    waitForFileRemovals();
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        // Workers may still be writing part files while the process ends:
        // walk again when a file appeared behind the walk.
        struct stat st;
        for (int round = 0; round < 20; ++round) {
            nftw(it->c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
            if (lstat(it->c_str(), &st) != 0) break;
            usleep(1000);
        }
    }
}

namespace {
std::atomic_flag g_exiting = ATOMIC_FLAG_INIT;
}

void quickExitOnce(int status) {
    if (g_exiting.test_and_set()) {
        for (;;) pause();
    }
    quick_exit(status);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUANDREL_EXIT_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(leak_sanitizer)
#define QUANDREL_EXIT_CHECKED 1
#endif
#endif

bool exitLeavesMemory() {
#if defined(NDEBUG) && !defined(QUANDREL_EXIT_CHECKED)
    return true;
#else
    return false;
#endif
}

void exitLeavingMemory(int status) {
    if (!exitLeavesMemory()) exit(status);
    if (g_exiting.test_and_set()) {
        for (;;) pause();
    }
    removeAtExit();
    fflush(nullptr);
    // Unmapping the caches and heaps, joining idle threads and running the
    // destructors of tables nobody reads again only delays the parent's
    // wait: the kernel frees all of it anyway.
    _exit(status);
}

std::string runTempDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dirs.empty() || g_owner != getpid() ? std::string() : g_dirs.back();
}
