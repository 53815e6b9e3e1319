// int8 samples as float32 signal matrices.
#pragma once

#include <cstdint>

namespace veltrix {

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
