// Objects looked up and opened by the readers only where they lie in the file being read.
#pragma once

#include <H5Cpp.h>

namespace veltrix {

// The dataset or group `name` under `location`, which must be in the same
// file: an HDF5 exception "<object> is an external link to another file" for
// a link into another file ("<object> leads through an external link to
// another file" for one reached through a soft link, which HDF5 is told not to
// follow), and, for a dataset, "<object> keeps its values in external files"
// for external raw storage and "<object> is a virtual dataset" for a virtual
// layout. No byte of another file is read before the refusal.
H5::DataSet open_local_dataset(const H5::Group& location, const char* name);
H5::Group open_local_group(const H5::Group& location, const char* name);

// Whether `location` has a link of that name; an HDF5 exception "cannot look
// <name> up in <location>: <HDF5's text>" when the group cannot be searched.
bool has_link(const H5::Group& location, const char* name);

}  // namespace veltrix
