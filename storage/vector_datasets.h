// The one-dimensional datasets of both formats (labels, starts, names and the
// dataset's per-cube vectors), written and read whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace veltrix {

std::vector<std::int32_t> read_int32_vector(const H5::DataSet& dataset);
// runtime_error "expected a string dataset" for a dataset of another class.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);

void write_string_dataset(const H5::Group& location, const std::string& name,
                          const std::vector<std::string>& strings);
// A 1-D dataset of n values: chunk min(n, 65536) with deflate 3, or
// contiguous and unwritten for n = 0 (the layout of "labels" and "starts").
template <typename T>
void write_vector_dataset(const H5::Group& location, const std::string& name,
                          const H5::PredType& type, const std::vector<T>& values);

}  // namespace veltrix
