// One acquisition in memory: int8 samples, header, labels, optional start
// indices and source path; a lazily opened scan keeps its file open instead
// of its samples until the first operation that needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/lazy_samples.h"
#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "signal/arrays.h"

namespace veltrix {

// Value per signal of a C-scan image: the largest sample, the largest
// magnitude (saturated to 127), or the sum of squares (float32 image).
enum class image_mode { max, absmax, power };

// Output sample j of a signal from block j (input samples j*q .. j*q + q - 1).
enum class downsample_mode : std::int32_t { decimate = 0, mean = 1, median = 2, sample = 3 };

// An int8 image for max and absmax, a float32 image for power.
using scan_image = std::variant<array2d<std::int8_t>, array2d<float>>;

struct sam_scan {
    array2d<std::int8_t> data;  // one row per signal (line-major); empty while lazy
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;  // -1 marks a signal without a start
    std::string path;
    std::unique_ptr<lazy_samples> lazy;  // non-null exactly while the samples are on disk

    sam_scan() = default;
    // From parts; "Data mismatch with header." unless data has
    // nlines * scanspline rows of scanlen samples. Without labels every
    // signal is unlabeled.
    sam_scan(array2d<std::int8_t> data, sam_header header,
             std::optional<std::vector<std::int32_t>> starts, std::optional<sam_labels> labels);
    // Loads the source first (a lazy source is read, then closed); the copy is never lazy.
    sam_scan(const sam_scan& other);
    sam_scan(sam_scan&& other) noexcept;
    sam_scan& operator=(sam_scan&& other) noexcept;
    sam_scan& operator=(const sam_scan&) = delete;
    ~sam_scan() = default;  // `lazy`, declared last, is released first

    sam_scan copy();
    // Reads the samples of a lazy source and closes its file; a failed read
    // leaves the scan lazy and unchanged.
    void load();
    // Signals of the lazy source while lazy, else data.rows; never loads.
    std::uint64_t num_signals() const;
    // invalid_argument "Data mismatch with header." unless the loaded samples
    // have nlines * scanspline rows of scanlen samples.
    void require_data_matches_header() const;
    // invalid_argument "Start indices do not match the number of signals."
    // when starts are present with another count than data.rows.
    void require_starts_match_signals() const;

    // Grid transforms: signals move as whole rows; labels and starts follow.
    // Clockwise by 90, 180 or 270 degrees (any multiple of 360 does nothing).
    void rotate(std::int32_t degrees);
    // 0 reverses the columns of every line, any other value the order of the lines.
    void mirror(std::int32_t orientation);
    // Row i of the samples becomes old row index[i].
    void permute_signals(const std::vector<std::uint64_t>& index);
    // Lines [line_start, line_end) by columns [col_start, col_end) as a new scan
    // without a path.
    sam_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                              std::int64_t col_end);
    void rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                             std::int64_t col_end);

    // Time axis in ns of the scan, or of one signal offset by its start index;
    // never loads.
    std::vector<double> time(std::optional<std::uint64_t> index) const;
    // The samples lying in [start_time, end_time) ns as a new scan without a
    // path or starts.
    sam_scan time_range_select(double start_time, double end_time);
    void time_range_select_ip(double start_time, double end_time);
    // One value per signal, arranged as an nlines x scanspline image.
    scan_image image(image_mode mode);
    // The samples divided by 128 as float32.
    array2d<float> normalized_data();

    // Keeps `length` samples of every signal from its first sample whose
    // magnitude reaches threshold * 127, recording the window starts.
    void zgate_ip(double threshold, std::int64_t length);
    sam_scan zgate_copy(double threshold, std::int64_t length);

    // Shortens every signal by the factor q; the header and starts follow.
    void downsample(std::uint64_t q, downsample_mode mode);
};

}  // namespace veltrix
