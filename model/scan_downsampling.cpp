// Downsampling of sam_scan in time by an integer factor, in four modes.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/sam_scan.h"
#include "signal/chebyshev_decimation.h"

namespace veltrix {

namespace {

// Block means, summed exactly in double and truncated toward zero.
void downsample_mean_rows(const array2d<std::int8_t>& samples, std::uint64_t q, std::uint64_t L,
                          array2d<std::int8_t>& out) {
    // Shrinks the time axis of every signal by an integer factor q. downsample loads the scan,
    // validates q and the shape, then fills a new array of L = scanlen / q columns with one of
    // four row kernels. It then updates samplerate, scanlen, the cumulative downsample_factor and
    // the start indices. Samples past L * q are dropped, e.g. scanlen 10 with q 3 keeps 9 samples
    // and gives L 3. The mean and median kernels split rows across OpenMP threads from 9 rows up,
    // and each row writes only its own output slice.
    const auto rows = static_cast<std::int64_t>(samples.rows);
    const std::uint64_t cols = samples.cols;
    const std::int8_t* in = samples.data();
    std::int8_t* dst = out.data();
    const auto divisor = static_cast<double>(q);
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int8_t* x = in + r * cols;
        std::int8_t* y = dst + r * L;
        for (std::uint64_t j = 0; j < L; ++j) {
            // An integer sum is the exact double sum, in any order.
            std::int64_t sum = 0;
            for (std::uint64_t k = 0; k < q; ++k) {
                sum += x[j * q + k];
            }
            // The cast truncates toward zero, e.g. block {-3, -2} sums to -5 and -2.5 becomes -2.
            // A mean of int8 values stays within int8 range.
            y[j] = static_cast<std::int8_t>(static_cast<double>(sum) / divisor);
        }
    }
}

// Block medians by partial selection over a per-thread buffer, truncated toward zero.
void downsample_median_rows(const array2d<std::int8_t>& samples, std::uint64_t q, std::uint64_t L,
                            array2d<std::int8_t>& out) {
    const auto rows = static_cast<std::int64_t>(samples.rows);
    const std::uint64_t cols = samples.cols;
    const std::int8_t* in = samples.data();
    std::int8_t* dst = out.data();
    const std::uint64_t mid = q / 2;
#pragma omp parallel if (rows >= 9)
    {
        // One buffer per thread, allocated once inside the parallel region and reused for every
        // block.
        std::vector<double> block(q);
#pragma omp for schedule(static)
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int8_t* x = in + r * cols;
            std::int8_t* y = dst + r * L;
            for (std::uint64_t j = 0; j < L; ++j) {
                std::copy(x + j * q, x + j * q + q, block.begin());
                double median = 0.0;
                if (q % 2 == 1) {
                    std::nth_element(block.begin(), block.begin() + mid, block.end());
                    median = block[mid];
                } else {
                    // nth_element leaves every element after position mid - 1 no smaller than it,
                    // so the minimum of the upper half is the mid-th smallest. E.g. {4, 1, 3, 2}
                    // gives lower 2, upper 3, median 2.5, stored as 2.
                    std::nth_element(block.begin(), block.begin() + (mid - 1), block.end());
                    const double lower = block[mid - 1];
                    const double upper = *std::min_element(block.begin() + mid, block.end());
                    median = (lower + upper) * 0.5;
                }
                y[j] = static_cast<std::int8_t>(median);
            }
        }
    }
}

// Keeps the first sample of each block, e.g. q 4 picks samples 0, 4, 8; runs serially.
void downsample_sample_rows(const array2d<std::int8_t>& samples, std::uint64_t q, std::uint64_t L,
                            array2d<std::int8_t>& out) {
    const std::uint64_t cols = samples.cols;
    const std::int8_t* in = samples.data();
    std::int8_t* dst = out.data();
    for (std::uint64_t r = 0; r < samples.rows; ++r) {
        for (std::uint64_t j = 0; j < L; ++j) {
            dst[r * L + j] = in[r * cols + j * q];
        }
    }
}

}  // namespace

void sam_scan::downsample(std::uint64_t q, downsample_mode mode) {
    load();
    if (q == 0) {
        throw std::invalid_argument("Downsampling factor must be at least 1.");
    }
    // A nonpositive scanlen is refused before the cast, so it cannot wrap to a huge unsigned
    // bound.
    if (header.scanlen <= 0 || q > static_cast<std::uint64_t>(header.scanlen)) {
        throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    }
    require_data_matches_header();
    std::int64_t factor = 0;
    // The overflow check runs before anything is modified, so every refusal here leaves the scan
    // as loaded.
    if (__builtin_mul_overflow(header.downsample_factor, static_cast<std::int64_t>(q), &factor)) {
        throw std::overflow_error("downsample_factor overflows");
    }
    const std::uint64_t L = static_cast<std::uint64_t>(header.scanlen) / q;
    // Every mode writes every element of the result.
    auto result = array2d<std::int8_t>::uninitialized(data.rows, L);
    switch (mode) {
        case downsample_mode::decimate:
            downsample_decimate_rows(data, q, L, result);  // checks the length before touching a row
            break;
        case downsample_mode::mean:
            downsample_mean_rows(data, q, L, result);
            break;
        case downsample_mode::median:
            downsample_median_rows(data, q, L, result);
            break;
        case downsample_mode::sample:
            downsample_sample_rows(data, q, L, result);
            break;
    }
    data = std::move(result);
    // E.g. samplerate 500 with q 4 becomes 125, so time per sample keeps its meaning.
    header.samplerate = header.samplerate / static_cast<double>(q);
    header.scanlen = static_cast<std::int64_t>(L);
    header.downsample_factor = factor;
    if (starts) {
        for (std::int32_t& s : *starts) {
            // Starts follow the shorter axis by truncating division, e.g. 10 with q 4 becomes 2;
            // any negative start becomes -1.
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / q);
        }
    }
}

}  // namespace veltrix
