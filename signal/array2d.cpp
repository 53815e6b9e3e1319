// Overflow-checked element count of array2d.
#include "signal/array2d.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace veltrix {

std::uint64_t array2d_element_count(std::uint64_t rows, std::uint64_t cols) {
    if (rows != 0) {
        const unsigned __int128 product = static_cast<unsigned __int128>(rows) * cols;
        if (product >> 64 != 0) {
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        }
    }
    return rows * cols;
}

template <typename T>
array2d<T> parallel_copy(const array2d<T>& source) {
    auto copy = array2d<T>::uninitialized(source.rows, source.cols);
    const auto rows = static_cast<std::int64_t>(source.rows);
    const std::uint64_t cols = source.cols;
    const T* in = source.data();
    T* out = copy.data();
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t r = 0; r < rows; ++r) {
        std::copy(in + r * cols, in + (r + 1) * cols, out + r * cols);
    }
    return copy;
}

template array2d<std::int8_t> parallel_copy(const array2d<std::int8_t>&);
template array2d<float> parallel_copy(const array2d<float>&);

}  // namespace veltrix
