// A std::vector whose resize leaves trivial elements unwritten, for large
// buffers that are overwritten whole: the pages are then first touched by the
// threads that fill them instead of by a serial zero fill.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrix {

template <typename T>
struct default_init_allocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U>;
    };

    // Value-less construction default-initialises (no zero fill for trivial types).
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using default_init_vector = std::vector<T, default_init_allocator<T>>;

}  // namespace veltrix
