#ifndef TEST_TESTUTIL_H
#define TEST_TESTUTIL_H

// Helpers every test binary uses: a private temporary directory, shell
// commands with captured output, whole files in and out, owned argv arrays.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with its contents on destruction.
// Throws when none can be made, so a failure never leaves `path` pointing
// at a shared directory that the destructor would then wipe.
struct TempDir {
    std::string path;

    explicit TempDir(const std::string& prefix = "qtest")
    {
        std::string tmpl = "/tmp/" + prefix + "XXXXXX";
        if (!mkdtemp(&tmpl[0])) throw std::runtime_error("cannot make a temporary directory from " + tmpl);
        path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
};

// Standard output of a shell command; its wait status goes to *status
// (-1 when the command could not be started).
inline std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Whole file as bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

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
