// Butterworth low-pass (order 3) and band-pass (order 6) filters of float signal matrices.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "signal/arrays.h"

namespace veltrix {

// Transfer function b(z) / a(z), coefficients of z^0, z^-1, ... in order; a[0] == 1.
struct ba_coeffs {
    std::vector<double> b;
    std::vector<double> a;
};

// Bilinear transform of an all-pole analog filter. The poles are first multiplied
// by `scale` (in place); the digital zeros are `zeros_at_plus_one` at z = +1 and
// three at z = -1; the gain makes the magnitude exactly 1 at `zref`. K = 2 * fs.
ba_coeffs bilinear_zpk_to_ba(std::vector<std::complex<double>>& poles, std::size_t zeros_at_plus_one,
                             double scale, double K, std::complex<double> zref);

// The designs, with the cut-off checks of the filters below.
ba_coeffs butter_lowpass_design(double cutoff, double fs);
ba_coeffs butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

// Every row filtered in one causal pass from zero state (no padding, no backward
// pass). std::invalid_argument "preprocessing: empty signal rows" for zero-length
// rows, then the cut-off check: 0 < cutoff < fs / 2, or 0 < low < high < fs / 2.
array2d<float> butter_lowpass(const array2d<float>& x, double cutoff, double fs);
array2d<float> butter_bandpass(const array2d<float>& x, double cutoff_low, double cutoff_high, double fs);

// The row loops: `out` has the shape of `x`; the coefficients have 4 (low-pass)
// and 7 (band-pass) elements.
void butter_lowpass_rows(const array2d<float>& x, const ba_coeffs& f, array2d<float>& out);
void butter_bandpass_rows(const array2d<float>& x, const ba_coeffs& f, array2d<float>& out);

}  // namespace veltrix
