// Chebyshev type I sections of the decimation filter and their steady state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "signal/chebyshev_decimation.h"

using veltrix::cheby1_sos;
using veltrix::decimation_filter;
using veltrix::sos_section;

// An order-8 filter yields 4 second-order sections. Only the first section carries the overall
// gain in its numerator; each later section has the numerator 1, 2, 1.
TEST(Cheby1Sos, SectionsForFactorTwo) {
    const std::vector<sos_section> s = cheby1_sos(8, 0.05, 0.4);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[0].b0, 0.000698737, 1e-9);
    EXPECT_NEAR(s[0].b1, 0.00139747, 1e-8);
    EXPECT_NEAR(s[0].b2, 0.000698737, 1e-9);
    const double a1[] = {-1.114074, -0.904149, -0.644955, -0.495923};
    const double a2[] = {0.344905, 0.464939, 0.653190, 0.874392};
    double dc_gain = 1.0;
    for (std::size_t m = 0; m < s.size(); ++m) {
        EXPECT_EQ(s[m].a0, 1.0);
        EXPECT_NEAR(s[m].a1, a1[m], 1e-6) << "section " << m;
        EXPECT_NEAR(s[m].a2, a2[m], 1e-6) << "section " << m;
        if (m > 0) {
            EXPECT_DOUBLE_EQ(s[m].b0, 1.0);
            EXPECT_DOUBLE_EQ(s[m].b1, 2.0);
            EXPECT_DOUBLE_EQ(s[m].b2, 1.0);
        }
        // At DC (z = 1), each section's gain is the sum of its b over the sum of its a, and the
        // product of these is the cascade's gain.
        dc_gain *= (s[m].b0 + s[m].b1 + s[m].b2) / (s[m].a0 + s[m].a1 + s[m].a2);
    }
    EXPECT_NEAR(dc_gain, 0.9942600739529567, 1e-12);  // 10^(-0.05/20)
}

// A cutoff must lie strictly between 0 and 1, so 0, 1 and 1.5 are rejected. An odd order such as 7
// is rejected too.
TEST(Cheby1Sos, RefusesCutoffsOutsideTheBandAndOddOrders) {
    for (double wn : {1.0, 1.5, 0.0}) {
        EXPECT_THROW(cheby1_sos(8, 0.05, wn), std::invalid_argument) << wn;
    }
    EXPECT_THROW(cheby1_sos(7, 0.05, 0.4), std::invalid_argument);
}

// The test runs on a copy of zi so the filter's own start state stays unchanged. All 64 outputs
// must already equal the DC gain, with no transient at the start.
TEST(DecimationFilter, StartVectorIsTheStepResponseSteadyState) {
    // Filtering a constant from the scaled start state leaves it at the DC gain at once.
    const decimation_filter f(3);
    EXPECT_EQ(f.padlen(), 27u);
    std::vector<double> x(64, 1.0);
    std::vector<double> state(f.zi);
    veltrix::apply_sos_filter(f.sections, x.data(), x.size(), state.data());
    for (double v : x) {
        EXPECT_NEAR(v, 0.9942600739529567, 1e-12);
    }
}
