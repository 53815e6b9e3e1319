// Transparent huge pages for large buffers, as NumPy asks for its own large arrays.
#include "signal/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace veltrix {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    if (bytes < (std::size_t{1} << 22)) {
        return;
    }
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge_page - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

}  // namespace veltrix
