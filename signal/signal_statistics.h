// Per-row statistics of float signal and PSD matrices, the magnitude spectrum of one signal and a time axis.
#pragma once

#include <cstdint>
#include <vector>

#include "signal/arrays.h"

namespace veltrix {

// Every per-row routine reads its matrix in place, computes in double and returns one value
// per row.

// Pearson kurtosis m4 / m2^2 from population moments; NaN for a row of zero variance
// (also for one column) and for zero columns.
std::vector<double> kurt(const array2d<float>& x);

// num evenly spaced times from tzero to tzero + delta_t, both included; delta_t is the span.
std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num);

struct fft_spec_result {
    std::vector<double> magnitude;  // |X[k]| of the unscaled real FFT, n / 2 + 1 bins
    std::vector<double> freqs;      // k / (d * n), cycles per unit of d
};

// Magnitude spectrum of one signal of n samples spaced d apart.
fft_spec_result fft_spec(const std::vector<float>& signal, double d);

// Shannon entropy, in units of log base, of each row normalised to unit sum; 0 for a row
// that sums to 0 and for zero columns.
std::vector<double> spectral_entropy(const array2d<float>& psd, double base);

// exp(mean(ln(p + 1e-10))) / mean(p); 0 for a row whose mean is 0.
std::vector<double> spectral_flatness(const array2d<float>& psd);

// sum(f * p) / sum(p); 0 for a row that sums to 0. std::invalid_argument
// "spectral_centroid: freqs/psd length mismatch" unless freqs has psd.cols values.
std::vector<double> spectral_centroid(const std::vector<float>& freqs, const array2d<float>& psd);

// Energy of the bins at or above critical_freq divided by the energy of the bins below it;
// 0 when there is none below. std::invalid_argument "spectral_energy_ratio: freqs/psd length
// mismatch" unless freqs has psd.cols values.
std::vector<double> spectral_energy_ratio(const std::vector<float>& freqs, const array2d<float>& psd,
                                          double critical_freq);

}  // namespace veltrix
