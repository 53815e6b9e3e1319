// Strings as HDF5 hands them over.
#include "storage/hdf5_strings.h"

namespace veltrix {

std::string unpadded(const char* bytes, std::size_t size, H5T_str_t padding) {
    const char pad = padding == H5T_STR_SPACEPAD ? ' ' : '\0';
    while (size > 0 && bytes[size - 1] == pad) {
        --size;
    }
    return std::string(bytes, size);
}

}  // namespace veltrix
