// What the checks of this folder read of an object that libhdf5 holds open: a
// bounded reader of its file and the address of its header, as libhdf5 tells
// them. The checks (before a file is opened, and of a header's attributes)
// ask libhdf5 for these and for its release, read the file's own structures
// with storage/hdf5/, and refuse as HDF5 exceptions what this libhdf5 would
// crash on.
#pragma once

#include <cstdint>
#include <optional>

#include <H5Cpp.h>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// The file that holds an open object, up to HDF5's end of allocation; none
// when the file has no POSIX descriptor (another driver than the readers').
// The exception of check_file_extent for a file cut short since it was opened.
std::optional<structure_reader> structure_reader_of(const H5::H5Object& object);

// The address of an object's header, or undefined_address when HDF5 does not tell.
std::uint64_t object_header_address(const H5::H5Object& object);

}  // namespace veltrix
