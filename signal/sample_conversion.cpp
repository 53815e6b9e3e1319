// int8 samples as float32 signal matrices.
#include "signal/sample_conversion.h"

#include <algorithm>

namespace veltrix {

// Each int8 sample becomes its float value as std::copy assigns it; output rows start width floats
// apart, and columns cols to width are left unwritten.
void copy_rows_padded(const array2d<std::int8_t>& samples, float* out, std::uint64_t width) {
    const std::int8_t* in = samples.data();
    const std::uint64_t cols = samples.cols;
    for (std::uint64_t r = 0; r < samples.rows; ++r) {
        std::copy(in + r * cols, in + (r + 1) * cols, out + r * width);
    }
}

}  // namespace veltrix
