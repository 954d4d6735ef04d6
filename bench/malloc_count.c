// Counts the heap allocations of a program run under LD_PRELOAD and writes
// the count to the file named by MALLOC_COUNT_OUT when the program exits,
// also through _exit, which a release driver ends with.
#define _GNU_SOURCE
#include <stdatomic.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_long allocations;

void* malloc(size_t n) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_realloc(p, n);
}

static void report(void);

void _exit(int status) {
    report();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

__attribute__((destructor)) static void report(void) {
    const char* out = getenv("MALLOC_COUNT_OUT");
    if (!out) return;
    FILE* f = fopen(out, "w");
    if (!f) return;
    fprintf(f, "%ld\n", (long)atomic_load(&allocations));
    fclose(f);
}
