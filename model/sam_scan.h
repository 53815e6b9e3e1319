// One acquisition in memory: int8 samples, header, labels, optional start
// indices and source path; a lazily opened scan keeps its file open instead
// of its samples until the first operation that needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "signal/arrays.h"
#include "storage/h5sam_format.h"

namespace veltrix {

struct sam_scan {
    array2d<std::int8_t> data;  // one row per signal (line-major); empty while lazy
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;  // -1 marks a signal without a start
    std::string path;
    h5sam_lazy_pointer lazy;  // non-null exactly while the samples are on disk

    sam_scan() = default;
    // Opens a .h5sam file (extension compared case-insensitively), eagerly or lazily.
    sam_scan(const std::string& path, bool mmap);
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
};

}  // namespace veltrix
