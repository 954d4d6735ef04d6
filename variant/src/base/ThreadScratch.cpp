#include "base/ThreadScratch.h"

#include <cstdlib>
#include <new>

// Trivially destructible, so that a lease given back by another thread-local
// object's destructor (a thread's engine) still finds it.
struct ScratchLease::Block {
    uint8_t* bytes;
    size_t size;
    bool out;
    bool ending;  // the thread is ending: bytes go back when the block does

    uint8_t* grow(size_t n)
    {
        if (n <= size && bytes) return bytes;
        // Freed before the larger one is taken, so the heap can hand back
        // the same bytes with their neighbours.
        drop();
        void* p = nullptr;
        if (posix_memalign(&p, 64, n ? n : 64) != 0) throw std::bad_alloc();
        bytes = (uint8_t*)p;
        size = n;
        return bytes;
    }
    void drop()
    {
        free(bytes);
        bytes = nullptr;
        size = 0;
    }
};

namespace {
thread_local ScratchLease::Block tBlock{nullptr, 0, false, false};

// Frees the thread's block at its exit, or lets its last lease free it.
struct BlockReaper {
    ~BlockReaper()
    {
        tBlock.ending = true;
        if (!tBlock.out) tBlock.drop();
    }
};

ScratchLease::Block& threadBlock()
{
    thread_local BlockReaper reaper;
    (void)reaper;
    return tBlock;
}
}  // namespace

uint8_t* ScratchLease::reserve(size_t bytes)
{
    if (!block_) {
        Block& shared = threadBlock();
        if (kind_ == THREAD && !shared.out) {
            shared.out = true;
            block_ = &shared;
        } else {
            block_ = new Block{nullptr, 0, false, false};
            own_ = true;
        }
    }
    return block_->grow(bytes);
}

void ScratchLease::release()
{
    if (!block_) return;
    if (own_) {
        block_->drop();
        delete block_;
    } else {
        block_->out = false;
        if (block_->ending) block_->drop();
    }
    block_ = nullptr;
    own_ = false;
}

size_t ScratchLease::capacity() const
{
    return block_ ? block_->size : 0;
}
