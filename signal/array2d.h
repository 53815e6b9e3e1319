// Row-major matrix that owns its elements or views a buffer owned elsewhere.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrix {

// rows * cols, or std::overflow_error "array2d: rows*cols overflows size_t"
// when the product does not fit in 64 bits (a zero row count never overflows).
std::uint64_t array2d_element_count(std::uint64_t rows, std::uint64_t cols);

template <typename T>
struct array2d {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> storage;  // owned elements; empty for a view
    T* external = nullptr;   // first element of a viewed buffer; null when owning

    array2d() = default;
    array2d(std::uint64_t rows, std::uint64_t cols) : array2d(rows, cols, T{}) {}
    array2d(std::uint64_t rows, std::uint64_t cols, T value)
        : rows(rows), cols(cols), storage(array2d_element_count(rows, cols), value) {}

    // A view of rows * cols C-contiguous elements that must outlive it.
    static array2d view(T* first, std::uint64_t rows, std::uint64_t cols) {
        array2d v;
        v.rows = rows;
        v.cols = cols;
        v.external = first;
        return v;
    }

    T* data() { return storage.empty() ? external : storage.data(); }
    const T* data() const { return storage.empty() ? external : storage.data(); }
};

}  // namespace veltrix
