// Forward real FFT through pocketfft.
#include "signal/real_fft.h"

#include <cstddef>

// No plan cache: every transform builds its plan, so no state is kept between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>

namespace veltrix {

std::vector<std::complex<double>> rfft_1d(const double* x, std::uint64_t n) {
    std::vector<std::complex<double>> bins(n / 2 + 1);
    if (n == 0) {
        return bins;
    }
    const pocketfft::shape_t shape{static_cast<std::size_t>(n)};
    const pocketfft::stride_t stride_in{sizeof(double)};
    const pocketfft::stride_t stride_out{sizeof(std::complex<double>)};
    pocketfft::r2c(shape, stride_in, stride_out, 0, pocketfft::FORWARD, x, bins.data(), 1.0, 1);
    return bins;
}

}  // namespace veltrix
