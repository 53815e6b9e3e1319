// The attribute messages of an object, checked before libhdf5 decodes them:
// libhdf5 1.10 cannot decode a datatype that a newer HDF5 wrote (h5py's bools
// with libver "v112", say), and when such an attribute lies beside others it
// decoded before it crashes while releasing them. Wherever the messages lie
// (in the header, the shared-message table, dense storage, behind a committed
// datatype) they are found, and the heap references of string values kept.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <H5Cpp.h>

#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// The heap references of the attributes whose value is one variable-length
// string, by name as stored.
struct string_attribute_references {
    std::optional<structure_reader> file;
    std::map<std::string, heap_reference> by_name;
};

// An HDF5 exception "the header attribute <name> of <object> needs a newer
// HDF5: <cause>" for the first attribute of `object` that this libhdf5
// cannot decode: a datatype of a version beyond what it reads, or (libhdf5
// 1.10) an empty name or one that does not end where its message says.
// "the header of <object> is damaged: <what>" for a header whose
// continuation blocks loop or hold more than the file, or an attribute whose
// datatype is of 0 bytes or, variable-length, of another size than a heap
// reference's; with libhdf5 1.10,
// "the header attributes of <object> cannot be checked: <what>" where the
// messages cannot be followed, or a value runs past its message (a newer
// libhdf5 is left to read those).
string_attribute_references check_attributes_decodable(const H5::H5Object& object);

// Before libhdf5 reads the variable-length string attribute `name`: an HDF5
// exception "the header attribute <name> of <object> <fault>" when its heap
// reference claims other than its heap object holds, or names none.
void check_string_attribute(const H5::H5Object& object, const string_attribute_references& references,
                            const std::string& name);

}  // namespace veltrix
