// The sliding weighted sum shared by the FIR smoothing kernels.
#pragma once

#include <cstdint>

namespace veltrix {

// acc[j] = sum over l in [0, taps) of w[l] * x[j + l] for j in [0, count), in
// double, terms added in ascending l. Taps run in the outer loop so that the
// inner loop over j is contiguous and vectorises; x must hold count + taps - 1
// samples.
inline void correlate_row(const float* x, const double* w, std::uint64_t taps, std::uint64_t count, double* acc) {
    for (std::uint64_t j = 0; j < count; ++j) {
        acc[j] = 0.0;
    }
    for (std::uint64_t l = 0; l < taps; ++l) {
        const double wl = w[l];
        const float* xl = x + l;
#pragma omp simd
        for (std::uint64_t j = 0; j < count; ++j) {
            acc[j] += wl * static_cast<double>(xl[j]);
        }
    }
}

}  // namespace veltrix
