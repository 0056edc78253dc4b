#pragma once
// A vector for large buffers that are filled right after they are sized
// (captured frames, decoded images): sizing it leaves trivial elements
// uninitialised instead of writing zeros over memory that is about to be
// overwritten anyway, which for a 4K frame is a pass over 33 MB and every
// page touched once more than needed.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zolt::platform {

// Constructs elements given no value by default-initialisation; everything
// else is the underlying allocator's.
template <class T, class Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
    using Traits = std::allocator_traits<Base>;

  public:
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    DefaultInitAllocator() = default;

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

// resize(n) and UninitVector<T>(n) leave new trivial elements unset; every
// other member behaves as std::vector's.
template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace zolt::platform
