// The bodies of the shared test helpers, compiled once per test binary.

#include "TestUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp overwrites the six X's in place, so it needs this writable string rather than a
    // literal; tmpl then holds the real name.
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("cannot make a temporary directory from " + tmpl);
    path = tmpl;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports instead of throwing; an exception leaving a destructor
    // would end the whole test binary.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    // Between single quotes a shell treats only the closing quote as special. A quote in the text
    // therefore closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run(const std::string& cmd, int* status)
{
    // Collects the names of commands bash could not find, one a line. It has to be a file because
    // bash runs the hook in a process of its own, whose variables would be lost. Only the name is
    // needed here, so the descriptor is closed at once.
    char note[] = "/tmp/qtest-missingXXXXXX";
    int fd = mkstemp(note);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a temporary file for: " << cmd;
        if (status) *status = -1;
        return "";
    }
    close(fd);
    const std::string script = "command_not_found_handle() { printf '%s\\n' \"$1\" >> " + shellQuote(note) +
                               "; printf 'bash: %s: command not found\\n' \"$1\" >&2; return 127; }\n" + cmd;
    std::string out;
    int rc = -1;
    // popen hands its text to sh. Quoting the script once more keeps sh from expanding anything in
    // it, and exec puts bash in the place of sh, so the status collected below is bash's own.
    if (FILE* p = popen(("exec /bin/bash -c " + shellQuote(script)).c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // This is a wait status, not an exit code: a command that exits with 1 gives 256 here.
        // Callers compare it with 0 or take it apart with WIFEXITED and WEXITSTATUS.
        rc = pclose(p);
    }
    std::ifstream in(note);
    std::string missing, name;
    while (std::getline(in, name)) missing += " " + name;
    std::remove(note);
    if (status) *status = rc;
    // The most telling cause is reported first. The last branch catches what the hook never sees,
    // such as a command given by a path that does not exist (127) or a file that is not executable
    // (126). Any other non-zero status is left for the caller to judge.
    if (rc == -1)
        ADD_FAILURE() << "cannot start: " << cmd;
    else if (!missing.empty())
        ADD_FAILURE() << "not found on PATH:" << missing << "\n  in: " << cmd;
    else if (WIFEXITED(rc) && (WEXITSTATUS(rc) == 126 || WEXITSTATUS(rc) == 127))
        ADD_FAILURE() << "exit status " << WEXITSTATUS(rc) << " (a command not found or not runnable) from: " << cmd;
    return out;
}

std::string peer(const std::string& cmd, bool emptyOk)
{
    int st = 0;
    std::string out = run(cmd, &st);
    // A status that is not a normal exit, such as the -1 of a command that never started, is
    // printed raw, since WEXITSTATUS has no meaning for it.
    if (st != 0)
        ADD_FAILURE() << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : st) << " from: " << cmd << "\n" << out;
    else if (out.empty() && !emptyOk)
        ADD_FAILURE() << "no output from: " << cmd;
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // Inserting from an unopened or empty file adds nothing and only marks s as failed; str()
    // still gives "", so callers cannot tell a missing file from an empty one.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    // The temporary stream is closed at the end of this statement, so a command started next reads
    // the complete data. Earlier contents are replaced.
    std::ofstream(path, std::ios::binary) << data;
}

// A final line without a line end still counts, and a final line end adds no empty line:
// "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

std::string withoutStamps(const std::string& text)
{
    std::string out;
    for (const std::string& line : lines(text)) {
        // A stamp is recognised by its separators alone, in columns 4, 10, 19 and 26, and the text
        // after it starts at column 27. The length is tested first so that no index runs past a
        // short line. A line of exactly 27 characters has nothing after the stamp and stays as it
        // is.
        const bool stamped = line.size() > 27 && line[4] == '-' && line[10] == '/' && line[19] == '.' && line[26] == ' ';
        out += (stamped ? line.substr(27) : line) + "\n";
    }
    return out;
}

