// The sliding weighted sum shared by the FIR smoothing kernels.
#pragma once

#include <cstdint>

namespace veltrix {

// out[j] = sum over l in [0, taps) of w[l] * x[j + l] for j in [0, count): the
// float samples widened to double, the terms added in ascending l starting from 0,
// the sum rounded to float once. x holds count + taps - 1 samples; `scratch` holds
// as many doubles. Runs the AVX2/FMA form where the processor has it, else the
// portable one; the choice is made once per process, so every call of a process,
// on any thread, gives the same result for the same row.
void correlate_row(const float* x, const double* w, std::uint64_t taps, std::uint64_t count, float* out,
                   double* scratch);

// The two forms, with that contract. The fused form rounds each multiply-add once.
void correlate_row_portable(const float* x, const double* w, std::uint64_t taps, std::uint64_t count,
                            float* out, double* scratch);
#if defined(__x86_64__)
void correlate_row_avx2_fma(const float* x, const double* w, std::uint64_t taps, std::uint64_t count,
                            float* out, double* scratch);
#endif

}  // namespace veltrix
