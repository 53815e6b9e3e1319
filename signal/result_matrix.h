// Result matrices of the row kernels: unwritten, on pages that are cheap to fault in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signal/array2d.h"

namespace veltrix {

// Asks for transparent huge pages on the whole 2 MiB pages inside [p, p + bytes),
// where the system grants them on request; a result of hundreds of MiB then costs
// a few hundred page faults instead of tens of thousands, when the threads first
// write it and when it is released. Only advice: nothing changes if it is declined.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// An owning matrix whose elements are left for the kernel's row loop to write,
// each by the thread that computes it.
template <typename T>
array2d<T> uninitialized_result(std::uint64_t rows, std::uint64_t cols) {
    array2d<T> m = array2d<T>::uninitialized(rows, cols);
    advise_huge_pages(m.storage.data(), m.storage.size() * sizeof(T));
    return m;
}

}  // namespace veltrix
