// Savitzky-Golay filter with polynomial edge fits, and the mirrored median filter.
#include "signal/savgol_medfilt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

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

// Solves m z = r in place of m and r (n unknowns); false at a zero pivot, with z unset.
bool eliminate_and_solve(double* m, double* r, std::uint64_t n, double* z) noexcept {
    for (std::uint64_t u = 0; u < n; ++u) {
        if (u + 1 < n) {
            std::uint64_t pivot = u;
            double largest = std::abs(m[u * n + u]);
            for (std::uint64_t row = u + 1; row < n; ++row) {
                const double v = std::abs(m[row * n + u]);
                if (v > largest) {
                    largest = v;
                    pivot = row;
                }
            }
            if (pivot != u) {
                std::swap_ranges(m + u * n, m + (u + 1) * n, m + pivot * n);
                std::swap(r[u], r[pivot]);
            }
        }
        const double diag = m[u * n + u];
        if (diag == 0.0) {
            return false;
        }
        for (std::uint64_t row = u + 1; row < n; ++row) {
            const double factor = m[row * n + u] / diag;
            if (factor == 0.0) {
                continue;
            }
            for (std::uint64_t c = u; c < n; ++c) {
                m[row * n + c] -= factor * m[u * n + c];
            }
            r[row] -= factor * r[u];
        }
    }
    for (std::uint64_t u = n; u-- > 0;) {
        double s = r[u];
        for (std::uint64_t j = u + 1; j < n; ++j) {
            s -= m[u * n + j] * z[j];
        }
        z[u] = s / m[u * n + u];
    }
    return true;
}

// a * b elements, or std::bad_alloc when the count does not fit in 64 bits.
std::uint64_t element_count(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n)) {
        throw std::bad_alloc();
    }
    return n;
}

// A[i][k] = pos_i^k (powers by repeated multiplication from 1), w rows, order + 1 columns.
std::vector<double> vandermonde(std::uint64_t w, std::uint64_t order, double first_position) {
    const std::uint64_t cols = order + 1;
    std::vector<double> a(element_count(w, cols));
    for (std::uint64_t i = 0; i < w; ++i) {
        const double pos = first_position + static_cast<double>(i);
        double power = 1.0;
        for (std::uint64_t k = 0; k < cols; ++k) {
            a[i * cols + k] = power;
            power *= pos;
        }
    }
    return a;
}

// A^T A of a w by cols matrix.
std::vector<double> normal_matrix(const std::vector<double>& a, std::uint64_t w, std::uint64_t cols) {
    std::vector<double> m(element_count(cols, cols));
    for (std::uint64_t j = 0; j < cols; ++j) {
        for (std::uint64_t k = 0; k < cols; ++k) {
            double s = 0.0;
            for (std::uint64_t i = 0; i < w; ++i) {
                s += a[i * cols + j] * a[i * cols + k];
            }
            m[j * cols + k] = s;
        }
    }
    return m;
}

// The weights of the window elements in the least-squares polynomial evaluated at
// the window's centre, stored reversed (the interior pass correlates with them).
std::vector<double> savgol_coefficients(std::uint64_t w, std::uint64_t p) {
    const std::uint64_t half = w / 2;
    const std::uint64_t cols = p + 1;
    const std::vector<double> a = vandermonde(w, p, -static_cast<double>(half));
    // A^T e_half: the centre row of A, (1, 0, ..., 0) since its position is 0.
    const std::vector<double> rhs(a.begin() + half * cols, a.begin() + (half + 1) * cols);
    const std::vector<double> z = solve_linear(normal_matrix(a, w, cols), rhs);
    std::vector<double> reversed(w);
    for (std::uint64_t i = 0; i < w; ++i) {
        double c = 0.0;
        for (std::uint64_t k = 0; k < cols; ++k) {
            c += a[i * cols + k] * z[k];
        }
        reversed[w - 1 - i] = c;
    }
    return reversed;
}

// The polynomial fitted to one window of a row, evaluated over an output range of the row.
struct edge_fit {
    std::uint64_t w;
    std::uint64_t cols;      // polyorder + 1
    std::uint64_t s;         // first sample of the window
    std::uint64_t a, b;      // output range [a, b)
    std::vector<double> vander;  // positions 0 .. w - 1 from the window start, not centred
    std::vector<double> normal;  // vander^T vander

    edge_fit(std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t start, std::uint64_t first,
             std::uint64_t end)
        : w(window_length), cols(polyorder + 1), s(start), a(first), b(end),
          vander(vandermonde(window_length, polyorder, 0.0)), normal(normal_matrix(vander, w, cols)) {}

    // Working doubles per row: copies of the normal matrix and the right-hand side, and the fit.
    std::uint64_t scratch_size() const { return normal.size() + 2 * cols; }

    // Fits row xr and writes outputs [a, b) of yr; a zero pivot gives NaN outputs.
    void apply(const float* xr, float* yr, double* scratch) const {
        if (a >= b) {
            return;
        }
        double* m = scratch;
        double* rhs = m + cols * cols;
        double* z = rhs + cols;
        const float* window = xr + s;
        for (std::uint64_t k = 0; k < cols; ++k) {
            double sum = 0.0;
            for (std::uint64_t i = 0; i < w; ++i) {
                sum += vander[i * cols + k] * static_cast<double>(window[i]);
            }
            rhs[k] = sum;
        }
        std::copy(normal.begin(), normal.end(), m);
        if (!eliminate_and_solve(m, rhs, cols, z)) {
            std::fill(z, z + cols, std::numeric_limits<double>::quiet_NaN());
        }
        for (std::uint64_t j = a; j < b; ++j) {
            const double t = static_cast<double>(j - s);
            double v = z[cols - 1];
            for (std::uint64_t k = cols - 1; k-- > 0;) {
                v = v * t + z[k];  // Horner's rule from the highest coefficient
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

std::vector<double> solve_linear(std::vector<double> matrix, std::vector<double> rhs) {
    std::vector<double> z(rhs.size());
    if (!eliminate_and_solve(matrix.data(), rhs.data(), rhs.size(), z.data())) {
        throw std::runtime_error("solve_linear: singular system");
    }
    return z;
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
    const std::vector<double> coeffs = savgol_coefficients(w, polyorder);
    const std::uint64_t half = w / 2;
    // The first half outputs come from the fit to the first window, the last half
    // from the fit to the last one; the interior pass writes those in between.
    const edge_fit left(w, polyorder, 0, 0, half);
    const edge_fit right(w, polyorder, len - w, len - half, len);
    const std::uint64_t interior = len - 2 * half;
    array2d<float> out = array2d<float>::uninitialized(x.rows, len);
    const double* c = coeffs.data();
    const float* in = x.data();
    float* dst = out.data();
    const std::uint64_t rows = x.rows;
    per_thread_scratch<double> sums(interior);
    per_thread_scratch<double> fits(left.scratch_size());
    // One pass per row: its edges are fitted while the row is still in cache.
#pragma omp parallel for schedule(static) if (rows >= savgol_parallel_min_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* xr = in + r * len;
        float* yr = dst + r * len;
        double* acc = sums.local();
        correlate_row(xr, c, w, interior, acc);
        for (std::uint64_t j = 0; j < interior; ++j) {
            yr[half + j] = static_cast<float>(acc[j]);
        }
        left.apply(xr, yr, fits.local());
        right.apply(xr, yr, fits.local());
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
