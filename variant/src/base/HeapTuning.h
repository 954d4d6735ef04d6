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

#endif
