// Butterworth low-pass (order 3) and band-pass (order 6) filters of float signal matrices.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "signal/arrays.h"
#include "signal/second_order_sections.h"

namespace veltrix {

// gain * prod(1 - zero z^-1) / prod(1 - pole z^-1).
struct digital_zpk {
    std::vector<std::complex<double>> zeros;
    std::vector<std::complex<double>> poles;
    double gain;
};

// Bilinear transform of an all-pole analog filter. The poles are first multiplied
// by `scale` (in place); the digital zeros are `zeros_at_plus_one` at z = +1 and
// three at z = -1; the gain makes the magnitude exactly 1 at `zref`. K = 2 * fs.
digital_zpk bilinear_zpk(std::vector<std::complex<double>>& poles, std::size_t zeros_at_plus_one, double scale,
                         double K, std::complex<double> zref);

// The filter as a cascade with a0 = 1: section k holds the poles numbered in
// pole_groups[k] (a conjugate pair, a real pair or one real pole) and as many of
// the real zeros, the gain folded into the first section. Unlike one polynomial
// of the whole order, the sections keep their poles where they are when the poles
// crowd near z = 1 (narrow or low bands).
std::vector<sos_section> zpk_to_sections(const digital_zpk& f, const std::vector<std::vector<std::size_t>>& pole_groups);

// The designs, with the cut-off checks of the filters below.
std::vector<sos_section> butter_lowpass_design(double cutoff, double fs);
std::vector<sos_section> butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

// Every row filtered in one causal pass from zero state (no padding, no backward
// pass), in double, each output rounded to float once. std::invalid_argument
// "preprocessing: empty signal rows" for zero-length rows, then the cut-off check:
// 0 < cutoff < fs / 2, or 0 < low < high < fs / 2.
array2d<float> butter_lowpass(const array2d<float>& x, double cutoff, double fs);
array2d<float> butter_bandpass(const array2d<float>& x, double cutoff_low, double cutoff_high, double fs);

// The row loops: `out` has the shape of `x`; 2 sections (low-pass) and 3 (band-pass).
void butter_lowpass_rows(const array2d<float>& x, const std::vector<sos_section>& sections, array2d<float>& out);
void butter_bandpass_rows(const array2d<float>& x, const std::vector<sos_section>& sections, array2d<float>& out);

}  // namespace veltrix
