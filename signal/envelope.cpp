// Hilbert envelope through the one-sided spectrum of every row.
#include "signal/envelope.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "signal/per_thread_scratch.h"
#include "signal/real_fft.h"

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
    const float* in = x.data();
    float* dst = out.data();
    const pocketfft::shape_t shape{static_cast<std::size_t>(n)};
    const pocketfft::stride_t stride{sizeof(complex)};
    const pocketfft::shape_t axes{0};
    const double inverse_scale = 1.0 / static_cast<double>(n);
    // Per thread: the row in double, then the analytic spectrum and its inverse transform.
    // Both start zeroed.
    per_thread_scratch<double> samples(n);
    per_thread_scratch<complex> spectra(2 * n);
    // The transforms allocate their plans; a failure there is kept and raised after the loop.
    std::exception_ptr failure;
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::uint64_t r = 0; r < rows; ++r) {
        try {
            double* xd = samples.local();
            complex* h = spectra.local();
            complex* y = h + n;
            const float* xr = in + r * n;
            for (std::uint64_t j = 0; j < n; ++j) {
                xd[j] = static_cast<double>(xr[j]);
            }
            const std::vector<complex> bins = rfft_1d(xd, n);
            // Weights of the discrete analytic signal: 1 at DC and at the Nyquist bin of an
            // even length, 2 for the other positive frequencies, 0 for the negative ones.
            h[0] = bins[0];
            const std::uint64_t doubled_end = n % 2 == 0 ? half : half + 1;
            for (std::uint64_t k = 1; k < doubled_end; ++k) {
                h[k] = 2.0 * bins[k];
            }
            if (n % 2 == 0) {
                h[half] = bins[half];
            }
            // h[half + 1 ..] stay zero: the scratch starts zeroed and no row writes there.
            pocketfft::c2c(shape, stride, stride, axes, pocketfft::BACKWARD, h, y, inverse_scale, 1);
            float* yr = dst + r * n;
            for (std::uint64_t j = 0; j < n; ++j) {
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
