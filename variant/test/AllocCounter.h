#ifndef TEST_ALLOCCOUNTER_H
#define TEST_ALLOCCOUNTER_H

// Tests that check a hot path allocates nothing once warm read this count of
// every operator new in the test binary. Sanitizers bring their own
// allocator, so there the count is not kept and such tests are not built.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUANDREL_COUNTS_ALLOCATIONS 1
namespace testutil {
long allocationCount();
}
#endif

#endif
