#ifndef BASE_HEAPTUNING_H
#define BASE_HEAPTUNING_H

// Sets the C library's heap for many worker threads that take and give back
// megabytes at a time (a decoded slice, a compressed batch): each thread's
// heap then grows and shrinks in steps of megabytes instead of pages, so the
// workers no longer queue on the process-wide memory-map lock for every
// step. Call once at the start of a program, before any thread starts. Left
// alone when the environment already tunes the heap (GLIBC_TUNABLES, or the
// MALLOC_TOP_PAD_ and MALLOC_MMAP_THRESHOLD_ variables, each for its own).
void tuneHeapForThreads();

// Once tuneHeapForThreads() has set the heap up, asks for transparent huge
// pages over the thread heap that holds block (a block the calling thread
// has just allocated). Eight fresh worker heaps then take a fault, and give
// their memory back at exit, per 2 MiB instead of per 4 KiB page: at eight
// threads on a small input those faults and the freeing at exit took
// several hundredths of the run. Returns whether it advised; false for a
// block of the main heap, with the heap left as the environment set it, or
// under a sanitizer's allocator.
bool adviseHugePagesForThreadHeap(const void* block);

#endif
