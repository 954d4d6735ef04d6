/*
 * Turns short text descriptions into in-memory alignment records, so tests need no BAM file. A
 * spec's CIGAR text is packed into integers, its qualities are decoded, and both go into a bam1_t
 * from which the returned read is constructed. The reverse conversion gives packed CIGARs back as
 * text for comparison.
 */
#ifndef TEST_ALGO_REWRITE_REALIGNTESTUTIL_H
#define TEST_ALGO_REWRITE_REALIGNTESTUTIL_H

// Reads built in memory for the Realigner's scoring and update tests.

#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace realigntest {

// Each operation packs its length above a 4-bit code, so 10M, code 0, becomes 160. Text that
// matches no operation is skipped, so "*" and "" both give an empty vector.
inline std::vector<uint32_t> cigarOf(const std::string& text) {
    std::vector<uint32_t> out;
    std::smatch m;
    std::string c = text;
    while (std::regex_search(c, m, std::regex("(\\d+)([MIDNSHP=X])"))) {
        out.push_back((uint32_t)std::stoi(m[1]) << 4 | (uint32_t)cigarOpCodes[(int)m[2].str()[0]]);
        c = m.suffix();
    }
    return out;
}

inline std::string cigarText(const std::vector<uint32_t>& c) {
    return c.empty() ? "*" : cigar_array_to_string((int)c.size(), c.data());
}

struct ReadSpec {
    int pos = 0;
    std::string cigar;
    std::string bases;
    std::string quals;  // phred + 33; empty: all 30
    int mapq = 60;
    int flag = 0;
    int nm = -1;        // NM:i tag when >= 0
    bool md = false;    // an MD:Z tag
};

// A record-backed read on contig 0.
inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s, const std::string& name = "r") {
    const std::vector<uint32_t> cig = cigarOf(s.cigar);
    std::vector<uint8_t> q(s.bases.size(), 30);
    // A quality string shorter than the bases leaves the remaining qualities at 30, and extra
    // characters are ignored; '!' decodes to 0.
    for (size_t i = 0; i < s.quals.size() && i < q.size(); ++i) q[i] = (uint8_t)(s.quals[i] - 33);
    bam1_t* b = bam1_init();
    const int end = s.pos + cigar_ref_len((int)cig.size(), cig.data());
    if (bam1_build(b, name.c_str(), (int)name.size(), s.flag, 0, s.pos, end, s.mapq, (int)cig.size(), cig.data(), -1,
                   -1, 0, (int)s.bases.size(), s.bases.c_str(), q.data(), 0, nullptr) < 0)
        throw std::runtime_error("bam1_build");
    if (s.nm >= 0) {
        const int32_t v = s.nm;
        bam1_aux_append(b, "NM", 'i', 4, &v);
    }
    // Length 4 counts the terminating NUL that a Z tag stores; the value is fixed, not derived
    // from the bases.
    if (s.md) bam1_aux_append(b, "MD", 'Z', 4, "10A");
    std::unique_ptr<BAMRead> r(new BAMRead(b, nullptr, 0));
    bam1_destroy(b);
    return r;
}

} // namespace realigntest

#endif
