// Evenly spaced axes.
#include "signal/time_axis.h"

namespace veltrix {

std::vector<double> evenly_spaced(double first, double last, std::uint64_t n) {
    std::vector<double> axis(n);
    if (n == 1) {
        axis[0] = first;
    } else if (n > 1) {
        const double step = (last - first) / static_cast<double>(n - 1);
        for (std::uint64_t i = 0; i < n; ++i) {
            axis[i] = first + static_cast<double>(i) * step;
        }
    }
    return axis;
}

}  // namespace veltrix
