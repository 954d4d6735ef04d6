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

#include "TestUtil.h"
#include "readdata/MallocIOHandle.h"

namespace vcftest {

using testutil::TempDir;
using testutil::run;
using testutil::writeFile;
using testutil::readFile;
using testutil::lines;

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
