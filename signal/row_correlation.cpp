// Sliding weighted sums. Long filters: the row is widened to double once, and a
// block of outputs stays in registers across all taps, so each tap costs one load
// and one multiply-add per output vector instead of a load and store of a running
// sum. Short filters (the common smoothing windows): the window itself slides
// through registers, each sample converted once, without the widened copy.
#include "signal/row_correlation.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltrix {

namespace {

void widen(const float* x, std::uint64_t n, double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = x[i];
    }
}

// Two doubles that the compiler keeps in one SSE register.
using double_pair = double __attribute__((vector_size(16)));

double_pair load_pair(const double* p) {
    double_pair v;
    __builtin_memcpy(&v, p, sizeof v);  // unaligned
    return v;
}

}  // namespace

void correlate_row_portable(const float* x, const double* w, std::uint64_t taps, std::uint64_t count,
                            float* out, double* scratch) {
    if (count == 0) {
        return;
    }
    widen(x, count + taps - 1, scratch);
    const double* xd = scratch;
    constexpr std::uint64_t vectors = 8;
    std::uint64_t j = 0;
    for (; j + 2 * vectors <= count; j += 2 * vectors) {
        double_pair acc[vectors] = {};
        for (std::uint64_t l = 0; l < taps; ++l) {
            const double c = w[l];
            const double* xl = xd + j + l;
            for (std::uint64_t m = 0; m < vectors; ++m) {
                acc[m] += c * load_pair(xl + 2 * m);
            }
        }
        for (std::uint64_t m = 0; m < vectors; ++m) {
            out[j + 2 * m] = static_cast<float>(acc[m][0]);
            out[j + 2 * m + 1] = static_cast<float>(acc[m][1]);
        }
    }
    for (; j < count; ++j) {
        double s = 0.0;
        for (std::uint64_t l = 0; l < taps; ++l) {
            s += w[l] * xd[j + l];
        }
        out[j] = static_cast<float>(s);
    }
}

#if defined(__x86_64__)

namespace {

// The scalar form of the fused sum, for the outputs the vector loops leave.
__attribute__((target("avx2,fma"))) float fused_sum(const float* x, const double* w, std::uint64_t taps) {
    double s = 0.0;
    for (std::uint64_t l = 0; l < taps; ++l) {
        s = std::fma(w[l], static_cast<double>(x[l]), s);
    }
    return static_cast<float>(s);
}

// Two floats widened to two doubles; the 8-byte load and store below need no alignment.
__attribute__((target("avx2,fma"))) __m128d load_two(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// W taps, two outputs per step: window[l] holds samples j + l and j + l + 1. Per
// step one pair of samples is converted and one pair is shuffled together from
// its neighbours; the copies between window slots are register renames.
template <int W>
__attribute__((target("avx2,fma"))) void correlate_short(const float* x, const double* w, std::uint64_t count,
                                                         float* out) {
    std::uint64_t j = 0;
    // The window starts with samples 0 .. W and the pair read next is samples
    // j + W + 1 and j + W + 2: all inside the row while j + 4 <= count.
    if (count >= 4) {
        __m128d c[W];
        __m128d window[W];
        for (int l = 0; l < W; ++l) {
            c[l] = _mm_set1_pd(w[l]);
            window[l] = load_two(x + l);
        }
        for (; j + 4 <= count; j += 2) {
            __m128d acc = _mm_mul_pd(c[0], window[0]);  // = fma(c, x, 0)
            for (int l = 1; l < W; ++l) {
                acc = _mm_fmadd_pd(c[l], window[l], acc);
            }
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_castps_si128(_mm_cvtpd_ps(acc)));
            const __m128d next = load_two(x + j + W + 1);
            const __m128d between = _mm_shuffle_pd(window[W - 1], next, 1);
            for (int l = 0; l + 2 < W; ++l) {
                window[l] = window[l + 2];
            }
            window[W - 2] = between;
            window[W - 1] = next;
        }
    }
    for (; j < count; ++j) {
        out[j] = fused_sum(x + j, w, W);
    }
}

// Any number of taps on the widened row, 32 outputs per block. Eight
// accumulators: enough independent chains to cover the latency of the fused
// multiply-add on two pipes.
__attribute__((target("avx2,fma"))) void correlate_long(const float* x, const double* w, std::uint64_t taps,
                                                        std::uint64_t count, float* out, double* scratch) {
    if (count == 0) {
        return;
    }
    widen(x, count + taps - 1, scratch);
    const double* xd = scratch;
    constexpr std::uint64_t vectors = 8;
    std::uint64_t j = 0;
    for (; j + 4 * vectors <= count; j += 4 * vectors) {
        __m256d acc[vectors];
        for (std::uint64_t m = 0; m < vectors; ++m) {
            acc[m] = _mm256_setzero_pd();
        }
        for (std::uint64_t l = 0; l < taps; ++l) {
            const __m256d c = _mm256_broadcast_sd(w + l);
            const double* xl = xd + j + l;
            for (std::uint64_t m = 0; m < vectors; ++m) {
                acc[m] = _mm256_fmadd_pd(c, _mm256_loadu_pd(xl + 4 * m), acc[m]);
            }
        }
        for (std::uint64_t m = 0; m < vectors; ++m) {
            _mm_storeu_ps(out + j + 4 * m, _mm256_cvtpd_ps(acc[m]));
        }
    }
    for (; j + 4 <= count; j += 4) {
        __m256d acc = _mm256_setzero_pd();
        for (std::uint64_t l = 0; l < taps; ++l) {
            acc = _mm256_fmadd_pd(_mm256_broadcast_sd(w + l), _mm256_loadu_pd(xd + j + l), acc);
        }
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(acc));
    }
    for (; j < count; ++j) {
        out[j] = fused_sum(x + j, w, taps);
    }
}

}  // namespace

void correlate_row_avx2_fma(const float* x, const double* w, std::uint64_t taps, std::uint64_t count,
                            float* out, double* scratch) {
    // Both forms add the same fused terms in the same order: equal results.
    switch (taps) {
        case 2: return correlate_short<2>(x, w, count, out);
        case 3: return correlate_short<3>(x, w, count, out);
        case 4: return correlate_short<4>(x, w, count, out);
        case 5: return correlate_short<5>(x, w, count, out);
        case 6: return correlate_short<6>(x, w, count, out);
        case 7: return correlate_short<7>(x, w, count, out);
        default: return correlate_long(x, w, taps, count, out, scratch);
    }
}

#endif

void correlate_row(const float* x, const double* w, std::uint64_t taps, std::uint64_t count, float* out,
                   double* scratch) {
    using form = void (*)(const float*, const double*, std::uint64_t, std::uint64_t, float*, double*);
#if defined(__x86_64__)
    static const form chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? correlate_row_avx2_fma
                                                                                : correlate_row_portable;
    }();
#else
    static const form chosen = correlate_row_portable;
#endif
    chosen(x, w, taps, count, out, scratch);
}

}  // namespace veltrix
