// Chebyshev type I design, second-order-section filtering and the decimation row loop.
#include "signal/chebyshev_decimation.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <stdexcept>

#include "signal/polynomial.h"

namespace veltrix {

namespace {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr int decimation_order = 8;
constexpr double decimation_ripple_db = 0.05;

std::int8_t saturate_truncate(double v) {
    if (v > 127.0) {
        return 127;
    }
    if (v < -128.0) {
        return -128;
    }
    return static_cast<std::int8_t>(v);  // truncation toward zero
}

}  // namespace

std::vector<sos_section> cheby1_sos(int order, double ripple_db, double wn) {
    if (order < 2 || order % 2 != 0 || !(wn > 0.0 && wn < 1.0)) {
        throw std::invalid_argument("cheby1_sos: invalid order or wn");
    }
    const double inv_eps = 1.0 / std::sqrt(std::pow(10.0, ripple_db / 10.0) - 1.0);
    const double mu = std::asinh(inv_eps) / order;

    // Analog prototype poles (its zeros lie at infinity), prewarped for a
    // normalised sampling rate of 2 and mapped by the bilinear transform.
    const double warped = 4.0 * std::tan(wn * pi / 2.0);
    std::vector<complex> z(static_cast<std::size_t>(order));
    for (int k = 0; k < order; ++k) {
        const double theta = pi / (2.0 * order) + k * pi / order;
        const complex p(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
        const complex s = warped * p;
        z[static_cast<std::size_t>(k)] = (4.0 + s) / (4.0 - s);
    }

    // Gain at DC: the lower edge of the ripple band, as for every even order.
    complex pole_product = 1.0;
    complex zero_product = 1.0;
    for (const complex& zk : z) {
        pole_product *= 1.0 - zk;
        zero_product *= 1.0 - (-1.0);  // the order zeros at z = -1
    }
    const double gain = std::abs(pole_product) / std::abs(zero_product) * std::pow(10.0, -ripple_db / 20.0);

    // Conjugate poles have (nearly) equal |Im| and pairs lie far apart, so
    // neighbours in this order form the sections.
    std::vector<std::size_t> by_imag(z.size());
    std::iota(by_imag.begin(), by_imag.end(), 0);
    std::sort(by_imag.begin(), by_imag.end(),
              [&z](std::size_t a, std::size_t b) { return std::abs(z[a].imag()) < std::abs(z[b].imag()); });

    const std::vector<double> numerator = poly_from_roots({complex(-1.0), complex(-1.0)});
    std::vector<sos_section> sections;
    for (std::size_t m = 0; m < by_imag.size(); m += 2) {
        const std::vector<double> a = poly_from_roots({z[by_imag[m]], z[by_imag[m + 1]]});
        const double g = m == 0 ? gain : 1.0;
        sections.push_back({g * numerator[0], g * numerator[1], g * numerator[2], a[0], a[1], a[2]});
    }
    return sections;
}

namespace {

// G consecutive sections run sample by sample: the recurrences of different
// sections are independent chains, so they overlap in the pipeline. Each
// section does exactly the arithmetic of running it alone over the signal.
template <std::size_t G>
void apply_section_group(const sos_section* sections, double* samples, std::uint64_t n, double* state) {
    double h[G], b0h[G], b1[G], a1[G], b2h[G], a2h[G], z0[G], z1[G];
    for (std::size_t s = 0; s < G; ++s) {
        h[s] = 1.0 / sections[s].a0;
        b0h[s] = sections[s].b0 * h[s];
        b1[s] = sections[s].b1;
        a1[s] = sections[s].a1;
        b2h[s] = sections[s].b2 * h[s];
        a2h[s] = sections[s].a2 * h[s];
        z0[s] = state[2 * s];
        z1[s] = state[2 * s + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        double x = samples[i];
        for (std::size_t s = 0; s < G; ++s) {
            const double y = b0h[s] * x + z0[s];
            z0[s] = (b1[s] * x - a1[s] * y) * h[s] + z1[s];
            z1[s] = b2h[s] * x - a2h[s] * y;
            x = y;
        }
        samples[i] = x;
    }
    for (std::size_t s = 0; s < G; ++s) {
        state[2 * s] = z0[s];
        state[2 * s + 1] = z1[s];
    }
}

}  // namespace

void apply_sos_filter(const std::vector<sos_section>& sections, double* samples, std::uint64_t n, double* state) {
    std::size_t s = 0;
    for (; s + 4 <= sections.size(); s += 4) {
        apply_section_group<4>(&sections[s], samples, n, state + 2 * s);
    }
    for (; s < sections.size(); ++s) {
        apply_section_group<1>(&sections[s], samples, n, state + 2 * s);
    }
}

decimation_filter::decimation_filter(std::uint64_t factor)
    : q(factor), sections(cheby1_sos(decimation_order, decimation_ripple_db, 0.8 / static_cast<double>(factor))) {
    // Steady state of the cascade for a unit step, section by section.
    double scale = 1.0;
    for (const sos_section& s : sections) {
        const double b0 = s.b0 / s.a0, b1 = s.b1 / s.a0, b2 = s.b2 / s.a0;
        const double a1 = s.a1 / s.a0, a2 = s.a2 / s.a0;
        const double zi0 = ((b1 - a1 * b0) + (b2 - a2 * b0)) / (1.0 + a1 + a2);
        const double zi1 = (b2 - a2 * b0) - a2 * zi0;
        zi.push_back(scale * zi0);
        zi.push_back(scale * zi1);
        scale *= (b0 + b1 + b2) / (1.0 + a1 + a2);
    }
}

void decimate(const decimation_filter& f, const double* x, std::uint64_t n, double* out,
              std::vector<double>& scratch) {
    const std::uint64_t pad = f.padlen();
    scratch.resize(n + 2 * pad);
    double* e = scratch.data();
    for (std::uint64_t j = 0; j < pad; ++j) {
        e[j] = 2.0 * x[0] - x[pad - j];
    }
    std::copy(x, x + n, e + pad);
    for (std::uint64_t i = 0; i < pad; ++i) {
        e[pad + n + i] = 2.0 * x[n - 1] - x[n - 2 - i];
    }
    const std::uint64_t total = scratch.size();

    std::vector<double> state(f.zi.size());
    for (std::size_t k = 0; k < state.size(); ++k) {
        state[k] = f.zi[k] * e[0];
    }
    apply_sos_filter(f.sections, e, total, state.data());

    std::reverse(e, e + total);
    for (std::size_t k = 0; k < state.size(); ++k) {
        state[k] = f.zi[k] * e[0];  // the last value of the forward pass
    }
    apply_sos_filter(f.sections, e, total, state.data());
    std::reverse(e, e + total);

    for (std::uint64_t k = 0; k * f.q < n; ++k) {
        out[k] = e[pad + k * f.q];
    }
}

void downsample_decimate_rows(const array2d<std::int8_t>& samples, std::uint64_t q, std::uint64_t L,
                              array2d<std::int8_t>& out) {
    const auto rows = static_cast<std::int64_t>(samples.rows);
    const std::int8_t* in = samples.data();
    std::int8_t* dst = out.data();
    const std::uint64_t cols = samples.cols;
    if (q <= 1) {
        // No filter: every signal as it is.
        for (std::int64_t r = 0; r < rows; ++r) {
            std::copy(in + r * cols, in + r * cols + L, dst + r * L);
        }
        return;
    }
    const std::uint64_t n = q * L;
    const decimation_filter filter(q);
    if (rows > 0 && n <= filter.padlen()) {
        throw std::invalid_argument("decimate: input too short");
    }
#pragma omp parallel if (rows >= 9)
    {
        std::vector<double> x(n);
        std::vector<double> y(L);
        std::vector<double> scratch;
#pragma omp for schedule(static)
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int8_t* src = in + r * cols;
            for (std::uint64_t j = 0; j < n; ++j) {
                x[j] = src[j];
            }
            decimate(filter, x.data(), n, y.data(), scratch);
            std::int8_t* row = dst + r * L;
            for (std::uint64_t j = 0; j < L; ++j) {
                row[j] = saturate_truncate(y[j]);
            }
        }
    }
}

}  // namespace veltrix
