// The samples of a scan left in its file until an operation needs them: what
// the model asks of a lazily opened source, which the file formats provide.
#pragma once

#include <cstdint>
#include <string>

#include "signal/arrays.h"

namespace veltrix {

class lazy_samples {
public:
    virtual ~lazy_samples() = default;
    // Signals of the source when it was opened; reads nothing.
    virtual std::uint64_t signal_count() const = 0;
    // Every sample, read now; a failure is runtime_error "load(<path>): <why>",
    // `path` naming the file as the scan knows it.
    virtual array2d<std::int8_t> read(const std::string& path) const = 0;
};

}  // namespace veltrix
