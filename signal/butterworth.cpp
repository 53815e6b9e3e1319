// Butterworth design by the bilinear transform with prewarping, and the causal row filter.
#include "signal/butterworth.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "signal/polynomial.h"

namespace veltrix {

namespace {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;

// Poles of the order-3 analog prototype with unit cut-off, exp(j pi (2k + 4) / 6)
// for k = 0, 1, 2, as double evaluates them.
std::vector<complex> prototype_poles() {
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

// The coefficients of S sections, a0 = 1, in arrays the inner loops unroll over.
template <std::size_t S>
struct section_coeffs {
    std::array<double, S> b0{}, b1{}, b2{}, a1{}, a2{};

    explicit section_coeffs(const std::vector<sos_section>& sections) {
        for (std::size_t s = 0; s < S; ++s) {
            b0[s] = sections[s].b0;
            b1[s] = sections[s].b1;
            b2[s] = sections[s].b2;
            a1[s] = sections[s].a1;
            a2[s] = sections[s].a2;
        }
    }
};

// The cascade in direct form II transposed, zero initial state, run on 2 * Pairs
// rows in lockstep, two rows per vector register. Each row goes through exactly
// the scalar operations of its own pass, so its result does not depend on its
// neighbours, while the independent rows and sections fill the time that one
// recursion waits on its previous output. Samples are widened to double on the
// way in and rounded once on the way out.
template <std::size_t S, std::size_t Pairs>
void filter_row_group(const section_coeffs<S>& c, const float* x, float* y, std::uint64_t n,
                      std::uint64_t row_stride) {
    double_pair z0[S][Pairs] = {};
    double_pair z1[S][Pairs] = {};
    for (std::uint64_t i = 0; i < n; ++i) {
        double_pair v[Pairs];
        for (std::size_t p = 0; p < Pairs; ++p) {
            v[p] = double_pair{x[2 * p * row_stride + i], x[(2 * p + 1) * row_stride + i]};
        }
        for (std::size_t s = 0; s < S; ++s) {
            for (std::size_t p = 0; p < Pairs; ++p) {
                const double_pair out = c.b0[s] * v[p] + z0[s][p];
                z0[s][p] = (c.b1[s] * v[p] - c.a1[s] * out) + z1[s][p];
                z1[s][p] = c.b2[s] * v[p] - c.a2[s] * out;
                v[p] = out;
            }
        }
        for (std::size_t p = 0; p < Pairs; ++p) {
            y[2 * p * row_stride + i] = static_cast<float>(v[p][0]);
            y[(2 * p + 1) * row_stride + i] = static_cast<float>(v[p][1]);
        }
    }
}

// The same cascade for a single row.
template <std::size_t S>
void filter_row(const section_coeffs<S>& c, const float* x, float* y, std::uint64_t n) {
    std::array<double, S> z0{};
    std::array<double, S> z1{};
    for (std::uint64_t i = 0; i < n; ++i) {
        double v = x[i];
        for (std::size_t s = 0; s < S; ++s) {
            const double out = c.b0[s] * v + z0[s];
            z0[s] = (c.b1[s] * v - c.a1[s] * out) + z1[s];
            z1[s] = c.b2[s] * v - c.a2[s] * out;
            v = out;
        }
        y[i] = static_cast<float>(v);
    }
}

// Rows are handed out in groups of this many; the last rows of a matrix whose
// row count is not a multiple go one by one.
constexpr std::uint64_t rows_per_group = 4;

template <std::size_t S>
void filter_rows(const array2d<float>& x, const std::vector<sos_section>& sections, array2d<float>& out) {
    const section_coeffs<S> c(sections);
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
            filter_row_group<S, rows_per_group / 2>(c, in + r * cols, dst + r * cols, cols, cols);
        } else {
            const std::uint64_t r = groups * rows_per_group + (t - groups);
            filter_row<S>(c, in + r * cols, dst + r * cols, cols);
        }
    }
}

}  // namespace

digital_zpk bilinear_zpk(std::vector<complex>& poles, std::size_t zeros_at_plus_one, double scale, double K,
                         complex zref) {
    digital_zpk f;
    f.poles.reserve(poles.size());
    for (complex& p : poles) {
        p *= scale;
        f.poles.push_back((K + p) / (K - p));
    }
    f.zeros.assign(zeros_at_plus_one, 1.0);
    f.zeros.insert(f.zeros.end(), 3, -1.0);

    complex num = 1.0;
    for (const complex& z : f.poles) {
        num *= zref - z;
    }
    complex den = 1.0;
    for (const complex& z : f.zeros) {
        den *= zref - z;
    }
    const complex ratio = num / den;
    f.gain = std::hypot(ratio.real(), ratio.imag());
    return f;
}

