// Hilbert envelope through the one-sided spectrum of every row.
#include "signal/envelope.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "signal/per_thread_scratch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// No plan cache: every transform builds its plan, so no state is kept between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>

namespace veltrix {

namespace {

// The transforms of one call: built once on the calling thread, then used by every
// thread (their execution only reads them).
struct envelope_plans {
    pocketfft::detail::pocketfft_r<double> forward;
    pocketfft::detail::pocketfft_c<double> backward;
    explicit envelope_plans(std::uint64_t n) : forward(n), backward(n) {}
};

// Lanes of pocketfft's vector type: rows transformed side by side, each lane with
// the arithmetic of a transform of its row alone, so that the results do not
// depend on the grouping. Inside the vector type the transforms work in place,
// which spares the copies into and out of its buffers that its array interface makes.
#ifndef POCKETFFT_NO_VECTORS
constexpr std::uint64_t lanes = pocketfft::detail::VLEN<double>::val;
using sample_pack = pocketfft::detail::vtype_t<double>;
#else
constexpr std::uint64_t lanes = 1;
using sample_pack = double;
#endif
using spectrum_pack = pocketfft::detail::cmplx<sample_pack>;

inline void set_lane(double& v, std::uint64_t, double value) { v = value; }
inline double get_lane(const double& v, std::uint64_t) { return v; }
inline double square_root(double v) { return std::sqrt(v); }
#ifndef POCKETFFT_NO_VECTORS
inline void set_lane(sample_pack& v, std::uint64_t l, double value) { v[l] = value; }
inline double get_lane(const sample_pack& v, std::uint64_t l) { return v[l]; }
inline sample_pack square_root(const sample_pack& v) {
#if defined(__SSE2__)
    if constexpr (sizeof(sample_pack) == sizeof(__m128d)) {
        return reinterpret_cast<sample_pack>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
    }
#endif
    sample_pack r = v;
    for (std::uint64_t l = 0; l < lanes; ++l) {
        r[l] = std::sqrt(v[l]);
    }
    return r;
}
#endif

// Envelopes of as many consecutive rows as Pack has lanes. `t` holds n packs,
// `h` n spectrum packs.
template <typename Pack>
void envelope_of_rows(const envelope_plans& plans, const float* in, float* out, std::uint64_t n, Pack* t,
                      pocketfft::detail::cmplx<Pack>* h) {
    constexpr std::uint64_t width = sizeof(Pack) / sizeof(double);
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t l = 0; l < width; ++l) {
            set_lane(t[j], l, static_cast<double>(in[l * n + j]));
        }
    }
    plans.forward.exec(t, 1.0, true);
    // The one-sided spectrum in the packed half-complex order of the real transform
    // (t[0], then re/im pairs, an even length ending with the real Nyquist term),
    // weighted for the discrete analytic signal: 1 at DC and at the Nyquist bin of an
    // even length, 2 for the other positive frequencies, 0 for the negative ones.
    const std::uint64_t half = n / 2;
    const Pack zero{};
    h[0].r = t[0];
    h[0].i = zero;
    std::uint64_t i = 1;
    std::uint64_t k = 1;
    for (; i + 1 < n; i += 2, ++k) {
        h[k].r = 2.0 * t[i];
        h[k].i = 2.0 * t[i + 1];
    }
    if (i < n) {
        h[half].r = t[i];  // the Nyquist bin of an even length
        h[half].i = zero;
        ++k;
    }
    for (; k < n; ++k) {
        h[k].r = zero;
        h[k].i = zero;
    }
    plans.backward.exec(h, 1.0 / static_cast<double>(n), false);
    // |y| as the library hypot gives it, after rounding to float, at a fraction of
    // its cost: sqrt(re^2 + im^2), correctly rounded as hypot's own result, a pack
    // at a time. For the analytic signal of float samples the squares cannot
    // overflow, and what they lose to underflow lies far below the smallest float;
    // an infinite or NaN result is recomputed by hypot, which keeps its rules for
    // those (hypot(inf, NaN) is inf).
    for (std::uint64_t j = 0; j < n; ++j) {
        const Pack m = square_root(h[j].r * h[j].r + h[j].i * h[j].i);
        for (std::uint64_t l = 0; l < width; ++l) {
            double v = get_lane(m, l);
            if (!std::isfinite(v)) {
                v = std::hypot(get_lane(h[j].r, l), get_lane(h[j].i, l));
            }
            out[l * n + j] = static_cast<float>(v);
        }
    }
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
    const std::uint64_t rows = x.rows;
    const std::uint64_t n = x.cols;
    if (rows == 0) {
        return;
    }
    const float* in = x.data();
    float* dst = out.data();
    const envelope_plans plans(n);
    const std::uint64_t groups = (rows + lanes - 1) / lanes;
    per_thread_scratch<sample_pack> samples(n);
    per_thread_scratch<spectrum_pack> spectra(n);
    // The rows after the last full group, one at a time, on the one thread that has that group.
    const bool lone_rows = rows % lanes != 0;
    std::vector<double> lone_samples(lone_rows ? n : 0);
    std::vector<pocketfft::detail::cmplx<double>> lone_spectrum(lone_rows ? n : 0);
    // The transforms allocate working memory; a failure there is kept and raised after the loop.
    std::exception_ptr failure;
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::uint64_t g = 0; g < groups; ++g) {
        try {
            const std::uint64_t r0 = g * lanes;
            const std::uint64_t count = std::min(lanes, rows - r0);
            if (count == lanes) {
                envelope_of_rows(plans, in + r0 * n, dst + r0 * n, n, samples.local(), spectra.local());
            } else {
                for (std::uint64_t r = r0; r < rows; ++r) {
                    envelope_of_rows(plans, in + r * n, dst + r * n, n, lone_samples.data(), lone_spectrum.data());
                }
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