bool exists(const std::string& p)
{
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return stat(p.c_str(), &st) == 0;
}

// Both arguments reach the shell unquoted: args is split into words there, and dir must hold no
// spaces or shell characters. dir should also be absolute, because the redirection to errFile is
// opened after the cd.
DriverRun runDriver(const std::string& args, const std::string& dir)
{
    const std::string errFile = dir + "/stderr.txt";
    int st = 0;
    run("cd " + dir + " && " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver " + args + " > /dev/null 2> " +
            errFile,
        &st);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(errFile)};
}

std::vector<DriverRun> runDrivers(const std::vector<std::string>& args, const std::string& dir)
{
    // Sized before any thread starts and never resized, so each worker writes only its own
    // elements and no lock is needed. Results keep the order of args whichever run ends first.
    std::vector<DriverRun> out(args.size(), DriverRun{-1, ""});
    cpu_set_t set;
    // The affinity mask counts the processors this process may use, which can be fewer than the
    // machine has. The fallback may return 0 when the number is unknown.
    const unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set))
                                                                       : std::thread::hardware_concurrency();
    // Gives 1 job for 0 to 3 processors, 3 for 6, and 4 from 8 upwards; the outer max keeps a
    // halved 1 from becoming 0.
    const unsigned jobs = std::max(1u, std::min(4u, cpus / 2));
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each index to exactly one worker, and a worker stops at its
        // first index past the end. Long and short runs thus spread themselves over the workers.
        for (size_t i; (i = next++) < args.size();) {
            const std::string d = dir + "/run" + std::to_string(i);
            std::error_code ec;
            std::filesystem::create_directories(d, ec);
            // A directory that cannot be made becomes that run's result; an exception leaving a
            // worker thread would end the process.
            out[i] = ec ? DriverRun{-1, "cannot make " + d + ": " + ec.message()} : runDriver(args[i], d);
        }
    };
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread works too: two runs with four jobs allowed
    // start one extra thread.
    for (unsigned t = 1; t < jobs && t < args.size(); ++t) threads.emplace_back(work);
    work();
    // The workers hold references to out, next and args, so all must finish before this function
    // returns.
    for (std::thread& t : threads) t.join();
    return out;
}

std::string peerCache(const std::string& key, const std::function<std::string(const std::string&)>& make,
                             std::string* error)
{
    const std::string base = std::string(QUANDREL_BUILD_DIR) + "/test-peer-cache";
    std::filesystem::create_directories(base);
    // The lock lies beside the directory, not in it, because the directory itself is removed and
    // renamed while the lock is held.
    const std::string dir = base + "/" + key, lockPath = dir + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    // Each call opens the lock file anew, so threads of one process exclude each other as well as
    // processes do. For the same reason make must not ask for its own key: it would wait for
    // itself forever. On failure the path is still returned, so callers must look at *error before
    // using it.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        *error = "cannot lock " + lockPath;
        if (fd >= 0) close(fd);
        return dir;
    }
    error->clear();
    struct stat st;
    // Tested only once the lock is held, so a process that waited finds the finished entry and
    // does not make it again.
    if (stat((dir + "/.done").c_str(), &st) != 0) {
        const std::string tmp = dir + ".part";
        std::error_code ec;
        // Clears what an interrupted run left behind. dir must go too, since a directory cannot be
        // renamed onto one that has contents.
        std::filesystem::remove_all(tmp, ec);
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(tmp);
        *error = make(tmp);
        if (error->empty()) {
            // The marker is written before the rename, so the entry appears under its final name
            // complete and marked in one step. A process killed earlier leaves only the .part
            // directory. Because the directory moves, outputs must not record the path that make
            // was given.
            std::ofstream(tmp + "/.done") << key << "\n";
            std::filesystem::rename(tmp, dir, ec);
            if (ec) *error = "cannot rename " + tmp + ": " + ec.message();
        } else {
            // Without an entry the next caller runs make again, so a failure is not remembered.
            std::filesystem::remove_all(tmp, ec);
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return dir;
}

namespace {

// Reads the job file (one job a line, its command lines joined by " && ") and
// runs the jobs on a pool; prints each failure and exits 1 when one failed.
const char* const kPicardJobsSource = R"JAVA(import java.nio.file.*;
import java.util.*;
import java.util.concurrent.*;

public class PicardJobs extends picard.cmdline.PicardCommandLine {
    public static void main(String[] a) {
        try {
            System.exit(run(a[0], Integer.parseInt(a[1])));
        } catch (Exception e) {
            e.printStackTrace();
            System.exit(2);
        }
    }

    static int run(String jobFile, int parallel) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(parallel);
        List<Future<Integer>> results = new ArrayList<>();
        for (String job : Files.readAllLines(Paths.get(jobFile))) {
            if (job.isEmpty()) continue;
            results.add(pool.submit(() -> {
                for (String command : job.split(" && ")) {
                    int status;
                    try {
                        status = new PicardJobs().instanceMain(command.trim().split(" +"));
                    } catch (Throwable t) {
                        t.printStackTrace();
                        status = -1;
                    }
                    if (status != 0) {
                        System.err.println("picard job failed (" + status + "): " + command);
                        return status;
                    }
                }
                return 0;
            }));
        }
        int failed = 0;
        for (Future<Integer> r : results) failed += r.get() != 0 ? 1 : 0;
        pool.shutdown();
        return failed == 0 ? 0 : 1;
    }
}
)JAVA";

