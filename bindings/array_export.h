// NumPy export (capsule-owned results, views that keep their owner alive) and
// the array requests with which wrappers accept NumPy arguments.
//
// Views and replaced buffers: a view points into a buffer of a bound object.
// Every view of a buffer shares one lease, registered under the buffer's first
// element. An operation that is about to drop or replace an exported buffer
// calls retire_buffer, which moves the std::vector into the lease; that keeps
// its heap block at the same address until the last view dies. Old views keep
// showing the old data and never reach freed memory.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "signal/arrays.h"

namespace veltrix {

namespace nb = nanobind;

// ---- array requests (arguments) ---------------------------------------------

using float_matrix_arg = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using float_vector_arg = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using sample_matrix_arg = nb::ndarray<const std::int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using label_vector_arg = nb::ndarray<const std::int8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using start_indices_arg = nb::ndarray<std::int32_t, nb::device::cpu>;
using index_list_arg = nb::ndarray<std::int64_t, nb::device::cpu>;

// A read-only view of a float matrix argument, for kernels that take array2d.
array2d<float> as_matrix_view(const float_matrix_arg& a);

// The elements of an array of any layout, in row-major order of their indices.
template <typename T, typename... Ts>
std::vector<T> elements_row_major(const nb::ndarray<T, Ts...>& a) {
    std::size_t count = 1;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        count *= a.shape(d);
    }
    std::vector<T> out;
    out.reserve(count);
    if (count == 0) {
        return out;
    }
    std::vector<std::size_t> index(a.ndim(), 0);
    const T* base = a.data();
    for (std::size_t n = 0; n < count; ++n) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < a.ndim(); ++d) {
            offset += static_cast<std::int64_t>(index[d]) * a.stride(d);
        }
        out.push_back(base[offset]);
        for (std::size_t d = a.ndim(); d-- > 0;) {
            if (++index[d] < a.shape(d)) {
                break;
            }
            index[d] = 0;
        }
    }
    return out;
}

// ---- new arrays that own a moved container -------------------------------------

// Wraps a heap object in an unnamed capsule that deletes it.
template <typename Container>
nb::capsule owning_capsule(std::unique_ptr<Container>& heap) {
    nb::capsule owner(heap.get(), [](void* p) noexcept { delete static_cast<Container*>(p); });
    heap.release();
    return owner;
}

// Moves `values` out (it is empty afterwards) into a new 1-D NumPy array.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>& values) {
    auto heap = std::make_unique<std::vector<T>>(std::move(values));
    T* first = heap->data();
    const std::size_t shape[1] = {heap->size()};
    nb::capsule owner = owning_capsule(heap);
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(first, 1, shape, owner);
}

// Moves the matrix out into a new 2-D NumPy array (rows, cols).
template <typename T>
nb::object to_numpy(array2d<T>& matrix) {
    auto heap = std::make_unique<array2d<T>>(std::move(matrix));
    T* first = heap->data();
    const std::size_t shape[2] = {heap->rows, heap->cols};
    nb::capsule owner = owning_capsule(heap);
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(first, 2, shape, owner).cast();
}

// Moves the cube out into a new 3-D NumPy array (extent0, extent1, extent2).
template <typename T>
nb::object to_numpy(array3d<T>& cube) {
    auto heap = std::make_unique<array3d<T>>(std::move(cube));
    T* first = heap->storage.data();
    const std::size_t shape[3] = {heap->extent0, heap->extent1, heap->extent2};
    nb::capsule owner = owning_capsule(heap);
    return nb::ndarray<nb::numpy, T, nb::ndim<3>>(first, 3, shape, owner).cast();
}

// A new 1-D array holding a copy: the caller's array never shares the object's memory.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> copy_to_numpy(const std::vector<T>& values) {
    std::vector<T> copy(values);
    return to_numpy(copy);
}

// ---- views of buffers inside bound objects -------------------------------------

struct buffer_lease {
    const void* base = nullptr;     // first element of the leased buffer
    std::shared_ptr<void> retired;  // the buffer, once its object has let it go
    ~buffer_lease();
};

// The lease shared by the live views of the buffer starting at `base`,
// created when there is none.
std::shared_ptr<buffer_lease> acquire_lease(const void* base);
// The live lease of the buffer starting at `base`, or null.
std::shared_ptr<buffer_lease> find_lease(const void* base);
// Unregisters a lease whose buffer has been retired.
void forget_lease(const buffer_lease& lease) noexcept;

// The owner of a view: keeps `self` alive and, for a non-empty buffer, its lease.
nb::object view_owner(nb::handle self, const void* base);

// A writable NumPy view of `shape` elements from `first`, which lies inside
// `buffer`, a buffer of the bound object `self`.
template <typename T, typename Alloc>
nb::object export_view(nb::handle self, const std::vector<T, Alloc>& buffer, T* first,
                       std::initializer_list<std::size_t> shape) {
    nb::object owner = view_owner(self, buffer.empty() ? nullptr : buffer.data());
    return nb::ndarray<nb::numpy, T>(first, shape.size(), shape.begin(), owner).cast();
}

// Before an operation drops or replaces `buffer` without reading it again:
// live views take the buffer over, and `buffer` is left empty.
template <typename T, typename Alloc>
void retire_buffer(std::vector<T, Alloc>& buffer) {
    if (buffer.empty()) {
        return;
    }
    std::shared_ptr<buffer_lease> lease = find_lease(buffer.data());
    if (!lease) {
        return;
    }
    auto holder = std::make_shared<std::vector<T, Alloc>>();
    *holder = std::move(buffer);  // a move keeps the heap block where the views point
    lease->retired = std::move(holder);
    forget_lease(*lease);
}

}  // namespace veltrix
