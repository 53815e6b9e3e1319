// Time axes, time-range selection, C-scan images and float samples of sam_scan.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/sam_scan.h"
#include "signal/integer_rounding.h"
#include "signal/time_axis.h"

namespace veltrix {

namespace {

// Terms are at most 128^2, so int32 partial sums of this many stay exact.
constexpr std::uint64_t power_chunk = 65536;

// Signed order is unsigned order once the sign bit is flipped, and the
// unsigned byte maximum and minimum vectorise to single instructions.
std::uint8_t order_key(std::int8_t v) { return static_cast<std::uint8_t>(v) ^ 0x80; }
// Flipping the sign bit again restores the value: key 0 gives -128 and key 255 gives 127.
std::int8_t from_order_key(std::uint8_t k) { return static_cast<std::int8_t>(k ^ 0x80); }

std::int8_t row_max(const std::int8_t* x, std::uint64_t n) {
    // Key 0 is the key of -128, the least value, so every sample can only raise hi.
    std::uint8_t hi = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        hi = std::max(hi, order_key(x[j]));
    }
    return from_order_key(hi);
}

std::int8_t row_absmax(const std::int8_t* x, std::uint64_t n) {
    std::uint8_t hi = 0;
    // hi and lo start at the opposite extreme keys, so the first sample sets both.
    std::uint8_t lo = 255;
    for (std::uint64_t j = 0; j < n; ++j) {
        hi = std::max(hi, order_key(x[j]));
        lo = std::min(lo, order_key(x[j]));
    }
    // Magnitudes in int: -128 has magnitude 128.
    const int m = std::max(std::abs(static_cast<int>(from_order_key(hi))), std::abs(static_cast<int>(from_order_key(lo))));
    // A row that holds -128 has magnitude 128, which int8 cannot hold, so it reads as 127.
    return static_cast<std::int8_t>(std::min(m, 127));
}

// The exact sum of squares; equal to its accumulation in double.
float row_power(const std::int8_t* x, std::uint64_t n) {
    std::int64_t total = 0;
    // Each chunk's sum is at most 65536 * 16384 = 2^30, below the int32 limit, before it joins the
    // int64 total.
    for (std::uint64_t j0 = 0; j0 < n; j0 += power_chunk) {
        const std::uint64_t end = std::min(n, j0 + power_chunk);
        std::int32_t part = 0;
        for (std::uint64_t j = j0; j < end; ++j) {
            part += static_cast<std::int32_t>(x[j]) * static_cast<std::int32_t>(x[j]);
        }
        total += part;
    }
    return static_cast<float>(static_cast<double>(total));
}

// Pixel i = reduce(row i); rows of length 0 leave their pixel 0.
template <typename T, typename Reduce>
array2d<T> reduce_rows(const array2d<std::int8_t>& data, std::uint64_t H, std::uint64_t W, Reduce reduce) {
    // The image is value-initialised, so any pixel that no row writes stays 0.
    array2d<T> out(H, W);
    const auto rows = static_cast<std::int64_t>(data.rows);
    const std::uint64_t cols = data.cols;
    if (cols == 0) {
        return out;
    }
    const std::int8_t* in = data.data();
    T* pixels = out.data();
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t i = 0; i < rows; ++i) {
        // Row i of the C-contiguous data begins i * cols samples in.
        pixels[i] = reduce(in + i * cols, cols);
    }
    return out;
}

}  // namespace

std::vector<double> sam_scan::time(std::optional<std::uint64_t> index) const {
    std::int64_t s = 0;
    // Only a start of 1 or more shifts the axis; an absent list, an index out of range, a start of
    // 0 or -1 all give the header's axis.
    if (starts && index && *index < starts->size() && (*starts)[*index] >= 1) {
        s = (*starts)[*index];
    }
    if (s == 0) {
        return scan_time_axis(header);
    }
    const std::int64_t n = header.scanlen;
    if (n <= 0) {
        return {};
    }
    const double rate = header.samplerate;
    const double offset = static_cast<double>(s) * 1000.0 / rate;
    // s + n in double: exact for every realistic length, and never an integer overflow.
    const double end = (static_cast<double>(s) + static_cast<double>(n)) * 1000.0 / rate;
    const double first = static_cast<double>(header.tzero) + offset;
    if (n == 1) {
        // A single sample needs no step, and returning here avoids dividing by n - 1 = 0.
        return {first};
    }
    // The n samples span n sample periods over n - 1 steps; e.g. samplerate 500, s = 10, n = 5
    // give offset 20, end 30 and step 2.5.
    const double step = (end - offset) / static_cast<double>(n - 1);
    std::vector<double> axis(static_cast<std::uint64_t>(n));
    for (std::uint64_t i = 0; i < axis.size(); ++i) {
        axis[i] = first + static_cast<double>(i) * step;
    }
    return axis;
}

