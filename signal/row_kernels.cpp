// normalize, gate, detrend and moving_average: one independent pass per row.
#include "signal/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "signal/per_thread_scratch.h"
#include "signal/row_correlation.h"

namespace veltrix {

namespace {

// Below this many rows a thread team costs more than the work.
constexpr std::uint64_t parallel_min_rows = 9;

enum class normalization { max, zscore, minmax };

normalization parse_normalization(const std::string& mode) {
    if (mode == "max") {
        return normalization::max;
    }
    if (mode == "zscore") {
        return normalization::zscore;
    }
    if (mode == "minmax") {
        return normalization::minmax;
    }
    throw std::invalid_argument("Unknown normalization mode: " + mode);
}

double row_sum(const float* x, std::uint64_t n) {
    double s = 0.0;
#pragma omp simd reduction(+ : s)
    for (std::uint64_t j = 0; j < n; ++j) {
        s += static_cast<double>(x[j]);
    }
    return s;
}

// y = (x - offset) * scale, in double, rounded once.
void shift_and_scale(const float* x, std::uint64_t n, double offset, double scale, float* y) {
#pragma omp simd
    for (std::uint64_t j = 0; j < n; ++j) {
        y[j] = static_cast<float>((static_cast<double>(x[j]) - offset) * scale);
    }
}

void normalize_row(normalization mode, const float* x, std::uint64_t n, float* y) {
    if (n == 0) {
        return;
    }
    // The extremes compare with `>` and `<`, which are false for NaN: a NaN
    // sample is passed over while any other sample is a number.
    switch (mode) {
        case normalization::max: {
            double m = 0.0;
            for (std::uint64_t j = 0; j < n; ++j) {
                const double v = std::fabs(static_cast<double>(x[j]));
                if (v > m) {
                    m = v;
                }
            }
            const double scale = m == 0.0 ? 1.0 : 1.0 / m;
#pragma omp simd
            for (std::uint64_t j = 0; j < n; ++j) {
                y[j] = static_cast<float>(scale * static_cast<double>(x[j]));
            }
            return;
        }
        case normalization::zscore: {
            const double mean = row_sum(x, n) / static_cast<double>(n);
            double ss = 0.0;
#pragma omp simd reduction(+ : ss)
            for (std::uint64_t j = 0; j < n; ++j) {
                const double d = static_cast<double>(x[j]) - mean;
                ss += d * d;
            }
            const double var = ss / static_cast<double>(n);
            shift_and_scale(x, n, mean, var == 0.0 ? 1.0 : 1.0 / std::sqrt(var), y);
            return;
        }
        case normalization::minmax: {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            for (std::uint64_t j = 0; j < n; ++j) {
                const double v = static_cast<double>(x[j]);
                if (v < lo) {
                    lo = v;
                }
                if (v > hi) {
                    hi = v;
                }
            }
            const double range = hi - lo;
            shift_and_scale(x, n, lo, range == 0.0 ? 1.0 : 1.0 / range, y);
            return;
        }
    }
}

// Columns [first, first + out.cols) of every row of x into out. A plain copy,
// but from a parallel loop: the fresh pages of a large result then fault in on
// many threads instead of one.
void copy_columns(const array2d<float>& x, std::uint64_t first, array2d<float>& out) {
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t width = out.cols;
    const std::uint64_t rows = x.rows;
#pragma omp parallel for schedule(static) if (rows >= parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* src = in + r * x.cols + first;
        std::copy(src, src + width, dst + r * width);
    }
}

}  // namespace

array2d<float> normalize(const array2d<float>& x, const std::string& mode) {
    const normalization m = parse_normalization(mode);
    // Every element is written by the row loop, on the thread that computes it.
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    const std::uint64_t n = x.cols;
#pragma omp parallel for schedule(static) if (rows >= parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        normalize_row(m, in + r * n, n, dst + r * n);
    }
    return out;
}

array2d<float> gate(const array2d<float>& x, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t len = x.cols;
    const std::uint64_t e = end == 0 ? len : end;
    if (e <= start || start > len || e > len) {
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(len) + ".");
    }
    array2d<float> out = array2d<float>::uninitialized(x.rows, e - start);
    copy_columns(x, start, out);
    return out;
}

array2d<float> detrend(const array2d<float>& x) {
    const std::uint64_t n = x.cols;
    array2d<float> out = array2d<float>::uninitialized(x.rows, n);
    // Fewer than two samples: the centred index is all zero (Stt = 0), no line to remove.
    if (n < 2) {
        copy_columns(x, 0, out);
        return out;
    }
    // The centred sample index and its sum of squares, shared by every row.
    double tsum = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
        tsum += static_cast<double>(j);
    }
    const double tbar = tsum / static_cast<double>(n);
    std::vector<double> centred(n);
    double stt = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
        centred[j] = static_cast<double>(j) - tbar;
        stt += centred[j] * centred[j];
    }
    const double* c = centred.data();
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
#pragma omp parallel for schedule(static) if (rows >= parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* xr = in + r * n;
        float* yr = dst + r * n;
        const double mean = row_sum(xr, n) / static_cast<double>(n);
        double sxt = 0.0;
#pragma omp simd reduction(+ : sxt)
        for (std::uint64_t j = 0; j < n; ++j) {
            sxt += (static_cast<double>(xr[j]) - mean) * c[j];
        }
        const double slope = sxt / stt;
#pragma omp simd
        for (std::uint64_t j = 0; j < n; ++j) {
            yr[j] = static_cast<float>((static_cast<double>(xr[j]) - mean) - slope * c[j]);
        }
    }
    return out;
}

array2d<float> moving_average(const array2d<float>& x, std::uint64_t window) {
    const std::uint64_t n = x.cols;
    if (window == 0) {
        return array2d<float>(x.rows, n);  // the sums have no terms
    }
    array2d<float> out = array2d<float>::uninitialized(x.rows, n);
    if (n < window) {
        copy_columns(x, 0, out);
        return out;
    }
    const std::vector<double> weights(window, 1.0 / static_cast<double>(window));
    const std::uint64_t half = (window - 1) / 2;
    // Outputs [half, half + interior) have their whole window inside the row.
    const std::uint64_t interior = n - window + 1;
    const double* w = weights.data();
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    per_thread_scratch<double> scratch(n);
#pragma omp parallel for schedule(static) if (rows >= parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* xr = in + r * n;
        float* yr = dst + r * n;
        correlate_row(xr, w, window, interior, yr + half, scratch.local());
        // Edges: the terms whose index falls outside the row are left out (zero padding).
        const auto edge = [&](std::uint64_t k) {
            double s = 0.0;
            for (std::uint64_t m = 0; m < window; ++m) {
                const std::uint64_t shifted = k + m;  // index k - half + m, plus half to stay unsigned
                if (shifted >= half && shifted - half < n) {
                    s += w[m] * static_cast<double>(xr[shifted - half]);
                }
            }
            yr[k] = static_cast<float>(s);
        };
        for (std::uint64_t k = 0; k < half; ++k) {
            edge(k);
        }
        for (std::uint64_t k = half + interior; k < n; ++k) {
            edge(k);
        }
    }
    return out;
}

}  // namespace veltrix
