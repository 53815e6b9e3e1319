// The messages of an object header that libhdf5 decodes when it opens the
// object or a file, checked first as the HDF5 file format lays them out:
// libhdf5 1.10 trusts their sizes, counts and strings (a name without its zero
// byte is copied past the message's end, a list of more entries than it
// allocated is written past its buffer).
#pragma once

#include <cstdint>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// Every message of the header at `address` that libhdf5 decodes when it
// opens a dataset or a group (dataspace, datatype, fill values, layout, filter
// pipeline, external files and their local heap, and the messages of a
// group), each resolved where it is shared: structure_damage for what is not
// sound, structure_fault for what the checks do not read (a version they do
// not know). Attribute messages are left to the check of the attributes.
void check_object_messages(const structure_reader& file, std::uint64_t address);

// The messages of the superblock extension that libhdf5 decodes when it opens
// the file (the shared-message table, the B-tree K values, the driver's
// information, the file-space information and the metadata cache image),
// likewise.
void check_extension_messages(const structure_reader& file, std::uint64_t address);

}  // namespace veltrix
