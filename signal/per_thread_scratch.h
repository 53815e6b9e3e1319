// Working buffers of the row kernels' OpenMP loops, one slice per thread.
#pragma once

#include <cstddef>
#include <new>

#include <omp.h>

#include "signal/default_init_vector.h"

namespace veltrix {

// Allocated whole on the calling thread before the loop, so that a failed
// allocation is an ordinary exception there and never leaves a loop body;
// each thread then reuses its slice for every row it handles. The slices are
// left unwritten (every user writes before it reads), so each thread's pages
// are first touched by that thread, not zeroed by the calling one.
template <typename T>
class per_thread_scratch {
public:
    explicit per_thread_scratch(std::size_t per_thread)
        : per_thread_(per_thread), buffer_(total(per_thread)) {}

    // The slice of the calling thread (thread 0 outside a parallel region).
    T* local() { return buffer_.data() + per_thread_ * static_cast<std::size_t>(omp_get_thread_num()); }

private:
    // A total that wraps around or exceeds what a vector can hold could never be
    // allocated: std::bad_alloc, before any allocation is tried.
    static std::size_t total(std::size_t per_thread) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(per_thread, static_cast<std::size_t>(omp_get_max_threads()), &n) ||
            n > default_init_vector<T>().max_size()) {
            throw std::bad_alloc();
        }
        return n;
    }

    std::size_t per_thread_;
    default_init_vector<T> buffer_;
};

}  // namespace veltrix
