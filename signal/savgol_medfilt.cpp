// Savitzky-Golay filter with polynomial edge fits, and the mirrored median filter.
#include "signal/savgol_medfilt.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "signal/per_thread_scratch.h"
#include "signal/row_correlation.h"

namespace veltrix {

namespace {

// Fewer rows than these stay on the calling thread: a thread team costs more than the work.
constexpr std::uint64_t savgol_parallel_min_rows = 5;
constexpr std::uint64_t medfilt_parallel_min_rows = 9;

void require_signal_length(const array2d<float>& x) {
    if (x.cols == 0) {
        throw std::invalid_argument("preprocessing: empty signal rows");
    }
}

// a * b elements, or std::bad_alloc when the count does not fit in 64 bits.
std::uint64_t element_count(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n)) {
        throw std::bad_alloc();
    }
    return n;
}

double dot(const double* a, const double* b, std::uint64_t n) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        s += a[i] * b[i];
    }
    return s;
}

// The weights of the window elements in the least-squares polynomial evaluated at
// the window's element `half`, stored reversed (the interior pass correlates with
// them): c_i = sum over k of q_k(half) q_k(i), the row `half` of the projection.
std::vector<double> savgol_coefficients(const std::vector<double>& basis, std::uint64_t w, std::uint64_t cols) {
    const std::uint64_t half = w / 2;
    std::vector<double> reversed(w);
    for (std::uint64_t i = 0; i < w; ++i) {
        double c = 0.0;
        for (std::uint64_t k = 0; k < cols; ++k) {
            c += basis[k * w + half] * basis[k * w + i];
        }
        reversed[w - 1 - i] = c;
    }
    return reversed;
}

// The polynomial fitted to one window of a row, evaluated over an output range of
// the row: the projection onto the basis, alpha = Q^T window, then Q alpha at the
// output positions.
struct edge_fit {
    const std::vector<double>& basis;
    std::uint64_t w;
    std::uint64_t cols;  // polyorder + 1
    std::uint64_t s;     // first sample of the window
    std::uint64_t a, b;  // output range [a, b)

    // alpha: cols doubles of scratch.
    void apply(const float* xr, float* yr, double* alpha) const {
        if (a >= b) {
            return;
        }
        const float* window = xr + s;
        for (std::uint64_t k = 0; k < cols; ++k) {
            const double* q = basis.data() + k * w;
            double sum = 0.0;
            for (std::uint64_t i = 0; i < w; ++i) {
                sum += q[i] * static_cast<double>(window[i]);
            }
            alpha[k] = sum;
        }
        for (std::uint64_t j = a; j < b; ++j) {
            const std::uint64_t t = j - s;
            double v = 0.0;
            for (std::uint64_t k = 0; k < cols; ++k) {
                v += basis[k * w + t] * alpha[k];
            }
            yr[j] = static_cast<float>(v);
        }
    }
};

// The median's order: a NaN ranks above every number, so the selection always
// works on a strict weak ordering.
inline bool ranks_below(float a, float b) { return a < b || (b != b && a == a); }

// Orders a pair by ranks_below: kept when a <= b or b is NaN, swapped otherwise.
// Written as two selects on one condition so that the loops vectorise.
inline void compare_exchange(float& a, float& b) {
    const bool keep = a <= b || b != b;
    const float lo = keep ? a : b;
    const float hi = keep ? b : a;
    a = lo;
    b = hi;
}

// Selection networks for the middle of 3, 5, 7 and 9 values: compare-exchanges that
// bring only the median into place. Branch-free, so the loops over a row vectorise.
inline float median_of_3(const float* p) {
    float a = p[0], b = p[1], c = p[2];
    compare_exchange(a, b);
    compare_exchange(b, c);
    compare_exchange(a, b);
    return b;
}

inline float median_of_5(const float* p) {
    float a = p[0], b = p[1], c = p[2], d = p[3], e = p[4];
    compare_exchange(a, b);
    compare_exchange(d, e);
    compare_exchange(a, d);
    compare_exchange(b, e);
    compare_exchange(b, c);
    compare_exchange(c, d);
    compare_exchange(b, c);
    return c;
}

