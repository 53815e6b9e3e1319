// Both forms of the sliding weighted sum, each on every path (short windows, long
// windows, full blocks, tails, rows too short for a vector step).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "signal/row_correlation.h"

namespace {

using form = void (*)(const float*, const double*, std::uint64_t, std::uint64_t, float*, double*);

// Output j reads x[j] .. x[j + taps - 1], so x holds count + taps - 1 samples and w holds taps
// weights.
struct row_case {
    std::vector<float> x;
    std::vector<double> w;
    std::uint64_t count;
};

row_case make_case(std::uint64_t taps, std::uint64_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> sample(0.0f, 3.0f);
    std::normal_distribution<double> weight(0.0, 1.0);
    // For example, taps 3 and count 5 give 7 samples; count 0 still gives taps - 1 samples.
    row_case c{std::vector<float>(count + taps - 1), std::vector<double>(taps), count};
    for (float& v : c.x) {
        v = sample(gen);
    }
    for (double& v : c.w) {
        v = weight(gen);
    }
    return c;
}

// The sum in ascending l from 0, each term added by `step`, rounded once.
template <typename Step>
std::vector<float> chained_sums(const row_case& c, Step step) {
    std::vector<float> out(c.count);
    for (std::uint64_t j = 0; j < c.count; ++j) {
        // The sum is kept in double for the whole row and rounded to float only once, below, so
        // every form under test must round exactly as often.
        double s = 0.0;
        for (std::uint64_t l = 0; l < c.w.size(); ++l) {
            s = step(c.w[l], static_cast<double>(c.x[j + l]), s);
        }
        out[j] = static_cast<float>(s);
    }
    return out;
}

// Every output of `f` bit for bit equal to `expected`, and nothing written past `count`.
void expect_form_matches(form f, const row_case& c, const std::vector<float>& expected) {
    const float guard = 12345.0f;
    // The extra slot past count starts at the guard value, and any write beyond the last output
    // changes it.
    std::vector<float> out(c.count + 1, guard);
    // Scratch gives the form one double for each input sample.
    std::vector<double> scratch(c.x.size());
    f(c.x.data(), c.w.data(), c.w.size(), c.count, out.data(), scratch.data());
    for (std::uint64_t j = 0; j < c.count; ++j) {
        // memcmp compares bit patterns, so +0 against -0 or a last-bit difference fails where a
        // tolerance would pass.
        EXPECT_EQ(std::memcmp(&out[j], &expected[j], sizeof(float)), 0)
            << "taps " << c.w.size() << " count " << c.count << " output " << j << ": " << out[j] << " vs "
            << expected[j];
    }
    EXPECT_EQ(out[c.count], guard) << "taps " << c.w.size() << " count " << c.count;
}

// Small tap counts, up to 9, sit beside 31 and 101, so both short and long windows are run.
const std::vector<std::uint64_t> tap_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 101};
// Output counts sit on both sides of 16 and 32 (15, 16, 17; 31, 32, 33) and include 0 through 5
// and larger odd sizes, so exact fits and leftovers both occur. Count 0 checks that nothing is
// written.
const std::vector<std::uint64_t> output_counts = {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 35, 64, 70, 997};

}  // namespace

TEST(CorrelateRow, PortableFormIsTheChainOfProductsAndSums) {
    // The seed goes up by one per case, so every shape gets different data that is the same on
    // each run.
    unsigned seed = 1;
    for (std::uint64_t taps : tap_counts) {
        for (std::uint64_t count : output_counts) {
            const row_case c = make_case(taps, count, seed++);
            const volatile double zero = 0.0;  // keeps the compiler from fusing the reference
            expect_form_matches(veltrix::correlate_row_portable, c,
                                chained_sums(c, [&](double w, double x, double s) { return (w * x + zero) + s; }));
        }
    }
}

#if defined(__x86_64__)
TEST(CorrelateRow, FusedFormIsTheChainOfFusedMultiplyAdds) {
    // The check is made at run time, so a build for x86-64 still skips on processors without these
    // instructions.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    }
    unsigned seed = 1000;
    for (std::uint64_t taps : tap_counts) {
        for (std::uint64_t count : output_counts) {
            const row_case c = make_case(taps, count, seed++);
            expect_form_matches(veltrix::correlate_row_avx2_fma, c,
                                chained_sums(c, [](double w, double x, double s) { return std::fma(w, x, s); }));
        }
    }
}
#endif
