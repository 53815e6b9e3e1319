// Hilbert envelope (magnitude of the analytic signal) of float signal matrices.
#pragma once

#include "signal/arrays.h"

namespace veltrix {

// Every row's envelope, computed in double through a forward real FFT and a
// backward complex FFT of the one-sided spectrum; std::invalid_argument
// "preprocessing: empty signal rows" for zero-length rows.
array2d<float> envelope(const array2d<float>& x);

// The row loop of envelope: `out` has the shape of `x`, every element is written.
void envelope_rows(const array2d<float>& x, array2d<float>& out);

}  // namespace veltrix
