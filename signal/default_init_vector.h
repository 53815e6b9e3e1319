// A std::vector whose resize leaves trivially copyable elements unwritten, for
// large buffers that are overwritten whole: the pages are then first touched by
// the threads that fill them instead of by a serial zero fill, and a large
// buffer is backed by huge pages where the kernel gives them.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "signal/huge_pages.h"

namespace veltrix {

template <typename T>
struct default_init_allocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U>;
    };

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }

    // Value-less construction writes nothing for trivially copyable types, so
    // std::complex (whose default constructor zeroes) is left unwritten as well;
    // callers that need a value pass it (resize(n, value), assign(n, value)).
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
            ::new (static_cast<void*>(p)) U;
        }
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using default_init_vector = std::vector<T, default_init_allocator<T>>;

}  // namespace veltrix
