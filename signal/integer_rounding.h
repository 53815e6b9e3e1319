// Conversions of doubles to integers that never overflow.
#pragma once

#include <cstdint>

namespace veltrix {

// x rounded half to even, saturated at the int64 limits; NaN gives 0.
std::int64_t round_half_even_to_int64(double x);

// a + b, saturated at the int64 limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace veltrix
