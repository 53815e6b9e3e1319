// HDF5 pieces shared by the .h5sam and .h5samd formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "signal/array2d.h"

namespace veltrix {

// invalid_argument "Unsupported file extension for path: " + path unless the
// lower-cased extension is one of `allowed` (lower case, with the dot).
void check_extension(const std::string& path, const std::vector<std::string>& allowed);

// a * b, or std::overflow_error "HDF5 dataset size overflows size_t" when it
// does not fit in 64 bits.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b);

// Call inside a catch handler: an HDF5 exception becomes runtime_error
// prefix + ": " + HDF5's detail text (or the failing function's name);
// any other exception is rethrown unchanged.
[[noreturn]] void rethrow_as_runtime_error(const std::string& prefix);

// Before a dataset is read: an HDF5 exception for a numeric type of a layout
// that HDF5 could misconvert (integers must fill 1, 2, 4 or 8 bytes, floats be
// IEEE binary16, 32 or 64), or an extent beyond its declared maximum.
void check_dataset_is_sound(const H5::DataSet& dataset);

// Number of elements of a dataspace (0 for a null dataspace).
std::uint64_t element_count(const H5::DataSpace& space);

// Whether `location` has a link of that name; an HDF5 exception "cannot look
// <name> up in <location>: <HDF5's text>" when the group cannot be searched.
bool has_link(const H5::Group& location, const char* name);

sam_header read_header_attributes(const H5::Group& group);
// Labels of n signals: "labels" and "label_names" under `location`, or n
// unlabeled signals when "labels" is missing or empty.
sam_labels read_labels(const H5::Group& location, std::uint64_t n);
std::vector<std::int32_t> read_int32_vector(const H5::DataSet& dataset);

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);

void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& value);
void write_string_dataset(const H5::Group& location, const std::string& name,
                          const std::vector<std::string>& strings);
// A 1-D dataset of n values: chunk min(n, 65536) with deflate 3, or
// contiguous and unwritten for n = 0 (the layout of "labels" and "starts").
template <typename T>
void write_vector_dataset(const H5::Group& location, const std::string& name,
                          const H5::PredType& type, const std::vector<T>& values);

}  // namespace veltrix
