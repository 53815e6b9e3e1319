// int8 samples as float32 signal matrices.
#pragma once

#include <cstdint>

#include "signal/arrays.h"

namespace veltrix {

// Every sample as its plain value (-128 ... 127), unscaled, in a new matrix.
array2d<float> samples_to_float(const array2d<std::int8_t>& samples);

// Row r of `samples` as floats into the first columns of row r of `out`, a
// matrix of `width` >= samples.cols columns; the rest of each row is untouched.
void copy_rows_padded(const array2d<std::int8_t>& samples, float* out, std::uint64_t width);

// One signal of `cols` samples as floats, then `pad` up to `width` >= cols
// columns: every element of the output row is written.
inline void write_row_padded(const std::int8_t* samples, std::uint64_t cols, float* out, std::uint64_t width,
                             float pad) {
    for (std::uint64_t c = 0; c < cols; ++c) {
        out[c] = static_cast<float>(samples[c]);
    }
    for (std::uint64_t c = cols; c < width; ++c) {
        out[c] = pad;
    }
}

}  // namespace veltrix
