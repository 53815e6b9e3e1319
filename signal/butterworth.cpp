// Butterworth design by the bilinear transform with prewarping, and the causal row filter.
#include "signal/butterworth.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "signal/polynomial.h"

namespace veltrix {

namespace {

constexpr double pi = 3.141592653589793;

// Poles of the order-3 analog prototype with unit cut-off, exp(j pi (2k + 4) / 6)
// for k = 0, 1, 2, as double evaluates them.
std::vector<std::complex<double>> prototype_poles() {
    return {{-0.4999999999999998, 0.8660254037844387},
            {-1.0, 1.2246467991473532e-16},
            {-0.5000000000000004, -0.8660254037844384}};
}

void require_signal_length(const array2d<float>& x) {
    if (x.cols == 0) {
        throw std::invalid_argument("preprocessing: empty signal rows");
    }
}

// Two doubles that the compiler keeps in one SSE register.
using double_pair = double __attribute__((vector_size(16)));

// Direct form II transposed with M coefficients and zero initial state, run on
// 2 * Pairs rows in lockstep, two rows per vector register. Each row goes through
// exactly the scalar operations of its own pass, so its result does not depend on
// its neighbours, while the independent rows fill the time that one row's
// recursion waits on its previous output. Samples are widened to double on the
// way in and rounded once on the way out.
template <std::size_t M, std::size_t Pairs>
void apply_ba_filter(const std::array<double, M>& b, const std::array<double, M>& a, const float* x, float* y,
                     std::uint64_t n, std::uint64_t row_stride) {
    double_pair z[M - 1][Pairs] = {};
    for (std::uint64_t i = 0; i < n; ++i) {
        double_pair xi[Pairs];
        double_pair yi[Pairs];
        for (std::size_t p = 0; p < Pairs; ++p) {
            xi[p] = double_pair{x[2 * p * row_stride + i], x[(2 * p + 1) * row_stride + i]};
            yi[p] = b[0] * xi[p] + z[0][p];
        }
        for (std::size_t j = 1; j + 1 < M; ++j) {
            for (std::size_t p = 0; p < Pairs; ++p) {
                z[j - 1][p] = b[j] * xi[p] + z[j][p] - a[j] * yi[p];
            }
        }
        for (std::size_t p = 0; p < Pairs; ++p) {
            z[M - 2][p] = b[M - 1] * xi[p] - a[M - 1] * yi[p];
            y[2 * p * row_stride + i] = static_cast<float>(yi[p][0]);
            y[(2 * p + 1) * row_stride + i] = static_cast<float>(yi[p][1]);
        }
    }
}

// The same recursion for a single row.
template <std::size_t M>
void apply_ba_filter(const std::array<double, M>& b, const std::array<double, M>& a, const float* x, float* y,
                     std::uint64_t n) {
    std::array<double, M - 1> z{};
    for (std::uint64_t i = 0; i < n; ++i) {
        const double xi = x[i];
        const double yi = b[0] * xi + z[0];
        for (std::size_t j = 1; j + 1 < M; ++j) {
            z[j - 1] = b[j] * xi + z[j] - a[j] * yi;
        }
        z[M - 2] = b[M - 1] * xi - a[M - 1] * yi;
        y[i] = static_cast<float>(yi);
    }
}

// Rows are handed out in groups of this many; the last rows of a matrix whose
// row count is not a multiple go one by one.
constexpr std::uint64_t rows_per_group = 4;

template <std::size_t M>
void filter_rows(const array2d<float>& x, const ba_coeffs& f, array2d<float>& out) {
    // Fixed-size copies: the inner loops unroll and the state stays in registers.
    std::array<double, M> b{};
    std::array<double, M> a{};
    for (std::size_t j = 0; j < M; ++j) {
        b[j] = f.b[j];
        a[j] = f.a[j];
    }
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    const std::uint64_t cols = x.cols;
    const std::uint64_t groups = rows / rows_per_group;
    const std::uint64_t tasks = groups + rows % rows_per_group;
    // Below 9 rows a thread team costs more than the work.
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::uint64_t t = 0; t < tasks; ++t) {
        if (t < groups) {
            const std::uint64_t r = t * rows_per_group;
            apply_ba_filter<M, rows_per_group / 2>(b, a, in + r * cols, dst + r * cols, cols, cols);
        } else {
            const std::uint64_t r = groups * rows_per_group + (t - groups);
            apply_ba_filter<M>(b, a, in + r * cols, dst + r * cols, cols);
        }
    }
}

}  // namespace

