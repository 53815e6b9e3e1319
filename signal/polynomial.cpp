// Expansion of a polynomial from its roots.
#include "signal/polynomial.h"

#include <cstddef>

namespace veltrix {

std::vector<double> poly_from_roots(const std::vector<std::complex<double>>& roots) {
    // coeffs[p] is the coefficient of x^p while multiplying up.
    std::vector<std::complex<double>> coeffs{1.0};
    for (const std::complex<double>& r : roots) {
        coeffs.push_back(0.0);
        for (std::size_t p = coeffs.size() - 1; p > 0; --p) {
            coeffs[p] = coeffs[p - 1] - r * coeffs[p];
        }
        coeffs[0] = -r * coeffs[0];
    }
    std::vector<double> out(coeffs.size());
    for (std::size_t p = 0; p < coeffs.size(); ++p) {
        out[coeffs.size() - 1 - p] = coeffs[p].real();
    }
    return out;
}

}  // namespace veltrix
