// The .h5samd file: one pooled dataset; writer, reader and the streaming
// converter that pools .h5sam files without holding the pooled matrix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/sam_dataset.h"

namespace veltrix {

void write_h5samd(const sam_dataset& dataset, const std::string& path);
sam_dataset read_h5samd(const std::string& path);
void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised);

}  // namespace veltrix
