// Kurtosis, spectral entropy, flatness, centroid and energy ratio per row; magnitude spectrum; time axis.
#include "signal/signal_statistics.h"

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "signal/real_fft.h"

namespace veltrix {

namespace {

// Below this many rows a loop stays on the calling thread: waking the team would cost more
// than the work.
constexpr std::uint64_t min_parallel_rows = 9;

// Bit-level helpers for positive doubles. Bit casts, not memcpy through locals, which keeps GCC
// from vectorising the loops that use them.
constexpr std::uint64_t mantissa_bits = 0x000fffffffffffffULL;
constexpr std::uint64_t exponent_of_one = 0x3ff0000000000000ULL;

// The exponent of a positive double given by its bits, as a double: the biased exponent field
// is placed in the mantissa of 2^52, which is then subtracted with the bias.
inline double unbiased_exponent(std::uint64_t bits) {
    constexpr double two_52 = 4503599627370496.0;
    return __builtin_bit_cast(double, (bits >> 52) | 0x4330000000000000ULL) - (two_52 + 1023.0);
}

// ln(x) for a positive, normal, finite x, within 1 ulp: fdlibm's reduction to x = 2^k * m with
// m in [sqrt(2)/2, sqrt(2)) and its polynomial in s = (m - 1) / (m + 1). Free of branches and
// of data-dependent selects, so that the entropy loop vectorises (std::log does not); any
// other x gives a meaningless value, and that loop takes std::log for rows that hold one.
inline double log_of_normal(double x) {
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double lg1 = 6.666666666666735130e-01;
    constexpr double lg2 = 3.999999999940941908e-01;
    constexpr double lg3 = 2.857142874366239149e-01;
    constexpr double lg4 = 2.222219843214978396e-01;
    constexpr double lg5 = 1.818357216161805012e-01;
    constexpr double lg6 = 1.531383769920937332e-01;
    constexpr double lg7 = 1.479819860511658591e-01;

    const auto bits = __builtin_bit_cast(std::uint64_t, x);
    const std::uint64_t mantissa = bits & mantissa_bits;
    // 1 when the mantissa is at least sqrt(2) (the addition carries into the exponent field);
    // m is then halved and k raised by one.
    const std::uint64_t high = (mantissa + 0x00095f6400000000ULL) >> 52;
    const double k = unbiased_exponent(bits + (high << 52));
    const double m = __builtin_bit_cast(double, mantissa | (exponent_of_one - (high << 52)));

    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double hfsq = 0.5 * f * f;
    return k * ln2_hi - ((hfsq - (s * (hfsq + t2 + t1) + k * ln2_lo)) - f);
}

// 0 for a positive, normal, finite x, else 1: a double, so that it sums in the vector loops.
inline double not_normal_positive(double x) {
    const bool normal = (x >= std::numeric_limits<double>::min()) & (x <= std::numeric_limits<double>::max());
    return normal ? 0.0 : 1.0;
}

// The row loops read rows x cols floats from x and write out[r] for each row r; out is
// zero-filled by the caller, so a row that a loop skips reports 0.

void kurt_rows(const float* x, std::uint64_t rows, std::uint64_t cols, double* out) {
    const double n = static_cast<double>(cols);
#pragma omp parallel for schedule(static) if (rows >= min_parallel_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x + r * cols;
        double sum = 0.0;
#pragma omp simd reduction(+ : sum)
        for (std::uint64_t k = 0; k < cols; ++k) {
            sum += static_cast<double>(row[k]);
        }
        // A division rather than a product with 1/n: the sum of a constant row is exact, so
        // its mean comes out as the constant itself and its variance as exactly 0.
        const double mean = sum / n;
        double v = 0.0;
        double w = 0.0;
#pragma omp simd reduction(+ : v, w)
        for (std::uint64_t k = 0; k < cols; ++k) {
            const double e = static_cast<double>(row[k]) - mean;
            const double e2 = e * e;
            v += e2;
            w += e2 * e2;
        }
        const double m2 = v / n;
        // Zero variance has no kurtosis: NaN, as scipy.stats.kurtosis reports.
        out[r] = m2 != 0.0 ? w / (m2 * m2 * n) : std::numeric_limits<double>::quiet_NaN();
    }
}

void spectral_entropy_rows(const float* x, std::uint64_t rows, std::uint64_t cols, double factor,
                           double* out) {
#pragma omp parallel for schedule(static) if (rows >= min_parallel_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x + r * cols;
        double total = 0.0;
#pragma omp simd reduction(+ : total)
        for (std::uint64_t k = 0; k < cols; ++k) {
            total += static_cast<double>(row[k]);
        }
        if (total == 0.0) {  // also zero columns
            continue;
        }
        const double inv_total = 1.0 / total;
        double h = 0.0;
        double irregular = 0.0;
#pragma omp simd reduction(+ : h, irregular)
        for (std::uint64_t k = 0; k < cols; ++k) {
            const double p = static_cast<double>(row[k]) * inv_total;
            h += p * log_of_normal(p);
            irregular += not_normal_positive(p);
        }
        if (irregular != 0.0) {
            // Empty bins, negative or NaN values (all skipped) or extreme ones.
            h = 0.0;
            for (std::uint64_t k = 0; k < cols; ++k) {
                const double p = static_cast<double>(row[k]) * inv_total;
                if (p > 0.0) {
                    h += p * std::log(p);
                }
            }
        }
        out[r] = -(h * factor);
    }
}

