// Transparent huge pages for large buffers, as NumPy asks for its own large arrays.
#pragma once

#include <cstddef>

namespace veltrix {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge
// pages, for a buffer of at least 4 MiB: the threads that first write a large
// output then take one page fault per 2 MiB instead of one per 4 KiB. A kernel
// that does not take the advice leaves the buffer as it is.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace veltrix
