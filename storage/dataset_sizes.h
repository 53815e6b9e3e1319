// Sizes of datasets and of the buffers that hold them.
#pragma once

#include <cstdint>

#include <H5Cpp.h>

namespace veltrix {

// a * b, or std::overflow_error "HDF5 dataset size overflows size_t" when it
// does not fit in 64 bits.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b);

// Number of elements of a dataspace (0 for a null dataspace).
std::uint64_t element_count(const H5::DataSpace& space);

}  // namespace veltrix
