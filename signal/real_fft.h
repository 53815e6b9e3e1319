// One-dimensional forward real FFT of a double signal.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace veltrix {

// The n / 2 + 1 unnormalised bins X[k] = sum_j x[j] e^(-2 pi i j k / n); one zero
// bin for n == 0. One thread, a fresh plan per call.
std::vector<std::complex<double>> rfft_1d(const double* x, std::uint64_t n);

}  // namespace veltrix
