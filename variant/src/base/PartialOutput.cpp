#include "base/PartialOutput.h"

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Entry {
    std::string path;
    dev_t dev;
    ino_t ino;
};

std::mutex g_mutex;
std::vector<Entry> g_outputs;
pid_t g_owner = 0;  // a forked child must not remove its parent's outputs

}  // namespace

void registerPartialOutput(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_owner = getpid();
    g_outputs.push_back(Entry{path, st.st_dev, st.st_ino});
}

void releasePartialOutput(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_outputs.begin(); it != g_outputs.end();) {
        if (it->path == path)
            it = g_outputs.erase(it);
        else
            ++it;
    }
}

void removePartialOutputs() {
    std::vector<Entry> outputs;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_owner != getpid()) return;
        outputs.swap(g_outputs);
    }
    for (const Entry& e : outputs) {
        // Only the file registered: a path that now names something else
        // (replaced, or a link planted since) is left alone.
        struct stat st;
        if (lstat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == e.dev && st.st_ino == e.ino)
            unlink(e.path.c_str());
    }
}
