// int8 samples as float32 signal matrices.
#pragma once

#include <cstdint>

#include "signal/arrays.h"

namespace veltrix {

// Every sample as its plain value (-128 ... 127), unscaled, in a new matrix.
array2d<float> samples_to_float(const array2d<std::int8_t>& samples);

}  // namespace veltrix
