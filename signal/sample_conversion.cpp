// int8 samples as float32 signal matrices.
#include "signal/sample_conversion.h"

#include <algorithm>

namespace veltrix {

array2d<float> samples_to_float(const array2d<std::int8_t>& samples) {
    array2d<float> out(samples.rows, samples.cols);
    const std::int8_t* in = samples.data();
    float* dst = out.data();
    const auto rows = static_cast<std::int64_t>(samples.rows);
    const std::uint64_t cols = samples.cols;
    // Below 9 rows a thread team costs more than the copy.
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int8_t* src = in + r * cols;
        float* row = dst + r * cols;
        for (std::uint64_t c = 0; c < cols; ++c) {
            row[c] = static_cast<float>(src[c]);
        }
    }
    return out;
}

void copy_rows_padded(const array2d<std::int8_t>& samples, float* out, std::uint64_t width) {
    const std::int8_t* in = samples.data();
    const std::uint64_t cols = samples.cols;
    for (std::uint64_t r = 0; r < samples.rows; ++r) {
        std::copy(in + r * cols, in + (r + 1) * cols, out + r * width);
    }
}

}  // namespace veltrix