std::vector<sos_section> zpk_to_sections(const digital_zpk& f, const std::vector<std::vector<std::size_t>>& pole_groups) {
    // The zeros alternate between z = +1 and z = -1 while both remain, so that a
    // band-pass section gets one of each and no section lifts the band by itself.
    std::vector<complex> plus, minus;
    for (const complex& z : f.zeros) {
        (z.real() > 0 ? plus : minus).push_back(z);
    }
    std::vector<complex> zeros;
    for (std::size_t i = 0; i < plus.size() || i < minus.size(); ++i) {
        if (i < plus.size()) {
            zeros.push_back(plus[i]);
        }
        if (i < minus.size()) {
            zeros.push_back(minus[i]);
        }
    }

    std::vector<sos_section> sections;
    std::size_t next_zero = 0;
    for (const std::vector<std::size_t>& group : pole_groups) {
        std::vector<complex> section_poles;
        std::vector<complex> section_zeros;
        for (std::size_t i : group) {
            section_poles.push_back(f.poles.at(i));
            section_zeros.push_back(zeros.at(next_zero++));
        }
        std::vector<double> b = poly_from_roots(section_zeros);
        std::vector<double> a = poly_from_roots(section_poles);
        b.resize(3, 0.0);  // a first-order section: b2 = a2 = 0
        a.resize(3, 0.0);
        const double g = sections.empty() ? f.gain : 1.0;
        sections.push_back({g * b[0], g * b[1], g * b[2], a[0], a[1], a[2]});
    }
    return sections;
}

std::vector<sos_section> butter_lowpass_design(double cutoff, double fs) {
    // Written so that a NaN cut-off fails while a NaN fs passes.
    if (!(cutoff > 0) || cutoff >= fs / 2) {
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    }
    const double wc = 2 * fs * std::tan(pi * cutoff / fs);
    std::vector<complex> poles = prototype_poles();
    // zref = 1: unit gain at DC. Poles 0 and 2 are a conjugate pair, pole 1 is real.
    return zpk_to_sections(bilinear_zpk(poles, 0, wc, 2 * fs, 1.0), {{0, 2}, {1}});
}

std::vector<sos_section> butter_bandpass_design(double cutoff_low, double cutoff_high, double fs) {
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
    std::vector<complex> poles;
    for (const complex& p : prototype_poles()) {
        const complex pb = p * bw;
        const complex d = pb * pb - 4 * w0_squared;
        const double phi = std::atan2(d.imag(), d.real());
        const complex root = std::sqrt(std::hypot(d.real(), d.imag())) * complex(std::cos(phi / 2), std::sin(phi / 2));
        poles.push_back((pb + root) / 2.0);
        poles.push_back((pb - root) / 2.0);
    }
    // The analog centre frequency under the bilinear transform: unit gain there.
    const double theta = 2 * std::atan2(std::sqrt(w0_squared), 2 * fs);
    const complex zref(std::cos(theta), std::sin(theta));
    // Prototype poles 0 and 2 are conjugates, so are their "+" roots and their "-"
    // roots (poles 0 and 4, 1 and 5); the real prototype pole gives a conjugate or
    // a real pair (poles 2 and 3).
    return zpk_to_sections(bilinear_zpk(poles, 3, 1.0, 2 * fs, zref), {{0, 4}, {1, 5}, {2, 3}});
}

void butter_lowpass_rows(const array2d<float>& x, const std::vector<sos_section>& sections, array2d<float>& out) {
    filter_rows<2>(x, sections, out);
}

void butter_bandpass_rows(const array2d<float>& x, const std::vector<sos_section>& sections, array2d<float>& out) {
    filter_rows<3>(x, sections, out);
}

array2d<float> butter_lowpass(const array2d<float>& x, double cutoff, double fs) {
    require_signal_length(x);
    const std::vector<sos_section> sections = butter_lowpass_design(cutoff, fs);
    // Every element is written by the row loop, on the thread that computes it.
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    butter_lowpass_rows(x, sections, out);
    return out;
}

array2d<float> butter_bandpass(const array2d<float>& x, double cutoff_low, double cutoff_high, double fs) {
    require_signal_length(x);
    const std::vector<sos_section> sections = butter_bandpass_design(cutoff_low, cutoff_high, fs);
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    butter_bandpass_rows(x, sections, out);
    return out;
}

}  // namespace veltrix
