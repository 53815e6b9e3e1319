// Row-major matrix that owns its elements or views a buffer owned elsewhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "signal/default_init_vector.h"

namespace veltrix {

// rows * cols, or std::overflow_error "array2d: rows*cols overflows size_t"
// when the product does not fit in 64 bits (a zero row count never overflows).
std::uint64_t array2d_element_count(std::uint64_t rows, std::uint64_t cols);

template <typename T>
struct array2d {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    default_init_vector<T> storage;  // owned elements; empty for a view
    T* external = nullptr;   // first element of a viewed buffer; null when owning

    array2d() = default;
    array2d(std::uint64_t rows, std::uint64_t cols) : array2d(rows, cols, T{}) {}
    array2d(std::uint64_t rows, std::uint64_t cols, T value)
        : rows(rows), cols(cols), storage(array2d_element_count(rows, cols), value) {}

    array2d(const array2d& other) : rows(other.rows), cols(other.cols), external(other.external) {
        storage.resize(other.storage.size());
        if (storage.empty()) {
            return;
        }
        const bool by_rows = storage.size() == rows * cols;  // always, for an owning matrix
        copy_in_rows(other.storage.data(), storage.data(), by_rows ? rows : 1, by_rows ? cols : storage.size());
    }
    array2d& operator=(const array2d&) = default;
    // A moved-from matrix is empty: its extents never outlive its storage.
    array2d(array2d&& other) noexcept
        : rows(other.rows), cols(other.cols), storage(std::move(other.storage)), external(other.external) {
        other.rows = 0;
        other.cols = 0;
    }
    array2d& operator=(array2d&& other) noexcept {
        if (this != &other) {
            rows = other.rows;
            cols = other.cols;
            storage = std::move(other.storage);
            external = other.external;
            other.rows = 0;
            other.cols = 0;
        }
        return *this;
    }

    // An owning matrix whose elements are left unwritten, for results that
    // are overwritten whole (by parallel loops, so that each thread touches
    // its own pages first).
    static array2d uninitialized(std::uint64_t rows, std::uint64_t cols) {
        array2d m;
        m.storage.resize(array2d_element_count(rows, cols));
        m.rows = rows;
        m.cols = cols;
        return m;
    }

    // An owning copy of the rows * cols C-contiguous elements at `first`.
    static array2d copy_of(const T* first, std::uint64_t rows, std::uint64_t cols) {
        array2d m = uninitialized(rows, cols);
        if (!m.storage.empty()) {
            copy_in_rows(first, m.storage.data(), rows, cols);
        }
        return m;
    }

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

private:
    // A large copy is written row-parallel into unwritten storage, so that the
    // threads that copy the rows touch their pages first; below 4 MiB (or 9 rows)
    // a thread team costs more than it saves.
    static void copy_in_rows(const T* from, T* to, std::uint64_t rows, std::uint64_t width) {
        const auto n_rows = static_cast<std::int64_t>(rows);
        const bool large = rows * width * sizeof(T) >= (std::uint64_t{1} << 22);
#pragma omp parallel for schedule(static) if (large && n_rows >= 9)
        for (std::int64_t r = 0; r < n_rows; ++r) {
            std::copy(from + r * width, from + (r + 1) * width, to + r * width);
        }
    }
};

}  // namespace veltrix
