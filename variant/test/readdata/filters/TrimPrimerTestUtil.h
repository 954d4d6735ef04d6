#ifndef TEST_READDATA_FILTERS_TRIMPRIMERTESTUTIL_H
#define TEST_READDATA_FILTERS_TRIMPRIMERTESTUTIL_H

#include <string>

#include "readdata/ReadsTestUtil.h"

// Reads and views shared by the primer trimmer's tests.
namespace trimtest {

// A proper pair's read on contig 0 whose mate lies on the other strand.
inline readstest::RecSpec pairRead(int pos, const std::string& cigar, bool reverse, int mpos, int isize) {
    readstest::RecSpec s;
    s.pos = pos;
    s.cigar = cigar;
    s.flag = BAM_FPAIRED | BAM_FPROPER_PAIR | (reverse ? BAM_FREVERSE : BAM_FMREVERSE);
    s.mtid = 0;
    s.mpos = mpos;
    s.isize = isize;
    return s;
}

inline std::string tagZ(const Read* r, const char* tag) {
    const uint8_t* s = bam1_aux_get(r->bam, tag);
    return s && *s == 'Z' ? std::string((const char*)s + 1) : std::string("<none>");
}

// Runs of zero and non-zero qualities, e.g. "0:20,1:30".
inline std::string quals(const Read* r) {
    std::string out;
    int run = 0;
    int cur = -1;
    for (int i = 0; i <= r->len; ++i) {
        int v = i < r->len ? (r->getQuals()[i] != 0) : -2;
        if (v == cur) {
            ++run;
            continue;
        }
        if (cur >= 0) out += (out.empty() ? "" : ",") + std::to_string(cur) + ":" + std::to_string(run);
        cur = v;
        run = 1;
    }
    return out;
}

}  // namespace trimtest

#endif
