#include "driver/TempDir.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("Failed to create temporary directory %s: %s\n");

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

}  // namespace

std::string createRunTempDir(const std::string& prefix) {
    std::vector<char> name(prefix.begin(), prefix.end());
    static const char kUnique[] = ".XXXXXX";
    name.insert(name.end(), kUnique, kUnique + sizeof(kUnique));
    // mkdtemp makes a new directory with mode 0700 or fails: an existing
    // directory or link of that name is never taken over.
    if (!mkdtemp(name.data())) {
        throw RuntimeError(format_error("Failed to create temporary directory %s: %s\n", prefix.c_str(), strerror(errno)));
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dirs.push_back(name.data());
    g_owner = getpid();
    if (!g_hooked) {
        g_hooked = true;
        atexit(removeAtExit);
        at_quick_exit(removeAtExit);
    }
    return g_dirs.back();
}

std::string defaultRunTempPrefix() {
    const char* root = getenv("TMPDIR");
    return std::string(root && *root ? root : "/tmp") + "/job" + std::to_string(getpid());
}

void removeRunTempDir() {
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_owner != getpid()) return;
        dirs.swap(g_dirs);
    }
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

void quickExitOnce(int status) {
    static std::atomic_flag exiting = ATOMIC_FLAG_INIT;
    if (exiting.test_and_set()) {
        for (;;) pause();
    }
    quick_exit(status);
}

std::string runTempDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dirs.empty() || g_owner != getpid() ? std::string() : g_dirs.back();
}
