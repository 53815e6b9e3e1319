// Datasets that HDF5 reads itself: those whose chunks the module does not
// decode, and the variable-length strings that HDF5 alone turns into strings,
// once the module checked what it can.
#pragma once

#include <H5Cpp.h>

#include "storage/reading/dataset_storage.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

// Reads every element of `dataset` into `out` through HDF5, as `memory_type`,
// after the checks: that this libhdf5 can undo the filters (an HDF5 exception
// "<name> needs filter <id> (<name>), which neither the module nor this
// libhdf5 can undo"), the heap reference of every variable-length string
// against the object it names ("element <i> of <name> <what is wrong>", "the
// strings of <name> cannot be checked: <why>"), and the chunks that the module
// can decode (read_chunks' errors). With `converts`, HDF5 reads the stored
// values a slab at a time and the module converts them (exact_conversion.h).
// A read that fails in the filters is "HDF5 failed to undo filter <id>
// (<name>) of <name>" (filters, all of them, in pipeline order); a file cut
// short, check_file_extent's exception.
void read_through_hdf5(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                       const H5::DataType& memory_type, bool converts, unsigned char* out);

}  // namespace veltrix
