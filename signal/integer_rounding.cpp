// Saturating integer conversions.
#include "signal/integer_rounding.h"

#include <cmath>
#include <limits>

namespace veltrix {

std::int64_t round_half_even_to_int64(double x) {
    using limits = std::numeric_limits<std::int64_t>;
    // NaN is tested first because it would compare false against both limits below and reach the
    // cast, which has no defined result for NaN.
    if (std::isnan(x)) {
        return 0;
    }
    // The default rounding mode rounds to nearest, ties to even.
    const double r = std::nearbyint(x);
    // 2^63 is exactly representable as a double, and -2^63 itself still converts, so only values
    // outside [-2^63, 2^63) saturate.
    if (r >= 9223372036854775808.0) {  // 2^63
        return limits::max();
    }
    if (r < -9223372036854775808.0) {
        return limits::min();
    }
    return static_cast<std::int64_t>(r);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Overflow needs both operands to share a sign, so b's sign tells which limit was crossed:
        // max + 1 gives max.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace veltrix