sam_scan sam_scan::time_range_select(double start_time, double end_time) {
    load();
    const double dt = 1000.0 / header.samplerate;
    const auto tzero = static_cast<double>(header.tzero);
    // Times become sample indices, rounded half to even: with tzero 0 and dt 2, start 3 gives 1.5
    // -> 2 and end 9 gives 4.5 -> 4, so samples 2 and 3 are kept.
    const std::int64_t first = round_half_even_to_int64((start_time - tzero) / dt);
    const std::int64_t last = round_half_even_to_int64((end_time - tzero) / dt);
    const std::int64_t pos = std::max<std::int64_t>(first, 0);
    // The window is clipped to the scan; only an empty or reversed result is rejected.
    const std::int64_t stop = std::min(header.scanlen, last);
    if (stop <= pos) {
        throw std::invalid_argument("Invalid time range [" + std::to_string(start_time) + ", " +
                                    std::to_string(end_time) + "] ns");
    }
    require_data_matches_header();

    const auto n = static_cast<std::uint64_t>(stop - pos);
    const std::uint64_t cols = data.cols;
    auto kept = array2d<std::int8_t>::uninitialized(data.rows, n);
    // Each row is copied from its column pos, n samples long, into a densely packed matrix.
    const std::int8_t* in = data.data() + pos;
    for (std::uint64_t r = 0; r < data.rows; ++r) {
        std::copy(in + r * cols, in + r * cols + n, kept.data() + r * n);
    }
    sam_header kept_header(header);
    kept_header.scanlen = static_cast<std::int64_t>(n);
    // The time of the new first sample, rounded half to even back to an integer tzero.
    kept_header.tzero = round_half_even_to_int64(tzero + dt * static_cast<double>(pos));
    // Per-signal starts are not carried into the cut scan.
    return sam_scan(std::move(kept), std::move(kept_header), std::nullopt, labels);
}

void sam_scan::time_range_select_ip(double start_time, double end_time) {
    *this = time_range_select(start_time, end_time);
}

scan_image sam_scan::image(image_mode mode) {
    load();
    require_data_matches_header();
    // The image takes the header's nlines and scanspline as its shape, one pixel per A-scan row.
    const auto H = static_cast<std::uint64_t>(header.nlines);
    const auto W = static_cast<std::uint64_t>(header.scanspline);
    switch (mode) {
        case image_mode::max:
            return reduce_rows<std::int8_t>(data, H, W, row_max);
        case image_mode::absmax:
            return reduce_rows<std::int8_t>(data, H, W, row_absmax);
        case image_mode::power:
            // Power leaves the switch so that every path, including a value no case matches, ends
            // in the float image below.
            break;
    }
    return reduce_rows<float>(data, H, W, row_power);
}

array2d<float> sam_scan::normalized_data() {
    load();
    // Left unwritten because the loop writes every element, each row on the thread that computes
    // it.
    auto out = array2d<float>::uninitialized(data.rows, data.cols);
    const auto rows = static_cast<std::int64_t>(data.rows);
    const std::uint64_t cols = data.cols;
    const std::int8_t* in = data.data();
    float* dst = out.data();
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::uint64_t j = 0; j < cols; ++j) {
            // Samples -128..127 map to -1 .. 127/128.
            dst[r * cols + j] = static_cast<float>(in[r * cols + j]) * 0.0078125f;  // 2^-7, exact
        }
    }
    return out;
}

}  // namespace veltrix
