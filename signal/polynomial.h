// Polynomials given by their roots, shared by the IIR filter designs.
#pragma once

#include <complex>
#include <vector>

namespace veltrix {

// Real coefficients of the product of (x - r) over `roots`, highest power first
// (leading 1); [1] for no roots. Imaginary parts are dropped: callers pass real
// roots and conjugate pairs.
std::vector<double> poly_from_roots(const std::vector<std::complex<double>>& roots);

}  // namespace veltrix
