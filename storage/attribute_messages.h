// The attribute messages in an object's header, checked before libhdf5 decodes
// them: libhdf5 1.10 cannot decode a datatype that a newer HDF5 wrote (h5py's
// bools with libver "v112", say), and when such an attribute lies in the
// header itself it crashes while releasing the attributes it decoded before.
#pragma once

#include <H5Cpp.h>

namespace veltrix {

// An HDF5 exception "the header attribute <name> needs a newer HDF5: ..." for
// the first attribute stored in the header of `object` whose datatype message
// has a version beyond what this libhdf5 decodes. A header that cannot be
// parsed is left to libhdf5, which reports it.
void check_attributes_decodable(const H5::H5Object& object);

}  // namespace veltrix
