#ifndef BASE_DEFAULTINITALLOCATOR_H
#define BASE_DEFAULTINITALLOCATOR_H

#include <memory>
#include <new>
#include <utility>

// A vector allocator whose resize leaves new elements of trivial types
// uninitialised: large buffers that are filled before they are read cost no
// zeroing, and pages never written are never touched.
template <class T, class A = std::allocator<T>>
class DefaultInitAllocator : public A {
    typedef std::allocator_traits<A> Traits;

public:
    template <class U>
    struct rebind {
        typedef DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>> other;
    };
    using A::A;

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        Traits::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

#endif
