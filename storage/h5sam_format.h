// The .h5sam file: one acquisition (header attributes, int8 samples, labels,
// optional start indices); eager reading, lazy opening and writing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/lazy_samples.h"
#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "model/sam_scan.h"
#include "signal/arrays.h"

namespace veltrix {

struct h5sam_contents {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    std::unique_ptr<lazy_samples> source;  // the open file and its "data"
};

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);
// With `samples_must_match_header`, invalid_argument "Data mismatch with
// header." before any sample is read when "data" does not fit the header.
h5sam_contents read_h5sam(const std::string& path, bool samples_must_match_header = false);
h5sam_lazy_contents read_h5sam_lazy(const std::string& path);

// The scan of the .h5sam file at `path` (extension compared
// case-insensitively: invalid_argument "File format not supported: <path>"
// otherwise), its samples read now or, `lazily`, when first needed.
sam_scan open_h5sam(const std::string& path, bool lazily);

}  // namespace veltrix
