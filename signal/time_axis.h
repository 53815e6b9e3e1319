// Evenly spaced axes: n points from a first to a last value, both included.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrix {

// [first] for n == 1; first + i * (last - first) / (n - 1) otherwise.
std::vector<double> evenly_spaced(double first, double last, std::uint64_t n);

// Point i of evenly_spaced(first, last, n), for i < n.
double evenly_spaced_at(double first, double last, std::uint64_t n, std::uint64_t i);

}  // namespace veltrix
