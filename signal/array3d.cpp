// Overflow-checked element count of array3d.
#include "signal/array3d.h"

#include <stdexcept>

namespace veltrix {

std::uint64_t array3d_element_count(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // Any zero extent gives 0 before the checks, so huge other extents never throw.
    if (a == 0 || b == 0 || c == 0) {
        return 0;
    }
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    // The second multiply runs only if the first fit.
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        throw std::overflow_error("array3d overflow");
    }
    return abc;
}

}  // namespace veltrix
