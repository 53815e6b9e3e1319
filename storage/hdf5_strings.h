// Strings as HDF5 hands them over: variable-length ones in memory that HDF5
// allocated, fixed-length ones with the padding their type names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <H5Cpp.h>

namespace veltrix {

struct hdf5_memory_release {
    void operator()(char* p) const noexcept { H5free_memory(p); }
};
// A variable-length string that HDF5 read, released by HDF5.
using hdf5_string = std::unique_ptr<char, hdf5_memory_release>;

// A fixed-length string of `size` bytes without the padding its type names:
// trailing zero bytes for null-terminated and null-padded strings, trailing
// spaces for space-padded ones (as Fortran writers store them).
std::string unpadded(const char* bytes, std::size_t size, H5T_str_t padding);

}  // namespace veltrix
