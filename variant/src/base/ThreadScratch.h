#ifndef BASE_THREADSCRATCH_H
#define BASE_THREADSCRATCH_H

#include <cstddef>
#include <cstdint>

// The work area of one heavy step (a batch of haplotype alignments, a pair
// HMM batch, a full alignment matrix), taken from one block per thread. A
// worker runs these steps one after another, so a block the size of the
// largest serves them all where a buffer kept by each kernel holds their
// sum: every extra thread then touches fewer fresh pages. A lease made while
// the thread's block is out (one step inside another), and a private one,
// get a block of their own that goes with the lease.
class ScratchLease {
public:
    enum Kind { THREAD, PRIVATE };
    explicit ScratchLease(Kind kind = THREAD) : kind_(kind) {}
    ~ScratchLease() { release(); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    // At least bytes, 64-byte aligned; growing loses what the block held.
    uint8_t* reserve(size_t bytes);
    // The thread's block keeps its bytes for the next lease.
    void release();
    // Bytes of the block held, 0 without one.
    size_t capacity() const;

    struct Block;

private:
    Block* block_ = nullptr;
    Kind kind_;
    bool own_ = false;
};

// Offsets of consecutive arrays carved from one lease.
class ScratchCarver {
public:
    template <class T>
    size_t add(size_t count)
    {
        const size_t at = bytes_;
        bytes_ = (at + count * sizeof(T) + 63) & ~size_t(63);
        return at;
    }
    size_t bytes() const { return bytes_; }

private:
    size_t bytes_ = 0;
};

#endif
