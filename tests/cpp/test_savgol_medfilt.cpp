// solve_linear, the elimination behind the Savitzky-Golay coefficients and edge fits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "signal/savgol_medfilt.h"

using veltrix::solve_linear;

TEST(SolveLinear, SolvesWithPartialPivoting) {
    struct row {
        std::vector<double> matrix;
        std::vector<double> rhs;
        std::vector<double> solution;
    };
    const std::vector<row> table = {
        {{4.0}, {2.0}, {0.5}},
        // A zero in the first pivot position needs the row swap.
        {{0.0, 2.0, 3.0, 1.0}, {4.0, 5.0}, {1.0, 2.0}},
        {{2.0, 1.0, -1.0, -3.0, -1.0, 2.0, -2.0, 1.0, 2.0}, {8.0, -11.0, -3.0}, {2.0, 3.0, -1.0}},
        // The pivot is the largest entry, not the first non-zero one.
        {{1e-20, 1.0, 1.0, 1.0}, {1.0, 2.0}, {1.0, 1.0}},
    };
    for (const row& r : table) {
        const std::vector<double> z = solve_linear(r.matrix, r.rhs);
        ASSERT_EQ(z.size(), r.solution.size());
        for (std::size_t i = 0; i < z.size(); ++i) {
            EXPECT_NEAR(z[i], r.solution[i], 1e-12) << "unknown " << i;
        }
    }
}

TEST(SolveLinear, ZeroPivotIsASingularSystem) {
    const std::vector<std::vector<double>> singular = {
        {0.0},
        {1.0, 2.0, 2.0, 4.0},
        {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0},
    };
    for (const std::vector<double>& m : singular) {
        const std::size_t n = m.size() == 1 ? 1 : m.size() == 4 ? 2 : 3;
        try {
            solve_linear(m, std::vector<double>(n, 1.0));
            ADD_FAILURE() << "no error for a singular " << n << " x " << n << " matrix";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "solve_linear: singular system");
        }
    }
}
