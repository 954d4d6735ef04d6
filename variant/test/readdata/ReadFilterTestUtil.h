#ifndef TEST_READDATA_READFILTERTESTUTIL_H
#define TEST_READDATA_READFILTERTESTUTIL_H

// Helpers of the read-filter tests: run a chain over every record of a BAM
// the way the read cache does, and count what samtools keeps.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"

namespace rftest {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// Runs read through the chain: replaced copies are deleted, the original is
// left to the caller. Returns the surviving read (maybe read itself) or null.
inline Read* runChain(const std::vector<ReadFilter*>& chain, Read* read) {
    Read* cur = read;
    for (ReadFilter* f : chain) {
        Read* next = f->filter(cur);
        if (next != cur && cur != read) delete cur;
        cur = next;
        if (!cur) break;
    }
    return cur;
}

// Records of path that survive the chain.
inline long countKept(const std::string& path, const std::vector<ReadFilter*>& chain) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), nullptr, 0));
    EXPECT_TRUE(h);
    if (!h) return -1;
    bam1_t* b = nullptr;
    long kept = 0;
    int rc;
    while ((rc = h->bam_read1(b)) > 0) {
        BAMRead r(b, nullptr, 0);
        Read* out = runChain(chain, &r);
        if (out) ++kept;
        if (out && out != &r) delete out;
    }
    EXPECT_EQ(rc, 0);
    bam1_destroy(b);
    return kept;
}

inline long samtoolsCount(const std::string& args, const std::string& path) {
    int st = 0;
    std::string out = bamtest::run("samtools view -c " + args + " '" + path + "'", &st);
    EXPECT_EQ(st, 0) << args;
    return st == 0 ? std::stol(out) : -2;
}

// Creates a registered filter, returning what it printed on standard error.
inline std::unique_ptr<ReadFilter> create(const char* name, const char* settings, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make(name, name, settings));
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return f;
}

} // namespace rftest

#endif