inline float median_of_7(const float* p) {
    float v0 = p[0], v1 = p[1], v2 = p[2], v3 = p[3], v4 = p[4], v5 = p[5], v6 = p[6];
    compare_exchange(v0, v5);
    compare_exchange(v0, v3);
    compare_exchange(v1, v6);
    compare_exchange(v2, v4);
    compare_exchange(v0, v1);
    compare_exchange(v3, v5);
    compare_exchange(v2, v6);
    compare_exchange(v2, v3);
    compare_exchange(v3, v6);
    compare_exchange(v4, v5);
    compare_exchange(v1, v4);
    compare_exchange(v1, v3);
    compare_exchange(v3, v4);
    return v3;
}

inline float median_of_9(const float* p) {
    float v0 = p[0], v1 = p[1], v2 = p[2], v3 = p[3], v4 = p[4], v5 = p[5], v6 = p[6], v7 = p[7], v8 = p[8];
    compare_exchange(v1, v2);
    compare_exchange(v4, v5);
    compare_exchange(v7, v8);
    compare_exchange(v0, v1);
    compare_exchange(v3, v4);
    compare_exchange(v6, v7);
    compare_exchange(v1, v2);
    compare_exchange(v4, v5);
    compare_exchange(v7, v8);
    compare_exchange(v0, v3);
    compare_exchange(v5, v8);
    compare_exchange(v4, v7);
    compare_exchange(v3, v6);
    compare_exchange(v1, v4);
    compare_exchange(v2, v5);
    compare_exchange(v4, v7);
    compare_exchange(v4, v2);
    compare_exchange(v6, v4);
    compare_exchange(v4, v2);
    return v4;
}

// Index l of a row of n samples reflected at both ends without repeating the
// edge sample; the reflection has period 2n - 2, so any index lands inside.
inline std::uint64_t mirror_index(std::int64_t l, std::uint64_t n) {
    if (n == 1) {
        return 0;
    }
    const std::uint64_t period = 2 * n - 2;
    const std::uint64_t m = (l < 0 ? static_cast<std::uint64_t>(-(l + 1)) + 1 : static_cast<std::uint64_t>(l)) % period;
    return m < n ? m : period - m;
}

// The median filter's row loop. select(p[, selection]) is the rank k / 2 value of
// the k values from p, which it must not modify; when it takes a second argument,
// it is handed `selection_size` floats of scratch of the calling thread.
template <typename Select>
void median_rows(const array2d<float>& x, array2d<float>& out, std::uint64_t k, std::uint64_t selection_size,
                 Select select) {
    const std::uint64_t n = x.cols;
    const std::uint64_t half = k / 2;
    // Outputs [first_inner, end_inner) have their whole window inside the row.
    const std::uint64_t first_inner = std::min(half, n);
    const std::uint64_t end_inner = n > 2 * half ? n - half : first_inner;
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    // The mirrored windows at the row ends, and the selection's working copy.
    per_thread_scratch<float> windows(k);
    per_thread_scratch<float> selections(selection_size);
#pragma omp parallel for schedule(static) if (rows >= medfilt_parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* xr = in + r * n;
        float* yr = dst + r * n;
        float* window = windows.local();
        float* selection = selections.local();
        const auto median = [&](const float* p) {
            if constexpr (std::is_invocable_v<Select, const float*, float*>) {
                return select(p, selection);
            } else {
                return select(p);
            }
        };
        const auto mirrored = [&](std::uint64_t i) {
            const auto first = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(half);
            for (std::uint64_t j = 0; j < k; ++j) {
                window[j] = xr[mirror_index(first + static_cast<std::int64_t>(j), n)];
            }
            yr[i] = median(window);
        };
        for (std::uint64_t i = 0; i < first_inner; ++i) {
            mirrored(i);
        }
        for (std::uint64_t i = first_inner; i < end_inner; ++i) {
            yr[i] = median(xr + i - half);
        }
        for (std::uint64_t i = end_inner; i < n; ++i) {
            mirrored(i);
        }
    }
}

}  // namespace

