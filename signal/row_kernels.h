// Per-row normalisation, gating, detrending and moving average of float signal matrices.
#pragma once

#include <cstdint>
#include <string>

#include "signal/arrays.h"

namespace veltrix {

// Each function reads `x` (one signal per row, never modified) and returns a new
// matrix; sums, extremes and slopes are formed in double, each output rounded once.

// mode "max" (scale by the largest |x|), "zscore" (population variance) or "minmax";
// std::invalid_argument "Unknown normalization mode: <mode>" otherwise. A row whose
// scale would divide by 0 is scaled by 1; NaN samples never become an extreme.
array2d<float> normalize(const array2d<float>& x, const std::string& mode);

// Columns [start, e) of every row, e = end, or the row length when end is 0;
// std::invalid_argument "Invalid gate range [start:e] for signal length len."
// unless start < e <= len.
array2d<float> gate(const array2d<float>& x, std::uint64_t start, std::uint64_t end);

// Every row minus its least-squares line over the sample index; rows of fewer
// than two samples are copied.
array2d<float> detrend(const array2d<float>& x);

// Boxcar of `window` weights 1 / window, zero-padded at the edges (the divisor
// stays `window`), reaching one sample further right than left for an even
// window; rows shorter than the window are copied; window 0 gives zeros.
array2d<float> moving_average(const array2d<float>& x, std::uint64_t window);

}  // namespace veltrix
