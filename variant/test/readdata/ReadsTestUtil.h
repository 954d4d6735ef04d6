/*
 * Builds BAM records and reads for the tests from a short description. RecSpec holds the fields
 * with defaults, makeRecord() derives bases, qualities and reference end from its CIGAR, and
 * makeRead() wraps the result in a BAMRead.
 */
#ifndef TEST_READDATA_READSTESTUTIL_H
#define TEST_READDATA_READSTESTUTIL_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace readstest {

inline std::vector<uint32_t> parseCigar(const std::string& s) {
    std::vector<uint32_t> v;
    uint32_t n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') { n = n * 10 + (c - '0'); continue; }
        static const char ops[] = "MIDNSHP=XB";
        // The operation's place in ops is its BAM code, kept in the low 4 bits: 2D becomes 2 << 4
        // | 2 = 34. The letter must be one of ops.
        v.push_back(n << 4 | (uint32_t)(strchr(ops, c) - ops));
        n = 0;
    }
    return v;
}

struct BamDeleter { void operator()(bam1_t* b) const { bam1_destroy(b); } };
using BamPtr = std::unique_ptr<bam1_t, BamDeleter>;

struct RecSpec {
    std::string name = "r1";
    int flag = 0;
    int tid = 0;
    int pos = 100;
    std::string cigar = "10M";
    std::string seq;           // default: ACGT repeated to the query length
    std::vector<uint8_t> qual; // default: 30 each
    int mapq = 60;
    int mtid = -1, mpos = -1, isize = 0;
};

// Only the length of seq is passed on, so a qual that is given must hold one value per base.
inline BamPtr makeRecord(const RecSpec& s) {
    std::vector<uint32_t> cig = parseCigar(s.cigar);
    int ql = cigar_query_len((int)cig.size(), cig.data());
    std::string seq = s.seq;
    if (seq.empty()) for (int i = 0; i < ql; ++i) seq += "ACGT"[i % 4];
    std::vector<uint8_t> q = s.qual;
    if (q.empty()) q.assign(seq.size(), 30);
    int end = s.pos + cigar_ref_len((int)cig.size(), cig.data());
    BamPtr b(bam1_init());
    bam1_build(b.get(), s.name.c_str(), (int)s.name.size(), s.flag, s.tid, s.pos, end, s.mapq,
               (int)cig.size(), cig.data(), s.mtid, s.mpos, s.isize, (int)seq.size(), seq.c_str(),
               q.data(), 0, nullptr);
    return b;
}

inline std::unique_ptr<BAMRead> makeRead(const RecSpec& s, int extra = 0) {
    // The record is destroyed on return, so the read must not point into it afterwards.
    BamPtr b = makeRecord(s);
    return std::unique_ptr<BAMRead>(new BAMRead(b.get(), nullptr, extra));
}

} // namespace readstest

#endif
