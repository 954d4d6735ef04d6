#ifndef ALGO_ASSEMBLER_CIGAR_H
#define ALGO_ASSEMBLER_CIGAR_H

#include <cstdint>
#include <string>
#include <vector>

// An alignment as packed operations, length << 4 | code, codes 0..9 in the
// order of CIGAR_LETTERS (the BAM convention).
enum CigarOpCode : uint32_t {
    CIGAR_M = 0, CIGAR_I = 1, CIGAR_D = 2, CIGAR_N = 3, CIGAR_S = 4,
    CIGAR_H = 5, CIGAR_P = 6, CIGAR_EQ = 7, CIGAR_X = 8, CIGAR_B = 9
};
constexpr const char* CIGAR_LETTERS = "MIDNSHP=XB";
// Longest length an operation can carry.
constexpr uint32_t CIGAR_MAX_LEN = (1u << 28) - 1;

inline uint32_t cigarOp(uint32_t len, uint32_t code) { return len << 4 | code; }
inline uint32_t cigarLen(uint32_t op) { return op >> 4; }
inline uint32_t cigarCode(uint32_t op) { return op & 0xf; }
// Consumption by the two-bit-per-code mask 0x3C1A7: bit 0 query, bit 1 reference.
inline bool consumesQuery(uint32_t code) { return code < 10 && ((0x3C1A7u >> (code << 1)) & 1); }
inline bool consumesRef(uint32_t code) { return code < 10 && ((0x3C1A7u >> (code << 1)) & 2); }

class Cigar {
public:
    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }
    uint32_t operator[](size_t i) const { return ops_[i]; }
    uint32_t& operator[](size_t i) { return ops_[i]; }
    uint32_t back() const { return ops_.back(); }
    uint32_t& back() { return ops_.back(); }
    void push_back(uint32_t op) { ops_.push_back(op); }
    void pop_back() { ops_.pop_back(); }
    // Keeps the capacity, so a reused Cigar stops allocating once warm.
    void clear() { ops_.clear(); }
    void reserve(size_t n) { ops_.reserve(n); }
    void swap(Cigar& other) { ops_.swap(other.ops_); }
    const uint32_t* data() const { return ops_.data(); }
    std::vector<uint32_t>::const_iterator begin() const { return ops_.begin(); }
    std::vector<uint32_t>::const_iterator end() const { return ops_.end(); }
    bool operator==(const Cigar& o) const { return ops_ == o.ops_; }
    bool operator!=(const Cigar& o) const { return ops_ != o.ops_; }

    // Appends len of code, merging with an equal last operation; 0 adds nothing.
    void add(uint32_t len, uint32_t code);
    // Sum of the M, D, N, = and X lengths.
    int64_t getReferenceLength() const;
    // Sum of the M, I, S, = and X lengths.
    int64_t getQueryLength() const;
    // Keeps the part that covers query positions [a, b): query operations are
    // cut to the range, the others kept only strictly inside it. Returns the
    // reference offset of query position a.
    int64_t clipToQuery(int64_t a, int64_t b);

private:
    std::vector<uint32_t> ops_;
};

// Text "3M2D5M" to operations; equal neighbours merge. Any bad text (no
// number, a number below 1 or too long for an operation, an unknown or missing
// letter) gives an empty Cigar.
Cigar parseCigar(const std::string& text);
std::string formatCigar(const Cigar& cigar);

#endif
