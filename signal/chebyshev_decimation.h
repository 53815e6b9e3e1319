// Anti-aliased decimation of int8 signals: order-8 Chebyshev type I low-pass in
// second-order sections, run forward and backward over an odd extension.
#pragma once

#include <cstdint>
#include <vector>

#include "signal/arrays.h"
#include "signal/second_order_sections.h"

namespace veltrix {

// Digital Chebyshev type I low-pass of even `order` with `ripple_db` passband
// ripple and cutoff `wn` (fraction of Nyquist), as order / 2 sections in order
// of rising pole quality; the DC gain is the lower ripple edge.
// std::invalid_argument "cheby1_sos: invalid order or wn" unless 0 < wn < 1 and
// the order is even and positive.
std::vector<sos_section> cheby1_sos(int order, double ripple_db, double wn);

// One causal pass of the cascade over n samples, in place. `state` holds (z0, z1)
// per section: read as the start state, written with the final state.
void apply_sos_filter(const std::vector<sos_section>& sections, double* samples, std::uint64_t n, double* state);

// The decimation filter for factor q > 1 and its steady-state start vector,
// designed once per call and shared read-only by the threads.
struct decimation_filter {
    std::uint64_t q;
    std::vector<sos_section> sections;
    std::vector<double> zi;  // (z0, z1) per section for a unit step

    explicit decimation_filter(std::uint64_t q);
    // Samples of odd extension at each end.
    std::uint64_t padlen() const { return 6 * sections.size() + 3; }
};

// Zero-phase filters x (n > f.padlen() samples) and writes every q-th sample of
// the result, ceil(n / q) values starting with the first, to out. `scratch` is
// resized to n + 2 * padlen doubles.
void decimate(const decimation_filter& f, const double* x, std::uint64_t n, double* out,
              std::vector<double>& scratch);

// Row i of `out` (L columns) = the first q * L samples of row i of `samples`
// decimated by q, saturated to int8 and truncated toward zero.
// std::invalid_argument "decimate: input too short" when q > 1, there is a row
// and q * L <= 27 (the extension length), raised before any row is touched.
void downsample_decimate_rows(const array2d<std::int8_t>& samples, std::uint64_t q, std::uint64_t L,
                              array2d<std::int8_t>& out);

}  // namespace veltrix