const char* const kPicardJar = "/usr/share/java/picard.jar";

}  // namespace

std::string picardJobs(const std::vector<std::vector<std::string>>& jobs, int parallel, const std::string& logPath)
{
    // The runner is compiled once per build tree; a changed source gets a
    // directory of its own.
    uint64_t h = 1469598103934665603ull;
    // The cast gives the same value whether char is signed or not, and the unsigned product simply
    // wraps at 64 bits. Any edit of the Java text thus changes the key.
    for (const char* c = kPicardJobsSource; *c; ++c) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    char key[48];
    snprintf(key, sizeof key, "picard-jobs-%016llx", (unsigned long long)h);
    std::string error;
    const std::string runner = peerCache(key, [](const std::string& d) {
        writeFile(d + "/PicardJobs.java", kPicardJobsSource);
        int st = 0;
        const std::string out = run(std::string("javac -cp ") + kPicardJar + " -d " + shellQuote(d) + " " +
                                        shellQuote(d + "/PicardJobs.java") + " 2>&1",
                                    &st);
        return st == 0 ? std::string() : "cannot compile the picard job runner: " + out;
    }, &error);
    if (!error.empty()) return error;
    std::string list;
    for (const std::vector<std::string>& job : jobs) {
        std::string line;
        for (const std::string& command : job) {
            // The runner splits the file at line ends and each line at " && ", so a command
            // holding either would run as different commands. The call is refused before any job
            // starts.
            if (command.find('\n') != std::string::npos || command.find(" && ") != std::string::npos)
                return "picard command line with a line break or \" && \": " + command;
            line += (line.empty() ? "" : " && ") + command;
        }
        // A job without commands becomes an empty line, which the runner skips.
        list += line + "\n";
    }
    // Named after the log, so calls that run at the same time need different log paths.
    const std::string jobFile = logPath + ".jobs";
    writeFile(jobFile, list);
    // Not the short runs' JAVA_OPTIONS: here the optimising compiler's work
    // pays off over the jobs that share it (a fifth less processor time).
    int st = 0;
    // A parallel below 1 is raised to 1, because Java's fixed thread pool refuses a size of 0.
    run("java -XX:+UseSerialGC -cp " + std::string(kPicardJar) + ":" + shellQuote(runner) + " PicardJobs " +
            shellQuote(jobFile) + " " + std::to_string(parallel < 1 ? 1 : parallel) + " > " + shellQuote(logPath) +
            " 2>&1",
        &st);
    if (st == 0) return "";
    std::string log = readFile(logPath);
    std::string failures;
    // The runner's failure lines are gathered from the whole log, since the 4000 bytes quoted
    // after them may end before the first one.
    for (const std::string& l : lines(log))
        if (l.rfind("picard job failed", 0) == 0) failures += l + "\n";
    return "picard jobs failed (status " + std::to_string(st) + "):\n" + failures + log.substr(0, 4000);
}

