// Hilbert envelope through the one-sided spectrum of every row.
#include "signal/envelope.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "signal/per_thread_scratch.h"

// No plan cache: every transform builds its plan, so no state is kept between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>

namespace veltrix {

namespace {

// |z| as the library hypot gives it, after rounding to float, at a fraction of
// its cost. For the analytic signal of float samples the squares cannot overflow,
// and what they lose to underflow lies far below the smallest float; an infinite
// or NaN result is recomputed by hypot, which keeps its rules for those
// (hypot(inf, NaN) is inf).
inline double magnitude(std::complex<double> z) {
    const double re = z.real();
    const double im = z.imag();
    const double m = std::sqrt(re * re + im * im);
    return std::isfinite(m) ? m : std::hypot(re, im);
}

// Rows transformed by one pocketfft call: its plan serves them all, and it
// runs the rows two by two in vector registers, each with the arithmetic of a
// transform of that row alone, so the results do not depend on the grouping.
constexpr std::uint64_t rows_per_batch = 8;

}  // namespace

array2d<float> envelope(const array2d<float>& x) {
    if (x.cols == 0) {
        throw std::invalid_argument("preprocessing: empty signal rows");
    }
    // Every element is written by the row loop, on the thread that computes it.
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    envelope_rows(x, out);
    return out;
}

void envelope_rows(const array2d<float>& x, array2d<float>& out) {
    using complex = std::complex<double>;
    const std::uint64_t rows = x.rows;
    const std::uint64_t n = x.cols;
    const std::uint64_t half = n / 2;
    const std::uint64_t bins = half + 1;
    const float* in = x.data();
    float* dst = out.data();
    const double inverse_scale = 1.0 / static_cast<double>(n);
    const std::uint64_t batches = (rows + rows_per_batch - 1) / rows_per_batch;
    // Per thread: a batch of rows in double, their one-sided bins, the analytic
    // spectra and their inverse transforms. The spectra start zeroed.
    per_thread_scratch<double> samples(rows_per_batch * n);
    per_thread_scratch<complex> spectra(rows_per_batch * (bins + 2 * n));
    // The transforms allocate their plans; a failure there is kept and raised after the loop.
    std::exception_ptr failure;
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::uint64_t batch = 0; batch < batches; ++batch) {
        try {
            const std::uint64_t r0 = batch * rows_per_batch;
            const std::uint64_t count = std::min(rows_per_batch, rows - r0);
            double* xd = samples.local();
            complex* X = spectra.local();
            complex* h = X + rows_per_batch * bins;
            complex* y = h + rows_per_batch * n;
            for (std::uint64_t j = 0; j < count * n; ++j) {
                xd[j] = static_cast<double>(in[r0 * n + j]);
            }
            // One plan per batch; every row is transformed exactly as alone (one line each).
            const pocketfft::shape_t shape{static_cast<std::size_t>(count), static_cast<std::size_t>(n)};
            pocketfft::r2c(shape, {static_cast<std::ptrdiff_t>(n * sizeof(double)), sizeof(double)},
                           {static_cast<std::ptrdiff_t>(bins * sizeof(complex)), sizeof(complex)}, 1,
                           pocketfft::FORWARD, xd, X, 1.0, 1);
            for (std::uint64_t r = 0; r < count; ++r) {
                const complex* Xr = X + r * bins;
                complex* hr = h + r * n;
                // Weights of the discrete analytic signal: 1 at DC and at the Nyquist bin of an
                // even length, 2 for the other positive frequencies, 0 for the negative ones.
                hr[0] = Xr[0];
                const std::uint64_t doubled_end = n % 2 == 0 ? half : half + 1;
                for (std::uint64_t k = 1; k < doubled_end; ++k) {
                    hr[k] = 2.0 * Xr[k];
                }
                if (n % 2 == 0) {
                    hr[half] = Xr[half];
                }
                // hr[half + 1 ..] stay zero: the scratch starts zeroed and no row writes there.
            }
            const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(n * sizeof(complex));
            pocketfft::c2c(shape, {row_bytes, sizeof(complex)}, {row_bytes, sizeof(complex)}, {1},
                           pocketfft::BACKWARD, h, y, inverse_scale, 1);
            float* yr = dst + r0 * n;
            for (std::uint64_t j = 0; j < count * n; ++j) {
                yr[j] = static_cast<float>(magnitude(y[j]));
            }
        } catch (...) {
#pragma omp critical(envelope_failure)
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace veltrix