void spectral_flatness_rows(const float* x, std::uint64_t rows, std::uint64_t cols, double* out) {
    constexpr double ln2 = 0.693147180559945309417;
    // Infinite for zero columns, which makes those rows NaN (0 times infinity).
    const double inv_n = 1.0 / static_cast<double>(cols);
#pragma omp parallel for schedule(static) if (rows >= min_parallel_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x + r * cols;
        double total = 0.0;
        // The sum of ln(p + 1e-10) as the log of the product of the terms, one multiply per
        // term instead of a logarithm. The product is held as mantissas (in [1, 2) per lane)
        // times 2^exponents, renormalised after every term, so it never over- or underflows.
        double mantissas = 1.0;
        double exponents = 0.0;
        double irregular = 0.0;
#pragma omp simd reduction(+ : total, exponents, irregular) reduction(* : mantissas)
        for (std::uint64_t k = 0; k < cols; ++k) {
            const double p = static_cast<double>(row[k]);
            const double q = p + 1e-10;
            const auto bits = __builtin_bit_cast(std::uint64_t, mantissas * q);
            exponents += unbiased_exponent(bits);
            mantissas = __builtin_bit_cast(double, (bits & mantissa_bits) | exponent_of_one);
            total += p;
            irregular += not_normal_positive(q);
        }
        double log_sum = std::log(mantissas) + exponents * ln2;
        if (irregular != 0.0) {  // zero, negative, infinite or NaN terms
            log_sum = 0.0;
            for (std::uint64_t k = 0; k < cols; ++k) {
                log_sum += std::log(static_cast<double>(row[k]) + 1e-10);
            }
        }
        const double mean = total * inv_n;
        if (mean != 0.0) {
            out[r] = std::exp(log_sum * inv_n) / mean;
        }
    }
}

void spectral_centroid_rows(const float* freqs, const float* x, std::uint64_t rows, std::uint64_t cols,
                            double* out) {
#pragma omp parallel for schedule(static) if (rows >= min_parallel_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x + r * cols;
        double power = 0.0;
        double weighted = 0.0;
#pragma omp simd reduction(+ : power, weighted)
        for (std::uint64_t k = 0; k < cols; ++k) {
            power += static_cast<double>(row[k]);
            weighted += static_cast<double>(freqs[k] * row[k]);  // product in single precision
        }
        if (power != 0.0) {
            out[r] = weighted / power;
        }
    }
}

