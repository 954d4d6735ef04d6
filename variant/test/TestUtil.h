#ifndef TEST_TESTUTIL_H
#define TEST_TESTUTIL_H

// Helpers every test binary uses: a private temporary directory, shell
// commands with captured output, whole files in and out, owned argv arrays.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestPool.h"
#include "base/thread_coop.h"

namespace testutil {

// A fresh directory under /tmp, removed with its contents on destruction.
// Throws when none can be made, so a failure never leaves `path` pointing
// at a shared directory that the destructor would then wipe.
struct TempDir {
    std::string path;

    explicit TempDir(const std::string& prefix = "qtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
};


// The text quoted for a shell command line.
std::string shellQuote(const std::string& s);

// Standard output of a shell command; its wait status goes to *status
// (-1 when the command could not be started). The command runs under bash
// with a hook that notes every command it cannot find, even on the left of
// a pipe or in a branch whose status nobody reads: a peer tool missing from
// PATH fails the calling test instead of yielding output both sides of a
// comparison share (empty, or the same "not found" text).
std::string run(const std::string& cmd, int* status = nullptr);

// Standard output of a peer tool's command that must succeed and, unless
// emptyOk, print something: anything else fails the calling test with the
// command, its status and what it printed.
std::string peer(const std::string& cmd, bool emptyOk = false);

// Whole file as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

void writeFile(const std::string& path, const std::string& data);

// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// Log lines without their time stamp.
std::string withoutStamps(const std::string& text);

// True when the path names a file, directory or device.
bool exists(const std::string& p);

// A run of the built driver in a directory: its exit status (-1 when it did
// not exit) and its standard error; standard output is dropped.
struct DriverRun {
    int status;
    std::string err;
};

DriverRun runDriver(const std::string& args, const std::string& dir);

// Independent driver runs side by side, each in a directory of its own made
// here (dir/run0, dir/run1, ...; relative output names land there): their
// exit statuses and standard errors in the order given. At most half the
// processors this process may use run at once, 4 at most: a run waits on its
// shards' hand-offs and its files more than on the processor, so a few overlap
// well.
std::vector<DriverRun> runDrivers(const std::vector<std::string>& args, const std::string& dir);

// Outputs of peer tools over the read-only shared data, made once per build
// tree and shared by every test process: ctest runs each test in a process
// of its own, so a suite's set-up would redo a slow peer run per test. Only
// peer outputs belong here; our own change with the code (see driverCache). The
// key names the inputs and options; make fills the given directory and
// returns "" or an error, which is returned (and nothing kept) on failure.
// Concurrent processes wait for the first one on a lock.
std::string peerCache(const std::string& key, const std::function<std::string(const std::string&)>& make,
                             std::string* error);

// picard tool runs in one JVM, up to `parallel` jobs at a time: a JVM's start
// costs more processor time than a short tool run, and later runs find the
// classes loaded and compiled. A job is a list of command lines (tool name,
// then NAME=value arguments; no spaces inside a value) run in turn, each only
// after the one before succeeded. The JVM's output goes to logPath. Returns
// "" or the failures and the log's start.
std::string picardJobs(const std::vector<std::vector<std::string>>& jobs, int parallel, const std::string& logPath);

// bwa's index of the shared reference (ref.fa.amb, .ann, .bwt, .pac, .sa in
// the returned folder), made once per build tree through peerCache for the
// fixtures that align simulated reads to that reference; *error says why not.
std::string sharedRefBwaIndex(std::string* error);

// The built driver's identity: its size and modification time, which change
// whenever it is linked again.
std::string driverIdentity();

// Outputs of our own driver that several test processes of a suite compare,
// made once like peerCache's. The key is the name, a digest of `spec` (every
// command line and input the outputs come from) and the driver's identity:
// a changed command or a rebuilt driver never meets outputs made before.
// Entries of earlier drivers for the same name and spec are dropped.
std::string driverCache(const std::string& name, const std::string& spec,
                               const std::function<std::string(const std::string&)>& make, std::string* error);

// A driver run (its output names relative, its inputs absolute) that every
// process of a suite needs, made once through driverCache; its outputs are
// copied into dir, where the tests may write beside them without touching
// the shared ones. Its exit status and standard error.
DriverRun cachedDriverRun(const std::string& name, const std::string& args, const std::string& dir);

// argv strings that outlive getopt's permutation of the pointer array.
struct ArgVector {
    explicit ArgVector(std::vector<std::string> a) : strings(std::move(a))
    {
        for (auto& s : strings) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    ArgVector(const ArgVector&) = delete;
    ArgVector& operator=(const ArgVector&) = delete;
    int argc() const { return (int)strings.size(); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
};

} // namespace testutil

#endif
