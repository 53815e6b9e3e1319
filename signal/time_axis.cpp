// Evenly spaced axes.
#include "signal/time_axis.h"

namespace veltrix {

double evenly_spaced_at(double first, double last, std::uint64_t n, std::uint64_t i) {
    // One point has no step to divide by, since n - 1 would be zero.
    if (n == 1) {
        return first;
    }
    // For first 0, last 1 and n 5, step is 0.25, so point 3 is 0.75.
    const double step = (last - first) / static_cast<double>(n - 1);
    return first + static_cast<double>(i) * step;
}

std::vector<double> evenly_spaced(double first, double last, std::uint64_t n) {
    // With n 0 the axis is empty and the loop never runs.
    std::vector<double> axis(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        axis[i] = evenly_spaced_at(first, last, n, i);
    }
    return axis;
}

}  // namespace veltrix
