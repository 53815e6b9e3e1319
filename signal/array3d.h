// Contiguous three-dimensional array in C order; always owns its elements.
#pragma once

#include <cstdint>

#include "signal/default_init_vector.h"

namespace veltrix {

// a * b * c; 0 when any extent is 0, else std::overflow_error "array3d overflow"
// when a * b or (a * b) * c does not fit in 64 bits.
std::uint64_t array3d_element_count(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// Filled field by field: set the extents, size storage to element_count(...),
// then write element (i, j, k) at (i * extent1 + j) * extent2 + k. A plain
// resize leaves the elements unwritten; where zeros matter, fill explicitly
// (assign(count, T{})).
template <typename T>
struct array3d {
    std::uint64_t extent0 = 0;
    std::uint64_t extent1 = 0;
    std::uint64_t extent2 = 0;
    default_init_vector<T> storage;

    static std::uint64_t element_count(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        return array3d_element_count(a, b, c);
    }
};

}  // namespace veltrix