std::vector<double> savgol_polynomial_basis(std::uint64_t w, std::uint64_t polyorder) {
    if (polyorder >= w) {
        throw std::runtime_error("solve_linear: singular system");
    }
    const std::uint64_t cols = polyorder + 1;
    // Positions scaled to [-1, 1], exactly symmetric: the monomials there are far
    // better conditioned than on 0 .. w - 1, and the basis is built without them.
    std::vector<double> t(w, 0.0);
    if (w > 1) {
        const double span = static_cast<double>(w - 1);
        for (std::uint64_t i = 0; i < w; ++i) {
            t[i] = (2.0 * static_cast<double>(i) - span) / span;
        }
    }
    // Vandermonde with Arnoldi: q_0 constant, q_k = t q_(k-1) with its components
    // along q_0 .. q_(k-1) removed twice (Gram-Schmidt loses orthogonality in one
    // pass), then normalised. No normal equations: the projection Q Q^T stays
    // accurate to rounding for every order below w.
    std::vector<double> basis(element_count(cols, w));
    const double q0 = 1.0 / std::sqrt(static_cast<double>(w));
    std::fill(basis.begin(), basis.begin() + static_cast<std::ptrdiff_t>(w), q0);
    for (std::uint64_t k = 1; k < cols; ++k) {
        double* v = basis.data() + k * w;
        const double* previous = v - w;
        for (std::uint64_t i = 0; i < w; ++i) {
            v[i] = t[i] * previous[i];
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (std::uint64_t j = 0; j < k; ++j) {
                const double* q = basis.data() + j * w;
                const double h = dot(q, v, w);
                for (std::uint64_t i = 0; i < w; ++i) {
                    v[i] -= h * q[i];
                }
            }
        }
        const double norm = std::sqrt(dot(v, v, w));
        for (std::uint64_t i = 0; i < w; ++i) {
            v[i] /= norm;
        }
    }
    return basis;
}

array2d<float> savgol(const array2d<float>& x, std::uint64_t window_length, std::uint64_t polyorder) {
    require_signal_length(x);
    const std::uint64_t len = x.cols;
    const std::uint64_t w = window_length;
    if (w > len) {
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    }
    if (polyorder >= w) {
        throw std::invalid_argument("polyorder must be less than window_length.");
    }
    const std::uint64_t cols = polyorder + 1;
    const std::vector<double> basis = savgol_polynomial_basis(w, polyorder);
    const std::vector<double> coeffs = savgol_coefficients(basis, w, cols);
    const std::uint64_t half = w / 2;
    // The first half outputs come from the fit to the first window, the last half
    // from the fit to the last one; the interior pass writes those in between.
    const edge_fit left{basis, w, cols, 0, 0, half};
    const edge_fit right{basis, w, cols, len - w, len - half, len};
    const std::uint64_t interior = len - 2 * half;
    array2d<float> out = array2d<float>::uninitialized(x.rows, len);
    const double* c = coeffs.data();
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    per_thread_scratch<double> correlation_scratch(len);
    per_thread_scratch<double> alphas(cols);
#pragma omp parallel for schedule(static) if (rows >= savgol_parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* xr = in + r * len;
        float* yr = dst + r * len;
        correlate_row(xr, c, w, interior, yr + half, correlation_scratch.local());
        left.apply(xr, yr, alphas.local());
        right.apply(xr, yr, alphas.local());
    }
    return out;
}

array2d<float> medfilt(const array2d<float>& x, std::uint64_t kernel_size) {
    const std::uint64_t k = kernel_size;
    if (k % 2 == 0) {
        throw std::invalid_argument("kernel_size must be odd");
    }
    require_signal_length(x);
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    switch (k) {
        case 3:
            median_rows(x, out, k, 0, [](const float* p) { return median_of_3(p); });
            break;
        case 5:
            median_rows(x, out, k, 0, [](const float* p) { return median_of_5(p); });
            break;
        case 7:
            median_rows(x, out, k, 0, [](const float* p) { return median_of_7(p); });
            break;
        case 9:
            median_rows(x, out, k, 0, [](const float* p) { return median_of_9(p); });
            break;
        default:
            // Partial selection of a copy of the window: the input row stays untouched.
            median_rows(x, out, k, k, [k](const float* p, float* selection) {
                std::copy(p, p + k, selection);
                float* middle = selection + k / 2;
                std::nth_element(selection, middle, selection + k,
                                 [](float a, float b) { return ranks_below(a, b); });
                return *middle;
            });
    }
    return out;
}

}  // namespace veltrix
