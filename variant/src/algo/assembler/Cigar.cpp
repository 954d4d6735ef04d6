/*
 * Builds, cuts, measures and converts packed alignments. Appending merges equal neighbours, and
 * both clipping and parsing keep to that form, so their results have no two adjacent operations of
 * one code unless the input to a clip is merged by nothing but its own appends.
 */
#include "algo/assembler/Cigar.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void Cigar::add(uint32_t len, uint32_t code)
{
    if (len == 0) return;
    // Adding len << 4 changes the length bits and leaves the code; the merged length must still
    // fit in CIGAR_MAX_LEN.
    if (!ops_.empty() && cigarCode(ops_.back()) == code)
        ops_.back() += len << 4;
    else
        ops_.push_back(cigarOp(len, code));
}

int64_t Cigar::clipToQuery(int64_t a, int64_t b)
{
    std::vector<uint32_t> ops;
    ops.swap(ops_);
    int64_t q = 0, r = 0, offset = -1;
    // Clipping 5M2D5M to [3, 8) gives 2M2D3M and offset 3. Clipping it to [5, 10) drops the
    // deletion, which lies on the edge, and gives 5M with offset 7.
    for (uint32_t op : ops) {
        const uint32_t code = cigarCode(op);
        const int64_t len = cigarLen(op);
        if (!consumesQuery(code)) {
            if (q > a && q < b) add(uint32_t(len), code);
        } else {
            const int64_t lo = std::max(q, a), hi = std::min(q + len, b);
            if (lo < hi) add(uint32_t(hi - lo), code);
            if (offset < 0 && a < q + len) offset = r + (consumesRef(code) ? std::max<int64_t>(a - q, 0) : 0);
            q += len;
        }
        if (consumesRef(code)) r += len;
    }
    // No query operation reached past a, so the answer is the full reference length.
    return offset < 0 ? r : offset;
}

int64_t Cigar::getReferenceLength() const
{
    int64_t n = 0;
    for (uint32_t op : ops_)
        if (consumesRef(cigarCode(op))) n += cigarLen(op);
    return n;
}

int64_t Cigar::getQueryLength() const
{
    int64_t n = 0;
    for (uint32_t op : ops_)
        if (consumesQuery(cigarCode(op))) n += cigarLen(op);
    return n;
}

Cigar parseCigar(const std::string& text)
{
    Cigar cigar;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        char* after = nullptr;
        errno = 0;
        const long v = strtol(p, &after, 10);
        // A length that does not fit an operation would be packed into a
        // different one, so it is as bad as no number at all.
        if (after == p || errno == ERANGE || v < 1 || v > (long)CIGAR_MAX_LEN || after >= end) return Cigar();
        const char* letter = strchr(CIGAR_LETTERS, *after);
        // strchr also finds the terminating null of the letter list, so a null byte inside the
        // text needs its own test.
        if (!letter || *after == '\0') return Cigar();
        const uint32_t code = (uint32_t)(letter - CIGAR_LETTERS);
        if (!cigar.empty() && cigarCode(cigar.back()) == code) {
            // The sum is taken in 64 bits and checked before merging, since an overflow would
            // spill out of the length bits.
            if ((uint64_t)cigarLen(cigar.back()) + (uint64_t)v > CIGAR_MAX_LEN) return Cigar();
            cigar.back() += (uint32_t)v << 4;
        } else {
            cigar.push_back(cigarOp((uint32_t)v, code));
        }
        p = after + 1;
    }
    return cigar;
}

std::string formatCigar(const Cigar& cigar)
{
    std::string s;
    // The longest length, 268435455, takes nine digits, so letter and terminator fit.
    char buf[16];
    for (uint32_t op : cigar) {
        const uint32_t code = cigarCode(op);
        const int n = snprintf(buf, sizeof buf, "%u%c", cigarLen(op), code < 10 ? CIGAR_LETTERS[code] : '?');
        s.append(buf, n);
    }
    return s;
}