// below[k] is all ones for a bin under the critical frequency, 0 for the others.
void spectral_energy_ratio_rows(const std::uint64_t* below, const float* x, std::uint64_t rows,
                                std::uint64_t cols, double* out) {
#pragma omp parallel for schedule(static) if (rows >= min_parallel_rows)
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x + r * cols;
        double energy_below = 0.0;
        double energy_above = 0.0;
        // Each bin goes to one sum and +0 to the other, by masking its bits: a product with a
        // 0/1 weight would turn an infinite bin into NaN in the other sum, and a select does
        // not vectorise.
#pragma omp simd reduction(+ : energy_below, energy_above)
        for (std::uint64_t k = 0; k < cols; ++k) {
            const auto p = __builtin_bit_cast(std::uint64_t, static_cast<double>(row[k]));
            energy_below += __builtin_bit_cast(double, p & below[k]);
            energy_above += __builtin_bit_cast(double, p & ~below[k]);
        }
        if (energy_below != 0.0) {
            out[r] = energy_above / energy_below;
        }
    }
}

void check_lengths(const std::vector<float>& freqs, const array2d<float>& psd, const char* message) {
    if (freqs.size() != psd.cols) {
        throw std::invalid_argument(message);
    }
}

}  // namespace

std::vector<double> kurt(const array2d<float>& x) {
    std::vector<double> out(x.rows, 0.0);
    kurt_rows(x.data(), x.rows, x.cols, out.data());
    return out;
}

std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num) {
    std::vector<double> axis(num);
    if (num == 1) {
        axis[0] = tzero;
    } else if (num > 1) {
        // delta_t is the span: the last point is tzero + delta_t.
        const double inv_steps = 1.0 / static_cast<double>(num - 1);
        for (std::uint64_t i = 0; i < num; ++i) {
            axis[i] = tzero + (delta_t * static_cast<double>(i)) * inv_steps;
        }
    }
    return axis;
}

fft_spec_result fft_spec(const std::vector<float>& signal, double d) {
    const std::uint64_t n = signal.size();
    const std::vector<double> x(signal.begin(), signal.end());
    const std::vector<std::complex<double>> bins = rfft_1d(x.data(), n);
    fft_spec_result res;
    res.magnitude.resize(bins.size());
    res.freqs.resize(bins.size());
    // Infinite for an empty signal or d == 0: the frequencies are then NaN or infinite.
    const double spacing = 1.0 / (d * static_cast<double>(n));
    for (std::size_t k = 0; k < bins.size(); ++k) {
        res.magnitude[k] = std::hypot(bins[k].real(), bins[k].imag());
        res.freqs[k] = static_cast<double>(k) * spacing;
    }
    return res;
}

std::vector<double> spectral_entropy(const array2d<float>& psd, double base) {
    const double factor = 1.0 / std::log(base);
    std::vector<double> out(psd.rows, 0.0);
    spectral_entropy_rows(psd.data(), psd.rows, psd.cols, factor, out.data());
    return out;
}

std::vector<double> spectral_flatness(const array2d<float>& psd) {
    std::vector<double> out(psd.rows, 0.0);
    spectral_flatness_rows(psd.data(), psd.rows, psd.cols, out.data());
    return out;
}

std::vector<double> spectral_centroid(const std::vector<float>& freqs, const array2d<float>& psd) {
    check_lengths(freqs, psd, "spectral_centroid: freqs/psd length mismatch");
    std::vector<double> out(psd.rows, 0.0);
    spectral_centroid_rows(freqs.data(), psd.data(), psd.rows, psd.cols, out.data());
    return out;
}

std::vector<double> spectral_energy_ratio(const std::vector<float>& freqs, const array2d<float>& psd,
                                          double critical_freq) {
    check_lengths(freqs, psd, "spectral_energy_ratio: freqs/psd length mismatch");
    // A NaN frequency compares false, so it counts above.
    std::vector<std::uint64_t> below(freqs.size());
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        below[k] = critical_freq > static_cast<double>(freqs[k]) ? ~std::uint64_t{0} : 0;
    }
    std::vector<double> out(psd.rows, 0.0);
    spectral_energy_ratio_rows(below.data(), psd.data(), psd.rows, psd.cols, out.data());
    return out;
}

}  // namespace veltrix
