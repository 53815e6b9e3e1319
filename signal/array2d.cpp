// Overflow-checked element count of array2d.
#include "signal/array2d.h"

#include <stdexcept>

namespace veltrix {

std::uint64_t array2d_element_count(std::uint64_t rows, std::uint64_t cols) {
    if (rows != 0) {
        // A 128-bit product cannot wrap, so any bit above the low 64 shows the overflow.
        const unsigned __int128 product = static_cast<unsigned __int128>(rows) * cols;
        if (product >> 64 != 0) {
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        }
    }
    return rows * cols;
}

}  // namespace veltrix
