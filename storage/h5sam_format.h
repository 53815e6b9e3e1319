// The .h5sam file: one acquisition (header attributes, int8 samples, labels,
// optional start indices); eager reading, lazy opening and writing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "signal/arrays.h"

namespace veltrix {

struct h5sam_contents {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

// The open file and "data" dataset of a lazily opened scan (defined with the
// HDF5 code, so that HDF5 stays out of the model).
struct h5sam_lazy_source;

// Sets the owning pointer to null first, then closes the dataset, then the file.
struct h5sam_lazy_source_deleter {
    void operator()(h5sam_lazy_source* source) const noexcept;
};
using h5sam_lazy_pointer = std::unique_ptr<h5sam_lazy_source, h5sam_lazy_source_deleter>;

struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    h5sam_lazy_pointer source;
};

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);
// With `samples_must_match_header`, invalid_argument "Data mismatch with
// header." before any sample is read when "data" does not fit the header.
h5sam_contents read_h5sam(const std::string& path, bool samples_must_match_header = false);
h5sam_lazy_contents read_h5sam_lazy(const std::string& path);

// Signals of the "data" dataset when the file was opened.
std::uint64_t lazy_signal_count(const h5sam_lazy_source& source);
// The whole "data" dataset at its current extents; HDF5 failures become
// runtime_error "load(" + path + "): " + HDF5's text.
array2d<std::int8_t> read_lazy_samples(const h5sam_lazy_source& source, const std::string& path);

}  // namespace veltrix