ba_coeffs bilinear_zpk_to_ba(std::vector<std::complex<double>>& poles, std::size_t zeros_at_plus_one,
                             double scale, double K, std::complex<double> zref) {
    std::vector<std::complex<double>> digital_poles;
    digital_poles.reserve(poles.size());
    for (std::complex<double>& p : poles) {
        p *= scale;
        digital_poles.push_back((K + p) / (K - p));
    }
    std::vector<std::complex<double>> zeros(zeros_at_plus_one, 1.0);
    zeros.insert(zeros.end(), 3, -1.0);

    std::complex<double> num = 1.0;
    for (const std::complex<double>& z : digital_poles) {
        num *= zref - z;
    }
    std::complex<double> den = 1.0;
    for (const std::complex<double>& z : zeros) {
        den *= zref - z;
    }
    const std::complex<double> ratio = num / den;
    const double gain = std::hypot(ratio.real(), ratio.imag());

    ba_coeffs f{poly_from_roots(zeros), poly_from_roots(digital_poles)};
    for (double& c : f.b) {
        c *= gain;
    }
    const double a0 = f.a[0];
    for (double& c : f.b) {
        c /= a0;
    }
    for (double& c : f.a) {
        c /= a0;
    }
    return f;
}

ba_coeffs butter_lowpass_design(double cutoff, double fs) {
    // Written so that a NaN cut-off fails while a NaN fs passes.
    if (!(cutoff > 0) || cutoff >= fs / 2) {
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    }
    const double wc = 2 * fs * std::tan(pi * cutoff / fs);
    std::vector<std::complex<double>> poles = prototype_poles();
    // zref = 1: unit gain at DC.
    return bilinear_zpk_to_ba(poles, 0, wc, 2 * fs, 1.0);
}

ba_coeffs butter_bandpass_design(double cutoff_low, double cutoff_high, double fs) {
    const double lo = cutoff_low;
    const double hi = cutoff_high;
    if (!(lo > 0) || !(hi > lo) || hi >= fs / 2) {
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    }
    const double wl = 2 * fs * std::tan(pi * lo / fs);
    const double wh = 2 * fs * std::tan(pi * hi / fs);
    const double bw = wh - wl;
    const double w0_squared = wl * wh;

    // Low-pass to band-pass: each prototype pole p gives the two roots of
    // s^2 - p bw s + w0^2, taken with the principal square root.
    std::vector<std::complex<double>> poles;
    for (const std::complex<double>& p : prototype_poles()) {
        const std::complex<double> pb = p * bw;
        const std::complex<double> d = pb * pb - 4 * w0_squared;
        const double phi = std::atan2(d.imag(), d.real());
        const std::complex<double> root =
            std::sqrt(std::hypot(d.real(), d.imag())) * std::complex<double>(std::cos(phi / 2), std::sin(phi / 2));
        poles.push_back((pb + root) / 2.0);
        poles.push_back((pb - root) / 2.0);
    }
    // The analog centre frequency under the bilinear transform: unit gain there.
    const double theta = 2 * std::atan2(std::sqrt(w0_squared), 2 * fs);
    const std::complex<double> zref(std::cos(theta), std::sin(theta));
    return bilinear_zpk_to_ba(poles, 3, 1.0, 2 * fs, zref);
}

void butter_lowpass_rows(const array2d<float>& x, const ba_coeffs& f, array2d<float>& out) {
    filter_rows<4>(x, f, out);
}

void butter_bandpass_rows(const array2d<float>& x, const ba_coeffs& f, array2d<float>& out) {
    filter_rows<7>(x, f, out);
}

array2d<float> butter_lowpass(const array2d<float>& x, double cutoff, double fs) {
    require_signal_length(x);
    const ba_coeffs f = butter_lowpass_design(cutoff, fs);
    // Every element is written by the row loop, on the thread that computes it.
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    butter_lowpass_rows(x, f, out);
    return out;
}

array2d<float> butter_bandpass(const array2d<float>& x, double cutoff_low, double cutoff_high, double fs) {
    require_signal_length(x);
    const ba_coeffs f = butter_bandpass_design(cutoff_low, cutoff_high, fs);
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    butter_bandpass_rows(x, f, out);
    return out;
}

}  // namespace veltrix
