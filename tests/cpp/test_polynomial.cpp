// Polynomial expansion from roots and the real FFT of one signal.
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "signal/polynomial.h"
#include "signal/real_fft.h"

using veltrix::poly_from_roots;
using veltrix::rfft_1d;
using cd = std::complex<double>;

// Each row lists roots and the expected coefficients from the highest power down, with a leading
// 1. For example, roots 1, 2, 3 give (x-1)(x-2)(x-3) = x^3 - 6x^2 + 11x - 6. The empty list gives
// the constant 1, and the pair 0.5±0.5i gives x^2 - x + 0.5, which has real coefficients.
TEST(PolyFromRoots, ExpandsRealAndConjugateRoots) {
    struct row {
        std::vector<cd> roots;
        std::vector<double> coeffs;
    };
    const std::vector<row> table = {
        {{}, {1.0}},
        {{cd(-1, 0), cd(-1, 0)}, {1.0, 2.0, 1.0}},
        {{cd(0.5, 0.5), cd(0.5, -0.5)}, {1.0, -1.0, 0.5}},
        {{cd(1, 0), cd(2, 0), cd(3, 0)}, {1.0, -6.0, 11.0, -6.0}},
    };
    for (const row& r : table) {
        const std::vector<double> got = poly_from_roots(r.roots);
        ASSERT_EQ(got.size(), r.coeffs.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // A tolerance of 1e-15 allows only rounding error at the size of these small
            // coefficients.
            EXPECT_NEAR(got[i], r.coeffs[i], 1e-15) << "coefficient " << i;
        }
    }
}

TEST(RealFft, BinCountsAndValues) {
    // Length n gives n/2 + 1 bins, so an empty input still gives one bin, and it must be 0+0i.
    EXPECT_EQ(rfft_1d(nullptr, 0), std::vector<cd>(1));
    const double one[] = {2.5};
    EXPECT_EQ(rfft_1d(one, 1), std::vector<cd>{cd(2.5, 0)});
    const double x[] = {1, 2, 3, 4, 5};
    // Integer division makes lengths 4 and 5 both give 3 bins.
    EXPECT_EQ(rfft_1d(x, 4).size(), 3u);
    EXPECT_EQ(rfft_1d(x, 5).size(), 3u);
    const std::vector<cd> bins = rfft_1d(x, 4);
    // For 1, 2, 3, 4: X0 = 10, X1 = 1 - 2i - 3 + 4i = -2 + 2i, X2 = 1 - 2 + 3 - 4 = -2.
    const std::vector<cd> expected = {cd(10, 0), cd(-2, 2), cd(-2, 0)};
    for (std::size_t k = 0; k < bins.size(); ++k) {
        EXPECT_NEAR(bins[k].real(), expected[k].real(), 1e-12);
        EXPECT_NEAR(bins[k].imag(), expected[k].imag(), 1e-12);
    }
}
