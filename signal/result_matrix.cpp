// Huge-page advice for large result buffers.
#include "signal/result_matrix.h"

#include <cstdint>

#include <sys/mman.h>

namespace veltrix {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (p != nullptr && first < last) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only: errors are ignored
    }
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace veltrix
