// The orthonormal polynomial basis behind the Savitzky-Golay coefficients and edge fits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "signal/savgol_medfilt.h"

using veltrix::savgol_polynomial_basis;

namespace {

// Window position i scaled to [-1, 1], as the basis places it.
double position(std::uint64_t i, std::uint64_t w) {
    // For w = 5, positions 0..4 map to -1, -0.5, 0, 0.5, 1. When w = 1 the single position is 0,
    // so there is no division by w - 1 = 0.
    return w == 1 ? 0.0 : (2.0 * static_cast<double>(i) - static_cast<double>(w - 1)) / static_cast<double>(w - 1);
}

}  // namespace

TEST(SavgolPolynomialBasis, IsOrthonormalAndSpansThePolynomials) {
    struct shape {
        std::uint64_t w, p;
    };
    // The shapes include p = w - 1 (2,1 and 200,199), the highest order that still gives a
    // solvable system, and the trivial 1,0.
    const std::vector<shape> table = {{1, 0}, {2, 1}, {5, 2}, {11, 10}, {31, 9}, {64, 17}, {201, 30}, {200, 199}};
    for (const shape& s : table) {
        // Basis polynomial j takes q[j*w] .. q[j*w + w - 1], so q has p + 1 rows of w values.
        const std::vector<double> q = savgol_polynomial_basis(s.w, s.p);
        const std::uint64_t cols = s.p + 1;
        ASSERT_EQ(q.size(), cols * s.w);
        for (std::uint64_t j = 0; j < cols; ++j) {
            for (std::uint64_t k = 0; k < cols; ++k) {
                double d = 0.0;
                for (std::uint64_t i = 0; i < s.w; ++i) {
                    d += q[j * s.w + i] * q[k * s.w + i];
                }
                // Every dot product of two rows must give the identity matrix, that is unit length
                // and mutual orthogonality.
                EXPECT_NEAR(d, j == k ? 1.0 : 0.0, 1e-13) << "w " << s.w << " p " << s.p << " rows " << j << ", " << k;
            }
        }
        // Every monomial of degree <= p is its own projection Q^T (Q t^d).
        for (std::uint64_t d = 0; d <= s.p; d += (s.p > 8 ? s.p / 4 : 1)) {
            std::vector<double> f(s.w);
            for (std::uint64_t i = 0; i < s.w; ++i) {
                f[i] = std::pow(position(i, s.w), static_cast<double>(d));
            }
            std::vector<double> alpha(cols, 0.0);
            for (std::uint64_t k = 0; k < cols; ++k) {
                for (std::uint64_t i = 0; i < s.w; ++i) {
                    // alpha holds the coordinates of f in the basis, one dot product per row.
                    alpha[k] += q[k * s.w + i] * f[i];
                }
            }
            for (std::uint64_t i = 0; i < s.w; ++i) {
                double fit = 0.0;
                for (std::uint64_t k = 0; k < cols; ++k) {
                    // Rebuilding from alpha must give f back, which holds only if f lies in the
                    // span of the rows.
                    fit += q[k * s.w + i] * alpha[k];
                }
                EXPECT_NEAR(fit, f[i], 1e-12) << "w " << s.w << " p " << s.p << " degree " << d << " position " << i;
            }
        }
    }
}

TEST(SavgolPolynomialBasis, AnOrderOfAtLeastTheWindowIsASingularSystem) {
    struct shape {
        std::uint64_t w, p;
    };
    // Every shape has p >= w, including w = 0, and each must throw runtime_error with exactly the
    // singular-system message.
    for (const shape& s : std::vector<shape>{{1, 1}, {5, 5}, {5, 9}, {0, 0}, {3, UINT64_MAX}}) {
        try {
            savgol_polynomial_basis(s.w, s.p);
            // This is reached only when no exception was thrown.
            ADD_FAILURE() << "no error for w " << s.w << " p " << s.p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "solve_linear: singular system");
        }
    }
}
