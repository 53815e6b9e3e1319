// A reader of an open object's file and its header's address, from libhdf5.
#include "storage/checks/open_object.h"

#include "storage/hdf5_calls.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

std::optional<structure_reader> structure_reader_of(const H5::H5Object& object) {
    const file_extent file = check_file_extent(object);
    // Refuses the file when it has no descriptor, when its end of allocation lies before the user
    // block (the subtraction below would wrap), or when either field size is invalid.
    if (file.descriptor < 0 || file.end_of_allocation < file.user_block || !valid_field_size(file.address_size) ||
        !valid_field_size(file.length_size)) {
        return std::nullopt;
    }
    // The reader starts after the user block and spans up to the end of allocation: a 512-byte
    // user block and an end at 4096 give 3584 bytes.
    return structure_reader(file.descriptor, file.user_block, file.end_of_allocation - file.user_block,
                            file.address_size, file.length_size);
}

std::uint64_t object_header_address(const H5::H5Object& object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(object.getId(), &info, H5O_INFO_BASIC) < 0) {
        return undefined_address;
    }
    const hdf5_id file{H5Iget_file_id(object.getId()), H5Fclose};
    haddr_t address = HADDR_UNDEF;
    // From libhdf5 1.12 on, the basic info holds a token, not an address; the native connector
    // turns it into one, and a failed file lookup leaves the address undefined.
    const bool known = file.id >= 0 && H5VLnative_token_to_addr(file.id, info.token, &address) >= 0;
    return known && address != HADDR_UNDEF ? address : undefined_address;
#else
    H5O_info_t info;
    if (H5Oget_info2(object.getId(), &info, H5O_INFO_BASIC) < 0 || info.addr == HADDR_UNDEF) {
        return undefined_address;
    }
    return info.addr;
#endif
}

}  // namespace veltrix
