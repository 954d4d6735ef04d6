#ifndef TEST_READDATA_READFILTERTESTUTIL_H
#define TEST_READDATA_READFILTERTESTUTIL_H

// Helpers of the read-filter tests: run a chain over every record of a BAM
// the way the read cache does, and compare what it keeps with samtools.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFilter.h"
#include "readdata/filters/ReadFilterRegistry.h"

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

// "name<TAB>flag" of each record of path that survives the chain, in file
// order.
inline std::vector<std::string> keptRecords(const std::string& path, const std::vector<ReadFilter*>& chain) {
    std::vector<std::string> kept;
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), nullptr, 0));
    EXPECT_TRUE(h);
    if (!h) return kept;
    bam1_t* b = nullptr;
    int rc;
    while ((rc = h->bam_read1(b)) > 0) {
        BAMRead r(b, nullptr, 0);
        Read* out = runChain(chain, &r);
        if (out) kept.push_back(std::string(bam1_qname(b)) + "\t" + std::to_string(b->core.flag));
        if (out && out != &r) delete out;
    }
    EXPECT_EQ(rc, 0);
    bam1_destroy(b);
    return kept;
}

// "name<TAB>flag" of each record that samtools view keeps with args (in
// the given regions, if any).
inline std::vector<std::string> samtoolsRecords(const std::string& args, const std::string& path,
                                                const std::string& regions = "") {
    std::vector<std::string> out;
    const std::string cmd = "samtools view " + args + " '" + path + "' " + regions;
    for (const std::string& line : testutil::lines(testutil::peer(cmd, true))) {
        size_t second = line.find('\t', line.find('\t') + 1);
        out.push_back(line.substr(0, second));
    }
    return out;
}

// Two record lists equal, reporting the first difference only.
inline void expectSameRecords(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i] != want[i]) {
            ADD_FAILURE() << "record " << i << ": " << got[i] << " where samtools has " << want[i];
            return;
        }
}

// The chain keeps, record by record, what samtools keeps with args; and on
// this file the selection drops some records and keeps some, so that a
// filter passing or dropping everything cannot match by chance.
inline void expectKeepsLikeSamtools(const std::string& path, const std::vector<ReadFilter*>& chain,
                                    const std::string& args, const std::string& what, bool keepsAll = false) {
    SCOPED_TRACE(what + " / samtools view " + args);
    std::vector<std::string> want = samtoolsRecords(args, path);
    std::vector<std::string> got = keptRecords(path, chain);
    const size_t total = std::stoul("0" + testutil::peer("samtools view -c '" + path + "'"));
    EXPECT_GT(want.size(), 0u) << "the case keeps nothing of " << path;
    if (keepsAll)
        EXPECT_EQ(want.size(), total);
    else
        EXPECT_LT(want.size(), total) << "the case removes nothing of " << path;
    expectSameRecords(got, want);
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
