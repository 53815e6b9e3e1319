// Sizes of datasets and of the buffers that hold them.
#include "storage/dataset_sizes.h"

#include <stdexcept>

namespace veltrix {

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::overflow_error("HDF5 dataset size overflows size_t");
    }
    return out;
}

std::uint64_t element_count(const H5::DataSpace& space) {
    const hssize_t n = space.getSimpleExtentNpoints();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace veltrix
