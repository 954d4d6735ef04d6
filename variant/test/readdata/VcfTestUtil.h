#ifndef TEST_READDATA_VCFTESTUTIL_H
#define TEST_READDATA_VCFTESTUTIL_H

// Small helpers shared by the variant-record tests: a temporary directory,
// shell commands with captured output, and text through memory handles.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "readdata/MallocIOHandle.h"

namespace vcftest {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vcfrecords.XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Standard output of a shell command; the exit status goes to *status.
inline std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

// What a writer function puts into a memory handle.
template <class F>
std::string captured(F f)
{
    MallocIOHandle h;
    f(&h);
    return std::string(h.data() ? h.data() : "", h.length());
}

} // namespace vcftest

#endif