std::string sharedRefBwaIndex(std::string* error) {
    return peerCache(
        "bwa-index-shared-ref",
        [](const std::string& d) {
            int st = 0;
            // bwa names its index files after its input, so the reference is unpacked as ref.fa
            // for the indexing and the copy is removed afterwards.
            const std::string out = run("cd " + shellQuote(d) + " && bgzip -dc " +
                                            shellQuote(std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz") +
                                            " > ref.fa && bwa index ref.fa 2>&1 && rm ref.fa",
                                        &st);
            return st == 0 ? std::string() : "bwa index of the shared reference failed: " + out;
        },
        error);
}

std::string driverIdentity()
{
    struct stat st;
    const std::string path = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";
    if (stat(path.c_str(), &st) != 0) return "none";
    // The nanoseconds tell apart two links of equal size within the same second.
    return std::to_string((long long)st.st_size) + "." + std::to_string((long long)st.st_mtim.tv_sec) + "." +
           std::to_string((long long)st.st_mtim.tv_nsec);
}

std::string driverCache(const std::string& name, const std::string& spec,
                               const std::function<std::string(const std::string&)>& make, std::string* error)
{
    auto digest = [](const std::string& s) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
        return std::string(hex);
    };
    // The driver's digest comes last, so entries for the same name and spec made by different
    // drivers share the stem and can be found by it.
    const std::string stem = name + "-" + digest(spec) + "-", key = stem + digest(driverIdentity());
    const std::string base = std::string(QUANDREL_BUILD_DIR) + "/test-peer-cache";
    std::error_code ec;
    // Old entries are looked for only when the current one is absent. If the cache folder does not
    // exist yet, the error code leaves the loop empty and peerCache creates the folder.
    if (!testutil::exists(base + "/" + key))
        for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
            const std::string f = e.path().filename().string();
            // Comparing only the first key.size() characters also spares the current key's .lock
            // and .part, which another process may be using at this moment.
            if (f.compare(0, stem.size(), stem) == 0 && f.compare(0, key.size(), key) != 0)
                std::filesystem::remove_all(e.path(), ec);
        }
    return peerCache(key, make, error);
}

DriverRun cachedDriverRun(const std::string& name, const std::string& args, const std::string& dir)
{
    DriverRun failed{-1, ""};
    std::string error;
    const std::string made = driverCache(name, args, [&](const std::string& d) {
        const DriverRun r = runDriver(args, d);
        if (r.status == 0) return std::string();
        // driverCache can pass on only a text, so the real status and standard error are kept here
        // for the caller.
        failed = r;
        return "driver " + args + ": exit status " + std::to_string(r.status) + "\n" + r.err;
    }, &error);
    // failed is filled only if this call ran the driver. When the lock or the rename failed it
    // still holds its initial values, and the cache's error text is returned instead.
    if (!error.empty()) return failed.status != -1 || !failed.err.empty() ? failed : DriverRun{-1, error};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(made, ec)) {
        const std::string f = e.path().filename().string();
        // The marker belongs to the cache, and the standard error is returned as text below
        // instead of being copied.
        if (f == ".done" || f == "stderr.txt") continue;
        std::filesystem::copy(e.path(), dir + "/" + f,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                              ec);
        if (ec) return {-1, "cannot copy " + e.path().string() + " to " + dir + ": " + ec.message()};
    }
    // Copy errors have returned already, so this reports a cache directory that could not be
    // opened.
    if (ec) return {-1, "cannot list " + made + ": " + ec.message()};
    return {0, readFile(made + "/stderr.txt")};
}

} // namespace testutil
