// int8 samples as float32 signal matrices.
#pragma once

#include <cstdint>

#include "signal/arrays.h"

namespace veltrix {

// Row r of `samples` as floats into the first columns of row r of `out`, a
// matrix of `width` >= samples.cols columns; the rest of each row is untouched.
void copy_rows_padded(const array2d<std::int8_t>& samples, float* out, std::uint64_t width);

}  // namespace veltrix
